// Process-wide state of the positioning filters: the float-epoch counter that the PPP-RTK and
// VRS-RTK modes share, the solution status output's level and file, and the estimators behind
// the epoch dispatcher. Reset with the rest of the engine state, so a new engine context (or
// test) starts with the counter at 0 and no status file.
#pragma once

#include <cstdio>
#include <memory>

#include "clas/records/cssr_state.h"
#include "clas/records/estimators.h"
#include "clas/records/records_base.h"

namespace korvane::clas {

// The base epoch that the RTK filter's time interpolation extrapolates from: the last base
// observations that arrived at the rover's time.
constexpr int RTK_BASE_EPOCH_CAPACITY = 1024;
struct RtkBaseEpoch {
    int n = 0;
    obs_record_t obs[RTK_BASE_EPOCH_CAPACITY];
};

// The PPP-RTK double differences' memory of their choices: the channel each satellite's
// differences came from (per phase slot; 2 reference, -1 none) in this and the previous call,
// the last reference per group and slot index, and the reference per group, attempt number and
// slot index, so that a retry picks another one.
constexpr int PPPRTK_DD_GROUPS = 6;
constexpr int PPPRTK_DD_SLOTS = 6;
constexpr int PPPRTK_DD_ATTEMPTS = 13;
struct PppRtkDdTables {
    int ch_select[3][81] = {};
    int ch_select_prev[3][81] = {};
    int refsat_last[PPPRTK_DD_GROUPS][PPPRTK_DD_SLOTS] = {};
    int refsat_hist[PPPRTK_DD_GROUPS][PPPRTK_DD_ATTEMPTS][PPPRTK_DD_SLOTS] = {};
};

// The VRS-RTK double differences' memory of references and channels, shared by the measurement
// update, the post-fit check and the fixed-state check, and kept across filter resets.
struct VrsDdTables {
    int refsat_prev[6][6] = {};                  // [group][frequency index]: last reference
    int refsat_iter[6][3][6] = {};               // [group][pass][frequency index]: reference of each pass
    int dd_channel[FREQ_SLOTS][SAT_COUNT] = {};  // 2 reference, 0/1 channel, -1 none
    int dd_channel_prev[FREQ_SLOTS][SAT_COUNT] = {};  // the previous call's picture
};

// What the VRS-RTK epoch keeps across epochs and filter resets: the facility of each channel,
// the regular reset clock, the epochs since the last reset, the position guard's count and the
// base observations each channel's time interpolation extrapolates from.
struct VrsEpochState {
    int prev_facility[CORR_CHANNELS] = {-1, -1};
    bool last_reset_set = false;
    gnss_time_t last_reset_time{};
    int epochs_since_reset = 0;
    // A fix held, or accepted from the search over every satellite, since the last reset: the
    // phase biases carry integers a fix validated.
    bool held = false;
    int poserr_count = 0;
    std::unique_ptr<RtkBaseEpoch> base_store[CORR_CHANNELS];  // none until a channel's first store
};

// What the PPP-RTK epoch keeps from epoch to epoch: the regular reset clock, the epochs since the
// last reset, the network asked for, the rover's grid selection and whether a backup correction
// set exists, each channel's carried phase corrections, the last accepted fixed position with the
// float epochs that re-used it, and the position guard's count.
struct PppRtkEpochState {
    bool last_reset_set = false;
    gnss_time_t last_reset_time{};
    int epochs_since_reset = 0;
    // A fix held, or accepted from the search over every satellite, since the last reset: the
    // phase biases carry integers a fix validated.
    bool held = false;
    int network = 0;
    int backup_saved = 0;
    grid_select_t grid{};
    double prev_phase_corr[CORR_CHANNELS][3][SAT_COUNT] = {};
    gnss_time_t prev_pbias_time[CORR_CHANNELS][SAT_COUNT] = {};
    double last_fix_pos[3] = {};
    gnss_time_t last_fix_time{};  // the epoch of last_fix_pos (a held epoch moves both on)
    int fix_hold_count = 0;
    int diffp_count = 0;
};

struct PositioningState {
    struct FileCloser {
        void operator()(FILE* fp) const noexcept { std::fclose(fp); }
    };
    int float_count = 0;  // consecutive float epochs in the PPP-RTK and VRS-RTK modes
    int stat_level = 0;   // solution status output: 0 off, 1 states, 2 states and satellites
    std::unique_ptr<FILE, FileCloser> stat_file;  // nothing opens it yet
    char stat_template[1024] = "";                // file name, may hold time keywords
    gnss_time_t stat_time{};                      // GPS time of the last (re)open
    EstimatorTable estimators;
    std::unique_ptr<RtkBaseEpoch> rtk_base_epoch;  // none until the first base epoch is stored
    PppRtkDdTables ppprtk_dd;
    VrsDdTables vrs_dd;
    VrsEpochState vrs_epoch;
    PppRtkEpochState ppprtk_epoch;
};

}  // namespace korvane::clas
