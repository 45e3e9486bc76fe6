// QZSS LEX corrections: satellite positions from polynomial state vectors and the regional
// ionosphere polynomial.
#pragma once

#include "clas/src/records.h"

namespace korvane::clas {

// Position and velocity (6), clock bias and drift (2), variance (m²) and health of a satellite
// from its LEX ephemeris; 0 without one or when it is more than 360 s from time.
int lexsatpos(gnss_time_t time, int sat, const nav_data_t* nav, double* rs, double* dts, double* var,
              int* svh);
// L1 slant ionospheric delay (m) from the LEX polynomial; the variance stays 0. 0 when time is
// outside the polynomial's validity span.
int lexioncorr(gnss_time_t time, const nav_data_t* nav, const double* pos, const double* azel, double* delay,
               double* var);

}  // namespace korvane::clas
