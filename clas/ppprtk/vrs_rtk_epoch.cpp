// One epoch of the VRS-RTK filter: the rover against base observations synthesised at a virtual
// reference station from the corrections of one or two channels. The filter restarts when a
// channel's correction facility changes (the virtual base then jumps), resolves the ambiguities
// with optional partial resolution, holds a validated fix and guards the position against the
// epoch's single point solution.
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/cssr/ssr_position.h"
#include "clas/estimation/kalman_staged.h"
#include "clas/estimation/matrix.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/rtk_filter.h"
#include "clas/filters/rtkpos.h"
#include "clas/models/ephemeris.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "clas/ppprtk/position_guard.h"
#include "clas/ppprtk/ppp_rtk.h"
#include "clas/ppprtk/vrs_rtk.h"
#include "clas/records/estimators.h"

namespace korvane::clas {

namespace vrs {
namespace {

constexpr double kPostfitChisqLimit = 100.0;
constexpr double kFrozenZenithDelay = 0.15;  // m
constexpr double kFrozenGradient = 1e-6;

// One epoch's work arrays.
struct Work {
    Work(int n, int nx, int nf)
        : rs(6 * n),
          dts(2 * n),
          var(n),
          y(2 * nf * n),
          e(3 * n),
          azel(2 * n, 0.0),
          svh(n),
          xp(nx),
          Pp(nx * nx),
          S(nx * nx, 0.0),
          x_fix(nx, 0.0),
          bias(nx, 0.0) {
        for (int ch = 0; ch < CORR_CHANNELS; ch++) {
            for (int k = 0; k < SAT_COUNT; k++) sat[ch][k] = iu[ch][k] = ir[ch][k] = -1;
        }
    }
    void size_dd(int nx, int ny) {
        v.assign(ny, 0.0);
        H.assign(static_cast<size_t>(nx) * ny, 0.0);
        R.assign(static_cast<size_t>(ny) * ny, 0.0);
        codes.assign(ny, 0);
    }
    std::vector<double> rs, dts, var, y, e, azel;
    std::vector<int> svh;
    std::vector<double> xp, Pp, S, x_fix, bias, v, H, R;
    std::vector<uint32_t> codes;
    int sat[CORR_CHANNELS][SAT_COUNT], iu[CORR_CHANNELS][SAT_COUNT], ir[CORR_CHANNELS][SAT_COUNT];
    int ns[CORR_CHANNELS] = {};
    double dt[CORR_CHANNELS] = {};
};

// One epoch's inputs and working data, shared by its steps.
struct Epoch {
    Epoch(rtk_state_t* rtk_, const obs_record_t* obs_, int nu_, const int* nr_, nav_data_t* nav_)
        : rtk(rtk_),
          obs(obs_),
          nu(nu_),
          nr(nr_),
          nav(nav_),
          opt(rtk_->opt),
          st(engine_state().positioning.vrs_epoch),
          l(layout(opt)),
          nf(l.nf),
          nc(2 * nf),
          nx(rtk_->nx),
          merge(opt.l6mrg != 0),
          nr0(nr_[0] > 0 ? nr_[0] : 0),
          nr1(merge && nr_[1] > 0 ? nr_[1] : 0),
          n(nu_ + nr0 + nr1),
          base_start{nu_, nu_ + nr0},
          base_count{nr0, nr1},
          time(obs_[0].time) {}

