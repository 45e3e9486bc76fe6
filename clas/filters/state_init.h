// Starting one state of a filter afresh, shared by the PPP, RTK, PPP-RTK and VRS-RTK filters.
#pragma once

#include <cstddef>

#include "clas/records/records_filter.h"

namespace korvane::clas {

// Sets state i of the filter to value with variance var, uncorrelated with every other state (its
// row and column of P cleared but for the diagonal). A value and variance of 0 clear the state.
inline void init_state(rtk_state_t* rtk, double value, double var, int i) {
    const int nx = rtk->nx;
    rtk->x[i] = value;
    double* P = rtk->P;
    for (int j = 0; j < nx; j++) {
        P[i + static_cast<std::size_t>(j) * nx] = P[j + static_cast<std::size_t>(i) * nx] =
            i == j ? var : 0.0;
    }
}

}  // namespace korvane::clas
