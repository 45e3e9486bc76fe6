// The VRS-RTK filter's time update. The base observations are synthetic and carry no ambiguity,
// so slips and phase biases come from the rover alone; the ionosphere may decay as a first-order
// Gauss-Markov process, and position and ionosphere noise may come from the adaptive matrix Q
// that the epoch maintains.
#include <cmath>

#include "clas/base/trace.h"
#include "clas/estimation/matrix.h"
#include "clas/filters/dd_ambiguity.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/state_init.h"
#include "clas/models/frames.h"
#include "clas/ppprtk/vrs_rtk.h"

namespace korvane::clas::vrs {

namespace {

// Carries the filter state x and covariance P from one epoch to the next, before new measurements
// are applied. udstate drives it: motion first, then troposphere, phase biases, ionosphere and
// receiver biases, as the options ask. The functions work in place on the shared rtk_state_t and
// find their states through Layout. A state holding exactly 0.0 counts as unset and is started
// afresh; a running one mostly just gains process noise in proportion to the time step. udbias
// must run before udion, which reads the outage counters it advances.
constexpr double kPositionVar = 900.0;         // m², a position known to a few tens of metres
constexpr double kUnknownVelocityVar = 900.0;  // (m/s)², a road vehicle's speeds
constexpr double kTropInit = 0.15;             // m, zenith wet delay to start from
// Needed because 0.0 means unset: a state started at 0.0 would be started again at the next epoch
// and never build on its past.
constexpr double kTiny = 1e-6;                 // a start value that marks a state as initialised
// Bounds the slip loops and also sizes the cp array in udbias, so the loops that index cp must
// keep to the same limit.
constexpr int kSlipObsMax = 1024;

void clear_state(rtk_state_t* rtk, int i) { init_state(rtk, 0.0, 0.0, i); }

// Adds a diagonal east/north/up variance, rotated to ECEF at the position of x, to the 3 × 3
// block of P that starts at state i0.
void add_enu_noise(rtk_state_t* rtk, int i0, double var_h, double var_v) {
    const int nx = rtk->nx;
    double pos[3], Qv[9] = {var_h, 0, 0, 0, var_h, 0, 0, 0, var_v}, Qe[9];
    ecef_to_geodetic(rtk->x, pos);
    local_cov_to_ecef(pos, Qv, Qe);
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) rtk->P[i0 + i + (i0 + j) * nx] += Qe[i + j * 3];
    }
}

// Starts from the solution in rtk->sol.rr, which must already hold a usable position. With
// dynamics on, velocity comes from the same solution and the remaining motion states start near
// zero.
void reset_position(rtk_state_t* rtk, const Layout& l) {
    for (int i = 0; i < 3; i++) init_state(rtk, rtk->sol.rr[i], kPositionVar, i);
    if (!rtk->opt.dynamics) return;
    // Without a velocity from the single point solution (no Doppler in the stream) the rover's
    // speed is unknown, not zero: a car's next position lies tens of metres on.
    const double* v = rtk->sol.rr + 3;
    // Three exact zeros are read as "no velocity". The start value is then still zero, but its
    // variance is 900 instead of 1, a sigma of 30 m/s rather than 1 m/s.
    const bool known = v[0] != 0.0 || v[1] != 0.0 || v[2] != 0.0;
    for (int i = 3; i < 6; i++) init_state(rtk, rtk->sol.rr[i], known ? 1.0 : kUnknownVelocityVar, i);
    for (int i = 6; i < l.np; i++) init_state(rtk, kTiny, 1.0, i);
}

// Slips flagged by the receiver: loss of lock or an unresolved half cycle.
void detslp_ll(rtk_state_t* rtk, const obs_record_t* obs, int n, int nf0) {
    for (int i = 0; i < n && i < kSlipObsMax; i++) {
        for (int f = 0; f < nf0; f++) {
            // The mask keeps the two lowest bits: LLI values 1, 2 and 3 flag a slip, while 4 does
            // not. A slot without phase is skipped whatever its flag says.
            if (obs[i].L[f] == 0.0 || !(obs[i].LLI[f] & 3)) continue;
            trace_log(2, "detslp_ll: slip detected sat=%2d f=%d\n", obs[i].sat, f + 1);
            rtk->sat_status[obs[i].sat - 1].slip[f] = 1;
        }
    }
}

