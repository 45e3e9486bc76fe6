#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/numbering.h"
#include "clas/cssr/cssr_select.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/test_options.h"
#include "clas/ppprtk/ppp_rtk.h"

namespace korvane::clas {
namespace {

constexpr double kLam[3] = {0.190293672798365, 0.244210213424568, 0.254828048790854};
constexpr int kNf = 2;

struct Freer {
    void operator()(rtk_state_t* r) const {
        rtkfreeppprtk(r);
        delete r;
    }
};

// Four GPS satellites with zero-difference residuals on both channels; each test clears what it
// wants missing.
class PppRtkDdres : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_state_reset();
        opt_ = bare_ppp_rtk_options(kNf);
        nav_ = std::make_unique<nav_data_t>();
        for (auto& lam : nav_->lam) {
            for (int f = 0; f < 3; f++) lam[f] = kLam[f];
        }
        const double el[] = {0.5, 0.9, 0.9, 0.3};  // satellites 2 and 3 share the highest elevation
        for (int j = 0; j < 4; j++) {
            obs_[j].time = {1700000000, 0.0};
            obs_[j].sat = static_cast<uint8_t>(j + 1);
            azel_[2 * j + 1] = el[j];
            for (int t = 0; t < 3; t++) e_[3 * j + t] = (t == j % 3 ? 1.0 : 0.0);
            for (int c = 0; c < 2; c++) {
                for (int k = 0; k < 2 * kNf; k++) y_[c][2 * kNf * j + k] = 10.0 * (c + 1) + j + 0.1 * k;
                for (int ch = 0; ch < 2; ch++) nav_->ssr_ch[ch][j].t0[SSR_CLOCK] = obs_[j].time;
            }
        }
    }
    void TearDown() override { engine_state_reset(); }

    void make() {
        rtk_.reset(new rtk_state_t{});
        rtkinitppprtk(rtk_.get(), &opt_);
        for (int s = 1; s <= SAT_COUNT; s++) rtk_->sat_status[s - 1].sys = sat_system_of(s, nullptr);
        x_.assign(rtk_->nx, 0.0);
        x_[0] = -3961904.0, x_[1] = 3348993.0, x_[2] = 3698211.0;
        const int cap = 2 * kNf * 4;
        v_.assign(cap, 0.0);
        R_.assign(cap * cap, -1.0);
        H_.assign(static_cast<size_t>(cap) * rtk_->nx, -1.0);
        pair_.assign(cap, 0);
    }
    int run(int niter, int pch = 0, const double* y1 = nullptr, int kind = 2) {
        return ddres(rtk_.get(), nav_.get(), x_.data(), obs_, y_[0], y1, e_, azel_, 4, v_.data(), H_.data(),
                     R_.data(), pair_.data(), niter, pch, kind);
    }
    double r(int a, int b, int nv) const { return R_[a + b * nv]; }

    proc_options_t opt_{};
    std::unique_ptr<nav_data_t> nav_;
    std::unique_ptr<rtk_state_t, Freer> rtk_;
    obs_record_t obs_[4]{};
    double azel_[8]{}, e_[12]{};
    double y_[2][2 * kNf * 4]{};
    std::vector<double> x_, v_, R_, H_;
    std::vector<uint32_t> pair_;
};

