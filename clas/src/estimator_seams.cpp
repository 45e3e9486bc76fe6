// Stand-ins for the estimators not built yet. Each one leaves the epoch's single point solution
// in place and says so in the trace; a filter's unit replaces its stand-in here when it lands.
#include "clas/src/estimators.h"
#include "clas/src/trace.h"

namespace korvane::clas {

void ppp_rtk_pos(rtk_state_t* /*rtk*/, const obs_record_t* /*obs*/, int n, nav_data_t* /*nav*/) {
    trace_log(2, "ppp_rtk_pos: PPP-RTK filter not available n=%d\n", n);
}

}  // namespace korvane::clas
