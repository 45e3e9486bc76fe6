// The RTK filter's integer ambiguity resolution: double-difference ambiguities from the float
// phase biases, the LAMBDA search with a ratio test, the fixed solution of the other states, and
// fix-and-hold feedback into the float filter.
#include <cmath>
#include <cstring>
#include <vector>

#include "clas/base/trace.h"
#include "clas/estimation/lambda.h"
#include "clas/estimation/matrix.h"
#include "clas/filters/dd_ambiguity.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/rtk_filter.h"
#include "clas/filters/rtkpos.h"

namespace korvane::clas::rtk {
namespace {

constexpr int kGroups = 5;
constexpr double kVarHoldAmb = 0.001;  // cycle², variance of a held ambiguity
constexpr float kRatioCap = 999.9f;
constexpr int kArmodeOff = 0;

// Groups 0 and 2 are always searched. Group 4 needs its option to be exactly 1, whereas groups 1
// and 3 accept any nonzero value.
bool group_searched(int m, const proc_options_t* opt) {
    switch (m) {
        case 1:
            return opt->gloarmode != 0;
        case 3:
            return opt->bdsarmode != 0;
        case 4:
            return opt->qzsarmode == 1;
        default:
            return true;
    }
}

// Describes the phase biases to the shared double-difference code. searched has one bit per group:
// with only group 3 switched off it is 1 + 2 + 4 + 16 = 23. ddmat and restamb both build it here,
// so that pairs and fixed values line up.
DdBiases dd_biases(const proc_options_t* opt) {
    unsigned searched = 0;
    for (int m = 0; m < kGroups; m++) {
        if (group_searched(m, opt)) searched |= 1u << m;
    }
    auto group = [](const rtk_state_t* rtk, int sat, int /*f*/) {
        return dd_group(rtk->sat_status[sat - 1].sys, &rtk->opt);
    };
    return {kGroups, searched, slot_count(opt), bias_index(opt, 1, 0), group};
}

// Single-to-double-difference matrix D (nx × nx, zero-filled by the caller): the unit columns
// of the non-ambiguity states, then one column per pair of phase biases. Marks the ambiguities
// it considers: 2 in a pair, 1 left out.
int ddmat(rtk_state_t* rtk, double* D) {
    const int nx = rtk->nx;
    // At least one element, so that data() has storage even when the state has no ambiguities.
    std::vector<DdPair> pairs(static_cast<size_t>(nx - rtk->n_fix > 0 ? nx - rtk->n_fix : 1));
    const int nb = dd_pairs(rtk, dd_biases(&rtk->opt), pairs.data());
    for (int i = 0; i < rtk->n_fix; i++) D[i + i * nx] = 1.0;
    for (int b = 0; b < nb; b++) {
        // D is stored by columns, and pair b takes the column after the n_fix unit columns. Biases
        // of 12.3 and 7.1 cycles give a double difference of 5.2.
        double* col = D + (rtk->n_fix + b) * nx;
        col[pairs[b].ref] = 1.0;
        col[pairs[b].other] = -1.0;
    }
    trace_log(5, "D=\n");
    trace_matrix(5, D, nx, rtk->n_fix + nb, 2, 0);
    return nb;
}

}  // namespace

// s holds the squared norms of the best and the second-best candidate. With s = 2.0 and 7.0 the
// ratio is 3.5, which passes a threshold of 3. A best norm of zero is accepted without a ratio,
// and sol.ratio keeps the 0 set by resamb_LAMBDA.
bool ambiguity_ratio_ok(rtk_state_t* rtk, int nb, const double* s) {
    double ratio = 0.0;
    if (s[0] > 0.0) {
        ratio = s[1] / s[0];
        rtk->sol.ratio = ratio < kRatioCap ? static_cast<float>(ratio) : kRatioCap;
        if (ratio < rtk->opt.arthres[0]) {
            rtk_errmsg(rtk, "ambiguity validation failed (nb=%d ratio=%.2f s=%.2f/%.2f)\n", nb, ratio, s[0],
                       s[1]);
            return false;
        }
    }
    return true;
}

void restamb(rtk_state_t* rtk, const double* bias, int /*nb*/, double* xa) {
    dd_fixed_state(rtk, dd_biases(&rtk->opt), bias, xa);
}

int resamb_LAMBDA(rtk_state_t* rtk, double* bias, double* xa) {
    const proc_options_t* opt = &rtk->opt;
    const int nx = rtk->nx, na = rtk->n_fix;
    trace_log(3, "resamb_LAMBDA : nx=%d\n", nx);
    rtk->sol.ratio = 0.0f;
    // A ratio threshold below 1 switches the resolution off, since the second-best candidate is
    // never better than the best.
    if (opt->posmode <= PMODE_DGPS || opt->armode == kArmodeOff || opt->arthres[0] < 1.0) return 0;
    // The mean of the three position variances must be small enough before a search is tried; a
    // limit of zero or less skips this test.
    if (opt->arthres[1] > 0.0) {
        const double posvar = (rtk->P[0] + rtk->P[1 + nx] + rtk->P[2 + 2 * nx]) / 3.0;
        if (posvar > opt->arthres[1]) {
            trace_log(3, "resamb_LAMBDA: skip AR posvar=%.6f>thresar2=%.6f\n", posvar, opt->arthres[1]);
            return 0;
        }
    }
    MatrixPtr D(mat_new_zero(nx, nx));
    const int nb = ddmat(rtk, D.get());
    if (nb <= 0) {
        rtk_errmsg(rtk, "no valid double-difference\n");
        return 0;
    }
    const int ny = na + nb;
    MatrixPtr y(mat_new(ny, 1)), DP(mat_new(ny, nx)), Qy(mat_new(ny, ny));
    MatrixPtr Qb(mat_new(nb, nb)), Qab(mat_new(na > 0 ? na : 1, nb));
    MatrixPtr b(mat_new(nb, 2));
    // y = D'x and Qy = D'PD: the first na entries are the unchanged states and the last nb the
    // double-difference ambiguities. Only the first ny columns of D take part.
    mat_product("TN", ny, 1, nx, 1.0, D.get(), rtk->x, 0.0, y.get());
    mat_product("TN", ny, nx, nx, 1.0, D.get(), rtk->P, 0.0, DP.get());
    mat_product("NN", ny, ny, nx, 1.0, DP.get(), D.get(), 0.0, Qy.get());
    for (int j = 0; j < nb; j++) {
        // Qb is the covariance of the ambiguities among themselves. Qab ties them to the other
        // states and carries the fix over to those.
        for (int i = 0; i < nb; i++) Qb[i + j * nb] = Qy[na + i + (na + j) * ny];
        for (int i = 0; i < na; i++) Qab[i + j * na] = Qy[i + (na + j) * ny];
    }
    trace_log(4, "N(0)=");
    trace_matrix(4, y.get() + na, 1, nb, 10, 3);

    double s[2];
    // Asks for two candidates, since the ratio test compares them; they lie one after the other in
    // b, nb values each.
    const int info = lambda_ils(nb, 2, y.get() + na, Qb.get(), b.get(), s);
    if (info) {
        rtk_errmsg(rtk, "lambda error (info=%d)\n", info);
        return 0;
    }
    trace_log(4, "N(1)=");
    trace_matrix(4, b.get(), 1, nb, 10, 3);
    trace_log(4, "N(2)=");
    trace_matrix(4, b.get() + nb, 1, nb, 10, 3);
    if (!ambiguity_ratio_ok(rtk, nb, s)) return 0;

    if (!dd_fixed_solution(rtk, nb, b.get(), y.get() + na, Qb.get(), Qab.get(), bias)) return 0;
    trace_log(3, "resamb : validation ok (nb=%d ratio=%.2f s=%.2f/%.2f)\n", nb,
              s[0] == 0.0 ? 0.0 : s[1] / s[0], s[0], s[1]);
    // Comes after dd_fixed_solution, because it expands the fixed values in bias into the full
    // state xa.
    restamb(rtk, bias, nb, xa);
    return nb;
}

void holdamb(rtk_state_t* rtk, const double* xa) {
    const proc_options_t* opt = &rtk->opt;
    const int nx = rtk->nx;
    trace_log(3, "holdamb :\n");
    MatrixPtr v(mat_new(nx, 1)), H(mat_new_zero(nx, nx));
    int nv = 0, index[SAT_COUNT];
    for (int m = 0; m < kGroups; m++) {
        for (int f = 0; f < slot_count(opt); f++) {
            int n = 0;
            for (int s = 1; s <= SAT_COUNT; s++) {
                sat_status_t& ss = rtk->sat_status[s - 1];
                // Takes ambiguities fixed in this epoch and high enough for the hold. Marking them
                // 3 keeps keep_sat_status from setting them back to 1.
                if (dd_group(ss.sys, opt) != m || ss.fix[f] != 2 || ss.azel[1] < opt->elmaskhold) continue;
                ss.fix[f] = 3;
                index[n++] = bias_index(opt, s, f);
            }
            // The first satellite serves as reference for the rest, so a group with a single one
            // adds nothing. The bound on nv keeps v and H within their nx rows.
            for (int k = 1; k < n && nv < nx; k++) {
                // The fixed double difference minus the float one: 5.0 against 4.8 gives 0.2
                // cycles. Only differences are constrained, so the common level of a group's
                // biases stays free.
                v[nv] = (xa[index[0]] - xa[index[k]]) - (rtk->x[index[0]] - rtk->x[index[k]]);
                H[index[0] + nv * nx] = 1.0;
                H[index[k] + nv * nx] = -1.0;
                nv++;
            }
        }
    }
    if (nv <= 0) return;
    MatrixPtr R(mat_new_zero(nv, nv));
    // The small variance, about 0.03 cycles as a standard deviation, makes the update pull the
    // float biases close to the fixed differences.
    for (int i = 0; i < nv; i++) R[i + i * nv] = kVarHoldAmb;
    const int info = kalman_update(rtk->x, rtk->P, H.get(), v.get(), R.get(), nx, nv);
    if (info) rtk_errmsg(rtk, "filter error (info=%d)\n", info);
}

int rtk_session_open() { return 0; }
int rtk_session_close() { return 0; }

}  // namespace korvane::clas::rtk
