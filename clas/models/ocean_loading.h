// Ocean-loading coefficients from BLQ files: one station's block, or the blocks of the grid
// points of the CLAS correction networks.
//
// A station BLQ file holds, per station, a name line, "$$" comment lines and six rows of 11
// numbers (three amplitude rows, three phase rows):
//     $$ ...
//       ONSA
//     $$ ONSA,                           lon/lat:   11.9255   57.3953    0.000
//       .00384 .00116 .00089 .00030 .00147 .00072 .00050 .00026 .00043 .00021 .00021
//       ...
// A grid BLQ file names each block "network-grid" ("  12-35") and gives the point's latitude
// and longitude after the colon of the third line that follows.
#pragma once

#include <cstdio>

#include "clas/records/records_nav.h"

namespace korvane::clas {

// Six rows of 11 values into odisp (value j of row i at i + 6 j), skipping "$$" lines and lines
// of fewer than 11 numbers. 1, or 0 when the file ends first.
int read_blq_values(FILE* fp, double* odisp);

// The block of station sta (its first word, up to 16 characters, in any case) into odisp.
// 1 when found, 0 when the file cannot be opened or holds no complete block for it.
int read_blq_station(const char* file, const char* sta, double* odisp);

// Links nav's 32 grid slots to the engine's grid tables (allocated zeroed on first use) and
// zeroes each table's count. 1, or 0 when the tables cannot be allocated (slots left null).
int blq_grid_attach(nav_data_t* nav);

// The grid table of CLAS network `network` attached to nav, with the entry of grid point `grid`
// in *index; both are numbered from 1 as the grid file and the corrections write them. Null when
// a number lies outside the tables (network 1-32, grid 1-128) or no table is attached.
blq_grid_t* blq_grid_lookup(const nav_data_t* nav, int network, int grid, int* index);

// Reads a grid BLQ file into the tables attached to nav. Blocks of networks or grid points
// outside the tables are traced and skipped. 1 when the whole file was read, 0 when it cannot be
// opened or a block is cut short.
int readblqrecord(const char* file, nav_data_t* nav);

}  // namespace korvane::clas
