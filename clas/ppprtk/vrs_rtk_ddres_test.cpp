#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/trace.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/ppprtk/ppp_rtk.h"
#include "clas/ppprtk/vrs_rtk.h"
#include "tests/support/engine_trace.h"

namespace korvane::clas {
namespace {

constexpr double kLam = 0.19;

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// Rover and base observations of both correction channels with hand-set zero-difference
// residuals, and a filter state laid out for the options.
class VrsDdres : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_state_reset();
        resetsysopts();
        getsysopts(&opt_, nullptr, nullptr);
        opt_.posmode = PMODE_VRS_RTK;
        opt_.frequency = 1;
        opt_.ionoopt = IONOOPT_OFF;
        opt_.tropopt = TROPOPT_OFF;
        nav_ = std::make_unique<nav_data_t>();
        for (auto& lam : nav_->lam) lam[0] = lam[1] = lam[2] = kLam;
    }
    void TearDown() override { trace_.reset(); }

    // A table test's next case: no engine memory and no observations from the case before.
    void start_again() {
        engine_state_reset();
        rov_.clear();
        rov_res_.clear();
        rov_el_.clear();
        bases_[0].clear();
        base_res_[0].clear();
    }

    void lay_out() {
        rtk_ = std::make_unique<rtk_state_t>();
        rtk_->opt = opt_;
        l_ = vrs::layout(opt_);
        rtk_->nx = l_.nx();
        x_.assign(rtk_->nx, 0.0);
        P_.assign(static_cast<size_t>(rtk_->nx) * rtk_->nx, 0.0);
        rtk_->x = x_.data();
        rtk_->P = P_.data();
        rtk_->rb[0] = 6378137.0;
        for (auto& ss : rtk_->sat_status) ss.sys = SYS_GPS;
        xs_.assign(rtk_->nx, 0.0);
        xs_[0] = 6378137.0 + 10.0;
    }

    // Residuals: phase then code per frequency (nf of each).
    void rover(int sat, double el, std::vector<double> res) {
        obs_record_t o{};
        o.sat = static_cast<uint8_t>(sat);
        o.rcv = 1;
        o.L[0] = 100.0 + sat;
        o.P[0] = 10.0 + sat;
        rov_.push_back(o);
        rov_res_.push_back(res);
        rov_el_.push_back(el);
    }
    void base(int ch, int sat, std::vector<double> res, int facility) {
        obs_record_t o{};
        o.sat = static_cast<uint8_t>(sat);
        o.rcv = static_cast<uint8_t>(2 + ch);
        o.facility = facility;
        bases_[ch].push_back(o);
        base_res_[ch].push_back(res);
    }

    // Puts the observations in line and builds the common lists.
    void assemble() {
        const int nf = vrs::frequencies(opt_);
        obs_.clear();
        y_.clear();
        e_.clear();
        azel_.clear();
        for (size_t i = 0; i < rov_.size(); i++) {
            obs_.push_back(rov_[i]);
            for (int k = 0; k < 2 * nf; k++) y_.push_back(rov_res_[i][k]);
            const double el = rov_el_[i];
            e_.insert(e_.end(), {std::cos(el), 0.1 * i, std::sin(el)});
            azel_.insert(azel_.end(), {0.0, el});
        }
        nu_ = static_cast<int>(rov_.size());
        for (int ch = 0; ch < 2; ch++) {
            for (size_t i = 0; i < bases_[ch].size(); i++) {
                obs_.push_back(bases_[ch][i]);
                for (int k = 0; k < 2 * nf; k++) y_.push_back(base_res_[ch][i][k]);
                e_.insert(e_.end(), {0.0, 0.0, 1.0});
                azel_.insert(azel_.end(), {0.0, 1.0});
            }
        }
        int offset = nu_;
        for (int ch = 0; ch < 2; ch++) {
            ns_[ch] = 0;
            for (int k = 0; k < SAT_COUNT; k++) sat_[ch][k] = iu_[ch][k] = ir_[ch][k] = -1;
            for (int i = 0; i < nu_; i++) {
                for (size_t b = 0; b < bases_[ch].size(); b++) {
                    if (bases_[ch][b].sat != rov_[i].sat) continue;
                    sat_[ch][ns_[ch]] = rov_[i].sat;
                    iu_[ch][ns_[ch]] = i;
                    ir_[ch][ns_[ch]] = offset + static_cast<int>(b);
                    ns_[ch]++;
                }
            }
            offset += static_cast<int>(bases_[ch].size());
        }
        const int ny = (ns_[0] + ns_[1]) * 2 * nf + 2;
        v_.assign(ny, 0.0);
        H_.assign(static_cast<size_t>(ny) * rtk_->nx, 0.0);
        R_.assign(static_cast<size_t>(ny) * ny, 0.0);
        codes_.assign(ny, 0);
    }

