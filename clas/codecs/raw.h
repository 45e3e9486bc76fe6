// Receiver raw data: the control record of one receiver input, its entry points, and the
// decoders of broadcast navigation frames (GPS/QZSS LNAV subframes, Galileo I/NAV words,
// BeiDou D1/D2 subframes, GLONASS strings) that the receiver readers share.
#pragma once

#include <cstdint>
#include <cstdio>

#include "clas/records/records.h"

namespace korvane::clas {

constexpr int RAW_OBS_MAX = 1024;     // observation records per set
constexpr int RAW_FRAME_STORE = 380;  // navigation frame store per satellite (bytes)
constexpr int RAW_FRAME_BUF = 8192;   // one receiver frame, sync bytes to checksum
constexpr int RAW_FORMAT_UBX = 4;     // the only receiver format read

// Results of the receiver input functions.
constexpr int RAW_END_OF_FILE = -2;
constexpr int RAW_ERROR = -1;
constexpr int RAW_NONE = 0;
constexpr int RAW_OBS = 1;
constexpr int RAW_EPH = 2;
constexpr int RAW_SBAS = 3;
constexpr int RAW_ION_UTC = 9;

// Frame store layouts (per satellite index): GPS/QZSS subframes 1-5 at 30 x (id - 1);
// Galileo word types 0-6 at 16 x type with the received-type bits in byte 112; BeiDou D1
// subframes / D2 pages at 38 x (n - 1); GLONASS strings 1-15 at 10 x (n - 1) with the frame
// identification in bytes 150-151.
constexpr int RAW_GAL_FLAGS = 112;
constexpr int RAW_GLO_FRAME_ID = 150;

// One receiver input's state. Large (the navigation data and frame buffers): allocate it on
// the heap and run init_raw before use, free_raw after.
struct raw_ctl_t {
    gnss_time_t msg_time;  // receiver time of the latest epoch or navigation-time message
    obs_set_t epoch_obs;   // the latest epoch
    obs_set_t spare_obs;
    nav_data_t nav;
    int eph_sat;  // satellite index of the ephemeris stored last; 0 none
    sbas_msg_t sbas_msg;
    char msg_type[256];  // description of the latest message while want_type_text is set
    uint8_t frame_store[SAT_COUNT][RAW_FRAME_STORE];
    double lock_time[SAT_COUNT][FREQ_SLOTS];
    uint8_t half_cycle[SAT_COUNT][FREQ_SLOTS];
    int byte_count;  // bytes of the current frame in frame_buf; 0 while hunting for sync
    int frame_len;
    int want_type_text;
    uint8_t frame_buf[RAW_FRAME_BUF];
    char options[256];
};

// 1, or 0 when an allocation failed (what was allocated is released).
int init_raw(raw_ctl_t* raw);
void free_raw(raw_ctl_t* raw);
// One byte of a receiver stream / the next message of a receiver file, by format number.
int input_raw(raw_ctl_t* raw, int format, uint8_t data);
int input_rawf(raw_ctl_t* raw, int format, FILE* fp);

// One GPS/QZSS LNAV subframe of 10 words x 24 data bits: the subframe id 1-5, or 0. eph is
// needed for subframes 1-3; alm (SAT_COUNT records), ion (8), utc (4) and leaps may be null.
// time places the 8-bit almanac week (the nearest week with its low bits); a zero time
// uses the clock.
int decodefrm(const uint8_t* buff, broadcast_eph_t* eph, almanac_t* alm, double* ion, double* utc, int* leaps,
              gnss_time_t time = gnss_time_t{});

// Galileo I/NAV word types 0-5 from the 112-byte store; 1 or 0.
int decode_gal_inav(const uint8_t* words, broadcast_eph_t* eph);
// BeiDou D1 subframes 1-3 of the store; 1 or 0. eph->sat is not set.
int decode_bds_d1(const uint8_t* store, broadcast_eph_t* eph);
// GLONASS strings 1-4 (geph->tof set to the reception time first); 1 or 0.
int decode_glostr(const uint8_t* strings, glonass_eph_t* geph);
// 1 when the 85-bit string (11 bytes) passes the GLONASS Hamming check.
int glostr_hamming_ok(const uint8_t* string);

// u-blox UBX reader.
int input_ubx(raw_ctl_t* raw, uint8_t data);
int input_ubxf(raw_ctl_t* raw, FILE* fp);
int decode_ubx(raw_ctl_t* raw);

}  // namespace korvane::clas
