// Solution input: the solution lines and NMEA RMC/GGA sentences the solution writers produce,
// read back into growing or cyclic buffers of records sorted by time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "clas/records/records.h"

namespace korvane::clas {

constexpr int kSolutionLineMax = 4096;  // characters of one input line

struct solution_buffer_t {
    int n;       // records held
    int nmax;    // capacity
    int cyclic;  // 1 ring of fixed capacity, 0 growing array
    int start, end;
    gnss_time_t time;  // time of the last decoded line: the date of GGA sentences
    solution_t* data;
    double rb[3];  // reference position (ECEF, m) of a "ref pos" header line
    char buff[kSolutionLineMax + 1];
    int nb;
};

void initsolbuf(solution_buffer_t* buf, int cyclic, int nmax);
void freesolbuf(solution_buffer_t* buf);
int addsol(solution_buffer_t* buf, const solution_t* sol);  // 1, or 0 on failure
// Record `index` (0 the oldest), or null outside 0..n - 1.
solution_t* getsol(solution_buffer_t* buf, int index);

// One byte of solution text. -1 on "$_DISCONNECT\r\n", 1 when a record was stored, else 0.
// ts/te: window (zero time: open), tint: interval (0 any), qflag: status filter (0 any).
int inputsol(uint8_t data, gnss_time_t ts, gnss_time_t te, double tint, int qflag, const sol_options_t* opt,
             solution_buffer_t* buf);

// Header lines of a solution file into the options (format, time system, degree form,
// separator).
void readsolopt(FILE* fp, sol_options_t* opt);
int readsolt(const char* const* files, int nfile, gnss_time_t ts, gnss_time_t te, double tint, int qflag,
             solution_buffer_t* buf);
int readsol(const char* const* files, int nfile, solution_buffer_t* buf);

// One "$SAT" line of a solution-status file.
struct solution_status_t {
    gnss_time_t time;
    uint8_t sat;
    uint8_t frq;       // frequency number
    float az, el;      // rad
    float resp, resc;  // pseudorange and carrier-phase residuals, m
    uint8_t flag;      // valid × 32 + cycle-slip flags × 8 + fix
    uint8_t snr;       // 0.25 dB-Hz
    uint16_t lock, outc, slipc, rejc;
};

struct solution_status_buffer_t {
    int n, nmax;
    solution_status_t* data;
};

void freesolstatbuf(solution_status_buffer_t* buf);
// Reads "<path>.stat" of each path; 1 when a record was read.
int readsolstatt(const char* const* files, int nfile, gnss_time_t ts, gnss_time_t te, double tint,
                 solution_status_buffer_t* buf);
int readsolstat(const char* const* files, int nfile, solution_status_buffer_t* buf);

// Orders two solution records by time: -1, 0 or 1.
int solution_compare(const void* a, const void* b);

}  // namespace korvane::clas
