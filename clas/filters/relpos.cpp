// One epoch of the RTK filter: satellite positions, the base's residuals, the common satellites,
// the time update, the iterated measurement update with double differences, the post-fit check,
// ambiguity resolution with hold, and the solution with the per-satellite status.
#include <cmath>
#include <cstring>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/estimation/matrix.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/rtk_filter.h"
#include "clas/filters/rtkpos.h"
#include "clas/models/ephemeris.h"
#include "clas/records/estimators.h"

namespace korvane::clas {
namespace rtk {

namespace {
constexpr double kSameEpoch = 0.005;      // s: base observations taken at the rover's time
constexpr double kBaseAheadLimit = -1.0;  // s: a channel's base observations newer than this are left out
}  // namespace

// Walks the rover's and the base's observations in parallel, so each part must be sorted by
// ascending satellite number. iu and ir receive indices into the whole obs array, not into the
// base's part. With a channel, the base's part begins at channel->start instead of right after the
// rover's.
int selsat(const obs_record_t* obs, const double* azel, int nu, int nr, const proc_options_t* opt, int* sat,
           int* iu, int* ir, const ChannelBase* channel) {
    const int b0 = channel != nullptr ? channel->start : nu, end = b0 + nr;
    int ns = 0;
    trace_log(3, "selsat  : nu=%d nr=%d\n", nu, nr);
    for (int i = 0, j = b0; 0 < nu && 0 < nr && i < nu && j < end && ns < SAT_COUNT;) {
        // Only the rover's number needs the range check, since a match carries it over to the
        // base's.
        if (obs[i].sat < 1 || obs[i].sat > SAT_COUNT) {
            i++;
        } else if (obs[i].sat < obs[j].sat) {
            i++;
        } else if (obs[i].sat > obs[j].sat) {
            j++;
        } else {
            // The elevation tested is the one seen from the base (index j), so azel must already
            // hold the base's values.
            if (azel[1 + j * 2] >= opt->elmask) {
                // Without a channel the difference is 0 and passes. With one, a base time 1.5 s
                // after the rover's gives -1.5 and drops the satellite, while 0.5 s after gives
                // -0.5 and keeps it. The trace below can therefore rely on channel being set.
                const double tdiff = channel != nullptr ? time_diff_seconds(obs[i].time, obs[j].time) : 0.0;
                if (tdiff >= kBaseAheadLimit) {
                    sat[ns] = obs[i].sat;
                    iu[ns] = i;
                    ir[ns] = j;
                    trace_log(4, "(%2d) sat=%3d iu=%2d ir=%2d\n", ns, obs[i].sat, i, j);
                    ns++;
                } else {
                    trace_log(5, "ch:%d obs[i].sat:%d dt:%f\n", channel->ch, obs[i].sat, tdiff);
                }
            }
            i++;
            j++;
        }
    }
    return ns;
}

// Brings the base residuals in y to the rover's time by using a second, stored base epoch, and
// changes y in place. It returns the time difference the caller should use as the age of the base
// data. On the early exits y is left as it was and the age of the current base epoch is returned.
double intpres(gnss_time_t time, const obs_record_t* obs, int n, const nav_data_t* nav, rtk_state_t* rtk,
               double* y, const ChannelBase* channel) {
    const proc_options_t* opt = &rtk->opt;
    if (n <= 0) return 0.0;
    const double tt = time_diff_seconds(time, obs[0].time);
    trace_log(3, "intpres : n=%d tt=%.1f\n", n, tt);
    PositioningState& positioning = engine_state().positioning;
    // A reference to the owning pointer, so that the allocation below lands in the engine's state
    // and is still there at the next epoch. Each channel has a store of its own.
    std::unique_ptr<RtkBaseEpoch>& store =
        channel != nullptr ? positioning.vrs_epoch.base_store[channel->ch] : positioning.rtk_base_epoch;
    // With nothing stored, or with base data taken at the rover's time, the current epoch is
    // stored for later and no interpolation is needed.
    if (!store || store->n <= 0 || std::fabs(tt) < kSameEpoch) {
        // An epoch too large for the store is not copied; whatever was stored before stays.
        if (n > RTK_BASE_EPOCH_CAPACITY) {
            if (channel != nullptr) {
                trace_log(2, "intpres : %d base observations of ch %d exceed %d, not stored\n", n,
                          channel->ch, RTK_BASE_EPOCH_CAPACITY);
            } else {
                trace_log(2, "intpres : %d base observations exceed %d, epoch not stored\n", n,
                          RTK_BASE_EPOCH_CAPACITY);
            }
            return tt;
        }
        if (!store) store = std::make_unique<RtkBaseEpoch>();
        std::memcpy(store->obs, obs, sizeof(obs_record_t) * n);
        store->n = n;
        return tt;
    }
    const double ttb = time_diff_seconds(time, store->obs[0].time);
    // Equal differences mean both base epochs have the same time, which would divide by zero
    // below. A stored epoch further away than twice maxage is not used: with maxage 30 the limit
    // is 60 s.
    if (std::fabs(ttb) > opt->maxage * 2.0 || ttb == tt) return tt;

    const int nb = store->n, nf = slot_count(opt);
    std::vector<double> rs(6 * nb), dts(2 * nb), var(nb), yb(2 * nf * nb), e(3 * nb), azel(2 * nb, 0.0);
    std::vector<int> svh(nb);
    satposs(time, store->obs, nb, nav, opt->sateph, rs.data(), dts.data(), var.data(), svh.data());
    auto* residuals = channel != nullptr ? channel->zdres : zdres;
    if (!residuals(1, store->obs, nb, rs.data(), dts.data(), svh.data(), nav, rtk->rb, opt, 1, yb.data(),
                   e.data(), azel.data())) {
        return tt;
    }
    for (int i = 0; i < n; i++) {
        int j = 0;
        while (j < nb && store->obs[j].sat != obs[i].sat) j++;
        // A satellite missing from the stored epoch keeps its residuals without interpolation.
        if (j >= nb) continue;
        for (int k = 0; k < nf * 2; k++) {
            double& p = y[k + i * nf * 2];
            const double q = yb[k + j * nf * 2];
            // The straight line through both base epochs, evaluated at the rover's time. With tt =
            // -1 and ttb = 1 it gives the mean (p + q) / 2; with tt = 1 and ttb = 2 it
            // extrapolates to 2p - q. A zero on either side means missing, and the result stays
            // zero.
            p = p == 0.0 || q == 0.0 ? 0.0 : (ttb * p - tt * q) / (ttb - tt);
        }
    }
    // The larger of the two distances counts as the age, as the result is no better timed than its
    // farther epoch.
    return std::fabs(ttb) > std::fabs(tt) ? ttb : tt;
}

}  // namespace rtk

namespace {

constexpr int kArmodeFixAndHold = 3;
constexpr int kArmodeSkip1 = 6, kArmodeSkip2 = 7;  // values that keep the float solution

// Working arrays of one epoch; the double-difference arrays once the common satellites are known.
struct EpochWork {
    // azel starts at zero, so a satellite whose angles are never written falls below a positive
    // elevation mask in selsat.
    EpochWork(int n, int nx, int nf)
        : rs(6 * n), dts(2 * n), var(n), y(2 * nf * n), e(3 * n), azel(2 * n, 0.0), svh(n) {
        xp.reset(mat_new(nx, 1));
        Pp.reset(mat_new_zero(nx, nx));
        xa.reset(mat_new(nx, 1));
        bias.reset(mat_new(nx, 1));
    }
    // Kept apart from the constructor because ny depends on the number of common satellites, which
    // selsat finds later.
    void double_differences(int nx, int ny) {
        v.reset(mat_new(ny, 1));
        H.reset(mat_new(nx, ny));
        R.reset(mat_new(ny, ny));
        pair_code.resize(ny);
    }
    // The rover's zero-difference residuals at state x.
    bool rover_residuals(const obs_record_t* obs, int nu, const nav_data_t* nav, const double* x,
                         const proc_options_t* opt) {
        // Rewrites only the leading nu entries of y, e and azel. The base's entries behind them
        // are computed once in relpos and stay valid while the rover's state is iterated.
        return rtk::zdres(0, obs, nu, rs.data(), dts.data(), svh.data(), nav, x, opt, 0, y.data(), e.data(),
                          azel.data()) != 0;
    }
    std::vector<double> rs, dts, var, y, e, azel;
    std::vector<int> svh;
    int sat[SAT_COUNT] = {}, iu[SAT_COUNT] = {}, ir[SAT_COUNT] = {};
    int ns = 0;
    MatrixPtr xp, Pp, xa, bias, v, H, R;
    std::vector<int> pair_code;
};

// The satellites' system, and no satellite valid or heard until this epoch says so.
void start_sat_status(rtk_state_t* rtk) {
    for (int s = 1; s <= SAT_COUNT; s++) {
        sat_status_t& ss = rtk->sat_status[s - 1];
        ss.sys = static_cast<uint8_t>(sat_system_of(s, nullptr));
        for (int f = 0; f < FREQ_SLOTS; f++) ss.vsat[f] = ss.snr[f] = 0;
    }
}

// The iterated measurement update of the float state from xp; false when an iteration fails.
bool measurement_update(rtk_state_t* rtk, const obs_record_t* obs, int nu, const nav_data_t* nav, double dt,
                        EpochWork& w) {
    // Works on w.xp and w.Pp, so that a failed iteration doesn't leave a half-updated state in
    // rtk->x and rtk->P; accept_float copies the result over. Each pass forms the rover residuals
    // and double differences anew at the state the previous pass produced.
    const proc_options_t* opt = &rtk->opt;
    const int nx = rtk->nx, nf = rtk::slot_count(opt);
    // Fewer than one iteration would leave the zero-filled covariance as the new one.
    int niter = opt->niter < 1 ? 1 : opt->niter;
    // A moving base with a known baseline length gets two more passes: niter 1 becomes 3.
    if (opt->posmode == PMODE_MOVEB && opt->baselen > 0.0) niter += 2;
    const int ny = rtk::dd_capacity(w.ns, nf);
    w.double_differences(nx, ny);
    for (int k = 0; k < niter; k++) {
        if (!w.rover_residuals(obs, nu, nav, w.xp.get(), opt)) {
            rtk_errmsg(rtk, "rover initial position error\n");
            return false;
        }
        // H was allocated without clearing and still holds the previous pass's rows, so it is
        // zeroed before ddres fills it.
        std::memset(w.H.get(), 0, sizeof(double) * nx * ny);
        const int nv =
            rtk::ddres(rtk, nav, dt, w.xp.get(), w.Pp.get(), w.sat, w.y.data(), w.e.data(), w.azel.data(),
                       w.iu, w.ir, w.ns, w.v.get(), w.H.get(), w.R.get(), w.pair_code.data());
        if (nv < 1) {
            rtk_errmsg(rtk, "no double-differenced residual\n");
            return false;
        }
        // Each pass starts from the predicted covariance again. Carrying over the updated one
        // would count the same measurements several times and make the state look too certain.
        std::memcpy(w.Pp.get(), rtk->P, sizeof(double) * nx * nx);
        const int info = kalman_update(w.xp.get(), w.Pp.get(), w.H.get(), w.v.get(), w.R.get(), nx, nv);
        if (info) {
            rtk_errmsg(rtk, "filter error (info=%d)\n", info);
            return false;
        }
        trace_log(4, "x(%d)=", k + 1);
        trace_matrix(4, w.xp.get(), 1, rtk->n_fix, 13, 4);
    }
    return true;
}

// The post-fit check of the updated state, which then becomes the filter's, and the count of
// satellites with a valid phase; stat, or no solution below four of them.
int accept_float(rtk_state_t* rtk, const obs_record_t* obs, int nu, const nav_data_t* nav, double dt,
                 EpochWork& w, int stat) {
    // Residuals and double differences are formed once more at the updated state; no design matrix
    // is needed, hence the null H. If the rover residuals can't be formed, the function returns
    // before the copy and rtk->x and rtk->P keep their predicted values.
    const proc_options_t* opt = &rtk->opt;
    const int nx = rtk->nx, nf = rtk::slot_count(opt);
    if (!w.rover_residuals(obs, nu, nav, w.xp.get(), opt)) return stat;
    const int nv =
        rtk::ddres(rtk, nav, dt, w.xp.get(), w.Pp.get(), w.sat, w.y.data(), w.e.data(), w.azel.data(), w.iu,
                   w.ir, w.ns, w.v.get(), nullptr, w.R.get(), w.pair_code.data());
    rtk::valpos(rtk, w.v.get(), w.R.get(), w.pair_code.data(), nv);
    std::memcpy(rtk->x, w.xp.get(), sizeof(double) * nx);
    std::memcpy(rtk->P, w.Pp.get(), sizeof(double) * nx * nx);
    // A satellite counts once, through its first frequency slot, however many slots are valid.
    // lock grows by one per valid epoch and the outage counter restarts.
    rtk->sol.ns = 0;
    for (int i = 0; i < w.ns; i++) {
        sat_status_t& ss = rtk->sat_status[w.sat[i] - 1];
        for (int f = 0; f < nf; f++) {
            if (!ss.vsat[f]) continue;
            ss.lock[f]++;
            ss.outc[f] = 0;
            if (f == 0) rtk->sol.ns++;
        }
    }
    return rtk->sol.ns < 4 ? SOLQ_NONE : stat;
}

// Ambiguity resolution and its post-fit check, with the hold once the fix has lasted; SOLQ_FIX
// when more than one ambiguity was fixed, else stat.
int resolve_fix(rtk_state_t* rtk, const obs_record_t* obs, int nu, const nav_data_t* nav, double dt,
                EpochWork& w, int stat) {
    const proc_options_t* opt = &rtk->opt;
    // resamb_LAMBDA returns how many ambiguities it fixed, or 0 on failure, and puts the fixed
    // state in w.xa. The post-fit check then runs on that state just as accept_float does on the
    // float one.
    const int nb = rtk::resamb_LAMBDA(rtk, w.bias.get(), w.xa.get());
    if (nb <= 1 || !w.rover_residuals(obs, nu, nav, w.xa.get(), opt)) return stat;
    const int nv = rtk::ddres(rtk, nav, dt, w.xa.get(), nullptr, w.sat, w.y.data(), w.e.data(), w.azel.data(),
                              w.iu, w.ir, w.ns, w.v.get(), nullptr, w.R.get(), w.pair_code.data());
    rtk::valpos(rtk, w.v.get(), w.R.get(), w.pair_code.data(), nv);
    // The increment comes first in the condition so that fixed epochs are counted in the other
    // modes too. With arminfix 10 the hold begins in the tenth fixed epoch; relpos zeroes the
    // count when it stores a float solution.
    if (++rtk->fix_epochs >= opt->arminfix && opt->armode == kArmodeFixAndHold) {
        rtk::holdamb(rtk, w.xa.get());
    }
    return SOLQ_FIX;
}

// What the next epoch's slip and outage checks read: each receiver's last phase and its time, the
// rover's signal strengths; a fix not kept this epoch falls back, and slips are counted.
void keep_sat_status(rtk_state_t* rtk, const obs_record_t* obs, int n, const EpochWork& w, int stat) {
    const int nf = rtk::slot_count(&rtk->opt);
    for (int i = 0; i < n; i++) {
        // Receiver number 1 goes to index 0, any other to index 1.
        const int r = obs[i].rcv == 1 ? 0 : 1;
        if (obs[i].sat < 1 || obs[i].sat > SAT_COUNT) continue;
        sat_status_t& ss = rtk->sat_status[obs[i].sat - 1];
        for (int f = 0; f < nf; f++) {
            // A missing phase doesn't overwrite the last good one, so phase and time keep
            // belonging together.
            if (obs[i].L[f] == 0.0) continue;
            ss.phase_time[r][f] = obs[i].time;
            ss.phase_last[r][f] = obs[i].L[f];
        }
    }
    for (int i = 0; i < w.ns; i++) {
        for (int f = 0; f < nf; f++) rtk->sat_status[w.sat[i] - 1].snr[f] = obs[w.iu[i]].SNR[f];
    }
    for (int s = 0; s < SAT_COUNT; s++) {
        sat_status_t& ss = rtk->sat_status[s];
        for (int f = 0; f < nf; f++) {
            // Only the value 2, set in this epoch's search, falls back to 1; a held ambiguity (3)
            // is left alone.
            if (ss.fix[f] == 2 && stat != SOLQ_FIX) ss.fix[f] = 1;
            if (ss.slip[f] & 1) ss.slip_count[f]++;
        }
    }
}

}  // namespace

// obs holds the nu rover observations first and the nr base observations after them, and the
// per-satellite arrays in EpochWork follow the same layout. Returns the solution status, or 0 when
// the epoch ends before the time update.
int relpos(rtk_state_t* rtk, const obs_record_t* obs, int nu, int nr, const nav_data_t* nav) {
    const proc_options_t* opt = &rtk->opt;
    const int n = nu + nr, nx = rtk->nx, nf = rtk::slot_count(opt);
    int stat = opt->posmode == PMODE_DGPS ? SOLQ_DGPS : SOLQ_FLOAT;
    trace_log(3, "relpos  : nx=%d nu=%d nr=%d\n", nx, nu, nr);
    if (n <= 0 || nu < 0 || nr < 0) {
        rtk_errmsg(rtk, "no common satellite\n");
        return 0;
    }
    const gnss_time_t time = obs[0].time;
    double dt = nr > 0 ? time_diff_seconds(time, obs[nu].time) : 0.0;

    EpochWork w(n, nx, nf);
    start_sat_status(rtk);
    // All satellites, the base's included, are placed at the time of the first rover observation.
    satposs(time, obs, n, nav, opt->sateph, w.rs.data(), w.dts.data(), w.var.data(), w.svh.data());

    double* ybase = w.y.data() + nu * nf * 2;
    if (!rtk::zdres(1, obs + nu, nr, w.rs.data() + nu * 6, w.dts.data() + nu * 2, w.svh.data() + nu, nav,
                    rtk->rb, opt, 1, ybase, w.e.data() + nu * 3, w.azel.data() + nu * 2)) {
        rtk_errmsg(rtk, "initial base station position error\n");
        return 0;
    }
    // Must follow the base residuals, which it interpolates, and precede the update, which takes
    // the matching dt.
    if (opt->timeinterp) dt = rtk::intpres(time, obs + nu, nr, nav, rtk, ybase);

    w.ns = rtk::selsat(obs, w.azel.data(), nu, nr, opt, w.sat, w.iu, w.ir);
    if (w.ns <= 0) {
        rtk_errmsg(rtk, "no common satellite\n");
        return 0;
    }
    rtk::udstate(rtk, obs, w.sat, w.iu, w.ir, w.ns, nav);
    trace_log(4, "x(0)=");
    trace_matrix(4, rtk->x, 1, rtk->n_fix, 13, 4);

    // Copied after udstate, so that the iteration starts from the predicted state.
    std::memcpy(w.xp.get(), rtk->x, sizeof(double) * nx);
    if (!measurement_update(rtk, obs, nu, nav, dt, w)) stat = SOLQ_NONE;
    if (stat != SOLQ_NONE) stat = accept_float(rtk, obs, nu, nav, dt, w, stat);
    if (stat != SOLQ_NONE && opt->armode != kArmodeSkip1 && opt->armode != kArmodeSkip2) {
        stat = resolve_fix(rtk, obs, nu, nav, dt, w, stat);
    }

    // The fixed solution covers only the first n_fix states. In all other cases the float state is
    // stored, also when the update failed, and the count of fixed epochs starts over.
    if (stat == SOLQ_FIX) {
        set_solution(&rtk->sol, rtk->x_fix, rtk->P_fix, rtk->n_fix);
    } else {
        set_solution(&rtk->sol, rtk->x, rtk->P, nx);
        rtk->fix_epochs = 0;
    }
    keep_sat_status(rtk, obs, n, w, stat);
    // On failure sol.stat is not written here; the caller learns of it from the return value.
    if (stat != SOLQ_NONE) rtk->sol.stat = static_cast<uint8_t>(stat);
    return stat;
}

}  // namespace korvane::clas
