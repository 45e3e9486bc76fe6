/*
 * Checks the ambiguity resolution of the PPP filter on hand-made numbers, so every expected result
 * can be worked out on paper. The first test calls the grouping and selection helpers on plain
 * arrays. The others share a fixture that writes known wide-lane and narrow-lane integers, plus
 * chosen fractions, straight into the filter's states and averages, runs pppamb on them, and then
 * looks at the states, control records and trace text. Nothing runs the filter's own measurement
 * update, so the outcome depends on the values planted.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/ppp.h"
#include "clas/filters/rtkpos.h"
#include "clas/filters/test_options.h"
#include "clas/records/constants.h"
#include "tests/support/engine_trace.h"

namespace korvane::clas {
namespace {

namespace fs = std::filesystem;

// Wavelengths in metres of the L1/L2 wide lane, c / (f1 - f2), and narrow lane, c / (f1 + f2).
constexpr double kLamWL = 0.8619184003220056, kLamNL = 0.10695337814214669;
constexpr double kC1Lam1 = 0.48443588923207603, kC2Lam2 = -0.3774825110899294;

// The labels array holds a group number per satellite, zero for none, and top is the last number
// given out. A pair counts as independent unless both its satellites already carry the same label,
// because then its difference follows from pairs accepted earlier.
TEST(PppAmbiguityGroups, IndependenceAndMerging) {
    int labels[SAT_COUNT] = {0}, top = 0;
    EXPECT_EQ(ppp_amb_independent(1, 2, labels, &top), 1);
    EXPECT_EQ(ppp_amb_independent(2, 3, labels, &top), 1);
    EXPECT_EQ(ppp_amb_independent(1, 3, labels, &top), 0);  // closes a loop
    // Two groups far apart in the satellite order; a pair across them merges the whole groups.
    EXPECT_EQ(ppp_amb_independent(40, 70, labels, &top), 1);
    EXPECT_EQ(ppp_amb_independent(70, 5, labels, &top), 1);
    ASSERT_EQ(labels[0], 1);
    ASSERT_EQ(labels[39], 2);
    EXPECT_EQ(ppp_amb_independent(3, 40, labels, &top), 1);
    for (int sat : {1, 2, 3, 5, 40, 70}) EXPECT_EQ(labels[sat - 1], 2) << sat;
    EXPECT_EQ(ppp_amb_independent(1, 70, labels, &top), 0);

    // Selection keeps the lowest variances first: (1, 3) goes, being the loop's largest.
    int s1[] = {1, 1, 2, 7}, s2[] = {3, 2, 3, 8};
    // By variance the order is (7,8), (1,2), (2,3), (1,3). The last closes the loop 1-2-3, so
    // three pairs remain, and the arrays are reordered in place to hold 40, 20, 30.
    double value[] = {10, 20, 30, 40}, var[] = {0.3, 0.1, 0.2, 0.05};
    ASSERT_EQ(ppp_amb_select_pairs(s1, s2, value, var, 4), 3);
    EXPECT_EQ(s1[0], 7);
    EXPECT_EQ(value[1], 20);
    EXPECT_EQ(value[2], 30);
}

// Four GPS satellites whose float states are integers of chosen wide-lane and narrow-lane
// ambiguities (w, n), with wide-lane averages to match.
class PppAmbiguity : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_state_reset();
        char name[] = "/tmp/korvane-pppambXXXXXX";
        dir_ = mkdtemp(name);
        trace_.emplace(3, dir_ / "trace");
        proc_options_t opt = engine_default_options(PMODE_PPP_STATIC);
        opt.frequency = 2;
        opt.ionoopt = IONOOPT_IFLC;
        opt.tropopt = TROPOPT_EST;
        opt.armode = 4;
        // rtkinit must come before set_ambiguity, which writes into the x and P arrays and uses
        // nx.
        rtkinit(&rtk_, &opt);
        t_ = gps_week_to_time(2400, 400000.0);
        for (int k = 0; k < 4; k++) {
            const int sat = k + 1;
            obs_[k] = obs_record_t{};
            obs_[k].sat = static_cast<uint8_t>(sat);
            obs_[k].time = t_;
            azel_[2 * k] = 1.0;
            azel_[2 * k + 1] = 60.0 * kDegToRad;
            set_ambiguity(sat, 3 + k, 11 + 2 * k, 0.0, 0.0);
            rtk_.sat_status[sat - 1].vsat[0] = 1;
        }
    }
    // Pairs one rtkfree with each rtkinit, which also lets a test call TearDown and SetUp itself
    // between cases.
    void TearDown() override {
        rtkfree(&rtk_);
        engine_state_reset();
        fs::remove_all(dir_);
    }
    // Wide-lane w (+ wl_frac in the average) and narrow-lane n (+ nl_frac in the state).
    void set_ambiguity(int sat, int w, int n, double wl_frac, double nl_frac, double var = 2.5e-5) {
        amb_ctl_t& a = rtk_.amb_ctl[sat - 1];
        a.epoch[0] = t_;
        a.n[0] = 100.0;
        a.lc_mean[0] = (w + wl_frac) * kLamWL;
        a.lc_var[0] = 1e-6;
        const int j = ppp_bias_index(&rtk_.opt, sat);
        // The L2 integer is n - w. Satellite 1 with w = 3 and n = 11 gives 0.48444 * 11 - 0.37748
        // * 8 = 2.3089 m.
        rtk_.x[j] = kC1Lam1 * n + kC2Lam2 * (n - w) + nl_frac * kLamNL;
        rtk_.P[j + j * rtk_.nx] = var;
    }
    int fix() { return pppamb(&rtk_, obs_, 4, &nav_, azel_); }
    std::string trace() { return trace_->text(); }
    double state(int sat) const { return rtk_.x[ppp_bias_index(&rtk_.opt, sat)]; }

    rtk_state_t rtk_{};
    nav_data_t nav_{};
    obs_record_t obs_[4];
    double azel_[8];
    gnss_time_t t_{};
    fs::path dir_;
    std::optional<testsupport::TraceCapture> trace_;
};

TEST_F(PppAmbiguity, NothingWithoutTheIonosphereFreeCombination) {
    rtk_.opt.frequency = 1;
    EXPECT_EQ(fix(), 0);
    rtk_.opt.frequency = 2;
    rtk_.opt.ionoopt = IONOOPT_BRDC;
    EXPECT_EQ(fix(), 0);
    // The trace is captured at level 3, and the missing name shows that both calls return before
    // pppamb logs anything.
    EXPECT_EQ(trace().find("pppamb"), std::string::npos);
}

// Four satellites give at most three independent pairs, so losing satellite 4 leaves two and
// blocks the fix.
TEST_F(PppAmbiguity, RoundingNeedsThreeIndependentPairs) {
    struct Case {
        double wl_frac;  // of satellite 4's wide-lane average
        int fixed;
    } cases[] = {{0.08, 1}, {0.12, 0}};
    for (const Case& c : cases) {
        TearDown();  // each case starts from a fresh filter
        SetUp();
        // Satellite 2's state is off its integer by 0.02 narrow-lane cycles: a fix moves it.
        set_ambiguity(2, 4, 13, 0.0, 0.02);
        set_ambiguity(4, 6, 17, c.wl_frac, 0.0);
        const double before = state(2);
        EXPECT_EQ(fix(), c.fixed) << c.wl_frac;
        if (c.fixed) {
            // The difference must become 0.48444 * 2 - 0.37748 = 0.5914 m. It started 0.02 * 0.107
            // = 0.0021 m away, well outside the tolerance, so an unchanged state would fail here.
            EXPECT_NEAR(state(2) - state(1), kC1Lam1 * 2 + kC2Lam2 * (2 - 1), 1e-4);
            EXPECT_EQ(rtk_.amb_ctl[0].flags[1], 1);
        } else {
            // Only the pairs among satellites 1-3 pass, two of them independent: nothing applied.
            EXPECT_EQ(state(2), before);
            EXPECT_EQ(rtk_.amb_ctl[0].flags[1], 0);
        }
    }
}

TEST_F(PppAmbiguity, IntegerSearchRatioThreshold) {
    rtk_.opt.armode = 5;
    // Floats near their integers but spread widely are not searched: a small best residual
    // among them says nothing.
    set_ambiguity(2, 4, 13, 0.0, 0.12, 4e-4);
    set_ambiguity(3, 5, 15, 0.0, -0.05, 4e-4);
    set_ambiguity(1, 3, 11, 0.0, 0.03, 4e-4);
    set_ambiguity(4, 6, 17, 0.0, 0.0, 4e-4);
    // With a zero threshold the ratio cannot be what refuses this fix, so the refusal has to come
    // from the variances.
    rtk_.opt.arthres[0] = 0.0;
    EXPECT_EQ(fix(), 0);
    set_ambiguity(2, 4, 13, 0.0, 0.12);
    set_ambiguity(3, 5, 15, 0.0, -0.05);
    set_ambiguity(1, 3, 11, 0.0, 0.03);
    set_ambiguity(4, 6, 17, 0.0, 0.0);
    // A successful fix changes the states, so both arrays are saved here and put back before each
    // threshold case.
    std::vector<double> x(rtk_.x, rtk_.x + rtk_.nx), P(rtk_.P, rtk_.P + rtk_.nx * rtk_.nx);
    auto restore = [&] {
        std::memcpy(rtk_.x, x.data(), sizeof(double) * x.size());
        std::memcpy(rtk_.P, P.data(), sizeof(double) * P.size());
    };
    rtk_.opt.arthres[0] = 0.0;  // any ratio passes
    ASSERT_EQ(fix(), 1);
    const double ratio = rtk_.sol.ratio;
    ASSERT_GT(ratio, 1.0);
    struct Case {
        double threshold;
        // The thresholds sit one percent either side of the ratio just measured, so the test
        // doesn't depend on its actual size.
        int fixed;
    } cases[] = {{ratio * 1.01, 0}, {ratio * 0.99, 1}};
    for (const Case& c : cases) {
        restore();
        rtk_.opt.arthres[0] = c.threshold;
        EXPECT_EQ(fix(), c.fixed) << c.threshold;
    }
    const std::string t = trace();
    EXPECT_NE(t.find("varidation error: n= 3 ratio="), std::string::npos) << t;
    EXPECT_NE(t.find("varidation ok: "), std::string::npos);
}

// The rows bracket a gap limit of 300 s: 299 s continues the average from 100 to 101 samples, 301
// s restarts it at 1. A slip flagged on the second frequency alone restarts it too, even after 10
// s.
TEST_F(PppAmbiguity, AveragesRestartAfterSlipOrGap) {
    const double f1 = 1.57542e9, f2 = 1.22760e9;
    obs_record_t& o = obs_[0];
    o.P[0] = 2.2e7;
    o.P[1] = 2.2e7 + 3.0;
    // Phases are in cycles, so the common range is divided by each carrier's wavelength before a
    // whole-cycle offset is added.
    o.L[0] = 2.2e7 / (SPEED_OF_LIGHT / f1) + 10.0;
    o.L[1] = 2.2e7 / (SPEED_OF_LIGHT / f2) + 4.0;
    struct Case {
        double age;
        uint8_t slip;
        double n_after;
    } cases[] = {{299.0, 0, 101.0}, {301.0, 0, 1.0}, {10.0, 1, 1.0}};
    for (const Case& c : cases) {
        amb_ctl_t& a = rtk_.amb_ctl[0];
        a.n[0] = 100.0;
        a.epoch[0] = time_add_seconds(t_, -c.age);
        rtk_.sat_status[0].slip[1] = c.slip;
        fix();
        EXPECT_EQ(a.n[0], c.n_after) << c.age << " " << int(c.slip);
        EXPECT_EQ(a.n[1], c.n_after == 1.0 ? 0.0 : a.n[1]);  // no L5: the second average stays empty
    }
}

}  // namespace
}  // namespace korvane::clas
