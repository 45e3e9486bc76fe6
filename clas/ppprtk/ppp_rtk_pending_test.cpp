#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/numbering.h"
#include "clas/cssr/cssr_select.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/test_options.h"
#include "clas/models/atmosphere.h"
#include "clas/models/frames.h"
#include "clas/ppprtk/ppp_rtk.h"

namespace korvane::clas {
namespace {

constexpr double kLam[3] = {0.190293672798365, 0.244210213424568, 0.254828048790854};
constexpr int kNf = 2;
constexpr int kObs = 4;
constexpr int kRef = 3;  // highest elevation, later in the list than satellite 2

struct Freer {
    void operator()(rtk_state_t* r) const {
        rtkfreeppprtk(r);
        delete r;
    }
};

// Four GPS satellites with residuals on both channels, distinct phase-bias states and distinct
// pending changes per channel, satellite and slot.
class PppRtkPendingBias : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_state_reset();
        opt_ = bare_ppp_rtk_options(kNf);
        opt_.l6mrg = 0;
        nav_ = std::make_unique<nav_data_t>();
        for (auto& lam : nav_->lam) {
            for (int f = 0; f < 3; f++) lam[f] = kLam[f];
        }
        const double el[] = {0.5, 0.9, 0.9, 0.3};
        for (int j = 0; j < kObs; j++) {
            obs_[j].time = {1700000000, 0.0};
            obs_[j].sat = static_cast<uint8_t>(j + 1);
            azel_[2 * j] = 0.7 * j;
            azel_[2 * j + 1] = el[j];
            for (int t = 0; t < 3; t++) e_[3 * j + t] = (t == j % 3 ? 1.0 : 0.0);
            for (int c = 0; c < 2; c++) {
                for (int k = 0; k < 2 * kNf; k++) y_[c][2 * kNf * j + k] = 10.0 * (c + 1) + j + 0.1 * k;
                nav_->ssr_ch[c][j].t0[SSR_CLOCK] = obs_[j].time;
            }
        }
    }
    void TearDown() override { engine_state_reset(); }

    void make() {
        rtk_.reset(new rtk_state_t{});
        rtkinitppprtk(rtk_.get(), &opt_);
        for (int s = 1; s <= SAT_COUNT; s++) rtk_->sat_status[s - 1].sys = sat_system_of(s, nullptr);
        const int nx = rtk_->nx;
        x_.assign(nx, 0.0);
        x_[0] = -3961904.0, x_[1] = 3348993.0, x_[2] = 3698211.0;
        for (int c = 0; c < 2; c++) pend_[c].assign(nx, 0.0);
        for (int s = 1; s <= kObs; s++) {
            for (int f = 0; f < kNf; f++) {
                const int b = bias_index(&rtk_->opt, s, f);
                x_[b] = 100.0 * s + 10.0 * f;
                for (int c = 0; c < 2; c++) pend_[c][b] = (c + 1) * (s + 0.1 * (f + 1));
            }
        }
        // Only phase-bias entries are read; a change parked on a position state stays.
        pend_[0][0] = 7.0;
        x0_ = x_;
        for (int c = 0; c < 2; c++) pend0_[c] = pend_[c];
        const int cap = 2 * kNf * kObs;
        v_.assign(cap, 0.0);
        R_.assign(cap * cap, 0.0);
        H_.assign(static_cast<size_t>(cap) * nx, 0.0);
        pair_.assign(cap, 0);
    }
    int run(int niter, const double* y1 = nullptr) {
        double* const pending[2] = {pend_[0].data(), pend_[1].data()};
        return ddres_pending_bias(rtk_.get(), nav_.get(), x_.data(), pending, obs_, y_[0], y1, e_, azel_,
                                  kObs, v_.data(), H_.data(), R_.data(), pair_.data(), niter, 0, 2);
    }
    // applied[c]: channel c's entry of satellite s on slot f went into x and was cleared; an entry
    // not applied is still there and x holds nothing of it.
    void expect_bias(int s, int f, const bool applied[2]) const {
        const int b = bias_index(&rtk_->opt, s, f);
        double want = x0_[b];
        for (int c = 0; c < 2; c++) {
            if (applied[c]) want += pend0_[c][b];
            EXPECT_EQ(pend_[c][b], applied[c] ? 0.0 : pend0_[c][b])
                << "sat " << s << " slot " << f << " ch " << c;
        }
        EXPECT_DOUBLE_EQ(x_[b], want) << "sat " << s << " slot " << f;
    }

