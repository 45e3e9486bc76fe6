/*
 * Runs the VRS-RTK filter on small hand-built scenes whose results can be worked out on paper,
 * covering state layout, ambiguity pairing and resolution, the residual helpers and the time
 * update. A test first adjusts opt_, then calls lay_out(), which copies the options into a new
 * filter state and points it at vectors owned by the fixture. From then on, option changes have to
 * go to rtk_->opt, and states are planted and read back through x_ and P(). Derived fixtures add
 * scenes with a chosen ambiguity ratio and synthetic rover observations for consecutive epochs.
 */
#include "clas/ppprtk/vrs_rtk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/trace.h"
#include "clas/estimation/ratio_threshold.h"
#include "clas/files/options.h"
#include "clas/filters/dd_ambiguity.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/test_options.h"
#include "clas/models/atmosphere.h"
#include "clas/ppprtk/ppp_rtk.h"

namespace korvane::clas {
namespace {

using vrs::Layout;

// A VRS-RTK filter state laid out for the options, with its arrays owned here.
class VrsFilter : public ::testing::Test {
  protected:
    void SetUp() override {
        // Engine state and system options outlive a single test, so both are reset before
        // getsysopts copies the options out; otherwise one test's settings would leak into the
        // next.
        engine_state_reset();
        resetsysopts();
        getsysopts(&opt_, nullptr, nullptr);
        opt_.posmode = PMODE_VRS_RTK;
        opt_.frequency = 1;
        opt_.ionoopt = IONOOPT_OFF;
        opt_.tropopt = TROPOPT_OFF;
        opt_.armode = 1;
        opt_.arthres[0] = 3.0;
        // A limit of 0 leaves the position variance gate off, so scenes with a position variance
        // of 1 still reach the ratio test.
        opt_.arthres[1] = 0.0;
        opt_.aralpha = 3;
        nav_ = std::make_unique<nav_data_t>();
        // One wavelength for every satellite and slot keeps conversions between cycles and metres
        // easy to follow by hand.
        for (auto& lam : nav_->lam) lam[0] = lam[1] = lam[2] = 0.19;
    }

    // Must follow the last change to opt_, since the block sizes come from it. It may be called
    // again within a test, which starts from zeroed states with fresh pointers.
    void lay_out() {
        rtk_ = std::make_unique<rtk_state_t>();
        rtk_->opt = opt_;
        l_ = vrs::layout(opt_);
        rtk_->nx = l_.nx();
        rtk_->n_fix = l_.nr();
        const size_t nx = rtk_->nx;
        x_.assign(nx, 0.0);
        P_.assign(nx * nx, 0.0);
        Q_.assign(nx * nx, 0.0);
        xa_.assign(rtk_->n_fix, 0.0);
        Pa_.assign(static_cast<size_t>(rtk_->n_fix) * rtk_->n_fix, 0.0);
        rtk_->x = x_.data();
        rtk_->P = P_.data();
        rtk_->Q = Q_.data();
        rtk_->x_fix = xa_.data();
        rtk_->P_fix = Pa_.data();
        bias_.assign(nx, 0.0);
        xfix_.assign(nx, 0.0);
    }
    // The covariance is stored by columns with stride nx, so this is usable only after lay_out()
    // has set nx.
    double& P(int i, int j) { return P_[i + static_cast<size_t>(j) * rtk_->nx]; }

    // A locked, high satellite with a running phase bias on slot 0.
    void locked(int sat, int sys, double bias) {
        // The variance is left at zero, so a satellite set up here and given no variance acts as
        // an error-free reference.
        sat_status_t& ss = rtk_->sat_status[sat - 1];
        ss.sys = static_cast<uint8_t>(sys);
        ss.vsat[0] = 1;
        ss.lock[0] = 5;
        ss.azel[1] = 1.0;
        x_[l_.ib(sat, 0)] = bias;
    }

    // Gives the number of ambiguities fixed, or 0 when a gate or the ratio test refuses.
    int resamb() { return vrs::resamb_LAMBDA(rtk_.get(), bias_.data(), xfix_.data()); }

    proc_options_t opt_{};
    Layout l_;
    std::unique_ptr<rtk_state_t> rtk_;
    std::unique_ptr<nav_data_t> nav_;
    // rtk_ holds raw pointers into the first five vectors, so they must not be resized once
    // lay_out() has run.
    std::vector<double> x_, P_, Q_, xa_, Pa_, bias_, xfix_;
};

// The first argument is the level, the second the number of ambiguities. Counts above 60 share the
// last column, so 61 and 200 both give the value for 60.
TEST(RatioThreshold, TableEntriesAndCountsBeyondIt) {
    EXPECT_EQ(ratio_threshold(3, 2), 19.0);
    EXPECT_EQ(ratio_threshold(3, 20), 2.12);
    EXPECT_EQ(ratio_threshold(0, 1), 405284.07);
    EXPECT_EQ(ratio_threshold(5, 60), 1.24);
    EXPECT_EQ(ratio_threshold(3, 61), ratio_threshold(3, 60));
    EXPECT_EQ(ratio_threshold(3, 200), 1.53);
}

TEST(RatioThreshold, LevelOutsideTheTableIsClampedAloud) {
    engine_state_reset();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ratio_threshold_level(9), 5);
    EXPECT_EQ(ratio_threshold_level(-1), 0);
    EXPECT_EQ(ratio_threshold_level(4), 4);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("pos2-aralpha 9 out of range 0-5, using 5"), std::string::npos) << err;
    // The lookup clamps the level as well, so level 9 reads the row of level 5.
    EXPECT_EQ(ratio_threshold(9, 2), 4.0);

    // The filter layout keeps the clamped level.
    proc_options_t opt = engine_default_options(PMODE_VRS_RTK);
    opt.aralpha = 9;
    auto rtk = std::make_unique<rtk_state_t>();
    ::testing::internal::CaptureStderr();
    rtkinitppprtk(rtk.get(), &opt);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("pos2-aralpha 9 out of range"),
              std::string::npos);
    EXPECT_EQ(rtk->opt.aralpha, 5);
    rtkfreeppprtk(rtk.get());
}

