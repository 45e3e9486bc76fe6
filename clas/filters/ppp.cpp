/*
 * Stacks the PPP state blocks in a fixed order (position, clocks, troposphere, biases), so each
 * index is the sum of the block sizes before it.
 */
#include "clas/filters/ppp.h"

#include "clas/filters/pntpos.h"

namespace korvane::clas {

namespace {
int trop_count(const proc_options_t* opt) {
    return opt->tropopt < TROPOPT_EST ? 0 : (opt->tropopt == TROPOPT_EST ? 1 : 3);
}
}  // namespace

int ppp_position_count(const proc_options_t* opt) { return opt->dynamics ? 9 : 3; }

// Without troposphere states this equals the bias index of satellite 1.
int ppp_trop_index(const proc_options_t* opt) { return ppp_position_count(opt) + 3; }

int ppp_bias_index(const proc_options_t* opt, int sat) {
    return ppp_position_count(opt) + 3 + trop_count(opt) + sat - 1;
}

int ppp_state_count(const proc_options_t* opt) {
    return ppp_position_count(opt) + 3 + trop_count(opt) + SAT_COUNT;
}

}  // namespace korvane::clas