    proc_options_t opt_{};
    std::unique_ptr<nav_data_t> nav_;
    std::unique_ptr<rtk_state_t, Freer> rtk_;
    obs_record_t obs_[kObs]{};
    double azel_[2 * kObs]{}, e_[3 * kObs]{};
    double y_[2][2 * kNf * kObs]{};
    std::vector<double> x_, x0_, v_, R_, H_, pend_[2], pend0_[2];
    std::vector<uint32_t> pair_;
};

TEST_F(PppRtkPendingBias, OneChannelAppliesReferenceAndPairedEntries) {
    // Satellite 4 has no slot-0 phase: it forms no slot-0 pair (nor a slot-0 code pair, which
    // needs the phase), so its slot-0 entry waits.
    y_[0][2 * kNf * 3 + 0] = 0.0;
    make();
    const int nv = run(0);
    ASSERT_EQ(nv, 10);
    ASSERT_EQ(pair_[0] >> 16, static_cast<uint32_t>(kRef));
    const bool ch0[2] = {true, false}, none[2] = {false, false};
    for (int s = 1; s <= kObs; s++) {
        for (int f = 0; f < kNf; f++) expect_bias(s, f, s == 4 && f == 0 ? none : ch0);
    }
    EXPECT_EQ(x_[0], x0_[0]);
    EXPECT_EQ(pend_[0][0], 7.0);

    // The differences are formed from the updated biases, and are exactly what ddres gives on
    // that state.
    const int b3 = bias_index(&rtk_->opt, kRef, 0), b1 = bias_index(&rtk_->opt, 1, 0);
    EXPECT_NEAR(v_[0], (12.0 - 10.0) - (kLam[0] * x_[b3] - kLam[0] * x_[b1]), 1e-9);
    const std::vector<double> v = v_, R = R_, H = H_;
    const std::vector<uint32_t> pair = pair_;
    ASSERT_EQ(ddres(rtk_.get(), nav_.get(), x_.data(), obs_, y_[0], nullptr, e_, azel_, kObs, v_.data(),
                    H_.data(), R_.data(), pair_.data(), 0, 0, 2),
              nv);
    EXPECT_EQ(v, v_);
    EXPECT_EQ(R, R_);
    EXPECT_EQ(H, H_);
    EXPECT_EQ(pair, pair_);

    // A second call finds nothing left to apply but satellite 4's slot-0 entry.
    const std::vector<double> x1 = x_;
    run(0);
    EXPECT_EQ(x_, x1);
    EXPECT_EQ(pend_[0][bias_index(&rtk_->opt, 4, 0)], pend0_[0][bias_index(&rtk_->opt, 4, 0)]);
}

TEST_F(PppRtkPendingBias, MergedChannelsApplyTheReferenceOnBothAndEachPairOnItsOwn) {
    // Balanced merging: pairs take turns between the channels; the reference takes both.
    opt_.l6mrg = 2;
    make();
    const int nv = run(0, y_[1]);
    ASSERT_EQ(nv, 12);
    const auto& tab = engine_state().positioning.ppprtk_dd;
    bool used[2] = {false, false};
    for (int f = 0; f < kNf; f++) {
        const bool both[2] = {true, true};
        EXPECT_EQ(tab.ch_select[f][kRef - 1], 2);
        expect_bias(kRef, f, both);
        for (int s : {1, 2, 4}) {
            const int ch = tab.ch_select[f][s - 1];
            ASSERT_TRUE(ch == 0 || ch == 1) << s;
            used[ch] = true;
            const bool applied[2] = {ch == 0, ch == 1};
            expect_bias(s, f, applied);
        }
    }
    EXPECT_TRUE(used[0] && used[1]);

    // Without merging the second channel's vector is not read, even when given.
    SetUp();
    make();
    run(0, y_[1]);
    for (int s = 1; s <= kObs; s++) {
        for (int f = 0; f < kNf; f++) {
            const bool ch0[2] = {true, false};
            expect_bias(s, f, ch0);
        }
    }
}