    rtk_state_t* rtk;
    const obs_record_t* obs;
    int nu;
    const int* nr;
    nav_data_t* nav;
    proc_options_t& opt;
    VrsEpochState& st;
    const Layout l;
    const int nf, nc, nx;
    const bool merge;
    const int nr0, nr1, n;
    const int base_start[CORR_CHANNELS];
    const int base_count[CORR_CHANNELS];
    const gnss_time_t time;
    double tow = 0.0;
    int status = SOLQ_FLOAT;
    // This epoch's single point solution as rtkpos left it, which an epoch without a filter
    // solution reports (none when the single point fix failed: sol.rr is then the last output).
    const bool spp = rtk->sol.stat != SOLQ_NONE;
    const std::array<double, 3> spp_rr{rtk->sol.rr[0], rtk->sol.rr[1], rtk->sol.rr[2]};
    const std::array<float, 6> spp_qr{rtk->sol.qr[0], rtk->sol.qr[1], rtk->sol.qr[2],
                                      rtk->sol.qr[3], rtk->sol.qr[4], rtk->sol.qr[5]};
    std::optional<Work> w;
    int pass = 0, nv = 0;
    // The valid flags as the accepted float left them, kept when it was accepted.
    bool float_accepted = false;
    uint8_t float_valid[SAT_COUNT][FREQ_SLOTS] = {};

