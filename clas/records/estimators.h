// The estimators that rtkpos hands an epoch to after single point positioning, one per family
// of positioning modes. Each filter's own unit defines its entry point.
#pragma once

#include <cstdio>

#include "clas/records/records_filter.h"
#include "clas/records/records_nav.h"

namespace korvane::clas {

// RTK filter (modes 1-5) with nu rover and nr base observations: the solution status, 0 for none.
int relpos(rtk_state_t* rtk, const obs_record_t* obs, int nu, int nr, const nav_data_t* nav);
// PPP filter (modes 6-8, 10, 11) and its status lines.
void pppos(rtk_state_t* rtk, const obs_record_t* obs, int n, const nav_data_t* nav);
void pppoutsolstat(rtk_state_t* rtk, int level, FILE* fp);
// PPP-RTK filter (mode 9) on the rover observations.
void ppp_rtk_pos(rtk_state_t* rtk, const obs_record_t* obs, int n, nav_data_t* nav);
// VRS-RTK filter (mode 12) with the base observations of channel 0 (nr[0]) and channel 1 (nr[1]).
int relposvrs(rtk_state_t* rtk, const obs_record_t* obs, int nu, const int* nr, nav_data_t* nav);

// Where rtkpos finds the estimators. Tests replace an entry to drive the epoch dispatcher.
struct EstimatorTable {
    int (*relpos)(rtk_state_t*, const obs_record_t*, int, int, const nav_data_t*) = korvane::clas::relpos;
    void (*pppos)(rtk_state_t*, const obs_record_t*, int, const nav_data_t*) = korvane::clas::pppos;
    void (*pppoutsolstat)(rtk_state_t*, int, FILE*) = korvane::clas::pppoutsolstat;
    void (*ppp_rtk_pos)(rtk_state_t*, const obs_record_t*, int, nav_data_t*) = korvane::clas::ppp_rtk_pos;
    int (*relposvrs)(rtk_state_t*, const obs_record_t*, int, const int*,
                     nav_data_t*) = korvane::clas::relposvrs;
};

}  // namespace korvane::clas