// A jump of the geometry-free combination of slot 0 and slot f2 beyond pos2-slipthres.
void detslip_gf(rtk_state_t* rtk, const obs_record_t* obs, int n, const nav_data_t* nav, int f2) {
    for (int i = 0; i < n && i < kSlipObsMax; i++) {
        const int sat = obs[i].sat;
        const double lam0 = nav->lam[sat - 1][0], lam2 = nav->lam[sat - 1][f2];
        // A missing phase or wavelength leaves the stored value alone, so after a gap the next
        // complete observation is compared with the last one before the gap.
        if (lam0 == 0.0 || lam2 == 0.0 || obs[i].L[0] == 0.0 || obs[i].L[f2] == 0.0) continue;
        const double g = lam0 * obs[i].L[0] - lam2 * obs[i].L[f2];
        if (g == 0.0) continue;
        sat_status_t& ss = rtk->sat_status[sat - 1];
        double& stored = f2 == 1 ? ss.gf : ss.gf_l5;
        const double g0 = stored;
        // Stored before the test, so a jump is flagged once and the following epoch is compared
        // with the new level.
        stored = g;
        // A stored zero means there is no earlier value, so a satellite's first epoch cannot flag
        // a slip. With a 0.19 m wavelength in slot 0, one lost cycle there moves g by 0.19 m, well
        // over a threshold of 0.05 m.
        if (g0 != 0.0 && std::fabs(g - g0) > rtk->opt.slipthres) {
            trace_log(2, "%s: slip detected sat=%2d gf=%8.3f->%8.3f\n",
                      f2 == 1 ? "detslip_gf_L1_L2" : "detslip_gf_L1_L5", sat, g0, g);
            // The combination cannot tell which of the two signals slipped, so both are marked.
            ss.slip[0] |= 1;
            ss.slip[f2] |= 1;
        }
    }
}

}  // namespace

// Takes the new position and velocity from rtk->sol.rr, so the caller must have the wanted
// solution there beforehand.
void restart_motion(rtk_state_t* rtk) {
    trace_log(2, "restart rtk position and motion, the other states kept\n");
    reset_position(rtk, layout(rtk->opt));
}

