// Solution output: the engine's per-epoch solution as a latitude/longitude/height, ECEF or
// east/north/up baseline line with its time column and headers, or as NMEA 0183 RMC, GGA,
// GSA and GSV sentences.
//
// Every writer builds text into a caller's buffer of `size` bytes, terminated, and returns
// the number of characters written. Text that would not fit is not written at all (0): a
// half sentence or line would be worse than none. Numbers are printed in the "C" locale. A
// solution with a number that is not finite (position, velocity, covariance, age, ratio,
// HDOP) writes nothing, so no "nan" reaches an output stream.
#pragma once

#include <cstddef>
#include <cstdio>

#include "clas/records/records.h"

namespace korvane::clas {

// Output formats (out-solformat).
constexpr int SOLF_LLH = 0, SOLF_XYZ = 1, SOLF_ENU = 2, SOLF_NMEA = 3, SOLF_GSI = 4;
// Time systems (out-timesys).
constexpr int TIMES_GPST = 0, TIMES_UTC = 1, TIMES_JST = 2;

// Room for the longest output of one call (RMC with GGA, or three GSA and nine GSV).
constexpr size_t kSolutionTextSize = 4096;

// The separator of out-fieldsep: empty means a blank, the two characters "\t" a tab.
const char* solution_separator(const sol_options_t* opt);

int outsolheads(char* buff, size_t size, const sol_options_t* opt);
// rb: the base position (ECEF, m) for the enu form. 0 when nothing is due.
int outsols(char* buff, size_t size, const solution_t* sol, const double* rb, const sol_options_t* opt);
// ssat: SAT_COUNT satellite status records indexed by satellite index - 1.
int outsolexs(char* buff, size_t size, const solution_t* sol, const sat_status_t* ssat,
              const sol_options_t* opt);

int outnmea_rmc(char* buff, size_t size, const solution_t* sol);
int outnmea_gga(char* buff, size_t size, const solution_t* sol);
int outnmea_gsa(char* buff, size_t size, const solution_t* sol, const sat_status_t* ssat);
int outnmea_gsv(char* buff, size_t size, const solution_t* sol, const sat_status_t* ssat);
int outnmea_gsa_full(char* buff, size_t size, const solution_t* sol, const sat_status_t* ssat);
int outnmea_gsv_full(char* buff, size_t size, const solution_t* sol, const sat_status_t* ssat);

int outprcopts(char* buff, size_t size, const proc_options_t* opt);

// The same texts written to a file in one write; the write's result, or the length when
// that is 0 or less.
int outprcopt(FILE* fp, const proc_options_t* opt);
int outsolhead(FILE* fp, const sol_options_t* opt);
int outsol(FILE* fp, const solution_t* sol, const double* rb, const sol_options_t* opt);
int outsolex(FILE* fp, const solution_t* sol, const sat_status_t* ssat, const sol_options_t* opt);

}  // namespace korvane::clas