    enum Op { kUpdate, kPostfit, kFixed };
    int run(Op op, int pass, int stage = 3, bool with_h = true) {
        const double dt[2] = {0.0, 0.0};
        double* H = with_h ? H_.data() : nullptr;
        switch (op) {
            case kUpdate:
                return vrs::ddres(rtk_.get(), nav_.get(), dt, xs_.data(), obs_.data(), nu_, sat_, y_.data(),
                                  e_.data(), azel_.data(), iu_, ir_, ns_, v_.data(), H, R_.data(),
                                  codes_.data(), pass);
            case kPostfit:
                return vrs::ddres_postfit(rtk_.get(), nav_.get(), dt, xs_.data(), obs_.data(), nu_, sat_,
                                          y_.data(), e_.data(), azel_.data(), iu_, ir_, ns_, v_.data(), H,
                                          R_.data(), codes_.data(), pass);
            case kFixed:
                return vrs::ddres_fixed(rtk_.get(), nav_.get(), dt, xs_.data(), obs_.data(), nu_, sat_,
                                        y_.data(), e_.data(), azel_.data(), iu_, ir_, ns_, v_.data(), H,
                                        R_.data(), codes_.data(), pass, stage);
        }
        return -1;
    }

    void trace_on() { trace_.emplace(5); }
    std::string trace_text() { return trace_->text(); }

    static uint32_t code(int ref, int other, bool is_code, int f) {
        return (static_cast<uint32_t>(ref) << 16) | (static_cast<uint32_t>(other) << 8) |
               (is_code ? 16u : 0u) | static_cast<uint32_t>(f);
    }
    double H(int row, int col) const { return H_[static_cast<size_t>(row) * rtk_->nx + col]; }
    double R(int i, int j, int nv) const { return R_[i + static_cast<size_t>(j) * nv]; }
    VrsDdTables& tables() { return engine_state().positioning.vrs_dd; }

    proc_options_t opt_{};
    vrs::Layout l_;
    std::unique_ptr<rtk_state_t> rtk_;
    std::unique_ptr<nav_data_t> nav_;
    std::vector<double> x_, P_, xs_;
    std::vector<obs_record_t> rov_, bases_[2], obs_;
    std::vector<std::vector<double>> rov_res_, base_res_[2];
    std::vector<double> rov_el_;
    std::vector<double> y_, e_, azel_, v_, H_, R_;
    std::vector<uint32_t> codes_;
    int nu_ = 0;
    int sat_[2][SAT_COUNT] = {}, iu_[2][SAT_COUNT] = {}, ir_[2][SAT_COUNT] = {}, ns_[2] = {};
    std::optional<testsupport::TraceCapture> trace_;
};