// Predicts the motion states over tt seconds and then adds process noise. When ionosphere states
// exist they are decayed here as well, because their covariance with the position has to change in
// the same step; udion later adds only their noise.
void udpos(rtk_state_t* rtk, double tt) {
    const proc_options_t& opt = rtk->opt;
    const Layout l = layout(opt);
    const int nx = rtk->nx;
    double* x = rtk->x;
    double* P = rtk->P;
    trace_log(3, "udpos   : tt=%.3f\n", tt);

    bool initialised = false;
    if (vec_norm(x, 3) <= 0.0) {
        reset_position(rtk, l);
        initialised = true;
    }
    const double var = (P[0] + P[1 + nx] + P[2 + 2 * nx]) / 3.0;
    // The comparison is strict so that a position just reset above, whose mean variance is exactly
    // 900, carries on to the propagation. A reset made here returns instead, leaving the fresh
    // states without propagation or noise for this epoch.
    if (var > kPositionVar) {
        reset_position(rtk, l);
        trace_log(2, "reset rtk position due to large variance: var=%.3f\n", var);
        return;
    }

    const int np = l.np;
    if (l.ni > 0) {
        // Position (and dynamics) and the ionosphere move together: x = F·x and
        // P = Φ·P·Φᵀ with Φ = diag(F, d·I, I), formed blockwise.
        MatrixPtr F(mat_new_identity(np));
        if (opt.dynamics) {
            // Position gains tt times velocity and velocity gains tt times acceleration; the next
            // loop adds tt²/2 times acceleration to position. With tt = 2 the factors are 2 and 2.
            // The indexes reach 8, so np must be at least 9.
            for (int i = 0; i < 6; i++) F[i + (i + 3) * np] = tt;
            for (int i = 0; i < 3; i++) F[i + (i + 6) * np] = tt * tt / 2.0;
        }
        // The fraction of the ionosphere state that survives the step: tt = 30 and tconstiono =
        // 300 give exp(-0.1), about 0.905, and its square 0.819 scales the variances. Without a
        // time constant d is 1 and nothing decays.
        const double d = opt.tconstiono > 0.0 ? std::exp(-tt / opt.tconstiono) : 1.0;
        MatrixPtr xp(mat_new(np, 1));
        // The product writes its result into x, so its input has to be a separate copy.
        mat_copy(xp.get(), x, np, 1);
        mat_product("NN", np, 1, np, 1.0, F.get(), xp.get(), 0.0, x);
        for (int i = 0; i < l.ni; i++) x[np + i] *= d;

        auto p = [&](int i, int j) -> double& { return P[i + static_cast<size_t>(j) * nx]; };
        // P_pp := F·P_pp·Fᵀ.
        MatrixPtr Ppp(mat_new(np, np)), FP(mat_new(np, np));
        for (int j = 0; j < np; j++) {
            for (int i = 0; i < np; i++) Ppp[i + j * np] = p(i, j);
        }
        mat_product("NN", np, np, np, 1.0, F.get(), Ppp.get(), 0.0, FP.get());
        mat_product("NT", np, np, np, 1.0, FP.get(), F.get(), 0.0, Ppp.get());
        for (int j = 0; j < np; j++) {
            for (int i = 0; i < np; i++) p(i, j) = Ppp[i + j * np];
        }
        // Cross blocks from the symmetrised P: P_pi := d·F·P̄_pi, P_pr := F·P̄_pr.
        const int nc = nx - np;
        MatrixPtr Pc(mat_new(np, nc)), Pn(mat_new(np, nc));
        for (int j = 0; j < nc; j++) {
            // Averaging the two triangles removes any small asymmetry, and the result is written
            // back to both sides below, which leaves these blocks exactly symmetric.
            for (int i = 0; i < np; i++) Pc[i + j * np] = (p(i, np + j) + p(np + j, i)) / 2.0;
        }
        mat_product("NN", np, nc, np, 1.0, F.get(), Pc.get(), 0.0, Pn.get());
        for (int j = 0; j < nc; j++) {
            const double scale = j < l.ni ? d : 1.0;
            for (int i = 0; i < np; i++) p(i, np + j) = p(np + j, i) = scale * Pn[i + j * np];
        }
        // P_ii := d²·P_ii, P_ri := d·P_ri.
        for (int j = np; j < np + l.ni; j++) {
            // The loops start at np because the cross blocks with the motion states already carry
            // their factor d; touching them here would apply it twice.
            for (int i = np; i < np + l.ni; i++) p(i, j) *= d * d;
            for (int i = np + l.ni; i < nx; i++) {
                p(i, j) *= d;
                p(j, i) *= d;
            }
        }
    } else if (opt.dynamics) {
        MatrixPtr F(mat_new_identity(np)), xp(mat_new(np, 1));
        for (int i = 0; i < 6; i++) F[i + (i + 3) * np] = tt;
        for (int i = 0; i < 3; i++) F[i + (i + 6) * np] = tt * tt / 2.0;
        mat_copy(xp.get(), x, np, 1);
        mat_product("NN", np, 1, np, 1.0, F.get(), xp.get(), 0.0, x);
        // The covariance follows the velocity coupling only.
        for (int j = 0; j < nx; j++) {
            // Works in place because i ascends: row i reads row i + 3 before that row is itself
            // updated, so position uses the old velocity row. The column pass below relies on the
            // same order.
            for (int i = 0; i < 6; i++) P[i + j * nx] += tt * P[i + 3 + j * nx];
        }
        for (int j = 0; j < 6; j++) {
            for (int i = 0; i < nx; i++) P[i + j * nx] += tt * P[i + (j + 3) * nx];
        }
    }

    // Q was built up around the earlier position, so it is left out in the epoch that initialises
    // the position.
    const bool adaptive = opt.prnadpt && !initialised;
    if (opt.dynamics) {
        // With dynamics the configured noise drives only the acceleration block at state 6, and
        // reaches velocity and position through F in later epochs. The adaptive matrix comes on
        // top of it.
        add_enu_noise(rtk, 6, opt.prn[3] * opt.prn[3] * tt, opt.prn[4] * opt.prn[4] * tt);
        if (adaptive) {
            for (int j = 0; j < 9; j++) {
                for (int i = 0; i < 9; i++) P[i + j * nx] += tt * rtk->Q[i + j * nx];
            }
        }
    } else if (adaptive) {
        // Without dynamics the adaptive matrix replaces the configured position noise; the branch
        // below serves when adaptation is off or the position was just initialised.
        for (int j = 0; j < 3; j++) {
            for (int i = 0; i < 3; i++) P[i + j * nx] += tt * rtk->Q[i + j * nx];
        }
    } else {
        add_enu_noise(rtk, 0, opt.prn[5] * opt.prn[5] * tt, opt.prn[6] * opt.prn[6] * tt);
    }
}

