// The VRS-RTK filter end to end on a generated scenario: base observations synthesised from the
// scenario's L6 stream at a virtual reference station a few kilometres from the rover, appended
// after the rover's, and every epoch run through rtkpos as the host does in VRS-RTK mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/scenario/vrs_rtk_fixture.h"
#include "tests/support/engine_trace.h"

namespace korvane::scenario {
namespace {

using namespace korvane::scenario::vrs_rtk_fixture;

TEST_F(VrsRtkScenario, StaticNoiseFreeFixesWithinTenEpochs) {
    // The receiver's clock steered, and as a receiver keeps it free-running (an offset of 0.1 ms
    // drifting by 0.2 us/s: the rover's pseudoranges then place the satellites that much earlier);
    // and a site that moves with the solid Earth tide, which the filter models at rover and base.
    enum Case { kSteered, kDriftingClock, kTide };
    for (const Case kase : {kSteered, kDriftingClock, kTide}) {
        SCOPED_TRACE(kase == kSteered ? "steered clock" : kase == kDriftingClock ? "drifting clock" : "tide");
        ScenarioConfig c = noise_free(90.0);
        if (kase == kDriftingClock) {
            c.clock_offset = 1.0e-4;
            c.clock_drift = 2.0e-7;
        }
        c.solid_tide = kase == kTide;
        restart(c, 3.0, [&](proc_options_t& o) { o.tidecorr = kase == kTide ? 1 : 0; });
        // The filter's position is the site's, without the tide's displacement.
        double site[3];
        geodetic_to_ecef(c.rover.data(), site);

        int first_base = -1, first_fix = -1, fixed = 0;
        double worst = 0.0;
        for (size_t k = 0; k < scenario_->epochs.size(); k++) {
            const int nb = step(k);
            if (nb > 0 && first_base < 0) first_base = static_cast<int>(k);
            if (rtk_->sol.stat != SOLQ_FIX) continue;
            if (first_fix < 0) first_fix = static_cast<int>(k);
            fixed++;
            double d[3];
            for (int i = 0; i < 3; i++) d[i] = rtk_->sol.rr[i] - site[i];
            worst = std::max(worst, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
        }
        std::printf("first base %d, first fix %d, fixed %d, worst 3D %.4f m\n", first_base, first_fix, fixed,
                    worst);
        ASSERT_GE(first_base, 0);
        ASSERT_GE(first_fix, 0) << std::string(rtk_->error_text, rtk_->error_len);
        EXPECT_LE(first_fix - first_base, 10);
        EXPECT_GE(fixed, static_cast<int>(scenario_->epochs.size()) - first_fix - 2);
        EXPECT_LT(worst, 0.02);
    }
}

// Realistic noise and multipath: a static rover for five minutes at 1 Hz, and a moving one.
TEST_F(VrsRtkScenario, NoisyStaticAndKinematicAccuracy) {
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
            engine_state_reset();
            fed_ = 0;
            if (rtk_) rtkfreeppprtk(rtk_.get());
            ScenarioConfig cfg = noisy(300.0);
            cfg.seed = seed;
            cfg.rover_velocity = c.velocity;
            load(cfg);
            // A moving rover needs the velocity and acceleration states to follow it.
            const bool moving = c.velocity[0] != 0.0 || c.velocity[1] != 0.0 || c.velocity[2] != 0.0;
            init(3.0, [moving](proc_options_t& o) { o.dynamics = moving ? 1 : 0; });
            int first_base = -1, first_fix = -1, after = 0, fixed_after = 0;
            std::vector<double> hs, vs;
            double hmax = 0.0, vmax = 0.0;
            for (size_t k = 0; k < scenario_->epochs.size(); k++) {
                const int nb = step(k);
                if (nb > 0 && first_base < 0) first_base = static_cast<int>(k);
                const bool fix = rtk_->sol.stat == SOLQ_FIX;
                if (first_fix >= 0) {
                    after++;
                    if (fix) fixed_after++;
                }
                if (!fix) continue;
                if (first_fix < 0) first_fix = static_cast<int>(k);
                double h, v;
                error_hv(k, &h, &v);
                hs.push_back(h);
                vs.push_back(v);
                hmax = std::max(hmax, h);
                vmax = std::max(vmax, v);
            }
            const double share = after > 0 ? static_cast<double>(fixed_after) / after : 0.0;
            std::printf(
                "%s: first base %d, first fix %d, fixed after first %d/%d (%.1f %%), 95 %% H %.4f V %.4f, "
                "max H %.4f V %.4f m\n",
                c.name, first_base, first_fix, fixed_after, after, 100.0 * share, percentile95(hs),
                percentile95(vs), hmax, vmax);
            ASSERT_GE(first_base, 0);
            ASSERT_GE(first_fix, 0) << std::string(rtk_->error_text, rtk_->error_len);
            EXPECT_LE(first_fix - first_base, 60);
            EXPECT_GE(share, 0.90);
            EXPECT_LE(percentile95(hs), c.h95);
            EXPECT_LE(percentile95(vs), c.v95);
            if (c.hmax > 0.0) {
                EXPECT_LE(hmax, c.hmax);
                EXPECT_LE(vmax, c.vmax);
            }
        }
}

// Option variants that must still fix the noise-free static rover, each with its own mark.
TEST_F(VrsRtkScenario, OptionVariantsStillFix) {
    struct Case {
        const char* name;
        std::function<void(proc_options_t&)> tune;
        const char* trace_mark;  // a level-3 trace line the variant must write
    };
    const Case cases[] = {
        {"merged channels with channel 0 only", [](proc_options_t& o) { o.l6mrg = 1; },
         "even though it is a clas 2ch case, refsat is selected from one side ch.(ch=0)."},
        {"no iterations asked: one runs", [](proc_options_t& o) { o.niter = 0; }, "ddres   :"},
        {"troposphere estimated: the rover's is frozen", [](proc_options_t& o) { o.tropopt = TROPOPT_EST; },
         "ddres   :"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine_state_reset();
        fed_ = 0;
        if (rtk_) rtkfreeppprtk(rtk_.get());
        load(noise_free(15.0));
        init(3.0, c.tune);
        testsupport::TraceCapture trace(3, dir_ / "trace.txt");
        int first_fix = -1;
        for (size_t k = 0; k < scenario_->epochs.size(); k++) {
            step(k);
            if (k == 0 && rtk_->opt.tropopt == TROPOPT_EST) {
                const int t = vrs::layout(rtk_->opt).it(0, TROPOPT_EST);
                EXPECT_EQ(rtk_->P[t + static_cast<size_t>(t) * rtk_->nx], 0.0);
                EXPECT_EQ(rtk_->opt.prn[2], 0.0);
                EXPECT_EQ(rtk_->opt.std[2], 0.0);
            }
            if (rtk_->sol.stat == SOLQ_FIX && first_fix < 0) first_fix = static_cast<int>(k);
        }
        const std::string text = trace.text();
        EXPECT_GE(first_fix, 0);
        EXPECT_LE(first_fix, 10);
        EXPECT_LT(error_3d(scenario_->epochs.size() - 1), 0.02);
        EXPECT_NE(text.find(c.trace_mark), std::string::npos);
    }
}

// A facility change resets the filter, a base more than a second ahead of the rover leaves no
// common satellite, a zero base position stops the epoch, and the regular reset ends its epoch
// with a single solution.
TEST_F(VrsRtkScenario, ResetsAndBadBaseObservations) {
    load(noise_free(12.0));
    init(3.0);
    rtk_->opt.regularly = 9;
    testsupport::TraceCapture trace(2, dir_ / "trace.txt");
    mutate_ = [this](size_t k, obs_record_t* base, int nb) {
        for (int i = 0; i < nb; i++) {
            if (k >= 3) base[i].facility = 7;
            if (k == 5) base[i].time = time_add_seconds(base[i].time, 1.5);
        }
        if (k == 6) rtk_->opt.rb[0] = rtk_->opt.rb[1] = rtk_->opt.rb[2] = 0.0;
    };
    std::vector<int> stat;
    double rb[3];
    for (size_t k = 0; k < scenario_->epochs.size(); k++) {
        std::copy(rtk_->opt.rb, rtk_->opt.rb + 3, rb);
        step(k);
        std::copy(rb, rb + 3, rtk_->opt.rb);
        stat.push_back(rtk_->sol.stat);
    }
    const std::string text = trace.text();
    const std::string errors(rtk_->error_text, rtk_->error_len);
    EXPECT_NE(text.find("VRS facility changed[ch:0],    ---> 1"), std::string::npos);
    EXPECT_NE(text.find("VRS facility changed[ch:0], 1 ---> 7"), std::string::npos);
    // Only the change resets; the first sighting does not.
    EXPECT_EQ(text.find("relposvrs(): reset filter"), text.rfind("relposvrs(): reset filter"));
    EXPECT_NE(text.find("relposvrs(): reset filter"), std::string::npos);
    EXPECT_NE(errors.find("no common satellite"), std::string::npos) << errors;
    EXPECT_NE(errors.find("initial base station position error"), std::string::npos) << errors;
    EXPECT_NE(text.find("relposvrs(): regularly reset filter"), std::string::npos);
    EXPECT_EQ(stat[9], SOLQ_SINGLE);
    EXPECT_EQ(stat[10], SOLQ_FLOAT);
}

// Base observations only in the second channel (nr[0] 0, nr[1] above 0): without merged channels
// there is no base for the epoch; with them the filter runs on the second channel alone.
TEST_F(VrsRtkScenario, BaseOnlyInTheSecondChannel) {
    for (const int merge : {0, 1}) {
        SCOPED_TRACE(merge ? "merged channels" : "channel 0 only");
        engine_state_reset();
        fed_ = 0;
        if (rtk_) rtkfreeppprtk(rtk_.get());
        load(noise_free(15.0));
        init(3.0, [merge](proc_options_t& o) { o.l6mrg = merge; });
        mutate_ = [](size_t, obs_record_t* base, int nb) {
            for (int i = 0; i < nb; i++) base[i].rcv = 3;
        };
        int fixed = 0;
        for (size_t k = 0; k < scenario_->epochs.size(); k++) {
            step(k);
            if (rtk_->sol.stat == SOLQ_FIX) fixed++;
        }
        const std::string errors(rtk_->error_text, rtk_->error_len);
        if (merge) {
            EXPECT_GT(fixed, 0) << errors;
            EXPECT_LT(error_3d(scenario_->epochs.size() - 1), 0.02);
        } else {
            EXPECT_EQ(fixed, 0);
            EXPECT_NE(errors.find("no base station observation data for rtk"), std::string::npos) << errors;
        }
    }
}

// More base observations in a channel than the time-interpolation store holds: they are not
// stored, each epoch says so once, and the epoch still runs.
TEST_F(VrsRtkScenario, BaseBeyondTheInterpolationStore) {
    load(noise_free(3.0));
    init(3.0, [](proc_options_t& o) { o.timeinterp = 1; });
    pad_base_ = RTK_BASE_EPOCH_CAPACITY + 6;
    testsupport::TraceCapture trace(2, dir_ / "trace.txt");
    for (size_t k = 0; k < scenario_->epochs.size(); k++) step(k);
    const std::string text = trace.text();
    const std::string mark = "intpres : 1030 base observations of ch 0 exceed 1024, not stored";
    size_t count = 0;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) count++;
    EXPECT_EQ(count, scenario_->epochs.size()) << text.substr(0, 2000);
    EXPECT_EQ(engine_state().positioning.vrs_epoch.base_store[0], nullptr);
}

}  // namespace
}  // namespace korvane::scenario