TEST_F(VrsDdres, OneChannelResidualsRowsCovarianceAndMarks) {
    lay_out();
    rover(5, 0.5, {10.0, 50.0});
    rover(7, 1.0, {20.0, 60.0});
    rover(9, 0.8, {30.0, 0.0});  // no code residual: phase only
    base(0, 5, {1.0, 5.0}, 3);
    base(0, 7, {2.0, 6.0}, 3);
    base(0, 9, {4.0, 7.0}, 3);
    assemble();
    xs_[l_.ib(7, 0)] = 1.0;
    xs_[l_.ib(5, 0)] = 2.0;

    const int nv = run(kUpdate, 0);
    ASSERT_EQ(nv, 3);
    // The highest satellite (7) is the reference of both phase and code.
    EXPECT_EQ(codes_[0], code(7, 5, false, 0));
    EXPECT_EQ(codes_[1], code(7, 9, false, 0));
    EXPECT_EQ(codes_[2], code(7, 5, true, 0));
    EXPECT_NEAR(v_[0], (20.0 - 2.0) - (10.0 - 1.0) - (kLam * 1.0 - kLam * 2.0), 1e-12);
    EXPECT_NEAR(v_[1], (20.0 - 2.0) - (30.0 - 4.0) - kLam * 1.0, 1e-12);
    EXPECT_NEAR(v_[2], (60.0 - 6.0) - (50.0 - 5.0), 1e-12);

    // Geometry rows: satellite minus reference line of sight; phase bias ±λ; code rows no bias.
    EXPECT_NEAR(H(0, 0), std::cos(0.5) - std::cos(1.0), 1e-12);
    EXPECT_NEAR(H(0, 2), std::sin(0.5) - std::sin(1.0), 1e-12);
    EXPECT_EQ(H(0, l_.ib(7, 0)), kLam);
    EXPECT_EQ(H(0, l_.ib(5, 0)), -kLam);
    EXPECT_EQ(H(2, l_.ib(7, 0)), 0.0);

    // The reference's variance couples the pairs of one block; the code block carries the factor
    // of index 1 even though it is the first frequency's code.
    const double dtz[2] = {0.0, 0.0};
    const double ri = vrs::meas_error_var(SYS_GPS, 1.0, 0.0, dtz[0], 0, &opt_);
    const double rj5 = vrs::meas_error_var(SYS_GPS, 0.5, 0.0, 0.0, 0, &opt_);
    EXPECT_NEAR(R(0, 1, nv), ri, 1e-15);
    EXPECT_NEAR(R(0, 0, nv), ri + rj5, 1e-15);
    EXPECT_EQ(R(0, 2, nv), 0.0);
    const double rc = 2.7065556711758583 * (vrs::meas_error_var(SYS_GPS, 1.0, 0.0, 0.0, 1, &opt_) +
                                            vrs::meas_error_var(SYS_GPS, 0.5, 0.0, 0.0, 1, &opt_));
    EXPECT_NEAR(R(2, 2, nv), rc, 1e-12);

    EXPECT_EQ(rtk_->sat_status[4].vsat[0], 1);
    EXPECT_EQ(rtk_->sat_status[6].vsat[0], 1);
    EXPECT_NEAR(rtk_->sat_status[4].phase_resid[0], v_[0], 1e-12);
    EXPECT_NEAR(rtk_->sat_status[4].code_resid[0], v_[2], 1e-12);
    EXPECT_EQ(tables().refsat_prev[0][0], 7);
    EXPECT_EQ(tables().dd_channel[0][6], 2);
    EXPECT_EQ(tables().dd_channel[0][4], 0);
    EXPECT_EQ(tables().dd_channel[0][10], -1);

    // The fixed-state form without H fills the same and leaves H alone.
    const std::vector<double> v_first(v_.begin(), v_.begin() + nv);
    std::fill(H_.begin(), H_.end(), 42.0);
    EXPECT_EQ(run(kFixed, 0, 3, false), nv);
    for (int i = 0; i < nv; i++) EXPECT_EQ(v_[i], v_first[i]);
    for (double h : H_) ASSERT_EQ(h, 42.0);
}

TEST_F(VrsDdres, ReferenceChoice) {
    struct Case {
        const char* name;
        bool qzs_excluded;
    };
    for (const Case& c :
         {Case{"equal elevations take the later", false}, Case{"qzss never the reference", true}}) {
        SCOPED_TRACE(c.name);
        start_again();
        opt_.qzsarmode = c.qzs_excluded ? 2 : 1;
        opt_.posopt[POSOPT_NO_QZS_REFERENCE] = c.qzs_excluded ? 1 : 0;
        lay_out();
        rtk_->sat_status[40].sys = SYS_QZS;
        rover(3, 0.7, {1.0, 2.0});
        rover(41, c.qzs_excluded ? 1.2 : 0.3, {1.0, 2.0});
        rover(8, 0.7, {1.0, 2.0});
        for (int s : {3, 41, 8}) base(0, s, {0.5, 1.0}, 1);
        assemble();
        const int nv = run(kUpdate, 0);
        // With qzsarmode 2 QZSS joins the GPS group; with posopt9 it is never the reference.
        ASSERT_EQ(nv, c.qzs_excluded ? 4 : 2);
        EXPECT_EQ(codes_[0] >> 16, 8u);
    }
}

// A fix that left out satellite 7, the highest: its float bias no longer fits the fixed position,
// and as the phase reference it would enter every difference of the group.
TEST_F(VrsDdres, SecondCheckOfAFixTakesItsPhaseReferencesAmongTheFixed) {
    struct Case {
        const char* name;
        Op op;
        int stage;
        bool others_fixed;
        int phase_ref;
    };
    for (const Case& c :
         {Case{"the update", kUpdate, 0, true, 7}, Case{"the first check", kFixed, 3, true, 7},
          Case{"the second check", kFixed, 4, true, 9}, Case{"no satellite fixed", kFixed, 4, false, 7}}) {
        SCOPED_TRACE(c.name);
        start_again();
        lay_out();
        rover(5, 0.5, {10.0, 50.0});
        rover(7, 1.0, {20.0, 60.0});
        rover(9, 0.8, {30.0, 70.0});
        for (int s : {5, 7, 9}) base(0, s, {1.0, 5.0}, 3);
        assemble();
        for (int s : {5, 9}) rtk_->sat_status[s - 1].fix[0] = c.others_fixed ? 2 : 1;
        run(kUpdate, 0);
        const VrsDdTables before = tables();
        const int nv = run(c.op, 0, c.stage);
        ASSERT_EQ(nv, 4);
        EXPECT_EQ(codes_[0], code(c.phase_ref, 5, false, 0));
        EXPECT_EQ(codes_[1], code(c.phase_ref, c.phase_ref == 7 ? 9 : 7, false, 0));
        EXPECT_EQ(codes_[2] >> 16, 7u);  // the codes keep the highest
        if (c.stage == 4) {
            // The next update tells reference and channel moves against its own picture.
            EXPECT_EQ(std::memcmp(&before, &tables(), sizeof before), 0);
        }
    }
}