// Runs over two zenith delay states. With TROPOPT_ESTG each is followed directly by two gradient
// states, which are started together with it and share its unset test.
void udtrop(rtk_state_t* rtk, double tt) {
    const proc_options_t& opt = rtk->opt;
    const Layout l = layout(opt);
    const int nx = rtk->nx;
    trace_log(3, "udtrop  : tt=%.1f\n", tt);
    for (int r = 0; r < 2; r++) {
        const int j = l.it(r, opt.tropopt);
        if (rtk->x[j] == 0.0) {
            init_state(rtk, kTropInit, opt.std[2] * opt.std[2], j);
            if (opt.tropopt == TROPOPT_ESTG) {
                for (int k = 1; k <= 2; k++) init_state(rtk, kTiny, 1e-6, j + k);
            }
        } else {
            rtk->P[j + j * nx] += opt.prn[2] * opt.prn[2] * tt;
            if (opt.tropopt == TROPOPT_ESTG) {
                // The factor applies to the standard deviation, so the gradients gain 0.09 times
                // the variance that the zenith delay gains.
                const double q = 0.3 * opt.prn[2];
                for (int k = 1; k <= 2; k++) rtk->P[j + k + (j + k) * nx] += q * q * tt;
            }
        }
    }
}

// Works in a fixed order: detect slips, drop biases that are outdated or slipped, then start every
// unset bias that has both code and phase. Dropping must come first, since only a bias of zero is
// started again.
void udbias(rtk_state_t* rtk, double tt, const obs_record_t* obs, int nu, const nav_data_t* nav) {
    const proc_options_t& opt = rtk->opt;
    const Layout l = layout(opt);
    const int nx = rtk->nx;
    const int nf0 = opt.frequency;
    trace_log(3, "udbias  : tt=%.1f n=%d\n", tt, nu);

    for (auto& ss : rtk->sat_status) {
        for (int f = 0; f < nf0 && f < FREQ_SLOTS; f++) ss.slip[f] = 0, ss.amb_reset[f] = 0;
    }
    detslp_ll(rtk, obs, nu, nf0);
    trace_log(3, "detslip_gf_L1_L2\n");
    detslip_gf(rtk, obs, nu, nav, 1);
    trace_log(3, "detslip_gf_L1_L5\n");
    if (nf0 > 2) detslip_gf(rtk, obs, nu, nav, 2);

    const int n = nu < kSlipObsMax ? nu : kSlipObsMax;
    for (int f = 0; f < l.nf; f++) {
        for (int s = 1; s <= SAT_COUNT; s++) {
            sat_status_t& ss = rtk->sat_status[s - 1];
            const int k = l.ib(s, f);
            // Counts up for every satellite, observed or not; the count is compared with aroutcnt
            // just below and again in udion.
            ss.outc[f]++;
            // In this mode no bias survives an epoch. All are cleared here, so none is running
            // when the mean offset is formed and the offset stays zero.
            if (opt.armode == 2) {
                if (rtk->x[k] != 0.0) clear_state(rtk, k);
            } else if (ss.outc[f] > static_cast<uint32_t>(opt.aroutcnt)) {
                if (rtk->x[k] != 0.0) {
                    clear_state(rtk, k);
                    trace_log(3, "udbias : obs outage counter overflow (sat=%3d L%d n=%5d)\n", s, f + 1,
                              static_cast<int>(ss.outc[f]));
                }
                ss.lock[f] = -opt.arlockcnt;
            }
        }
        for (int i = 0; i < n; i++) {
            sat_status_t& ss = rtk->sat_status[obs[i].sat - 1];
            const int k = l.ib(obs[i].sat, f);
            rtk->P[k + k * nx] += opt.prn[0] * opt.prn[0] * tt;
            if (opt.armode == 2) continue;
            const bool slip =
                opt.ionoopt == IONOOPT_IFLC ? ((ss.slip[0] & 1) || (ss.slip[1] & 1)) : (ss.slip[f] & 1);
            if (slip) {
                // Only marks the bias as unset. It is started again below if this epoch has code,
                // phase and a wavelength, and otherwise stays unset until one does.
                rtk->x[k] = 0.0;
                ss.lock[f] = -opt.arlockcnt;
            }
        }

        // New biases start on the mean offset of the running ones, so that their double
        // differences stay close to integers.
        double cp[kSlipObsMax] = {};
        double offset = 0.0;
        int count = 0;
        for (int i = 0; i < n; i++) {
            const double lam = nav->lam[obs[i].sat - 1][f];
            if (obs[i].L[f] == 0.0 || obs[i].P[f] == 0.0 || lam == 0.0) continue;
            cp[i] = obs[i].L[f] * lam - obs[i].P[f];
            const double b = rtk->x[l.ib(obs[i].sat, f)];
            if (b != 0.0) {
                // How far this satellite's phase minus code lies from its running bias. A bias of
                // 100 cycles at 0.2 m is 20 m, so cp = 20.5 gives 0.5 m; a new satellite with cp =
                // 30.5 then starts at (30.5 - 0.5) / 0.2 = 150 cycles.
                offset += cp[i] - b * lam;
                count++;
            }
        }
        // Overwritten for each frequency, so after the loop it holds the value of the last one.
        rtk->bias_offset = count > 0 ? offset / count : 0.0;
        for (int i = 0; i < n; i++) {
            const int s = obs[i].sat;
            const int k = l.ib(s, f);
            if (cp[i] == 0.0 || rtk->x[k] != 0.0) continue;
            trace_log(3, "set initial states of phase-bias, sat=%2d f=%2d\n", s, f + 1);
            init_state(rtk, (cp[i] - rtk->bias_offset) / nav->lam[s - 1][f], opt.std[0] * opt.std[0], k);
            rtk->sat_status[s - 1].lock[f] = -opt.arlockcnt;
            rtk->sat_status[s - 1].amb_reset[f] = 1;
        }
    }
}

