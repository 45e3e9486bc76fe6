#include "clas/filters/pntpos.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clas/base/engine_fatal.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/codecs/lex.h"
#include "clas/codecs/sbas.h"
#include "clas/estimation/chisq_table.h"
#include "clas/estimation/matrix.h"
#include "clas/files/ionex.h"
#include "clas/models/atmosphere.h"
#include "clas/models/ephemeris.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "clas/models/obs_utilities.h"

namespace korvane::clas {
namespace {

// States: position (3), GPS clock, then the GLONASS, Galileo and BeiDou offsets from it (m).
constexpr int NX = 7;
constexpr int MAX_ITER = 10;
constexpr double kL1WavelengthGps = 0.19029367279836487;  // m, the Klobuchar model's carrier
constexpr double kVarCodeBias = 0.3 * 0.3;                // code bias error (m²)
constexpr double kVarIonoOff = 5.0 * 5.0;                 // ionosphere left uncorrected (m²)
constexpr double kVarTropOff = 3.0 * 3.0;                 // troposphere left uncorrected (m²)
constexpr double kVarClockConstraint = 0.01;              // m²
constexpr double kHumidity = 0.7;
constexpr double kRaimRmsStart = 100.0;  // m

using ObsArray = std::unique_ptr<obs_record_t[], FreeDeleter>;

ObsArray new_obs_array(int n) {
    void* p = std::calloc(static_cast<size_t>(n), sizeof(obs_record_t));
    if (!p) fatal_error_exit("observation memory allocation error: n=%d\n", n);
    return ObsArray(static_cast<obs_record_t*>(p));
}

IntMatrixPtr new_int_zero(int n) {
    IntMatrixPtr p(mat_new_int(n, 1));
    for (int i = 0; i < n; i++) p[i] = 0;
    return p;
}

void set_msg(char* msg, const char* format, ...) __attribute__((format(printf, 2, 3)));
void set_msg(char* msg, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(msg, PNTPOS_MSG_SIZE, format, ap);
    va_end(ap);
}

// What one fix works on: the observations with their satellite states, and the per-call
// exclusion flags of the large-residual test.
struct FixInput {
    const obs_record_t* obs;
    int n;
    const double* rs;
    const double* dts;
    const double* vare;
    const int* svh;
    const nav_data_t* nav;
    const proc_options_t* opt;
    uint8_t* excluded;  // SAT_COUNT flags
};

// What one fix writes per observation.
struct FixOutput {
    double* azel;
    int* vsat;
    double* resp;
};

const broadcast_eph_t* first_ephemeris(const nav_data_t* nav, int sat) {
    for (int i = 0; i < nav->n; i++) {
        if (nav->eph[i].sat == sat) return &nav->eph[i];
    }
    return nullptr;
}

// Whether a Galileo ephemeris is F/NAV, whose clock is E1/E5a's; I/NAV's is E1/E5b's. RTCM 1045
// marks F/NAV with code 1 (1046, I/NAV, with 0); a navigation file gives its data-source bits,
// among which bit 8 says the clock is for E5a and E1.
bool galileo_fnav(const broadcast_eph_t& eph) {
    return eph.code >= 0x100 ? (eph.code & 0x100) != 0 : eph.code == 1;
}

// Group delay (s) of the code in frequency slot f against the satellite clock its broadcast
// ephemeris gives. GPS and QZSS refer their clock to the ionosphere-free pair of L1 and L2 (P(Y),
// or L2C for QZSS): L1 lies TGD behind it, L2 gamma12 x TGD. L5's own inter-signal correction
// comes only in the civil navigation message, so L5 is taken to lie where L1 does. Galileo's
// I/NAV clock is E1/E5b's, F/NAV's E1/E5a's; BGD E5a/E1 (tgd[0]) and BGD E5b/E1 (tgd[1]) place
// E1 and E5a against either.
double group_delay(const broadcast_eph_t* eph, int sys, int f, const double* lam) {
    if (!eph || lam[0] == 0.0 || lam[f] == 0.0) return 0.0;
    const double gamma = (lam[f] / lam[0]) * (lam[f] / lam[0]);
    if (sys == SYS_GPS || sys == SYS_QZS) {
        if (f == 1) return gamma * eph->tgd[0];
        return eph->tgd[0];
    }
    if (sys == SYS_GAL && (f == 0 || f == 2)) {
        const double bgd_e5a = eph->tgd[0], bgd_e5b = eph->tgd[1];
        if (galileo_fnav(*eph)) return f == 0 ? bgd_e5a : gamma * bgd_e5a;
        return f == 0 ? bgd_e5b : bgd_e5b + (gamma - 1.0) * bgd_e5a;
    }
    return 0.0;
}

// Pseudorange with the code biases applied, ionosphere-free with option 3; 0 when unusable.
double corrected_range(const obs_record_t* obs, const nav_data_t* nav, const proc_options_t* opt, int iter,
                       double el, int sys) {
    const int sat = obs->sat;
    int f2 = 2;
    if ((sys == SYS_GPS || sys == SYS_QZS) && obs->P[1] != 0.0 && obs->P[2] == 0.0) f2 = 1;
    const double* lam = nav->lam[sat - 1];
    const double lam1 = lam[0];
    const double lam2 = lam[f2];
    if (lam1 == 0.0 || lam2 == 0.0) return 0.0;

    if (iter > 0) {
        if (snr_mask_rejects(0, 0, el, obs->SNR[0] * 0.25, &opt->snrmask)) {
            if (trace_enabled(4)) {
                trace_log(4, "snr mask: %s sat=%2d el=%.1f snr=%.1f\n", time_text(obs->time, 0), sat,
                          el * kRadToDeg, obs->SNR[0] * 0.25);
            }
            return 0.0;
        }
        if (opt->ionoopt == IONOOPT_IFLC && snr_mask_rejects(0, f2, el, obs->SNR[f2] * 0.25, &opt->snrmask)) {
            if (trace_enabled(4)) {
                trace_log(4, "snr mask: %s sat=%2d el=%.1f snr=%.1f\n", time_text(obs->time, 0), sat,
                          el * kRadToDeg, obs->SNR[f2] * 0.25);
            }
            return 0.0;
        }
    }
    const double gamma = (lam2 / lam1) * (lam2 / lam1);
    double P1 = obs->P[0], P2 = obs->P[f2];
    const double P1_C1 = nav->cbias[sat - 1][1];
    const double P2_C2 = nav->cbias[sat - 1][2];
    const broadcast_eph_t* eph = (sys & (SYS_GPS | SYS_GAL | SYS_QZS)) ? first_ephemeris(nav, sat) : nullptr;
    double range = 0.0;
    if (opt->ionoopt == IONOOPT_IFLC) {
        if (P1 == 0.0 || P2 == 0.0) return 0.0;
        if (obs->code[0] == 1) P1 += P1_C1;    // L1 C/A
        if (obs->code[f2] == 14) P2 += P2_C2;  // L2 C/A
        // Each code less its own group delay: the pair's combination then refers to the clock the
        // ephemeris gives, which for any pair but GPS L1/L2 differs from the pair's by metres.
        P1 -= SPEED_OF_LIGHT * group_delay(eph, sys, 0, lam);
        P2 -= SPEED_OF_LIGHT * group_delay(eph, sys, f2, lam);
        range = (gamma * P1 - P2) / (gamma - 1.0);
    } else {
        // Without an L1 range there is nothing to correct: the bias alone is no measurement.
        if (P1 == 0.0) return 0.0;
        if (obs->code[0] == 1) P1 += P1_C1;
        // A P1-P2 code bias from a file stands in for a GPS or QZSS TGD (L1 against L2).
        const double P1_P2 = nav->cbias[sat - 1][0];
        const double gamma12 = lam[1] > 0.0 ? (lam[1] / lam1) * (lam[1] / lam1) : 0.0;
        if (P1_P2 != 0.0 && (sys == SYS_GPS || sys == SYS_QZS) && gamma12 > 0.0) {
            range = P1 - P1_P2 / (1.0 - gamma12);
        } else {
            range = P1 - SPEED_OF_LIGHT * group_delay(eph, sys, 0, lam);
        }
    }
    if (opt->sateph == SATEPH_BRDC_SBAS) range -= P1_C1;
    return range;
}

// Pseudorange residuals, design rows (NX per row, one row per measurement) and variances at
// the state x; returns the row count, constraint rows of untouched clocks included.
int rescode(int iter, const FixInput& in, const double* x, double* v, double* H, double* var, FixOutput& out,
            int* ns) {
    trace_log(3, "resprng : n=%d\n", in.n);
    double pos[3];
    ecef_to_geodetic(x, pos);
    int nv = 0;
    int clock_used[4] = {0, 0, 0, 0};
    *ns = 0;
    const int n = in.n < PNTPOS_MAX_OBS ? in.n : PNTPOS_MAX_OBS;
    for (int i = 0; i < n; i++) {
        out.vsat[i] = 0;
        out.azel[i * 2] = out.azel[1 + i * 2] = 0.0;
        out.resp[i] = 0.0;
    }
    for (int i = 0; i < n; i++) {
        const obs_record_t* o = in.obs + i;
        const int sat = o->sat;
        const int sys = sat_system_of(sat, nullptr);
        if (!sys || in.excluded[sat - 1]) continue;
        if (i < n - 1 && sat == in.obs[i + 1].sat) {
            trace_log(2, "duplicated observation data %s sat=%2d\n", time_text(o->time, 3), sat);
            i++;
            continue;
        }
        double e[3];
        const double r = geometric_range(in.rs + i * 6, x, e);
        if (r <= 0.0) continue;
        const double el = azimuth_elevation(pos, e, out.azel + i * 2);
        if (el < in.opt->elmask) continue;
        obs_record_t copy = *o;
        if (obs_sat_excluded(&copy, in.svh[i], in.opt)) continue;

        const double range = corrected_range(&copy, in.nav, in.opt, iter, el, sys);
        if (range == 0.0) continue;

        double dion = 0.0, vion = 0.0, dtrp = 0.0, vtrp = 0.0;
        ionocorr(o->time, in.nav, sat, pos, out.azel + i * 2, iter > 0 ? in.opt->ionoopt : IONOOPT_BRDC,
                 &dion, &vion);
        const double lam1 = in.nav->lam[sat - 1][0];
        if (lam1 > 0.0) {
            const double scale = (lam1 / kL1WavelengthGps) * (lam1 / kL1WavelengthGps);
            dion *= scale;
            vion *= scale * scale;
        }
        tropcorr(o->time, in.nav, pos, out.azel + i * 2, iter > 0 ? in.opt->tropopt : TROPOPT_SAAS, &dtrp,
                 &vtrp);

        double* h = H + nv * NX;
        for (int j = 0; j < NX; j++) h[j] = 0.0;
        for (int j = 0; j < 3; j++) h[j] = -e[j];
        h[3] = 1.0;
        v[nv] = range - (r + x[3] - SPEED_OF_LIGHT * in.dts[i * 2] + dion + dtrp);
        if (sys == SYS_GAL) {
            v[nv] -= x[5];
            h[5] = 1.0;
            clock_used[2] = 1;
        } else {
            clock_used[0] = 1;
        }
        const double e0 = in.opt->eratio[3];
        const double fact = in.opt->ionoopt == IONOOPT_IFLC ? 9.0 : 1.0;
        const double a = in.opt->err[0], b = in.opt->err[1];
        var[nv] = fact * e0 * e0 * (a * a + b * b / std::sin(el)) + in.vare[i] + kVarCodeBias + vion + vtrp;

        out.vsat[i] = 1;
        out.resp[i] = v[nv];
        (*ns)++;
        trace_log(4, "sat=%2d azel=%5.1f %4.1f res=%7.3f sig=%5.3f\n", sat, out.azel[i * 2] * kRadToDeg,
                  el * kRadToDeg, v[nv], std::sqrt(var[nv]));
        nv++;
    }
    // A clock no measurement reaches is held at 0 so that the normal matrix stays regular.
    for (int j = 0; j < 4; j++) {
        if (clock_used[j]) continue;
        double* h = H + nv * NX;
        for (int k = 0; k < NX; k++) h[k] = 0.0;
        h[3 + j] = 1.0;
        v[nv] = 0.0;
        var[nv] = kVarClockConstraint;
        nv++;
    }
    return nv;
}

// Chi-square test of the weighted residuals and the GDOP test of the used satellites.
int valsol(const FixInput& in, const FixOutput& out, const double* v, int nv, solution_t* sol, char* msg) {
    trace_log(3, "valsol  : n=%d nv=%d\n", in.n, nv);
    if (nv > NX) {
        const double vv = vec_dot(v, v, nv);
        const int dof = nv - NX;
        const double cs = chisq_table[(dof < CHISQ_TABLE_SIZE ? dof : CHISQ_TABLE_SIZE) - 1];
        if (vv > cs) {
            set_msg(msg, "chi-square error nv=%d vv=%.1f cs=%.1f", nv, vv, cs);
            return 0;
        }
    }
    double azels[SAT_COUNT * 2];
    int ns = 0;
    const int n = in.n < PNTPOS_MAX_OBS ? in.n : PNTPOS_MAX_OBS;
    for (int i = 0; i < n && ns < SAT_COUNT; i++) {
        if (!out.vsat[i]) continue;
        azels[ns * 2] = out.azel[i * 2];
        azels[1 + ns * 2] = out.azel[1 + i * 2];
        ns++;
    }
    double dop[4];
    dop_compute(ns, azels, in.opt->elmask, dop);
    if (dop[0] <= 0.0 || dop[0] > in.opt->rejgdop) {
        set_msg(msg, "gdop error nv=%d gdop=%.1f", nv, dop[0]);
        return 0;
    }
    for (int i = 0; i < 4; i++) sol->dop[i] = dop[i];
    return 1;
}

// Iterated weighted least squares from the solution's previous position.
int estpos(const FixInput& in, solution_t* sol, FixOutput& out, char* msg) {
    trace_log(3, "estpos  : n=%d\n", in.n);
    const int rows = (in.n < PNTPOS_MAX_OBS ? in.n : PNTPOS_MAX_OBS) + 4;
    MatrixPtr v(mat_new(rows, 1)), H(mat_new(NX, rows)), var(mat_new(rows, 1));
    double x[NX] = {sol->rr[0], sol->rr[1], sol->rr[2], 0.0, 0.0, 0.0, 0.0};
    double dx[NX], Q[NX * NX];
    const proc_options_t* opt = in.opt;
    const double thres2 = opt->rejethres * opt->rejethres;
    int nv_prev = 0;

    for (int iter = 0; iter < MAX_ITER; iter++) {
        if (iter > 0 && nv_prev > opt->rejeminsat && opt->rejethres > 0.0) {
            // Drop single large outliers, but only while most residuals are small: when all are
            // large the position itself is still wrong.
            double sum = 0.0;
            int used = 0;
            for (int i = 0; i < in.n && i < PNTPOS_MAX_OBS; i++) {
                if (!out.vsat[i]) continue;
                sum += out.resp[i] * out.resp[i];
                used++;
            }
            const double mean = used > 0 ? sum / used : 0.0;
            if (mean <= thres2) {
                for (int i = 0; i < in.n && i < PNTPOS_MAX_OBS; i++) {
                    if (!out.vsat[i] || out.resp[i] * out.resp[i] <= thres2) continue;
                    in.excluded[in.obs[i].sat - 1] = 1;
                    trace_log(2, "pntpos : excluded obs due to large residuals :sat=%2d res=%.2f avg=%f\n",
                              in.obs[i].sat, out.resp[i], std::sqrt(mean));
                }
            }
        }
        int ns = 0;
        const int nv = rescode(iter, in, x, v.get(), H.get(), var.get(), out, &ns);
        nv_prev = nv;
        if (nv < NX) {
            set_msg(msg, "lack of valid sats ns=%d", nv);
            return 0;
        }
        for (int j = 0; j < nv; j++) {
            const double sig = std::sqrt(var[j]);
            v[j] /= sig;
            for (int k = 0; k < NX; k++) H[k + j * NX] /= sig;
        }
        if (const int info = least_squares_solve(H.get(), v.get(), NX, nv, dx, Q)) {
            set_msg(msg, "lsq error info=%d", info);
            return 0;
        }
        for (int j = 0; j < NX; j++) x[j] += dx[j];

        if (vec_norm(dx, NX) < 1e-4) {
            sol->type = 0;
            sol->time = time_add_seconds(in.obs[0].time, -x[3] / SPEED_OF_LIGHT);
            for (int j = 0; j < 4; j++) sol->dtr[j] = x[3 + j] / SPEED_OF_LIGHT;
            for (int j = 0; j < 3; j++) {
                sol->rr[j] = x[j];
                sol->rr[j + 3] = 0.0;
            }
            sol->qr[0] = static_cast<float>(Q[0]);
            sol->qr[1] = static_cast<float>(Q[1 + 1 * NX]);
            sol->qr[2] = static_cast<float>(Q[2 + 2 * NX]);
            sol->qr[3] = static_cast<float>(Q[0 + 1 * NX]);
            sol->qr[4] = static_cast<float>(Q[1 + 2 * NX]);
            sol->qr[5] = static_cast<float>(Q[2 + 0 * NX]);
            sol->ns = static_cast<uint8_t>(ns);
            sol->age = sol->ratio = 0.0f;
            const int stat = valsol(in, out, v.get(), nv, sol, msg);
            if (stat) sol->stat = opt->sateph == SATEPH_BRDC_SBAS ? SOLQ_SBAS : SOLQ_SINGLE;
            return stat;
        }
    }
    set_msg(msg, "iteration divergent i=%d", MAX_ITER);
    return 0;
}

// Leaves out one observation at a time and keeps the fix with the smallest residual RMS.
int raim_fde(const FixInput& in, solution_t* sol, FixOutput& out, char* msg) {
    if (trace_enabled(3)) trace_log(3, "raim_fde: %s n=%2d\n", time_text(in.obs[0].time, 0), in.n);
    const int n = in.n;
    ObsArray obs_e = new_obs_array(n);
    MatrixPtr rs_e(mat_new(6, n)), dts_e(mat_new(2, n)), vare_e(mat_new(n, 1));
    MatrixPtr azel_e(mat_new_zero(2, n)), resp_e(mat_new_zero(n, 1));
    IntMatrixPtr svh_e = new_int_zero(n), vsat_e = new_int_zero(n);
    double rms_best = kRaimRmsStart;
    int excluded_sat = 0;

    for (int i = 0; i < n; i++) {
        int k = 0;
        for (int j = 0; j < n; j++) {
            if (j == i) continue;
            obs_e[k] = in.obs[j];
            mat_copy(rs_e.get() + 6 * k, in.rs + 6 * j, 6, 1);
            mat_copy(dts_e.get() + 2 * k, in.dts + 2 * j, 2, 1);
            vare_e[k] = in.vare[j];
            svh_e[k] = in.svh[j];
            k++;
        }
        FixInput in_e = in;
        in_e.obs = obs_e.get();
        in_e.n = n - 1;
        in_e.rs = rs_e.get();
        in_e.dts = dts_e.get();
        in_e.vare = vare_e.get();
        in_e.svh = svh_e.get();
        FixOutput out_e{azel_e.get(), vsat_e.get(), resp_e.get()};
        solution_t sol_e = *sol;
        char msg_e[PNTPOS_MSG_SIZE] = "";
        if (!estpos(in_e, &sol_e, out_e, msg_e)) {
            trace_log(3, "raim_fde: exsat=%2d (%s)\n", in.obs[i].sat, msg_e);
            continue;
        }
        int nvsat = 0;
        double rms = 0.0;
        for (int j = 0; j < n - 1 && j < PNTPOS_MAX_OBS; j++) {
            if (!vsat_e[j]) continue;
            rms += resp_e[j] * resp_e[j];
            nvsat++;
        }
        if (nvsat < 5) {
            trace_log(3, "raim_fde: exsat=%2d lack of satellites nvsat=%2d\n", in.obs[i].sat, nvsat);
            continue;
        }
        rms = std::sqrt(rms / nvsat);
        trace_log(3, "raim_fde: exsat=%2d rms=%8.3f\n", in.obs[i].sat, rms);
        if (rms > rms_best) continue;

        for (int j = 0, m = 0; j < n && j < PNTPOS_MAX_OBS; j++) {
            if (j == i) {
                out.vsat[j] = 0;
                out.resp[j] = 0.0;
                continue;
            }
            out.azel[j * 2] = azel_e[m * 2];
            out.azel[1 + j * 2] = azel_e[1 + m * 2];
            out.vsat[j] = vsat_e[m];
            out.resp[j] = resp_e[m];
            m++;
        }
        *sol = sol_e;
        excluded_sat = in.obs[i].sat;
        rms_best = rms;
        std::memcpy(msg, msg_e, PNTPOS_MSG_SIZE);
    }
    if (!excluded_sat) return 0;
    char text[8];
    sat_index_to_text(excluded_sat, text);
    trace_log(2, "%s: %s excluded by raim\n", time_text(in.obs[0].time, 0) + 11, text);
    return 1;
}

// Doppler residuals at the velocity and clock drift x (4 states).
int resdop(const FixInput& in, const FixOutput& out, const double* rr, const double* x, double* v,
           double* H) {
    trace_log(3, "resdop  : n=%d\n", in.n);
    double pos[3], E[9];
    ecef_to_geodetic(rr, pos);
    local_rotation_matrix(pos, E);
    int nv = 0;
    for (int i = 0; i < in.n && i < PNTPOS_MAX_OBS; i++) {
        if (!out.vsat[i]) continue;  // used satellites only, which are known ones
        const double lam = in.nav->lam[in.obs[i].sat - 1][0];
        const double* rs = in.rs + i * 6;
        if (in.obs[i].D[0] == 0.0f || lam == 0.0 || vec_norm(rs + 3, 3) <= 0.0) continue;
        const double az = out.azel[i * 2], el = out.azel[1 + i * 2];
        const double a[3] = {std::sin(az) * std::cos(el), std::cos(az) * std::cos(el), std::sin(el)};
        double e[3];
        mat_product("TN", 3, 1, 3, 1.0, E, a, 0.0, e);
        double vs[3];
        for (int j = 0; j < 3; j++) vs[j] = rs[j + 3] - x[j];
        // The Earth-rotation term is the time derivative of the range's own,
        // w/c (xs yr - ys xr), so that range and range rate describe one geometry.
        const double rate =
            vec_dot(vs, e, 3) +
            kEarthRotation / SPEED_OF_LIGHT * (rs[3] * rr[1] + rs[0] * x[1] - rs[4] * rr[0] - rs[1] * x[0]);
        v[nv] = -lam * in.obs[i].D[0] - (rate + x[3] - SPEED_OF_LIGHT * in.dts[1 + i * 2]);
        for (int j = 0; j < 3; j++) H[j + nv * 4] = -e[j];
        H[3 + nv * 4] = 1.0;
        nv++;
    }
    return nv;
}

void estvel(const FixInput& in, const FixOutput& out, solution_t* sol) {
    trace_log(3, "estvel  : n=%d\n", in.n);
    const int rows = in.n < PNTPOS_MAX_OBS ? in.n : PNTPOS_MAX_OBS;
    MatrixPtr v(mat_new(rows, 1)), H(mat_new(4, rows));
    double x[4] = {0.0, 0.0, 0.0, 0.0}, dx[4], Q[16];
    for (int iter = 0; iter < MAX_ITER; iter++) {
        const int nv = resdop(in, out, sol->rr, x, v.get(), H.get());
        if (nv < 4) return;
        if (least_squares_solve(H.get(), v.get(), 4, nv, dx, Q)) return;
        for (int j = 0; j < 4; j++) x[j] += dx[j];
        if (vec_norm(dx, 4) < 1e-6) {
            for (int j = 0; j < 3; j++) sol->rr[j + 3] = x[j];
            return;
        }
    }
}

}  // namespace

int ionocorr(gnss_time_t time, const nav_data_t* nav, int sat, const double* pos, const double* azel,
             int ionoopt, double* ion, double* var) {
    if (trace_enabled(4)) {
        trace_log(4, "ionocorr: time=%s opt=%d sat=%2d pos=%.3f %.3f azel=%.3f %.3f\n", time_text(time, 3),
                  ionoopt, sat, pos[0] * kRadToDeg, pos[1] * kRadToDeg, azel[0] * kRadToDeg,
                  azel[1] * kRadToDeg);
    }
    *ion = 0.0;
    *var = 0.0;
    switch (ionoopt) {
        case IONOOPT_BRDC:
            *ion = klobuchar_delay(time, nav->ion_gps, pos, azel);
            *var = (0.5 * *ion) * (0.5 * *ion);
            break;
        case IONOOPT_SBAS:
            sbsioncorr(time, nav, pos, azel, ion, var);
            break;
        case IONOOPT_TEC:
            iontec(time, nav, pos, azel, 1, ion, var);
            break;
        case IONOOPT_QZS:
            if (vec_norm(nav->ion_qzs, 8) > 0.0) {
                *ion = klobuchar_delay(time, nav->ion_qzs, pos, azel);
                *var = (0.5 * *ion) * (0.5 * *ion);
            }
            break;
        case IONOOPT_LEX:
            lexioncorr(time, nav, pos, azel, ion, var);
            break;
        case IONOOPT_OFF:
            *var = kVarIonoOff;
            break;
        default:
            break;
    }
    return 1;
}

int tropcorr(gnss_time_t time, const nav_data_t* /*nav*/, const double* pos, const double* azel, int tropopt,
             double* trp, double* var) {
    if (trace_enabled(4)) {
        trace_log(4, "tropcorr: time=%s opt=%d pos=%.3f %.3f azel=%.3f %.3f\n", time_text(time, 3), tropopt,
                  pos[0] * kRadToDeg, pos[1] * kRadToDeg, azel[0] * kRadToDeg, azel[1] * kRadToDeg);
    }
    *trp = 0.0;
    *var = 0.0;
    switch (tropopt) {
        case TROPOPT_SAAS:
        case TROPOPT_EST:
        case TROPOPT_ESTG: {
            *trp = trop_delay_model(time, pos, azel, kHumidity);
            const double s = 0.3 / (std::sin(azel[1]) + 0.1);
            *var = s * s;
            break;
        }
        case TROPOPT_SBAS:
            *trp = sbstropcorr(time, pos, azel, var);
            break;
        case TROPOPT_OFF:
            *var = kVarTropOff;
            break;
        default:
            break;
    }
    return 1;
}

namespace {

// A single point has no corrections to take the atmosphere from and no filter to estimate it in.
// Ionosphere options that name either (estimated slant delays, the corrections' own models) fall
// back to the broadcast model. The troposphere's "off" is what the correction profiles set, since
// there the corrections carry it; alone it would leave metres in every range, so it falls back to
// the standard model as the estimating options already do.
void single_point_atmosphere(proc_options_t* opt) {
    switch (opt->ionoopt) {
        case IONOOPT_OFF:
        case IONOOPT_BRDC:
        case IONOOPT_SBAS:
        case IONOOPT_IFLC:
        case IONOOPT_TEC:
        case IONOOPT_QZS:
        case IONOOPT_LEX:
            break;
        default:
            opt->ionoopt = IONOOPT_BRDC;
            break;
    }
    if (opt->tropopt == TROPOPT_OFF || opt->tropopt == TROPOPT_EST || opt->tropopt == TROPOPT_ESTG) {
        opt->tropopt = TROPOPT_SAAS;
    }
}

}  // namespace

int pntpos(const obs_record_t* obs, int n, const nav_data_t* nav, const proc_options_t* opt, solution_t* sol,
           double* azel, sat_status_t* ssat, char* msg) {
    sol->stat = SOLQ_NONE;
    if (n <= 0) {
        set_msg(msg, "no observation data");
        return 0;
    }
    if (trace_enabled(3)) trace_log(3, "pntpos  : tobs=%s n=%d\n", time_text(obs[0].time, 3), n);
    sol->time = obs[0].time;
    msg[0] = '\0';

    proc_options_t opt_ = *opt;
    if (opt_.posmode >= PMODE_PPP_RTK) {
        opt_.sateph = EPHOPT_BRDC;
        opt_.ionoopt = IONOOPT_IFLC;
        opt_.tropopt = TROPOPT_SAAS;
    } else if (opt_.posmode != PMODE_SINGLE) {
        opt_.ionoopt = IONOOPT_BRDC;
        opt_.tropopt = TROPOPT_SAAS;
    } else {
        single_point_atmosphere(&opt_);
    }

    MatrixPtr rs(mat_new(6, n)), dts(mat_new(2, n)), vare(mat_new(n, 1));
    MatrixPtr azel_(mat_new_zero(2, n)), resp(mat_new_zero(n, 1));
    IntMatrixPtr svh = new_int_zero(n), vsat = new_int_zero(n);
    satposs(sol->time, obs, n, nav, opt_.sateph, rs.get(), dts.get(), vare.get(), svh.get());

    uint8_t excluded[SAT_COUNT] = {};
    const FixInput in{obs, n, rs.get(), dts.get(), vare.get(), svh.get(), nav, &opt_, excluded};
    FixOutput out{azel_.get(), vsat.get(), resp.get()};

    int stat = estpos(in, sol, out, msg);
    if (!stat && n >= 6 && opt_.posopt[POSOPT_RAIM_FDE]) stat = raim_fde(in, sol, out, msg);
    if (stat) estvel(in, out, sol);

    if (!stat) {
        for (int i = 0; i < n; i++) vsat[i] = 0;  // a failed fix uses nobody
    }
    if (azel) mat_copy(azel, azel_.get(), 2, n);
    if (ssat) {
        for (int i = 0; i < SAT_COUNT; i++) {
            ssat[i].spp_used = 0;
            ssat[i].azel[0] = ssat[i].azel[1] = 0.0;
            ssat[i].code_resid[0] = ssat[i].phase_resid[0] = 0.0;
            ssat[i].snr[0] = 0;
        }
        for (int i = 0; i < n && i < PNTPOS_MAX_OBS; i++) {
            if (obs[i].sat < 1 || obs[i].sat > SAT_COUNT) continue;
            sat_status_t& s = ssat[obs[i].sat - 1];
            s.azel[0] = azel_[i * 2];
            s.azel[1] = azel_[1 + i * 2];
            s.snr[0] = obs[i].SNR[0];
            if (!vsat[i]) continue;
            s.spp_used = 1;
            s.code_resid[0] = resp[i];
        }
    }
    return stat;
}

}  // namespace korvane::clas
