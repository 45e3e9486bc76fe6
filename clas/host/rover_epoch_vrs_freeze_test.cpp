// VRS-RTK through process_rover_epoch with the reference position taken from the engine's own
// single point solutions, metres off the truth, under the error sets of the acceptance run: the
// corrections moving between their updates, the solid Earth tide, code and phase noise with a
// drifting receiver clock, and a second facility's corrections on channel 1. The L6 records arrive
// as a receiver relays them, one a second, so that a subframe is whole five seconds after its start
// and the corrections in use are that much older than when a subframe is handed over at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "clas/base/gnss_time.h"
#include "clas/host/corr_pump.h"
#include "clas/host/prtk_test_fixture.h"
#include "clas/host/rover_epoch.h"
#include "tests/scenario/engine_feed.h"
#include "tests/scenario/receiver_frames.h"
#include "tests/scenario/scenario_generator.h"

namespace korvane::clas {
namespace {

namespace sc = korvane::scenario;

constexpr double kDeg = 3.14159265358979323846 / 180.0;

struct Case {
    const char* name;
    bool hold_corrections;
    bool solid_tide;
    bool noise;    // code and phase noise with a drifting receiver clock, and the second facility
    bool full;     // multipath, slips and receiver clock jumps too
    double start;  // s after the middle of the week
};

// FIX epochs in a row after which fix-and-hold takes the ambiguities (pos2-arminfix as shipped).
constexpr size_t kHoldAfter = 5;

struct Outcome {
    std::vector<int> stat;    // every epoch's solution status
    double base_error = 0.0;  // m, the frozen base from the truth
    double worst_fix = 0.0;   // m, the largest 3D distance of a FIX epoch from the site
    int first_fix = -1;
    int fixed = 0;
    std::string line;  // the statuses as digits

    // The first epoch of the first kHoldAfter FIX epochs in a row, or npos.
    size_t held_from() const { return line.find(std::string(kHoldAfter, static_cast<char>('0' + SOLQ_FIX))); }
};

class RoverEpochVrsFreeze : public PrtkDirTest, public testing::WithParamInterface<Case> {
  protected:
    void TearDown() override {
        PrtkDirTest::TearDown();
        engine_state().time.clock_ms = system_clock_ms;
    }

    // The acceptance run's site, 7 km from the middle points of a grid of 0.1 degrees.
    static sc::ScenarioConfig config(const Case& c) {
        sc::ScenarioConfig s;
        s.start = gps_week_to_time(2400, 302400.0 + c.start);
        s.duration = 150.0;
        s.rover = {36.26 * kDeg, 139.76 * kDeg, 60.0};
        s.grid_spacing = 0.1;
        s.hold_corrections = c.hold_corrections;
        s.solid_tide = c.solid_tide;
        s.noise = c.noise;
        if (!c.full) {
            s.multipath = false;
            s.slips_per_hour = 0.0;
        }
        if (!c.noise) {
            s.clock_offset = 0.0;
            s.clock_drift = 0.0;
        }
        s.clock_jumps = c.full;
        if (c.noise) {
            s.second_facility = 1;
            s.second_l6_prn = 195;
            s.second_pattern = 2;
        }
        return s;
    }

    void make(const Case& c) {
        if (!scenario) scenario = std::make_unique<sc::Scenario>(sc::generate_scenario(config(c)));
        write("grid.def", sc::grid_file_text(scenario->grid));
        std::string text =
            "pos1-posmode       =vrs-rtk\n"
            "pos1-ionoopt       =off\n"
            "pos1-tropopt       =off\n"
            "pos1-frequency     =l1+l2\n"
            "pos1-navsys        =25\n"
            "pos1-elmask        =15\n"
            "pos1-sateph        =brdc+ssrapc\n"
            "pos1-posopt8       =on\n"
            "pos2-armode        =fix-and-hold\n"
            "pos2-aralpha       =5%\n"
            "pos2-maxage        =30\n";
        text += c.solid_tide ? "pos1-tidecorr      =solid\n" : "pos1-tidecorr      =off\n";
        if (!scenario->l6_second.empty()) text += "pos2-l6mrg         =1\n";
        write_profile(text);
        int week = 0;
        time_to_gps_week(scenario->config.start, &week);
        ASSERT_NE(create(sc::memory_fed_options(week, "clas_test.conf")), nullptr) << last_error;
        sc::start_context_at(ctx, scenario->config.start);
    }

