// Integer ambiguity resolution of the PPP filter on GPS satellite pairs: Melbourne-Wübbena
// averages give the wide-lane integers, the float ionosphere-free biases the narrow-lane ones,
// fixed by rounding with a confidence test or by an integer least-squares search with a ratio
// test, and applied to the filter as tight constraints.
#include <cmath>
#include <cstring>
#include <vector>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/estimation/lambda.h"
#include "clas/estimation/matrix.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/ppp.h"
#include "clas/records/constants.h"

namespace korvane::clas {
namespace {

constexpr double kF1 = 1.57542e9, kF2 = 1.22760e9, kF5 = 1.17645e9;                                      // Hz
constexpr double kLam1 = 0.19029367279836487, kLam2 = 0.24421021342456825, kLam5 = 0.25482804879085386;  // m
constexpr double kLamWL = 0.8619184003220056;    // c / (f1 - f2)
constexpr double kLamNL = 0.10695337814214669;   // c / (f1 + f2)
// The two factors have opposite signs and add up to kLamNL (0.484436 - 0.377483 = 0.106953), which
// is why an ionosphere-free ambiguity becomes narrow-lane cycles once the wide-lane integer is
// known.
constexpr double kC1Lam1 = 0.48443588923207603;  // C1·lambda1
constexpr double kC2Lam2 = -0.3774825110899294;  // C2·lambda2
// Variance of a frequency-weighted code sum at unit code variance: (f1² + f2²) / (f1 + f2)² =
// 0.5077 for L1 and L2, and the same form with f2 and f5 below.
constexpr double kVarFactor110 = 0.5076988651499813;
constexpr double kVarFactor011 = 0.5002263467632413;
constexpr double kLogGammaHalf = 0.5723649429247001;
constexpr double kMaxAverageGap = 300.0;          // s
constexpr double kMaxPhaseMismatch = 0.3;         // m
constexpr double kVarConstraint = 0.001 * 0.001;  // m²
constexpr double kMaxRatio = 999.9;
constexpr int kArmodeRound = 4, kArmodeIls = 5;

// p_gamma and q_gamma call each other, each handing over the range where the other converges
// quickly. Their tests of x against a + 1 are complementary, so the recursion ends after one hop.
double q_gamma(double a, double x, double log_gamma_a);

// Regularised lower incomplete gamma function, series form.
double p_gamma(double a, double x, double log_gamma_a) {
    // At zero the log(x) below would be minus infinity.
    if (x == 0.0) return 0.0;
    if (x >= a + 1.0) return 1.0 - q_gamma(a, x, log_gamma_a);
    double term = std::exp(a * std::log(x) - x - log_gamma_a) / a;
    double sum = term;
    for (int i = 1; i < 100; i++) {
        term *= x / (a + i);
        sum += term;
        if (std::fabs(term) < 1e-15) break;
    }
    return sum;
}

// Regularised upper incomplete gamma function, continued fraction (modified Lentz).
double q_gamma(double a, double x, double log_gamma_a) {
    if (x < a + 1.0) return 1.0 - p_gamma(a, x, log_gamma_a);
    // Replaces a vanishing denominator so that the reciprocals in the recurrence stay finite.
    constexpr double kTiny = 1e-300;
    double b = x + 1.0 - a, c = 1.0 / kTiny, d = 1.0 / b, h = d;
    for (int i = 1; i < 100; i++) {
        const double an = -i * (i - a);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = b + an / c;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1.0 / d;
        const double step = d * c;
        h *= step;
        if (std::fabs(step - 1.0) < 1e-15) break;
    }
    return std::exp(-x + a * std::log(x) - log_gamma_a) * h;
}

// Squaring loses the sign, so erfc(x) is Q(1/2, x²) for x >= 0 and 1 + P(1/2, x²) below zero.
double erfc_gamma(double x) {
    return x >= 0.0 ? q_gamma(0.5, x * x, kLogGammaHalf) : 1.0 + p_gamma(0.5, x * x, kLogGammaHalf);
}

// Linear combinations of phases (cycles) and codes (m); 0 when a needed input is 0.
double lc_phase(const obs_record_t* o, int i, int j, int k) {
    // Only inputs with a nonzero coefficient are required, so the L1/L2 combination works without
    // L5. Each frequency times its wavelength is the speed of light, which turns the cycles into
    // metres after the division.
    if ((i && o->L[0] == 0.0) || (j && o->L[1] == 0.0) || (k && o->L[2] == 0.0)) return 0.0;
    return (i * kF1 * kLam1 * o->L[0] + j * kF2 * kLam2 * o->L[1] + k * kF5 * kLam5 * o->L[2]) /
           (i * kF1 + j * kF2 + k * kF5);
}
double lc_code(const obs_record_t* o, int i, int j, int k) {
    if ((i && o->P[0] == 0.0) || (j && o->P[1] == 0.0) || (k && o->P[2] == 0.0)) return 0.0;
    return (i * kF1 * o->P[0] + j * kF2 * o->P[1] + k * kF5 * o->P[2]) / (i * kF1 + j * kF2 + k * kF5);
}
// With phase (1, -1, 0) and code (1, 1, 0), range and first-order ionosphere cancel, leaving the
// wide-lane ambiguity times kLamWL plus biases and noise. Zero marks missing input, which
// average_lc skips.
double lc_diff(const obs_record_t* o, const int* phase, const int* code) {
    const double l = lc_phase(o, phase[0], phase[1], phase[2]);
    const double p = lc_code(o, code[0], code[1], code[2]);
    return l == 0.0 || p == 0.0 ? 0.0 : l - p;
}

// Updates the per-satellite means that fix_wide_lane later differences between satellites. It must
// run once per epoch, because a repeated call would count the same observations twice.
void average_lc(rtk_state_t* rtk, const obs_record_t* obs, int n, const double* azel) {
    const proc_options_t* opt = &rtk->opt;
    static constexpr int kPhase[3][3] = {{1, -1, 0}, {0, 1, -1}, {1, -6, 5}};
    static constexpr int kCode[3][3] = {{1, 1, 0}, {0, 1, 1}, {1, 1, 0}};
    for (int i = 0; i < n; i++) {
        const int sat = obs[i].sat;
        if (sat_system_of(sat, nullptr) != SYS_GPS || azel[i * 2 + 1] < opt->elmask) continue;
        double lc[3];
        for (int k = 0; k < 3; k++) lc[k] = lc_diff(obs + i, kPhase[k], kCode[k]);
        const double el = azel[i * 2 + 1];
        const double b = opt->err[1] / std::sin(el);
        const double sig = opt->eratio[0] * std::sqrt(opt->err[0] * opt->err[0] + b * b);
        const double var[3] = {kVarFactor110 * sig * sig, kVarFactor011 * sig * sig,
                               kVarFactor110 * sig * sig};
        amb_ctl_t& amb = rtk->amb_ctl[sat - 1];
        const sat_status_t& ss = rtk->sat_status[sat - 1];
        // A cycle slip changes the ambiguity, so older samples must not be mixed with new ones; a
        // gap over 300 s is treated the same way. The reset comes before the accumulation, so the
        // current epoch becomes the first sample of the new average. The pair flags go too, since
        // they recorded fixes of the old ambiguity.
        if (ss.slip[0] || ss.slip[1] || ss.slip[2] || amb.n[0] == 0.0 ||
            std::fabs(time_diff_seconds(amb.epoch[0], obs[0].time)) > kMaxAverageGap) {
            for (int k = 0; k < 3; k++) amb.n[k] = amb.lc_mean[k] = amb.lc_var[k] = 0.0;
            amb.fix_count = 0;
            std::memset(amb.flags, 0, sizeof amb.flags);
        }
        for (int k = 0; k < 3; k++) {
            if (lc[k] == 0.0) continue;
            amb.n[k] += 1.0;
            // Incremental mean: samples 4.0 and 4.6 give 4.0, then 4.0 + 0.6 / 2 = 4.3. lc_var
            // averages the single-epoch variances, so the variance of the mean is lc_var / n, as
            // fix_wide_lane forms it.
            amb.lc_mean[k] += (lc[k] - amb.lc_mean[k]) / amb.n[k];
            amb.lc_var[k] += (var[k] - amb.lc_var[k]) / amb.n[k];
        }
        amb.epoch[0] = obs[0].time;
    }
}

// Parallel arrays with one entry per satellite pair; add keeps them equally long. value holds
// metres in fix_by_rounding but narrow-lane cycles in fix_by_ils, and fix_wide_lane leaves value
// and var at zero.
struct Pairs {
    std::vector<int> sat1, sat2, nw;
    std::vector<double> value, var;
    void add(int a, int b, int w, double val, double v) {
        sat1.push_back(a);
        sat2.push_back(b);
        nw.push_back(w);
        value.push_back(val);
        var.push_back(v);
    }
    int size() const { return static_cast<int>(sat1.size()); }
};

// Wide-lane integers of the satellite pairs that pass the rounding and confidence tests.
Pairs fix_wide_lane(const rtk_state_t* rtk, const obs_record_t* obs, int n, const nav_data_t* nav,
                    const double* azel, double elmask) {
    const proc_options_t* opt = &rtk->opt;
    Pairs wl;
    for (int i = 0; i < n; i++) {
        for (int j = i + 1; j < n; j++) {
            const int a = obs[i].sat, b = obs[j].sat;
            if (!rtk->sat_status[a - 1].vsat[0] || !rtk->sat_status[b - 1].vsat[0]) continue;
            if (azel[i * 2 + 1] < elmask || azel[j * 2 + 1] < elmask) continue;
            const amb_ctl_t& aa = rtk->amb_ctl[a - 1];
            const amb_ctl_t& ab = rtk->amb_ctl[b - 1];
            if (aa.n[0] == 0.0 || ab.n[0] == 0.0) continue;
            // Wide-lane cycles: the averages are in metres and are divided, while wlbias is added
            // as cycles. A difference of 4.40 m with equal biases gives 4.40 / 0.8619 = 5.105, so
            // nw = 5 with 0.105 cycles left over.
            const double bw =
                (aa.lc_mean[0] - ab.lc_mean[0]) / kLamWL + nav->wlbias[a - 1] - nav->wlbias[b - 1];
            // floor(x + 0.5) also rounds negative values to the nearest integer: -2.3 gives
            // floor(-1.8) = -2, where a plain cast of -1.8 would give -1.
            const int nw = static_cast<int>(std::floor(bw + 0.5));
            const double vw = (aa.lc_var[0] / aa.n[0] + ab.lc_var[0] / ab.n[0]) / (kLamWL * kLamWL);
            if (std::fabs(nw - bw) > opt->arthres[2]) continue;
            if (ppp_amb_confidence(nw, bw, std::sqrt(vw)) < opt->arthres[1]) continue;
            wl.add(a, b, nw, 0.0, 0.0);
        }
    }
    return wl;
}

double narrow_lane_float(const rtk_state_t* rtk, int a, int b, int nw) {
    const double x1 = rtk->x[ppp_bias_index(&rtk->opt, a)], x2 = rtk->x[ppp_bias_index(&rtk->opt, b)];
    return (x1 - x2 + kC2Lam2 * nw) / kLamNL;
}

// The L2 integer is n1 - nw. The result is in metres, the unit of the filter's bias states.
double iono_free_ambiguity(int n1, int nw) { return kC1Lam1 * n1 + kC2Lam2 * (n1 - nw); }

int fix_by_rounding(rtk_state_t* rtk, const Pairs& wl) {
    const proc_options_t* opt = &rtk->opt;
    const int nx = rtk->nx;
    Pairs nl;
    for (int k = 0; k < wl.size(); k++) {
        const int a = wl.sat1[k], b = wl.sat2[k];
        const int i1 = ppp_bias_index(opt, a), i2 = ppp_bias_index(opt, b);
        const double b1 = narrow_lane_float(rtk, a, b, wl.nw[k]);
        const int n1 = static_cast<int>(std::floor(b1 + 0.5));
        // Variance of the bias difference. The biases are estimated together, so their errors are
        // correlated and the covariance term cannot be left out.
        const double v = rtk->P[i1 + i1 * nx] + rtk->P[i2 + i2 * nx] - 2.0 * rtk->P[i1 + i2 * nx];
        if (std::fabs(n1 - b1) > opt->arthres[2]) continue;
        if (ppp_amb_confidence(n1, b1, std::sqrt(v / (kLamNL * kLamNL))) < opt->arthres[1]) continue;
        const double bc = iono_free_ambiguity(n1, wl.nw[k]);
        const double dres = rtk->sat_status[a - 1].phase_resid[0] - rtk->sat_status[b - 1].phase_resid[0];
        if (std::fabs(dres + bc - (rtk->x[i1] - rtk->x[i2])) > kMaxPhaseMismatch) continue;
        nl.add(a, b, wl.nw[k], bc, v);
    }
    // This reorders the pairs, values and variances but not nl.nw, which no longer matches them
    // afterwards. bc already contains the wide-lane integer, so nw is not needed again.
    const int m =
        ppp_amb_select_pairs(nl.sat1.data(), nl.sat2.data(), nl.value.data(), nl.var.data(), nl.size());
    // Fewer than three pairs are no fix, and unvalidated integers would bias later epochs.
    if (m <= 2) return 0;
    return ppp_amb_constrain(rtk, nl.sat1.data(), nl.sat2.data(), nl.value.data(), m);
}

int fix_by_ils(rtk_state_t* rtk, const Pairs& wl) {
    const proc_options_t* opt = &rtk->opt;
    const int nx = rtk->nx;
    int labels[SAT_COUNT] = {0}, top = 0;
    Pairs nl;
    for (int k = 0; k < wl.size(); k++) {
        const int a = wl.sat1[k], b = wl.sat2[k];
        // A pair whose ambiguity follows from earlier pairs could make Q singular, and the search
        // needs an invertible covariance.
        if (!ppp_amb_independent(a, b, labels, &top)) continue;
        const int i1 = ppp_bias_index(opt, a), i2 = ppp_bias_index(opt, b);
        const double b1 = narrow_lane_float(rtk, a, b, wl.nw[k]);
        const int n1 = static_cast<int>(std::floor(b1 + 0.5));
        if (std::fabs(n1 - b1) > opt->arthres[2]) continue;
        // Keeping only floats near an integer makes the best candidate's residual small whatever
        // their spread, so the ratio alone would pass unconverged floats: their rounding must
        // also be as probable as in the rounding mode.
        const double v = rtk->P[i1 + i1 * nx] + rtk->P[i2 + i2 * nx] - 2.0 * rtk->P[i1 + i2 * nx];
        if (ppp_amb_confidence(n1, b1, std::sqrt(v / (kLamNL * kLamNL))) < opt->arthres[1]) continue;
        nl.add(a, b, wl.nw[k], b1, 0.0);
    }
    const int m = nl.size();
    if (m < 3) return 0;
    // Covariance of the float narrow-lane ambiguities: D'·P·D with D's rows of ±1/lambdaNL.
    std::vector<double> Q(static_cast<size_t>(m) * m), F(static_cast<size_t>(m) * 2);
    for (int i = 0; i < m; i++) {
        const int ai = ppp_bias_index(opt, nl.sat1[i]), bi = ppp_bias_index(opt, nl.sat2[i]);
        for (int j = 0; j < m; j++) {
            const int aj = ppp_bias_index(opt, nl.sat1[j]), bj = ppp_bias_index(opt, nl.sat2[j]);
            const double* P = rtk->P;
            // Pairs that share a satellite are correlated, so the full matrix is built and not
            // just its diagonal. The wide-lane integers count as exact and add no variance.
            Q[i + j * m] =
                (P[ai + aj * nx] - P[ai + bj * nx] - P[bi + aj * nx] + P[bi + bj * nx]) / (kLamNL * kLamNL);
        }
    }
    double s[2];
    const int info = lambda_ils(m, 2, nl.value.data(), Q.data(), F.data(), s);
    if (info) {
        trace_log(2, "lambda error: info=%d\n", info);
        return 0;
    }
    if (s[0] <= 0.0) return 0;
    // Second-best over best squared residual, capped at kMaxRatio: s = {2, 7} gives 3.5, which
    // passes a threshold of 3. It is stored before the test, so a rejected attempt also leaves its
    // ratio in the solution.
    const double ratio = s[1] / s[0] < kMaxRatio ? s[1] / s[0] : kMaxRatio;
    rtk->sol.ratio = static_cast<float>(ratio);
    if (opt->arthres[0] > 0.0 && ratio < opt->arthres[0]) {
        trace_log(2, "varidation error: n=%2d ratio=%8.3f\n", m, ratio);
        return 0;
    }
    trace_log(2, "varidation ok: %s n=%2d ratio=%8.3f\n", time_text(rtk->sol.time, 0), m, ratio);
    std::vector<double> bc(static_cast<size_t>(m));
    // F holds two candidates of m values each, the best first, so F[i] reads the best one. lround
    // keeps 11.9999999 at 12, where a cast would cut it to 11.
    for (int i = 0; i < m; i++) bc[i] = iono_free_ambiguity(static_cast<int>(std::lround(F[i])), nl.nw[i]);
    return ppp_amb_constrain(rtk, nl.sat1.data(), nl.sat2.data(), bc.data(), m);
}

}  // namespace

double ppp_amb_confidence(int N, double B, double sigma) {
    const double x = std::fabs(B - N);
    const double s = std::sqrt(2.0) * sigma;
    double p = 1.0;
    // Takes off the share of neighbouring integers up to 7 away. B = 3.25, N = 3 and sigma = 0.25
    // give s = 0.3536; the first step removes erfc(2.121) - erfc(3.536) = 0.0027 and the others
    // almost nothing, so p = 0.9973.
    for (int i = 1; i < 8; i++) p -= erfc_gamma((i - x) / s) - erfc_gamma((i + x) / s);
    return p;
}

// Pairs (1,2) and (3,4) open groups 1 and 2; (2,3) then merges them into group 2, after which
// (1,4) returns 0. The labels must start at zero and be kept between calls.
int ppp_amb_independent(int a, int b, int* labels, int* top) {
    int& la = labels[a - 1];
    int& lb = labels[b - 1];
    if (la == 0 && lb == 0) {
        la = lb = ++*top;
    } else if (la != 0 && lb == 0) {
        lb = la;
    } else if (la == 0 && lb != 0) {
        la = lb;
    } else if (la != lb) {
        // The labels are copied first because la and lb refer into the array that the loop
        // rewrites.
        const int absorbed = la < lb ? la : lb, kept = la < lb ? lb : la;
        for (int s = 0; s < SAT_COUNT; s++) {
            if (labels[s] == absorbed) labels[s] = kept;
        }
    } else {
        return 0;
    }
    return 1;
}

// Sorting first makes the greedy pass prefer precise pairs: one is dropped only when pairs of no
// larger variance already connect its satellites. What remains is at most one pair fewer than the
// satellites involved.
int ppp_amb_select_pairs(int* sat1, int* sat2, double* value, double* var, int n) {
    for (int i = 0; i < n; i++) {
        for (int j = 1; j < n - i; j++) {
            if (var[j] >= var[j - 1]) continue;
            std::swap(sat1[j], sat1[j - 1]);
            std::swap(sat2[j], sat2[j - 1]);
            std::swap(value[j], value[j - 1]);
            std::swap(var[j], var[j - 1]);
        }
    }
    int labels[SAT_COUNT] = {0}, top = 0, m = 0;
    for (int i = 0; i < n; i++) {
        if (!ppp_amb_independent(sat1[i], sat2[i], labels, &top)) continue;
        // m never exceeds i, so no entry is overwritten before it has been read.
        sat1[m] = sat1[i];
        sat2[m] = sat2[i];
        value[m] = value[i];
        var[m] = var[i];
        m++;
    }
    return m;
}

// Gives the filter one pseudo-measurement per pair, stating that the bias difference equals bc.
// The update works on rtk->x and rtk->P themselves, so the integers also act on later epochs.
int ppp_amb_constrain(rtk_state_t* rtk, const int* sat1, const int* sat2, const double* bc, int n) {
    const proc_options_t* opt = &rtk->opt;
    const int nx = rtk->nx;
    std::vector<double> v(n), H(static_cast<size_t>(nx) * n, 0.0), R(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; i++) {
        const int i1 = ppp_bias_index(opt, sat1[i]), i2 = ppp_bias_index(opt, sat2[i]);
        v[i] = bc[i] - (rtk->x[i1] - rtk->x[i2]);
        H[i1 + static_cast<size_t>(i) * nx] = 1.0;
        H[i2 + static_cast<size_t>(i) * nx] = -1.0;
        // A standard deviation of 1 mm holds the difference almost exactly at bc while keeping R
        // invertible.
        R[i + i * n] = kVarConstraint;
    }
    const int info = kalman_update(rtk->x, rtk->P, H.data(), v.data(), R.data(), nx, n);
    // On an error the fixed solution and the pair flags are left as they were.
    if (info) {
        trace_log(1, "filter error (info=%d)\n", info);
        return 0;
    }
    for (int i = 0; i < rtk->n_fix; i++) {
        rtk->x_fix[i] = rtk->x[i];
        // P_fix has n_fix rows per column and P has nx, so the block cannot be copied in one
        // piece.
        for (int j = 0; j < rtk->n_fix; j++) rtk->P_fix[i + j * rtk->n_fix] = rtk->P[i + j * nx];
    }
    for (int i = 0; i < n; i++) {
        rtk->amb_ctl[sat1[i] - 1].flags[sat2[i] - 1] = 1;
        rtk->amb_ctl[sat2[i] - 1].flags[sat1[i] - 1] = 1;
    }
    return 1;
}

int pppamb(rtk_state_t* rtk, const obs_record_t* obs, int n, const nav_data_t* nav, const double* azel) {
    const proc_options_t* opt = &rtk->opt;
    // The test of n comes first because obs[0] is read below. The narrow-lane step needs bias
    // states that are ionosphere-free, and the wide lane needs two frequencies.
    if (n <= 0 || opt->ionoopt != IONOOPT_IFLC || opt->frequency < 2) return 0;
    trace_log(3, "pppamb: time=%s n=%d\n", time_text(obs[0].time, 0), n);
    const double elmask = opt->arelmask > 0.0 ? opt->arelmask : opt->elmask;
    // The averages advance even when no pair can be fixed, and use opt->elmask; the separate
    // ambiguity mask only limits which pairs are tried.
    average_lc(rtk, obs, n, azel);
    const Pairs wl = fix_wide_lane(rtk, obs, n, nav, azel, elmask);
    if (opt->armode == kArmodeRound) return fix_by_rounding(rtk, wl);
    if (opt->armode == kArmodeIls) return fix_by_ils(rtk, wl);
    return 0;
}

}  // namespace korvane::clas
