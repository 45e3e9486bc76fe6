// The SSR-to-OSR epoch driver: the observation-space corrections of one rover epoch without a
// filter, with the rover's grid selection, the correction set (or its backup) and the carried
// phase-correction values of its own; beside it its model routines, the scaled slant troposphere
// and the frequency combination a satellite uses.
#pragma once

#include "clas/cssr/cssr_grid.h"
#include "clas/records/records.h"

namespace korvane::clas {

// What the driver carries between epochs (CssrState::ssr2osr): the rover's grid selection, the
// network asked for at the last call, whether a correction set was ever saved as backup, and
// the channel-0 phase corrections and phase-bias times that zdres compares across epochs.
struct Ssr2OsrDriver {
    grid_select_t grid{};
    int requested_network = 0;
    int backup_saved = 0;
    double prev_phase_corr[FREQ_SLOTS][SAT_COUNT] = {};
    gnss_time_t prev_pbias_time[SAT_COUNT] = {};
};
Ssr2OsrDriver& ssr2osr_driver();

// Observation-space corrections of one rover epoch (obs: the rover's n observations) on
// correction channel 0, from the set selected for the rover's grid or, when none can be
// selected, from a backup still fresh. The rover position goes into rtk->x (mode 11: the
// configured one; else the solution's when set); satellite status, age and network are
// written, the residuals left in osr_work(). unused is accepted for the epoch pipeline's shape
// and never read. Returns zdres's count, 0 when no correction set is available (the solution
// status then single) or the input is unusable (no observations, no state vector, or one
// shorter than the PPP-RTK layout of rtk->opt).
int ssr2osr_epoch(rtk_state_t* rtk, const obs_record_t* obs, int n, nav_data_t* nav, const void* unused);

// Slant troposphere (m) at a geodetic position: s_w m_w ZWD + s_h m_h ZHD with the MOPS zenith
// delays and the mapping functions of tropmapf; 0 when the MOPS model fails.
double trop_scaled_delay(gnss_time_t time, const double* pos, const double* azel, double s_w, double s_h);

// The frequency combination a satellite would use with these options and this observation:
// 0 L1 only, 1 L1+L2, 2 L1+L5, 3 L1+L2+L5.
int freq_combination(int sat, const proc_options_t* opt, const obs_record_t* obs);

}  // namespace korvane::clas