TEST_F(PppRtkDdres, ReferenceResidualsFlagsAndCovarianceBlocks) {
    make();
    x_[bias_index(&rtk_->opt, 3, 0)] = 2.0;
    x_[bias_index(&rtk_->opt, 1, 0)] = 5.0;
    const int nv = run(0);
    // Four slot indexes, each with satellite 3 (equal elevation, later in the list) as reference
    // and three partners.
    ASSERT_EQ(nv, 12);
    for (int b = 0; b < 4; b++) {
        const int k = b;
        for (int p = 0; p < 3; p++) {
            const int a = 3 * b + p;
            const int sj = p < 2 ? p + 1 : 4;
            EXPECT_EQ(pair_[a],
                      (3u << 16) | static_cast<uint32_t>(sj) << 8 | (k < kNf ? 0u : 0x10u) | (k % kNf))
                << a;
        }
    }
    // Phase on slot 0: y(ref) - y(j) less the bias difference in metres.
    EXPECT_NEAR(v_[0], (12.0 - 10.0) - (kLam[0] * 2.0 - kLam[0] * 5.0), 1e-12);
    EXPECT_NEAR(rtk_->sat_status[0].phase_resid[0], v_[0], 1e-12);
    // Code of slot 1 (k = 3), satellite 4: no bias term.
    EXPECT_NEAR(v_[11], (12.0 + 0.3) - (13.0 + 0.3), 1e-12);
    EXPECT_NEAR(rtk_->sat_status[3].code_resid[1], v_[11], 1e-12);
    // Design matrix: line of sight of satellite 1 minus the reference's, and the bias columns.
    const double* h0 = H_.data();
    EXPECT_EQ(h0[0], 1.0);
    EXPECT_EQ(h0[2], -1.0);
    EXPECT_EQ(h0[bias_index(&rtk_->opt, 3, 0)], kLam[0]);
    EXPECT_EQ(h0[bias_index(&rtk_->opt, 1, 0)], -kLam[0]);

    // Covariance: the reference's variance shared inside a block, the partner's on the diagonal,
    // nothing across blocks; slot-1 phases scaled, slot 0 not.
    const double vr0 = phase_variance(SYS_GPS, 0.9, &rtk_->opt),
                 vj0 = phase_variance(SYS_GPS, 0.5, &rtk_->opt);
    EXPECT_NEAR(r(0, 0, nv), vr0 + vj0, 1e-15);
    EXPECT_NEAR(r(1, 0, nv), vr0, 1e-15);
    EXPECT_EQ(r(3, 0, nv), 0.0);
    const double scale = 2.7065556711758583;
    EXPECT_NEAR(r(3, 3, nv), scale * (vr0 + vj0), 1e-15);
    EXPECT_NEAR(r(7, 6, nv), code_variance(SYS_GPS, 0.9, &rtk_->opt), 1e-12);
    EXPECT_EQ(rtk_->sat_status[2].vsat[1], 1);
    EXPECT_EQ(engine_state().positioning.ppprtk_dd.ch_select[0][2], 2);
    EXPECT_EQ(engine_state().positioning.ppprtk_dd.ch_select[0][0], 0);
}

TEST_F(PppRtkDdres, MissingResidualsStaleClocksAndCodeOnlyModes) {
    // The reference needs its phase as well for a code difference; a satellite without its
    // residual forms none.
    y_[0][2 * kNf * 2 + 0] = 0.0;  // satellite 3 loses its slot-0 phase
    y_[0][2 * kNf * 0 + 1] = 0.0;  // satellite 1 loses its slot-1 phase
    make();
    int nv = run(0);
    ASSERT_GT(nv, 0);
    EXPECT_EQ(pair_[0] >> 16, 2u);  // slot 0: satellite 2 now the reference
    EXPECT_EQ(pair_[3] >> 16, 3u);  // slot 1: satellite 3 again
    int slot1 = 0;
    for (int a = 0; a < nv; a++) slot1 += (pair_[a] & 0x1F) == 1;
    EXPECT_EQ(slot1, 2);  // satellites 2 and 4 only

    // With more than one fresh clock the stale satellite cannot be the reference.
    SetUp();
    nav_->ssr_ch[0][2].t0[SSR_CLOCK] = {1700000000 - 5, 0.0};
    make();
    nv = run(0);
    EXPECT_EQ(pair_[0] >> 16, 2u);
    // A single fresh clock: the rule is not applied.
    for (int j : {0, 1, 3}) nav_->ssr_ch[0][j].t0[SSR_CLOCK] = {1700000000 - 10, 0.0};
    make();
    nv = run(0);
    EXPECT_EQ(pair_[0] >> 16, 3u);

    // Below mode 2 only codes are differenced.
    SetUp();
    opt_.posmode = PMODE_DGPS;
    make();
    nv = run(0);
    ASSERT_EQ(nv, 6);
    for (int a = 0; a < nv; a++) EXPECT_EQ(pair_[a] & 0x10, 0x10u);
}

