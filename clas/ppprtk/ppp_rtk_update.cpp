// The PPP-RTK filter's time update: position, troposphere, carrier-phase biases and slant
// ionosphere from the previous epoch to this one, with cycle-slip detection and the
// (re)initialisation of states.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "clas/base/trace.h"
#include "clas/filters/dd_ambiguity.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/state_init.h"
#include "clas/models/frames.h"
#include "clas/ppprtk/ppp_rtk.h"

namespace korvane::clas {

namespace {

constexpr double kPositionResetVariance = 900.0;    // m², above which the position restarts
constexpr double kNoVelocityStartVariance = 900.0;  // (m/s)²: no velocity to start from, a car's speeds
constexpr double kUdionBaseline = 1000.0;           // printed as the baseline of the trace line

inline double& at(double* P, int nx, int i, int j) { return P[i + static_cast<std::size_t>(j) * nx]; }

int obs_count(int n) { return std::min(std::max(n, 0), PPPRTK_MAX_OBS); }

void init_position(rtk_state_t* rtk) {
    for (int i = 0; i < 3; i++) init_state(rtk, rtk->sol.rr[i], kPositionResetVariance, i);
    if (rtk->opt.dynamics) {
        // Without a velocity from the single point solution (no Doppler in the stream) the
        // rover's speed is unknown, not zero: a car's next position lies tens of metres on.
        const double* v = rtk->sol.rr + 3;
        const bool known = v[0] != 0.0 || v[1] != 0.0 || v[2] != 0.0;
        for (int i = 3; i < 6; i++)
            init_state(rtk, rtk->sol.rr[i], known ? 1.0 : kNoVelocityStartVariance, i);
        for (int i = 6; i < 9; i++) init_state(rtk, 1e-6, 1.0, i);
    }
}

// Transition of the position block: identity with tt at (i, i+3) and, when full, tt²/2 at (i, i+6).
void position_transition(int np, double tt, bool full, double* F) {
    for (int i = 0; i < np * np; i++) F[i] = 0.0;
    for (int i = 0; i < np; i++) F[i + i * np] = 1.0;
    if (np < 9) return;
    for (int i = 0; i < 6; i++) F[i + (i + 3) * np] = tt;
    if (full) {
        for (int i = 0; i < 3; i++) F[i + (i + 6) * np] = tt * tt / 2.0;
    }
}

// Without ionosphere states: with dynamics the position block moves by the full transition and
// the whole covariance by the first-order one.
void propagate_plain(rtk_state_t* rtk, double tt) {
    if (!rtk->opt.dynamics) return;
    const int nx = rtk->nx;
    double F[81], x[9];
    position_transition(9, tt, true, F);
    for (int i = 0; i < 9; i++) {
        x[i] = 0.0;
        for (int j = 0; j < 9; j++) x[i] += F[i + j * 9] * rtk->x[j];
    }
    for (int i = 0; i < 9; i++) rtk->x[i] = x[i];
    // G = I + tt S touches only rows 0-5 (row i gets tt times row i+3): apply it to the rows,
    // then to the columns, rows in increasing order so each uses the not yet updated row below.
    double* P = rtk->P;
    for (int i = 0; i < 6; i++) {
        for (int j = 0; j < nx; j++) at(P, nx, i, j) += tt * at(P, nx, i + 3, j);
    }
    for (int j = 0; j < 6; j++) {
        for (int i = 0; i < nx; i++) at(P, nx, i, j) += tt * at(P, nx, i, j + 3);
    }
}

// With ionosphere states: the position block by its transition, the ionosphere states by the
// decay d, every cross block between them and the states after the ionosphere accordingly.
void propagate_with_iono(rtk_state_t* rtk, double tt) {
    const proc_options_t* opt = &rtk->opt;
    const int nx = rtk->nx, np = ppprtk_np(opt), ni = ppprtk_ni(opt);
    const int io = np, oo = np + ni;  // first ionosphere and first other state
    double* P = rtk->P;
    const double d = opt->tconstiono > 0.0 ? std::exp(-tt / opt->tconstiono) : 1.0;
    double F[81];
    position_transition(np, tt, true, F);

    double x[9];
    for (int i = 0; i < np; i++) {
        x[i] = 0.0;
        for (int j = 0; j < np; j++) x[i] += F[i + j * np] * rtk->x[j];
    }
    for (int i = 0; i < np; i++) rtk->x[i] = x[i];
    for (int i = io; i < oo; i++) rtk->x[i] *= d;

    // Cross blocks first made symmetric.
    for (int i = 0; i < oo; i++) {
        for (int j = std::max(i + 1, np); j < nx; j++) {
            if (i >= np && j < oo) continue;  // inside the ionosphere block
            const double s = (at(P, nx, i, j) + at(P, nx, j, i)) / 2.0;
            at(P, nx, i, j) = at(P, nx, j, i) = s;
        }
    }
    // P(pos,pos) := F P F'.
    double FP[81], PP[81];
    for (int i = 0; i < np; i++) {
        for (int j = 0; j < np; j++) {
            double s = 0.0;
            for (int k = 0; k < np; k++) s += F[i + k * np] * at(P, nx, k, j);
            FP[i + j * np] = s;
        }
    }
    for (int i = 0; i < np; i++) {
        for (int j = 0; j < np; j++) {
            double s = 0.0;
            for (int k = 0; k < np; k++) s += FP[i + k * np] * F[j + k * np];
            PP[i + j * np] = s;
        }
    }
    for (int i = 0; i < np; i++) {
        for (int j = 0; j < np; j++) at(P, nx, i, j) = PP[i + j * np];
    }
    // P(pos, iono) := d F P(pos, iono); P(pos, other) := F P(pos, other).
    double col[9];
    for (int j = np; j < nx; j++) {
        const double scale = j < oo ? d : 1.0;
        for (int i = 0; i < np; i++) {
            double s = 0.0;
            for (int k = 0; k < np; k++) s += F[i + k * np] * at(P, nx, k, j);
            col[i] = scale * s;
        }
        for (int i = 0; i < np; i++) at(P, nx, i, j) = at(P, nx, j, i) = col[i];
    }
    // P(iono, iono) := d² P(iono, iono); P(iono, other) := d P(iono, other).
    if (d != 1.0) {
        for (int j = io; j < oo; j++) {
            for (int i = io; i < oo; i++) at(P, nx, i, j) *= d * d;
        }
        for (int i = io; i < oo; i++) {
            for (int j = oo; j < nx; j++) {
                const double s = d * at(P, nx, i, j);
                at(P, nx, i, j) = at(P, nx, j, i) = s;
            }
        }
    }
}

// Process noise of the position (or, with dynamics, the acceleration) block.
void position_noise(rtk_state_t* rtk, double tt) {
    const proc_options_t* opt = &rtk->opt;
    const int nx = rtk->nx;
    double pos[3], Qenu[9] = {}, Qecef[9];
    if (opt->dynamics || !opt->prnadpt) {
        ecef_to_geodetic(rtk->x, pos);
        const double h = opt->dynamics ? opt->prn[3] : opt->prn[5];
        const double v = opt->dynamics ? opt->prn[4] : opt->prn[6];
        Qenu[0] = Qenu[4] = h * h * tt;
        Qenu[8] = v * v * tt;
        local_cov_to_ecef(pos, Qenu, Qecef);
        const int first = opt->dynamics ? 6 : 0;
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) at(rtk->P, nx, first + i, first + j) += Qecef[i + j * 3];
        }
        return;
    }
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) at(rtk->P, nx, i, j) += at(rtk->Q, nx, i, j) * tt;
    }
}

