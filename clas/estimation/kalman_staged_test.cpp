/*
 * Drives kalman_update_staged() with small hand-made measurement sets and checks the state, the
 * valid flags and rejection counts, the chi-square value and the trace text. A test calls
 * measurements() to size and fill the arrays, then run(); measurements() overwrites x, P, H, R and
 * Pc, so changes to those must follow it. Valid flags and counts live in rtk and survive from one
 * run to the next, which is why some tests call SetUp() again for each case or put a flag back by
 * hand.
 */
#include "clas/estimation/kalman_staged.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clas/base/engine_fatal.h"
#include "clas/base/engine_state.h"
#include "clas/base/trace.h"
#include "tests/support/engine_trace.h"

namespace korvane::clas {
namespace {

constexpr uint32_t kPhase = 0;
constexpr uint32_t kCode = 1;

// Shifts bind tighter than |, so the terms need no parentheses. word(0, kPhase, 5, 1) is 0x10500.
// The fields are not masked, so a value too wide for its bits would spill into the next field.
uint32_t word(int slot, uint32_t type, int sat, int refsat) {
    return static_cast<uint32_t>(slot) | type << kMeasTypeShift |
           static_cast<uint32_t>(sat) << kMeasSatShift | static_cast<uint32_t>(refsat) << kMeasRefSatShift;
}

// Compares the bytes, so a NaN equals the same NaN and −0.0 differs from 0.0, unlike with ==.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// One state per measurement, each measured directly: P = 0.5·I, R = 0.5·I, so every innovation
// variance q is exactly 1 and v[i]² is the measurement's chi-square term.
// The findings go to a level-2 trace, read back with traced().
class StagedUpdate : public ::testing::Test {
  protected:
    StagedUpdate() {
        // mkdtemp() replaces the six X in place, so the name must be a writable array.
        char name[] = "/tmp/korvane-stagedXXXXXX";
        dir = mkdtemp(name);
    }
    ~StagedUpdate() override { std::filesystem::remove_all(dir); }
    // Also called by hand inside loops: it replaces the trace, the options and the status records,
    // so that no flag or trace line of one case reaches the next.
    void SetUp() override {
        engine_state_reset();
        trace_.emplace(2, dir / "rtk.trace");
        rtk = std::make_unique<rtk_state_t>();
        rtk->opt.frequency = 1;
        for (sat_status_t& st : rtk->sat_status) {
            for (uint8_t& valid : st.vsat) valid = 1;
        }
    }
    void TearDown() override { engine_state_reset(); }

    void measurements(const std::vector<uint32_t>& words, const std::vector<double>& innovations) {
        flags = words;
        v = innovations;
        m = static_cast<int>(v.size());
        n = m;
        // A state of 0 would count as inactive and drop out of the update.
        x.assign(n, 1.0);
        P.assign(static_cast<std::size_t>(n) * n, 0.0);
        H.assign(static_cast<std::size_t>(n) * m, 0.0);
        R.assign(static_cast<std::size_t>(m) * m, 0.0);
        for (int i = 0; i < n; i++) {
            P[i + i * n] = 0.5;
            H[i + i * n] = 1.0;
            R[i + i * m] = 0.5;
        }
        // An outer product has no negative diagonal element, so −7 left there shows that Pc was
        // not written.
        Pc.assign(static_cast<std::size_t>(n) * n, -7.0);
    }
    int run(int stage, bool with_pc = false) {
        return kalman_update_staged(rtk.get(), x.data(), P.data(), with_pc ? Pc.data() : nullptr, H.data(),
                                    v.data(), R.data(), n, m, flags.data(), stage);
    }
    sat_status_t& sat(int index) { return rtk->sat_status[index - 1]; }
    std::string traced() const { return trace_->sofar(); }

    std::filesystem::path dir;
    std::optional<testsupport::TraceCapture> trace_;