TEST_F(VrsFilter, LayoutBlocks) {
    opt_.dynamics = 1;
    opt_.ionoopt = IONOOPT_EST;
    opt_.tropopt = TROPOPT_ESTG;
    opt_.gloarmode = 2;
    opt_.frequency = 2;
    const Layout l = vrs::layout(opt_);
    // Nine position, velocity and acceleration states, one ionosphere state for each of 81
    // satellites, three troposphere states per receiver and two GLONASS receiver biases make 98.
    EXPECT_EQ(l.nr(), 9 + 81 + 6 + 2);
    EXPECT_EQ(l.ii(1), 9);
    EXPECT_EQ(l.it(1, TROPOPT_ESTG), 9 + 81 + 3);
    EXPECT_EQ(l.il(), 9 + 81 + 6);
    // Biases follow the 98 other states in one block of 81 per slot, so satellite 5 on slot 1 sits
    // one full block plus four further on.
    EXPECT_EQ(l.ib(5, 1), 98 + 81 + 4);
    EXPECT_EQ(l.nx(), 98 + 162);
    // The record the engine lays out for the mode has the same blocks.
    auto rtk = std::make_unique<rtk_state_t>();
    rtkinitppprtk(rtk.get(), &opt_);
    EXPECT_EQ(rtk->n_fix, l.nr());
    EXPECT_EQ(rtk->nx, l.nx());
    EXPECT_EQ(bias_index(&opt_, 5, 1), l.ib(5, 1));
    EXPECT_EQ(iono_index(&opt_, 7), l.ii(7));
    rtkfreeppprtk(rtk.get());
    opt_.ionoopt = IONOOPT_IFLC;
    opt_.tropopt = TROPOPT_EST;
    // opt_.frequency is still 2 here; the ionosphere-free option alone brings the slot count down
    // to 1. It also drops the ionosphere block, so the troposphere starts right after the nine
    // motion states.
    EXPECT_EQ(vrs::layout(opt_).nf, 1);
    EXPECT_EQ(vrs::layout(opt_).it(1, TROPOPT_EST), 9 + 1);
}

// The cases show that the signal code can split GPS into two groups, that QZSS moves into the GPS
// group only in mode 2, and that a system without a group yields -1.
TEST_F(VrsFilter, DoubleDifferenceGroups) {
    lay_out();
    struct Case {
        int sys, code, qzsarmode, group;
    } cases[] = {
        {SYS_GPS, 0, 0, 0}, {SYS_GPS, 18, 0, 5}, {SYS_GPS, 16, 0, 0}, {SYS_SBAS, 0, 0, 0},
        {SYS_GLO, 0, 0, 1}, {SYS_GAL, 0, 0, 2},  {SYS_QZS, 0, 0, 4},  {SYS_QZS, 0, 1, 4},
        {SYS_QZS, 0, 2, 0}, {SYS_CMP, 0, 0, 3},  {SYS_IRN, 0, 0, -1}, {0, 0, 0, -1},
    };
    for (const auto& c : cases) {
        rtk_->opt.qzsarmode = c.qzsarmode;
        rtk_->sat_status[0].sys = static_cast<uint8_t>(c.sys);
        // The code goes into slot 1 because dd_group is asked about slot 1 below; in another slot
        // it would have no effect.
        rtk_->sat_status[0].code[1] = static_cast<uint8_t>(c.code);
        EXPECT_EQ(vrs::dd_group(rtk_.get(), 1, 1), c.group) << c.sys << " " << c.code << " " << c.qzsarmode;
    }
}

// Walks through the gates one at a time on a scene that otherwise fixes: the only double
// difference is 10 - 5 = 5, already an integer, so a result of 0 comes from the gate under test.
TEST_F(VrsFilter, ResolutionGates) {
    lay_out();
    locked(1, SYS_GPS, 10.0);
    locked(2, SYS_GPS, 5.0);
    P(l_.ib(2, 0), l_.ib(2, 0)) = 0.01;
    for (int i = 0; i < 3; i++) P(i, i) = 2.0;

    rtk_->opt.armode = 0;
    EXPECT_EQ(resamb(), 0);
    rtk_->opt.armode = 1;
    // A ratio limit below 1 makes resolution return 0 even though the ambiguity is a perfect
    // integer.
    rtk_->opt.arthres[0] = 0.99;
    EXPECT_EQ(resamb(), 0);
    rtk_->opt.arthres[0] = 3.0;
    rtk_->opt.arthres[1] = 1.5;  // position variance 2 above it
    EXPECT_EQ(resamb(), 0);
    rtk_->opt.arthres[1] = 2.0;  // equal passes
    EXPECT_EQ(resamb(), 1);

    // Satellite 2 no longer qualifies, which leaves the reference without a partner. The fix flags
    // are still updated on this path, as the last two checks show.
    rtk_->sat_status[1].lock[0] = 0;
    EXPECT_EQ(resamb(), 0);
    // The error text is cut out by its length rather than read up to a terminator.
    EXPECT_NE(std::string(rtk_->error_text, rtk_->error_len).find(": no valid double-difference\n"),
              std::string::npos);
    EXPECT_EQ(rtk_->sat_status[0].fix[0], 2);  // the reference
    EXPECT_EQ(rtk_->sat_status[1].fix[0], 1);
}