void udion(rtk_state_t* rtk, double tt, const obs_record_t* obs, int nu) {
    const proc_options_t& opt = rtk->opt;
    const Layout l = layout(opt);
    const int nx = rtk->nx;
    const int nf0 = opt.frequency;
    double* x = rtk->x;
    const double dr[3] = {x[0] - rtk->rb[0], x[1] - rtk->rb[1], x[2] - rtk->rb[2]};
    trace_log(3, "udion  : tt=%.1f bl=%.0f ns=%d\n", tt, vec_norm(dr, 3), nu);

    const uint32_t outcnt = static_cast<uint32_t>(opt.aroutcnt);
    // Goes through all satellites, not just those in view, so that one returning after a long
    // outage does not resume from an old delay. The zero makes the loop below start it afresh.
    for (int s = 1; s <= SAT_COUNT; s++) {
        const int j = l.ii(s);
        if (x[j] == 0.0) continue;
        const sat_status_t& ss = rtk->sat_status[s - 1];
        for (int f = 0; f < nf0 && f < FREQ_SLOTS; f++) {
            if (ss.outc[f] <= outcnt || (f > 0 && !ss.vsat[f])) continue;
            trace_log(3, "reset iono estimation, sat=%2d outc=%6d \n", s, static_cast<int>(ss.outc[f]));
            x[j] = 0.0;
        }
    }
    const double qmax = opt.prn[7] * opt.prn[7];
    for (int i = 0; i < nu; i++) {
        const int j = l.ii(obs[i].sat);
        const double prn = dd_iono_noise(rtk, obs[i].sat), qmin = prn * prn;
        // The diagonal of Q remembers each satellite's noise rate between epochs, with zero
        // meaning that none is set yet.
        double& Qjj = rtk->Q[j + j * nx];
        if (x[j] == 0.0) {
            init_state(rtk, kTiny, opt.std[1] * opt.std[1], j);
            Qjj = 0.0;
            continue;
        }
        double q;
        if (opt.ionoopt == 9 && Qjj != 0.0) {
            // Holds the adapted rate between qmin and qmax and writes a clipped value back to Q.
            // With limits 0.0001 and 0.01, a rate of 0.04 becomes 0.01.
            q = Qjj < qmin ? qmin : Qjj > qmax ? qmax : Qjj;
            if (q != Qjj) Qjj = q;
        } else {
            // Satellites high in the sky get less noise: at 60 degrees elevation the cosine is
            // 0.5, so the variance rate is a quarter of prn².
            const double c = std::cos(rtk->sat_status[obs[i].sat - 1].azel[1]) * prn;
            q = c * c;
            Qjj = q;
        }
        rtk->P[j + j * nx] += q * tt;
    }
}

