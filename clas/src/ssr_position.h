// SSR orbit and clock corrections applied to broadcast ephemerides, and the signal-in-space
// history that measures the orbit-minus-clock jump when a new orbit correction takes over.
#pragma once

#include "clas/src/records.h"

namespace korvane::clas {

// Sets every entry of both channels to "none".
void reset_sis_history(sis_entry_t (&sis)[CORR_CHANNELS][SAT_COUNT]);

// Current correction channel (0 or 1) whose SSR records satpos_ssr reads.
void set_cssr_channel(int channel);
int get_cssr_channel();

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

}  // namespace korvane::clas