    std::unique_ptr<rtk_state_t> rtk;
    std::vector<uint32_t> flags;
    std::vector<double> x, P, H, v, R, Pc;
    int n = 0;
    int m = 0;
};

TEST_F(StagedUpdate, ResidualOfExactlyTheLimitIsAnOutlier) {
    rtk->opt.rejionno[0] = 4.0;
    // q = 1, so the limit is |v| = 4; the pseudorange is dropped but keeps its flags.
    measurements({word(0, kPhase, 5, 1), word(0, kPhase, 6, 1), word(0, kCode, 7, 1), word(0, kPhase, 8, 1)},
                 {4.0, 3.999, 4.0, 0.1});
    ASSERT_EQ(run(0), 0);
    EXPECT_EQ(sat(5).vsat[0], 0);
    EXPECT_EQ(sat(6).vsat[0], 1);
    EXPECT_EQ(sat(7).vsat[0], 1);
    EXPECT_EQ(x[0], 1.0);  // dropped: state untouched
    EXPECT_EQ(x[2], 1.0);
    EXPECT_DOUBLE_EQ(x[1], 1.0 + 0.5 * 3.999);  // gain 0.5 / 1
    EXPECT_DOUBLE_EQ(x[3], 1.0 + 0.5 * 0.1);
    // nsat and nobs count the satellite records that SetUp() marked valid, less satellite 5.
    // chi-val is 0 because two accepted phases leave no degree of freedom but are more than half
    // of the three.
    EXPECT_EQ(traced(),
              "2 meas update outlier detected (sat= 1- 5 L1 v= 4.000 sig= 1.000 outc= 0)\n"
              "2 meas update outlier detected (sat= 1- 7 P1 v= 4.000 sig= 1.000 outc= 0)\n"
              "2 filter status : stage=0 refsat= 1 states= 4 obs= 4,vobs= 2,vsat(L1)= 2,nsat=80,nobs=80,"
              "chi-val=0.000\n");
}

TEST_F(StagedUpdate, ChiSquareOfTheAcceptedPhases) {
    struct Case {
        const char* name;
        int phases;   // phase measurements
        int invalid;  // of them, satellites whose slot was already invalid
        double each;  // v² of every accepted phase
        int dynamics;
        double chisq;
        const char* failed;  // the chi-square trace, if any
    };
    // With dynamics np is 9 instead of 3, so 13 phases leave 4 degrees of freedom, whose quantile
    // is 18.5.
    const Case cases[] = {
        {"4 accepted, 1 degree of freedom: 21.6 / 10.8", 4, 0, 5.4, 0, 2.0,
         "2 L1/L2 chi-square validation failed (stage=1 cnt=4 np=3 vv=21.60 cs=10.800)\n"},
        {"13 accepted with dynamics: 4 degrees of freedom", 13, 0, 1.0, 1, 13.0 / 18.5, nullptr},
        {"3 of 8 accepted: too few", 8, 5, 1.0, 0, 100.0, nullptr},
        {"3 of 5 accepted: enough but no degree of freedom", 5, 2, 1.0, 0, 0.0, nullptr},
        {"no phase at all", 0, 0, 1.0, 0, 0.0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        rtk->opt.dynamics = c.dynamics;
        std::vector<uint32_t> words;
        std::vector<double> innovations;
        for (int i = 0; i < c.phases; i++) {
            words.push_back(word(0, kPhase, 10 + i, 1));
            innovations.push_back(std::sqrt(c.each));
            if (i < c.invalid) sat(10 + i).vsat[0] = 0;
        }
        words.push_back(word(0, kCode, 2, 1));  // pseudoranges add no chi-square term
        innovations.push_back(3.0);
        measurements(words, innovations);
        // The check stores no negative value here, so a surviving −1 would show that chisq was not
        // set.
        rtk->sol.chisq = -1;
        ASSERT_EQ(run(1), 0);
        EXPECT_NEAR(rtk->sol.chisq, c.chisq, 1e-12);
        EXPECT_EQ(traced().find("chi-square validation failed") != std::string::npos, c.failed != nullptr);
        if (c.failed != nullptr) {
            EXPECT_NE(traced().find(c.failed), std::string::npos) << traced();
        }
    }
}

TEST_F(StagedUpdate, CheckingStagesLeaveTheStateButKeepTheirFindings) {
    rtk->opt.rejionno[0] = 4.0;
    measurements({word(0, kPhase, 3, 1), word(0, kPhase, 4, 1), word(0, kPhase, 9, 1), word(0, kPhase, 11, 1),
                  word(0, kPhase, 12, 1)},
                 {0.5, -0.25, 5.0, 1.0, 0.75});
    const std::vector<double> x0 = x, P0 = P, Pc0 = Pc;
    // With Pc given, this option asks for the outer product, so it is the stage alone that keeps
    // Pc unwritten.
    rtk->opt.prnadpt = 1;
    for (int stage : {1, 2}) {
        SCOPED_TRACE(stage);
        // Stage 1 clears this flag; setting it again shows that stage 2 also rejects 5.0 against
        // the limit of 4 by itself.
        sat(9).vsat[0] = 1;
        rtk->sol.chisq = -1;
        ASSERT_EQ(run(stage, true), 0);
        EXPECT_TRUE(same_bits(x, x0));
        EXPECT_TRUE(same_bits(P, P0));
        EXPECT_TRUE(same_bits(Pc, Pc0));
        EXPECT_EQ(sat(9).vsat[0], 0);
        EXPECT_NEAR(rtk->sol.chisq, (0.25 + 0.0625 + 1 + 0.5625) / 10.8, 1e-12);
    }
}

TEST_F(StagedUpdate, InvalidPhaseIsDroppedWhileTheSatellitesPseudorangeIsUsed) {
    measurements({word(0, kPhase, 20, 1), word(0, kCode, 20, 1)}, {1.0, 2.0});
    sat(20).vsat[0] = 0;
    ASSERT_EQ(run(0), 0);
    EXPECT_EQ(x[0], 1.0);
    EXPECT_DOUBLE_EQ(x[1], 2.0);
    // Dropping a phase whose flag was already cleared is not counted as a new rejection.
    EXPECT_EQ(sat(20).reject_count[0], 0u);
}

TEST_F(StagedUpdate, InterFrequencyTestsInTheirOrder) {
    struct Case {
        const char* name;
        int frequencies;
        double rej2;
        double rej3;
        double r0;
        double r1;
        bool outlier;
        const char* found;  // which test traced the pair
    };
    // With γ = (1575.42 / 1227.60)²: r0 = 5, r1 = 0 fails both tests (|d| 9.9 and 12.7 against
    // 8); r0 = r1 = 10 passes the first (d = 0) and fails the second (d = 10).
    const Case cases[] = {
        {"both would fail: counted once", 2, 8, 8, 5, 0, true,
         "freq outlier detected (stage=0 sat=30 f=0 1 v=-9.918 sig=1.000)"},
        {"first passes, second fails", 2, 8, 8, 10, 10, true,
         "L0 outlier detected (stage=0 sat=30 v=10.000 sig=1.000)"},
        {"first off, second fails", 2, 0, 8, 5, 0, true,
         "L0 outlier detected (stage=0 sat=30 v=12.729 sig=1.000)"},
        {"first fails, second off", 2, 8, 0, 5, 0, true, "freq outlier detected"},
        {"both pass", 2, 8, 8, 1, 1, false, nullptr},
        {"both off", 2, 0, 0, 5, 0, false, nullptr},
        {"one frequency: no test", 1, 8, 8, 5, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        rtk->opt.frequency = c.frequencies;
        rtk->opt.rejionno[1] = c.rej2;
        rtk->opt.rejionno[2] = c.rej3;
        // The phase of satellite 31 has no partner in slot 1, so it is not compared, and it keeps
        // at least one measurement accepted in each case.
        measurements({word(0, kPhase, 30, 1), word(1, kPhase, 30, 1), word(0, kPhase, 31, 1)},
                     {c.r0, c.r1, 0.1});
        ASSERT_EQ(run(0), 0);
        const unsigned count = c.outlier ? 1 : 0;
        EXPECT_EQ(sat(30).reject_count[0], count);
        EXPECT_EQ(sat(30).reject_count[1], count);
        EXPECT_EQ(sat(30).vsat[0], c.outlier ? 0 : 1);
        EXPECT_EQ(sat(30).vsat[1], c.outlier ? 0 : 1);
        EXPECT_EQ(x[0] == 1.0, c.outlier);  // an invalidated phase is not used
        EXPECT_EQ(sat(31).reject_count[0], 0u);
        const std::string text = traced();
        EXPECT_EQ(text.find("Residuals validation") != std::string::npos, c.found != nullptr);
        if (c.found != nullptr) {
            EXPECT_NE(text.find(c.found), std::string::npos) << text;
            // The first and last match coincide, so just one of the two tests reported the pair.
            EXPECT_EQ(text.find("Residuals validation"), text.rfind("Residuals validation")) << text;
        }
    }
}

TEST_F(StagedUpdate, AdaptiveNoiseOutputOnlyWhenAsked) {
    measurements({word(0, kPhase, 3, 1), word(0, kPhase, 4, 1)}, {0.5, -1.0});
    x[1] = 0.0;  // inactive: its row and column of Pc stay as they were
    struct Case {
        int ionoopt;
        int prnadpt;
        bool written;
    };
    for (const Case& c : {Case{0, 0, false}, Case{9, 0, true}, Case{0, 1, true}}) {
        SCOPED_TRACE(c.ionoopt * 10 + c.prnadpt);
        // Stage 0 corrects x and P in each case, so both are put back afterwards to keep dx at
        // 0.25.
        std::vector<double> xs = x, Ps = P;
        Pc.assign(4, -7.0);
        rtk->opt.ionoopt = c.ionoopt;
        rtk->opt.prnadpt = c.prnadpt;
        ASSERT_EQ(run(0, true), 0);
        EXPECT_EQ(Pc[0], c.written ? 0.25 * 0.25 : -7.0);  // dx = 0.5 · 0.5
        EXPECT_EQ(Pc[1], -7.0);
        EXPECT_EQ(Pc[3], -7.0);
        x = xs;
        P = Ps;
    }
}

TEST_F(StagedUpdate, FailuresLeaveTheState) {
    // Two noiseless measurements of one state: the innovation covariance is singular.
    measurements({word(0, kPhase, 3, 1), word(0, kPhase, 4, 1)}, {0.5, 0.5});
    std::fill(R.begin(), R.end(), 0.0);
    // Both columns of H are (1, 0), so with R = 0 all four elements of the innovation covariance
    // are 0.5 and its determinant is 0.
    H = {1, 0, 1, 0};
    rtk->opt.ionoopt = 9;
    const std::vector<double> x0 = x, P0 = P, Pc0 = Pc;
    EXPECT_EQ(run(0, true), -1);
    EXPECT_TRUE(same_bits(x, x0));
    EXPECT_TRUE(same_bits(P, P0));
    EXPECT_TRUE(same_bits(Pc, Pc0));

    // Every measurement rejected: result 0, nothing changes.
    rtk->opt.rejionno[0] = 0.1;
    // With q back at 1, v² = 0.25 exceeds 0.1² = 0.01 and both phases are rejected, which also
    // clears their valid flags.
    R = {0.5, 0, 0, 0.5};
    EXPECT_EQ(run(0, true), 0);
    EXPECT_TRUE(same_bits(x, x0));
    EXPECT_TRUE(same_bits(P, P0));
    EXPECT_NE(traced().find("2 filter status (all measurements are rejected): stage=0\n"), std::string::npos);

    // Memory running out at any allocation: the engine stops, x, P and Pc are as they were.
    rtk->opt.rejionno[0] = 0;
    // Static, so that the lambda below can use both without a capture.
    static int calls;
    static int fail_at;
    // Fails the request numbered fail_at and serves the others. TearDown() resets the engine
    // state, and this hook with it.
    engine_state().matrix.allocate = [](std::size_t bytes) {
        return ++calls == fail_at ? nullptr : std::malloc(bytes);
    };
    int failures = 0;
    // Moves the failure one request further per round. The phases keep the cleared flags of the
    // run above, so even a round that gets all its memory accepts no measurement and leaves x as
    // it was.
    for (fail_at = 1; fail_at < 40; fail_at++) {
        calls = 0;
        testing::internal::CaptureStderr();
        try {
            run(0, true);
        } catch (const EngineFatalError&) {
            failures++;
        }
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(same_bits(x, x0));
        EXPECT_TRUE(same_bits(P, P0));
        EXPECT_TRUE(same_bits(Pc, Pc0));
        // Fewer requests than fail_at means that nothing failed in this round, so each request has
        // had its turn.
        if (calls < fail_at) break;
    }
    // gather_active() asks for six arrays and the staged update for eight more before it can
    // return, so a count near zero would mean that the hook was not reached.
    EXPECT_GE(failures, 10);
}

}  // namespace
}  // namespace korvane::clas
