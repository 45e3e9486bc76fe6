#include "clas/cssr/ssr_position.h"

#include <cmath>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/models/ephemeris.h"
#include "clas/models/geometry.h"

namespace korvane::clas {
namespace {

constexpr double kMaxOrbitAge = 240.0;  // s
constexpr double kMaxClockAge = 120.0;
constexpr double kMaxOrbitCorr = 50.0;  // m; larger values are decoding garbage
constexpr double kMaxClockCorr = 30.0;
constexpr double kSisChangeStep = 5.0;     // s from the pre-change value to the new correction
constexpr double kOrbitLeadsClock = 25.0;  // s the orbit reference precedes the clock's before a change
constexpr double kWeekSeconds = 604800.0;

SsrState& ssr_state() { return engine_state().ssr; }

double tow_of(gnss_time_t t) { return time_to_gps_week(t, nullptr); }

double norm3(const double* a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

void cross3(const double* a, const double* b, double* c) {
    c[0] = a[1] * b[2] - a[2] * b[1];
    c[1] = a[2] * b[0] - a[0] * b[2];
    c[2] = a[0] * b[1] - a[1] * b[0];
}

// Radial, along-track and cross-track unit vectors of a position and velocity; false when the
// orbit is degenerate.
bool orbit_frame(const double* rs, double* er, double* ea, double* ec) {
    double rc[3];
    cross3(rs, rs + 3, rc);
    const double nv = norm3(rs + 3), nc = norm3(rc);
    if (nv <= 0.0 || nc <= 0.0) return false;
    for (int i = 0; i < 3; i++) {
        ea[i] = rs[3 + i] / nv;
        ec[i] = rc[i] / nc;
    }
    cross3(ea, ec, er);
    return true;
}

// Orbit (radial, along, cross) and clock (m) corrections at time; 0 when one is missing, too
// old or out of range. too_old tells the age failure apart.
struct SsrAt {
    double deph[3];
    double dclk;
    double torb, tclk;
};

bool ssr_ages(gnss_time_t time, const ssr_sat_t* ssr, SsrAt* at) {
    at->torb = time_diff_seconds(time, ssr->t0[SSR_ORBIT]);
    at->tclk = time_diff_seconds(time, ssr->t0[SSR_CLOCK]);
    return std::fabs(at->torb) <= kMaxOrbitAge && std::fabs(at->tclk) <= kMaxClockAge;
}

bool ssr_values(gnss_time_t time, const ssr_sat_t* ssr, SsrAt* at) {
    double torb = at->torb, tclk = at->tclk;
    // Corrections refer to the middle of their update interval.
    if (ssr->udi[SSR_ORBIT] >= 1.0) torb -= ssr->udi[SSR_ORBIT] / 2.0;
    if (ssr->udi[SSR_CLOCK] >= 1.0) tclk -= ssr->udi[SSR_CLOCK] / 2.0;
    for (int i = 0; i < 3; i++) at->deph[i] = ssr->deph[i] + ssr->ddeph[i] * torb;
    at->dclk = ssr->dclk[0] + ssr->dclk[1] * tclk + ssr->dclk[2] * tclk * tclk;
    if (norm3(at->deph) > kMaxOrbitCorr || std::fabs(at->dclk) > kMaxClockCorr) {
        trace_log(2, "invalid ssr correction: %s deph=%.1f dclk=%.1f,dclk0=%.1f,dclk1=%.1f\n",
                  time_text(time, 0), norm3(at->deph), at->dclk, ssr->dclk[0], ssr->dclk[1]);
        return false;
    }
    return true;
}

bool channel_ok(int channel) { return channel >= 0 && channel < CORR_CHANNELS; }

}  // namespace

void reset_sis_history(sis_entry_t (&sis)[CORR_CHANNELS][SAT_COUNT]) {
    for (auto& channel : sis) {
        for (auto& e : channel) e = kSisNone;
    }
}

double ssr_ura_variance(int ura) {
    if (ura <= 0) return 0.15 * 0.15;
    if (ura > 62) return 5.4665 * 5.4665;
    const double std = (std::pow(3.0, (ura >> 3) & 7) * (1.0 + (ura & 7) / 4.0) - 1.0) * 1e-3;
    return std * std;
}

void saveposition(const double* rr) {
    for (int i = 0; i < 3; i++) ssr_state().saved_rr[i] = rr[i];
    trace_log(4, "saveposition: rr=%f %f %f\n", rr[0], rr[1], rr[2]);
}

void reset_sis_history() { reset_sis_history(ssr_state().sis); }

sis_entry_t* sis_history_lookup(double tow, int sat, int channel, double* orbit, double* clock) {
    *orbit = *clock = 0.0;
    if (!channel_ok(channel) || sat < 1 || sat > SAT_COUNT) return nullptr;
    sis_entry_t* e = &ssr_state().sis[channel][sat - 1];
    if (e->tow == tow) {
        *orbit = e->orbit;
        *clock = e->clock;
    }
    return e;
}

int satpos_ssr(gnss_time_t time, gnss_time_t teph, int sat, const nav_data_t* nav, int opt, double* rs,
               double* dts, double* var, int* svh) {
    if (trace_enabled(4))
        trace_log(4, "satpos_ssr: time=%s tow=%.1f sat=%2d\n", time_text(time, 3), tow_of(time), sat);
    if (sat < 1 || sat > SAT_COUNT) {
        *svh = -1;
        return 0;
    }
    const ssr_sat_t* ssr = &nav->ssr_ch[get_cssr_channel()][sat - 1];
    if (ssr->t0[SSR_ORBIT].time == 0) {
        trace_log(2, "no ssr orbit correction: %s sat=%2d\n", time_text(time, 0), sat);
        return 0;
    }
    if (ssr->t0[SSR_CLOCK].time == 0) {
        trace_log(2, "no ssr clock correction: %s sat=%2d\n", time_text(time, 0), sat);
        return 0;
    }
    SsrAt at;
    if (!ssr_ages(time, ssr, &at)) {
        trace_log(2, "age of ssr orb or clk error: %s sat=%2d torb=%.0f tclk=%.0f\n", time_text(time, 0), sat,
                  at.torb, at.tclk);
        *svh = -1;
        return 0;
    }
    if (!ssr_values(time, ssr, &at)) {
        *svh = -1;
        return 0;
    }
    if (!ephpos(time, teph, sat, nav, ssr->iode, rs, dts, var, svh)) {
        if (trace_enabled(3)) trace_log(3, "ephemeris ephpos error: %s sat=%2d\n", time_text(time, 0), sat);
        return 0;
    }
    double er[3], ea[3], ec[3];
    if (!orbit_frame(rs, er, ea, ec)) {
        *svh = -1;
        return 0;
    }
    double dant[3] = {};
    if (opt) satantoff(time, rs, sat, nav, dant);
    for (int i = 0; i < 3; i++)
        rs[i] += dant[i] - (er[i] * at.deph[0] + ea[i] * at.deph[1] + ec[i] * at.deph[2]);
    dts[0] += at.dclk / SPEED_OF_LIGHT;

    const double* rr = ssr_state().saved_rr;
    const double los[3] = {rs[0] - rr[0], rs[1] - rr[1], rs[2] - rr[2]};
    if (norm3(rr) <= 0.0 || norm3(los) <= 0.0) return 0;
    *var = ssr_ura_variance(ssr->ura);
    trace_log(5, "satpos_ssr: %s sat=%2d deph=%6.3f %6.3f %6.3f er=%6.3f %6.3f %6.3f dclk=%6.3f var=%6.3f\n",
              time_text(time, 2), sat, at.deph[0], at.deph[1], at.deph[2], er[0], er[1], er[2], at.dclk,
              *var);
    return 1;
}

int satpos_ssr_sis(gnss_time_t time, gnss_time_t teph, int sat, const proc_options_t* opt, nav_data_t* nav,
                   int channel) {
    if (trace_enabled(4)) trace_log(4, "satpos_ssr_sis: time=%s sat=%2d\n", time_text(time, 3), sat);
    if (!channel_ok(channel) || sat < 1 || sat > SAT_COUNT) return 0;
    ssr_sat_t* ssr = &nav->ssr_ch[channel][sat - 1];
    if (ssr->t0[SSR_ORBIT].time == 0) {
        if (trace_enabled(4)) trace_log(4, "no ssr orbit correction: %s sat=%2d\n", time_text(time, 0), sat);
        return 0;
    }
    if (ssr->t0[SSR_CLOCK].time == 0) {
        if (trace_enabled(4)) trace_log(4, "no ssr clock correction: %s sat=%2d\n", time_text(time, 0), sat);
        return 0;
    }
    SsrAt at;
    if (!ssr_ages(time, ssr, &at)) {
        trace_log(2, "age of ssr orb or clk error: %s sat=%2d torb=%.0f tclk=%.0f\n", time_text(time, 0), sat,
                  at.torb, at.tclk);
        // Stale corrections are dropped until a decoder delivers new ones.
        ssr->t0[SSR_ORBIT] = ssr->t0[SSR_CLOCK] = gnss_time_t{};
        return 0;
    }
    if (!ssr_values(time, ssr, &at)) return 0;
    double rs[6], dts[2], var;
    int svh;
    if (!ephpos(time, teph, sat, nav, ssr->iode, rs, dts, &var, &svh)) {
        if (trace_enabled(3)) trace_log(3, "ephemeris ephpos error: %s sat=%2d\n", time_text(time, 0), sat);
        return 0;
    }
    double er[3], ea[3], ec[3];
    if (!orbit_frame(rs, er, ea, ec)) return 0;
    double d[3];
    for (int i = 0; i < 3; i++) d[i] = -(er[i] * at.deph[0] + ea[i] * at.deph[1] + ec[i] * at.deph[2]);
    const double* rr = ssr_state().saved_rr;
    const double los[3] = {rs[0] - rr[0], rs[1] - rr[1], rs[2] - rr[2]};
    const double nlos = norm3(los);
    if (norm3(rr) <= 0.0 || nlos <= 0.0) return 0;
    const double orbit = (los[0] * d[0] + los[1] * d[1] + los[2] * d[2]) / nlos;

    sis_entry_t& e = ssr_state().sis[channel][sat - 1];
    const double tow = tow_of(teph), clk_tow = tow_of(ssr->t0[SSR_CLOCK]),
                 orb_tow = tow_of(ssr->t0[SSR_ORBIT]);
    trace_log(
        4,
        "satpos_ssr_sis: tow=%.1f, sat=%2d, clk_tow=%.1f, clk=%6.6f, orb_tow=%.1f, orb=%6.6f,prev_tow=%.1f\n",
        tow, sat, clk_tow, at.dclk, orb_tow, orbit, e.prevsis_tow);
    e.tow = tow;
    e.orbit = orbit;
    e.clock = at.dclk;
    if (opt->posopt[POSOPT_NO_IODE_CONTINUITY] == 1) return 1;

    const double orbit_lead = time_diff_seconds(ssr->t0[SSR_CLOCK], ssr->t0[SSR_ORBIT]);
    if (e.prevsis_tow != clk_tow && orbit_lead == kOrbitLeadsClock) {
        e.prevsis_tow = clk_tow;
        e.prevsis = orbit - at.dclk;
        e.iode = ssr->iode;
        e.sat = sat;
        trace_log(4,
                  "prevsis: tow=%.1f, clk_tow=%.1f, orb_tow=%.1f, sat=%2d, iode=%3d, prevsis=%f, clock=%f, "
                  "orbit=%f\n",
                  tow, clk_tow, orb_tow, sat, e.iode, e.prevsis, at.dclk, orbit);
    }
    if (e.prevsis_tow != -1.0 && orbit_lead == 0.0 && e.currsis_tow != clk_tow) {
        double step = clk_tow - e.prevsis_tow;
        if (clk_tow < e.prevsis_tow) step += kWeekSeconds;
        if (step == kSisChangeStep) {
            e.currsis = (orbit - at.dclk) - e.prevsis;
            e.currsis_tow = clk_tow;
            trace_log(
                4, "currsis: tow=%.1f, clk_tow=%.1f, orb_tow=%.1f, sat=%2d, currsis=%f, clock=%f, orbit=%f\n",
                tow, clk_tow, orb_tow, sat, e.currsis, at.dclk, orbit);
        }
    }
    return 1;
}

namespace {

// The jump is taken off only on the epoch 30 s after the phase-bias reference, when the
// corrections that produced it are first used together.
constexpr double kJumpApplyDelay = 30.0;

double adjust_jump(const char* name, const char* what, gnss_time_t time, int sat, const ssr_sat_t* ssr, int f,
                   double value, int channel, double* jump, int* iode_diff) {
    *iode_diff = 0;
    *jump = 0.0;
    if (!channel_ok(channel) || sat < 1 || sat > SAT_COUNT) return value;
    const sis_entry_t& e = ssr_state().sis[channel][sat - 1];
    const double pb_tow = tow_of(ssr->t0[SSR_PBIAS]);
    double delay = e.currsis_tow - pb_tow;
    if (e.currsis_tow < pb_tow) delay += kWeekSeconds;
    if (e.currsis_tow == pb_tow || delay != kJumpApplyDelay) return value;
    const double tow = tow_of(time), orb_tow = tow_of(ssr->t0[SSR_ORBIT]);
    // Taken off only across a change of broadcast ephemeris: the orbit and clock corrections then
    // refer to another orbit and clock, a step of decimetres, while the phase bias of the old set
    // does not yet follow. Without one, the step measured across the update is the new set's few
    // centimetres plus whatever the last clock of the old set was off: a service clock that
    // wandered for an update or two (17-19 cm for G06 on 2021-03-19) made it -0.233 m. Taking the
    // 2-7 cm steps of every update off as well cost the L1 + L2 PPP-RTK fix at the CORS station of
    // 2021-09-22 three epochs just after it was found and spread its fixes from 3.8 to 4.8 cm
    // across, and took the moving receiver's worst fix from 24 to 42 cm in height off its track.
    if (ssr->iode == e.iode) {
        trace_log(4, "%s: same IODE, no jump, tow=%.1f, sat=%2d, iode=%3d, sis=%f\n", name, tow, sat, e.iode,
                  e.currsis);
        return value;
    }
    trace_log(4, "%s: IODE diff, tow=%.1f, sat=%2d, orb_tow=%.1f %3d, sis_tow=%.1f %3d\n", name, tow, sat,
              orb_tow, ssr->iode, e.currsis_tow, e.iode);
    *iode_diff = 1;
    *jump = e.currsis;
    trace_log(4,
              "%s: tow=%.1f, sat=%2d, clk_tow=%.1f, orb_tow=%.1f, pb_tow=%.1f, sis_tow=%.1f, sig=%d, sis=%f, "
              "%s=%.6f --> %.6f\n",
              name, tow, sat, tow_of(ssr->t0[SSR_CLOCK]), orb_tow, pb_tow, e.currsis_tow, f, e.currsis, what,
              value, value - e.currsis);
    return value - e.currsis;
}

}  // namespace

double adjust_cpc(gnss_time_t time, int sat, const ssr_sat_t* ssr, int f, double cpc, int channel,
                  double* jump, int* iode_diff) {
    return adjust_jump("adjust_cpc", "cpc", time, sat, ssr, f, cpc, channel, jump, iode_diff);
}

double adjust_prc(gnss_time_t time, int sat, const ssr_sat_t* ssr, int f, double prc, int channel,
                  double* jump, int* iode_diff) {
    return adjust_jump("adjust_prc", "prc", time, sat, ssr, f, prc, channel, jump, iode_diff);
}

void adjust_r_dts(gnss_time_t time, int sat, const nav_data_t* nav, const double* rr, gnss_time_t tx,
                  int channel, double* range, double* dts) {
    if (!channel_ok(channel) || sat < 1 || sat > SAT_COUNT) return;
    const sis_entry_t& e = ssr_state().sis[channel][sat - 1];
    const ssr_sat_t& ssr = nav->ssr_ch[channel][sat - 1];
    const int sys = sat_system_of(sat, nullptr);
    if (sys == SYS_GPS || sys == SYS_GAL || sys == SYS_QZS || sys == SYS_CMP) {
        if (const broadcast_eph_t* eph = seleph(tx, sat, e.iode, nav))
            tx = time_add_seconds(tx, -eph2clk(tx, eph));
    }
    double rs[6], clk[2] = {}, var;
    int svh;
    if (ephpos(tx, tx, sat, nav, e.iode, rs, clk, &var, &svh)) {
        double er[3], ea[3], ec[3], u[3];
        if (!orbit_frame(rs, er, ea, ec)) return;
        for (int i = 0; i < 3; i++) rs[i] -= er[i] * ssr.deph[0] + ea[i] * ssr.deph[1] + ec[i] * ssr.deph[2];
        *range = geometric_range(rs, rr, u);
    } else {
        clk[0] = 0.0;
    }
    *dts = ssr.dclk[0] / SPEED_OF_LIGHT + clk[0];
    trace_log(2, "adjust_r_dts: tow=%.1f, sat=%d, r=%.8f, dts=%.8f\n", tow_of(time), sat, *range, *dts);
}

}  // namespace korvane::clas
