// The SSR-to-OSR epoch driver's model routines, beside the observation-space
// corrections: the scaled slant troposphere and the frequency combination a satellite uses.
#pragma once

#include "clas/src/records.h"

namespace korvane::clas {

// Slant troposphere (m) at a geodetic position: s_w m_w ZWD + s_h m_h ZHD with the MOPS zenith
// delays and the mapping functions of tropmapf; 0 when the MOPS model fails.
double trop_scaled_delay(gnss_time_t time, const double* pos, const double* azel, double s_w, double s_h);

// The frequency combination a satellite would use with these options and this observation:
// 0 L1 only, 1 L1+L2, 2 L1+L5, 3 L1+L2+L5.
int freq_combination(int sat, const proc_options_t* opt, const obs_record_t* obs);

}  // namespace korvane::clas
