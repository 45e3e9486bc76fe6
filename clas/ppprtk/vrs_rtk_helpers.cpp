// The VRS-RTK filter's residual helpers: state layout, double-difference groups, zero-difference
// residuals against one receiver, measurement variances and the tests that admit a satellite to a
// double difference.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/estimation/matrix.h"
#include "clas/filters/dd_ambiguity.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/rtkpos.h"
#include "clas/models/antenna_pcv.h"
#include "clas/models/atmosphere.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "clas/models/obs_utilities.h"
#include "clas/models/zd_site.h"
#include "clas/ppprtk/ppp_rtk.h"
#include "clas/ppprtk/vrs_rtk.h"

namespace korvane::clas::vrs {

// The ionosphere-free option folds the frequencies into one slot, so opt.frequency 2 gives nf = 1
// there and a residual row shrinks from four entries to two.
int frequencies(const proc_options_t& opt) { return opt.ionoopt == IONOOPT_IFLC ? 1 : opt.frequency; }

// The record is laid out by the PPP-RTK initialiser, which gives this mode a troposphere block
// per receiver; the block sizes come from there so that both always agree.
Layout layout(const proc_options_t& opt) {
    Layout l;
    l.np = ppprtk_np(&opt);
    l.ni = ppprtk_ni(&opt);
    // Options of another mode (tests, tools) still get the two receivers' blocks.
    l.nt = opt.posmode == PMODE_VRS_RTK ? ppprtk_nt(&opt) : 2 * ppprtk_nt(&opt);
    l.nl = ppprtk_nl(&opt);
    l.nf = frequencies(opt);
    return l;
}

// sat is the 1-based satellite number and f a frequency slot, not a residual component. The group
// hangs on the signal code tracked in that slot, so one satellite can fall into different groups
// on different slots.
int dd_group(const rtk_state_t* rtk, int sat, int f) {
    const sat_status_t& ss = rtk->sat_status[sat - 1];
    return dd_signal_group(ss.sys, ss.code[f], &rtk->opt);
}

// Each observation owns 2 * nf entries of y, phases first and codes after them: with nf = 2 that
// is L1 phase, L2 phase, L1 code, L2 code, in metres. An entry of 0 means no usable measurement,
// which is what a skipped satellite leaves behind. The return value is 0 when zd_site refuses the
// receiver position.
int zdres(int base, const obs_record_t* obs, int n, const double* rs, const double* dts, const int* svh,
          const nav_data_t* nav, const double* rr, const proc_options_t* opt, int index, double* y, double* e,
          double* azel) {
    const int nf = frequencies(*opt);
    const int nc = 2 * nf;
    ZdSite site;
    if (!zd_site(obs, n, nav, rr, opt, base, y, nc * n, &site)) return 0;
    const double* rr_ = site.rr;
    const double* pos = site.pos;
    const double zhd = site.zhd;
    for (int i = 0; i < n; i++) {
        double* ei = e + 3 * i;
        double* ae = azel + 2 * i;
        double r = geometric_range(rs + 6 * i, rr_, ei);
        if (r <= 0.0) continue;
        if (azimuth_elevation(pos, ei, ae) < opt->elmask) continue;
        const int sat = obs[i].sat;
        if (sat_excluded(sat, svh[i], opt)) continue;

        // The satellite clock error is in seconds, so 1e-4 s shortens the modelled range by about
        // 29979 m. The receiver clock is not modelled; it is common to the satellites of one
        // receiver and drops out when they are differenced.
        r += -SPEED_OF_LIGHT * dts[2 * i] + zhd * tropmapf(obs[i].time, pos, ae, nullptr);
        double dant[FREQ_SLOTS] = {};
        antmodel(&opt->pcvr[index], opt->antdel[index], ae, opt->posopt[POSOPT_RCV_ANTENNA], dant);

        double* yi = y + nc * i;
        for (int f = 0; f < nf; f++) {
            const double lam = nav->lam[sat - 1][f];
            if (lam == 0.0) continue;
            // SNR is stored in quarter units, hence the factor 0.25 before the mask is applied.
            if (snr_mask_rejects(base, f, ae[1], obs[i].SNR[f] * 0.25, &opt->snrmask)) continue;
            // Phase is in cycles and needs the wavelength to become metres, while code is in
            // metres already. Testing for 0 first keeps a missing observation from turning into a
            // huge residual of minus the range.
            if (obs[i].L[f] != 0.0) yi[f] = obs[i].L[f] * lam - r - dant[f];
            if (obs[i].P[f] != 0.0) yi[nf + f] = obs[i].P[f] - r - dant[f];
        }
        // Receivers that report L2C phase a quarter cycle off: the shift of this receiver type.
        if (opt->phasshft == 1 && nf >= 2 && code_is_l2c(obs[i].code[1]) && yi[1] != 0.0) {
            double shift = 0.0;
            for (int k = 0; k < nav->l2c.n; k++) {
                // The scan does not stop at a match, so a type listed twice takes its last entry,
                // and an unlisted one keeps a shift of 0. The shift is in cycles and becomes
                // metres below.
                if (std::strcmp(nav->l2c.type[k], opt->rectype[0]) == 0) shift = nav->l2c.shift[k];
            }
            yi[1] += nav->lam[sat - 1][1] * shift;
        }
    }
    zd_trace_geometry(site, obs, n, rs, dts, azel);
    if (trace_enabled(4)) {
        trace_log(4, "y=\n");
        mat_dump(y, nc, n, 13, 3);
    }
    return 1;
}

// f counts residual components as in zdres, phases below nf and codes from nf on. Baseline length
// and time difference are accepted but have no influence.
double meas_error_var(int sys, double el, double /*bl*/, double /*dt*/, int f, const proc_options_t* opt) {
    const int nf = frequencies(*opt);
    const double F = opt->ionoopt == IONOOPT_IFLC ? 3.0 : 1.0;
    double fact = 1.0;
    if (f >= nf) {
        const int k = f - nf;
        // With nf = 2, component 3 gives k = 1 and takes eratio[1]; a ratio that is zero or
        // negative falls back to eratio[0].
        fact = k >= 0 && k < 3 ? opt->eratio[k] : 0.0;
        if (fact <= 0.0) fact = opt->eratio[0];
    }
    // The system factors scale the standard deviation, so the variance grows by 2.25 for GLONASS
    // and by 9 for SBAS.
    if (sys == SYS_GLO) {
        fact *= 1.5;
    } else if (sys == SYS_SBAS) {
        fact *= 3.0;
    }
    const double a = fact * opt->err[0];
    const double b = fact * opt->err[1];
    // el is in radians and must be above zero, because the second term divides by the squared
    // sine; at 30 degrees that term is four times its zenith value.
    const double sinel = std::sin(el);
    return F * (a * a + b * b / (sinel * sinel));
}

void ddcov(const int* nb, int n, const double* Ri, const double* Rj, int nv, double* R) {
    dd_covariance(nb, n, Ri, Rj, nv, R);
    if (trace_enabled(5)) {
        trace_log(5, "R=\n");
        mat_dump(R, nv, nv, 8, 6);
    }
}

double trop_state_delay(gnss_time_t time, const double* pos, int r, const double* azel,
                        const proc_options_t* opt, const double* x, double* dtdx) {
    // The block of receiver r starts at t, and slant_wet_delay reads the zenith delay, plus the
    // gradients with TROPOPT_ESTG, from there on. dtdx must have room for three partials in that
    // case.
    const int t = layout(*opt).it(r, opt->tropopt);
    return slant_wet_delay(time, pos, azel, opt->tropopt == TROPOPT_ESTG, x + t, dtdx);
}

int zd_residuals_valid(const int* iu, const int* ir, int k, int f, int nf, const double* y) {
    if (k < 0 || iu[k] < 0 || ir[k] < 0) return 0;
    const int nc = 2 * nf;
    const double* yu = y + iu[k] * nc;
    const double* yr = y + ir[k] * nc;
    if (yu[f] == 0.0 || yr[f] == 0.0) return 0;
    // A code residual counts only if the phase of the same frequency is present at both receivers:
    // with nf = 2, component 3 also needs component 1.
    return f < nf || (yu[f - nf] != 0.0 && yr[f - nf] != 0.0);
}

namespace {

// The common tail of both list forms once the lists of one channel are picked.
int entry_usable(const rtk_state_t* rtk, const obs_record_t* obs, const nav_data_t* nav, const double* y,
                 int nf, int f, int i, int m, int refsat, const int* iu, const int* ir, const int* sat,
                 int* fq, int ns, int* satout, int* pos, int* sysref, int* syssat, double* lamref,
                 double* lamsat) {
    const int s = obs[i].sat;
    *satout = s;
    *pos = -1;
    // iu and ir are indexed by position in the satellite list, not by observation, so the position
    // has to be looked up first.
    for (int k = 0; k < ns; k++) {
        if (sat[k] == s) {
            *pos = k;
            break;
        }
    }
    // satout and pos are already set at this point, with pos = -1 for an unlisted satellite; the
    // remaining outputs are filled only as far as the tests get.
    if (*pos < 0 || s == refsat) return 0;
    *sysref = rtk->sat_status[refsat - 1].sys;
    *syssat = rtk->sat_status[s - 1].sys;
    // f may be a code component, and the remainder brings it back to its frequency slot: f = 3
    // with nf = 2 gives slot 1.
    if (dd_group(rtk, s, f % nf) != m) return 0;
    if (!zd_residuals_valid(iu, ir, *pos, f, nf, y)) return 0;
    *fq = f % nf;
    *lamref = nav->lam[refsat - 1][*fq];
    *lamsat = nav->lam[s - 1][*fq];
    return *lamref > 0.0 && *lamsat > 0.0;
}

}  // namespace

int dd_entry_usable(const rtk_state_t* rtk, const obs_record_t* obs, const nav_data_t* nav, const double* y,
                    int nf, int f, int i, int m, int refsat, const int* iu, const int* ir, const int* sat,
                    int* fq, int ns, int* satout, int* pos, int* sysref, int* syssat, double* lamref,
                    double* lamsat) {
    return entry_usable(rtk, obs, nav, y, nf, f, i, m, refsat, iu, ir, sat, fq, ns, satout, pos, sysref,
                        syssat, lamref, lamsat);
}

int dd_entry_usable_ch(const rtk_state_t* rtk, const obs_record_t* obs, const nav_data_t* nav,
                       const double* y, int nf, int f, int i, int m, int ch, int refsat,
                       const int (*iu)[SAT_COUNT], const int (*ir)[SAT_COUNT], const int (*sat)[SAT_COUNT],
                       int* fq, const int* ns, int* satout, int* pos, int* sysref, int* syssat,
                       double* lamref, double* lamsat) {
    // ch selects the lists and their length, while f still selects the residual component, so the
    // two need not agree.
    return entry_usable(rtk, obs, nav, y, nf, f, i, m, refsat, iu[ch], ir[ch], sat[ch], fq, ns[ch], satout,
                        pos, sysref, syssat, lamref, lamsat);
}

// The gate is the same as the PPP-RTK filter's.
double ar_pdop(const rtk_state_t* rtk, const double* H, const double* azel, const uint32_t* pair_codes,
               const obs_record_t* obs, double elmask, int nu, int nv) {
    return compute_pdop(rtk, H, azel, pair_codes, obs, elmask, nu, nv);
}

// Re-initialising a phase bias from code minus phase keeps it on the common offset of the
// satellites whose biases are already running, so that their double differences stay integer.
void set_init_pb(rtk_state_t* rtk, const nav_data_t* nav, const obs_record_t* obs, int n, int f, int sat) {
    const Layout l = layout(rtk->opt);
    const int nx = rtk->nx;
    double offset = 0.0;
    int count = 0;
    double cp_sat = 0.0;
    for (int j = 0; j < n; j++) {
        const double lam = nav->lam[obs[j].sat - 1][f];
        if (obs[j].L[f] == 0.0 || obs[j].P[f] == 0.0 || lam == 0.0) continue;
        const double cp = obs[j].L[f] * lam - obs[j].P[f];
        if (obs[j].sat == sat) cp_sat = cp;
        // A state of 0 stands for a bias that is not running. The satellite being restarted
        // therefore counts towards the offset too unless its state was zeroed beforehand.
        const double b = rtk->x[l.ib(obs[j].sat, f)];
        if (b != 0.0) {
            offset += cp - b * lam;
            count++;
        }
    }
    // The mean offset, in metres, is stored before the early return, so it is refreshed even when
    // sat itself has no usable observation.
    rtk->bias_offset = count > 0 ? offset / count : 0.0;
    if (cp_sat == 0.0) return;
    trace_log(2, "set initial states of phase-bias(set_init_pb), sat=%2d f=%2d\n", sat, f + 1);
    const int k = l.ib(sat, f);
    // The whole row and column go to zero before the new variance is set; otherwise the old bias's
    // correlations would pull other states at the next update.
    for (int i = 0; i < nx; i++) rtk->P[i + k * nx] = rtk->P[k + i * nx] = 0.0;
    rtk->x[k] = (cp_sat - rtk->bias_offset) / nav->lam[sat - 1][f];
    rtk->P[k + k * nx] = rtk->opt.std[0] * rtk->opt.std[0];
    // A negative lock count keeps the fresh bias out of the ambiguity pairs until it has climbed
    // back above zero.
    rtk->sat_status[sat - 1].lock[f] = -rtk->opt.arlockcnt;
}

// The filter's own entry point into the engine's error text, whose time stamp and bounds are
// common to every filter.
void rtk_errmsg(rtk_state_t* rtk, const char* format, ...) {
    char msg[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    // The qualified name reaches the engine's function; unqualified, this function would call
    // itself. Passing the text through %s keeps percent signs in it from being read as
    // conversions, and text beyond 255 characters is already cut.
    clas::rtk_errmsg(rtk, "%s", msg);
}

}  // namespace korvane::clas::vrs