// Each satellite but the second fails for a different reason. The flags tell the outcomes apart: 0
// for no candidate, 1 for a candidate that stays float, 2 for one that qualifies.
TEST_F(VrsFilter, CandidatesThatDoNotQualifyStayFloat) {
    lay_out();
    for (int s = 1; s <= 6; s++) {
        locked(s, SYS_GPS, 10.0 + s);
        P(l_.ib(s, 0), l_.ib(s, 0)) = 0.01;
    }
    rtk_->opt.arelmask = 0.3;
    rtk_->sat_status[0].slip[0] = 2;     // half cycle: not even the reference
    rtk_->sat_status[2].lock[0] = -1;    // locking again
    rtk_->sat_status[3].azel[1] = 0.29;  // below the mask
    rtk_->sat_status[4].vsat[0] = 0;     // not a candidate at all
    x_[l_.ib(6, 0)] = 0.0;               // no state: not a candidate
    std::vector<vrs::DdPair> pairs(81);
    EXPECT_EQ(vrs::ddmat(rtk_.get(), pairs.data()), 0);  // only satellite 2 qualifies
    const uint8_t want[] = {1, 2, 1, 1, 0, 0};
    for (int s = 1; s <= 6; s++) EXPECT_EQ(rtk_->sat_status[s - 1].fix[0], want[s - 1]) << s;
    rtk_->sat_status[3].azel[1] = 0.3;  // at the mask qualifies
    ASSERT_EQ(vrs::ddmat(rtk_.get(), pairs.data()), 1);
    // A pair holds state indices, not satellite numbers. Satellite 2 is the reference because
    // satellite 1 has a half-cycle slip.
    EXPECT_EQ(pairs[0].ref, l_.ib(2, 0));
    EXPECT_EQ(pairs[0].other, l_.ib(4, 0));
}

// Two GPS and two QZSS satellites give three pairs as one group, but only two as separate groups,
// since every group spends one satellite on its reference.
TEST_F(VrsFilter, QzssJoinsGpsOnlyInTheGpsQzsMode) {
    lay_out();
    locked(1, SYS_GPS, 10.0);
    locked(2, SYS_GPS, 12.0);
    locked(69, SYS_QZS, 14.0);
    locked(70, SYS_QZS, 16.0);
    std::vector<vrs::DdPair> pairs(81);
    rtk_->opt.qzsarmode = 2;
    EXPECT_EQ(vrs::ddmat(rtk_.get(), pairs.data()), 3);
    EXPECT_EQ(pairs[2].other, l_.ib(70, 0));
    // dd_group still returns a group for QZSS in mode 0, so it is ddmat that leaves these
    // satellites out, and their flag drops back to 0.
    rtk_->opt.qzsarmode = 0;
    EXPECT_EQ(vrs::ddmat(rtk_.get(), pairs.data()), 1);
    EXPECT_EQ(rtk_->sat_status[68].fix[0], 0);
    rtk_->opt.qzsarmode = 1;  // a group of its own
    EXPECT_EQ(vrs::ddmat(rtk_.get(), pairs.data()), 2);
    EXPECT_EQ(pairs[1].ref, l_.ib(69, 0));
}

// With the reference's variance 0 and independent others, the ambiguity covariance is diagonal,
// so a float value off by f in one double difference gives the ratio ((1 − f)/f)².
class RatioTest : public VrsFilter {
  protected:
    // Builds nb + 1 satellites whose double differences against satellite 1 are the integers 2, 3,
    // 4 and so on. Lowering satellite 2 by frac turns the first into 2 + frac and leaves the
    // others exact.
    void scene(int nb, double frac) {
        lay_out();
        locked(1, SYS_GPS, 100.0);
        for (int s = 2; s <= nb + 1; s++) {
            locked(s, SYS_GPS, 100.0 - s);
            P(l_.ib(s, 0), l_.ib(s, 0)) = 0.04;
        }
        x_[l_.ib(2, 0)] -= frac;
        for (int i = 0; i < 3; i++) x_[i] = 1000.0 * (i + 1), P(i, i) = 1.0;
    }
    // Solves the ratio formula for f: a ratio of 19 needs f = 1 / (1 + 4.359), about 0.187. Ratios
    // of 1 and above keep f at or below one half, so rounding still finds the intended integer.
    static double frac_for(double ratio) { return 1.0 / (1.0 + std::sqrt(ratio)); }
};

// The cases sit just below and just above the table values, 19.0 for two ambiguities and 2.12 for
// twenty, so a lookup with the wrong count would flip a result.
TEST_F(RatioTest, ThresholdFollowsTheNumberOfAmbiguities) {
    struct Case {
        int nb;
        double ratio;
        int want;
    } cases[] = {{2, 18.9, 0}, {2, 19.1, 2}, {20, 2.10, 0}, {20, 2.14, 20}};
    for (const auto& c : cases) {
        scene(c.nb, frac_for(c.ratio));
        EXPECT_EQ(resamb(), c.want) << c.nb << " " << c.ratio;
        EXPECT_NEAR(rtk_->sol.ratio, c.ratio, 1e-3);  // kept after a failed test too
    }
}

TEST_F(RatioTest, ExactIntegersAcceptWithoutRatioAndLargeRatiosAreCapped) {
    // Exact integers make the best candidate's residual zero, so no ratio can be formed; the fix
    // is accepted and the recorded ratio stays 0.
    scene(3, 0.0);
    EXPECT_EQ(resamb(), 3);
    EXPECT_EQ(rtk_->sol.ratio, 0.0f);
    EXPECT_EQ(xfix_[l_.ib(3, 0)], 97.0);

    scene(3, frac_for(1500.0));
    EXPECT_EQ(resamb(), 3);
    EXPECT_EQ(rtk_->sol.ratio, 999.9f);
    // The float double difference is 2 plus about 0.025 and is fixed to 2. Satellite 2 then
    // becomes 100 - 2 = 98, without the planted fraction.
    EXPECT_EQ(bias_[0], 2.0);
    // The reference keeps its float value; the others hang off it by the fixed integers.
    EXPECT_EQ(xfix_[l_.ib(1, 0)], 100.0);
    EXPECT_EQ(xfix_[l_.ib(2, 0)], 98.0);
    EXPECT_EQ(xfix_[l_.ib(4, 0)], 96.0);
}

TEST_F(RatioTest, MoreAmbiguitiesThanTheTableUseItsLastColumn) {
    scene(65, frac_for(1.50));  // 1.53 needed
    EXPECT_EQ(resamb(), 0);
    scene(65, frac_for(1.56));
    EXPECT_EQ(resamb(), 65);
}

