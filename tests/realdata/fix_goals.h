// What a user may trust of a run's labels, measured against where the antenna truly was: every
// FIX near it, the fix soon and kept, and each FLOAT within the accuracy the engine states for it.
// Shared by the tests on generated scenarios and real recordings and by korvane-clas-replay, whose
// start sweep (tests/realdata/start_sweep.py) prints these figures for every run.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "tests/realdata/clas_replay.h"

namespace korvane::realdata {

// A generated scenario's folder: obs.rtcm (the receiver's RTCM 3 stream), l6.bin (L6 frames, one a
// second from the first epoch's second), grid.def and truth.json.gz.
struct GeneratedScenario {
    std::string dir;
    int week = 0;
    double tow_start = 0.0;                   // second of week of the first epoch and of the first L6 frame
    int l6_prn = 0;                           // the PRN the L6 frames came from
    double mean[3] = {0, 0, 0};               // the antenna's tide-free position (ECEF, m)
    std::vector<double> tow;                  // each epoch's second of week
    std::vector<std::array<double, 3>> tide;  // each epoch's solid-tide displacement (ECEF, m)
};

// The folder's truth; *error set when it cannot be read.
GeneratedScenario load_generated(const std::string& dir, std::string* error);

// cfg (profile, mode, defaults) set to play the scenario's streams at their own date.
ReplayConfig generated_config(const GeneratedScenario& s, ReplayConfig cfg);

// Where the antenna was at each epoch of a run: the mean position when the solution models the solid
// tide (as the shipped profiles do), else that moved by the epoch's tide. Epochs the truth does not
// know are left at zero.
std::vector<std::array<double, 3>> truth_positions(const GeneratedScenario& s, const ReplayResult& r,
                                                   bool tide_modelled);

// Each epoch's offset from where the antenna was (east, north, up at that place) and the standard
// deviations the engine gave the solution along those axes. `has` is false for epochs without a
// solution or a truth.
struct EpochError {
    bool has = false;
    Enu off{0, 0, 0};
    Enu sigma{0, 0, 0};
};
std::vector<EpochError> epoch_errors(const ReplayResult& r, const std::vector<std::array<double, 3>>& truth);

// The same place at every epoch.
std::vector<std::array<double, 3>> standing_at(const ReplayResult& r, const double ref[3]);

// A moving receiver along its carrier-phase track (track[k] beside epoch k, east, north and up at
// its header position), the track's unknown start placed at the median offset of the FIX epochs;
// empty without a FIX.
std::vector<std::array<double, 3>> along_track(const ReplayResult& r, const std::vector<Enu>& track);

// A wrong FIX lies more than 10 cm across or 20 cm in height from the truth; a float is honest
// where the truth lies within three of its stated standard deviations on an axis.
constexpr double kWrongH = 0.10, kWrongV = 0.20, kFarOff = 1.0;
constexpr int kFloatFrom = 60;  // FLOAT epochs before this one are left out: the filter is settling

struct GoalFigures {
    int epochs = 0;
    int fix = 0;                      // FIX epochs with a truth
    int fix_far = 0;                  // of them more than 1 m off
    int fix_wrong = 0;                // of them beyond 10 cm H or 20 cm V
    double max_h = 0.0, max_v = 0.0;  // of the FIX epochs (m)
    int first_correction = -1, first_fix = -1;
    double fixed_share = 0.0;            // FIX from the first FIX on
    int floats = 0;                      // FLOAT epochs from kFloatFrom on with a truth
    double float_within[3] = {0, 0, 0};  // their share within 3 sigma: east, north, up (1 when none)

    // First FIX epochs after the first corrections, or -1.
    int fix_delay() const {
        return first_fix >= 0 && first_correction >= 0 ? first_fix - first_correction : -1;
    }
    // The goals of a fix a user can trust from any start: no FIX wrong, the first within a minute of
    // the corrections, 95 % fixed after it.
    bool fix_goals_met() const {
        return fix_wrong == 0 && fix_delay() >= 0 && fix_delay() <= 60 && fixed_share >= 0.95;
    }
    bool float_honest() const {
        return float_within[0] >= 0.95 && float_within[1] >= 0.95 && float_within[2] >= 0.95;
    }
};
GoalFigures goal_figures(const ReplayResult& r, const std::vector<EpochError>& errors);

// One line of the figures: "fix 412 far 0 wrong 0 (max 0.031/0.058 m) first +25 fixed 100.0 %
// float 120 in 3sd 0.98/0.99/0.97".
std::string goal_line(const GoalFigures& g);

}  // namespace korvane::realdata
