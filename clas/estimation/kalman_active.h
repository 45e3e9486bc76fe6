// The pieces of the Kalman measurement update shared by the plain and the staged update.
//
// Only the active states take part (a value that is not 0, NaN included, and a positive
// variance); the rest keep their values and their rows and columns of P untouched. All work
// arrays are owned here, and nothing of the caller's arrays is written before scatter(), so a
// failed allocation or inversion leaves them as they were.
#pragma once

#include "clas/estimation/matrix.h"

namespace korvane::clas {

struct ActiveStates {
    int n = 0;           // all states
    int m = 0;           // measurements
    int k = 0;           // active states
    IntMatrixPtr index;  // k indices, increasing
    MatrixPtr x;         // x′ (k)
    MatrixPtr P;         // P′ (k × k)
    MatrixPtr H;         // H′ (k × m), the rows of H of the active states
    MatrixPtr F;         // P′·H′ (k × m)
    MatrixPtr Q;         // R + H′ᵀ·F (m × m), the innovation covariance
};

// Gathers the active states and forms F and Q.
ActiveStates gather_active(const double* x, const double* P, const double* H, const double* R, int n, int m);

// With K = F·Qinv (F k × a, Qinv a × a, H k × a, v a): x′ += K·v and
// Pn = (I − K·Hᵀ)·P′ (k × k); dx (k), when given, receives K·v.
void apply_gain(const ActiveStates& s, int a, const double* F, const double* Qinv, const double* H,
                const double* v, double* Pn, double* dx);

// Writes x′ and Pn back at the active indices.
void scatter(const ActiveStates& s, const double* Pn, double* x, double* P);

}  // namespace korvane::clas
