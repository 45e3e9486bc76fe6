// QZSS LEX: satellite positions from polynomial state vectors and the regional
// ionosphere polynomial, and the decoding, logging and conversion of LEX messages.
#pragma once

#include <cstdio>

#include "clas/records/records.h"

namespace korvane::clas {

// Position and velocity (6), clock bias and drift (2), variance (m²) and health of a satellite
// from its LEX ephemeris; 0 without one or when it is more than 360 s from time.
int lexsatpos(gnss_time_t time, int sat, const nav_data_t* nav, double* rs, double* dts, double* var,
              int* svh);
// L1 slant ionospheric delay (m) from the LEX polynomial; the variance stays 0. 0 when time is
// outside the polynomial's validity span.
int lexioncorr(gnss_time_t time, const nav_data_t* nav, const double* pos, const double* azel, double* delay,
               double* var);

}  // namespace korvane::clas

namespace korvane::clas {

constexpr int LEX_DATA_BYTES = 212;  // the 1695-bit data part and one filler bit
constexpr int LEX_DATA_BITS = LEX_DATA_BYTES * 8;

// One LEX message.
struct lex_message_t {
    int prn;    // transmitting QZSS satellite
    int type;   // LEX message type
    int alert;  // 0 or 1
    uint8_t data[LEX_DATA_BYTES];
};

// Messages read from logs; the array grows by doubling and belongs to the list.
struct lex_message_list_t {
    int n;
    int nmax;
    lex_message_t* msgs;
};

// Decodes one message into nav: types 10 and 11 (frame time, health, LEX ephemerides, type 11
// also the ionosphere model) and 12 (embedded RTCM 3 SSR corrections, paired through the
// process-wide SSR stock). tof gets the frame time of types 10-12. 1 for those types, else 0.
int lexupdatecorr(const lex_message_t* msg, nav_data_t* nav, gnss_time_t* tof);
// Appends the messages of a ".lex" / ".LEX" log to list, only those of PRN sel unless sel is 0.
// 1 read; 0 on a wrong name, a file that cannot be opened, or a list that cannot grow (the
// list is then emptied and released).
int readmsgs(const char* file, int sel, lex_message_list_t* list);
// One log line "PRN type alert : <424 hex digits>"; what the final write returns.
int lexoutmsg(FILE* fp, const lex_message_t* msg);
// Converts a file of raw LEX frames (250-byte records for format 0, else 274-byte records with
// a 24-byte prefix) to a log, only frames of type `type` unless it is 0. Progress goes to
// stderr. The output is created with mode 0644; a symbolic link is refused. 1 converted, 0 when
// a file cannot be opened.
int lexconvbin(int type, int format, const char* infile, const char* outfile);

}  // namespace korvane::clas
