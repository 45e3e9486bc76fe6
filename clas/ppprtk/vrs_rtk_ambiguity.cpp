// Integer ambiguity resolution of the VRS-RTK filter: single-differenced phase biases are turned
// into double differences per group and frequency, fixed by the integer least-squares search and
// accepted by a ratio test whose threshold follows the F distribution for the number of
// ambiguities.
#include <cmath>
#include <vector>

#include "clas/base/trace.h"
#include "clas/estimation/lambda.h"
#include "clas/estimation/matrix.h"
#include "clas/estimation/ratio_threshold.h"
#include "clas/filters/dd_ambiguity.h"
#include "clas/ppprtk/vrs_rtk.h"

namespace korvane::clas::vrs {

namespace {

constexpr int kGroups = 6;

// Groups whose systems ambiguity resolution leaves out: GLONASS without its inter-channel bias
// handling, BeiDou when switched off, and QZSS unless it is resolved as a system of its own.
bool group_skipped(const proc_options_t& opt, int m) {
    return (m == 1 && opt.gloarmode == 0) || (m == 3 && opt.bdsarmode == 0) || (m == 4 && opt.qzsarmode != 1);
}

}  // namespace

DdBiases dd_biases(const rtk_state_t* rtk) {
    const proc_options_t& opt = rtk->opt;
    unsigned searched = 0;
    for (int m = 0; m < kGroups; m++) {
        if (!group_skipped(opt, m)) searched |= 1u << m;
    }
    const Layout l = layout(opt);
    return {kGroups, searched, l.nf, l.ib(1, 0), dd_group};
}

int ddmat(rtk_state_t* rtk, DdPair* pairs) {
    const int nb = dd_pairs(rtk, dd_biases(rtk), pairs);
    dd_dump_matrix(rtk, pairs, nb);
    return nb;
}

void restamb(rtk_state_t* rtk, const double* bias, double* x_fix) {
    dd_fixed_state(rtk, dd_biases(rtk), bias, x_fix);
}

int resamb_LAMBDA(rtk_state_t* rtk, double* bias, double* x_fix) {
    const proc_options_t& opt = rtk->opt;
    const int nx = rtk->nx;
    const int na = rtk->n_fix;
    const double* x = rtk->x;
    const double* P = rtk->P;

    trace_log(3, "resamb_LAMBDA : nx=%d\n", nx);
    rtk->sol.ratio = 0.0f;
    if (opt.armode == 0 || opt.arthres[0] < 1.0) return 0;
    if (opt.arthres[1] > 0.0) {
        const double posvar = (P[0] + P[1 + nx] + P[2 + 2 * nx]) / 3.0;
        if (posvar > opt.arthres[1]) {
            trace_log(3, "resamb_LAMBDA: skip AR posvar=%.6f>thresar2=%.6f\n", posvar, opt.arthres[1]);
            return 0;
        }
    }

    std::vector<DdPair> pairs(static_cast<size_t>(nx - na > 0 ? nx - na : 1));
    const int nb = ddmat(rtk, pairs.data());
    if (nb <= 0) {
        rtk_errmsg(rtk, "no valid double-difference\n");
        return 0;
    }

    // D has one +1 and one −1 per ambiguity column, so Dᵀ·x, Dbᵀ·Pbb·Db and Pab·Db reduce to
    // sums and differences of elements of x and P.
    auto p = [&](int i, int j) { return P[i + static_cast<size_t>(j) * nx]; };
    MatrixPtr y(mat_new(nb, 1)), Qb(mat_new(nb, nb)), Qab(mat_new(na > 0 ? na : 1, nb));
    MatrixPtr F(mat_new(nb, 2));
    double s[2] = {};
    for (int a = 0; a < nb; a++) {
        const auto [ra, ka] = pairs[a];
        y[a] = x[ra] - x[ka];
        for (int b = a; b < nb; b++) {
            const auto [rb, kb] = pairs[b];
            const double v = p(ra, rb) - p(ra, kb) - p(ka, rb) + p(ka, kb);
            Qb[a + b * nb] = Qb[b + a * nb] = v;
        }
        for (int i = 0; i < na; i++) Qab[i + a * na] = p(i, ra) - p(i, ka);
    }
    dd_trace_vector(4, "N(0)=", y.get(), nb);

    const int info = lambda_ils(nb, 2, y.get(), Qb.get(), F.get(), s);
    if (info != 0) {
        rtk_errmsg(rtk, "lambda error (info=%d)\n", info);
        return 0;
    }
    dd_trace_vector(4, "N(1)=", F.get(), nb);
    dd_trace_vector(4, "N(2)=", F.get() + nb, nb);

    if (s[0] > 0.0) {
        const double ratio = s[1] / s[0];
        rtk->sol.ratio = static_cast<float>(ratio < 999.9 ? ratio : 999.9);
        if (ratio < ratio_threshold(opt.aralpha, nb)) return 0;
    }

    if (!dd_fixed_solution(rtk, nb, F.get(), y.get(), Qb.get(), Qab.get(), bias)) return 0;
    trace_log(3, "resamb : validation ok (nb=%d ratio=%.2f s=%.2f/%.2f)\n", nb,
              s[0] == 0.0 ? 0.0 : s[1] / s[0], s[0], s[1]);
    restamb(rtk, bias, x_fix);
    return nb;
}

}  // namespace korvane::clas::vrs
