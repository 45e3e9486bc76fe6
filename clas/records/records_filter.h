// The filter state: one per engine instance, the memory every estimator works on.
#pragma once

#include "clas/records/records_base.h"
#include "clas/records/records_options.h"

namespace korvane::clas {

// Per-satellite status of the filters, indexed by satellite index - 1.
struct sat_status_t {
    uint8_t sys;                     // system bit
    uint8_t spp_used;                // used by single point positioning this epoch
    double azel[2];                  // azimuth, elevation (rad)
    double code_resid[FREQ_SLOTS];   // m
    double phase_resid[FREQ_SLOTS];  // m
    uint8_t vsat[FREQ_SLOTS];        // signal used by the filter this epoch
    uint8_t corr_ch[FREQ_SLOTS];     // correction channel of the signal
    uint8_t snr[FREQ_SLOTS];         // 0.25 dB-Hz units
    uint8_t fix[FREQ_SLOTS];         // 0 none, 1 float, 2 fixed, 3 held, 4 PPP
    uint8_t slip[FREQ_SLOTS];        // bit 0 slip, bit 1 half-cycle unresolved
    int lock[FREQ_SLOTS];
    uint32_t outc[FREQ_SLOTS];
    uint32_t slip_count[FREQ_SLOTS];
    uint32_t reject_count[FREQ_SLOTS];
    double gf;     // geometry-free L1 - L2 (m)
    double gf_l5;  // geometry-free L1 - L5 (m)
    double phw;    // phase wind-up (cycles)
    gnss_time_t phase_time[2][FREQ_SLOTS];
    double phase_last[2][FREQ_SLOTS];
    int amb_reset[FREQ_SLOTS];
    uint8_t code[FREQ_SLOTS];
};

// Per-satellite bookkeeping of PPP ambiguity resolution.
struct amb_ctl_t {
    gnss_time_t epoch[4];
    int fix_count;
    uint8_t flags[SAT_COUNT];
    double n[4];
    double lc_mean[4];
    double lc_var[4];
};

constexpr int RTK_ERROR_TEXT = 4096;

struct rtk_state_t {
    solution_t sol;
    double rb[6];   // base position (m) and velocity (m/s)
    int nx;         // float states
    int n_fix;      // fixed states
    double tt;      // s between this solution and the previous one
    double* x;      // nx
    double* P;      // nx x nx
    double* Q;      // nx x nx, PPP-RTK layout only
    double* x_fix;  // n_fix
    double* P_fix;  // n_fix x n_fix
    int fix_epochs;
    double bias_offset;
    amb_ctl_t amb_ctl[SAT_COUNT];
    sat_status_t sat_status[SAT_COUNT];
    int error_len;
    char error_text[RTK_ERROR_TEXT];
    proc_options_t opt;
};

KORVANE_CLAS_C_RECORD(sat_status_t);
KORVANE_CLAS_C_RECORD(amb_ctl_t);
KORVANE_CLAS_C_RECORD(rtk_state_t);

}  // namespace korvane::clas
