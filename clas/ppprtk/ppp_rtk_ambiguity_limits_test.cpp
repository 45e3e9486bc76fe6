// The PPP-RTK ambiguity resolution at the edges of its inputs: more ambiguities than the
// threshold table has columns, a significance level outside the table, and a single pair.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/estimation/ratio_threshold.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/test_options.h"
#include "clas/ppprtk/ppp_rtk.h"
#include "tests/support/engine_trace.h"

namespace korvane::clas {
namespace {

class PppRtkAmbiguityLimits : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_state_reset();
        trace_.emplace(3);
    }
    void TearDown() override {
        trace_.reset();
        if (rtk_) rtkfreeppprtk(rtk_.get());
        engine_state_reset();
    }
    // What was traced since the last call.
    std::string trace_text() { return trace_->fresh(); }

    // Satellites 1..ns (GPS, then Galileo) on one frequency, all locked and high; the bias of
    // each is an integer double difference from satellite 1 of its system, except satellite
    // `off` which is `frac` of a cycle beyond. The references have no variance, the others
    // 0.01 cycles² and no correlation, so the two best candidates differ in that one ambiguity
    // only and the ratio is ((1 - frac) / frac)².
    void make(int ns, int aralpha, int off, double frac) {
        proc_options_t opt = bare_ppp_rtk_options(1);
        opt.armode = 1;
        opt.aralpha = aralpha;
        opt.arminamb = 0;
        if (rtk_) rtkfreeppprtk(rtk_.get());
        rtk_ = std::make_unique<rtk_state_t>();
        rtkinitppprtk(rtk_.get(), &opt);
        const int nx = rtk_->nx;
        rtk_->x[0] = -3.9e6, rtk_->x[1] = 3.3e6, rtk_->x[2] = 3.7e6;
        for (int i = 0; i < 3; i++) rtk_->P[i + i * nx] = 1.0;
        for (int s = 1; s <= ns; s++) {
            sat_status_t& ss = rtk_->sat_status[s - 1];
            ss.sys = static_cast<uint8_t>(sat_system_of(s, nullptr));
            ss.vsat[0] = 1;
            ss.lock[0] = 1;
            ss.azel[1] = 1.0;
            const bool reference = s == 1 || s == 33;
            const int k = bias_index(&rtk_->opt, s, 0);
            rtk_->x[k] = 100.0 - (reference ? 0.0 : (s % 7) + (s == off ? frac : 0.0));
            rtk_->P[k + k * nx] = reference ? 0.0 : 0.01;
        }
        bias_.assign(nx, 0.0);
        xa_.assign(nx, 0.0);
    }
    int resamb() { return resamb_LAMBDA(rtk_.get(), bias_.data(), xa_.data()); }

    std::optional<testsupport::TraceCapture> trace_;
    std::unique_ptr<rtk_state_t> rtk_;
    std::vector<double> bias_, xa_;
};

double fraction_for(double ratio) { return 1.0 / (1.0 + std::sqrt(ratio)); }

TEST_F(PppRtkAmbiguityLimits, MoreThanSixtyAmbiguitiesUseTheLastColumn) {
    // 32 GPS and 36 Galileo satellites: 31 + 35 = 66 ambiguities; the last column at 5 % is 1.53.
    ASSERT_EQ(ratio_threshold(3, 60), 1.53);
    struct Case {
        double ratio;
        int fixed;
    };
    for (const Case c : {Case{1.53 * (1 + 1e-9), 66}, Case{1.52, 0}}) {
        SCOPED_TRACE(c.ratio);
        make(68, 3, 40, fraction_for(c.ratio));
        EXPECT_EQ(resamb(), c.fixed);
        EXPECT_NEAR(rtk_->sol.ratio, c.ratio, 1e-5);
    }
    const std::string text = trace_text();
    EXPECT_NE(text.find("resamb : validation ok (nb=66 ratio=1.53"), std::string::npos) << text;
    EXPECT_NE(text.find("ambiguity validation failed (nb=66 thres=1.53 ratio=1.52"), std::string::npos);
}

TEST_F(PppRtkAmbiguityLimits, SignificanceOutsideTheTableIsClampedAtLayout) {
    struct Case {
        int aralpha, level;
    };
    for (const Case c : {Case{7, 5}, Case{-2, 0}, Case{4, 4}}) {
        SCOPED_TRACE(c.aralpha);
        make(5, c.aralpha, 0, 0.0);
        EXPECT_EQ(rtk_->opt.aralpha, c.level);
        const std::string text = trace_text();
        const std::string line = "1 pos2-aralpha " + std::to_string(c.aralpha) + " out of range 0-5, using " +
                                 std::to_string(c.level);
        EXPECT_EQ(text.find(line) != std::string::npos, c.aralpha != c.level) << text;
    }
    // Level 5 (20 %) for four ambiguities: 2.48.
    make(5, 7, 3, fraction_for(2.49));
    EXPECT_EQ(resamb(), 4);
    make(5, 7, 3, fraction_for(2.47));
    EXPECT_EQ(resamb(), 0);
}

TEST_F(PppRtkAmbiguityLimits, OnePairNeverFixes) {
    make(2, 3, 0, 0.0);
    EXPECT_EQ(resamb(), 0);
    EXPECT_EQ(rtk_->sol.ratio, 0.0f);
    EXPECT_NE(trace_text().find("2 no valid double-difference\n"), std::string::npos);
}

}  // namespace
}  // namespace korvane::clas
