/*
 * Checks resamb_LAMBDA against an independent dense calculation small enough to do by brute force.
 * The fixture builds a filter state with known float biases and covariance; the main test forms
 * the same satellite differences itself, searches the integer candidates and compares ratio,
 * integers, fixed position and covariance with what the resolver left in the state. A second test
 * covers inputs where too few pairs remain or satellites must be passed over. make() has to run
 * before each resolver call, since it renews both the state and the output vectors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/numbering.h"
#include "clas/estimation/ratio_threshold.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/test_options.h"
#include "clas/ppprtk/ppp_rtk.h"

namespace korvane::clas {
namespace {

// The state's inner storage is released while the object still exists, and only then the object
// itself. As the pointer's deleter this also runs when make() replaces an earlier state, so a test
// may call make() repeatedly.
struct Freer {
    void operator()(rtk_state_t* r) const {
        rtkfreeppprtk(r);
        delete r;
    }
};

// Satellites 1..ns of GPS on one frequency with float biases near integers and a dense
// covariance between the position and the biases.
class PppRtkAmbiguity : public ::testing::Test {
  protected:
    void SetUp() override { engine_state_reset(); }
    void TearDown() override { engine_state_reset(); }

    // Builds a fresh state of ns locked satellites, all above the 0.2 elevation mask. spread
    // scales how far the floats lie from integers: satellite 1 gets 10.03 at spread 1 and 10.27 at
    // spread 9.
    void make(int ns, double spread) {
        proc_options_t opt = bare_ppp_rtk_options(1);
        opt.armode = 1;
        opt.aralpha = 3;
        opt.arminamb = 0;
        opt.arelmask = 0.2;
        rtk_.reset(new rtk_state_t{});
        rtkinitppprtk(rtk_.get(), &opt);
        const int nx = rtk_->nx;
        for (int s = 1; s <= ns; s++) {
            sat_status_t& ss = rtk_->sat_status[s - 1];
            ss.sys = sat_system_of(s, nullptr);
            ss.vsat[0] = 1;
            ss.lock[0] = 1;
            ss.azel[1] = 0.6;
        }
        rtk_->x[0] = 1.0, rtk_->x[1] = 2.0, rtk_->x[2] = 3.0;
        // Five offsets, so ns may be at most 5.
        const double frac[] = {0.03, -0.02, 0.05, 0.01, -0.04};
        for (int s = 1; s <= ns; s++) rtk_->x[bias_index(&rtk_->opt, s, 0)] = 10.0 * s + frac[s - 1] * spread;
        // Covariance A·Aᵀ + diagonal, with A mixing every state that matters.
        std::vector<int> idx = {0, 1, 2};
        for (int s = 1; s <= ns; s++) idx.push_back(bias_index(&rtk_->opt, s, 0));
        const int k = static_cast<int>(idx.size());
        for (int a = 0; a < k; a++) {
            for (int b = 0; b < k; b++) {
                // The sine sum is a product A·Aᵀ and so never negative definite; the 0.01 on the
                // diagonal makes the whole matrix positive definite, which solve() relies on.
                double v = a == b ? 0.01 : 0.0;
                for (int c = 0; c < k; c++)
                    v += 0.002 * std::sin(1.0 + a * 7 + c) * std::sin(1.0 + b * 7 + c);
                rtk_->P[idx[a] + idx[b] * nx] = v;
            }
        }
        bias_.assign(nx, 0.0);
        xa_.assign(nx, 0.0);
    }
    double P(int i, int j) const { return rtk_->P[i + j * rtk_->nx]; }

    std::unique_ptr<rtk_state_t, Freer> rtk_;
    std::vector<double> bias_, xa_;
};

// Solves the small symmetric system A·z = b by Gaussian elimination (A n×n column-major).
std::vector<double> solve(std::vector<double> A, std::vector<double> b, int n) {
    // No pivoting: the diagonal must stay nonzero during elimination, which holds for the positive
    // definite matrices passed here. Both arguments are copies, so callers can reuse theirs.
    for (int c = 0; c < n; c++) {
        for (int r = c + 1; r < n; r++) {
            const double f = A[r + c * n] / A[c + c * n];
            for (int k = c; k < n; k++) A[r + k * n] -= f * A[c + k * n];
            b[r] -= f * b[c];
        }
    }
    for (int r = n - 1; r >= 0; r--) {
        for (int k = r + 1; k < n; k++) b[r] -= A[r + k * n] * b[k];
        b[r] /= A[r + r * n];
    }
    return b;
}

TEST_F(PppRtkAmbiguity, BestIntegersRatioAndFixedStateAgainstADenseSearch) {
    // One of the two counts grows in each completed round, so their sum selects the spread: 1 for
    // the first three rounds, 9 for the last three.
    int fixes = 0, fails = 0;
    for (int ns : {3, 4, 5, 3, 4, 5}) {
        SCOPED_TRACE(ns);
        // Near-integer floats fix; floats between integers do not.
        make(ns, fixes + fails < 3 ? 1.0 : 9.0);
        const int nb = ns - 1, nx = rtk_->nx;
        // Dense transformation: pairs against satellite 1.
        std::vector<int> r(nb), o(nb);
        for (int i = 0; i < nb; i++)
            r[i] = bias_index(&rtk_->opt, 1, 0), o[i] = bias_index(&rtk_->opt, i + 2, 0);
        std::vector<double> y(nb), Qb(nb * nb), Qab(3 * nb);
        // Each ambiguity is reference minus other, and the covariances follow by expanding that
        // difference. For satellites 1 and 2 it is 10.03 - 19.98 = -9.95 at spread 1, but 10.27 -
        // 19.82 = -9.55 at spread 9, almost halfway between integers.
        for (int i = 0; i < nb; i++) {
            y[i] = rtk_->x[r[i]] - rtk_->x[o[i]];
            for (int j = 0; j < nb; j++)
                Qb[i + j * nb] = P(r[i], r[j]) - P(r[i], o[j]) - P(o[i], r[j]) + P(o[i], o[j]);
            for (int a = 0; a < 3; a++) Qab[a + i * 3] = P(a, r[i]) - P(a, o[i]);
        }
        // Brute force over ±2 cycles around the rounded floats.
        double best[2] = {1e300, 1e300};
        std::vector<double> zbest(nb);
        const int span = 5;
        int total = 1;
        for (int i = 0; i < nb; i++) total *= span;
        // c is read as a number in base 5, one digit per ambiguity, each digit less 2 being the
        // offset. With c = 7 the digits are 2 and 1, so the offsets are 0 and -1. Four ambiguities
        // give 625 candidates.
        for (int c = 0; c < total; c++) {
            std::vector<double> z(nb), d(nb);
            for (int i = 0, t = c; i < nb; i++, t /= span)
                z[i] = std::round(y[i]) + (t % span) - 2, d[i] = y[i] - z[i];
            const std::vector<double> w = solve(Qb, d, nb);
            double q = 0.0;
            for (int i = 0; i < nb; i++) q += d[i] * w[i];
            // A new best pushes the old one into second place; the ratio needs both distances.
            if (q < best[0]) {
                best[1] = best[0];
                best[0] = q;
                zbest = z;
            } else if (q < best[1]) {
                best[1] = q;
            }
        }
        const int fixed = resamb_LAMBDA(rtk_.get(), bias_.data(), xa_.data());
        const double ratio = best[1] / best[0];
        // The reported ratio is expected to stop at 999.9, however well the best candidate fits.
        EXPECT_NEAR(rtk_->sol.ratio, std::min(ratio, 999.9), 1e-3 * ratio);
        if (ratio < ratio_threshold(3, nb)) {
            EXPECT_EQ(fixed, 0);
            fails++;
            continue;
        }
        ASSERT_EQ(fixed, nb);
        fixes++;
        std::vector<double> d(nb);
        for (int i = 0; i < nb; i++) {
            EXPECT_EQ(bias_[i], zbest[i]);
            d[i] = y[i] - zbest[i];
        }
        // Conditioning the position on the integers: the float moves by Qab·Qb⁻¹·(y - z), and its
        // covariance shrinks by Qab·Qb⁻¹·Qabᵀ.
        const std::vector<double> w = solve(Qb, d, nb);
        for (int a = 0; a < 3; a++) {
            double corr = 0.0;
            for (int i = 0; i < nb; i++) corr += Qab[a + i * 3] * w[i];
            EXPECT_NEAR(rtk_->x_fix[a], rtk_->x[a] - corr, 1e-9);
            EXPECT_EQ(xa_[a], rtk_->x_fix[a]);
            for (int b = 0; b < 3; b++) {
                std::vector<double> col(nb);
                for (int i = 0; i < nb; i++) col[i] = Qab[b + i * 3];
                const std::vector<double> u = solve(Qb, col, nb);
                double pc = 0.0;
                for (int i = 0; i < nb; i++) pc += Qab[a + i * 3] * u[i];
                EXPECT_NEAR(rtk_->P_fix[a + b * 3], P(a, b) - pc, 1e-12);
            }
        }
        // Only differences are integers, so the reference keeps its float bias and the others are
        // placed a whole number of cycles from it.
        EXPECT_EQ(xa_[r[0]], rtk_->x[r[0]]);
        for (int i = 0; i < nb; i++) EXPECT_NEAR(xa_[o[i]], rtk_->x[r[0]] - zbest[i], 1e-12);
        // make() set the lock counts to 1; a fix raises them by one, the reference's included.
        for (int s = 1; s <= ns; s++) EXPECT_EQ(rtk_->sat_status[s - 1].lock[0], 2);
        (void)nx;
    }
    // Guards against a test that passes by exercising only one of the two outcomes.
    EXPECT_GT(fixes, 0);
    EXPECT_GT(fails, 0);
}

TEST_F(PppRtkAmbiguity, TooFewPairsAndUnusableSatellites) {
    make(2, 1.0);  // one pair
    EXPECT_EQ(resamb_LAMBDA(rtk_.get(), bias_.data(), xa_.data()), 0);
    // The pair was formed and marked, yet one alone is not enough to fix.
    EXPECT_EQ(rtk_->sat_status[1].fix[0], 2);

    make(5, 1.0);
    rtk_->opt.arminamb = 5;  // four pairs are too few
    EXPECT_EQ(resamb_LAMBDA(rtk_.get(), bias_.data(), xa_.data()), 0);

    // The first candidate just below the mask, the second without lock: satellite 3 is the
    // reference.
    make(5, 0.2);
    rtk_->sat_status[0].azel[1] = 0.2 - 1e-9;
    rtk_->sat_status[1].lock[0] = 0;
    const int nb = resamb_LAMBDA(rtk_.get(), bias_.data(), xa_.data());
    // A satellite passed over is marked 1, one used in a pair 2. Satellites 4 and 5 are left to
    // pair with 3, hence two ambiguities.
    EXPECT_EQ(rtk_->sat_status[0].fix[0], 1);
    EXPECT_EQ(rtk_->sat_status[1].fix[0], 1);
    EXPECT_EQ(rtk_->sat_status[2].fix[0], 2);
    ASSERT_EQ(nb, 2);
    EXPECT_EQ(xa_[bias_index(&rtk_->opt, 3, 0)], rtk_->x[bias_index(&rtk_->opt, 3, 0)]);

    // Float modes and armode off never try.
    make(5, 1.0);
    rtk_->opt.armode = 0;
    EXPECT_EQ(resamb_LAMBDA(rtk_.get(), bias_.data(), xa_.data()), 0);
    // Still 0: with resolution off no pair is even formed.
    EXPECT_EQ(rtk_->sat_status[2].fix[0], 0);
}

}  // namespace
}  // namespace korvane::clas
