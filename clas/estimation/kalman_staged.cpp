/*
 * Checks a set of measurements in three steps and, in stage 0, corrects the state with those that
 * pass. The steps work through the satellites' valid flags: validate_frequencies() clears the
 * flags of inconsistent phase pairs, the outlier loop skips phases without a flag and clears more,
 * and the chi-square value is formed from the phases left. The accepted indices then cut smaller
 * Q, F and H matrices out of those from gather_active(), ready for apply_gain() and scatter().
 * Flag changes stay in rtk for later calls, even when the state is not updated.
 */
#include "clas/estimation/kalman_staged.h"

#include <algorithm>
#include <cmath>

#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/estimation/kalman_active.h"
#include "clas/estimation/matrix.h"
#include "clas/records/constants.h"

namespace korvane::clas {

namespace {

constexpr double kSecondFrequencyFactor = 77.0 / 60.0;
// The slot field of a flag word can hold up to 15, so status_of() refuses slots from 3 up before
// they index an array of this size.
constexpr int kSlots = 3;
constexpr int kIonoEstAdaptive = 9;

// 0.999 quantile of the chi-square distribution for 1 to 100 degrees of freedom.
constexpr double kChiSquare999[100] = {
    10.8, 13.8, 16.3, 18.5, 20.5, 22.5, 24.3, 26.1, 27.9, 29.6, 31.3, 32.9, 34.5, 36.1, 37.7, 39.3, 40.8,
    42.3, 43.8, 45.3, 46.8, 48.3, 49.7, 51.2, 52.6, 54.1, 55.5, 56.9, 58.3, 59.7, 61.1, 62.5, 63.9, 65.2,
    66.6, 68,   69.3, 70.7, 72.1, 73.4, 74.7, 76,   77.3, 78.6, 80,   81.3, 82.6, 84,   85.4, 86.7, 88,
    89.3, 90.6, 91.9, 93.3, 94.7, 96,   97.4, 98.7, 100,  101,  102,  103,  104,  105,  107,  108,  109,
    110,  112,  113,  114,  115,  116,  118,  119,  120,  122,  123,  125,  126,  127,  128,  129,  131,
    132,  133,  134,  135,  137,  138,  139,  140,  142,  143,  144,  145,  147,  148,  149};

struct Meas {
    int slot;
    int type;
    int sat;
    int refsat;
};

// Bits above 23 are ignored. The word 0x10510 gives slot 0, type 1, satellite 5 and reference
// satellite 1.
Meas decode(uint32_t word) {
    return {static_cast<int>(word & kMeasSlotMask), static_cast<int>((word >> kMeasTypeShift) & 0xF),
            static_cast<int>((word >> kMeasSatShift) & 0xFF),
            static_cast<int>((word >> kMeasRefSatShift) & 0xFF)};
}

// The status record of a measurement's satellite and slot, or null when the flag word names
// none the filter keeps (such a phase cannot be valid).
sat_status_t* status_of(rtk_state_t* rtk, const Meas& meas) {
    if (meas.sat < 1 || meas.sat > SAT_COUNT || meas.slot >= kSlots) return nullptr;
    return &rtk->sat_status[meas.sat - 1];
}

double wavelength(int slot) { return kSpeedOfLight / carrier_frequency(slot + 1); }

inline double diagonal(const double* Q, int m, int i) { return Q[i + static_cast<std::size_t>(i) * m]; }

// Compares the phase residuals of each satellite's further frequencies with its first;
// an inconsistent pair loses its valid flags and counts a rejection on both slots.
void validate_frequencies(rtk_state_t* rtk, const double* v, const double* Q, int m, const uint32_t* flags,
                          int nf, int stage) {
    double res[SAT_COUNT][kSlots] = {};
    // A variance of 0 stands for no phase in that slot, so the array has to start zeroed; pairs
    // with such a slot are skipped below.
    double var[SAT_COUNT][kSlots] = {};
    for (int j = 0; j < m; j++) {
        const Meas meas = decode(flags[j]);
        if (meas.type != 0 || status_of(rtk, meas) == nullptr || meas.slot >= nf) continue;
        res[meas.sat - 1][meas.slot] = v[j];
        var[meas.sat - 1][meas.slot] = diagonal(Q, m, j);
    }
    const double rej2 = rtk->opt.rejionno[1];
    const double rej3 = rtk->opt.rejionno[2];
    const double lam0 = wavelength(0);
    for (int s = 0; s < SAT_COUNT; s++) {
        if (var[s][0] == 0.0) continue;
        for (int f = 1; f < nf; f++) {
            if (var[s][f] == 0.0) continue;
            const double ratio = wavelength(f) / lam0;
            const double gamma = ratio * ratio;
            const double sig2 = std::max(var[s][0], var[s][f]);
            bool outlier = false;
            if (rej2 > 0.0) {
                // For wavelengths in the ratio 77/60, gamma is 1.647: residuals 5 and 0 give d = 5
                // · 1.2833 / −0.647 = −9.92, which a limit of 8 rejects at variance 1. Equal
                // residuals give d = 0, so an error common to both passes here.
                const double d = (res[s][0] - res[s][f]) * kSecondFrequencyFactor / (1.0 - gamma);
                if (d * d > rej2 * rej2 * sig2) {
                    outlier = true;
                    trace_log(2,
                              "Residuals validation:freq outlier detected (stage=%1d sat=%2d f=%d %d "
                              "v=%6.3f sig=%.3f)\n",
                              stage, s + 1, 0, f, d, std::sqrt(sig2));
                }
            }
            // Catches what the first test cannot see: equal residuals of 10 give d = 10. It is
            // skipped after a first finding, so a pair is traced and counted once.
            if (!outlier && rej3 > 0.0) {
                const double d = (res[s][0] * gamma - res[s][f]) / (gamma - 1.0);
                if (d * d > rej3 * rej3 * sig2) {
                    outlier = true;
                    trace_log(2,
                              "Residuals validation:L0 outlier detected (stage=%1d sat=%2d v=%6.3f "
                              "sig=%.3f)\n",
                              stage, s + 1, d, std::sqrt(sig2));
                }
            }
            if (outlier) {
                sat_status_t& st = rtk->sat_status[s];
                st.vsat[0] = 0;
                st.vsat[f] = 0;
                // Slot 0 is counted for each inconsistent partner, so with three frequencies it
                // can gain two rejections in one call.
                st.reject_count[0]++;
                st.reject_count[f]++;
            }
        }
    }
}

char type_letter(int type) { return type == 0 ? 'L' : type == 1 ? 'P' : 'C'; }

}  // namespace

int kalman_update_staged(rtk_state_t* rtk, double* x, double* P, double* Pc, const double* H, const double* v,
                         const double* R, int n, int m, const uint32_t* flags, int stage) {
    const proc_options_t& opt = rtk->opt;
    const int nf = std::clamp(opt.frequency, 1, kSlots);
    const bool want_pc = stage == 0 && Pc != nullptr && (opt.ionoopt == kIonoEstAdaptive || opt.prnadpt);

    // The caller's x, P and Pc are written only at the very end, after every allocation.
    ActiveStates s = gather_active(x, P, H, R, n, m);
    const int k = s.k;
    IntMatrixPtr accepted(mat_new_int(m, 1));
    MatrixPtr va(mat_new(m, 1));
    MatrixPtr Qa(mat_new(m, m));
    MatrixPtr Fa(mat_new(k, m));
    MatrixPtr Ha(mat_new(k, m));
    MatrixPtr Pn(mat_new(k, k));
    MatrixPtr dx(mat_new(k, 1));
    MatrixPtr Pcn(want_pc ? mat_new(k, k) : nullptr);
    const double* Q = s.Q.get();

    // Phases count here whether or not they are rejected later; this is the denominator of the
    // no-fit test.
    int nphase = 0;
    for (int j = 0; j < m; j++) {
        if (decode(flags[j]).type == 0) nphase++;
    }
    // Must come before the loop below, which reads the valid flags cleared here.
    if (nf > 1) validate_frequencies(rtk, v, Q, m, flags, nf, stage);

    // Per-measurement test against the innovation variance, and the chi-square sum of the
    // accepted phases.
    const double limit = opt.rejionno[0];
    int nused = 0;
    int na = 0;
    int slot_count[kSlots] = {};
    double sum = 0.0;
    for (int i = 0; i < m; i++) {
        const Meas meas = decode(flags[i]);
        const double q = diagonal(Q, m, i);
        sat_status_t* st = status_of(rtk, meas);
        // Comparing squares needs no root, and a residual exactly at the limit is rejected: limit
        // 4 and q = 1 reject v = 4 but keep 3.999. A limit or variance of 0 switches the test off.
        const bool outlier = q != 0.0 && limit != 0.0 && v[i] * v[i] >= limit * limit * q;
        if (outlier) {
            if (meas.type == 0 && st != nullptr) st->vsat[meas.slot] = 0;
            trace_log(2, "meas update outlier detected (sat=%2d-%2d %c%d v=%6.3f sig=%6.3f outc=%2d)\n",
                      meas.refsat, meas.sat, type_letter(meas.type), meas.slot + 1, v[i], std::sqrt(q),
                      st != nullptr ? static_cast<int>(st->outc[meas.slot]) : 0);
            continue;
        }
        if (meas.type == 0) {
            // Measurements of other types are accepted without a look at the valid flag.
            if (st == nullptr || st->vsat[meas.slot] == 0) continue;
            nused++;
            sum += v[i] * v[i] / q;
            slot_count[meas.slot]++;
        }
        accepted[na++] = i;
    }

    const int np = opt.dynamics ? 9 : 3;
    double chisq = 0.0;
    if (nused > np) {
        // Beyond the table's 100 degrees of freedom its last quantile serves.
        const double cs = kChiSquare999[std::min(nused - np, 100) - 1];
        // A failure is traced but does not stop the update; the caller sees it as a chisq above 1.
        if (sum > cs) {
            trace_log(2, "L1/L2 chi-square validation failed (stage=%d cnt=%d np=%d vv=%.2f cs=%5.3f)\n",
                      stage, nused, np, sum, cs);
        }
        chisq = sum / cs;
    } else {
        // 3 of 8 phases left give 100, 3 of 5 give 0. Without a phase the first condition avoids a
        // division by zero.
        chisq = nphase > 0 && static_cast<double>(nused) / nphase < 0.5 ? kStagedNoFit : 0.0;
    }
    rtk->sol.chisq = chisq;

    // With nothing accepted there is no accepted[0] to read below and no matrix to invert.
    if (na == 0) {
        trace_log(2, "filter status (all measurements are rejected): stage=%1d\n", stage);
        return 0;
    }
    int nsat = 0;
    int nobs = 0;
    for (const sat_status_t& st : rtk->sat_status) {
        int valid = 0;
        for (int f = 0; f < nf; f++) valid += st.vsat[f] != 0;
        nsat += valid > 0;
        nobs += valid;
    }
    trace_log(2,
              "filter status : stage=%1d refsat=%2d states=%2d obs=%2d,vobs=%2d,vsat(L1)=%2d,nsat=%2d,"
              "nobs=%2d,chi-val=%5.3f\n",
              stage, decode(flags[accepted[0]]).refsat, k, m, na, slot_count[0], nsat, nobs, chisq);
    if (stage != 0) return 0;

    // The update from the accepted measurements only, in measurement order.
    for (int a = 0; a < na; a++) {
        const int i = accepted[a];
        va[a] = v[i];
        // Qa is packed with na as its column length although its buffer was sized for m, because
        // the inversion and apply_gain() are given na as its size.
        for (int b = 0; b < na; b++) Qa[a + b * na] = Q[i + static_cast<std::size_t>(accepted[b]) * m];
        for (int r = 0; r < k; r++) {
            Fa[r + static_cast<std::size_t>(a) * k] = s.F[r + static_cast<std::size_t>(i) * k];
            Ha[r + static_cast<std::size_t>(a) * k] = s.H[r + static_cast<std::size_t>(i) * k];
        }
    }
    if (mat_invert_symmetric(Qa.get(), na) != 0) return -1;
    apply_gain(s, na, Fa.get(), Qa.get(), Ha.get(), va.get(), Pn.get(), dx.get());
    // The inner dimension of 1 makes this the outer product dx·dxᵀ: a correction of 0.25 gives
    // 0.0625.
    if (want_pc) mat_product("NT", k, k, 1, 1.0, dx.get(), dx.get(), 0.0, Pcn.get());
    scatter(s, Pn.get(), x, P);
    if (want_pc) {
        for (int a = 0; a < k; a++) {
            for (int b = 0; b < k; b++) {
                Pc[s.index[a] + static_cast<std::size_t>(s.index[b]) * n] =
                    Pcn[a + static_cast<std::size_t>(b) * k];
            }
        }
    }
    return 0;
}

}  // namespace korvane::clas