TEST_F(VrsDdres, CodeNeedsThePhaseOfItsFrequencyAlsoForTheReference) {
    lay_out();
    rover(5, 0.5, {10.0, 50.0});
    rover(7, 1.0, {0.0, 60.0});  // highest, but without phase
    rover(9, 0.8, {30.0, 70.0});
    for (int s : {5, 7, 9}) base(0, s, {1.0, 5.0}, 3);
    assemble();
    const int nv = run(kUpdate, 0);
    ASSERT_EQ(nv, 2);
    EXPECT_EQ(codes_[0], code(9, 5, false, 0));
    EXPECT_EQ(codes_[1], code(9, 5, true, 0));
}

TEST_F(VrsDdres, RepeatedPassExcludesTheFirstReferenceAndAllAfterIt) {
    lay_out();
    rover(5, 0.5, {10.0, 50.0});
    rover(7, 1.0, {20.0, 60.0});
    rover(9, 0.8, {30.0, 70.0});
    for (int s : {5, 7, 9}) base(0, s, {1.0, 5.0}, 3);
    assemble();
    ASSERT_EQ(run(kUpdate, 0), 4);
    trace_on();
    // Pass 1: 7 excluded, and 9 after it in the rover order too: 5 is the only candidate.
    const int nv = run(kUpdate, 1);
    const std::string text = trace_text();
    ASSERT_EQ(nv, 4);
    EXPECT_EQ(codes_[0] >> 16, 5u);
    EXPECT_NE(text.find("refsat changed"), std::string::npos);
    EXPECT_NE(text.find("sat= 7 ->  5"), std::string::npos) << text;
    EXPECT_EQ(tables().refsat_iter[0][0][0], 7);
    EXPECT_EQ(tables().refsat_iter[0][1][0], 5);

    // Pass 2 excludes both; 5 comes first, so nothing is left and rows 0 and 1 stay.
    EXPECT_EQ(run(kFixed, 2), 0);
    EXPECT_EQ(tables().refsat_iter[0][0][0], 7);
    EXPECT_EQ(tables().refsat_iter[0][1][0], 5);

    // A group whose first-pass reference came first in rover order has no reference in pass 1.
    engine_state_reset();
    rov_el_[0] = 1.5;
    assemble();
    ASSERT_EQ(run(kUpdate, 0), 4);
    EXPECT_EQ(codes_[0] >> 16, 5u);
    EXPECT_EQ(run(kUpdate, 1), 0);

    // The third row keeps a pass-2 reference.
    engine_state_reset();
    rov_el_ = {0.5, 1.0, 0.8};
    assemble();
    tables().refsat_iter[0][0][0] = 9;
    tables().refsat_iter[0][1][0] = 3;
    ASSERT_GT(run(kFixed, 2), 0);
    EXPECT_EQ(tables().refsat_iter[0][2][0], 7);
    EXPECT_EQ(tables().refsat_iter[0][0][0], 9);
    EXPECT_EQ(tables().refsat_iter[0][1][0], 3);
}

TEST_F(VrsDdres, MergeWithAnEmptySecondChannelFormsEverythingInChannelZero) {
    opt_.l6mrg = 1;
    lay_out();
    rover(5, 0.5, {10.0, 50.0});
    rover(7, 1.0, {20.0, 60.0});
    rover(9, 0.8, {30.0, 70.0});
    for (int s : {5, 7, 9}) base(0, s, {1.0, 5.0}, 3);
    assemble();
    trace_on();
    const int nv = run(kUpdate, 0);
    const std::string text = trace_text();
    ASSERT_EQ(nv, 4);
    EXPECT_EQ(codes_[0] >> 16, 7u);
    EXPECT_EQ(tables().dd_channel[0][4], 0);
    // One line per rover observation scanned in each of the two blocks.
    EXPECT_EQ(
        count_of(text, "even though it is a clas 2ch case, refsat is selected from one side ch.(ch=0)."), 6u);
    // The first call counts every channel-0 satellite as unchanged (the previous picture is all 0).
    EXPECT_EQ(count_of(text, "set initial states of phase-bias"), 0u);
}

