// Orbit sources whose data this engine does not hold yet: SBAS and LEX corrections. Each reports failure, so
// satpos leaves the satellite unhealthy.
#include "clas/src/ephemeris.h"
#include "clas/src/trace.h"

namespace korvane::clas {

int sbssatcorr(gnss_time_t, int sat, const nav_data_t*, double*, double*, double*) {
    trace_log(3, "sbssatcorr: no sbas correction sat=%2d\n", sat);
    return 0;
}

int lexsatpos(gnss_time_t, int sat, const nav_data_t*, double*, double*, double*, int* svh) {
    trace_log(3, "lexsatpos: no lex ephemeris sat=%2d\n", sat);
    *svh = -1;
    return 0;
}

}  // namespace korvane::clas
