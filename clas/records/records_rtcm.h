// The RTCM control block: one per byte stream of the codec (rover decoder, output encoder,
// CSSR stores), with its station record and, at its end, the compact-SSR working area of the
// correction channels.
#pragma once

#include "clas/records/records_base.h"
#include "clas/records/records_nav.h"

namespace korvane::clas {

// One "SYS / PHASE SHIFT" record of an observation file header.
struct phase_shift_record_t {
    int sys;           // SYS_GPS or SYS_QZS
    uint8_t code;      // observation code number
    double shift;      // cycles
    int nsat;          // satellite count as written
    uint8_t sats[32];  // satellite indexes; at most 31 (GPS) or 12 (QZSS) stored
};

struct phase_shift_table_t {
    int n;
    int nmax;
    phase_shift_record_t* data;
};

// Reference-station record.
struct station_info_t {
    char name[64];     // station / marker name
    char marker[64];   // marker number
    char antdes[64];   // antenna descriptor
    char antsno[64];   // antenna serial number
    char rectype[64];  // receiver type
    char recver[64];   // receiver firmware version
    char recsno[64];   // receiver serial number
    int antsetup;
    int itrf;
    int position_kind;  // 0 ARP from message 1005, 1 with antenna height from 1006
    int delta_type;     // antenna delta: 0 east/north/up, 1 ECEF x/y/z
    double pos[3];      // ECEF m
    double del[3];      // antenna delta (m)
    double hgt;         // antenna height (m)
    isb_block_t bias;
    phase_shift_table_t phase_shift;
};

// RTCM 2 differential correction of one satellite.
struct dgps_correction_t {
    gnss_time_t t0;
    double prc;  // m
    double rrc;  // m/s
    int iod;
    double udre;  // index 0-3
};

// ---- Compact SSR working area -----------------------------------------------------------------

constexpr int CSSR_SUBTYPES = 12;
constexpr int CSSR_NET_SATS = 32;  // satellites of one network

// Subtype 8 STEC polynomial of one network, per satellite ordinal of its SV mask.
struct stec_poly_t {
    double C00[CSSR_NET_SATS];
    double C01[CSSR_NET_SATS];
    double C10[CSSR_NET_SATS];
    double C11[CSSR_NET_SATS];
    double C02[CSSR_NET_SATS];
    double C20[CSSR_NET_SATS];
};

// Atmospheric corrections of one network from subtypes 9 and 12.
struct atmos_record_t {
    gnss_time_t time;
    int ngp;                           // grid points in the message (0-63)
    double grid[CLAS_GRID_POINTS][3];  // latitude, longitude (rad), height (m)
    float total[CLAS_GRID_POINTS];     // zenith total delay (m) or invalid
    float wet[CLAS_GRID_POINTS];       // zenith wet delay (m) or invalid
    int nsat[CLAS_GRID_POINTS];
    int sat[CLAS_GRID_POINTS][CSSR_NET_SATS];
    float stec0[CLAS_GRID_POINTS][CSSR_NET_SATS];  // polynomial part (TECU)
    float stec[CLAS_GRID_POINTS][CSSR_NET_SATS];   // polynomial plus residual (TECU)
};

constexpr int RTCM_FRAME_BUF = 1200;

struct rtcm_ctl_t {
    int staid;  // accepted reference station; 0 = none yet
    int stah;   // station health
    int seqno;
    int msg_text_on;   // append a text summary of every message to msg_text
    gnss_time_t time;  // message time (or the encoder's output epoch)
    gnss_time_t start_time;
    obs_set_t obs;  // observations of the current epoch (1024 records)
    nav_data_t nav;
    station_info_t station;
    dgps_correction_t* dgps_out;  // 81 RTCM 2 corrections, or null
    ssr_sat_t ssr[SAT_COUNT];
    char special_msg[128];
    char msg_text[256];
    char sig_text[6][128];  // MSM signal lists: GPS, GLONASS, Galileo, QZSS, SBAS, BeiDou
    int obs_complete;
    int eph_sat;
    double phase_prev[SAT_COUNT][FREQ_SLOTS];
    uint16_t lock_prev[SAT_COUNT][FREQ_SLOTS];
    uint16_t loss_count[SAT_COUNT][FREQ_SLOTS];
    gnss_time_t lock_time[SAT_COUNT][FREQ_SLOTS];
    int frame_bytes;  // bytes of the frame being read (CSSR: of the L6 frame)
    int bit_pos;      // bit counter (CSSR: next message, -1 = none)
    int len;          // frame length: header plus body
    int cssr_bits;    // valid bits of the CSSR bit buffer
    uint8_t frame_buf[RTCM_FRAME_BUF];
    uint32_t rtcm2_word;
    uint32_t count2[100];
    uint32_t count3[300];
    char rcv_opt[256];

    // Compact-SSR working area; the codec never touches it.
    int ctype;  // message number being decoded
    int subtype;
    int corr_mode;                       // CORR_MODE_CSSR once the engine host set the block up
    int week[CSSR_SUBTYPES];             // reference GPS week by subtype - 1
    gnss_time_t obstime[CSSR_SUBTYPES];  // observation time by subtype - 1
    int prev_tow[CSSR_SUBTYPES];         // last epoch by subtype - 1
    int hour_base;                       // GPS seconds of week of the last mask's hour
    stec_poly_t stec_poly[CLAS_NETWORKS];
    atmos_record_t atmos[CLAS_NETWORKS];
};

KORVANE_CLAS_C_RECORD(phase_shift_record_t);
KORVANE_CLAS_C_RECORD(phase_shift_table_t);
KORVANE_CLAS_C_RECORD(station_info_t);
KORVANE_CLAS_C_RECORD(dgps_correction_t);
KORVANE_CLAS_C_RECORD(stec_poly_t);
KORVANE_CLAS_C_RECORD(atmos_record_t);
KORVANE_CLAS_C_RECORD(rtcm_ctl_t);

}  // namespace korvane::clas