class VrsDdresTwoChannels : public VrsDdres {
  protected:
    // 5 and 9 in both channels, 11 only in channel 1, 13 only in channel 0; 7 highest, in both.
    void scene(int facility1) {
        opt_.l6mrg = 1;
        lay_out();
        rover(5, 0.5, {10.0, 50.0});
        rover(7, 1.0, {20.0, 60.0});
        rover(9, 0.8, {30.0, 70.0});
        rover(11, 0.6, {40.0, 80.0});
        rover(13, 0.4, {45.0, 85.0});
        for (int s : {5, 7, 9, 13}) base(0, s, {1.0, 5.0}, 3);
        for (int s : {5, 7, 9, 11}) base(1, s, {2.0, 6.0}, facility1);
        assemble();
    }
    int channel_of(int sat) { return tables().dd_channel[0][sat - 1]; }
};

TEST_F(VrsDdresTwoChannels, DifferentFacilitiesReinitialiseBiasesOnChannelMovesInTheUpdateOnly) {
    scene(4);
    trace_on();
    ASSERT_EQ(run(kUpdate, 0), 8);
    std::string text = trace_text();
    // Both lists are as long: channel 0 is preferred; 11 falls back to channel 1, new there.
    EXPECT_EQ(channel_of(7), 2);
    EXPECT_EQ(channel_of(5), 0);
    EXPECT_EQ(channel_of(13), 0);
    EXPECT_EQ(channel_of(11), 1);
    EXPECT_EQ(count_of(text, "set initial states of phase-bias"), 1u);
    EXPECT_NE(text.find("sat=11"), std::string::npos);
    // 11's pair takes the reference from channel 1 too: (20-2) - (40-2).
    EXPECT_NEAR(v_[2], (20.0 - 2.0) - (40.0 - 2.0), 1e-12);

    // Neither the post-fit nor the fixed check at stage 3 re-initialises, the update does.
    for (Op op : {kPostfit, kFixed, kUpdate}) {
        // 5 loses its channel-0 phase and moves to channel 1.
        y_[nu_ * 2] = 0.0;
        trace_on();
        run(op, 0);
        text = trace_text();
        EXPECT_EQ(channel_of(5), 1);
        EXPECT_EQ(count_of(text, "set initial states of phase-bias"), op == kUpdate ? 1u : 0u) << op;
        EXPECT_EQ(count_of(text, "dd_res sati"), op == kUpdate ? 8u : 0u) << op;
        // Back to channel 0 for the next round.
        assemble();
        run(kPostfit, 0);
        EXPECT_EQ(channel_of(5), 0);
    }
}

TEST_F(VrsDdresTwoChannels, OneFacilityTakesTheReferenceFromItsChannelAndNeverReinitialises) {
    scene(3);
    // Channel 0 loses the reference's phase: 7 is still the reference, from channel 1.
    y_[(nu_ + 1) * 2] = 0.0;
    trace_on();
    const int nv = run(kUpdate, 0);
    const std::string text = trace_text();
    ASSERT_GT(nv, 0);
    EXPECT_EQ(codes_[0] >> 16, 7u);
    EXPECT_NE(text.find("refsatch:1"), std::string::npos);
    EXPECT_NEAR(v_[0], (20.0 - 2.0) - (10.0 - 1.0), 1e-12);
    EXPECT_EQ(channel_of(11), 1);
    EXPECT_EQ(count_of(text, "set initial states of phase-bias"), 0u);
}

TEST_F(VrsDdresTwoChannels, DifferentFacilitiesWithoutACommonReferenceUseOneSide) {
    scene(4);
    // No satellite is usable in both channels on the phase: the second scan picks 7 from channel 0.
    for (int k = 0; k < 4; k++) y_[(nu_ + 4 + k) * 2] = 0.0;
    trace_on();
    const int nv = run(kUpdate, 0);
    const std::string text = trace_text();
    ASSERT_GT(nv, 0);
    EXPECT_EQ(codes_[0] >> 16, 7u);
    EXPECT_NE(text.find("one side ch.(ch=0)"), std::string::npos);
    EXPECT_EQ(channel_of(11), -1);
}

}  // namespace
}  // namespace korvane::clas
