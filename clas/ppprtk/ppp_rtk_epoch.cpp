// One epoch of the PPP-RTK filter: resets, the choice of the CLAS corrections for the epoch (with
// a saved backup set while the selection fails), the measurement update with one retry on other
// reference satellites, adaptive process noise, ambiguity resolution with partial fixing, the
// check of a fix against the residuals, fix-and-hold, a fixed position kept over short float
// gaps, the guard against the single point solution and the outputs.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/cssr/cssr.h"
#include "clas/cssr/cssr_grid.h"
#include "clas/cssr/cssr_select.h"
#include "clas/cssr/ssr_position.h"
#include "clas/estimation/kalman_staged.h"
#include "clas/estimation/matrix.h"
#include "clas/filters/dd_ambiguity.h"
#include "clas/filters/rtkpos.h"
#include "clas/models/ephemeris.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "clas/ppprtk/position_guard.h"
#include "clas/ppprtk/ppp_rtk.h"
#include "clas/ppprtk/ssr2osr.h"
#include "clas/ppprtk/vrs_base_obs.h"
#include "clas/records/estimators.h"

namespace korvane::clas {

namespace ppprtk_epoch {
namespace {

constexpr double kPostfitChisqLimit = 100.0;
constexpr double kFrozenZenithDelay = 0.001;  // m
constexpr double kFrozenGradient = 1e-6;
constexpr int kFixHoldEpochs = 3;
constexpr double kMovingSpeed = 0.1;  // m/s: above what a standing rover's velocity state shows
// (m/s)²: a velocity state this uncertain says nothing of standing
constexpr double kUnsettledVelocityVariance = 1.0;
constexpr double kNoAge = 10000.0;
constexpr double kDeg = 180.0 / 3.1415926535897932;

constexpr int kMaxAgeObs = 1024;

// One correction channel's working data.
struct Channel {
    Channel(int n, int nx, int nf)
        : y(static_cast<size_t>(6) * nf * n, 0.0),
          rs(6 * n),
          dts(2 * n),
          var(n),
          svh(n > kMaxAgeObs ? n : kMaxAgeObs),  // satposs writes one per observation
          x(nx, 0.0) {}
    std::vector<double> y, rs, dts, var;
    std::vector<int> svh;
    std::vector<double> x;
    double prev_phase_corr[3][SAT_COUNT] = {};
    gnss_time_t prev_pbias_time[SAT_COUNT] = {};
    int nv = 0;
};

// Clears the states after the position, or all of them with dynamics on.
void clear_states(rtk_state_t* rtk, int np) {
    const int from = rtk->opt.dynamics ? 0 : 3;
    (void)np;
    for (int i = from; i < rtk->nx; i++) rtk->x[i] = 0.0;
}

// An epoch without a float or fixed solution: SINGLE at this epoch's single point position, or no
// solution at all when there is none. Never the filter's state, which after a failed update is
// only the prediction from the last epoch (with a velocity not yet known, the last position).
void single_output(solution_t* sol, bool spp, const double* rr, const float* qr) {
    if (!spp) {
        sol->stat = SOLQ_NONE;
        return;
    }
    for (int i = 0; i < 3; i++) sol->rr[i] = rr[i];
    for (int i = 0; i < 6; i++) sol->qr[i] = qr[i];
    sol->stat = SOLQ_SINGLE;
}

// One epoch's inputs and working data, shared by its steps.
struct Epoch {
    Epoch(rtk_state_t* rtk_, const obs_record_t* obs_, int n_, nav_data_t* nav_)
        : rtk(rtk_),
          obs(obs_),
          n(n_),
          nav(nav_),
          opt(rtk_->opt),
          st(engine_state().positioning.ppprtk_epoch),
          nx(rtk_->nx),
          nf(opt.frequency < FREQ_SLOTS ? opt.frequency : FREQ_SLOTS),
          np(ppprtk_np(&opt)),
          nch(opt.l6mrg != 0 ? 2 : 1) {}

