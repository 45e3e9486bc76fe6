// The RTK filter's measurement side: zero-difference residuals per receiver, double differences
// with their design matrix and covariance, the baseline-length constraint of the moving base and
// the post-fit residual report.
#include <cmath>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/estimation/matrix.h"
#include "clas/filters/dd_ambiguity.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/rtk_filter.h"
#include "clas/filters/rtkpos.h"
#include "clas/models/antenna_pcv.h"
#include "clas/models/atmosphere.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "clas/models/obs_utilities.h"
#include "clas/models/zd_site.h"

namespace korvane::clas::rtk {
namespace {

// Ionosphere states are scaled against this wavelength, so their values are delays on GPS L1
// whatever signal a row uses.
constexpr double kLambdaL1 = 0.19029367279836487;  // m, GPS L1
constexpr int kGroups = 5;
constexpr int kBlocks = 31;               // 5 groups x 6 indexes and the constraint
constexpr double kValposThreshold = 4.0;  // sigma

// One wet delay per receiver gives 2 states. Adding two gradients for each receiver makes it 6.
// rtk_fixed_count in rtkpos.cpp repeats this rule when it sizes the state, so both must change
// together.
int nt_count(const proc_options_t* opt) {
    return opt->tropopt < TROPOPT_EST ? 0 : (opt->tropopt == TROPOPT_EST ? 2 : 6);
}

}  // namespace

// The ionosphere-free combination merges two carriers into one slot, so the later loops over nf
// see a single phase and a single code.
int slot_count(const proc_options_t* opt) { return opt->ionoopt == IONOOPT_IFLC ? 1 : opt->frequency; }
int np_count(const proc_options_t* opt) { return opt->dynamics ? 9 : 3; }
// Satellite numbers start at 1, hence the -1. Without dynamics, satellite 5 has its ionosphere
// state at 3 + 5 - 1 = 7.
int ion_index(const proc_options_t* opt, int s) { return np_count(opt) + s - 1; }
// r is 0 for the rover and 1 for the base. With gradients each receiver owns three consecutive
// states, so the base starts 3 after the rover instead of 1.
int trop_index(const proc_options_t* opt, int r) {
    const int ni = opt->ionoopt == IONOOPT_EST ? SAT_COUNT : 0;
    return np_count(opt) + ni + (opt->tropopt < TROPOPT_ESTG ? r : r * 3);
}
int hwbias_index(const proc_options_t* opt, int f) {
    const int ni = opt->ionoopt == IONOOPT_EST ? SAT_COUNT : 0;
    return np_count(opt) + ni + nt_count(opt) + f;
}
// Phase biases close the state vector, with one run of SAT_COUNT entries per slot. With three
// position states and no ionosphere, troposphere or hardware states, satellite 5 is at 7 on slot 0
// and at 7 + SAT_COUNT on slot 1. rtkinit allocates the vector from the same block order, so a
// block added here must be counted there too.
int bias_index(const proc_options_t* opt, int s, int f) {
    const int nl = opt->gloarmode == 2 ? 2 : 0;
    return hwbias_index(opt, 0) + nl + SAT_COUNT * f + s - 1;
}

int dd_group(int sys, const proc_options_t* opt) { return dd_system_group(sys, opt); }

// Each observation owns 2*nf consecutive values of y: phases in the first nf, codes in the next
// nf, both in metres. The double-difference code reads a zero there as a missing measurement, so a
// satellite skipped in the loop drops out of the pairs later. A return of 0 means the site could
// not be prepared.
int zdres(int rcv, const obs_record_t* obs, int n, const double* rs, const double* dts, const int* svh,
          const nav_data_t* nav, const double* rr, const proc_options_t* opt, int ant, double* y, double* e,
          double* azel) {
    const int nf = slot_count(opt);
    ZdSite site;
    if (!zd_site(obs, n, nav, rr, opt, rcv, y, n * 2 * nf, &site)) return 0;
    const double* rr_ = site.rr;
    const double* pos = site.pos;
    const double zhd = site.zhd;
    for (int i = 0; i < n; i++) {
        const double r = geometric_range(rs + i * 6, rr_, e + i * 3);
        if (r <= 0.0) continue;
        // Direction and angles are already written to e and azel when the mask rejects a
        // satellite, so these arrays also hold values for satellites without residuals.
        if (azimuth_elevation(pos, e + i * 3, azel + i * 2) < opt->elmask) continue;
        const int sat = obs[i].sat;
        if (sat < 1 || sat > SAT_COUNT) continue;
        if (sat_excluded(sat, svh[i], opt)) continue;

        // The part common to all signals of a satellite: range, less the satellite clock turned
        // into metres, plus the zenith dry delay mapped to the satellite's elevation. The wet part
        // stays in the residual, where form_row can take it out with estimated states.
        const double model =
            r - SPEED_OF_LIGHT * dts[i * 2] + tropmapf(obs[i].time, pos, azel + i * 2, nullptr) * zhd;
        double dant[FREQ_SLOTS] = {};
        antmodel(&opt->pcvr[ant], opt->antdel[ant], azel + i * 2, opt->posopt[POSOPT_RCV_ANTENNA], dant);

        const double* lam = nav->lam[sat - 1];
        const double el = azel[i * 2 + 1];
        auto snr_rejects = [&](int f) {
            // Stored signal strength counts quarter units, so a raw 160 is tested as 40.
            return snr_mask_rejects(rcv, f, el, obs[i].SNR[f] * 0.25, &opt->snrmask) != 0;
        };
        double* yi = y + i * 2 * nf;
        if (opt->ionoopt == IONOOPT_IFLC) {
            if (lam[0] == 0.0 || lam[1] == 0.0) continue;
            if (snr_rejects(0) || snr_rejects(1)) continue;
            const double f1 = SPEED_OF_LIGHT / lam[0], f2 = SPEED_OF_LIGHT / lam[1];
            // The two factors add up to 1, which keeps the geometry unscaled, while a delay
            // proportional to 1/f² cancels. For GPS L1 and L2 they are about 2.546 and -1.546. The
            // antenna corrections must be combined with the same factors.
            const double g1 = f1 * f1 / (f1 * f1 - f2 * f2), g2 = -f2 * f2 / (f1 * f1 - f2 * f2);
            const double A = g1 * dant[0] + g2 * dant[1];
            if (obs[i].L[0] != 0.0 && obs[i].L[1] != 0.0) {
                yi[0] = g1 * lam[0] * obs[i].L[0] + g2 * lam[1] * obs[i].L[1] - model - A;
            }
            if (obs[i].P[0] != 0.0 && obs[i].P[1] != 0.0) {
                yi[1] = g1 * obs[i].P[0] + g2 * obs[i].P[1] - model - A;
            }
        } else {
            for (int f = 0; f < nf; f++) {
                if (lam[f] == 0.0 || snr_rejects(f)) continue;
                // Phase arrives in cycles and needs the wavelength to become metres, while code is
                // already in metres. Each is tested on its own, so a missing phase does not remove
                // the code here.
                if (obs[i].L[f] != 0.0) yi[f] = obs[i].L[f] * lam[f] - model - dant[f];
                if (obs[i].P[f] != 0.0) yi[nf + f] = obs[i].P[f] - model - dant[f];
            }
        }
    }
    zd_trace_geometry(site, obs, n, rs, dts, azel);
    if (trace_enabled(4)) {
        trace_log(4, "y=\n");
        trace_matrix(4, y, 2 * nf, n, 13, 3);
    }
    return 1;
}

double trop_slant_delay(gnss_time_t time, const double* pos, int r, const double* azel,
                        const proc_options_t* opt, const double* x, double* dtdx) {
    return slant_wet_delay(time, pos, azel, opt->tropopt >= TROPOPT_ESTG, x + trop_index(opt, r), dtdx);
}

// Variance of one satellite's difference between the receivers. Values of f below k mean phase,
// the rest code of slot f - k. The second noise term grows as the satellite sinks. With a = b =
// 0.003, no baseline and no time gap, the zenith gives 2 * (9e-6 + 9e-6) = 3.6e-5, a sigma of 6
// mm; at 30 degrees it is 9e-5, about 9.5 mm.
double meas_error_variance(int sys, double el, double bl, double dt, int f, const proc_options_t* opt) {
    const int k = opt->ionoopt == IONOOPT_IFLC ? 1 : opt->frequency;
    const int grp = sys == SYS_GLO ? 1 : (sys == SYS_GAL ? 2 : 0);
    double a = 0.0, b = 0.0, fact = 1.0;
    bool extended = false;
    if (f >= k) {
        const int slot = f - k;
        if (opt->exterr.ena[0]) {
            extended = true;
            const double s = sys == SYS_SBAS ? 3.0 : 1.0;
            a = s * opt->exterr.cerr[grp][2 * slot];
            b = s * opt->exterr.cerr[grp][2 * slot + 1];
        } else {
            // A code slot without a positive ratio of its own borrows the ratio of the first slot,
            // so its variance cannot collapse to that of a perfect measurement.
            fact = slot < 3 ? opt->eratio[slot] : 0.0;
            if (fact <= 0.0) fact = opt->eratio[0];
        }
    } else if (opt->exterr.ena[1]) {
        extended = true;
        const double s = sys == SYS_SBAS ? 3.0 : 1.0;
        a = s * opt->exterr.perr[grp][2 * f];
        b = s * opt->exterr.perr[grp][2 * f + 1];
    }
    // The table values are chosen by system already, so the GLONASS and SBAS multipliers below
    // apply just to the general error model.
    if (!extended) {
        if (sys == SYS_GLO) fact *= 1.5;
        if (sys == SYS_SBAS) fact *= 3.0;
        a = fact * opt->err[0];
        b = fact * opt->err[1];
    }
    // The factor 2 sums the noise of two receivers, and the ionosphere-free combination triples it
    // because combining two carriers amplifies noise.
    const double F = opt->ionoopt == IONOOPT_IFLC ? 6.0 : 2.0;
    const double sinel = std::sin(el);
    const double blterm = opt->err[2] * bl / 1e4;
    // The satellite clock drifts during the time gap dt between the receivers, and that error is
    // added once, outside the factor F.
    const double clk = SPEED_OF_LIGHT * opt->clkstab * dt;
    return F * (a * a + b * b / (sinel * sinel) + blterm * blterm) + clk * clk;
}

namespace {

// The moving-base constraint on the baseline length; true when a row was appended.
bool constbl(rtk_state_t* rtk, const double* x, const double* P, double* v, double* H, double* Ri, double* Rj,
             int index) {
    const proc_options_t* opt = &rtk->opt;
    trace_log(3, "constbl : \n");
    if (opt->baselen <= 0.0) return false;
    double xb[3], b[3];
    for (int i = 0; i < 3; i++) {
        xb[i] = rtk->rb[i] + rtk->rb[i + 3] * rtk->sol.age;
        b[i] = x[i] - xb[i];
    }
    const double bb = vec_norm(b, 3);
    double var = 0.0;
    // Mean of the three position variances on the diagonal of P. Without P the variance stays 0
    // and the linearity test below lets the constraint through.
    if (P) var = (P[0] + P[1 + rtk->nx] + P[2 + 2 * rtk->nx]) / 3.0;
    // The row linearises the length around the current position, which holds while the position
    // error is small against the baseline. The limit is a sigma of one tenth of the length: for 2
    // m that is 0.2 m, or a variance of 0.04.
    if (var > 0.1 * 0.1 * bb * bb) {
        trace_log(3, "constbl : equation nonlinear (bb=%.3f var=%.3f)\n", bb, var);
        return false;
    }
    v[index] = opt->baselen - bb;
    if (H) {
        // The length changes with the rover position along the unit vector of the baseline, so
        // that vector is the design row.
        for (int i = 0; i < 3; i++) H[i + index * rtk->nx] = b[i] / bb;
    }
    // This row has no reference satellite to share noise with, so its whole variance sits in Rj.
    Ri[index] = 0.0;
    Rj[index] = opt->basesig * opt->basesig;
    trace_log(4, "baseline len   v=%13.3f R=%8.6f %8.6f\n", v[index], Ri[index], Rj[index]);
    return true;
}

// Covariance of the double differences: within a block the reference satellite's variance is
// common to every row.
void ddcov(const int* nb, int n, const double* Ri, const double* Rj, int nv, double* R) {
    dd_covariance(nb, n, Ri, Rj, nv, R);
    trace_log(5, "R=\n");
    trace_matrix(5, R, nv, nv, 8, 6);
}

// One formation's inputs and the settings each of its steps reads.
struct Epoch {
    // The pointers are borrowed from the caller of ddres and must outlive the record. Entry k of
    // sat, iu and ir describes one common satellite: its number, then its rows in y, e and azel
    // for rover and base.
    rtk_state_t* rtk;
    const nav_data_t* nav;
    const double* x;
    const int* sat;
    const double* y;
    const double* e;
    const double* azel;
    const int* iu;
    const int* ir;
    int ns = 0, nf = 0, nx = 0;
};

// Per common satellite: ionospheric mapping, slant wet delays of rover (tu) and base (tr) and their
// partials.
struct Atmosphere {
    // du and dr keep three values per satellite, the wet delay partial followed by the two
    // gradient partials, even when gradients are not estimated.
    MatrixPtr im, tu, tr, du, dr;
};

Atmosphere atmosphere(const Epoch& c) {
    const proc_options_t* opt = &c.rtk->opt;
    const int ns = c.ns;
    double posu[3], posr[3];
    ecef_to_geodetic(c.x, posu);
    ecef_to_geodetic(c.rtk->rb, posr);
    Atmosphere a;
    // With no common satellites one element, or one triple, is still requested, so the allocator
    // is not asked for an empty matrix.
    a.im.reset(mat_new(ns > 0 ? ns : 1, 1));
    a.tu.reset(mat_new(ns > 0 ? ns : 1, 1));
    a.tr.reset(mat_new(ns > 0 ? ns : 1, 1));
    a.du.reset(mat_new(ns > 0 ? ns * 3 : 3, 1));
    a.dr.reset(mat_new(ns > 0 ? ns * 3 : 3, 1));
    for (int i = 0; i < ns; i++) {
        a.im[i] = a.tu[i] = a.tr[i] = 0.0;
        for (int k = 0; k < 3; k++) a.du[i * 3 + k] = a.dr[i * 3 + k] = 0.0;
        if (opt->ionoopt == IONOOPT_EST) {
            // One ionosphere state per satellite serves both receivers, so it is mapped with the
            // mean of their two factors.
            a.im[i] = (iono_mapping_factor(posu, c.azel + c.iu[i] * 2) +
                       iono_mapping_factor(posr, c.azel + c.ir[i] * 2)) /
                      2.0;
        }
        if (opt->tropopt >= TROPOPT_EST) {
            a.tu[i] = trop_slant_delay(c.rtk->sol.time, posu, 0, c.azel + c.iu[i] * 2, opt, c.x,
                                       a.du.get() + i * 3);
            a.tr[i] = trop_slant_delay(c.rtk->sol.time, posr, 1, c.azel + c.ir[i] * 2, opt, c.x,
                                       a.dr.get() + i * 3);
        }
    }
    return a;
}

// Entry j has component f at both receivers (a code also needs the phase of its frequency).
bool valid(const Epoch& c, int f, int j) {
    const int nf = c.nf;
    const double* y = c.y;
    if (y[f + c.iu[j] * nf * 2] == 0.0 || y[f + c.ir[j] * nf * 2] == 0.0) return false;
    if (f >= nf && (y[f - nf + c.iu[j] * nf * 2] == 0.0 || y[f - nf + c.ir[j] * nf * 2] == 0.0)) return false;
    return true;
}

bool in_group(const Epoch& c, int m, int j) {
    // The system is read from sat_status, so that table must be filled before the pairs are
    // formed; rtkinit leaves it zeroed.
    return dd_group(c.rtk->sat_status[c.sat[j] - 1].sys, &c.rtk->opt) == m;
}

// The reference of group m on component f: the highest valid satellite at the rover, or -1.
int pick_reference(const Epoch& c, int m, int f) {
    const proc_options_t* opt = &c.rtk->opt;
    // With this option a QZS satellite cannot be the reference, but it can still be the other side
    // of a pair, because ddres does not apply this test there.
    auto may_reference = [&](int j) {
        return !(opt->qzsarmode == 2 && opt->posopt[POSOPT_NO_QZS_REFERENCE] &&
                 c.rtk->sat_status[c.sat[j] - 1].sys == SYS_QZS);
    };
    int i = -1;
    for (int j = 0; j < c.ns; j++) {
        if (!in_group(c, m, j) || !valid(c, f, j) || !may_reference(j)) continue;
        // On equal elevation the later entry wins. The choice is made anew for each group and
        // component, so two frequencies can have different references.
        if (i < 0 || c.azel[1 + c.iu[j] * 2] >= c.azel[1 + c.iu[i] * 2]) i = j;
    }
    return i;
}

// The double difference of entries i (reference) and j on component f less the estimated states,
// and its design row (Hi, when asked).
double form_row(const Epoch& c, const Atmosphere& a, int f, int i, int j, double lami, double lamj,
                double* Hi) {
    const proc_options_t* opt = &c.rtk->opt;
    const int nf = c.nf, ff = f % nf;
    const bool code = f >= nf;
    const double* x = c.x;
    const double* y = c.y;
    const int *iu = c.iu, *ir = c.ir;
    const int si = c.sat[i], sj = c.sat[j];
    // Rover minus base removes the satellite clock and most of the path errors; reference minus
    // other then removes the receiver clocks. The sign convention, reference first, has to match
    // in all the terms below.
    double v =
        (y[f + iu[i] * nf * 2] - y[f + ir[i] * nf * 2]) - (y[f + iu[j] * nf * 2] - y[f + ir[j] * nf * 2]);
    if (Hi) {
        // Moving the rover towards a satellite shortens the range, so the partial of a range is
        // -e. Reference minus other therefore gives -e_i + e_j.
        for (int k = 0; k < 3; k++) Hi[k] = -c.e[k + iu[i] * 3] + c.e[k + iu[j] * 3];
    }
    if (opt->ionoopt == IONOOPT_EST) {
        // The ionosphere delays code and advances phase by the same amount, hence the opposite
        // signs. The delay grows with the square of the wavelength: for GPS L2 the ratio is about
        // 1.283, so the L1 state is scaled by about 1.647.
        const double sign = code ? 1.0 : -1.0;
        const double ki = lami / kLambdaL1, kj = lamj / kLambdaL1;
        const double di = sign * ki * ki * a.im[i], dj = sign * kj * kj * a.im[j];
        v -= di * x[ion_index(opt, si)] - dj * x[ion_index(opt, sj)];
        if (Hi) {
            Hi[ion_index(opt, si)] = di;
            Hi[ion_index(opt, sj)] = -dj;
        }
    }
    if (opt->tropopt >= TROPOPT_EST) {
        const int ntrop = opt->tropopt >= TROPOPT_ESTG ? 3 : 1;
        v -= (a.tu[i] - a.tu[j]) - (a.tr[i] - a.tr[j]);
        if (Hi) {
            for (int k = 0; k < ntrop; k++) {
                Hi[trop_index(opt, 0) + k] = a.du[k + i * 3] - a.du[k + j * 3];
                // The base enters the single difference with a minus, so its partials have the
                // opposite sign to the rover's.
                Hi[trop_index(opt, 1) + k] = -(a.dr[k + i * 3] - a.dr[k + j * 3]);
            }
        }
    }
    if (!code) {
        if (opt->ionoopt != IONOOPT_IFLC) {
            // Phase biases are in cycles here and need each satellite's own wavelength. The
            // ionosphere-free bias in the other branch is already in metres, so its coefficient is
            // 1. phase_minus_code starts the states in these same units.
            v -= lami * x[bias_index(opt, si, f)] - lamj * x[bias_index(opt, sj, f)];
            if (Hi) {
                Hi[bias_index(opt, si, f)] = lami;
                Hi[bias_index(opt, sj, f)] = -lamj;
            }
        } else {
            v -= x[bias_index(opt, si, 0)] - x[bias_index(opt, sj, 0)];
            if (Hi) {
                Hi[bias_index(opt, si, 0)] = 1.0;
                Hi[bias_index(opt, sj, 0)] = -1.0;
            }
        }
    }
    // Two GLONASS carriers differ in frequency, so the receivers' inter-channel bias stays in their
    // difference: estimated, or taken from the calibration table.
    if (c.rtk->sat_status[si - 1].sys == SYS_GLO && c.rtk->sat_status[sj - 1].sys == SYS_GLO) {
        // Frequency difference in Hz. The estimated state is a bias per MHz, hence the division by
        // 1e6; both sides share one state per slot.
        const double df = (SPEED_OF_LIGHT / lami - SPEED_OF_LIGHT / lamj);
        if (opt->gloarmode == 2) {
            if (ff < 2) {
                v -= df / 1e6 * x[hwbias_index(opt, ff)];
                if (Hi) Hi[hwbias_index(opt, ff)] = df / 1e6;
            }
        } else if (f < 2 && f < opt->frequency && opt->exterr.ena[2]) {
            const double icb = opt->exterr.gloicb[f];
            // Spacing of neighbouring GLONASS channels in Hz on the two bands, which turns df into
            // a number of channels. Three channels apart on the first band is 1687500 / 562500 =
            // 3, so a table value of 2 removes 0.01 * 2 * 3 = 0.06 m.
            const double dfreq = f == 0 ? 562500.0 : 437500.0;
            v -= 0.01 * icb * df / dfreq;
        }
    }
    return v;
}

}  // namespace

// Fills v, H, R and pair_code and returns the number of rows, which may be 0. H may be null when
// residuals alone are wanted. Otherwise it must arrive zeroed, since a row writes just the entries
// it depends on and row k starts at k * nx.
int ddres(rtk_state_t* rtk, const nav_data_t* nav, double dt, const double* x, const double* P,
          const int* sat, const double* y, const double* e, const double* azel, const int* iu, const int* ir,
          int ns, double* v, double* H, double* R, int* pair_code) {
    const proc_options_t* opt = &rtk->opt;
    const int nf = slot_count(opt);
    const int nx = rtk->nx;
    trace_log(3, "ddres   : dt=%.1f nx=%d ns=%d\n", dt, nx, ns);

    double d[3];
    for (int i = 0; i < 3; i++) d[i] = x[i] - rtk->rb[i];
    const double bl = vec_norm(d, 3);
    // Satellites that end up in no pair must read 0 rather than the residual of an earlier call.
    for (int i = 0; i < SAT_COUNT; i++) {
        for (int f = 0; f < FREQ_SLOTS; f++)
            rtk->sat_status[i].code_resid[f] = rtk->sat_status[i].phase_resid[f] = 0.0;
    }

    const Epoch c{rtk, nav, x, sat, y, e, azel, iu, ir, ns, nf, nx};
    const int cap = dd_capacity(ns, nf);
    MatrixPtr Ri(mat_new(cap, 1)), Rj(mat_new(cap, 1));
    const Atmosphere a = atmosphere(c);

    int nb[kBlocks] = {}, nblock = 0, nv = 0;
    for (int m = 0; m < kGroups; m++) {
        // DGPS and the modes below it have no phase bias states, so they start at the first code
        // component. The other modes form phase rows before code rows.
        for (int f = opt->posmode > PMODE_DGPS ? 0 : nf; f < nf * 2; f++) {
            const bool code = f >= nf;
            const int i = pick_reference(c, m, f);
            if (i < 0) continue;

            const int ff = f % nf;
            for (int j = 0; j < ns; j++) {
                if (i == j || !in_group(c, m, j) || !valid(c, f, j)) continue;
                const int si = sat[i], sj = sat[j];
                const int sysi = rtk->sat_status[si - 1].sys, sysj = rtk->sat_status[sj - 1].sys;
                const double lami = nav->lam[si - 1][ff], lamj = nav->lam[sj - 1][ff];
                // The reference is chosen without looking at its wavelength; if that is missing,
                // each pair of the block is skipped and the block stays empty.
                if (lami <= 0.0 || lamj <= 0.0) continue;
                v[nv] = form_row(c, a, f, i, j, lami, lamj, H ? H + nv * nx : nullptr);
                if (code) {
                    // The residual is booked on the non-reference satellite, so a reference keeps
                    // 0 for this component.
                    rtk->sat_status[sj - 1].code_resid[f - nf] = v[nv];
                } else {
                    rtk->sat_status[sj - 1].phase_resid[f] = v[nv];
                }
                Ri[nv] = meas_error_variance(sysi, azel[1 + iu[i] * 2], bl, dt, f, opt);
                Rj[nv] = meas_error_variance(sysj, azel[1 + iu[j] * 2], bl, dt, f, opt);
                // A satellite counts as used by its code in the code-only modes and by its phase
                // in the others; a code row alone does not mark it there.
                if (opt->posmode <= PMODE_DGPS) {
                    if (code) rtk->sat_status[si - 1].vsat[f - nf] = rtk->sat_status[sj - 1].vsat[f - nf] = 1;
                } else if (!code) {
                    rtk->sat_status[si - 1].vsat[f] = rtk->sat_status[sj - 1].vsat[f] = 1;
                }
                trace_log(4, "sat=%3d-%3d %s%d v=%13.3f R=%8.6f %8.6f\n", si, sj, code ? "P" : "L", ff + 1,
                          v[nv], Ri[nv], Rj[nv]);
                // Packs the pair as reference number, other number, a code bit and the slot.
                // Reference 5, satellite 12, code on slot 1 gives 327680 + 3072 + 16 + 1 = 330769.
                pair_code[nv] = (si << 16) | (sj << 8) | (code ? 16 : 0) | ff;
                nv++;
                nb[nblock]++;
            }
            nblock++;
        }
    }
    // The constraint comes after all satellite rows and forms a block of one, so it gets no
    // correlation with them. Its pair code has zero in both satellite fields.
    if (opt->posmode == PMODE_MOVEB && constbl(rtk, x, P, v, H, Ri.get(), Rj.get(), nv)) {
        pair_code[nv] = 48;
        nv++;
        nb[nblock++]++;
    }
    if (H) {
        trace_log(5, "H=\n");
        trace_matrix(5, H, nx, nv, 7, 4);
    }
    // The block sizes in nb must add up to nv, since they tell which rows share a reference. Two
    // rows with Ri = 1 and Rj = 2 and 3 have variances 3 and 4 and covariance 1.
    ddcov(nb, nblock, Ri.get(), Rj.get(), nv, R);
    return nv;
}

// Large residuals are reported, not removed, and the result is 1 in either case.
int valpos(rtk_state_t* rtk, const double* v, const double* R, const int* pair_code, int nv) {
    trace_log(3, "valpos  : nv=%d thres=%.1f\n", nv, kValposThreshold);
    for (int i = 0; i < nv; i++) {
        const double r = R[i + i * nv];
        // Comparing squares avoids a root for each row. With a sigma of 0.01 m, a residual is
        // reported above 0.04 m.
        if (v[i] * v[i] <= kValposThreshold * kValposThreshold * r) continue;
        const int code = pair_code[i];
        rtk_errmsg(rtk, "large residual (sat=%2d-%2d %s%d v=%6.3f sig=%.3f)\n", (code >> 16) & 0xff,
                   (code >> 8) & 0xff, (code >> 5) & 7 ? "C" : "L", (code & 0xf) + 1, v[i],
                   r > 0.0 ? std::sqrt(r) : 0.0);
    }
    return 1;
}

}  // namespace korvane::clas::rtk
