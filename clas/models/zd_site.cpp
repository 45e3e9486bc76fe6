/*
 * Prepares one receiver's position for the zero-difference model. zd_site works on a copy of the
 * caller's position: tide_displaced shifts it, the geodetic coordinates come from the shifted
 * copy, and the zenith delay comes from those coordinates, so the order matters. zd_trace_geometry
 * only prints a site that has already been filled.
 */
#include "clas/models/zd_site.h"

#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/estimation/matrix.h"
#include "clas/models/atmosphere.h"
#include "clas/models/frames.h"
#include "clas/models/tides.h"
#include "clas/records/constants.h"

namespace korvane::clas {

void tide_displaced(const obs_record_t* obs, int n, const nav_data_t* nav, const proc_options_t* opt, int rcv,
                    double* rr) {
    if (!opt->tidecorr || n <= 0) return;
    double disp[3];
    // Observation times are GPS time, while the tide model takes UTC. No grid is passed, so model
    // 3 adds no ocean loading here.
    tidedisp(gpst_to_utc(obs[0].time), rr, opt->tidecorr, &nav->erp, opt->odisp[rcv], nullptr, 0, 0, nullptr,
             nullptr, nullptr, nullptr, disp);
    for (int i = 0; i < 3; i++) rr[i] += disp[i];
}

bool zd_site(const obs_record_t* obs, int n, const nav_data_t* nav, const double* rr,
             const proc_options_t* opt, int rcv, double* y, int ny, ZdSite* site) {
    trace_log(3, "zdres   : n=%d\n", n);
    for (int i = 0; i < ny; i++) y[i] = 0.0;
    // y is already cleared at this point, but site is left unwritten on this return.
    if (vec_norm(rr, 3) <= 0.0) return false;

    for (int i = 0; i < 3; i++) site->rr[i] = rr[i];
    tide_displaced(obs, n, nav, opt, rcv, site->rr);
    ecef_to_geodetic(site->rr, site->pos);
    site->zhd = 0.0;
    if (n > 0) {
        const double zenith[2] = {0.0, kPi / 2.0};
        site->zhd = trop_delay_model(obs[0].time, site->pos, zenith, 0.0);
    }
    return true;
}

void zd_trace_geometry(const ZdSite& site, const obs_record_t* obs, int n, const double* rs,
                       const double* dts, const double* azel) {
    if (!trace_enabled(4)) return;
    trace_log(4, "rr_=%.3f %.3f %.3f\n", site.rr[0], site.rr[1], site.rr[2]);
    trace_log(4, "pos=%.9f %.9f %.3f\n", site.pos[0] * kRadToDeg, site.pos[1] * kRadToDeg, site.pos[2]);
    for (int i = 0; i < n; i++) {
        // Per satellite, rs advances by six values, dts and azel by two.
        trace_log(4, "sat=%2d %13.3f %13.3f %13.3f %13.10f %6.1f %5.1f\n", obs[i].sat, rs[i * 6],
                  rs[1 + i * 6], rs[2 + i * 6], dts[i * 2], azel[i * 2] * kRadToDeg,
                  azel[1 + i * 2] * kRadToDeg);
    }
}

}  // namespace korvane::clas
