// The filter state's life cycle and the engine's per-epoch entry point: single point positioning,
// then the estimator of pos1-posmode.
#pragma once

#include "clas/records/records_filter.h"
#include "clas/records/records_nav.h"
#include "clas/records/records_options.h"

namespace korvane::clas {

// Lays the record out for the conventional modes (pos1-posmode below 9; the PPP modes take the
// PPP state count) and copies the options into it. A failed allocation raises EngineFatalError
// with nothing allocated left behind.
void rtkinit(rtk_state_t* rtk, const proc_options_t* opt);

// Releases the state arrays (not Q, which belongs to the PPP-RTK layout).
void rtkfree(rtk_state_t* rtk);

// One epoch: n observations sorted rover (receiver 1), base of channel 0 (2), base of channel 1
// (3). 1 when the epoch has a result in sol and sat_status, 0 when it has none.
int rtkpos(rtk_state_t* rtk, const obs_record_t* obs, int n, nav_data_t* nav);
// The solution's position and its covariance (xx, yy, zz, xy, yz, zx) from the first three states
// of x and their block of the m x m covariance P: what every filter reports of its state.
void set_solution(solution_t* sol, const double* x, const double* P, int m);

// Appends "hh:mm:ss.ss: " and the formatted message to the error text (at most RTK_ERROR_TEXT
// bytes in all, not terminated once full) and traces it at level 2.
void rtk_errmsg(rtk_state_t* rtk, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Solution status lines of one epoch; returns at once while no status file is open.
void outsolstat(rtk_state_t* rtk);

}  // namespace korvane::clas
