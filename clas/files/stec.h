// Slant TEC corrections per satellite at grid points: the file reader, the grid points near a
// position, the value of one satellite at one point with its age check, and the slant delay at
// a position weighted by inverse distance.
#pragma once

#include "clas/records/records.h"

namespace korvane::clas {

// Reads STEC files (wildcards) into nav after freeing the store.
void stec_read(const char* file, nav_data_t* nav);
// Frees the records and grid points read from files.
void stec_free(nav_data_t* nav);
// Grid points within 100 km of pos (lat, lon rad), nearest first, at most nmax: their indices
// and distances (m, at least 1). Returns the count.
int stec_grid(const nav_data_t* nav, const double* pos, int nmax, int* index, double* dist);
// Delay, rate, rms, aux value and slip flag of a satellite at one grid point at time; 1, or 0
// without data or when the data are more than 120 s old (the record is then invalidated for
// good).
int stec_data(stec_grid_point_t* grid, gnss_time_t time, int sat, double* iono, double* rate, double* rms,
              double* aux, int* slip);
// Slant delay (m), rate (m/s), variance (m²) and slip flag at a position from the nearest four
// grid points; 1/0.
int stec_ion(gnss_time_t time, const nav_data_t* nav, int sat, const double* pos, const double* azel,
             double* iono, double* rate, double* var, int* slip);

}  // namespace korvane::clas
