// The RTK filter's time update: the position block, ionosphere, troposphere, GLONASS hardware
// bias and phase biases before each measurement update, with the cycle-slip tests that decide
// which phase biases restart.
#include <cmath>
#include <cstdlib>

#include "clas/base/trace.h"
#include "clas/estimation/matrix.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/rtk_filter.h"
#include "clas/filters/rtkpos.h"
#include "clas/filters/state_init.h"
#include "clas/models/frames.h"

namespace korvane::clas::rtk {
namespace {

constexpr double kVarPos = 900.0;  // m², a position restarted from single point positioning
constexpr double kVarVel = 100.0;  // (m/s)²
constexpr double kVarAcc = 100.0;  // (m/s²)²
// A sigma of 0.1 mm, which pins the position to the configured coordinates.
constexpr double kVarFixedPos = 1e-8;
constexpr int kIonoOutage = 120;  // epochs without L1 and L2 before an ionosphere state dies
constexpr int kArmodeInstantaneous = 2;

// P is stored by columns with nx rows, so the diagonal steps by nx + 1.
double& Pii(rtk_state_t* rtk, int i) { return rtk->P[i + i * rtk->nx]; }

// Velocity starts from the single point solution. No acceleration is available from there, so it
// starts next to zero with a wide variance.
void init_dynamics(rtk_state_t* rtk) {
    for (int i = 3; i < 6; i++) init_state(rtk, rtk->sol.rr[i], kVarVel, i);
    for (int i = 6; i < 9; i++) init_state(rtk, 1e-6, kVarAcc, i);
}

// x = F·x and P = F·P·Fᵀ for F = I with F(i, i+3) = tt (i < 6). F touches only the position,
// velocity and acceleration rows and columns, so only those are updated; each row (column) i
// takes row (column) i+3 before that one changes, giving the numbers of the full products.
void propagate_dynamics(rtk_state_t* rtk, double tt) {
    const int nx = rtk->nx;
    double* x = rtk->x;
    double* P = rtk->P;
    // Ascending order makes position use the velocity from before this step. With position 10,
    // velocity 2, acceleration 1 and tt = 1, the result is 12 and 3.
    for (int i = 0; i < 6; i++) x[i] += tt * x[i + 3];
    for (int i = 0; i < 6; i++) {
        for (int j = 0; j < nx; j++) P[i + j * nx] += tt * P[i + 3 + j * nx];
    }
    // The column pass works on the rows already updated, and so completes the product: a position
    // variance gains 2 * tt times its covariance with velocity plus tt² times the velocity
    // variance.
    for (int j = 0; j < 6; j++) {
        for (int i = 0; i < nx; i++) P[i + j * nx] += tt * P[i + (j + 3) * nx];
    }
}

void udion(rtk_state_t* rtk, double tt, double bl, const int* sat, int ns) {
    const proc_options_t* opt = &rtk->opt;
    trace_log(3, "udion   : tt=%.1f bl=%.0f ns=%d\n", tt, bl, ns);
    // A value of exactly 0 marks a state as not in use. Writing it here makes the satellite start
    // afresh in the loop below when it returns, instead of continuing from a stale delay.
    for (int s = 1; s <= SAT_COUNT; s++) {
        const int j = ion_index(opt, s);
        const sat_status_t& ss = rtk->sat_status[s - 1];
        if (rtk->x[j] != 0.0 && ss.outc[0] > static_cast<uint32_t>(kIonoOutage) &&
            ss.outc[1] > static_cast<uint32_t>(kIonoOutage)) {
            rtk->x[j] = 0.0;
        }
    }
    for (int i = 0; i < ns; i++) {
        const int j = ion_index(opt, sat[i]);
        if (rtk->x[j] == 0.0) {
            // The differential ionosphere grows with distance, so the starting sigma scales with
            // the baseline per 10 km: std[1] = 0.03 at 20 km gives 0.06 m.
            const double sd = opt->std[1] * bl / 1e4;
            // The start value is 1e-6 and not 0, because 0 would read as unused and restart the
            // state at the next epoch.
            init_state(rtk, 1e-6, sd * sd, j);
        } else {
            const double el = rtk->sat_status[sat[i] - 1].azel[1];
            // Low satellites cross more ionosphere, so their delay is allowed to wander faster;
            // the noise fades towards the zenith.
            const double fact = std::cos(el);
            const double q = opt->prn[1] * bl / 1e4 * fact;
            Pii(rtk, j) += q * q * tt;
        }
    }
}

void udtrop(rtk_state_t* rtk, double tt) {
    const proc_options_t* opt = &rtk->opt;
    trace_log(3, "udtrop  : tt=%.1f\n", tt);
    for (int r = 0; r < 2; r++) {
        const int j = trop_index(opt, r);
        if (rtk->x[j] == 0.0) {
            // The wet zenith delay starts at a typical 0.15 m. Being nonzero, it also marks the
            // state as in use, and the gradients are started along with it.
            init_state(rtk, 0.15, opt->std[2] * opt->std[2], j);
            if (opt->tropopt >= TROPOPT_ESTG) {
                for (int k = 1; k < 3; k++) init_state(rtk, 1e-6, 1e-6, j + k);
            }
        } else {
            // Random walk: variance grows in proportion to the elapsed time. The gradients get 0.3
            // of the delay's noise sigma.
            Pii(rtk, j) += opt->prn[2] * opt->prn[2] * tt;
            if (opt->tropopt >= TROPOPT_ESTG) {
                const double q = 0.3 * opt->prn[2];
                for (int k = 1; k < 3; k++) Pii(rtk, j + k) += q * q * std::fabs(rtk->tt);
            }
        }
    }
}

void udrcvbias(rtk_state_t* rtk, double tt) {
    const proc_options_t* opt = &rtk->opt;
    trace_log(3, "udrcvbias: tt=%.1f\n", tt);
    for (int f = 0; f < 2; f++) {
        const int j = hwbias_index(opt, f);
        if (rtk->x[j] == 0.0) {
            init_state(rtk, 1e-6, 1.0, j);
        } else if (rtk->fix_epochs >= opt->arminfix && rtk->sol.ratio > opt->arthres[0]) {
            // After enough fixed epochs with a good ratio, the bias is taken from the fixed
            // solution. The index is valid in the fixed arrays because rtk_fixed_count includes
            // the hardware bias block.
            init_state(rtk, rtk->x_fix[j], rtk->P_fix[j + j * rtk->n_fix], j);
        } else {
            Pii(rtk, j) += 1e-12 * tt;
        }
    }
}

// Loss-of-lock indicator test of one receiver (1 rover, 2 base) for observation i.
void detslp_ll(rtk_state_t* rtk, const obs_record_t* obs, int i, int rcv) {
    trace_log(3, "detslp_ll: i=%d rcv=%d\n", i, rcv);
    // The slip byte holds this epoch's flags in bits 0 and 1, the base's previous indicator in
    // bits 4 and 5 and the rover's in bits 6 and 7. An observation without phase leaves the stored
    // indicator as it was.
    const int sat = obs[i].sat;
    for (int f = 0; f < rtk->opt.frequency; f++) {
        if (obs[i].L[f] == 0.0) continue;
        const int lli = obs[i].LLI[f];
        uint8_t& S = rtk->sat_status[sat - 1].slip[f];
        const uint8_t old = S;
        if (lli & 1) rtk_errmsg(rtk, "slip detected (sat=%2d rcv=%d LLI%d=%x)\n", sat, rcv, f + 1, lli);
        // The new flags are ORed into the old ones, so the base's call adds to what the rover's
        // call found. udbias clears both bits before the first call.
        uint8_t slip = static_cast<uint8_t>((old & 0xFC) | ((old | lli) & 3));
        const int shift = rcv == 1 ? 6 : 4;
        const int stored = (old >> shift) & 3;
        // Bit 1 marks a half-cycle ambiguity. When it changes in either direction the phase may
        // jump by half a cycle, so a change counts as a slip.
        if (((lli >> 1) & 1) != ((stored >> 1) & 1)) {
            rtk_errmsg(rtk, "slip detected (sat=%2d rcv=%d LLI%d=%x->%x)\n", sat, rcv, f + 1, stored, lli);
            slip |= 1;
        }
        // Remembers this indicator for the next epoch. A rover value of 1 on an empty byte gives
        // 0x41: the slip flag plus the stored copy.
        slip = static_cast<uint8_t>((slip & ~(3 << shift)) | ((lli & 3) << shift));
        S = slip;
    }
}

// Geometry-free phase jump between slot 0 and slot k (1 or 2) of the single differences.
void detslp_gf(rtk_state_t* rtk, const obs_record_t* obs, int i, int j, const nav_data_t* nav, int k) {
    trace_log(3, k == 1 ? "detslp_gf_L1L2: i=%d j=%d\n" : "detslp_gf_L1L5: i=%d j=%d\n", i, j);
    const int sat = obs[i].sat;
    // A zero phase at either receiver makes the difference 0, which stands for missing.
    auto sd = [&](int f) {
        return obs[i].L[f] == 0.0 || obs[j].L[f] == 0.0 ? 0.0 : obs[i].L[f] - obs[j].L[f];
    };
    const double lam0 = nav->lam[sat - 1][0], lamk = nav->lam[sat - 1][k];
    const double a = sd(0) * lam0, b = sd(k) * lamk;
    // Leaving before the store keeps the last good value, so the next complete epoch is compared
    // across the gap.
    if (a == 0.0 || b == 0.0) return;
    const double gf = a - b;
    if (gf == 0.0) return;
    sat_status_t& ss = rtk->sat_status[sat - 1];
    double& stored = k == 1 ? ss.gf : ss.gf_l5;
    const double g0 = stored;
    stored = gf;
    // Geometry and clocks cancel in this difference, so it changes slowly unless a carrier slips.
    // With a threshold of 0.05, going from 1.20 to 1.27 m is a slip. The jump does not tell which
    // carrier caused it, so both are flagged. The first value is just stored.
    if (g0 != 0.0 && std::fabs(gf - g0) > rtk->opt.slipthres) {
        ss.slip[0] |= 1;
        ss.slip[k] |= 1;
        rtk_errmsg(rtk,
                   k == 1 ? "slip detected (sat=%2d GF_L1_L2=%.3f %.3f)\n"
                          : "slip detected (sat=%2d GF_L1_L5=%.3f %.3f)\n",
                   sat, g0, gf);
    }
}

// Single-difference phase minus code (cycles, or metres of the ionosphere-free combination);
// 0 when it cannot be formed.
double phase_minus_code(const proc_options_t* opt, const obs_record_t* obs, int u, int r, int f,
                        const nav_data_t* nav) {
    const int sat = obs[u].sat;
    auto sd_l = [&](int k) {
        return obs[u].L[k] == 0.0 || obs[r].L[k] == 0.0 ? 0.0 : obs[u].L[k] - obs[r].L[k];
    };
    auto sd_p = [&](int k) {
        return obs[u].P[k] == 0.0 || obs[r].P[k] == 0.0 ? 0.0 : obs[u].P[k] - obs[r].P[k];
    };
    if (opt->ionoopt != IONOOPT_IFLC) {
        const double cp = sd_l(f), pr = sd_p(f), lam = nav->lam[sat - 1][f];
        if (cp == 0.0 || pr == 0.0 || lam <= 0.0) return 0.0;
        // Code is divided by the wavelength to compare in cycles: 105 cycles against 19 m at 0.19
        // m per cycle leaves a bias of 5.
        return cp - pr / lam;
    }
    const double cp1 = sd_l(0), cp2 = sd_l(1), pr1 = sd_p(0), pr2 = sd_p(1);
    const double lam1 = nav->lam[sat - 1][0], lam2 = nav->lam[sat - 1][1];
    if (cp1 == 0.0 || cp2 == 0.0 || pr1 == 0.0 || pr2 == 0.0 || lam1 <= 0.0 || lam2 <= 0.0) return 0.0;
    // The same factors as in zdres, written in wavelengths; they add up to 1. The bias is thus in
    // metres and fits the coefficient of 1 used in form_row.
    const double c1 = lam2 * lam2 / (lam2 * lam2 - lam1 * lam1);
    const double c2 = -lam1 * lam1 / (lam2 * lam2 - lam1 * lam1);
    return c1 * lam1 * cp1 + c2 * lam2 * cp2 - (c1 * pr1 + c2 * pr2);
}

void udbias(rtk_state_t* rtk, double tt, const obs_record_t* obs, const int* sat, const int* iu,
            const int* ir, int ns, const nav_data_t* nav) {
    const proc_options_t* opt = &rtk->opt;
    trace_log(3, "udbias  : tt=%.1f ns=%d\n", tt, ns);
    // All slip tests run before the biases are touched, for each configured frequency even when
    // the states are ionosphere-free, because that combination needs the flags of both carriers.
    for (int i = 0; i < ns; i++) {
        for (int f = 0; f < opt->frequency; f++) rtk->sat_status[sat[i] - 1].slip[f] &= 0xFC;
        detslp_ll(rtk, obs, iu[i], 1);
        detslp_ll(rtk, obs, ir[i], 2);
        if (opt->frequency > 1) detslp_gf(rtk, obs, iu[i], ir[i], nav, 1);
        if (opt->frequency > 2) detslp_gf(rtk, obs, iu[i], ir[i], nav, 2);
    }
    const int nf = slot_count(opt);
    const bool instantaneous = opt->armode == kArmodeInstantaneous;
    for (int f = 0; f < nf; f++) {
        for (int s = 1; s <= SAT_COUNT; s++) {
            sat_status_t& ss = rtk->sat_status[s - 1];
            const int b = bias_index(opt, s, f);
            // The counter advances for all satellites, seen or not. With a limit of 5, the sixth
            // count without a restart drops the bias.
            const bool reset = ++ss.outc[f] > static_cast<uint32_t>(opt->aroutcnt);
            if (instantaneous && rtk->x[b] != 0.0) {
                init_state(rtk, 0.0, 0.0, b);
            } else if (reset && rtk->x[b] != 0.0) {
                init_state(rtk, 0.0, 0.0, b);
                trace_log(3, "udbias : obs outage counter overflow (sat=%3d L%d n=%d)\n", s, f + 1,
                          static_cast<int>(ss.outc[f]));
            }
            if (!instantaneous && reset) ss.lock[f] = -opt->arlockcnt;
        }
        for (int i = 0; i < ns; i++) {
            sat_status_t& ss = rtk->sat_status[sat[i] - 1];
            const int b = bias_index(opt, sat[i], f);
            Pii(rtk, b) += opt->prn[0] * opt->prn[0] * tt;
            int slip = ss.slip[f];
            // A slip on either carrier breaks the combined phase, so the second slot's flag counts
            // too.
            if (opt->ionoopt == IONOOPT_IFLC) slip |= ss.slip[1];
            if (!instantaneous && (slip & 1)) {
                // Zeroing the state keeps this satellite out of the offset average below and lets
                // the last loop restart it from this epoch's phase and code.
                rtk->x[b] = 0.0;
                ss.lock[f] = -opt->arlockcnt;
            }
        }
        double bias[SAT_COUNT] = {};
        double offset = 0.0;
        int j = 0;
        for (int i = 0; i < ns; i++) {
            bias[i] = phase_minus_code(opt, obs, iu[i], ir[i], f, nav);
            const int b = bias_index(opt, sat[i], f);
            if (bias[i] == 0.0 || rtk->x[b] == 0.0) continue;
            // Averages how far the stored biases lie from this epoch's phase minus code.
            // Differences of 0.4 and 0.6 shift the stored biases by 0.5. Equal shifts cancel
            // between satellites of one wavelength.
            offset += bias[i] - rtk->x[b];
            j++;
        }
        // A common shift of the phase biases keeps phase and code coherent.
        if (j > 0) {
            for (int s = 1; s <= SAT_COUNT; s++) {
                const int b = bias_index(opt, s, f);
                if (rtk->x[b] != 0.0) rtk->x[b] += offset / j;
            }
        }
        // Starts the biases that are still unset. This has to follow the shift, since a fresh
        // value already agrees with this epoch and must not be moved.
        for (int i = 0; i < ns; i++) {
            const int b = bias_index(opt, sat[i], f);
            if (bias[i] == 0.0 || rtk->x[b] != 0.0) continue;
            init_state(rtk, bias[i], opt->std[0] * opt->std[0], b);
        }
    }
}

}  // namespace

void udpos(rtk_state_t* rtk, double tt) {
    const proc_options_t* opt = &rtk->opt;
    trace_log(3, "udpos   : tt=%.3f\n", tt);
    // The position is rewritten at each epoch, so a measurement update cannot carry it away from
    // the configured point.
    if (opt->posmode == PMODE_FIXED) {
        for (int i = 0; i < 3; i++) init_state(rtk, opt->ru[i], kVarFixedPos, i);
        return;
    }
    // A zero position means the filter has not started, as after rtkinit; the single point
    // solution seeds it.
    if (vec_norm(rtk->x, 3) <= 0.0) {
        for (int i = 0; i < 3; i++) init_state(rtk, rtk->sol.rr[i], kVarPos, i);
        if (opt->dynamics) init_dynamics(rtk);
    }
    // A static receiver gets no process noise, so its position keeps converging over the epochs.
    if (opt->posmode == PMODE_STATIC) return;
    if (!opt->dynamics) {
        // Without a motion model nothing is predicted: the position restarts at each epoch from
        // the single point solution with a sigma of 30 m, and the precision must come from the
        // other states.
        for (int i = 0; i < 3; i++) init_state(rtk, rtk->sol.rr[i], kVarPos, i);
        return;
    }
    const double var = (Pii(rtk, 0) + Pii(rtk, 1) + Pii(rtk, 2)) / 3.0;
    // Once the mean variance passes 900 m² the prediction is worth less than a single point fix,
    // so position, velocity and acceleration restart together and propagation is skipped for this
    // epoch.
    if (var > kVarPos) {
        for (int i = 0; i < 3; i++) init_state(rtk, rtk->sol.rr[i], kVarPos, i);
        init_dynamics(rtk);
        trace_log(2, "reset rtk position due to large variance: var=%.3f\n", var);
        return;
    }
    propagate_dynamics(rtk, tt);

    // Process noise on the acceleration, given in the local frame.
    double pos[3], Q[9] = {}, Qe[9];
    // Horizontal and vertical noise are set apart, so the matrix has to be rotated at the current
    // position before it is added to the Earth-fixed acceleration block, states 6 to 8.
    Q[0] = Q[4] = opt->prn[3] * opt->prn[3];
    Q[8] = opt->prn[4] * opt->prn[4];
    ecef_to_geodetic(rtk->x, pos);
    local_cov_to_ecef(pos, Q, Qe);
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) rtk->P[i + 6 + (j + 6) * rtk->nx] += Qe[i + j * 3];
    }
}

void udstate(rtk_state_t* rtk, const obs_record_t* obs, const int* sat, const int* iu, const int* ir, int ns,
             const nav_data_t* nav) {
    const proc_options_t* opt = &rtk->opt;
    // The absolute interval keeps the added variances from going negative when time runs
    // backwards.
    const double tt = std::fabs(rtk->tt);
    trace_log(3, "udstate : ns=%d\n", ns);
    // The position comes first because the baseline length used by the ionosphere update is
    // measured from it.
    udpos(rtk, tt);
    if (opt->ionoopt == IONOOPT_EST) {
        double d[3];
        for (int i = 0; i < 3; i++) d[i] = rtk->x[i] - rtk->rb[i];
        udion(rtk, tt, vec_norm(d, 3), sat, ns);
    }
    // Each guard matches the condition under which the block exists in the state vector. Running
    // an update without its block would write into the states of another one.
    if (opt->tropopt >= TROPOPT_EST) udtrop(rtk, tt);
    if (opt->gloarmode == 2 && (opt->navsys & SYS_GLO)) udrcvbias(rtk, tt);
    if (opt->posmode > PMODE_DGPS) udbias(rtk, tt, obs, sat, iu, ir, ns, nav);
}

}  // namespace korvane::clas::rtk
