// The status, satellite table, texts and option defaults of the programming interface.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/estimation/matrix.h"
#include "clas/host/prtk_context.h"
#include "clas/host/rover_epoch.h"
#include "clas/models/frames.h"

using namespace korvane::clas;

namespace {

// Degrees in one radian, used here only for the heading; the latitude and longitude in the status
// stay in radians.
constexpr double kRadToDeg = 57.29577951308232;

// What the user reads while vrs-rtk mode waits for its virtual base; the solution meanwhile is a
// single point one.
const char* vrs_wait_text(int wait) {
    // Any wait value other than kVrsWaitMoving gets the second text, so the caller must filter out
    // kVrsNoWait first. The longer text has 121 characters and fits the 160-byte note uncut.
    return wait == kVrsWaitMoving
               ? "no VRS-RTK solution: the rover is moving; the virtual base waits for it to stand still "
                 "(PPP-RTK positions a moving rover)"
               : "no VRS-RTK solution yet: the virtual base waits for the rover to stand still";
}

// Position, baseline, accuracies, speed and heading of a snapshot that has a solution.
void fill_solution(const app_ctx_t* ctx, const status_snapshot_t& snap, rtk_status_t* status) {
    // The position comes first because the geodetic conversion, the baseline and both rotations
    // below read it from status.
    std::memcpy(status->rr, snap.rr, sizeof status->rr);
    ecef_to_geodetic(status->rr, status->llh);
    const double* rb = ctx->popt.rb;
    // An all-zero base position counts as no base, and baseline_m then keeps the zero set by the
    // caller.
    if (vec_norm(rb, 3) > 0.0) {
        const double d[3] = {status->rr[0] - rb[0], status->rr[1] - rb[1], status->rr[2] - rb[2]};
        status->baseline_m = vec_norm(d, 3);
    }
    // qr holds the six distinct covariance terms in the order xx, yy, zz, xy, yz, zx; P spreads
    // them into the full symmetric matrix.
    const double xx = snap.qr[0], yy = snap.qr[1], zz = snap.qr[2], xy = snap.qr[3], yz = snap.qr[4],
                 zx = snap.qr[5];
    const double P[9] = {xx, xy, zx, xy, yy, yz, zx, yz, zz};
    double Q[9];
    ecef_cov_to_local(status->llh, P, Q);
    // Q is in east, north, up order, so its diagonal sits at 0, 4 and 8. East and north variances
    // of 0.04 and 0.09 give sqrt(0.13), about 0.36 m. fabs keeps a slightly negative variance from
    // yielding NaN.
    status->hacc = std::sqrt(std::fabs(Q[0]) + std::fabs(Q[4]));
    status->vacc = std::sqrt(std::fabs(Q[8]));
    if (vec_norm(snap.rr + 3, 3) > 0.0) {
        double enu[3];
        ecef_to_local(status->llh, snap.rr + 3, enu);
        status->speed = std::sqrt(enu[0] * enu[0] + enu[1] * enu[1]);
        // Passing east before north makes the angle run clockwise from north. Due west gives -90,
        // which the next line turns into 270.
        status->head = std::atan2(enu[0], enu[1]) * kRadToDeg;
        if (status->head < 0.0) status->head += 360.0;
    }
}

}  // namespace

extern "C" void rtk_opts_default(rtk_opts_t* opts) {
    if (opts == nullptr) return;
    // Zeroing gives null texts and zero numbers, so only the non-zero defaults need a line below.
    std::memset(opts, 0, sizeof *opts);
    opts->conf_path = "kinematic_L1CL5.conf";
    opts->rov_strtype = 4;
    opts->corr_strtype = 4;
    opts->out_strtype[0] = 3;
    opts->rov_format = 1;
    opts->cycle_ms = 20;
}

extern "C" int rtk_get_status(app_ctx_t* ctx, rtk_status_t* status) {
    if (ctx == nullptr || status == nullptr) return -1;
    std::memset(status, 0, sizeof *status);
    // A worker that ended by itself leaves running set until the stop, so both flags are needed.
    status->running = ctx->running.load() && !ctx->worker_ended.load() ? 1 : 0;
    status_snapshot_t snap;
    {
        // One lock covers the snapshot and the counters so that they belong together; the
        // conversions then work on the copy without holding up the worker.
        std::lock_guard lock(ctx->mutex);
        snap = ctx->snapshot;
        status->state = snap.state;
        status->rov_bytes = ctx->rov_bytes;
        status->corr_bytes = ctx->corr_bytes;
        status->epochs = ctx->epochs;
        status->sols = ctx->sols;
    }
    status->sol_stat = snap.sol_stat;
    status->sol_ns = snap.ns;
    status->sol_nobs = snap.nobs;
    status->sol_ratio = snap.ratio;
    status->sol_age = snap.age;
    status->epoch_time_gpst = static_cast<double>(snap.time.time) + snap.time.sec;
    // A zero time means no epoch yet, and week and tow then stay 0 instead of showing a converted
    // 1970 date.
    if (snap.time.time != 0 || snap.time.sec != 0.0) status->tow = time_to_gps_week(snap.time, &status->week);
    if (snap.sol_stat > 0 && vec_norm(snap.rr, 3) > 0.0) fill_solution(ctx, snap, status);
    if (snap.vrs_wait != kVrsNoWait)
        std::snprintf(status->note, sizeof status->note, "%s", vrs_wait_text(snap.vrs_wait));
    return 0;
}

extern "C" int rtk_get_satellites(app_ctx_t* ctx, rtk_sat_t* sats, int max_sats) {
    if (ctx == nullptr || sats == nullptr || max_sats <= 0) return -1;
    std::lock_guard lock(ctx->mutex);
    // Rows past the returned count are left as the caller had them.
    const int n = std::min(ctx->nsats, max_sats);
    std::memcpy(sats, ctx->sats, sizeof(rtk_sat_t) * static_cast<size_t>(n));
    return n;
}

extern "C" int rtk_max_sat(void) { return SAT_COUNT; }

extern "C" const char* rtk_state_str(int state) {
    static const char* const kStates[] = {"stopped",     "starting",           "running",
                                          "waiting_rov", "waiting_correction", "error"};
    // The upper bound is the last index of the table, so a new state must change both.
    return state >= 0 && state <= 5 ? kStates[state] : kStates[0];
}

extern "C" const char* rtk_quality_str(int quality) {
    static const char* const kQualities[] = {"NONE", "FIX", "FLOAT", "SBAS", "DGPS", "SINGLE", "PPP", "DR"};
    return quality >= 0 && quality <= 7 ? kQualities[quality] : kQualities[0];
}
