// SSR orbit and clock corrections applied to broadcast ephemerides, and the signal-in-space
// history that measures the orbit-minus-clock jump when a new orbit correction takes over.
#pragma once

#include "clas/cssr/cssr.h"
#include "clas/records/records.h"

namespace korvane::clas {

// Sets every entry of both channels to "none".
void reset_sis_history(sis_entry_t (&sis)[CORR_CHANNELS][SAT_COUNT]);

// satpos_ssr reads the SSR records of the current correction channel (get_cssr_channel).

// SSR variance (m²) of a URA index (3-bit class, 3-bit value).
double ssr_ura_variance(int ura);

// Stored receiver position for the line-of-sight checks; zero until first stored.
void saveposition(const double* rr);
// Both channels' histories back to "none".
void reset_sis_history();
// The entry of a satellite and channel; orbit and clock of its last computation when that was
// at tow, else 0 and 0. Null for a satellite or channel outside the tables.
sis_entry_t* sis_history_lookup(double tow, int sat, int channel, double* orbit, double* clock);

// Records the signal-in-space values of one satellite of one channel; 1 when processed.
int satpos_ssr_sis(gnss_time_t time, gnss_time_t teph, int sat, const proc_options_t* opt, nav_data_t* nav,
                   int channel);

// Carrier-phase (adjust_cpc) or pseudorange (adjust_prc) correction of frequency f less the
// measured orbit-minus-clock jump, when that jump was measured 30 s after the phase-bias
// reference of ssr and the correction's IODE differs from the one before the change; otherwise
// unchanged. *jump gets the value taken off (0 when none) and *iode_diff 1 when it was taken.
double adjust_cpc(gnss_time_t time, int sat, const ssr_sat_t* ssr, int f, double cpc, int channel,
                  double* jump, int* iode_diff);
double adjust_prc(gnss_time_t time, int sat, const ssr_sat_t* ssr, int f, double prc, int channel,
                  double* jump, int* iode_diff);

// Geometric range (m) and satellite clock (s) from the ephemeris of the IODE before the change,
// with the channel's current orbit correction and clock offset; for observations at time sent
// at tx. Range stays untouched when that ephemeris gives no position.
void adjust_r_dts(gnss_time_t time, int sat, const nav_data_t* nav, const double* rr, gnss_time_t tx,
                  int channel, double* range, double* dts);

}  // namespace korvane::clas
