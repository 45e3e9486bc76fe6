// SBAS messages and the corrections they carry: the frame check of a receiver's SBAS words,
// the message log lines (read and written), the update of the correction set of the
// navigation data, and the three models the filters call (satellite orbit and clock,
// ionospheric grid, MOPS troposphere).
#pragma once

#include <cstdint>
#include <cstdio>

#include "clas/records/records.h"

namespace korvane::clas {

// Message of eight 32-bit words (226 message bits from the top of word 0; word 7 holds the
// last two message bits in bits 25-24 and the CRC-24Q in bits 23-0). 1 when the CRC matches;
// 0 otherwise or when time is zero.
int sbsdecodemsg(gnss_time_t time, int prn, const uint32_t* words, sbas_msg_t* sbsmsg);

// Applies one message to the SBAS corrections of nav; the message type, or -1 when the message
// was rejected.
int sbsupdatecorr(const sbas_msg_t* msg, nav_data_t* nav);

// Reads SBAS message logs (".sbs"/".ems", wildcards) of PRN sel (0 = all) within [ts, te) (a
// zero time leaves that side open) into sbss, sorted by week, time of week and PRN; the number
// of messages.
int sbsreadmsgt(const char* file, int sel, gnss_time_t ts, gnss_time_t te, sbas_msg_list_t* sbss);
int sbsreadmsg(const char* file, int sel, sbas_msg_list_t* sbss);
// One log line "week tow prn type : hex".
void sbsoutmsg(FILE* fp, const sbas_msg_t* msg);

// Adds the long-term and fast corrections to a broadcast position (rs, 3) and clock (dts[0]);
// var gets their variance. 0 when a correction is missing or too old.
int sbssatcorr(gnss_time_t time, int sat, const nav_data_t* nav, double* rs, double* dts, double* var);
// L1 slant ionospheric delay (m) and variance from the IGP grid; 0 when too few IGPs surround
// the pierce point.
int sbsioncorr(gnss_time_t time, const nav_data_t* nav, const double* pos, const double* azel, double* delay,
               double* var);
// Slant tropospheric delay (m) of the MOPS model and its variance.
double sbstropcorr(gnss_time_t time, const double* pos, const double* azel, double* var);

}  // namespace korvane::clas
