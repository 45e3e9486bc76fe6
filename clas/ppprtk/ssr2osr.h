// Observation-space corrections from the selected compact SSR set of one correction channel, and
// the PPP-RTK filter's zero-difference residuals formed with them: per-satellite code and phase
// corrections with the consistency gates between correction times, the ionospheric drift
// compensation between STEC updates, and the residual step with troposphere, tides, relativity,
// the IODE continuity adjustment, 100-cycle phase-bias jumps, inter-system biases and the SNR
// mask.
//
// The drift state and the "data time" bookkeeping live in the engine-wide CSSR state
// (CssrState::drift, CssrState::last_data_time_log); the working records of zdres on the heap
// beside them (CssrState::osr_work).
#pragma once

#include <cstddef>
#include <cstdio>

#include "clas/cssr/cssr_grid.h"
#include "clas/records/records.h"

namespace korvane::clas {

// Observations a zdres call looks at.
constexpr int OSR_MAX_OBS = 1024;
// Largest age (s) of a code or phase bias.
constexpr double OSR_MAX_BIAS_AGE = 120.0;

// The residual step's working storage: one record per observation and a copy of the epoch.
struct OsrWork {
    osr_record_t osr[OSR_MAX_OBS];
    obs_record_t obs[OSR_MAX_OBS];
};
OsrWork& osr_work();

// Observation code of the bias signal that the satellite's SSR record lists for an observation
// code: the first listed signal of the same family (L1 "1C/1S/1L/1X", L2C "2S/2L/2X", L5
// "5I/5Q/5X"), for other codes the first with exactly that code; 0 when none.
int osr_bias_signal(const ssr_sat_t* ssr, int code);

// The SSR part of one satellite's corrections on channel ch: 1 when complete and consistent
// (osr gets iono, cbias, pbias, ant_corr, windup, iono_comp), else 0 with the reason traced.
// A bias older than 120 s clears both bias times of the satellite's SSR record; the STEC time
// becomes its ionosphere reference time (t0[SSR_STEC]). ssat is a copy of the satellite's status
// taken after the wind-up update; amb_reset its three flags.
int corrmeas(const obs_record_t* obs, nav_data_t* nav, const double* azel, const proc_options_t* opt,
             const grid_select_t* grid, const sat_status_t* ssat, osr_record_t* osr, const int* amb_reset,
             int ch);

// Ionospheric drift compensation of satellite sat on channel ch since its last STEC update at
// grid point grid0 of nav->stec (pos1-posopt6: 1 "ssr", 2 "meas"). comp[0] is written only
// while it is 0.
void iono_drift_comp(const nav_data_t* nav, int grid0, const obs_record_t* obs, int sat, double stec,
                     const double* pbias, double* comp, const int* amb_reset, const proc_options_t* opt,
                     const sat_status_t* ssat, int ch);

// Zero-difference residuals of the rover's observations (at most the first 1024 of n) against
// the corrections of channel ch. rs: position and velocity (6 per observation), dts: clock and
// drift (2), svh: health (1); x: state vector whose first three elements are the rover position
// (phase-bias states are shifted by 100 cycles on a detected phase-bias jump); y gets 2·nf values
// per observation (phases of slots 0..nf-1, then codes), e the line-of-sight vectors (3), azel
// azimuth/elevation (2). osrres asks for the OSRRES trace lines. prev_phase_corr (3 x 81, m) and
// prev_pbias_time (81) are the channel's carried values. ssat: the 81 status records (wind-up,
// observation codes). Writes the grid selection's network into rtk->sol and the troposphere
// status into nav->trop_grid_status. Returns 2·nf per satellite with residuals, 0 when n <= 0,
// the position is zero or the troposphere at the rover is unavailable.
int zdres(const obs_record_t* obs, int n, const double* rs, const double* dts, const int* svh,
          nav_data_t* nav, double* x, double* y, double* e, double* azel, int osrres,
          double (*prev_phase_corr)[SAT_COUNT], gnss_time_t* prev_pbias_time, const grid_select_t* grid,
          sat_status_t* ssat, const proc_options_t* opt, rtk_state_t* rtk, int ch);

// Slot diagnostics of a satellite whose residual could not be formed (trace level 2).
void log_slotdiag(const obs_record_t* obs, const osr_record_t* osr, const nav_data_t* nav, int ch, int sat);

}  // namespace korvane::clas