// The pair code carries the reference satellite above bit 16, the other satellite from bit 8 and
// the signal in the low byte.
TEST_F(VrsFilter, PdopOfTheDoubleDifferenceRows) {
    lay_out();
    const int nx = rtk_->nx;
    std::vector<double> H(static_cast<size_t>(nx) * 5, 0.0);
    std::vector<uint32_t> codes(5);
    obs_record_t obs[4] = {};
    double azel[8] = {};
    for (int i = 0; i < 4; i++) {
        obs[i].sat = static_cast<uint8_t>(i + 1);
        rtk_->sat_status[i].vsat[0] = 1;
        azel[2 * i + 1] = 0.8;
    }
    rtk_->opt.refdop = 1;
    // With no rows there is no geometry to invert, and the function answers with 1000.
    EXPECT_EQ(vrs::ar_pdop(rtk_.get(), H.data(), azel, codes.data(), obs, 0.3, 4, 0), 1000.0);
    // Rows along the three axes (pairs 1-2, 1-3, 1-4 on L1 phase), one code row, one low row.
    for (int j = 0; j < 3; j++) {
        codes[j] = 1u << 16 | static_cast<uint32_t>(j + 2) << 8;
        // Each axis gets one row of weight 2, so the normal matrix is 4 on its diagonal, its
        // inverse 1/4, and the result the root of 3/4.
        H[j + static_cast<size_t>(j) * nx] = 2.0;
    }
    codes[3] = 1u << 16 | 2u << 8 | 16u;
    // The entry of 100 would shrink the first axis's share to almost nothing if code rows were
    // counted.
    H[0 + 3 * static_cast<size_t>(nx)] = 100.0;
    EXPECT_NEAR(vrs::ar_pdop(rtk_.get(), H.data(), azel, codes.data(), obs, 0.3, 4, 4), std::sqrt(0.75),
                1e-12);
    // An elevation equal to the mask is left out here, whereas ddmat admits a satellite exactly at
    // its own mask.
    azel[2 * 3 + 1] = 0.3;  // satellite 4 at the mask: its row leaves, the geometry is singular
    EXPECT_EQ(vrs::ar_pdop(rtk_.get(), H.data(), azel, codes.data(), obs, 0.3, 4, 4), 1000.0);
    rtk_->opt.refdop = 2;
    EXPECT_EQ(vrs::ar_pdop(rtk_.get(), H.data(), azel, codes.data(), obs, 0.3, 4, 4), 0.0);
}

TEST_F(VrsFilter, MeasurementVariance) {
    opt_.err[0] = 0.003;
    opt_.err[1] = 0.004;
    opt_.eratio[0] = 100.0;
    // The zero ratio for the second frequency forces the fallback to eratio[0], so L2 code is
    // expected with a factor of 100.
    opt_.eratio[1] = 0.0;
    opt_.frequency = 2;
    const double el = 0.5, s2 = std::sin(el) * std::sin(el);
    auto var = [&](double fact) { return fact * fact * (0.003 * 0.003 + 0.004 * 0.004 / s2); };
    // Baseline and age are given large values here and zero further down, since neither may change
    // the variance.
    EXPECT_DOUBLE_EQ(vrs::meas_error_var(SYS_GPS, el, 1e4, 5.0, 0, &opt_), var(1.0));
    EXPECT_DOUBLE_EQ(vrs::meas_error_var(SYS_GPS, el, 0.0, 0.0, 3, &opt_), var(100.0));  // eratio2 0
    EXPECT_DOUBLE_EQ(vrs::meas_error_var(SYS_GLO, el, 0.0, 0.0, 1, &opt_), var(1.5));
    EXPECT_DOUBLE_EQ(vrs::meas_error_var(SYS_SBAS, el, 0.0, 0.0, 2, &opt_), var(300.0));
    opt_.ionoopt = IONOOPT_IFLC;  // one frequency: component 1 is code
    // The 3 for the ionosphere-free combination multiplies the variance itself and is not squared
    // like the other factors.
    EXPECT_DOUBLE_EQ(vrs::meas_error_var(SYS_GPS, el, 0.0, 0.0, 1, &opt_), 3.0 * var(100.0));
}

