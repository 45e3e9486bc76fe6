// A generated scenario through a whole engine context started from a profile, as a user's first
// run sees it: the shipped defaults and the profile read by rtk_create, the rover's epochs as the
// receiver streams them (RTCM 3 MSM7), the L6 messages relayed in receiver frames one a second, so
// that a subframe is whole five seconds after its start, and each epoch positioned by
// process_rover_epoch. The engine's clock follows the scenario. Shared by the profile tests and
// the profile survey benchmark.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/host/corr_pump.h"
#include "clas/host/prtk_api.h"
#include "clas/host/prtk_context.h"
#include "clas/host/rover_epoch.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "tests/scenario/engine_feed.h"
#include "tests/scenario/receiver_frames.h"
#include "tests/scenario/scenario_generator.h"

namespace korvane::scenario {

struct ProfileOutcome {
    std::string error;               // why the context could not be made; empty when it ran
    std::vector<int> stat;           // every epoch's solution status
    std::vector<double> h;           // horizontal error of each fixed epoch against the truth (m)
    std::vector<double> v;           // vertical error of each fixed epoch (m)
    int first_fix = -1;              // epoch index of the first FIX
    int fixed_after = 0;             // FIX epochs from the first on
    std::string line;                // the statuses as digits
    std::vector<std::string> notes;  // every epoch's status note (rtk_get_status)
    int float_checked = 0;           // FLOAT epochs from epoch 60 on
    int float_within = 0;            // of them, within 3 sigma of the solution's own on each axis

    // The first epoch of the first `run` FIX epochs in a row, or npos.
    size_t held_from(size_t run) const {
        return line.find(std::string(run, static_cast<char>('0' + clas::SOLQ_FIX)));
    }

