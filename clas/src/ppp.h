// The PPP filter's state layout.
#pragma once

#include "clas/src/records_options.h"

namespace korvane::clas {

// Number of PPP states: position (3, or 9 with dynamics), three receiver clocks, the troposphere
// (none, 1 zenith delay, or 3 with the gradients) and one phase bias per satellite.
int ppp_state_count(const proc_options_t* opt);

}  // namespace korvane::clas