// Each row of y holds L1 phase, L2 phase, L1 code and L2 code. Satellite 7 lacks its L2 phase at
// the rover, so its L2 code is rejected although that value is present.
TEST_F(VrsFilter, ResidualValidityAndEntryTests) {
    lay_out();
    const int nf = 2;
    // Observations 0-1 rover (satellites 3, 7), 2-3 base of the same satellites.
    double y[4 * 4] = {0.1, 0.2, 1.1, 1.2, 0.1, 0.0, 1.1, 1.2, 0.1, 0.2, 1.1, 1.2, 0.1, 0.2, 1.1, 1.2};
    const int iu[2] = {0, 1}, ir[2] = {2, 3}, sat[2] = {3, 7};
    EXPECT_EQ(vrs::zd_residuals_valid(iu, ir, 1, 0, nf, y), 1);
    EXPECT_EQ(vrs::zd_residuals_valid(iu, ir, 1, 1, nf, y), 0);  // no rover phase on L2
    EXPECT_EQ(vrs::zd_residuals_valid(iu, ir, 1, 3, nf, y), 0);  // code on L2 needs its phase
    EXPECT_EQ(vrs::zd_residuals_valid(iu, ir, 0, 3, nf, y), 1);
    EXPECT_EQ(vrs::zd_residuals_valid(iu, ir, -1, 0, nf, y), 0);

    obs_record_t obs[2] = {};
    obs[0].sat = 3;
    obs[1].sat = 7;
    rtk_->sat_status[2].sys = rtk_->sat_status[6].sys = SYS_GPS;
    int fq = -1, satout = 0, pos = 0, sysref = 0, syssat = 0;
    double lamref = 0, lamsat = 0;
    // Component 2 is L1 code, so the slot reported back is 0. Observation 1 is satellite 7, found
    // at list position 1.
    EXPECT_EQ(vrs::dd_entry_usable(rtk_.get(), obs, nav_.get(), y, nf, 2, 1, 0, 3, iu, ir, sat, &fq, 2,
                                   &satout, &pos, &sysref, &syssat, &lamref, &lamsat),
              1);
    EXPECT_EQ(satout, 7);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(fq, 0);
    EXPECT_EQ(lamsat, 0.19);
    EXPECT_EQ(vrs::dd_entry_usable(rtk_.get(), obs, nav_.get(), y, nf, 2, 1, 2, 3, iu, ir, sat, &fq, 2,
                                   &satout, &pos, &sysref, &syssat, &lamref, &lamsat),
              0);  // group 2 asked
    nav_->lam[2][0] = 0.0;
    EXPECT_EQ(vrs::dd_entry_usable(rtk_.get(), obs, nav_.get(), y, nf, 2, 1, 0, 3, iu, ir, sat, &fq, 2,
                                   &satout, &pos, &sysref, &syssat, &lamref, &lamsat),
              0);  // reference without L1

    int iu2[2][SAT_COUNT] = {}, ir2[2][SAT_COUNT] = {}, sat2[2][SAT_COUNT] = {};
    // Channel 1 lists satellite 7 alone, with its rover row 1 and base row 3. The reference is not
    // in the list, yet the entry passes, because residuals are checked only for the satellite
    // asked about.
    iu2[1][0] = 1, ir2[1][0] = 3, sat2[1][0] = 7;
    const int ns[2] = {0, 1};
    nav_->lam[2][0] = 0.19;
    EXPECT_EQ(vrs::dd_entry_usable_ch(rtk_.get(), obs, nav_.get(), y, nf, 0, 1, 0, 1, 3, iu2, ir2, sat2, &fq,
                                      ns, &satout, &pos, &sysref, &syssat, &lamref, &lamsat),
              1);
    // Channel 0 has length 0, so the satellite is not found there and pos reports -1.
    EXPECT_EQ(vrs::dd_entry_usable_ch(rtk_.get(), obs, nav_.get(), y, nf, 0, 1, 0, 0, 3, iu2, ir2, sat2, &fq,
                                      ns, &satout, &pos, &sysref, &syssat, &lamref, &lamsat),
              0);
    EXPECT_EQ(pos, -1);
}

TEST_F(VrsFilter, ZeroDifferenceResiduals) {
    opt_.ionoopt = IONOOPT_IFLC;
    opt_.frequency = 2;
    opt_.elmask = 0.0;
    const double rr[3] = {-3961904.9, 3348993.8, 3698211.8};
    // The satellite lies on the line from the Earth's centre through the receiver, four times as
    // far out, which puts it almost overhead and clear of the elevation mask.
    double rs[6] = {rr[0] * 4.0, rr[1] * 4.0, rr[2] * 4.0, 0, 0, 0};
    const double dts[2] = {1e-4, 0.0};
    const int svh[1] = {0};
    obs_record_t obs[1] = {};
    obs[0].time = {1800000000, 0.0};
    obs[0].sat = 5;
    obs[0].L[0] = 1.2e8, obs[0].L[1] = 9.0e7;
    obs[0].P[0] = 2.3e7, obs[0].P[1] = 2.3e7 + 3.0;
    // The filler 9 shows which entries are touched: with one slot only two belong to the
    // observation, so y[2] must survive.
    double y[4] = {9, 9, 9, 9}, e[3], azel[2];
    EXPECT_EQ(vrs::zdres(0, obs, 1, rs, dts, svh, nav_.get(), rr, &opt_, 0, y, e, azel), 1);
    // Only L1 with the ionosphere-free option: phase then code, sharing the modelled range.
    EXPECT_NE(y[0], 0.0);
    // Range, clock, troposphere and antenna terms are the same for phase and code and cancel,
    // leaving the raw phase in metres minus the code.
    EXPECT_NEAR(y[0] - y[1], 1.2e8 * 0.19 - 2.3e7, 1e-6);
    EXPECT_EQ(y[2], 9.0);
    const double zero[3] = {};
    // A position at the Earth's centre is refused, and the residuals are cleared even so, which
    // keeps values of an earlier call from being used.
    EXPECT_EQ(vrs::zdres(0, obs, 1, rs, dts, svh, nav_.get(), zero, &opt_, 0, y, e, azel), 0);
    EXPECT_EQ(y[0], 0.0);
}

TEST_F(VrsFilter, PhaseBiasReinitialisedOnTheRunningOffset) {
    lay_out();
    obs_record_t obs[3] = {};
    for (int i = 0; i < 3; i++) {
        obs[i].sat = static_cast<uint8_t>(i + 1);
        obs[i].L[0] = 1000.0;
        obs[i].P[0] = 100.0 + i;
    }
    // cp = 190 − P: 90, 89, 88. Running biases 400 and 450 cycles on satellites 1 and 2.
    x_[l_.ib(1, 0)] = 400.0;
    x_[l_.ib(2, 0)] = 450.0;
    // Plants a correlation between the bias and the position, which the restart has to remove.
    P(l_.ib(3, 0), 0) = 5.0;
    rtk_->opt.arlockcnt = 4;
    vrs::set_init_pb(rtk_.get(), nav_.get(), obs, 3, 0, 3);
    // The two running satellites give offsets of 14 and 3.5 m, on average 8.75 m, so the new bias
    // is (88 - 8.75) / 0.19, about 417.1 cycles. Satellite 3 adds nothing since its state is still
    // 0.
    const double offset = ((90.0 - 400.0 * 0.19) + (89.0 - 450.0 * 0.19)) / 2.0;
    EXPECT_DOUBLE_EQ(rtk_->bias_offset, offset);
    EXPECT_DOUBLE_EQ(x_[l_.ib(3, 0)], (88.0 - offset) / 0.19);
    EXPECT_EQ(P(l_.ib(3, 0), 0), 0.0);
    EXPECT_EQ(P(l_.ib(3, 0), l_.ib(3, 0)), opt_.std[0] * opt_.std[0]);
    EXPECT_EQ(rtk_->sat_status[2].lock[0], -4);
}