void udpos_ppp(rtk_state_t* rtk, double tt) {
    trace_log(3, "udpos_ppp:\n");
    const proc_options_t* opt = &rtk->opt;
    const int nx = rtk->nx;
    if (opt->posmode == PMODE_PPP_FIXED) {
        for (int i = 0; i < 3; i++) init_state(rtk, opt->ru[i], 1e-8, i);
        return;
    }
    if (rtk->x[0] * rtk->x[0] + rtk->x[1] * rtk->x[1] + rtk->x[2] * rtk->x[2] <= 0.0) {
        init_position(rtk);
        return;
    }
    const double var = (at(rtk->P, nx, 0, 0) + at(rtk->P, nx, 1, 1) + at(rtk->P, nx, 2, 2)) / 3.0;
    if (var > kPositionResetVariance) {
        init_position(rtk);
        trace_log(2, "reset rtk position due to large variance: var=%.3f\n", var);
        return;
    }
    if (ppprtk_ni(opt) > 0) {
        propagate_with_iono(rtk, tt);
    } else {
        propagate_plain(rtk, tt);
    }
    position_noise(rtk, tt);
}

void udtrop_ppp(rtk_state_t* rtk, double tt) {
    const proc_options_t* opt = &rtk->opt;
    if (opt->tropopt <= TROPOPT_SBAS) return;
    trace_log(3, "udtrop  : tt=%.1f\n", tt);
    const int nx = rtk->nx, j = trop_index(opt);
    const double prn = opt->prn[2];
    if (rtk->x[j] == 0.0) {
        init_state(rtk, 0.001, opt->std[2] * opt->std[2], j);
        at(rtk->Q, nx, j, j) = prn * prn * tt;
        if (opt->tropopt == TROPOPT_ESTG) {
            for (int i = j + 1; i < j + 3; i++) init_state(rtk, 1e-6, 1e-6, i);
        }
        return;
    }
    at(rtk->P, nx, j, j) += prn * prn * tt;
    if (opt->tropopt == TROPOPT_ESTG) {
        for (int i = j + 1; i < j + 3; i++) at(rtk->P, nx, i, i) += 0.3 * prn * 0.3 * prn * tt;
    }
}

