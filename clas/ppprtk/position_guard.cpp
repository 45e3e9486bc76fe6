/*
 * Compares the filter's position with the single point position in the horizontal plane and steps
 * in when they stay apart for too long. The caller owns the count and the status, so a run of
 * distant epochs is carried from one call to the next only through count. After the shared
 * distance test, the rules select either a path that leaves fixed epochs alone or one that reports
 * and also acts on them.
 */
#include "clas/ppprtk/position_guard.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/estimation/matrix.h"
#include "clas/models/frames.h"
#include "clas/ppprtk/ppp_rtk.h"

namespace korvane::clas {

namespace {
constexpr double kHugeDiffpFactor = 3.0;
}  // namespace

bool position_guard(rtk_state_t* rtk, int* count, int* stat, gnss_time_t time,
                    const PositionGuardRules& rules) {
    const proc_options_t& opt = rtk->opt;
    double* x = rtk->x;
    const double* rr = rtk->sol.rr;
    // Returning here leaves count as it was, so a skipped epoch neither extends nor ends the run.
    if (opt.rejdiffpse <= 0.0 || vec_norm(x, 3) <= 0.0 || vec_norm(rr, 3) <= 0.0) return false;
    const double dx[3] = {x[0] - rr[0], x[1] - rr[1], x[2] - rr[2]};
    double pos[3], enu[3];
    ecef_to_geodetic(rr, pos);
    ecef_to_local(pos, dx, enu);
    const double d2 = enu[0] * enu[0] + enu[1] * enu[1];
    const double d = std::sqrt(d2);
    // With a limit of 10 m, offsets of 6 m east and 8 m north give d2 = 100 and still count as
    // within it.
    if (rules.squared ? d2 <= opt.rejdiffpse * opt.rejdiffpse : d <= opt.rejdiffpse) {
        *count = 0;
        return false;
    }
    ++*count;
    auto reset_position = [&] {
        const int nx = rtk->nx;
        for (int i = 0; i < 3; i++) {
            x[i] = rr[i];
            rtk->P[i + static_cast<size_t>(i) * nx] = rtk->sol.qr[i];
        }
    };
    if (!rules.fix_degraded) {
        // The count must exceed the limit: with poserrcnt 5 the sixth epoch acts. A fix keeps its
        // count, so the first unfixed epoch after a long run can restart at once.
        if (*count <= opt.poserrcnt || *stat == SOLQ_FIX) return false;
        trace_log(2, "reset all states due to large pos error dist(horiz) = %.2f\n", d);
        *count = 0;
        reset_position();
        *stat = SOLQ_NONE;
        return true;
    }

    const std::string t = time_text(time, 1);
    ppprtk_print(stderr, "[ppprtk] diffp warn: dist=%.2fm > %.2fm cnt=%d/%d time=%s\n", d, opt.rejdiffpse,
                 *count, opt.poserrcnt, t.c_str());
    if (*count <= opt.poserrcnt) return false;
    // With a limit of 10 m, a fix 35 m away restarts, while one 20 m away only turns float and
    // keeps x.
    if (*stat == SOLQ_FIX && d > kHugeDiffpFactor * opt.rejdiffpse) {
        trace_log(2, "force reset in FIX due to huge diffp dist(horiz)=%.2f\n", d);
        ppprtk_print(stderr,
                     "[ppprtk] maxdiffp force reset(fix): dist=%.2fm > %.2fm*%.1f (cnt=%d), time=%s\n", d,
                     opt.rejdiffpse, kHugeDiffpFactor, *count, t.c_str());
        reset_position();
        *stat = SOLQ_NONE;
    } else if (*stat == SOLQ_FIX) {
        trace_log(2, "force float in FIX due to persistent diffp dist(horiz)=%.2f\n", d);
        ppprtk_print(stderr, "[ppprtk] maxdiffp force float(fix): dist=%.2fm > %.2fm (cnt=%d), time=%s\n", d,
                     opt.rejdiffpse, *count, t.c_str());
        *stat = SOLQ_FLOAT;
    } else {
        trace_log(2, "reset all states due to large pos error dist(horiz) = %.2f\n", d);
        ppprtk_print(stderr, "[ppprtk] maxdiffp reset: dist=%.2fm > %.2fm (cnt=%d), time=%s\n", d,
                     opt.rejdiffpse, *count, t.c_str());
        reset_position();
        *stat = SOLQ_NONE;
    }
    *count = 0;
    return true;
}

}  // namespace korvane::clas
