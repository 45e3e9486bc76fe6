// The rover epoch in the correction modes on a generated scenario: the rover's RTCM 3 decoded by
// the context's rover decoder, the L6 corrections relayed in receiver frames through the correction
// pump (bank choice with the engine clock following the scenario), and every epoch positioned by
// process_rover_epoch. PPP-RTK and VRS-RTK reach a fix at the true position; with the reference
// position taken from the engine's own solution, the station position of the RTCM 3 output is the
// frozen one, read back by the core's separate RTCM 3 decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "clas/base/gnss_time.h"
#include "clas/filters/pntpos.h"
#include "clas/host/corr_pump.h"
#include "clas/host/prtk_test_fixture.h"
#include "clas/host/rover_epoch.h"
#include "internal/rtcm/decode.h"
#include "internal/rtcm/parser.h"
#include "tests/scenario/engine_acceptance.h"
#include "tests/scenario/engine_feed.h"
#include "tests/scenario/receiver_frames.h"
#include "tests/scenario/scenario_generator.h"
#include "tests/support/test_files.h"

namespace korvane::clas {
namespace {

namespace sc = korvane::scenario;

// A static rover without noise, multipath, slips, tides or receiver clock error, the corrections
// held over each update: what the corrections describe is then exactly what the rover observes.
sc::ScenarioConfig noise_free(double duration) {
    sc::ScenarioConfig c;
    c.start = gps_week_to_time(2400, 302400.0 + 7190.0 + 3.0);
    c.duration = duration;
    c.hold_corrections = true;
    c.noise = false;
    c.multipath = false;
    c.slips_per_hour = 0.0;
    c.solid_tide = false;
    c.clock_offset = 0.0;
    c.clock_drift = 0.0;
    c.clock_jumps = false;
    return c;
}

// The options both correction modes share; the mode and its atmosphere settings come first.
std::string profile(const std::string& mode) {
    return mode +
           "pos1-frequency     =l1+l2\n"
           "pos1-navsys        =25\n"
           "pos1-elmask        =15\n"
           "pos1-sateph        =brdc+ssrapc\n"
           "pos1-posopt8       =on\n"
           "pos2-armode        =fix-and-hold\n"
           "pos2-maxage        =30\n";
}

double distance(const double* a, const double* b) {
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

struct EpochResult {
    int stat = 0;
    double error = 0.0;  // 3D, m
    double rr[3] = {};   // solution position
    int frozen = 0;      // the reference position was frozen by the end of the epoch
};

class RoverEpochScenario : public PrtkDirTest {
  protected:
    void SetUp() override {
        PrtkDirTest::SetUp();
        scenario = std::make_unique<sc::Scenario>(sc::generate_scenario(noise_free(45.0)));
        write("grid.def", sc::grid_file_text(scenario->grid));
    }
    void TearDown() override {
        PrtkDirTest::TearDown();
        engine_state().time.clock_ms = system_clock_ms;
    }

    // A context of the mode, its decoders set to the scenario's time, and the engine clock
    // following the scenario from then on (creation starts the engine state afresh).
    void make(const std::string& mode, rtk_opts_t o = memory_opts()) {
        write_profile(profile(mode));
        const gnss_time_t start = scenario->config.start;
        int week = 0;
        time_to_gps_week(start, &week);
        o.l6week_set = 1;
        o.l6week = week;
        ASSERT_NE(create(o), nullptr) << last_error;
        sc::start_context_at(ctx, start);
    }

    // The solution of the epoch at t against the scenario's truth there; with checked, the epoch
    // must be one of the scenario's.
    EpochResult result_at(gnss_time_t t, bool checked) {
        const sc::Epoch* truth = nullptr;
        for (const sc::Epoch& e : scenario->epochs)
            if (std::fabs(time_diff_seconds(e.time, t)) < 1e-3) truth = &e;
        if (checked) {
            EXPECT_NE(truth, nullptr);
        }
        EpochResult r;
        r.stat = ctx->rtk.sol.stat;
        r.error = truth ? distance(ctx->rtk.sol.rr, truth->rover.position) : 1e9;
        std::copy(ctx->rtk.sol.rr, ctx->rtk.sol.rr + 3, r.rr);
        r.frozen = ctx->vrs_frozen;
        return r;
    }

    // Runs the whole scenario as the worker would: the rover stream byte by byte into the rover
    // decoder; before each decoded epoch, every L6 subframe that started by its time relayed as five
    // receiver records at the subframe's start (one poll per record); then the epoch itself.
    std::vector<EpochResult> run() {
        const sc::Scenario& s = *scenario;
        const Bytes rover = sc::rtcm_stream(s, 7);
        const Bytes records = sc::l6_record_frames(s.l6, s.config.l6_prn, 47);
        const size_t frame = records.size() / (s.l6.size() / 250);
        EXPECT_FALSE(rover.empty());
        EXPECT_EQ(frame, 272u);
        // The worker polls from its start, five seconds before the first record arrives, so that
        // the bank is chosen within the first subframe.
        sc::ScenarioClock::set(time_add_seconds(s.subframes.front().time, -kBankAssignDelay));
        poll_corr(ctx);
        size_t fed = 0;
        std::vector<EpochResult> out;
        sc::run_rover_stream(
            ctx, rover,
            [&](gnss_time_t t) {
                for (; fed < s.subframes.size() && time_diff_seconds(s.subframes[fed].time, t) <= 0.0;
                     ++fed) {
                    sc::ScenarioClock::set(s.subframes[fed].time);
                    for (size_t m = 5 * fed; m < 5 * fed + 5; ++m) {
                        EXPECT_EQ(rtk_feed_corr(ctx, records.data() + m * frame, static_cast<int>(frame)),
                                  static_cast<int>(frame));
                        poll_corr(ctx);
                    }
                }
            },
            [&](gnss_time_t t) { out.push_back(result_at(t, true)); });
        EXPECT_EQ(out.size(), s.epochs.size());
        EXPECT_EQ(ctx->pump.bank_prn[0], s.config.l6_prn);
        return out;
    }

    // The acceptance runs' streams as the caster and the receiver give them: the worker polling
    // from well before the corrections come, then each second the epoch's two L6 records (PRN 194,
    // then PRN 195) from a live source, and the rover epoch of that second.
    std::vector<EpochResult> run_acceptance_streams() {
        const sc::Scenario& s = *scenario;
        const Bytes rover = sc::rtcm_stream(s, 4, 10.0);
        const uint32_t tag0 =
            static_cast<uint32_t>(std::lround(time_to_gps_week(s.subframes.front().time, nullptr) * 1000));
        const Bytes a = sc::l6_record_frames(s.l6, s.config.l6_prn, 47, tag0);
        const Bytes b = sc::l6_record_frames(s.l6_second, s.config.second_l6_prn, 44, tag0);
        constexpr size_t kFrame = 272;
        sc::ScenarioClock::set(time_add_seconds(s.subframes.front().time, -30.0));
        poll_corr(ctx);
        size_t fed = 0;  // records of each PRN
        std::vector<EpochResult> out;
        sc::run_rover_stream(
            ctx, rover,
            [&](gnss_time_t t) {
                for (; (fed + 1) * kFrame <= a.size() && (fed + 1) * kFrame <= b.size() &&
                       time_diff_seconds(time_add_seconds(s.subframes.front().time, static_cast<double>(fed)),
                                         t) <= 0.0;
                     ++fed) {
                    sc::ScenarioClock::set(
                        time_add_seconds(s.subframes.front().time, static_cast<double>(fed)));
                    rtk_feed_corr(ctx, a.data() + fed * kFrame, static_cast<int>(kFrame));
                    rtk_feed_corr(ctx, b.data() + fed * kFrame, static_cast<int>(kFrame));
                    poll_corr(ctx);
                }
            },
            [&](gnss_time_t t) { out.push_back(result_at(t, false)); });
        return out;
    }

    // The first fixed epoch (-1 without one), and the worst error over the fixed epochs.
    static int first_fix(const std::vector<EpochResult>& r, double* worst) {
        int first = -1;
        *worst = 0.0;
        for (size_t k = 0; k < r.size(); ++k) {
            if (r[k].stat != SOLQ_FIX) continue;
            if (first < 0) first = static_cast<int>(k);
            *worst = std::max(*worst, r[k].error);
        }
        return first;
    }

    std::unique_ptr<sc::Scenario> scenario;
};

TEST_F(RoverEpochScenario, PppRtkFixesAtTheTruePosition) {
    make("pos1-posmode       =ppp-rtk\n");
    const std::vector<EpochResult> r = run();
    double worst = 0.0;
    const int first = first_fix(r, &worst);
    std::printf("first fix %d of %zu, worst 3D %.4f m\n", first, r.size(), worst);
    ASSERT_GE(first, 0);
    // Corrections are complete from the second mask on (the first one's subframe goes by while the
    // bank is chosen), 7 s after the rover's start; the fix follows within a few epochs.
    EXPECT_LE(first, 25);
    EXPECT_EQ(r.back().stat, SOLQ_FIX);
    EXPECT_LT(worst, 0.02);
    EXPECT_EQ(status().sol_stat, SOLQ_FIX);
}

// The acceptance scenario (the rover's network among two neighbours, two PRNs relayed live from the
// first second of a correction cycle): the cycle's first subframe, which carries its mask, reaches
// the engine once the banks are chosen at the first records, so the first atmosphere of that cycle
// is used and the fix does not wait for the next cycle.
TEST_F(RoverEpochScenario, PppRtkOnTheAcceptanceStreamsFixesInTheFirstCycle) {
    int week = 0;
    const double tow = time_to_gps_week(scenario->config.start, &week);
    scenario = std::make_unique<sc::Scenario>(sc::generate_scenario(
        sc::engine_acceptance_config(gps_week_to_time(week, std::floor(tow / 30.0) * 30.0), 90.0, "mild")));
    write("grid.def", sc::grid_file_text(scenario->grid));
    make(
        "pos1-posmode       =ppp-rtk\npos1-ionoopt       =off\npos1-tropopt       =off\npos2-l6mrg         "
        "=1\n");
    const std::vector<EpochResult> r = run_acceptance_streams();
    ASSERT_EQ(r.size(), scenario->epochs.size());
    double worst = 0.0;
    const int first = first_fix(r, &worst);
    std::printf("acceptance streams: first fix %d of %zu, worst 3D %.4f m\n", first, r.size(), worst);
    ASSERT_GE(first, 0);
    // The atmosphere of the rover's network comes 10 s into the cycle; the next cycle's 30 s later.
    EXPECT_LT(first, 30);
    EXPECT_LT(worst, 0.07);
}

// Positions the reference station from the engine's own solutions, then fixes against the virtual
// base there; the RTCM 3 output of every epoch after the freeze carries the frozen position.
TEST_F(RoverEpochScenario, VrsRtkFreezesItsBaseAndFixes) {
    rtk_opts_t o = memory_opts();
    o.vrs_pos = 1;
    o.outrtcm3_path = "file://vrs.rtcm3";
    make("pos1-posmode       =vrs-rtk\npos1-ionoopt       =off\npos1-tropopt       =off\n", o);
    ASSERT_EQ(ctx->rtcm3_opened, 1);
    const std::vector<EpochResult> r = run();

    // Before the freeze there is no base: the rover's single point solutions (ionosphere and
    // troposphere unmodelled) are the positions tested. The base freezes at the previous epoch's
    // position once four positions in a row lie within 10 m of the one before (the first solution,
    // from no starting position, may lie farther off and start the count again).
    auto stable_before = [&](size_t k) {
        if (k < 4) return false;
        for (size_t j = k - 4; j < k; ++j)
            if (distance(r[j].rr, std::array<double, 3>{}.data()) == 0.0) return false;
        for (size_t j = k - 3; j < k; ++j)
            if (distance(r[j].rr, r[j - 1].rr) >= 10.0) return false;
        return true;
    };
    int frozen_at = -1, expected = -1;
    for (size_t k = 0; k < r.size(); ++k) {
        if (frozen_at < 0 && r[k].frozen) frozen_at = static_cast<int>(k);
        if (expected < 0 && stable_before(k)) expected = static_cast<int>(k);
    }
    ASSERT_GE(frozen_at, 4);
    EXPECT_EQ(frozen_at, expected);
    const double frozen[3] = {ctx->popt.rb[0], ctx->popt.rb[1], ctx->popt.rb[2]};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frozen[i], r[static_cast<size_t>(frozen_at) - 1].rr[i]);
        EXPECT_EQ(ctx->rtk.opt.rb[i], frozen[i]);
    }
    EXPECT_LT(distance(frozen, scenario->epochs.front().rover.position), 50.0);

