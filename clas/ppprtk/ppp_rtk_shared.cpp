// Routines of the PPP-RTK filter that its residuals, ambiguity resolution and epoch share.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clas/base/numbering.h"
#include "clas/estimation/matrix.h"
#include "clas/filters/dd_ambiguity.h"
#include "clas/filters/pntpos.h"
#include "clas/models/atmosphere.h"
#include "clas/models/geometry.h"
#include "clas/ppprtk/ppp_rtk.h"

namespace korvane::clas {

namespace {

// Variance a² + b²/sin²(el) + c² + d² of the error model of one measurement kind.
double measurement_variance(int sys, double el, const proc_options_t* opt, bool phase) {
    // Row of the extended error tables: GLONASS uses 1, Galileo 2, and every other system, QZSS
    // and SBAS included, shares row 0 with GPS.
    const int g = sys == SYS_GLO ? 1 : sys == SYS_GAL ? 2 : 0;
    const bool iflc = opt->ionoopt == IONOOPT_IFLC;
    double a, b, c = 0.0, d = 0.0;
    if (opt->exterr.ena[phase ? 1 : 0]) {
        const double* row = phase ? opt->exterr.perr[g] : opt->exterr.cerr[g];
        a = row[0];
        b = row[1];
        if (iflc) {
            // In the ionosphere-free combination the errors of the two frequencies add as squares,
            // so 0.3 and 0.1 give sqrt(6.5025 * 0.09 + 2.4025 * 0.01), about 0.78. Columns 2 and 3
            // are read only here.
            a = std::sqrt(2.55 * 2.55 * a * a + 1.55 * 1.55 * row[2] * row[2]);
            b = std::sqrt(2.55 * 2.55 * b * b + 1.55 * 1.55 * row[3] * row[3]);
        }
        if (opt->ionoopt == IONOOPT_EST) c = opt->err[4];
        if (opt->tropopt > TROPOPT_SBAS) d = opt->err[5];
    } else {
        // The factors multiply, so a GLONASS phase under the ionosphere-free option gets 4.5. Code
        // is scaled by eratio[0] on whichever slot it lies; a ratio of 100 makes its variance
        // 10000 times that of phase. c and d stay zero on this branch.
        double factor = (sys == SYS_GLO ? 1.5 : sys == SYS_SBAS ? 3.0 : 1.0) * (iflc ? 3.0 : 1.0);
        if (!phase) factor *= opt->eratio[0];
        a = factor * opt->err[0];
        b = factor * opt->err[1];
    }
    const double sinel = std::sin(el);
    // The elevation is in radians and must not be zero, because the b term divides by its squared
    // sine.
    return a * a + b * b / (sinel * sinel) + c * c + d * d;
}

}  // namespace

int ppprtk_dd_group(int sys, int code, const proc_options_t* opt) { return dd_signal_group(sys, code, opt); }

// Tests observation j as partner of the reference i for residual index k, which runs over nf
// phases and then nf codes. Only j's group and residuals are tested, so the caller must have
// checked the reference's. Outputs are complete only when 1 is returned; a rejection may leave
// some unwritten.
int valid_dd_pair(const rtk_state_t* rtk, const obs_record_t* obs, const nav_data_t* nav, const double* y,
                  int nf, int k, int i, int j, int m, int refsat, int* sat_j, int* sys_i, int* sys_j,
                  double* lam_i, double* lam_j) {
    if (i == j) return 0;
    const int slot = k % nf;
    *sat_j = obs[j].sat;
    *sys_i = rtk->sat_status[refsat - 1].sys;
    *sys_j = rtk->sat_status[*sat_j - 1].sys;
    if (dd_signal_group(*sys_j, obs[j].code[slot], &rtk->opt) != m) return 0;
    const std::size_t row = static_cast<std::size_t>(2 * nf) * j;
    // A residual of exactly 0.0 marks a missing one.
    if (y[k + row] == 0.0) return 0;
    // A code also needs the phase of its slot: with nf = 2, k = 3 is the code of slot 1 and looks
    // at y[1 + row].
    if (k >= nf && y[k - nf + row] == 0.0) return 0;
    *lam_i = nav->lam[refsat - 1][slot];
    *lam_j = nav->lam[*sat_j - 1][slot];
    return *lam_i > 0.0 && *lam_j > 0.0 ? 1 : 0;
}

// With refdop 0 the value comes from satellite directions alone, and H and pair are not read; with
// 1 it comes from the rows of H; other values give 0.
double compute_pdop(const rtk_state_t* rtk, const double* H, const double* azel, const uint32_t* pair,
                    const obs_record_t* obs, double elmask, int n, int nv) {
    constexpr double kNoGeometry = 1000.0;
    const int refdop = rtk->opt.refdop;
    if (refdop == 0) {
        double sel[2 * SAT_COUNT], dop[4];
        int k = 0;
        for (int i = 0; i < n && k < SAT_COUNT; i++) {
            if (!rtk->sat_status[obs[i].sat - 1].vsat[0]) continue;
            sel[2 * k] = azel[2 * i];
            sel[2 * k + 1] = azel[2 * i + 1];
            k++;
        }
        dop_compute(k, sel, elmask, dop);
        return dop[1];
    }
    if (refdop != 1) return 0.0;
    // Normal matrix of the position partials of the slot-0 phase differences.
    double N[9] = {};
    int rows = 0;
    for (int r = 0; r < nv; r++) {
        // The low byte of a pair holds the slot and, for codes, the 0x10 flag, so zero means a
        // phase on slot 0.
        if ((pair[r] & 0xFF) != 0) continue;
        const int sat = static_cast<int>((pair[r] >> 8) & 0xFF);
        if (sat < 1 || sat > SAT_COUNT || !rtk->sat_status[sat - 1].vsat[0]) continue;
        double el = -1.0;
        bool found = false;
        for (int i = 0; i < n && !found; i++) {
            if (obs[i].sat == sat) el = azel[2 * i + 1], found = true;
        }
        // The mask is exclusive: a satellite exactly at elmask is left out.
        if (!found || el <= elmask) continue;
        const double* h = H + static_cast<std::size_t>(r) * rtk->nx;
        for (int a = 0; a < 3; a++) {
            for (int b = 0; b < 3; b++) N[a + 3 * b] += h[a] * h[b];
        }
        rows++;
    }
    // Fewer than three rows, or rows in one plane, are singular; rounding may still let the
    // elimination through with a meaningless (even negative) trace.
    if (rows < 3 || mat_invert(N, 3) != 0) return kNoGeometry;
    // N now holds its own inverse. Three orthogonal unit rows leave the identity, which gives
    // sqrt(3).
    const double trace = N[0] + N[4] + N[8];
    return std::isfinite(trace) && trace > 0.0 ? std::sqrt(trace) : kNoGeometry;
}

// Returns the slant wet delay and fills dtdx with its partials for the zenith delay and the two
// gradients. The options must estimate the troposphere, otherwise trop_index points at a state of
// another kind.
double trop_wet_delay(gnss_time_t time, const double* pos, const double* azel, const proc_options_t* opt,
                      const double* x, double* dtdx) {
    double mw = 0.0;
    tropmapf(time, pos, azel, &mw);
    const int it = trop_index(opt);
    const double zwd = x[it];
    // The gradient states exist only with this option, and the elevation test keeps the tangent
    // below from being zero.
    if (opt->tropopt == TROPOPT_ESTG && azel[1] > 0.0) {
        const double g = mw / std::tan(azel[1]);
        const double cosaz = std::cos(azel[0]), sinaz = std::sin(azel[0]);
        dtdx[0] = mw + g * (x[it + 1] * cosaz + x[it + 2] * sinaz);
        dtdx[1] = g * cosaz * zwd;
        dtdx[2] = g * sinaz * zwd;
    } else {
        dtdx[0] = mw;
        dtdx[1] = dtdx[2] = 0.0;
    }
    // The gradients scale with the zenith delay, so this one product already includes their share.
    return dtdx[0] * zwd;
}

double code_variance(int sys, double el, const proc_options_t* opt) {
    return measurement_variance(sys, el, opt, false);
}

double phase_variance(int sys, double el, const proc_options_t* opt) {
    return measurement_variance(sys, el, opt, true);
}

void reinit_phase_bias(rtk_state_t* rtk, const nav_data_t* nav, const obs_record_t* obs, int n, int f,
                       int sat) {
    n = std::min(std::max(n, 0), PPPRTK_MAX_OBS);
    // The offset is taken over all observations before the one bias restarts, since the new bias
    // is set relative to it. If two satellites are off by 1 and 8 wavelengths, the offset is 4.5
    // wavelengths, and a phase minus code of 9 cycles starts at 4.5. When sat is not observed, the
    // offset still changes but no bias does.
    rtk->bias_offset = ppprtk_bias_offset(rtk, obs, n, nav, f);
    for (int i = 0; i < n; i++) {
        if (obs[i].sat == sat) {
            ppprtk_init_bias(rtk, &obs[i], nav, f);
            return;
        }
    }
}

void append_sat_text(char* text, std::size_t size, int sat, const char* suffix) {
    int prn;
    const int sys = sat_system_of(sat, &prn);
    // Satellites of other systems, and numbers that belong to none, leave the text unchanged.
    if (sys != SYS_GPS && sys != SYS_GAL && sys != SYS_QZS) return;
    char id[8];
    sat_index_to_text(sat, id);
    const std::size_t len = std::strlen(text);
    if (len + 1 >= size) return;
    // Text that does not fit is cut but stays terminated: with 11 characters in a 16-byte buffer,
    // four more are kept.
    std::snprintf(text + len, size - len, "%s%s", id, suffix);
}

int ppprtk_format(char* buf, std::size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // Returns the length the full text needs, not what was stored: "abcdef-42" returns 9 although
    // 8 bytes keep only "abcdef-". A result of size or more therefore means truncation, and a
    // negative one an error.
    const int len = std::vsnprintf(buf, size, format, ap);
    va_end(ap);
    return len;
}

int ppprtk_print(std::FILE* fp, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int len = std::vfprintf(fp, format, ap);
    va_end(ap);
    return len;
}

}  // namespace korvane::clas
