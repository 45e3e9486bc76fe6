// The 99.9 % quantiles of the chi-square distribution for 1 to 100 degrees of freedom, the
// threshold of the filters' residual tests.
#pragma once

namespace korvane::clas {

inline constexpr int CHISQ_TABLE_SIZE = 100;

// chisq_table[n - 1] is the quantile for n degrees of freedom.
extern const double chisq_table[CHISQ_TABLE_SIZE];

}  // namespace korvane::clas