TEST_F(PppRtkDdres, RetryChoosesAnotherReference) {
    make();
    run(0);
    const auto& tab = engine_state().positioning.ppprtk_dd;
    EXPECT_EQ(tab.refsat_hist[0][0][0], 3);
    run(1);
    EXPECT_EQ(pair_[0] >> 16, 2u);
    EXPECT_EQ(tab.refsat_hist[0][1][0], 2);
    EXPECT_EQ(tab.refsat_last[0][0], 2);
    run(2);
    EXPECT_EQ(pair_[0] >> 16, 1u);
    // The first attempt again may use satellite 3.
    run(0);
    EXPECT_EQ(pair_[0] >> 16, 3u);
    // The previous call's channel table is kept: satellite 1 was its reference.
    EXPECT_EQ(tab.ch_select_prev[0][0], 2);
    EXPECT_EQ(tab.ch_select[0][0], 0);
}

// A fix that left out satellite 3, the highest: its float bias no longer fits the fixed position,
// and as the phase reference it would enter every difference of the group.
TEST_F(PppRtkDdres, SecondCheckOfAFixTakesItsPhaseReferencesAmongTheFixed) {
    struct Case {
        const char* name;
        int kind;
        bool others_fixed;
        uint32_t phase_ref;
    };
    for (const Case& c : {Case{"the update", 2, true, 3}, Case{"the first check", 3, true, 3},
                          Case{"the second check", 4, true, 2}, Case{"no satellite fixed", 4, false, 3}}) {
        SCOPED_TRACE(c.name);
        engine_state_reset();
        make();
        for (int s : {1, 2, 4}) {
            for (int f = 0; f < kNf; f++) rtk_->sat_status[s - 1].fix[f] = c.others_fixed ? 2 : 1;
        }
        run(0);
        const PppRtkDdTables before = engine_state().positioning.ppprtk_dd;
        const int nv = run(0, 0, nullptr, c.kind);
        ASSERT_EQ(nv, 12);
        for (int a = 0; a < nv; a++) {
            const bool phase = (pair_[a] & 0x10u) == 0;
            EXPECT_EQ(pair_[a] >> 16, phase ? c.phase_ref : 3u) << a;
        }
        if (c.kind == 4) {
            // The next update compares against the update's own references and channels.
            const PppRtkDdTables& after = engine_state().positioning.ppprtk_dd;
            EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
        }
    }
}

TEST_F(PppRtkDdres, TwoChannels) {
    struct Case {
        int l6mrg, fac1, pch;
        bool split;       // channel 0 holds satellite 1 only, channel 1 the others
        int channels[3];  // expected channel of the slot-0 pairs (-1: no such pair)
    };
    const Case cases[] = {
        // Balanced: the channel with fewer differences so far, channel 0 on a tie.
        {2, 0, 0, false, {0, 1, 0}},
        // Same facility, preferred channel 1: every pair from it.
        {1, 0, 1, false, {1, 1, 1}},
        // Different facilities and no satellite on both channels: the reference comes from one
        // side and every pair of the slot follows it.
        {2, 1, 0, true, {1, 1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.l6mrg * 10 + c.fac1);
        SetUp();
        opt_.l6mrg = c.l6mrg;
        current_cssr_selection(1).facility = c.fac1;
        if (c.split) {
            for (int j : {1, 2, 3}) {
                for (int k = 0; k < 2 * kNf; k++) y_[0][2 * kNf * j + k] = 0.0;
            }
            for (int k = 0; k < 2 * kNf; k++) y_[1][k] = 0.0;
        }
        make();
        const int nv = run(0, c.pch, y_[1]);
        ASSERT_GE(nv, 2);
        EXPECT_EQ(pair_[0] >> 16, 3u);
        for (int p = 0; p < 3 && c.channels[p] >= 0; p++) {
            const int sj = static_cast<int>((pair_[p] >> 8) & 0xFF);
            EXPECT_EQ(engine_state().positioning.ppprtk_dd.ch_select[0][sj - 1], c.channels[p]) << p;
            EXPECT_EQ(rtk_->sat_status[sj - 1].corr_ch[0], c.channels[p]) << p;
        }
    }
}

TEST_F(PppRtkDdres, StateCountAndFacilities) {
    make();
    EXPECT_EQ(ppprtk_state_count(&rtk_->opt), rtk_->nx);
    proc_options_t o = rtk_->opt;
    o.posmode = PMODE_DGPS;
    EXPECT_EQ(ppprtk_state_count(&o), ppprtk_nr(&o));
    EXPECT_EQ(same_facility_now(), 1);
    current_cssr_selection(1).facility = 3;
    EXPECT_EQ(same_facility_now(), 0);
}

}  // namespace
}  // namespace korvane::clas
