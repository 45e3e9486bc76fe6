// Precise product files: SP3 orbits and clocks into the precise ephemeris table, a satellite
// antenna file's records valid at one time, and satellite differential code biases.
#pragma once

#include "clas/records/records.h"

namespace korvane::clas {

// Option bits of readpephs.
inline constexpr int kPephSkipPredicted = 1;   // leave out values flagged predicted
inline constexpr int kPephSkipObserved = 2;    // leave out values not flagged predicted
inline constexpr int kPephKeepDuplicates = 4;  // sort only; epochs of several files stay apart

// Appends the epochs of every SP3 file that path names (wildcards; only names whose text after
// the last dot holds "sp3" or "eph", either case) to nav's precise ephemeris table, then sorts it
// by time and file and merges epochs within 1e-9 s (the later file's satellites win).
void readpephs(const char* file, nav_data_t* nav, int opt);

// Sorts the table by time, then by file, and unless opt has kPephKeepDuplicates merges epochs
// of one time.
void combpeph(nav_data_t* nav, int opt);

// Replaces nav's 81 satellite antenna records with those of the antenna file valid at time (an
// all-zero record where none is). 1 when the file was read; 0 leaves the records untouched.
int readsap(const char* file, gnss_time_t time, nav_data_t* nav);

// Clears nav's satellite code biases and reads those of every DCB file path names
// (P1-P2, P1-C1 and P2-C2 into slots 0, 1 and 2, metres). 1, or 0 when the file list cannot
// be made.
int readdcb(const char* file, nav_data_t* nav);

}  // namespace korvane::clas