    rtk_state_t* rtk;
    const obs_record_t* obs;
    int n;
    nav_data_t* nav;
    proc_options_t& opt;
    PppRtkEpochState& st;
    const int nx, nf, np, nch;
    gnss_time_t time{};
    double tow = 0.0;
    int stat = SOLQ_NONE;
    // This epoch's single point solution as rtkpos left it: what a SINGLE epoch reports. Without
    // one (the single point fix failed) sol.rr still holds the previous epoch's output.
    bool spp = false;
    double spp_rr[3] = {};
    float spp_qr[6] = {};

    std::vector<Channel> chs;
    std::vector<double> azel, e, xp, Pp, xa, S, v, R, H, bias;
    std::vector<uint32_t> pair;
    int attempt = 0, nv = 0;

    double pdop = 0.0;
    float posvar = 0.0f, varlimit = 0.0f;

    // zdres of every channel at the position of x; the total of their residuals.
    int run_zdres(const double* x, int osrres) {
        int total = 0;
        for (int ch = 0; ch < nch; ch++) {
            Channel& c = chs[ch];
            select_channel_atmos_data(nav, ch);
            for (int i = 0; i < 3; i++) c.x[i] = x[i];
            c.nv = zdres(obs, n, c.rs.data(), c.dts.data(), c.svh.data(), nav, c.x.data(), c.y.data(),
                         e.data(), azel.data(), osrres, c.prev_phase_corr, c.prev_pbias_time, &st.grid,
                         rtk->sat_status, &opt, rtk, ch);
            total += c.nv;
        }
        return total;
    }
    int preferred() const { return nch > 1 && chs[1].nv > chs[0].nv ? 1 : 0; }
    // A double difference needs a zero-difference residual of its channel, so the residuals that
    // the last zdres calls formed bound the rows: a large epoch cannot claim (6·nf·n)² doubles.
    int run_ddres(const double* x, int pass, int pch, int kind) {
        const size_t rows = static_cast<size_t>(chs[0].nv) + (nch > 1 ? chs[1].nv : 0);
        if (v.size() < rows) {
            v.resize(rows);
            R.resize(rows * rows);
            H.resize(rows * nx);
            pair.resize(rows);
        }
        return ddres(rtk, nav, x, obs, chs[0].y.data(), nch > 1 ? chs[1].y.data() : nullptr, e.data(),
                     azel.data(), n, v.data(), H.data(), R.data(), pair.data(), pass, pch, kind);
    }
    // The last update's double differences; the arrays may move when a later one needs more rows.
    DdPdop pdop_of() const { return DdPdop{compute_pdop, H.data(), azel.data(), pair.data(), obs, n, nv}; }
};

// Start: the satellite flags, the resets, the time update. false when the epoch ends here.
bool start(Epoch& ep) {
    rtk_state_t* rtk = ep.rtk;
    proc_options_t& opt = ep.opt;
    PppRtkEpochState& st = ep.st;
    nav_data_t* nav = ep.nav;
    const int nx = ep.nx, np = ep.np;
    const gnss_time_t time = ep.time;
    const double tow = ep.tow;

    trace_log(2, "ppp_rtk_pos   : time=%s nx=%d n=%d filreset=%d\n", time_text(time, 0), nx, ep.n,
              nav->filter_reset);

    for (int s = 1; s <= SAT_COUNT; s++) {
        sat_status_t& ss = rtk->sat_status[s - 1];
        ss.sys = static_cast<uint8_t>(sat_system_of(s, nullptr));
        for (int f = 0; f < FREQ_SLOTS; f++) ss.vsat[f] = ss.snr[f] = 0;
        ss.fix[0] = 0;
    }
    if (rtk->tt > opt.maxobsloss) {
        for (int i = 0; i < nx; i++) rtk->x[i] = 0.0;
        st.held = false;
    }
    if (!st.last_reset_set) {
        st.last_reset_time = time;
        st.last_reset_set = true;
    }
    if (opt.regularly != 0 && time_diff_seconds(time, st.last_reset_time) >= opt.regularly) {
        trace_log(1, "ppp_rtk_pos(): regularly reset filter, tow=%.1f, network=%d\n", tow, st.network);
        for (int i = 0; i < nx; i++) rtk->x[i] = 0.0;
        single_output(&rtk->sol, ep.spp, ep.spp_rr, ep.spp_qr);
        st.last_reset_time = time;
        nav->filter_reset = 0;
        nav->grid_changed = 0;
        reset_sis_history();
        clear_cssr_selection();
        st.epochs_since_reset = 0;
        st.held = false;
        return false;
    }
    if (nav->filter_reset == 1) {
        trace_log(1, "ppp_rtk_pos(): reset filter, tow=%.1f, network=%d\n", tow, st.network);
        clear_states(rtk, np);
        ep.stat = SOLQ_FLOAT;
        rtk->sol.stat = SOLQ_FLOAT;
        nav->filter_reset = 0;
        nav->grid_changed = 0;
        reset_sis_history();
        st.epochs_since_reset = 0;
        st.held = false;
    }
    if (nav->grid_changed == 1) {
        trace_log(2, "ppp_rtk_pos(): change grid, tow=%.1f, network=%d\n", tow, st.network);
        // Only the ionosphere states: without them (ionoopt off) the states after the position
        // block are the troposphere's and the carrier-phase biases, which a new grid leaves alone.
        for (int i = np; i < np + ppprtk_ni(&opt) && i < nx; i++) rtk->x[i] = 0.0;
        nav->grid_changed = 0;
    }
    st.epochs_since_reset++;
    udstate_ppp(rtk, ep.obs, ep.n, nav);
    return !(vec_norm(rtk->sol.rr, 3) <= 0.0);
}

// Corrections: the grid and correction set at the single point position (or the saved backup
// set), published into the navigation data. false when there are none for this epoch.
bool select_corrections(Epoch& ep) {
    rtk_state_t* rtk = ep.rtk;
    proc_options_t& opt = ep.opt;
    PppRtkEpochState& st = ep.st;
    nav_data_t* nav = ep.nav;
    const gnss_time_t time = ep.time;

    double pos[3];
    ecef_to_geodetic(rtk->sol.rr, pos);
    trace_log(2, "ppp_rtk_pos(): area-pos source=%s llh=%.9f %.9f %.3f stat=%d\n", "sol.rr", pos[0] * kDeg,
              pos[1] * kDeg, pos[2], rtk->sol.stat);
    // The grid search takes the requested network afresh every epoch: it writes the network it
    // chose into the selection, and a rover that drives into the next network must find it there.
    // With none requested the corrections are those of the grid's network, whose points zdres
    // interpolates; a requested network still forces its own.
    st.grid.network = opt.netnum;
    const bool found = get_grid(nav, pos[0], pos[1], &st.grid, &opt) >= 1;
    if (found) st.network = st.grid.network;
    const bool selected = found && select_close_cssr(time, st.network, opt.l6mrg) != 0;
    if (selected) {
        save_backup_cssr(&st.grid, opt.l6mrg);
        st.backup_saved = 1;
    } else if (st.backup_saved == 1 && backup_cssr_is_fresh(time, opt.l6mrg)) {
        restore_current_cssr(time, &st.grid, opt.l6mrg);
        // The backup's own network; a backup that was not restored leaves the last one.
        if (st.grid.network > 0) st.network = st.grid.network;
    } else {
        single_output(&rtk->sol, ep.spp, ep.spp_rr, ep.spp_qr);
        return false;
    }
    check_cssr_facility_change(nav, st.network, opt.l6mrg);
    for (int ch = 0; ch < ep.nch; ch++) {
        for (int s = 1; s <= SAT_COUNT; s++) update_global_cssr(&nav->ssr_ch[ch][s - 1], s, ch);
    }
    bank_audit_local(nav, opt.l6mrg);

    if (trace_enabled(4)) {
        trace_log(4, "x(0)=");
        for (int i = 0; i < ppprtk_nr(&opt); i++) trace_log(4, " %13.4f", rtk->x[i]);
        trace_log(4, "\n");
    }
    saveposition(rtk->x);

    ep.chs.reserve(ep.nch);
    for (int ch = 0; ch < ep.nch; ch++) ep.chs.emplace_back(ep.n, ep.nx, ep.nf);
    for (int ch = 0; ch < ep.nch; ch++) {
        Channel& c = ep.chs[ch];
        set_cssr_channel(ch);
        satposs(time, ep.obs, ep.n, nav, opt.sateph, c.rs.data(), c.dts.data(), c.var.data(), c.svh.data());
        for (int s = 1; s <= SAT_COUNT; s++) satpos_ssr_sis(time, time, s, &opt, nav, ch);
    }
    return true;
}

// Measurement update: per iteration up to two attempts (the second with other reference
// satellites), each checked by the post-fit residuals.
void update_attempts(Epoch& ep) {
    rtk_state_t* rtk = ep.rtk;
    proc_options_t& opt = ep.opt;
    PppRtkEpochState& st = ep.st;
    const int nx = ep.nx, nch = ep.nch;
    std::vector<Channel>& chs = ep.chs;
    std::vector<double>& xp = ep.xp;
    std::vector<double>& Pp = ep.Pp;
    int& stat = ep.stat;
    int& attempt = ep.attempt;
    int& nv = ep.nv;

    // Below one iteration the filter would copy an unfilled covariance into P.
    const int niter = opt.niter < 1 ? 1 : opt.niter;
    attempt = 0, nv = 0;
    for (int j = 0; j < niter; j++) {
        const int saved_stat = stat;
        const bool last = j == niter - 1;
        attempt = 0;
        for (;;) {
            for (int ch = 0; ch < nch; ch++) {
                std::memcpy(chs[ch].prev_phase_corr, st.prev_phase_corr[ch], sizeof(chs[ch].prev_phase_corr));
                std::memcpy(chs[ch].prev_pbias_time, st.prev_pbias_time[ch], sizeof(chs[ch].prev_pbias_time));
            }
            ep.run_zdres(xp.data(), 1);
            const int pch = ep.preferred();
            if (st.epochs_since_reset == 1 && opt.tropopt > 2 && ep.nav->trop_grid_status == 0) {
                const int t = trop_index(&opt);
                rtk->x[t] = kFrozenZenithDelay;
                mat_clear_row_col(rtk->P, nx, t);
                opt.prn[2] = opt.std[2] = 0.0;
                if (opt.tropopt == 4) {
                    for (int k = 1; k < 3; k++) {
                        rtk->x[t + k] = kFrozenGradient;
                        mat_clear_row_col(rtk->P, nx, t + k);
                    }
                }
            }
            if (chs[0].nv + (nch > 1 ? chs[1].nv : 0) == 0) {
                trace_log(2, "rover initial position error\n");
                stat = SOLQ_NONE;
                break;
            }
            nv = ep.run_ddres(xp.data(), attempt, pch, 2);
            if (nv < 1) {
                trace_log(2, "no double-differenced residual\n");
                stat = SOLQ_NONE;
                break;
            }
            std::memcpy(Pp.data(), rtk->P, sizeof(double) * nx * nx);
            std::memcpy(xp.data(), rtk->x, sizeof(double) * nx);
            const int info = kalman_update_staged(rtk, xp.data(), Pp.data(), ep.S.data(), ep.H.data(),
                                                  ep.v.data(), ep.R.data(), nx, nv, ep.pair.data(), 0);
            if (info != 0) {
                trace_log(2, "ppp-rtk filter error %s info=%d\n", time_text(rtk->sol.time, 0), info);
            } else {
                if (ep.run_zdres(xp.data(), 0) > 0) {
                    nv = ep.run_ddres(xp.data(), attempt, ep.preferred(), 2);
                    kalman_update_staged(rtk, xp.data(), Pp.data(), nullptr, ep.H.data(), ep.v.data(),
                                         ep.R.data(), nx, nv, ep.pair.data(), 1);
                }
                if (rtk->sol.chisq < kPostfitChisqLimit) {
                    stat = saved_stat;
                    break;
                }
                std::memcpy(xp.data(), rtk->x, sizeof(double) * nx);
                if (last && attempt == 1) trace_log(2, "measurement update failed \n");
            }
            if (last && attempt == 1) {
                attempt = 2;
                stat = SOLQ_NONE;
            } else if (attempt == 0) {
                attempt = 1;
                continue;
            } else {
                stat = saved_stat;
                attempt = 2;
            }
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
    const int initial = ep.stat;
    update_attempts(ep);
    if (ep.stat != SOLQ_NONE || ep.attempt != 2 || !ep.opt.dynamics || !ep.spp) return;
    ppprtk_restart_motion(ep.rtk);
    std::memcpy(ep.xp.data(), ep.rtk->x, sizeof(double) * ep.nx);
    ep.stat = initial;
    update_attempts(ep);
}

// After the update: the correction age, the adaptive process noise, the float state with its
// locks, and the PDOP and position variance that gate ambiguity resolution.
void after_update(Epoch& ep) {
    rtk_state_t* rtk = ep.rtk;
    proc_options_t& opt = ep.opt;
    const obs_record_t* obs = ep.obs;
    const int n = ep.n, nx = ep.nx, nf = ep.nf, np = ep.np;
    int& stat = ep.stat;

    // Age of the clock corrections in use.
    double age = kNoAge;
    for (int ch = 0; ch < ep.nch; ch++) {
        for (int i = 0; i < n && i < kMaxAgeObs; i++) {
            const double a = time_diff_seconds(ep.time, ep.nav->ssr_ch[ch][obs[i].sat - 1].t0[SSR_CLOCK]);
            if (a < age) age = a;
        }
    }
    rtk->sol.age = static_cast<float>(age);

    const std::vector<double>& S = ep.S;
    if (opt.ionoopt == IONOOPT_EST_ADAPTIVE && ppprtk_ni(&opt) > 0) {
        for (int i = 0; i < n; i++) {
            const int j = iono_index(&opt, obs[i].sat);
            const size_t jj = j + static_cast<size_t>(j) * nx;
            rtk->Q[jj] =
                (1.0 - opt.forgetion) * opt.afgainion * opt.afgainion * S[jj] + opt.forgetion * rtk->Q[jj];
        }
    }
    if (opt.prnadpt) {
        for (int i = 0; i < np; i++) {
            for (int k = 0; k < np; k++) {
                const size_t ik = i + static_cast<size_t>(k) * nx;
                rtk->Q[ik] = opt.forgetpva * rtk->Q[ik] +
                             (1.0 - opt.forgetpva) * opt.afgainpva * opt.afgainpva * S[ik];
            }
        }
    }

    if (stat != SOLQ_NONE) {
        std::memcpy(rtk->x, ep.xp.data(), sizeof(double) * nx);
        std::memcpy(rtk->P, ep.Pp.data(), sizeof(double) * nx * nx);
        int ns = 0;
        char text[1024] = "";
        for (int i = 0; i < n; i++) {
            sat_status_t& ss = rtk->sat_status[obs[i].sat - 1];
            for (int f = 0; f < nf; f++) {
                if (!ss.vsat[f]) continue;
                ss.lock[f]++;
                ss.outc[f] = 0;
                if (f == 0) {
                    ns++;
                    const size_t len = std::strlen(text);
                    ppprtk_format(text + len, sizeof(text) - len, " %d,", obs[i].sat);
                }
            }
        }
        trace_log(5, "valid sat(L1=%d) %s\n", ns, text);
        if (ns < 4) {
            trace_log(2, "lack of valid satellites.\n");
            stat = SOLQ_NONE;
        }
    }
    for (int i = 0; i < nx; i++) {
        for (int k = i + 1; k < nx; k++) {
            double& a = rtk->P[i + static_cast<size_t>(k) * nx];
            double& b = rtk->P[k + static_cast<size_t>(i) * nx];
            a = b = (a + b) / 2.0;
        }
    }
    ep.pdop = ep.pdop_of().at(rtk, opt.arelmask);
    ep.posvar = static_cast<float>((rtk->P[0] + rtk->P[1 + nx] + rtk->P[2 + 2 * nx]) / 3.0);
    trace_log(2, "AR posvar=%.6f\n", ep.posvar);
    ep.varlimit = opt.arthres[1] > 0.0 ? static_cast<float>(opt.arthres[1]) : 0.25f;
}

// The check of a fix against the residuals of the fixed state: its chi-square is left in
// sol.chisq, and the distance to the float state (and to a known position) is reported.
void fix_diag(Epoch& ep) {
    rtk_state_t* rtk = ep.rtk;
    const proc_options_t& opt = ep.opt;
    const std::vector<double>& xa = ep.xa;
    const std::vector<double>& xp = ep.xp;
    const int nvf = ep.run_ddres(xa.data(), ep.attempt, ep.preferred(), 3);
    kalman_update_staged(rtk, ep.xp.data(), ep.Pp.data(), nullptr, ep.H.data(), ep.v.data(), ep.R.data(),
                         ep.nx, nvf, ep.pair.data(), 2);
    if (dd_recheck_on_fixed_references(rtk)) {
        const double first = rtk->sol.chisq;
        const int nvr = ep.run_ddres(xa.data(), ep.attempt, ep.preferred(), 4);
        kalman_update_staged(rtk, ep.xp.data(), ep.Pp.data(), nullptr, ep.H.data(), ep.v.data(), ep.R.data(),
                             ep.nx, nvr, ep.pair.data(), 2);
        rtk->sol.chisq = dd_rechecked_chisq(rtk, first);
    }
    const double ff_dist = std::sqrt((xa[0] - xp[0]) * (xa[0] - xp[0]) + (xa[1] - xp[1]) * (xa[1] - xp[1]) +
                                     (xa[2] - xp[2]) * (xa[2] - xp[2]));
    const double* kp = opt.known_pos;
    if (kp[0] != 0.0 || kp[1] != 0.0) {
        double kr[3], enu[3];
        geodetic_to_ecef(kp, kr);
        const double d[3] = {xa[0] - kr[0], xa[1] - kr[1], xa[2] - kr[2]};
        ecef_to_local(kp, d, enu);
        // A per-epoch diagnostic: in the trace at its level, never on the terminal.
        trace_log(3, "fix_diag: chisq=%.3f ff_dist=%.3fm fix_err_enu=E%.3f,N%.3f,U%.3f\n", rtk->sol.chisq,
                  ff_dist, enu[0], enu[1], enu[2]);
    } else {
        trace_log(3, "fix_diag: chisq=%.3f ff_dist=%.3fm\n", rtk->sol.chisq, ff_dist);
    }
}

// Ambiguity resolution: the search (with partial resolution), the fix check, fix-and-hold and
// the acceptance of the fix. 1 fixed; 0 no fix, the float gap check follows; -1 no attempt (no
// solution), straight to the reset of the fix memory.
int resolve_ambiguities(Epoch& ep) {
    rtk_state_t* rtk = ep.rtk;
    const proc_options_t& opt = ep.opt;
    PppRtkEpochState& st = ep.st;
    if (ep.stat == SOLQ_NONE) return -1;
    if ((opt.maxpdopar != 0.0 && ep.pdop > opt.maxpdopar) || ep.posvar > ep.varlimit) return 0;
    int nb = resamb_LAMBDA(rtk, ep.bias.data(), ep.xa.data());
    const bool every = nb >= 2;
    if (nb < 2 && dd_partial_allowed(rtk, st.held)) {
        const DdPartialRules rules{resamb_LAMBDA, true, true, ep.tow};
        nb = dd_partial_ar(rtk, ep.obs, ep.n, ep.nf, ep.pdop_of(), rules, ep.bias.data(), ep.xa.data());
    }
    int nfixsat = 0;
    for (int s = 1; s <= SAT_COUNT; s++) {
        for (int f = 0; f < ep.nf; f++) {
            if (rtk->sat_status[s - 1].fix[f] == 2) {
                nfixsat++;
                break;
            }
        }
    }
    if (nfixsat < opt.arminfix - 1) {
        trace_log(2, "PAR fix rejected: nfixsat=%d < minfix-1=%d\n", nfixsat, opt.arminfix - 1);
        return 0;
    }
    if (nb < 2 || ep.run_zdres(ep.xa.data(), 0) <= 0) return 0;
    fix_diag(ep);
    if (dd_fix_and_hold(rtk, ppprtk_dd_biases(&opt), ep.xa.data(), ep.pdop_of(), false)) st.held = true;
    if (!dd_fix_accepted(rtk)) return 0;
    if (every) st.held = true;
    st.fix_hold_count = 0;
    for (int i = 0; i < 3; i++) st.last_fix_pos[i] = rtk->x_fix[i];
    st.last_fix_time = ep.time;
    ep.stat = SOLQ_FIX;
    return 1;
}

// A rover the dynamics model sees moving. Its position after a lost fix is the fixed one carried
// on by the filter's velocity: a prediction, centimetres off within a second at a car's speed
// (more without Doppler, whose velocity comes from the positions alone), not a position from
// fixed ambiguities. Such epochs are reported as what they are, float; the FIX label keeps its
// promise. A standing rover, whose velocity is millimetres a second, keeps the fixed position. A
// velocity not yet known (the motion started afresh this epoch) is no sign of standing.
bool moving(const rtk_state_t* rtk) {
    if (!rtk->opt.dynamics) return false;
    const double* v = rtk->x + 3;
    const double* P = rtk->P;
    const int nx = rtk->nx;
    double var = 0.0;
    for (int i = 3; i < 6; i++) var += P[i + static_cast<size_t>(i) * nx];
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) >= kMovingSpeed ||
           var >= kUnsettledVelocityVariance;
}

// A float that loses a confirmed fix still carries it: phase biases held to its integers,
// ionospheres its fixed phases gave, a position variance of millimetres. Kept, one wrong integer
// (a satellite fixed before its float had settled, then held) goes on inflating the best
// distance of every later search, so each fails at a ratio near 1 once more satellites join
// with undetermined ambiguities than the partial search can leave out; and the float goes on
// stating the lost fix's accuracy. So the lost integers are let go: the phase biases and the
// ionospheres start again from the phases and the corrections, and the position keeps its value
// with the variance of a float just converged.
void release_lost_fix(Epoch& ep) {
    rtk_state_t* rtk = ep.rtk;
    const proc_options_t& opt = ep.opt;
    const int nx = ep.nx;
    trace_log(2, "lost fix released: tow=%.1f\n", ep.tow);
    for (int s = 1; s <= SAT_COUNT; s++) {
        for (int f = 0; f < ep.nf; f++) rtk->x[bias_index(&opt, s, f)] = 0.0;
        if (ppprtk_ni(&opt) > 0) rtk->x[iono_index(&opt, s)] = 0.0;
    }
    for (int i = 0; i < 3; i++) {
        mat_clear_row_col(rtk->P, nx, i);
        rtk->P[i + static_cast<size_t>(i) * nx] = kPartialConvergedVariance;
    }
    ep.st.held = false;
}

// Outputs: a fixed position kept over a short float gap, the position guard, the solution, the
// satellite status and the epoch's status.
void outputs(Epoch& ep, int resolved) {
    rtk_state_t* rtk = ep.rtk;
    const proc_options_t& opt = ep.opt;
    PppRtkEpochState& st = ep.st;
    const obs_record_t* obs = ep.obs;
    const int nx = ep.nx, nf = ep.nf;
    const gnss_time_t time = ep.time;
    int& stat = ep.stat;

    if (resolved != 1) {
        if (resolved == 0 && stat == SOLQ_FLOAT && st.fix_hold_count < kFixHoldEpochs &&
            vec_norm(st.last_fix_pos, 3) > 0.0 && ep.posvar <= ep.varlimit && !moving(rtk) &&
            (st.fix_hold_count > 0 || rtk->fix_epochs >= opt.arminfix)) {
            // Only a confirmed fix is kept: one that ended pos2-arminfix epochs in a row whose
            // fixed residuals passed the hold's test. A single fix, perhaps of a subset of a
            // float still converging, repeated over the float epochs that follow it would
            // report one wrong position as FIX for as long as the search keeps failing.
            // The kept position is no fix of this epoch: the count of fixed epochs in a row
            // starts again (below), so that the first search after the gap is a fresh fix and
            // must pass the residual test on its own.
            // A rover that may move (the dynamics model) but stands is not quite where it was
            // fixed: the held position moves on with the filter's velocity of millimetres a
            // second. Not with the float position's change: shortly after the first corrections
            // the float still converges by decimetres an epoch, which would be reported as FIX. A
            // moving rover is reported float instead (see moving()).
            const double dt = time_diff_seconds(time, st.last_fix_time);
            for (int i = 0; i < 3; i++) {
                if (opt.dynamics) st.last_fix_pos[i] += rtk->x[3 + i] * dt;
                rtk->x_fix[i] = st.last_fix_pos[i];
            }
            st.last_fix_time = time;
            st.fix_hold_count++;
            trace_log(2, "FIX hold: cnt=%d posvar=%.4f\n", st.fix_hold_count, ep.posvar);
            stat = SOLQ_FIX;
        } else {
            st.fix_hold_count = 0;
            for (double& p : st.last_fix_pos) p = 0.0;
        }
    }
    if (position_guard(rtk, &st.diffp_count, &stat, time, {false, true})) {
        st.fix_hold_count = 0;
        for (double& p : st.last_fix_pos) p = 0.0;
    }
    if (stat == SOLQ_FIX) {
        set_solution(&rtk->sol, rtk->x_fix, rtk->P_fix, rtk->n_fix);
    } else if (stat != SOLQ_NONE) {
        set_solution(&rtk->sol, rtk->x, rtk->P, nx);
    }
    if (resolved != 1 && rtk->fix_epochs >= opt.arminfix) release_lost_fix(ep);
    if (stat != SOLQ_FIX || resolved != 1) rtk->fix_epochs = 0;

    for (int i = 0; i < ep.n; i++) {
        sat_status_t& ss = rtk->sat_status[obs[i].sat - 1];
        const int r = obs[i].rcv - 1;
        for (int f = 0; f < nf; f++) {
            if (obs[i].L[f] != 0.0 && r >= 0 && r < 2) {
                ss.phase_time[r][f] = obs[i].time;
                ss.phase_last[r][f] = obs[i].L[f];
            }
            ss.snr[f] = obs[i].SNR[f];
        }
    }
    for (auto& ss : rtk->sat_status) {
        for (int f = 0; f < nf; f++) {
            if (ss.fix[f] == 2 && stat != SOLQ_FIX) ss.fix[f] = 1;
            if (ss.slip[f] & 1) ss.slip_count[f] = 1;
        }
    }
    if (stat != SOLQ_NONE) {
        rtk->sol.stat = static_cast<uint8_t>(stat);
    } else {
        single_output(&rtk->sol, ep.spp, ep.spp_rr, ep.spp_qr);
        clear_states(rtk, ep.np);
        st.held = false;
    }
    for (int ch = 0; ch < ep.nch; ch++) {
        std::memcpy(st.prev_phase_corr[ch], ep.chs[ch].prev_phase_corr, sizeof(ep.chs[ch].prev_phase_corr));
        std::memcpy(st.prev_pbias_time[ch], ep.chs[ch].prev_pbias_time, sizeof(ep.chs[ch].prev_pbias_time));
    }
    dop_compute(ep.n, ep.azel.data(), opt.elmask, rtk->sol.dop);
}

}  // namespace
}  // namespace ppprtk_epoch

void ppp_rtk_pos(rtk_state_t* rtk, const obs_record_t* obs, int n, nav_data_t* nav) {
    using namespace ppprtk_epoch;
    // Without rover observations there is no epoch time: nothing to run, no correction age.
    if (n < 1) {
        rtk->sol.age = static_cast<float>(kNoAge);
        return;
    }
    Epoch ep(rtk, obs, n, nav);
    ep.time = obs[0].time;
    ep.tow = time_to_gps_week(ep.time, nullptr);
    ep.stat = ep.opt.posmode < 2 ? SOLQ_DGPS : SOLQ_FLOAT;
    ep.spp = rtk->sol.stat != SOLQ_NONE;
    std::memcpy(ep.spp_rr, rtk->sol.rr, sizeof ep.spp_rr);
    std::memcpy(ep.spp_qr, rtk->sol.qr, sizeof ep.spp_qr);

    if (!start(ep) || !select_corrections(ep)) return;

    const int nx = ep.nx;
    ep.azel.assign(2 * n, 0.0);
    ep.e.resize(3 * n);
    ep.xp.assign(rtk->x, rtk->x + nx);
    ep.Pp.resize(static_cast<size_t>(nx) * nx);
    ep.xa.assign(nx, 0.0);
    ep.S.assign(static_cast<size_t>(nx) * nx, 0.0);
    ep.bias.assign(nx, 0.0);

    measurement_update(ep);
    after_update(ep);
    outputs(ep, resolve_ambiguities(ep));
}

}  // namespace korvane::clas
