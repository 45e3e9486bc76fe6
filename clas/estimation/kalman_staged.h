// The measurement update of the PPP-RTK and VRS-RTK filters: the Kalman update over the active
// states with three layers of measurement checking around it.
#pragma once

#include <cstdint>

#include "clas/records/records.h"

namespace korvane::clas {

// Parts of a measurement's flag word.
constexpr uint32_t kMeasSlotMask = 0xF;  // bits 0-3: frequency slot (0-based)
constexpr int kMeasTypeShift = 4;        // bits 4-7: 0 carrier phase, 1 pseudorange, other
constexpr int kMeasSatShift = 8;         // bits 8-15: satellite index
constexpr int kMeasRefSatShift = 16;     // bits 16-23: reference satellite index

// The chi-square value the checks store when fewer than half of the phases are left to sum (the
// others rejected as outliers or without a valid signal): the phases do not fit at all.
constexpr double kStagedNoFit = 100.0;

// Checks the measurements and, in stage 0, updates x (n) and P (n × n) with H (n × m),
// innovations v (m), measurement covariance R (m × m) and one flag word per measurement.
// Stage 0 writes Pc (n × n, active states only) with the outer product of the state
// correction when Pc is given and the options ask for adaptive noise (ionosphere option 9 or
// pos2-prnadpt). Stages 1 and 2 only check. Every stage may clear valid flags, count
// rejections and stores the normalised chi-square value in rtk->sol.chisq. Returns 0 (also
// when every measurement was rejected), or −1 when stage 0 cannot invert the innovation
// covariance of the accepted measurements; x, P and Pc are then unchanged.
int kalman_update_staged(rtk_state_t* rtk, double* x, double* P, double* Pc, const double* H, const double* v,
                         const double* R, int n, int m, const uint32_t* flags, int stage);

}  // namespace korvane::clas