// The middle group is empty and must not shift the block after it. Unequal reference variances
// within the first group show which index supplies the off-diagonal value: 2 in row 1, 1 in row 0.
TEST_F(VrsFilter, DdcovBlocks) {
    const int nb[3] = {2, 0, 1};
    const double Ri[3] = {1, 2, 3}, Rj[3] = {10, 20, 30};
    double R[9];
    vrs::ddcov(nb, 3, Ri, Rj, 3, R);
    const double want[9] = {11, 2, 0, 1, 22, 0, 0, 0, 33};
    for (int i = 0; i < 9; i++) EXPECT_EQ(R[i], want[i]) << i;
}

TEST_F(VrsFilter, TroposphereStateDelayWithGradients) {
    opt_.tropopt = TROPOPT_ESTG;
    lay_out();
    // The second receiver's block is filled while the first stays zero, so reading the wrong block
    // would give no delay.
    const int t = l_.it(1, TROPOPT_ESTG);
    x_[t] = 0.2, x_[t + 1] = 0.01, x_[t + 2] = -0.02;
    const double pos[3] = {0.6, 2.4, 50.0}, azel[2] = {0.7, 0.5};
    double dtdx[3];
    double mw = 0.0;
    tropmapf({1800000000, 0}, pos, azel, &mw);
    const double cotz = 1.0 / std::tan(0.5), gn = mw * cotz * std::cos(0.7), ge = mw * cotz * std::sin(0.7);
    const double d = vrs::trop_state_delay({1800000000, 0}, pos, 1, azel, &rtk_->opt, x_.data(), dtdx);
    // The gradients scale the zenith delay instead of adding to it, which is why their partials
    // carry the factor 0.2 and the delay's own partial contains both gradients.
    EXPECT_NEAR(d, (mw + gn * 0.01 - ge * 0.02) * 0.2, 1e-12);
    EXPECT_NEAR(dtdx[1], gn * 0.2, 1e-12);
    EXPECT_NEAR(dtdx[0], mw + gn * 0.01 - ge * 0.02, 1e-12);
}

// ---- time update ----------------------------------------------------------------------------

class TimeUpdate : public VrsFilter {
  protected:
    void SetUp() override {
        // The base set-up has to run first, because it rewrites opt_ and would undo the values set
        // here.
        VrsFilter::SetUp();
        opt_.frequency = 2;
        opt_.arlockcnt = 3;
        opt_.aroutcnt = 5;
        // A power of two, so that the slip test can hit the threshold exactly without rounding.
        opt_.slipthres = 0.0625;
    }
    void rover(int n) {
        // Replaces the whole list, so phase jumps and loss-of-lock flags set on earlier
        // observations vanish.
        obs_.assign(n, obs_record_t{});
        for (int i = 0; i < n; i++) {
            obs_[i].sat = static_cast<uint8_t>(i + 1);
            obs_[i].L[0] = 1000.0 + i, obs_[i].L[1] = 800.0 + i;
            obs_[i].P[0] = obs_[i].P[1] = 100.0;
        }
    }
    std::vector<obs_record_t> obs_;
};

TEST_F(TimeUpdate, StaticRoverIsHeldAndTheVarianceResetAbove900Only) {
    lay_out();
    rtk_->sol.rr[0] = 1.0, rtk_->sol.rr[1] = 2.0, rtk_->sol.rr[2] = 3.0;
    vrs::udpos(rtk_.get(), 0.0);  // first epoch: from the single point solution
    EXPECT_EQ(x_[1], 2.0);
    EXPECT_EQ(P(0, 0), 900.0);
    x_[0] = 5.0;
    P(0, 1) = P(1, 0) = 3.0;
    vrs::udpos(rtk_.get(), 30.0);  // mean variance exactly 900, no process noise by default
    EXPECT_EQ(x_[0], 5.0);
    EXPECT_EQ(P(0, 0), 900.0);
    EXPECT_EQ(P(0, 1), 3.0);
    // The mean becomes (900 + 900 + 901.5) / 3 = 900.5, just above the limit, so the position is
    // taken from sol.rr again and its correlations are dropped.
    P(2, 2) = 901.5;
    vrs::udpos(rtk_.get(), 1.0);
    EXPECT_EQ(x_[0], 1.0);
    EXPECT_EQ(P(0, 1), 0.0);
    EXPECT_EQ(P(2, 2), 900.0);

    rtk_->opt.prn[5] = 0.1;  // horizontal noise now
    vrs::udpos(rtk_.get(), 4.0);
    // The noise is defined along local horizontal axes and rotated into Earth-fixed ones, which
    // spreads it over x, y and z but keeps the sum of the variances: 0.04 on each of two axes.
    EXPECT_NEAR(P(0, 0) + P(1, 1) + P(2, 2), 2700.0 + 2 * 0.01 * 4.0, 1e-9);
}

TEST_F(TimeUpdate, AdaptiveNoiseSkipsTheEpochThatInitialises) {
    lay_out();
    rtk_->opt.prnadpt = 1;
    rtk_->sol.rr[0] = rtk_->sol.rr[1] = rtk_->sol.rr[2] = 1e6;
    for (int i = 0; i < 3; i++) Q_[i + i * rtk_->nx] = 0.5;
    vrs::udpos(rtk_.get(), 2.0);
    EXPECT_EQ(P(0, 0), 900.0);
    // A variance of 10 avoids a reset at 900, so the growth to 11 is the planted 0.5 times 2 s.
    P(0, 0) = 10.0;
    vrs::udpos(rtk_.get(), 2.0);
    EXPECT_EQ(P(0, 0), 11.0);
}

