// Writing RINEX 2.xx and 3.00-3.02 files: observation headers and epochs, and the navigation
// headers and records of GPS, QZSS, Galileo and BeiDou, GLONASS and SBAS.
//
// Every writer returns 1 when its last write succeeded, else 0 (the version 3 observation
// epoch also checks each satellite's line end). Numbers are written in the "C" locale.
#pragma once

#include <cstdint>
#include <cstdio>

#include "clas/records/records.h"

namespace korvane::clas {

// System slots of the type lists and masks: G R E J S C.
constexpr int RNX_OUT_SYSTEMS = 6;

struct rinex_options_t {
    double interval;                      // s; "INTERVAL" only when above 0
    double version;                       // 2.99 or less: version 2 forms
    int systems;                          // system bits to write
    char code_mask[RNX_OUT_SYSTEMS][64];  // '0' at position k leaves code number k out
    char program[32];
    char run_by[32];
    char marker_name[64];
    char marker_number[32];
    char marker_type[32];  // version 3 only
    char observer_agency[2][32];
    char receiver[3][32];         // number, type, version
    char antenna[3][32];          // number, type, columns 41-60
    double approx_pos[3];         // ECEF (m)
    double antenna_delta[3];      // height, east, north (m)
    char comments[10][64];        // empty texts are skipped
    uint8_t excluded[SAT_COUNT];  // non-zero leaves the satellite out of the body
    int write_iono;
    int write_time_corr;
    int write_leaps;
    gnss_time_t first_obs;
    gnss_time_t last_obs;
    char obs_types[RNX_OUT_SYSTEMS][64][4];  // "C1"/"L1" (version 2) or "C1C" (version 3)
    int type_count[RNX_OUT_SYSTEMS];
};

int outrnxobsh(FILE* fp, const rinex_options_t* opt);
// One epoch of n records (data holds at least one, whose time is the epoch's). flag: the epoch
// flag; digit: printed after the satellite count of a version 3 epoch line.
int outrnxobsb(FILE* fp, const rinex_options_t* opt, const obs_record_t* data, int n, int flag, int digit);
int outrnxnavh(FILE* fp, const rinex_options_t* opt, const nav_data_t* nav);
int outrnxnavb(FILE* fp, const rinex_options_t* opt, const broadcast_eph_t* eph);
int outrnxgnavh(FILE* fp, const rinex_options_t* opt);
int outrnxgnavb(FILE* fp, const rinex_options_t* opt, const glonass_eph_t* geph);
int outrnxhnavh(FILE* fp, const rinex_options_t* opt);
int outrnxhnavb(FILE* fp, const rinex_options_t* opt, const sbas_eph_t* seph);
int outrnxlnavh(FILE* fp, const rinex_options_t* opt);
int outrnxqnavh(FILE* fp, const rinex_options_t* opt);
int outrnxcnavh(FILE* fp, const rinex_options_t* opt);

// A navigation number in 19 characters: " -.123456789012E+03" (blank, sign or blank, point,
// 12-digit mantissa, two-digit exponent). out holds 20 characters.
void rinex_nav_number(double value, char* out);

}  // namespace korvane::clas