    // Streams the rover epochs and the L6 records of one or two PRNs, every epoch positioned by
    // process_rover_epoch. With base_at_truth the base is frozen at the true site from epoch
    // base_from on instead of at the engine's single point solution; with at_once a subframe's five
    // records are all handed over at its start, so that its corrections apply from their reference
    // time.
    Outcome run(bool base_at_truth, bool at_once = false, size_t base_from = 0) {
        const sc::Scenario& s = *scenario;
        const double* truth = s.epochs.front().rover.position;
        const Bytes rover = sc::rtcm_stream(s, 7);
        std::vector<sc::L6Relay> relays = sc::l6_relays(s);
        sc::ScenarioClock::set(time_add_seconds(s.subframes.front().time, -kBankAssignDelay));
        poll_corr(ctx);
        Outcome out;
        sc::run_rover_stream(
            ctx, rover,
            [&](gnss_time_t t) {
                for (sc::L6Relay& r : relays) r.deliver_until(ctx, s, t, at_once);
                if (base_at_truth && out.stat.size() == base_from) {
                    ctx->vrs_frozen = 1;
                    std::copy(truth, truth + 3, ctx->popt.rb);
                    std::copy(truth, truth + 3, ctx->rtk.opt.rb);
                }
            },
            [&](gnss_time_t) {
                out.stat.push_back(ctx->rtk.sol.stat);
                if (ctx->rtk.sol.stat == SOLQ_FIX) {
                    const double* rr = ctx->rtk.sol.rr;
                    out.worst_fix = std::max(
                        out.worst_fix, std::hypot(rr[0] - truth[0], rr[1] - truth[1], rr[2] - truth[2]));
                }
            });
        EXPECT_EQ(out.stat.size(), s.epochs.size());
        out.base_error =
            std::hypot(ctx->popt.rb[0] - truth[0], ctx->popt.rb[1] - truth[1], ctx->popt.rb[2] - truth[2]);
        for (size_t k = 0; k < out.stat.size(); ++k) {
            out.line += static_cast<char>('0' + out.stat[k]);
            if (out.stat[k] != SOLQ_FIX) continue;
            if (out.first_fix < 0) out.first_fix = static_cast<int>(k);
            ++out.fixed;
        }
        std::printf(
            "%s: base %.1f m off, first fix %d, held from %d, %d fixed of %zu, worst FIX %.3f m\n%s\n",
            GetParam().name, out.base_error, out.first_fix, static_cast<int>(out.held_from()), out.fixed,
            out.stat.size(), out.worst_fix, out.line.c_str());
        return out;
    }

    std::unique_ptr<sc::Scenario> scenario;
};

// Once the base is frozen and the fix held, the fix holds to the end. A fix found on the first
// correction set can be lost before fix-and-hold takes it: the stream starts 20 s into the
// correction cycle, so the atmosphere in use is up to 35 s old before the next one is in, and the
// ratio of a fix only seconds old sinks below the threshold for a few epochs until it is.
void expect_held_to_the_end(const Outcome& r) {
    ASSERT_GE(r.first_fix, 0);
    const size_t held = r.held_from();
    ASSERT_NE(held, std::string::npos) << r.line;
    EXPECT_LE(held, 60u) << r.line;  // within the first minute
    EXPECT_EQ(r.line.find_first_not_of(static_cast<char>('0' + SOLQ_FIX), held), std::string::npos) << r.line;
}

TEST_P(RoverEpochVrsFreeze, HoldsTheFixAgainstABaseMetresOff) {
    make(GetParam());
    const Outcome r = run(false);
    EXPECT_GT(r.base_error, 1.0);  // the single point solution the base froze at
    expect_held_to_the_end(r);
}

// The virtual base is synthesised where the filter puts it, so metres of base error change no
// epoch's outcome: the same statuses as with the base at the true site.
TEST_P(RoverEpochVrsFreeze, FixesAsWithTheBaseAtTheTruth) {
    make(GetParam());
    const Outcome off = run(false);
    rtk_destroy(ctx);
    ctx = nullptr;
    make(GetParam());
    // The base at the truth from the epoch at which the first run froze its own (single point
    // solutions until then in both).
    const size_t frozen = off.line.find_first_not_of(static_cast<char>('0' + SOLQ_SINGLE));
    ASSERT_NE(frozen, std::string::npos);
    const Outcome at = run(true, false, frozen);
    EXPECT_GT(off.base_error, 1.0);
    EXPECT_LT(at.base_error, 1e-6);
    // Alike up to the first fix and from the held fix on. In between, a fix not yet held sits on a
    // ratio near the threshold while the first atmosphere ages (see above), where the centimetres
    // the base's geometry moves can tip an epoch either way.
    EXPECT_EQ(off.first_fix, at.first_fix);
    EXPECT_EQ(off.held_from(), at.held_from());
    EXPECT_EQ(off.line.substr(0, off.first_fix + 1), at.line.substr(0, at.first_fix + 1));
    EXPECT_EQ(off.line.substr(std::min(off.held_from(), off.line.size())),
              at.line.substr(std::min(at.held_from(), at.line.size())));
}

INSTANTIATE_TEST_SUITE_P(ErrorSets, RoverEpochVrsFreeze,
                         testing::Values(Case{"held", true, false, false, false, 7200.0},
                                         Case{"moving", false, false, false, false, 7200.0},
                                         Case{"tide", true, true, false, false, 7200.0},
                                         Case{"mild", true, false, true, false, 7200.0},
                                         Case{"full", false, true, true, true, 7200.0},
                                         Case{"tide_later", true, true, false, false, 50000.0},
                                         Case{"mild_later", true, false, true, false, 50000.0}),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Where the corrections are oldest against the errors' movement: a subframe is applied when its
// fifth message is in, so the clock in use is five to ten seconds old while the clock error moves
// up to 2 mm/s. The ratio of the fixed solution then sinks from about 7 to 4 (13 ambiguities):
// below the 0.1 % level's threshold of 6.41, which loses the fix, and well
// above the 5 % level's 2.69, which the profile uses, as the shipped ones do.
const auto kLosing = testing::Values(Case{"moving_later", false, false, false, false, 50000.0},
                                     Case{"full_at_30000", false, true, true, true, 30000.0},
                                     Case{"full_later", false, true, true, true, 50000.0});
INSTANTIATE_TEST_SUITE_P(OldCorrections, RoverEpochVrsFreeze, kLosing,
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The same runs with every subframe handed over at its start (corrections up to five seconds old)
// hold the fix too.
using RoverEpochVrsFreshCorrections = RoverEpochVrsFreeze;

TEST_P(RoverEpochVrsFreshCorrections, HoldsTheFix) {
    make(GetParam());
    expect_held_to_the_end(run(false, true));
}

INSTANTIATE_TEST_SUITE_P(LosingSets, RoverEpochVrsFreshCorrections, kLosing,
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace korvane::clas