    // Share of the epochs from the first FIX on that are FIX (0 when none).
    double fixed_share() const {
        if (first_fix < 0) return 0.0;
        return static_cast<double>(fixed_after) / static_cast<double>(stat.size() - size_t(first_fix));
    }
};

// The profile's text with its positioning mode set to `mode` ("ppp-rtk", "vrs-rtk") and its grid
// file replaced by the scenario's; every other line as shipped.
inline std::string profile_in_mode(const std::string& profile, const std::string& mode) {
    std::string out;
    size_t at = 0;
    while (at < profile.size()) {
        size_t end = profile.find('\n', at);
        if (end == std::string::npos) end = profile.size();
        const std::string line = profile.substr(at, end - at);
        at = end + 1;
        if (line.rfind("pos1-posmode", 0) == 0 || line.rfind("file-cssrgridfile", 0) == 0) continue;
        out += line + "\n";
    }
    return out + "pos1-posmode       =" + mode + "\nfile-cssrgridfile  =grid.def\n";
}

// Runs scenario s through an engine context made from the defaults file of source_dir and the
// profile text (see profile_in_mode), in a temporary working directory of its own. The VRS base
// is frozen at the engine's own stable solution, as the desktop's default does. The rover streams
// MSM msm (4 without Doppler, 5 or 7 with). With a trace level above 0 the engine's trace at that
// level is kept as the file trace_to (to see why a run went as it did).
inline ProfileOutcome run_engine_profile(const Scenario& s, const std::string& profile,
                                         const std::filesystem::path& source_dir, int msm = 7,
                                         int trace_level = 0, const std::filesystem::path& trace_to = {}) {
    namespace fs = std::filesystem;
    using namespace korvane::clas;
    ProfileOutcome out;
    char name[] = "/tmp/korvane-profile-runXXXXXX";
    if (mkdtemp(name) == nullptr) {
        out.error = "mkdtemp";
        return out;
    }
    const fs::path dir = name, old_cwd = fs::current_path();
    fs::create_directories(dir / "data");
    fs::copy_file(source_dir / "data" / "prtk_defaults.conf", dir / "data" / "prtk_defaults.conf");
    std::ofstream(dir / "grid.def") << grid_file_text(s.grid);
    std::ofstream(dir / "profile.conf") << profile;
    fs::current_path(dir);

    engine_state_reset();

    int week = 0;
    time_to_gps_week(s.config.start, &week);
    rtk_opts_t o = memory_fed_options(week);
    o.trace_level = trace_level;
    char err[256] = "";
    app_ctx_t* ctx = rtk_create(&o, err, sizeof err);
    if (ctx == nullptr) {
        out.error = err;
    } else {
        // The context starts on the engine's clock; from here on it is the scenario's.
        start_context_at(ctx, s.config.start);
        const ScenarioModel model(s.config);
        const std::vector<uint8_t> rover = rtcm_stream(s, msm);
        std::vector<L6Relay> relays = l6_relays(s);
        ScenarioClock::set(time_add_seconds(s.subframes.front().time, -kBankAssignDelay));
        poll_corr(ctx);
        run_rover_stream(
            ctx, rover,
            [&](gnss_time_t t) {
                for (L6Relay& r : relays) r.deliver_until(ctx, s, t);
            },
            [&](gnss_time_t) {
                const size_t k = out.stat.size();
                const int stat = ctx->rtk.sol.stat;
                out.stat.push_back(stat);
                out.line += static_cast<char>('0' + stat);
                rtk_status_t st;
                rtk_get_status(ctx, &st);
                out.notes.emplace_back(st.note);
                if (stat == SOLQ_FLOAT && k >= 60 && k < s.epochs.size()) {
                    // The float's own covariance, turned to east, north and up, against its error.
                    const ReceiverEpoch& r = s.epochs[k].rover;
                    double mark[3], tide[3], pos[3], d[3], enu[3], Q[9];
                    model.tide_displacement(time_add_seconds(s.epochs[k].time, -r.clock), r.position, tide);
                    for (int i = 0; i < 3; i++) mark[i] = r.position[i] - tide[i];
                    ecef_to_geodetic(mark, pos);
                    for (int i = 0; i < 3; i++) d[i] = ctx->rtk.sol.rr[i] - mark[i];
                    ecef_to_local(pos, d, enu);
                    const float* q = ctx->rtk.sol.qr;
                    const double P[9] = {q[0], q[3], q[5], q[3], q[1], q[4], q[5], q[4], q[2]};
                    ecef_cov_to_local(pos, P, Q);
                    bool within = true;
                    for (int a = 0; a < 3; a++)
                        within = within && std::fabs(enu[a]) <= 3.0 * std::sqrt(std::max(Q[a + 3 * a], 0.0));
                    ++out.float_checked;
                    out.float_within += within;
                }
                if (stat != SOLQ_FIX) return;
                if (out.first_fix < 0) out.first_fix = static_cast<int>(k);
                ++out.fixed_after;
                if (k < s.epochs.size()) {
                    // Against the site's mark: the profiles model the solid Earth tide.
                    const ReceiverEpoch& r = s.epochs[k].rover;
                    double mark[3], tide[3], pos[3], d[3], enu[3];
                    model.tide_displacement(time_add_seconds(s.epochs[k].time, -r.clock), r.position, tide);
                    for (int i = 0; i < 3; i++) mark[i] = r.position[i] - tide[i];
                    ecef_to_geodetic(mark, pos);
                    for (int i = 0; i < 3; i++) d[i] = ctx->rtk.sol.rr[i] - mark[i];
                    ecef_to_local(pos, d, enu);
                    out.h.push_back(std::hypot(enu[0], enu[1]));
                    out.v.push_back(std::fabs(enu[2]));
                }
            });
        rtk_destroy(ctx);
        std::error_code ec;
        if (trace_level > 0)
            fs::copy_file(dir / "rtk.trace", trace_to, fs::copy_options::overwrite_existing, ec);
    }
    engine_state().time.clock_ms = system_clock_ms;
    engine_state_reset();
    fs::current_path(old_cwd);
    fs::remove_all(dir);
    return out;
}

}  // namespace korvane::scenario
