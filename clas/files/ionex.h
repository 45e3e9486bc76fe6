// Global ionosphere maps (IONEX): the reader, the slant delay from one map and the delay at a
// time between two maps.
#pragma once

#include "clas/records/records.h"

namespace korvane::clas {

// Reads the maps of every file path names (wildcards) into nav, sorted by epoch; of two maps
// with one epoch the one read last stays. Without append the existing maps are freed first.
// The differential code biases of the files become cbias[sat][0] (m).
void readtec(const char* file, nav_data_t* nav, int opt);

// Option bits: 1 rotates the pierce point with the Earth since the map epoch, 2 uses the
// modified single-layer mapping function.
// Slant L1 delay (m) and variance (m²) from one map; 0 when the pierce point has no data.
int iondelay(gnss_time_t time, const tec_map_t* tec, const double* pos, const double* azel, int opt,
             double* delay, double* var);
// The same interpolated in time between the two maps around time; 0 outside the maps.
int iontec(gnss_time_t time, const nav_data_t* nav, const double* pos, const double* azel, int opt,
           double* delay, double* var);

}  // namespace korvane::clas
