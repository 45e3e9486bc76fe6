/*
 * Runs one epoch of positioning and manages the memory of the filter record. rtkinit sizes and
 * allocates the state for the chosen mode and rtkfree releases it. In between, rtkpos splits the
 * observations by receiver, computes a single point solution, checks the base data and its age,
 * and passes control to an estimator from the table in the engine state. A float counter in that
 * same shared state outlives the call and can request a filter reset through the navigation data.
 * Messages gather in the record along the way.
 */
#include "clas/filters/rtkpos.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/estimation/matrix.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/ppp.h"

namespace korvane::clas {
namespace {

constexpr int kBasePosRtcm = 4;             // ant2-postype: the base position comes with the corrections
constexpr double kMovingBaseMaxAge = 1.01;  // s
constexpr double kNoAge = 999.0;            // a channel without base observations

// State counts of the RTK layout (modes 0-5), in block order.
int rtk_fixed_count(const proc_options_t* opt) {
    // This sum must equal where bias_index places its first entry, because the biases follow
    // directly after these blocks.
    const int np = opt->dynamics ? 9 : 3;
    const int ni = opt->ionoopt == IONOOPT_EST ? SAT_COUNT : 0;
    const int nt = opt->tropopt < TROPOPT_EST ? 0 : (opt->tropopt == TROPOPT_EST ? 2 : 6);
    const int nl = opt->gloarmode == 2 ? 2 : 0;
    return np + ni + nt + nl;
}

int rtk_bias_count(const proc_options_t* opt) {
    // Code-only modes carry no phase biases; the ionosphere-free mode has one per satellite
    // instead of one per frequency.
    if (opt->posmode <= PMODE_DGPS) return 0;
    return opt->ionoopt == IONOOPT_IFLC ? SAT_COUNT : SAT_COUNT * opt->frequency;
}

// The age of differential against the base observation obs[ib], truncated to whole seconds.
float base_age(const obs_record_t* obs, int ib) {
    const float age = static_cast<float>(time_diff_seconds(obs[0].time, obs[ib].time));
    // Truncation goes towards zero, so 1.9 s becomes 1 and -1.9 s becomes -1.
    return std::trunc(age);
}

// Counts the float epochs of modes 9 and 12 and raises the filter reset after too many in a row;
// mode 9 fires at the limit, mode 12 one epoch later.
void count_float(rtk_state_t* rtk, nav_data_t* nav) {
    int& count = engine_state().positioning.float_count;
    const int limit = rtk->opt.floatcnt;
    // One epoch with another status restarts the count, so just an unbroken run of float epochs
    // can trigger the reset.
    if (limit <= 0 || rtk->sol.stat != SOLQ_FLOAT) {
        count = 0;
        return;
    }
    count++;
    const bool fire = rtk->opt.posmode == PMODE_PPP_RTK ? count >= limit : count > limit;
    if (!fire) return;
    trace_log(1, "float status continued than %d epoch: filter reset.\n", limit);
    nav->filter_reset = 1;
    count = 0;
}

}  // namespace

void rtk_errmsg(rtk_state_t* rtk, const char* format, ...) {
    char tstr[kTimeTextSize];
    time_format(rtk->sol.time, tstr, 2);
    char buff[256];
    // The offset 11 skips the date and leaves the time of day. snprintf returns the length it
    // wanted, so the next test guards against a prefix that filled the buffer.
    int n = std::snprintf(buff, sizeof buff, "%s: ", tstr + 11);
    if (n < 0) n = 0;
    if (n < static_cast<int>(sizeof buff)) {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(buff + n, sizeof buff - n, format, ap);
        va_end(ap);
    }
    const int len = static_cast<int>(std::strlen(buff));
    const int room = RTK_ERROR_TEXT - rtk->error_len;
    // Copies what still fits; a full log takes nothing more, though the message still reaches the
    // trace. No terminator is written, so error_len marks where the text ends.
    const int take = len < room ? len : (room > 0 ? room : 0);
    std::memcpy(rtk->error_text + rtk->error_len, buff, take);
    rtk->error_len += take;
    trace_log(2, "%s", buff);
}

// Sets the array pointers without freeing earlier ones, so a record in use must go through rtkfree
// first.
void rtkinit(rtk_state_t* rtk, const proc_options_t* opt) {
    trace_log(3, "rtkinit :\n");
    std::memset(&rtk->sol, 0, sizeof rtk->sol);
    std::memset(rtk->rb, 0, sizeof rtk->rb);
    rtk->tt = 0.0;
    rtk->fix_epochs = 0;
    rtk->error_len = 0;
    std::memset(rtk->error_text, 0, sizeof rtk->error_text);
    std::memset(rtk->amb_ctl, 0, sizeof rtk->amb_ctl);
    std::memset(rtk->sat_status, 0, sizeof rtk->sat_status);

    // The record keeps its own copy of the options, so the frequency limit below does not alter
    // the caller's.
    rtk->opt = *opt;
    // Per-frequency arrays hold three slots.
    if (rtk->opt.frequency > FREQ_SLOTS) {
        trace_log(1, "rtkinit : pos1-frequency %d limited to %d\n", rtk->opt.frequency, FREQ_SLOTS);
        rtk->opt.frequency = FREQ_SLOTS;
    }
    int nx, n_fix;
    // n_fix counts the states ahead of the phase biases and sizes the fixed solution. The other
    // modes take their size from the PPP layout and have no fixed arrays here.
    if (rtk->opt.posmode <= PMODE_FIXED) {
        n_fix = rtk_fixed_count(&rtk->opt);
        nx = n_fix + rtk_bias_count(&rtk->opt);
    } else {
        nx = ppp_state_count(&rtk->opt);
        n_fix = 0;
    }
    // Allocate everything before publishing it, so a failure leaves the record as it was.
    MatrixPtr x(mat_new_zero(nx, 1)), P(mat_new_zero(nx, nx));
    MatrixPtr x_fix(mat_new_zero(n_fix, 1)), P_fix(mat_new_zero(n_fix, n_fix));
    rtk->nx = nx;
    rtk->n_fix = n_fix;
    rtk->x = x.release();
    rtk->P = P.release();
    rtk->x_fix = x_fix.release();
    rtk->P_fix = P_fix.release();
}

void rtkfree(rtk_state_t* rtk) {
    trace_log(3, "rtkfree :\n");
    rtk->nx = rtk->n_fix = 0;
    std::free(rtk->x);
    std::free(rtk->P);
    std::free(rtk->x_fix);
    std::free(rtk->P_fix);
    // Null pointers make a repeated call harmless, since freeing null does nothing.
    rtk->x = rtk->P = rtk->x_fix = rtk->P_fix = nullptr;
}

// Observations must be ordered by receiver: rover 1, then base 2, then second channel 3. A return
// of 0 means no position could be formed; missing or outdated base data still returns 1 with the
// single point result.
int rtkpos(rtk_state_t* rtk, const obs_record_t* obs, int n, nav_data_t* nav) {
    const proc_options_t* opt = &rtk->opt;
    const EstimatorTable& est = engine_state().positioning.estimators;
    if (n < 0) n = 0;
    if (trace_enabled(3) && n > 0) {
        trace_log(3, "rtkpos  : time=%s tow=%.1f n=%d\n", time_text(obs[0].time, 3),
                  time_to_gps_week(obs[0].time, nullptr), n);
    }
    if (trace_enabled(4)) {
        trace_log(4, "obs=\n");
        trace_obs(4, obs, n);
    }
    // A configured base is reloaded at each epoch with zero velocity. Moving-base mode is left out
    // because it computes its own base below.
    if (opt->base_pos_source != kBasePosRtcm && opt->posmode != PMODE_SINGLE && opt->posmode != PMODE_MOVEB) {
        for (int i = 0; i < 3; i++) {
            rtk->rb[i] = opt->rb[i];
            rtk->rb[i + 3] = 0.0;
        }
    }
    // Counts leading runs, not totals: receivers 1, 1, 2, 2, 3 give 2, 2 and 1 with merging on,
    // and an entry out of order ends its run.
    int nu = 0, nr0 = 0, nr1 = 0;
    while (nu < n && obs[nu].rcv == 1) nu++;
    while (nu + nr0 < n && obs[nu + nr0].rcv == 2) nr0++;
    if (opt->l6mrg) {
        while (nu + nr0 + nr1 < n && obs[nu + nr0 + nr1].rcv == 3) nr1++;
    }
    trace_log(2, "rtkpos: n=%d nu=%d obs[0].rcv=%d obs[1].rcv=%d obs[1].sat=%d\n", n, nu,
              n > 0 ? obs[0].rcv : 0, n > 1 ? obs[1].rcv : 0, n > 1 ? obs[1].sat : 0);

    // Saved before the point solution writes its own time into sol; otherwise the interval would
    // always be zero.
    const gnss_time_t prev_time = rtk->sol.time;
    char msg[PNTPOS_MSG_SIZE] = "";
    if (!pntpos(obs, nu, nav, opt, &rtk->sol, nullptr, rtk->sat_status, msg)) {
        rtk_errmsg(rtk, "point pos error (%s)\n", msg);
        // With dynamics, or from PPP-RTK upwards in mode order, processing continues after a
        // failed point solution.
        if (!opt->dynamics && opt->posmode < PMODE_PPP_RTK) {
            outsolstat(rtk);
            return 0;
        }
    }
    // On the first epoch there is no earlier time, and tt keeps the 0 from rtkinit.
    if (prev_time.time != 0) rtk->tt = time_diff_seconds(rtk->sol.time, prev_time);

    const PositioningState& state = engine_state().positioning;
    switch (opt->posmode) {
        case PMODE_SINGLE:
            break;
        case PMODE_PPP_KINEMA:
        case PMODE_PPP_STATIC:
        case PMODE_PPP_FIXED:
        case PMODE_SSR2OSR:
        case PMODE_SSR2OSR_FIXED:
            est.pppos(rtk, obs, nu, nav);
            // These modes write their own status records and return here, so outsolstat is not run
            // for them.
            est.pppoutsolstat(rtk, state.stat_level, state.stat_file.get());
            return 1;
        case PMODE_PPP_RTK:
            est.ppp_rtk_pos(rtk, obs, nu, nav);
            count_float(rtk, nav);
            break;
        case PMODE_VRS_RTK:
        case PMODE_DGPS:
        case PMODE_KINEMA:
        case PMODE_STATIC:
        case PMODE_FIXED:
        case PMODE_MOVEB: {
            // With merging on, either correction channel is enough.
            const bool no_base = opt->l6mrg ? nr0 + nr1 == 0 : nr0 == 0;
            if (no_base) {
                rtk_errmsg(rtk, "no base station observation data for rtk\n");
                outsolstat(rtk);
                return 1;
            }
            if (opt->posmode == PMODE_MOVEB) {
                solution_t solb{};
                char msgb[PNTPOS_MSG_SIZE] = "";
                // The base is positioned from its own observations. No satellite status is passed,
                // so the rover's entries are not overwritten.
                if (!pntpos(obs + nu, nr0, nav, opt, &solb, nullptr, nullptr, msgb)) {
                    rtk_errmsg(rtk, "base station position error (%s)\n", msgb);
                    return 0;
                }
                rtk->sol.age = static_cast<float>(time_diff_seconds(rtk->sol.time, solb.time));
                if (std::fabs(rtk->sol.age) > kMovingBaseMaxAge) {
                    rtk_errmsg(rtk, "time sync error for moving-base (age=%.1f)\n", rtk->sol.age);
                    return 0;
                }
                for (int i = 0; i < 6; i++) rtk->rb[i] = solb.rr[i];
                for (int i = 0; i < 3; i++) rtk->rb[i] += rtk->rb[i + 3] * rtk->sol.age;
            } else {
                const float age0 = nr0 > 0 ? base_age(obs, nu) : static_cast<float>(kNoAge);
                const float age1 =
                    opt->l6mrg && nr1 > 0 ? base_age(obs, nu + nr0) : static_cast<float>(kNoAge);
                // The channel nearer in time decides the age, the second one on a tie. Ages of 5
                // and 3 give 3, and an absent channel at 999 loses to a usable one.
                rtk->sol.age = std::fabs(age1) <= std::fabs(age0) ? age1 : age0;
                if (std::fabs(rtk->sol.age) > opt->maxage) {
                    rtk_errmsg(rtk, "age of differential error (age=%.1f)\n", rtk->sol.age);
                    outsolstat(rtk);
                    return 1;
                }
            }
            if (opt->posmode == PMODE_VRS_RTK) {
                const int nr[2] = {nr0, nr1};
                est.relposvrs(rtk, obs, nu, nr, nav);
                count_float(rtk, nav);
            } else {
                est.relpos(rtk, obs, nu, nr0, nav);
            }
            break;
        }
        default:
            break;
    }
    outsolstat(rtk);
    return 1;
}

// m is the row count of P and must be at least 3. After the three variances, qr holds the xy, yz
// and zx covariances in that order.
void set_solution(solution_t* sol, const double* x, const double* P, int m) {
    for (int i = 0; i < 3; i++) {
        sol->rr[i] = x[i];
        sol->qr[i] = static_cast<float>(P[i + i * m]);
    }
    sol->qr[3] = static_cast<float>(P[1]);
    sol->qr[4] = static_cast<float>(P[2 + m]);
    sol->qr[5] = static_cast<float>(P[2 * m]);
}

}  // namespace korvane::clas