    int rover_zdres(const double* rr) {
        return zdres(0, obs, nu, w->rs.data(), w->dts.data(), w->svh.data(), nav, rr, &opt, 0, w->y.data(),
                     w->e.data(), w->azel.data());
    }
    DdPdop pdop_of() const {
        return DdPdop{ar_pdop, w->H.data(), w->azel.data(), w->codes.data(), obs, nu, nv};
    }
};

// The facility check of each channel and the resets. false when the regular reset ends the epoch.
bool resets(Epoch& ep) {
    rtk_state_t* rtk = ep.rtk;
    const proc_options_t& opt = ep.opt;
    VrsEpochState& st = ep.st;
    nav_data_t* nav = ep.nav;
    const gnss_time_t time = ep.time;

    for (int ch = 0; ch < CORR_CHANNELS; ch++) {
        if (ep.base_count[ch] <= 0) continue;
        const int f = ep.obs[ep.base_start[ch]].facility;
        if (f == st.prev_facility[ch]) continue;
        if (st.prev_facility[ch] == -1) {
            trace_log(1, "VRS facility changed[ch:%d],    ---> %d\n", ch, f);
        } else {
            trace_log(1, "VRS facility changed[ch:%d], %d ---> %d\n", ch, st.prev_facility[ch], f);
            nav->filter_reset = 1;
        }
        st.prev_facility[ch] = f;
    }
    if (!st.last_reset_set) {
        st.last_reset_time = time;
        st.last_reset_set = true;
    }
    ep.tow = time_to_gps_week(time, nullptr);
    if (opt.regularly != 0 && time_diff_seconds(time, st.last_reset_time) >= opt.regularly) {
        trace_log(1, "relposvrs(): regularly reset filter, tow=%.1f\n", ep.tow);
        for (int i = 0; i < ep.nx; i++) rtk->x[i] = 0.0;
        rtk->sol.stat = ep.spp ? SOLQ_SINGLE : SOLQ_NONE;
        st.last_reset_time = time;
        nav->filter_reset = 0;
        reset_sis_history();
        st.epochs_since_reset = 0;
        st.held = false;
        return false;
    }
    if (nav->filter_reset == 1) {
        trace_log(1, "relposvrs(): reset filter, tow=%.1f\n", ep.tow);
        for (int i = ep.l.np; i < ep.nx; i++) rtk->x[i] = 0.0;
        rtk->sol.stat = SOLQ_FLOAT;
        nav->filter_reset = 0;
        reset_sis_history();
        st.epochs_since_reset = 1;
        st.held = false;
    } else {
        st.epochs_since_reset++;
    }
    return true;
}

// The satellites, then per channel the base residuals, their time interpolation and the common
// satellites. false when the base position fails or no satellite is common.
bool base_residuals(Epoch& ep) {
    rtk_state_t* rtk = ep.rtk;
    const proc_options_t& opt = ep.opt;
    const obs_record_t* obs = ep.obs;
    nav_data_t* nav = ep.nav;
    const int nc = ep.nc;
    Work& w = ep.w.emplace(ep.n, ep.nx, ep.nf);
    for (int ch = 0; ch < CORR_CHANNELS; ch++) {
        if (ep.base_count[ch] > 0) w.dt[ch] = time_diff_seconds(ep.time, obs[ep.base_start[ch]].time);
    }
    for (int s = 1; s <= SAT_COUNT; s++) {
        sat_status_t& ss = rtk->sat_status[s - 1];
        ss.sys = static_cast<uint8_t>(sat_system_of(s, nullptr));
        for (int q = 0; q < FREQ_SLOTS; q++) ss.vsat[q] = ss.snr[q] = 0;
    }
    satposs(ep.time, obs, ep.n, nav, opt.sateph, w.rs.data(), w.dts.data(), w.var.data(), w.svh.data());

    for (int ch = 0; ch < (ep.merge ? 2 : 1); ch++) {
        const int b0 = ep.base_start[ch], nb = ep.base_count[ch];
        if (nb <= 0) continue;
        trace_log(5, "zdres: tow:%f ch:%d\n", ep.tow, ch);
        if (!zdres(1, obs + b0, nb, w.rs.data() + 6 * b0, w.dts.data() + 2 * b0, w.svh.data() + b0, nav,
                   rtk->rb, &opt, 1, w.y.data() + nc * b0, w.e.data() + 3 * b0, w.azel.data() + 2 * b0)) {
            vrs::rtk_errmsg(rtk, "initial base station position error\n");
            return false;
        }
        const rtk::ChannelBase base{ch, b0, vrs::zdres};
        if (opt.timeinterp)
            w.dt[ch] = rtk::intpres(ep.time, obs + b0, nb, nav, rtk, w.y.data() + nc * b0, &base);
        w.ns[ch] = rtk::selsat(obs, w.azel.data(), ep.nu, nb, &opt, w.sat[ch], w.iu[ch], w.ir[ch], &base);
    }
    if (w.ns[0] + w.ns[1] == 0) {
        vrs::rtk_errmsg(rtk, "no common satellite\n");
        return false;
    }
    return true;
}

// Measurement update: per iteration up to two passes (the second with other reference
// satellites), each checked by the post-fit residuals.
void update_passes(Epoch& ep) {
    rtk_state_t* rtk = ep.rtk;
    proc_options_t& opt = ep.opt;
    const obs_record_t* obs = ep.obs;
    nav_data_t* nav = ep.nav;
    const int nu = ep.nu, nx = ep.nx;
    Work& w = *ep.w;
    int& status = ep.status;
    int& pass = ep.pass;
    int& nv = ep.nv;

    const bool est_trop = opt.tropopt == TROPOPT_EST || opt.tropopt == TROPOPT_ESTG;
    const int niter = opt.niter < 1 ? 1 : opt.niter;
    pass = 0;
    nv = 0;
    for (int iter = 0; iter < niter; iter++) {
        pass = 0;
        for (;;) {
            const int rover_ok = ep.rover_zdres(w.xp.data());
            if (ep.st.epochs_since_reset == 1 && est_trop && nav->trop_grid_status == 0) {
                const int t = ep.l.it(0, opt.tropopt);
                rtk->x[t] = kFrozenZenithDelay;
                mat_clear_row_col(rtk->P, nx, t);
                opt.prn[2] = opt.std[2] = 0.0;
                if (opt.tropopt == TROPOPT_ESTG) {
                    for (int k = 1; k < 3; k++) {
                        rtk->x[t + k] = kFrozenGradient;
                        mat_clear_row_col(rtk->P, nx, t + k);
                    }
                }
            }
            if (!rover_ok) {
                trace_log(2, "rover initial position error\n");
                status = SOLQ_NONE;
                break;
            }
            nv = ddres(rtk, nav, w.dt, w.xp.data(), obs, nu, w.sat, w.y.data(), w.e.data(), w.azel.data(),
                       w.iu, w.ir, w.ns, w.v.data(), w.H.data(), w.R.data(), w.codes.data(), pass);
            if (nv < 1) {
                trace_log(2, "no double-differenced residual\n");
                status = SOLQ_NONE;
                break;
            }
            std::memcpy(w.Pp.data(), rtk->P, sizeof(double) * nx * nx);
            const int info = kalman_update_staged(rtk, w.xp.data(), w.Pp.data(), w.S.data(), w.H.data(),
                                                  w.v.data(), w.R.data(), nx, nv, w.codes.data(), 0);
            if (info != 0) {
                trace_log(2, "ppp-rtk filter error %s info=%d\n", time_text(ep.time, 0), info);
                if (pass == 0) {
                    pass = 1;
                    continue;
                }
                pass = 2;
                break;
            }
            bool accepted = false;
            if (ep.rover_zdres(w.xp.data())) {
                nv = ddres_postfit(rtk, nav, w.dt, w.xp.data(), obs, nu, w.sat, w.y.data(), w.e.data(),
                                   w.azel.data(), w.iu, w.ir, w.ns, w.v.data(), w.H.data(), w.R.data(),
                                   w.codes.data(), pass);
                kalman_update_staged(rtk, w.xp.data(), w.Pp.data(), nullptr, w.H.data(), w.v.data(),
                                     w.R.data(), nx, nv, w.codes.data(), 1);
                accepted = rtk->sol.chisq < kPostfitChisqLimit;
            }
            if (accepted) break;
            for (int i = 0; i < nx; i++) w.xp[i] = rtk->x[i];
            if (pass == 0) {
                pass = 1;
                continue;
            }
            trace_log(2, "measurement update failed \n");
            status = SOLQ_NONE;
            pass = 2;
            break;
        }
    }
}

// The update, and when it fails with the dynamics model once more from the single point position
// with the rover's motion unknown, the ambiguities kept. A car that brakes or turns leaves the
// predicted position decimetres off within a second; the phases then disagree with it by as
// much on every satellite, so the residual tests reject them all and the update fails. The
// prediction was wrong, not the phases: ending the epoch without a solution would clear every
// state, the determined ambiguities with them, each time the rover turned.
void measurement_update(Epoch& ep) {
    const int initial = ep.status;
    update_passes(ep);
    if (ep.status != SOLQ_NONE || ep.pass != 2 || !ep.opt.dynamics || !ep.spp) return;
    restart_motion(ep.rtk);
    for (int i = 0; i < ep.nx; i++) ep.w->xp[i] = ep.rtk->x[i];
    ep.status = initial;
    update_passes(ep);
}

// Adaptive process noise of the ionosphere and of the position block from the last update.
void adapt_process_noise(Epoch& ep) {
    rtk_state_t* rtk = ep.rtk;
    const proc_options_t& opt = ep.opt;
    const Layout& l = ep.l;
    const int nx = ep.nx;
    const std::vector<double>& S = ep.w->S;
    if (opt.ionoopt == IONOOPT_EST_ADAPTIVE && l.ni > 0) {
        for (int i = 0; i < ep.nu; i++) {
            const int j = l.ii(ep.obs[i].sat);
            const size_t jj = j + static_cast<size_t>(j) * nx;
            rtk->Q[jj] =
                (1.0 - opt.forgetion) * opt.afgainion * opt.afgainion * S[jj] + opt.forgetion * rtk->Q[jj];
        }
    }
    if (opt.prnadpt) {
        for (int i = 0; i < l.np; i++) {
            for (int j = 0; j < l.np; j++) {
                const size_t k = i + static_cast<size_t>(j) * nx;
                rtk->Q[k] =
                    (1.0 - opt.forgetpva) * opt.afgainpva * opt.afgainpva * S[k] + opt.forgetpva * rtk->Q[k];
            }
        }
    }
}

// Float acceptance: the updated state with its locks and satellite count, then the symmetric
// covariance.
void accept_float(Epoch& ep) {
    rtk_state_t* rtk = ep.rtk;
    const int nx = ep.nx;
    if (ep.status != SOLQ_NONE) {
        std::memcpy(rtk->x, ep.w->xp.data(), sizeof(double) * nx);
        std::memcpy(rtk->P, ep.w->Pp.data(), sizeof(double) * nx * nx);
        rtk->sol.ns = 0;
        for (int i = 0; i < ep.nu; i++) {
            sat_status_t& ss = rtk->sat_status[ep.obs[i].sat - 1];
            for (int f = 0; f < ep.nf; f++) {
                if (!ss.vsat[f]) continue;
                ss.lock[f]++;
                ss.outc[f] = 0;
                if (f == 0) rtk->sol.ns++;
            }
        }
        if (rtk->sol.ns < 4) ep.status = SOLQ_NONE;
        ep.float_accepted = true;
        for (int s = 0; s < SAT_COUNT; s++)
            std::memcpy(ep.float_valid[s], rtk->sat_status[s].vsat, FREQ_SLOTS);
    }
    for (int i = 0; i < nx; i++) {
        for (int j = i + 1; j < nx; j++) {
            double& a = rtk->P[i + static_cast<size_t>(j) * nx];
            double& b = rtk->P[j + static_cast<size_t>(i) * nx];
            a = b = (a + b) / 2.0;
        }
    }
}

// Ambiguity resolution within the PDOP gate, with partial resolution: 0 no fix, 1 a fix from the
// search over every satellite, 2 one from the partial resolution.
int resolve_ambiguities(Epoch& ep) {
    rtk_state_t* rtk = ep.rtk;
    const proc_options_t& opt = ep.opt;
    Work& w = *ep.w;
    const double pdop = ep.pdop_of().at(rtk, opt.arelmask);
    if (ep.status == SOLQ_NONE || !(opt.maxpdopar == 0.0 || pdop <= opt.maxpdopar)) return 0;
    if (vrs::resamb_LAMBDA(rtk, w.bias.data(), w.x_fix.data()) >= 2) return 1;
    if (!dd_partial_allowed(rtk, ep.st.held)) return 0;
    const DdPartialRules rules{vrs::resamb_LAMBDA, false, false, 0.0};
    return dd_partial_ar(rtk, ep.obs, ep.nu, ep.nf, ep.pdop_of(), rules, w.bias.data(), w.x_fix.data()) >= 2
               ? 2
               : 0;
}

// Fix validation and hold: the fixed state's residuals, fix-and-hold, and the fix when they pass;
// every is set for a fix from the search over every satellite.
void validate_fix(Epoch& ep, bool every) {
    rtk_state_t* rtk = ep.rtk;
    Work& w = *ep.w;
    if (!ep.rover_zdres(w.x_fix.data())) return;
    const int nvf = ddres_fixed(rtk, ep.nav, w.dt, w.x_fix.data(), ep.obs, ep.nu, w.sat, w.y.data(),
                                w.e.data(), w.azel.data(), w.iu, w.ir, w.ns, w.v.data(), nullptr, w.R.data(),
                                w.codes.data(), ep.pass, 3);
    kalman_update_staged(rtk, w.xp.data(), w.Pp.data(), nullptr, w.H.data(), w.v.data(), w.R.data(), ep.nx,
                         nvf, w.codes.data(), 2);
    if (dd_recheck_on_fixed_references(rtk)) {
        const double first = rtk->sol.chisq;
        const int nvr = ddres_fixed(rtk, ep.nav, w.dt, w.x_fix.data(), ep.obs, ep.nu, w.sat, w.y.data(),
                                    w.e.data(), w.azel.data(), w.iu, w.ir, w.ns, w.v.data(), nullptr,
                                    w.R.data(), w.codes.data(), ep.pass, 4);
        kalman_update_staged(rtk, w.xp.data(), w.Pp.data(), nullptr, w.H.data(), w.v.data(), w.R.data(),
                             ep.nx, nvr, w.codes.data(), 2);
        rtk->sol.chisq = dd_rechecked_chisq(rtk, first);
    }
    if (dd_fix_and_hold(rtk, vrs::dd_biases(rtk), w.x_fix.data(), ep.pdop_of(), true)) ep.st.held = true;
    if (!dd_fix_accepted(rtk)) return;
    ep.status = SOLQ_FIX;
    if (every) ep.st.held = true;
}

// An epoch that ends without a fix gives the float, so its satellites are the ones the float took.
// The search for a fix changes the valid flags after it: a partial search clears those of the
// satellites it leaves out, and a failed one leaves the satellites dropped in its rounds cleared;
// the check of a fix sets them anew from the fixed residuals, rejected or not. Put back, they are
// what the satellite status and the satellite table read.
void restore_float_flags(Epoch& ep) {
    if (!ep.float_accepted || ep.status == SOLQ_FIX) return;
    for (int s = 0; s < SAT_COUNT; s++)
        std::memcpy(ep.rtk->sat_status[s].vsat, ep.float_valid[s], FREQ_SLOTS);
}

// The position guard, the solution output and the satellites' bookkeeping; 1 with a float or
// fixed solution, else 0 with the filter restarted.
int outputs(Epoch& ep) {
    rtk_state_t* rtk = ep.rtk;
    const Work& w = *ep.w;
    const int nf = ep.nf;
    int& status = ep.status;
    position_guard(rtk, &ep.st.poserr_count, &status, ep.time, {true, false});
    if (status == SOLQ_FIX) {
        set_solution(&rtk->sol, rtk->x_fix, rtk->P_fix, rtk->n_fix);
    } else {
        if (status != SOLQ_NONE) set_solution(&rtk->sol, rtk->x, rtk->P, ep.nx);
        rtk->fix_epochs = 0;
    }

    for (int k = 0; k < w.ns[0]; k++) {
        sat_status_t& ss = rtk->sat_status[w.sat[0][k] - 1];
        for (int q = 0; q < nf; q++) ss.snr[q] = ep.obs[w.iu[0][k]].SNR[q];
    }
    for (auto& ss : rtk->sat_status) {
        for (int q = 0; q < nf; q++) {
            if (ss.fix[q] == 2 && status != SOLQ_FIX) ss.fix[q] = 1;
            if (ss.slip[q] & 1) ss.slip_count[q]++;
        }
    }
    if (status != SOLQ_NONE) {
        rtk->sol.stat = static_cast<uint8_t>(status);
        return 1;
    }
    // Not the filter's prediction: SINGLE at this epoch's single point position, or nothing.
    if (ep.spp) {
        for (int i = 0; i < 3; i++) rtk->sol.rr[i] = ep.spp_rr[i];
        for (int i = 0; i < 6; i++) rtk->sol.qr[i] = ep.spp_qr[i];
        rtk->sol.stat = SOLQ_SINGLE;
    } else {
        rtk->sol.stat = SOLQ_NONE;
    }
    for (int i = 0; i < ep.nx; i++) rtk->x[i] = 0.0;
    ep.st.held = false;
    return 0;
}

}  // namespace
}  // namespace vrs

int relposvrs(rtk_state_t* rtk, const obs_record_t* obs, int nu, const int* nr, nav_data_t* nav) {
    using namespace vrs;
    Epoch ep(rtk, obs, nu, nr, nav);
    trace_log(2, "relposvrs  : time=%s nx=%d nu=%d nr[0]=%d nr[1]=%d\n", time_text(ep.time, 3), ep.nx, nu,
              nr[0], nr[1]);
    if (!resets(ep)) return 0;
    udstate(rtk, obs, nu, nav);
    if (!base_residuals(ep)) return 0;

    if (trace_enabled(4)) {
        trace_log(4, "x(0)=");
        for (int i = 0; i < ep.l.nr(); i++) trace_log(4, " %13.4f", rtk->x[i]);
        trace_log(4, "\n");
    }
    Work& w = *ep.w;
    w.size_dd(ep.nx, (w.ns[0] + w.ns[1]) * ep.nc + 2);
    for (int i = 0; i < ep.nx; i++) w.xp[i] = rtk->x[i];

    measurement_update(ep);
    adapt_process_noise(ep);
    accept_float(ep);
    if (const int fixed = resolve_ambiguities(ep)) validate_fix(ep, fixed == 1);
    restore_float_flags(ep);
    return outputs(ep);
}

}  // namespace korvane::clas
