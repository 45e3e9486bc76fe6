// The PPP-RTK filter end to end on generated scenarios with a receiver's noise and multipath: a
// static rover for five minutes at 1 Hz and a moving one, every epoch through the correction host
// and rtkpos in PPP-RTK mode, against the truth; and the fix check's east, north and up errors
// against the truth at the known position, which the trace carries at its level 3 and nowhere else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "clas/base/trace.h"
#include "tests/scenario/ppp_rtk_run.h"
#include "tests/support/engine_trace.h"

namespace korvane::scenario {
namespace {

using namespace korvane::clas;

// The generator's receiver as it is (receiver_scenario); its site moves with the solid Earth
// tide, which the filter models, so errors are taken against the site's mark.
TEST(PppRtkRealistic, StaticAndKinematicAccuracy) {
    struct Case {
        const char* name;
        std::array<double, 3> velocity;  // east, north, up (m/s)
        double h95, v95;                 // 95 % bounds when fixed (m)
        double hmax, vmax;               // no fixed epoch beyond (m); 0 leaves it unchecked
    };
    const Case cases[] = {
        {"static", {0.0, 0.0, 0.0}, 0.03, 0.06, 0.06, 0.12},
        {"kinematic", {3.0, -2.0, 0.1}, 0.12, 0.24, 0.0, 0.0},
    };
    // On several seeds: a case that passes by its seed is not passed.
    for (const uint64_t seed : {1, 2, 3})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
            PppRtkRun run;
            ScenarioConfig cfg = receiver_scenario(300.0);
            cfg.seed = seed;
            cfg.rover_velocity = c.velocity;
            ASSERT_EQ(run.load(cfg), "");
            // A moving rover needs the velocity and acceleration states to follow it.
            const bool moving = c.velocity[0] != 0.0 || c.velocity[1] != 0.0 || c.velocity[2] != 0.0;
            run.init([moving](proc_options_t& o) {
                o.dynamics = moving ? 1 : 0;
                o.tidecorr = 1;
            });
            int first_fix = -1, after = 0, fixed_after = 0;
            std::vector<double> hs, vs;
            double hmax = 0.0, vmax = 0.0;
            for (size_t k = 0; k < run.scenario().epochs.size(); k++) {
                run.step(k);
                const bool fix = run.rtk().sol.stat == SOLQ_FIX;
                if (first_fix >= 0) {
                    after++;
                    if (fix) fixed_after++;
                }
                if (!fix) continue;
                if (first_fix < 0) first_fix = static_cast<int>(k);
                double enu[3];
                run.error_enu(k, enu);
                const double h = std::hypot(enu[0], enu[1]), v = std::fabs(enu[2]);
                hs.push_back(h);
                vs.push_back(v);
                hmax = std::max(hmax, h);
                vmax = std::max(vmax, v);
            }
            const double share = after > 0 ? static_cast<double>(fixed_after) / after : 0.0;
            std::printf(
                "%s: first fix %d, fixed after first %d/%d (%.1f %%), 95 %% H %.4f V %.4f, max H %.4f V %.4f "
                "m\n",
                c.name, first_fix, fixed_after, after, 100.0 * share, percentile(hs, 0.95),
                percentile(vs, 0.95), hmax, vmax);
            ASSERT_GE(first_fix, 0) << std::string(run.rtk().error_text, run.rtk().error_len);
            EXPECT_LE(first_fix, 60);
            EXPECT_GE(share, 0.90);
            EXPECT_LE(percentile(hs, 0.95), c.h95);
            EXPECT_LE(percentile(vs, 0.95), c.v95);
            if (c.hmax > 0.0) {
                EXPECT_LE(hmax, c.hmax);
                EXPECT_LE(vmax, c.vmax);
            }
        }
}

using testsupport::TraceCapture;

// With the rover's true position given as the known position, every "fix_diag" line of the trace
// at level 3 carries the fixed position's east, north and up error, which for an accepted fix is the
// solution's error against the truth.
TEST(PppRtkRealistic, FixDiagnosticsMatchTheTruth) {
    PppRtkRun run;
    const ScenarioConfig cfg = receiver_scenario(40.0);
    ASSERT_EQ(run.load(cfg), "");
    run.init([&cfg](proc_options_t& o) {
        o.tidecorr = 1;
        for (int i = 0; i < 3; i++) o.known_pos[i] = cfg.rover[static_cast<size_t>(i)];
    });
    TraceCapture trace(3);
    int lines = 0;
    for (size_t k = 0; k < run.scenario().epochs.size(); k++) {
        run.step(k);
        const std::string text = trace.fresh();
        const size_t at = text.find("fix_diag: ");
        if (at == std::string::npos) continue;
        double chisq = 0.0, dist = 0.0, e = 0.0, n = 0.0, u = 0.0;
        ASSERT_EQ(
            std::sscanf(text.c_str() + at, "fix_diag: chisq=%lf ff_dist=%lfm fix_err_enu=E%lf,N%lf,U%lf",
                        &chisq, &dist, &e, &n, &u),
            5)
            << text.substr(at, 120);
        lines++;
        // The line shows the fixed state before acceptance; an accepted fix outputs that state.
        if (run.rtk().sol.stat != SOLQ_FIX || chisq >= run.rtk().opt.rejionno[4]) continue;
        double enu[3];
        run.error_enu(k, enu);
        EXPECT_NEAR(e, enu[0], 0.0006) << k;
        EXPECT_NEAR(n, enu[1], 0.0006) << k;
        EXPECT_NEAR(u, enu[2], 0.0006) << k;
        EXPECT_LT(std::fabs(u), 0.12) << k;
    }
    EXPECT_GT(lines, 20);
}

// Normal operation stays quiet: at trace level 1 (errors only) a run that fixes epoch after epoch
// writes no line per epoch, neither to the trace nor to the terminal; only the session's start
// (the corrections' first decoding, the grid chosen) is reported.
TEST(PppRtkRealistic, TraceLevelOneAndTheTerminalStayQuietEveryEpoch) {
    PppRtkRun run;
    ScenarioConfig cfg = receiver_scenario(40.0);
    // Off the middle of four grid points, so that no tie between them makes the grid choice flip.
    cfg.grid_offset = {0.07, 0.03};
    ASSERT_EQ(run.load(cfg), "");
    run.init([&cfg](proc_options_t& o) {
        o.tidecorr = 1;
        for (int i = 0; i < 3; i++) o.known_pos[i] = cfg.rover[static_cast<size_t>(i)];
    });
    TraceCapture trace(1);
    int fixed = 0;
    for (size_t k = 0; k < run.scenario().epochs.size(); k++) {
        ::testing::internal::CaptureStderr();
        run.step(k);
        const std::string terminal = ::testing::internal::GetCapturedStderr();
        const std::string traced = trace.fresh();
        if (run.rtk().sol.stat == SOLQ_FIX) fixed++;
        if (fixed == 0) continue;  // the session's start
        EXPECT_EQ(terminal, "") << "epoch " << k;
        EXPECT_EQ(traced, "") << "epoch " << k;
    }
    // The fix check ran: every fixed epoch passed it.
    EXPECT_GT(fixed, 20);
}

}  // namespace
}  // namespace korvane::scenario