    double worst = 0.0;
    const int first = first_fix(r, &worst);
    std::printf("frozen at %d, first fix %d of %zu, worst 3D %.4f m\n", frozen_at, first, r.size(), worst);
    ASSERT_GT(first, frozen_at);
    EXPECT_EQ(r.back().stat, SOLQ_FIX);
    EXPECT_LT(worst, 0.02);

    // The output as a receiver of it decodes it: MSM epochs, each closed by the station position,
    // which is the frozen one (to the message's 0.1 mm).
    rtk_destroy(ctx);
    ctx = nullptr;
    const Bytes bytes = testsupport::readBytes("vrs.rtcm3");
    rtcm::Parser parser;
    rtcm::Decoder decoder;
    int msm = 0, stations = 0;
    for (const uint8_t b : bytes) {
        for (auto m = parser.Feed(b); m.complete; m = parser.Next()) {
            ASSERT_TRUE(decoder.Decode(*m.message)) << m.message->Type;
            if (std::holds_alternative<rtcm::MSMData>(decoder.record())) ++msm;
            const auto* st = std::get_if<rtcm::StationCoordinates>(&decoder.record());
            if (st == nullptr) continue;
            ++stations;
            EXPECT_NEAR(st->X, frozen[0], 1e-4);
            EXPECT_NEAR(st->Y, frozen[1], 1e-4);
            EXPECT_NEAR(st->Z, frozen[2], 1e-4);
        }
    }
    std::printf("%d station positions, %d MSM\n", stations, msm);
    EXPECT_GT(stations, 0);
    EXPECT_GE(msm, 2 * stations);  // GPS, Galileo and QZSS in view
}

}  // namespace
}  // namespace korvane::clas