// Geometry-free slip test between slot 0 and slot k (1 or 2) of one observation.
void detslip_gf(rtk_state_t* rtk, const obs_record_t* o, const nav_data_t* nav, int k, const char* name) {
    const double* lam = nav->lam[o->sat - 1];
    if (lam[0] == 0.0 || lam[k] == 0.0 || o->L[0] == 0.0 || o->L[k] == 0.0) return;
    const double g = lam[0] * o->L[0] - lam[k] * o->L[k];
    if (g == 0.0) return;
    sat_status_t* ss = &rtk->sat_status[o->sat - 1];
    double& stored = k == 1 ? ss->gf : ss->gf_l5;
    const double g0 = stored;
    stored = g;
    if (g0 != 0.0 && std::fabs(g - g0) > rtk->opt.slipthres) {
        trace_log(2, "%s: slip detected sat=%2d gf=%8.3f->%8.3f\n", name, o->sat, g0, g);
        ss->slip[0] |= 1;
        ss->slip[k] |= 1;
    }
}

// Phase minus code (m) of one observation on slot f; 0 when a term is missing.
double phase_minus_code(const obs_record_t* o, const nav_data_t* nav, int f, double* lam) {
    *lam = nav->lam[o->sat - 1][f];
    if (o->L[f] == 0.0 || o->P[f] == 0.0 || *lam == 0.0) return 0.0;
    return *lam * o->L[f] - o->P[f];
}

}  // namespace

// Mean of phase minus code less the bias state over the observations whose bias is initialised
// on slot f; 0 without any.
double ppprtk_bias_offset(const rtk_state_t* rtk, const obs_record_t* obs, int n, const nav_data_t* nav,
                          int f) {
    double sum = 0.0;
    int count = 0;
    for (int i = 0; i < n; i++) {
        double lam;
        const double beta = phase_minus_code(&obs[i], nav, f, &lam);
        if (beta == 0.0) continue;
        const double xb = rtk->x[bias_index(&rtk->opt, obs[i].sat, f)];
        if (xb != 0.0) {
            sum += beta - xb * lam;
            count++;
        }
    }
    return count > 0 ? sum / count : 0.0;
}

// Sets the phase-bias state of observation o on slot f from phase minus code less the offset.
bool ppprtk_init_bias(rtk_state_t* rtk, const obs_record_t* o, const nav_data_t* nav, int f) {
    double lam;
    const double beta = phase_minus_code(o, nav, f, &lam);
    if (beta == 0.0) return false;
    const proc_options_t* opt = &rtk->opt;
    trace_log(3, "set initial states of phase-bias, sat=%2d f=%2d\n", o->sat, f + 1);
    init_state(rtk, (beta - rtk->bias_offset) / lam, opt->std[0] * opt->std[0], bias_index(opt, o->sat, f));
    sat_status_t* ss = &rtk->sat_status[o->sat - 1];
    ss->amb_reset[f] = 1;
    ss->lock[f] = -opt->arlockcnt;
    return true;
}

