// Integer ambiguity resolution of the PPP-RTK filter: the phase biases of each group and
// frequency are differenced against a reference satellite, the two best integer vectors are
// searched and the best one is accepted when the ratio of their distances passes the threshold
// for the number of ambiguities.
#include <cmath>
#include <vector>

#include "clas/src/lambda.h"
#include "clas/src/matrix.h"
#include "clas/src/ppp_rtk.h"
#include "clas/src/ratio_threshold.h"
#include "clas/src/trace.h"

namespace korvane::clas {

namespace {

// Groups run from 0 to 5; a satellite for which group_of gives another number is never paired.
constexpr int kGroups = 6;

// GLONASS only with its inter-channel handling, QZSS only as a system of its own.
bool group_resolved(const proc_options_t& opt, int m) {
    return !(m == 1 && opt.gloarmode == 0) && !(m == 4 && opt.qzsarmode != 1);
}

// Depends on the frequency as well as the satellite, because the signal code of slot f enters the
// choice. sat counts from 1.
int group_of(const rtk_state_t* rtk, int sat, int f) {
    const sat_status_t& ss = rtk->sat_status[sat - 1];
    return ppprtk_dd_group(ss.sys, ss.code[f], &rtk->opt);
}

void dump_vector(int level, const char* label, const double* v, int n) {
    if (!trace_enabled(level)) return;
    trace_log(level, "%s", label);
    for (int i = 0; i < n; i++) trace_log(level, " %10.3f", v[i]);
    trace_log(level, "\n");
}

struct Pair {
    int ref, other;  // state indexes
};

// References and partners per group and frequency; writes the satellites' fix flags.
std::vector<Pair> form_pairs(rtk_state_t* rtk) {
    const proc_options_t& opt = rtk->opt;
    const int nf = opt.frequency;
    trace_log(3, "ddmat   :\n");
    // fixed_state picks satellites by flag 2, so a flag left from an earlier epoch would shift its
    // reading of the integers.
    for (sat_status_t& ss : rtk->sat_status) ss.fix[0] = ss.fix[1] = ss.fix[2] = 0;
    std::vector<Pair> pairs;
    for (int m = 0; m < kGroups; m++) {
        if (!group_resolved(opt, m)) continue;
        for (int f = 0; f < nf; f++) {
            auto candidate = [&](int s) {
                return rtk->x[bias_index(&opt, s, f)] != 0.0 && group_of(rtk, s, f) == m &&
                       rtk->sat_status[s - 1].vsat[f];
            };
            // A candidate that fails here gets flag 1 and stays out of the pairs; one that passes
            // gets flag 2, the reference included.
            auto qualifies = [&](int s) {
                const sat_status_t& ss = rtk->sat_status[s - 1];
                return ss.lock[f] > 0 && !(ss.slip[f] & 2) && ss.azel[1] >= opt.arelmask;
            };
            int ref = 0;
            // The reference is the lowest-numbered qualifying satellite. Candidates before it all
            // failed, so the partner loop can start at ref + 1.
            for (int s = 1; s <= SAT_COUNT && ref == 0; s++) {
                if (!candidate(s)) continue;
                const bool ok = qualifies(s);
                rtk->sat_status[s - 1].fix[f] = ok ? 2 : 1;
                if (ok) ref = s;
            }
            if (ref == 0) continue;
            for (int s = ref + 1; s <= SAT_COUNT; s++) {
                if (!candidate(s)) continue;
                const bool ok = qualifies(s);
                rtk->sat_status[s - 1].fix[f] = ok ? 2 : 1;
                // Pairs are stored by group, then frequency, then satellite. fixed_state walks in
                // the same order, so change both together.
                if (ok) pairs.push_back({bias_index(&opt, ref, f), bias_index(&opt, s, f)});
            }
        }
    }
    // This matrix is built only for the dump; the resolution itself works from the pairs.
    if (trace_enabled(5)) {
        const int nx = rtk->nx, n_fix = rtk->n_fix, nb = static_cast<int>(pairs.size());
        std::vector<double> D(static_cast<size_t>(nx) * (n_fix + nb), 0.0);
        for (int i = 0; i < n_fix; i++) D[i + static_cast<size_t>(i) * nx] = 1.0;
        for (int b = 0; b < nb; b++) {
            D[pairs[b].ref + static_cast<size_t>(n_fix + b) * nx] = 1.0;
            D[pairs[b].other + static_cast<size_t>(n_fix + b) * nx] = -1.0;
        }
        trace_log(5, "D=\n");
        mat_dump(D.data(), nx, n_fix + nb, 2, 0);
    }
    return pairs;
}

// The full fixed state: each group's reference keeps its float bias, the others follow from
// the integer double differences in order.
void fixed_state(rtk_state_t* rtk, const double* b, double* xa) {
    const proc_options_t& opt = rtk->opt;
    trace_log(3, "restamb :\n");
    for (int i = 0; i < rtk->nx; i++) xa[i] = rtk->x[i];
    // Overwrites the first n_fix states with their fixed values; the biases are replaced below
    // where an integer exists.
    for (int i = 0; i < rtk->n_fix; i++) xa[i] = rtk->x_fix[i];
    int next = 0;
    for (int m = 0; m < kGroups; m++) {
        for (int f = 0; f < opt.frequency; f++) {
            int ref = 0;
            for (int s = 1; s <= SAT_COUNT; s++) {
                sat_status_t& ss = rtk->sat_status[s - 1];
                if (ss.fix[f] != 2 || group_of(rtk, s, f) != m) continue;
                // Counts for the reference too, and only after an accepted fix, since
                // resamb_LAMBDA calls this function last.
                ss.lock[f]++;
                if (ref == 0) {
                    ref = s;
                    continue;
                }
                // The difference was formed as reference minus other, so the other is reference
                // minus integer: 12.3 with integer 5 gives 7.3. next advances only for partners,
                // as references have no integer.
                xa[bias_index(&opt, s, f)] = rtk->x[bias_index(&opt, ref, f)] - b[next++];
            }
        }
    }
}

}  // namespace

// Returns the number of fixed ambiguities, or 0 when there is no fix. The steps run from pairing
// through the integer search and ratio test to the correction of the remaining states.
int resamb_LAMBDA(rtk_state_t* rtk, double* bias, double* xa) {
    const proc_options_t& opt = rtk->opt;
    const int nx = rtk->nx, na = rtk->n_fix;
    const double* x = rtk->x;
    const double* P = rtk->P;

    trace_log(3, "resamb_LAMBDA : nx=%d\n", nx);
    // Cleared first, so a return before the ratio test reports 0.
    rtk->sol.ratio = 0.0f;
    if (opt.posmode <= 1 || opt.armode == 0) return 0;

    const std::vector<Pair> pairs = form_pairs(rtk);
    const int nb = static_cast<int>(pairs.size());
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
    MatrixPtr F(mat_new(nb, 2)), db(mat_new(nb, 1));
    double s[2] = {};
    for (int a = 0; a < nb; a++) {
        const auto [ra, ka] = pairs[a];
        y[a] = x[ra] - x[ka];
        for (int c = 0; c < nb; c++) {
            const auto [rc, kc] = pairs[c];
            // Covariance of two differences. For a == c with variances 0.04 and 0.09 and
            // covariance 0.01 it gives 0.04 - 0.01 - 0.01 + 0.09 = 0.11. Pairs sharing a reference
            // are correlated through its variance.
            Qb[a + c * nb] = p(ra, rc) - p(ra, kc) - p(ka, rc) + p(ka, kc);
        }
        for (int i = 0; i < na; i++) Qab[i + a * na] = p(i, ra) - p(i, ka);
    }
    // F receives the two candidates as consecutive columns of nb values, and s their distances,
    // the best first.
    const int info = lambda_ils(nb, 2, y.get(), Qb.get(), F.get(), s);
    if (info != 0) {
        trace_log(2, "lambda error (info=%d)\n", info);
        return 0;
    }
    dump_vector(5, "N(1)=", F.get(), nb);
    dump_vector(5, "N(2)=", F.get() + nb, nb);

    // A distance of exactly 0 has no ratio: the candidate is accepted and sol.ratio stays 0.
    if (s[0] > 0.0 || std::isnan(s[0])) {
        const double ratio = s[1] / s[0];
        // Only the stored value is capped: distances 0.001 and 2 store 999.9, while the test below
        // uses 2000.
        rtk->sol.ratio = static_cast<float>(ratio < 999.9 ? ratio : 999.9);
        const double thres = ratio_threshold(opt.aralpha, nb);
        // Written as a negation so that a NaN ratio fails too. Up to this return x_fix, P_fix,
        // bias and xa are untouched.
        if (!(ratio >= thres)) {
            trace_log(3, "ambiguity validation failed (nb=%d thres=%.2f ratio=%.2f s=%.2f/%.2f)\n", nb, thres,
                      ratio, s[1], s[0]);
            return 0;
        }
    }

    // The products below add onto x_fix and P_fix, so both must first hold the float values. P_fix
    // is packed na by na, unlike the nx by nx P.
    for (int i = 0; i < na; i++) {
        rtk->x_fix[i] = x[i];
        for (int j = 0; j < na; j++) rtk->P_fix[i + j * na] = p(i, j);
    }
    for (int i = 0; i < nb; i++) {
        bias[i] = F[i];
        // y turns from the float difference into its distance from the integer: 4.93 with integer
        // 5 leaves -0.07.
        y[i] -= F[i];
    }
    // Replaces Qb by its inverse, which both corrections below use.
    if (mat_invert(Qb.get(), nb) != 0) {
        trace_log(2, "lambda error nb=%d\n", nb);
        return 0;
    }
    // x_fix −= Qab·Qb⁻¹·(y − b), P_fix −= Qab·Qb⁻¹·Qabᵀ.
    mat_product("NN", nb, 1, nb, 1.0, Qb.get(), y.get(), 0.0, db.get());
    // Without states ahead of the biases there is nothing to correct, and only the biases are
    // fixed.
    if (na > 0) {
        MatrixPtr QQ(mat_new(na, nb));
        mat_product("NN", na, 1, nb, -1.0, Qab.get(), db.get(), 1.0, rtk->x_fix);
        mat_product("NN", na, nb, nb, 1.0, Qab.get(), Qb.get(), 0.0, QQ.get());
        mat_product("NT", na, na, nb, -1.0, QQ.get(), Qab.get(), 1.0, rtk->P_fix);
    }
    trace_log(3, "resamb : validation ok (nb=%d ratio=%.2f s=%.2f/%.2f)\n", nb,
              s[0] == 0.0 ? 0.0 : s[1] / s[0], s[1], s[0]);
    // Needs the corrected x_fix, the integers in bias and the flags set by form_pairs, hence its
    // place at the end.
    fixed_state(rtk, bias, xa);
    return nb;
}

}  // namespace korvane::clas
