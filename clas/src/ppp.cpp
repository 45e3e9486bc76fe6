/*
 * Sums the PPP state count from the options: dynamics with TROPOPT_EST gives 9 + 3 + 1 +
 * SAT_COUNT.
 */
#include "clas/src/ppp.h"

#include "clas/src/pntpos.h"

namespace korvane::clas {

int ppp_state_count(const proc_options_t* opt) {
    const int np = opt->dynamics ? 9 : 3;
    const int nt = opt->tropopt < TROPOPT_EST ? 0 : (opt->tropopt == TROPOPT_EST ? 1 : 3);
    return np + 3 + nt + SAT_COUNT;
}

}  // namespace korvane::clas