namespace {

void udbias_ppp(rtk_state_t* rtk, double tt, const obs_record_t* obs, int n, const nav_data_t* nav) {
    const proc_options_t* opt = &rtk->opt;
    const int nx = rtk->nx, nf = std::min(opt->frequency, FREQ_SLOTS);
    trace_log(3, "udbias  : tt=%.1f n=%d\n", tt, n);
    for (auto& ss : rtk->sat_status) {
        for (int f = 0; f < nf; f++) ss.slip[f] = 0, ss.amb_reset[f] = 0;
    }
    for (int i = 0; i < n; i++) {
        for (int f = 0; f < nf; f++) {
            if (obs[i].L[f] == 0.0 || !(obs[i].LLI[f] & 3)) continue;
            trace_log(2, "detslp_ll: slip detected sat=%2d f=%d\n", obs[i].sat, f + 1);
            rtk->sat_status[obs[i].sat - 1].slip[f] = 1;
        }
    }
    trace_log(3, "detslip_gf_L1_L2\n");
    for (int i = 0; i < n; i++) detslip_gf(rtk, &obs[i], nav, 1, "detslip_gf_L1_L2");
    trace_log(3, "detslip_gf_L1_L5\n");
    if (nf > 2) {
        for (int i = 0; i < n; i++) detslip_gf(rtk, &obs[i], nav, 2, "detslip_gf_L1_L5");
    }
    const double prnbias = opt->prn[0];
    for (int f = 0; f < nf; f++) {
        for (int s = 1; s <= SAT_COUNT; s++) {
            sat_status_t* ss = &rtk->sat_status[s - 1];
            ss->outc[f]++;
            const bool reset = static_cast<long long>(ss->outc[f]) > opt->aroutcnt;
            const int b = bias_index(opt, s, f);
            if (opt->armode == ARMODE_INST) {
                if (rtk->x[b] != 0.0) init_state(rtk, 0.0, 0.0, b);
                continue;
            }
            if (reset && rtk->x[b] != 0.0) {
                init_state(rtk, 0.0, 0.0, b);
                trace_log(3, "udbias : obs outage counter overflow (sat=%3d L%d n=%5d)\n", s, f + 1,
                          static_cast<int>(ss->outc[f]));
            }
            if (reset) ss->lock[f] = -opt->arlockcnt;
        }
        if (n == 0) {
            rtk->bias_offset = 0.0;
            continue;
        }
        for (int i = 0; i < n; i++) {
            const int b = bias_index(opt, obs[i].sat, f);
            at(rtk->P, nx, b, b) += prnbias * prnbias * tt;
            if (opt->armode == ARMODE_INST) continue;
            sat_status_t* ss = &rtk->sat_status[obs[i].sat - 1];
            const int slip = opt->ionoopt == IONOOPT_IFLC ? ss->slip[f] | ss->slip[1] : ss->slip[f];
            if (slip & 1) {
                rtk->x[b] = 0.0;
                ss->lock[f] = -opt->arlockcnt;
            }
        }
        rtk->bias_offset = ppprtk_bias_offset(rtk, obs, n, nav, f);
        for (int i = 0; i < n; i++) {
            if (rtk->x[bias_index(opt, obs[i].sat, f)] == 0.0) ppprtk_init_bias(rtk, &obs[i], nav, f);
        }
    }
}

void udion_ppp(rtk_state_t* rtk, double tt, const obs_record_t* obs, int n) {
    const proc_options_t* opt = &rtk->opt;
    const int nx = rtk->nx, nf = std::min(opt->frequency, FREQ_SLOTS);
    trace_log(3, "udion  : tt=%.1f bl=%.0f ns=%d\n", tt, kUdionBaseline, n);
    bool observed[SAT_COUNT] = {};
    for (int i = 0; i < n; i++) observed[obs[i].sat - 1] = true;
    for (int s = 1; s <= SAT_COUNT; s++) {
        const int j = iono_index(opt, s);
        if (rtk->x[j] == 0.0 || !observed[s - 1]) continue;
        const sat_status_t* ss = &rtk->sat_status[s - 1];
        for (int f = 0; f < nf; f++) {
            if (f > 0 && !ss->vsat[f]) continue;
            if (static_cast<long long>(ss->outc[f]) > opt->aroutcnt) {
                trace_log(3, "reset iono estimation, sat=%2d outc=%6d \n", s, static_cast<int>(ss->outc[f]));
                rtk->x[j] = 0.0;
            }
        }
    }
    const double qmax = opt->prn[7] * opt->prn[7];
    for (int i = 0; i < n; i++) {
        const int j = iono_index(opt, obs[i].sat);
        const double prn = dd_iono_noise(rtk, obs[i].sat), qmin = prn * prn;
        double& q = at(rtk->Q, nx, j, j);
        if (rtk->x[j] == 0.0) {
            init_state(rtk, 1e-6, opt->std[1] * opt->std[1], j);
            q = 0.0;
            continue;
        }
        if (opt->ionoopt == IONOOPT_EST_ADAPTIVE && q != 0.0) {
            q = std::min(std::max(q, qmin), qmax);
        } else {
            const double el = rtk->sat_status[obs[i].sat - 1].azel[1];
            q = std::cos(el) * prn * std::cos(el) * prn;
        }
        at(rtk->P, nx, j, j) += q * tt;
    }
}

}  // namespace

void ppprtk_restart_motion(rtk_state_t* rtk) {
    trace_log(2, "restart rtk position and motion, the other states kept\n");
    init_position(rtk);
}

void udstate_ppp(rtk_state_t* rtk, const obs_record_t* obs, int n, const nav_data_t* nav) {
    const double tt = std::fabs(rtk->tt);
    n = obs_count(n);
    trace_log(3, "udstate_ppp: n=%d tt=%f \n", n, tt);
    udpos_ppp(rtk, tt);
    udtrop_ppp(rtk, tt);
    udbias_ppp(rtk, tt, obs, n, nav);
    if (ppprtk_ni(&rtk->opt) > 0) udion_ppp(rtk, tt, obs, n);
}

}  // namespace korvane::clas
