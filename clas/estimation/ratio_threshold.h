// Ratio-test thresholds of integer ambiguity resolution: the upper quantiles of the F distribution
// with n and n degrees of freedom, shared by the PPP-RTK and VRS-RTK filters.
#pragma once

namespace korvane::clas {

inline constexpr int RATIO_THRESHOLD_LEVELS = 6;  // 0.1 %, 0.5 %, 1 %, 5 %, 10 %, 20 %
inline constexpr int RATIO_THRESHOLD_MAX_AMB = 60;

// ratio_threshold_table[k][n - 1]: the quantile at significance level k (pos2-aralpha) for n
// ambiguities, rounded to two decimals.
extern const double ratio_threshold_table[RATIO_THRESHOLD_LEVELS][RATIO_THRESHOLD_MAX_AMB];

// The threshold for nb ambiguities at level aralpha. Counts above the table use its last column
// (the quantiles keep falling towards 1, so this is the stricter choice); levels outside the
// table are clamped.
double ratio_threshold(int aralpha, int nb);

// pos2-aralpha as the filter layouts keep it: a level outside the table is clamped to its
// nearest row, with a level-1 trace.
int ratio_threshold_level(int aralpha);

}  // namespace korvane::clas