TEST_F(TimeUpdate, SlipsFromIndicatorsAndGeometryFreeJumps) {
    lay_out();
    // With both wavelengths at 0.5, the geometry-free value moves by half the phase change: 0.125
    // cycles give exactly 0.0625, which is not yet a slip.
    nav_->lam[0][0] = nav_->lam[0][1] = 0.5;
    rover(2);
    vrs::udbias(rtk_.get(), 1.0, obs_.data(), 2, nav_.get());
    const double b = x_[l_.ib(1, 0)];
    ASSERT_NE(b, 0.0);
    rtk_->sat_status[0].lock[0] = 10;
    obs_[0].L[0] += 0.125;  // geometry-free 0.5·L1 − 0.5·L2 moves by exactly the threshold
    vrs::udbias(rtk_.get(), 1.0, obs_.data(), 2, nav_.get());
    EXPECT_EQ(rtk_->sat_status[0].slip[0], 0);
    EXPECT_EQ(rtk_->sat_status[0].lock[0], 10);
    // This jump is 0.125 m, twice the threshold. The geometry-free value cannot tell which
    // frequency slipped, so both slots are marked.
    obs_[0].L[0] += 0.25;
    vrs::udbias(rtk_.get(), 1.0, obs_.data(), 2, nav_.get());
    EXPECT_EQ(rtk_->sat_status[0].slip[0], 1);
    EXPECT_EQ(rtk_->sat_status[0].slip[1], 1);
    EXPECT_EQ(rtk_->sat_status[0].lock[0], -3);
    EXPECT_EQ(rtk_->sat_status[0].amb_reset[0], 1);

    // In contrast to the jump above, a loss-of-lock flag names its slot, so only slot 1 of
    // satellite 2 restarts.
    rtk_->sat_status[1].lock[1] = 10;
    obs_[1].LLI[1] = 2;  // half cycle only
    vrs::udbias(rtk_.get(), 1.0, obs_.data(), 2, nav_.get());
    EXPECT_EQ(rtk_->sat_status[1].slip[1], 1);
    EXPECT_EQ(rtk_->sat_status[1].slip[0], 0);
    EXPECT_EQ(rtk_->sat_status[1].lock[1], -3);
    EXPECT_EQ(rtk_->sat_status[1].amb_reset[1], 1);
    EXPECT_EQ(rtk_->sat_status[0].slip[0], 0);  // cleared at the start of every update
}

TEST_F(TimeUpdate, InstantaneousModeRestartsEveryBias) {
    opt_.armode = 2;
    lay_out();
    rover(3);
    vrs::udbias(rtk_.get(), 1.0, obs_.data(), 3, nav_.get());
    // Biases and lock counts are disturbed to prove that nothing carries over; the offset comes
    // out as 0 and each bias is again phase minus code over wavelength.
    for (int s = 1; s <= 3; s++) x_[l_.ib(s, 0)] += 7.0, rtk_->sat_status[s - 1].lock[0] = 9;
    x_[l_.ib(40, 0)] = 3.0;  // a satellite no longer seen
    vrs::udbias(rtk_.get(), 1.0, obs_.data(), 3, nav_.get());
    for (int s = 1; s <= 3; s++) {
        EXPECT_NEAR(x_[l_.ib(s, 0)], (1000.0 + s - 1) - 100.0 / 0.19, 1e-9) << s;
        EXPECT_EQ(rtk_->sat_status[s - 1].lock[0], -3);
        EXPECT_EQ(rtk_->sat_status[s - 1].amb_reset[0], 1);
    }
    EXPECT_EQ(x_[l_.ib(40, 0)], 0.0);
}

TEST_F(TimeUpdate, OutageClearsAndOffsetIsTheLastSlots) {
    lay_out();
    rover(2);
    vrs::udbias(rtk_.get(), 1.0, obs_.data(), 2, nav_.get());
    // Move slot 1's running biases so its offset differs from slot 0's.
    x_[l_.ib(1, 1)] -= 2.0;
    // Lowering slot 1 by 2 and 4 cycles gives it a mean offset of 3 cycles, while slot 0 stays at
    // 0. bias_offset keeps the value of the slot handled last.
    x_[l_.ib(2, 1)] -= 4.0;
    rtk_->sat_status[0].outc[0] = 0;
    obs_.push_back(obs_[0]);
    // Satellite 3 has no running bias yet, so this epoch has to start one on the offset of the
    // other two.
    obs_[2].sat = 3;
    vrs::udbias(rtk_.get(), 1.0, obs_.data(), 3, nav_.get());
    EXPECT_NEAR(rtk_->bias_offset, 3.0 * 0.19, 1e-9);
    EXPECT_DOUBLE_EQ(P(l_.ib(1, 0), l_.ib(1, 0)), opt_.std[0] * opt_.std[0] + opt_.prn[0] * opt_.prn[0]);

    x_[l_.ib(9, 0)] = 1.0;
    rtk_->sat_status[8].outc[0] = 4;  // becomes 5: an outage of exactly aroutcnt epochs is kept
    rtk_->sat_status[8].lock[0] = 8;
    vrs::udbias(rtk_.get(), 1.0, obs_.data(), 3, nav_.get());
    EXPECT_EQ(x_[l_.ib(9, 0)], 1.0);
    EXPECT_EQ(rtk_->sat_status[8].lock[0], 8);
    vrs::udbias(rtk_.get(), 1.0, obs_.data(), 3, nav_.get());  // 6, above 5
    EXPECT_EQ(x_[l_.ib(9, 0)], 0.0);
    // Clearing after an outage also sends the lock count back to -arlockcnt, so a returning
    // satellite has to requalify.
    EXPECT_EQ(rtk_->sat_status[8].lock[0], -3);
}

