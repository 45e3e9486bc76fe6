// Integer ambiguity resolution of the PPP-RTK filter: the phase biases of each group and
// frequency are differenced against a reference satellite, the two best integer vectors are
// searched and the best one is accepted when the ratio of their distances passes the threshold
// for the number of ambiguities.
#include <cmath>
#include <vector>

#include "clas/base/trace.h"
#include "clas/estimation/lambda.h"
#include "clas/estimation/matrix.h"
#include "clas/estimation/ratio_threshold.h"
#include "clas/filters/dd_ambiguity.h"
#include "clas/ppprtk/ppp_rtk.h"

namespace korvane::clas {

namespace {

constexpr int kGroups = 6;

// GLONASS only with its inter-channel handling, QZSS only as a system of its own.
bool group_resolved(const proc_options_t& opt, int m) {
    return !(m == 1 && opt.gloarmode == 0) && !(m == 4 && opt.qzsarmode != 1);
}

int group_of(const rtk_state_t* rtk, int sat, int f) {
    const sat_status_t& ss = rtk->sat_status[sat - 1];
    return ppprtk_dd_group(ss.sys, ss.code[f], &rtk->opt);
}

}  // namespace

DdBiases ppprtk_dd_biases(const proc_options_t* opt) {
    unsigned searched = 0;
    for (int m = 0; m < kGroups; m++) {
        if (group_resolved(*opt, m)) searched |= 1u << m;
    }
    return {kGroups, searched, opt->frequency, bias_index(opt, 1, 0), group_of};
}

int resamb_LAMBDA(rtk_state_t* rtk, double* bias, double* xa) {
    const proc_options_t& opt = rtk->opt;
    const int nx = rtk->nx, na = rtk->n_fix;
    const double* x = rtk->x;
    const double* P = rtk->P;

    trace_log(3, "resamb_LAMBDA : nx=%d\n", nx);
    rtk->sol.ratio = 0.0f;
    if (opt.posmode <= 1 || opt.armode == 0) return 0;

    const DdBiases biases = ppprtk_dd_biases(&opt);
    std::vector<DdPair> pairs(static_cast<size_t>(nx - na > 0 ? nx - na : 1));
    const int nb = dd_pairs(rtk, biases, pairs.data());
    dd_dump_matrix(rtk, pairs.data(), nb);
    if (nb < 2) {
        trace_log(2, "no valid double-difference\n");
        return 0;
    }
    if (nb < opt.arminamb) {
        trace_log(2, "less than minmum number of ambiguities nb=%2d\n", nb);
        return 0;
    }

    // D has one +1 and one −1 per ambiguity column, so the transformation is taken pair-wise.
    auto p = [&](int i, int j) { return P[i + static_cast<size_t>(j) * nx]; };
    MatrixPtr y(mat_new(nb, 1)), Qb(mat_new(nb, nb)), Qab(mat_new(na > 0 ? na : 1, nb));
    MatrixPtr F(mat_new(nb, 2));
    double s[2] = {};
    for (int a = 0; a < nb; a++) {
        const auto [ra, ka] = pairs[a];
        y[a] = x[ra] - x[ka];
        for (int c = 0; c < nb; c++) {
            const auto [rc, kc] = pairs[c];
            Qb[a + c * nb] = p(ra, rc) - p(ra, kc) - p(ka, rc) + p(ka, kc);
        }
        for (int i = 0; i < na; i++) Qab[i + a * na] = p(i, ra) - p(i, ka);
    }
    const int info = lambda_ils(nb, 2, y.get(), Qb.get(), F.get(), s);
    if (info != 0) {
        trace_log(2, "lambda error (info=%d)\n", info);
        return 0;
    }
    dd_trace_vector(5, "N(1)=", F.get(), nb);
    dd_trace_vector(5, "N(2)=", F.get() + nb, nb);

    if (s[0] > 0.0 || std::isnan(s[0])) {
        const double ratio = s[1] / s[0];
        rtk->sol.ratio = static_cast<float>(ratio < 999.9 ? ratio : 999.9);
        const double thres = ratio_threshold(opt.aralpha, nb);
        if (!(ratio >= thres)) {
            trace_log(3, "ambiguity validation failed (nb=%d thres=%.2f ratio=%.2f s=%.2f/%.2f)\n", nb, thres,
                      ratio, s[1], s[0]);
            return 0;
        }
    }

    if (!dd_fixed_solution(rtk, nb, F.get(), y.get(), Qb.get(), Qab.get(), bias)) {
        trace_log(2, "lambda error nb=%d\n", nb);
        return 0;
    }
    trace_log(3, "resamb : validation ok (nb=%d ratio=%.2f s=%.2f/%.2f)\n", nb,
              s[0] == 0.0 ? 0.0 : s[1] / s[0], s[1], s[0]);
    dd_fixed_state(rtk, biases, bias, xa);
    // Every phase bias that took part in the fix counts one more locked epoch.
    for (int f = 0; f < opt.frequency; f++) {
        for (sat_status_t& ss : rtk->sat_status) {
            if (ss.fix[f] == 2) ss.lock[f]++;
        }
    }
    return nb;
}

}  // namespace korvane::clas
