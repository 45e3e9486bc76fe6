// The guard of the PPP-RTK and VRS-RTK epochs against a float position that drifts away from the
// epoch's single point solution: after pos2-poserrcnt epochs in a row with a horizontal distance
// beyond pos2-rejdiffpse the filter's position restarts from the single point solution.
#pragma once

#include "clas/records/records_base.h"
#include "clas/records/records_filter.h"

namespace korvane::clas {

// Where the guard of the PPP-RTK and VRS-RTK filters differs.
struct PositionGuardRules {
    // The squared distance against the squared limit; otherwise the distance against the limit.
    bool squared;
    // Each epoch beyond the limit is reported on the error output, and past the count a fixed
    // epoch turns float, or restarts when beyond three times the limit, and any action restarts
    // the count. Otherwise a fixed epoch is left alone and only counts.
    bool fix_degraded;
};

// Runs the guard when pos2-rejdiffpse is positive and both the float position of x and the
// single point position in sol.rr are non-zero. count holds the epochs in a row beyond the limit
// (0 again within it); stat is the epoch's status (restarting sets it to none, after the position
// of x and its variances were set from the single point solution). time is the epoch's, for the
// reports. true when the guard restarted the position or turned a fix float.
bool position_guard(rtk_state_t* rtk, int* count, int* stat, gnss_time_t time,
                    const PositionGuardRules& rules);

}  // namespace korvane::clas