TEST_F(PppRtkPendingBias, CodeDifferencesApplyNothing) {
    // Both satellites were slot-0 phase references of the earlier attempts, so the third attempt
    // has no slot-0 phase reference; its slot-0 code differences still form.
    make();
    auto& tab = engine_state().positioning.ppprtk_dd;
    const int n = 2;
    tab.refsat_hist[0][0][0] = 1;
    tab.refsat_hist[0][1][0] = 2;
    double* const pending[2] = {pend_[0].data(), pend_[1].data()};
    const int nv = ddres_pending_bias(rtk_.get(), nav_.get(), x_.data(), pending, obs_, y_[0], nullptr, e_,
                                      azel_, n, v_.data(), H_.data(), R_.data(), pair_.data(), 2, 0, 2);
    ASSERT_EQ(nv, 3);  // slot-1 phase and both codes
    int code0 = 0;
    for (int a = 0; a < nv; a++) code0 += (pair_[a] & 0x1F) == 0x10;
    EXPECT_EQ(code0, 1);
    const bool none[2] = {false, false}, ch0[2] = {true, false};
    for (int s = 1; s <= n; s++) {
        expect_bias(s, 0, none);
        expect_bias(s, 1, ch0);
    }
}

TEST_F(PppRtkPendingBias, DesignMatrixColumns) {
    // Estimated ionosphere and troposphere with gradients: every column rule at once.
    opt_.ionoopt = IONOOPT_EST;
    opt_.tropopt = TROPOPT_ESTG;
    make();
    x_[trop_index(&rtk_->opt)] = 0.1;
    const int nv = run(0);
    ASSERT_EQ(nv, 12);
    const int nx = rtk_->nx;
    double pos[3];
    ecef_to_geodetic(x_.data(), pos);
    for (int a = 0; a < nv; a++) {
        SCOPED_TRACE(a);
        const int sr = static_cast<int>(pair_[a] >> 16), sj = static_cast<int>((pair_[a] >> 8) & 0xFF);
        const int i = sr - 1, j = sj - 1;  // observation index of each satellite
        const bool phase = (pair_[a] & 0x10) == 0;
        const int slot = static_cast<int>(pair_[a] & 0x0F);
        const double sigma = phase ? -1.0 : 1.0;
        const double c = (kLam[slot] / 0.19029367279836487) * (kLam[slot] / 0.19029367279836487);
        const double* h = &H_[static_cast<size_t>(a) * nx];
        std::vector<double> want(nx, 0.0);
        for (int t = 0; t < 3; t++) want[t] = e_[3 * j + t] - e_[3 * i + t];
        want[iono_index(&rtk_->opt, sr)] = sigma * c * iono_mapping_factor(pos, azel_ + 2 * i);
        want[iono_index(&rtk_->opt, sj)] = -sigma * c * iono_mapping_factor(pos, azel_ + 2 * j);
        double di[3], dj[3];
        trop_wet_delay(rtk_->sol.time, pos, azel_ + 2 * i, &rtk_->opt, x_.data(), di);
        trop_wet_delay(rtk_->sol.time, pos, azel_ + 2 * j, &rtk_->opt, x_.data(), dj);
        for (int t = 0; t < 3; t++) want[trop_index(&rtk_->opt) + t] = di[t] - dj[t];
        if (phase) {
            want[bias_index(&rtk_->opt, sr, slot)] = kLam[slot];
            want[bias_index(&rtk_->opt, sj, slot)] = -kLam[slot];
        }
        for (int col = 0; col < nx; col++) EXPECT_NEAR(h[col], want[col], 1e-12) << col;
    }
}

}  // namespace
}  // namespace korvane::clas