TEST_F(TimeUpdate, IonosphereDecaysAndAdaptiveNoiseIsClamped) {
    opt_.ionoopt = 9;
    opt_.tconstiono = 100.0;
    opt_.prn[1] = 0.01;
    opt_.prn[7] = 0.05;
    lay_out();
    const int j1 = l_.ii(1), j2 = l_.ii(2);
    x_[0] = x_[1] = x_[2] = 1e6;
    for (int i = 0; i < 3; i++) P(i, i) = 1.0;
    x_[j1] = 2.0, x_[j2] = 1.0;
    P(j1, j1) = 0.5, P(j1, j2) = P(j2, j1) = 0.1, P(0, j1) = P(j1, 0) = 0.2;
    vrs::udpos(rtk_.get(), 10.0);
    // Over 10 s with a time constant of 100 s the states shrink by about 0.905. Covariances
    // between two ionosphere states take the factor twice, those with the position once.
    const double d = std::exp(-0.1);
    EXPECT_NEAR(x_[j1], 2.0 * d, 1e-15);
    EXPECT_NEAR(P(j1, j1), 0.5 * d * d, 1e-15);
    EXPECT_NEAR(P(j1, j2), 0.1 * d * d, 1e-15);
    EXPECT_NEAR(P(0, j1), 0.2 * d, 1e-15);
    EXPECT_NEAR(P(j1, 0), 0.2 * d, 1e-15);

    rover(3);
    Q_[j1 + j1 * static_cast<size_t>(rtk_->nx)] = 1.0;   // above prnionomax² 0.0025
    Q_[j2 + j2 * static_cast<size_t>(rtk_->nx)] = 1e-6;  // below prniono² 1e-4
    const double p1 = P(j1, j1), p2 = P(j2, j2);
    vrs::udion(rtk_.get(), 2.0, obs_.data(), 3);
    EXPECT_DOUBLE_EQ(P(j1, j1), p1 + 0.0025 * 2.0);
    EXPECT_DOUBLE_EQ(P(j2, j2), p2 + 1e-4 * 2.0);
    // The clamped value is written back to Q, not merely used for this step.
    EXPECT_DOUBLE_EQ(Q_[j1 + j1 * static_cast<size_t>(rtk_->nx)], 0.0025);
    const int j3 = l_.ii(3);
    // The starting value is small but not zero, because a zero state would count as not running.
    EXPECT_EQ(x_[j3], 1e-6);  // initialised
    EXPECT_EQ(P(j3, j3), opt_.std[1] * opt_.std[1]);

    // Six missed epochs exceed aroutcnt = 5, so the state is dropped; the empty observation list
    // keeps it from being started again in the same call.
    rtk_->sat_status[0].outc[0] = 6;
    vrs::udion(rtk_.get(), 2.0, obs_.data(), 0);
    EXPECT_EQ(x_[j1], 0.0);
}

TEST_F(TimeUpdate, TheIonosphereOfAnUnfixedFloatWalksAtLeastNearTheDefaults) {
    // As in PPP-RTK: an unfixed satellite's ionosphere walks at least kFloatIonoNoise until the fix
    // holds, a fixed one's at the profile's 0.2 mm/sqrt(s).
    opt_.ionoopt = IONOOPT_EST;
    opt_.tconstiono = 0.0;
    opt_.prn[1] = 0.0002;
    opt_.arminfix = 5;
    lay_out();
    rover(2);
    vrs::udion(rtk_.get(), 1.0, obs_.data(), 2);  // starts both states
    const int j1 = l_.ii(1), j2 = l_.ii(2);
    const double p1 = P(j1, j1), p2 = P(j2, j2);
    // Flag 1 marks a satellite that stayed float and gets the higher noise floor, flag 2 a fixed
    // one that keeps the configured 0.0002.
    rtk_->sat_status[0].fix[0] = 1;
    rtk_->sat_status[1].fix[0] = 2;
    vrs::udion(rtk_.get(), 30.0, obs_.data(), 2);
    const double c1 = std::cos(rtk_->sat_status[0].azel[1]) * kFloatIonoNoise;
    const double c2 = std::cos(rtk_->sat_status[1].azel[1]) * 0.0002;
    EXPECT_NEAR(P(j1, j1) - p1, c1 * c1 * 30.0, 1e-15);
    EXPECT_NEAR(P(j2, j2) - p2, c2 * c2 * 30.0, 1e-15);
    // The count reaches arminfix, and the floor is lifted even for satellite 1, whose flag is
    // still 1.
    rtk_->fix_epochs = 5;  // the fix holds
    const double q1 = P(j1, j1);
    vrs::udion(rtk_.get(), 30.0, obs_.data(), 2);
    EXPECT_NEAR(P(j1, j1) - q1, std::pow(std::cos(rtk_->sat_status[0].azel[1]) * 0.0002, 2) * 30.0, 1e-15);
}

TEST_F(TimeUpdate, TroposphereOfBothReceivers) {
    opt_.tropopt = TROPOPT_EST;
    lay_out();
    // The first call only starts the states, so the variance equals the initial one exactly; the
    // process noise appears with the second call.
    vrs::udtrop(rtk_.get(), 5.0);
    const int t0 = l_.it(0, TROPOPT_EST), t1 = l_.it(1, TROPOPT_EST);
    EXPECT_EQ(x_[t0], 0.15);
    EXPECT_EQ(x_[t1], 0.15);
    EXPECT_EQ(P(t1, t1), opt_.std[2] * opt_.std[2]);
    vrs::udtrop(rtk_.get(), 5.0);
    EXPECT_DOUBLE_EQ(P(t1, t1), opt_.std[2] * opt_.std[2] + opt_.prn[2] * opt_.prn[2] * 5.0);
}

TEST_F(TimeUpdate, GlonassReceiverBiasTakesTheFixedValueOnceFixed) {
    opt_.gloarmode = 2;
    opt_.navsys = SYS_GPS | SYS_GLO;
    opt_.arminfix = 2;
    lay_out();
    rover(0);
    vrs::udstate(rtk_.get(), obs_.data(), 0, nav_.get());
    const int j = l_.il();
    EXPECT_EQ(x_[j], 1e-6);
    rtk_->fix_epochs = 5;
    rtk_->sol.ratio = 10.0f;
    xa_[j] = 0.7;
    // P_fix covers just the n_fix states ahead of the phase biases, so its stride is n_fix and not
    // nx.
    Pa_[j + j * static_cast<size_t>(rtk_->n_fix)] = 0.02;
    vrs::udrcvbias(rtk_.get(), 1.0);
    // Before the fix the state sat at its small starting value; now both value and variance are
    // taken from the fixed solution.
    EXPECT_EQ(x_[j], 0.7);
    EXPECT_EQ(P(j, j), 0.02);
}

}  // namespace
}  // namespace korvane::clas