// Handles the two states starting at il(). Until the fix has lasted arminfix epochs with a ratio
// above the threshold they drift very slowly; after that each is restarted from the fixed
// solution's value and variance.
void udrcvbias(rtk_state_t* rtk, double tt) {
    const proc_options_t& opt = rtk->opt;
    const Layout l = layout(opt);
    const int nx = rtk->nx;
    trace_log(3, "udrcvbias: tt=%.1f\n", tt);
    for (int j = l.il(); j < l.il() + 2; j++) {
        if (rtk->x[j] == 0.0) {
            init_state(rtk, kTiny, 1.0, j);
        } else if (rtk->fix_epochs < opt.arminfix || rtk->sol.ratio <= opt.arthres[0]) {
            rtk->P[j + j * nx] += 1e-12 * tt;
        } else {
            // P_fix has its own dimension n_fix, so its diagonal is not found with nx. The same
            // index j serves both solutions, which requires j to be below n_fix.
            init_state(rtk, rtk->x_fix[j], rtk->P_fix[j + j * rtk->n_fix], j);
        }
    }
}

// Motion goes first because the steps after it use the predicted position, such as the baseline
// length that udion traces.
void udstate(rtk_state_t* rtk, const obs_record_t* obs, int nu, const nav_data_t* nav) {
    const proc_options_t& opt = rtk->opt;
    const double tt = std::fabs(rtk->tt);
    trace_log(3, "udstate : nu=%d\n", nu);
    udpos(rtk, tt);
    if (opt.tropopt == TROPOPT_EST || opt.tropopt == TROPOPT_ESTG) udtrop(rtk, tt);
    udbias(rtk, tt, obs, nu, nav);
    if (opt.ionoopt == IONOOPT_EST || opt.ionoopt == 9) udion(rtk, tt, obs, nu);
    if (opt.gloarmode == 2 && (opt.navsys & SYS_GLO)) udrcvbias(rtk, tt);
}

}  // namespace korvane::clas::vrs
