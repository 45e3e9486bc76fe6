/*
 * Turns broadcast navigation records into satellite positions, velocities, clocks and variances.
 * For each observation, satposs dates the signal's transmission from the pseudorange, takes out
 * the satellite clock through ephclk, and hands the result to satpos, which dispatches on the
 * ephemeris option. The broadcast path runs through ephpos: it selects one record near teph,
 * evaluates the orbit model twice 1 ms apart, and differences the results for velocity and drift.
 * Two times travel side by side: teph only chooses the record, while time is the instant the
 * models are evaluated at. Nothing is kept between calls; the records stay in the caller's
 * nav_data_t.
 */
#include "clas/models/ephemeris.h"

#include <cmath>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/models/geometry.h"

namespace korvane::clas {
namespace {

constexpr double kMuGps = 3.986005e14;     // WGS 84 value of the GPS and QZSS orbit models
constexpr double kMuGal = 3.986004418e14;  // Galileo and BeiDou
constexpr double kMuCmp = 3.986004418e14;
constexpr double kOmgeGps = 7.2921151467e-5;
constexpr double kOmgeGal = 7.2921151467e-5;
constexpr double kOmgeCmp = 7.292115e-5;
constexpr double kKeplerTolerance = 1e-14;
// Shared by two solvers with different outcomes: eph2pos fails when it reaches this count, alm2pos
// simply goes on with the last value.
constexpr int kKeplerMaxSteps = 30;
constexpr double kSinBeidouGeo = -0.0871557427476582;  // the fixed -5 degree tilt of the GEO frame
constexpr double kCosBeidouGeo = 0.9961946980917455;
constexpr double kClightSquared = 89875517873681760.0;
// The windows are tested with >, so an age of exactly 7201 s is accepted and 7201.001 s is not.
constexpr double kMaxAgeGps = 7201.0;  // age windows: 2 h, 3 h and 6 h plus one second
constexpr double kMaxAgeGal = 10801.0;
constexpr double kMaxAgeCmp = 21601.0;
constexpr double kMaxAgeGlo = 1800.0;
constexpr double kMaxAgeSbs = 360.0;
constexpr double kStdBroadcastClock = 30.0;  // m, broadcast clock standing in for a missing one
constexpr double kStdGlonass = 5.0;
constexpr double kGloStep = 60.0;  // s, Runge-Kutta step
constexpr double kGloOmge = 7.292115e-5;
constexpr double kGloMu = 3.9860044e14;
constexpr double kGloJ2Term = 2.633267117769225e25;  // 1.5 J2 mu Re²
constexpr double kStepVelocity = 1e-3;               // s, difference step of velocity and drift

// One-sigma accuracy in metres by index 0 to 14. The values must stay ascending, because ura_index
// stops at the first one that covers its input.
constexpr double kUraTable[] = {2.4,  3.4,   4.85,  6.85,  9.65,   13.65,  24.0,  48.0,
                                96.0, 192.0, 384.0, 768.0, 1536.0, 3072.0, 6144.0};
constexpr int kUraCount = sizeof(kUraTable) / sizeof(kUraTable[0]);

double dot3(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Derivative of the GLONASS state (position, velocity) under the central field, J2 and the
// broadcast luni-solar acceleration, in the rotating frame.
void glonass_orbit_derivative(const double* x, double* xdot, const double* acc) {
    const double r2 = dot3(x, x);
    // A state at the Earth's centre would divide by zero below. A zero derivative makes the
    // integrator leave such a state as it is.
    if (r2 <= 0.0) {
        for (int i = 0; i < 6; i++) xdot[i] = 0.0;
        return;
    }
    const double r3 = r2 * std::sqrt(r2);
    const double omg2 = kGloOmge * kGloOmge;
    const double a = kGloJ2Term / r2 / r3;
    const double b = 5.0 * x[2] * x[2] / r2;
    // c gathers the factor that multiplies the position on all three axes: central attraction plus
    // the part of the J2 term they share. The z axis takes a further -2a below, which makes its J2
    // factor -a(3 - b) instead of -a(1 - b).
    const double c = -kGloMu / r3 - a * (1.0 - b);
    xdot[0] = x[3];
    xdot[1] = x[4];
    xdot[2] = x[5];
    // The frame turns with the Earth, so x and y gain a centrifugal term (omg2) and a Coriolis
    // term (2 omega times the other axis's velocity). The z equation has neither because z is the
    // rotation axis.
    xdot[3] = (c + omg2) * x[0] + 2.0 * kGloOmge * x[4] + acc[0];
    xdot[4] = (c + omg2) * x[1] - 2.0 * kGloOmge * x[3] + acc[1];
    xdot[5] = (c - 2.0 * a) * x[2] + acc[2];
}

// One classical fourth-order Runge-Kutta step that advances x in place by t seconds. t may be
// negative to run backwards, and acc is held constant over the step.
void glonass_orbit_step(double t, double* x, const double* acc) {
    double k1[6], k2[6], k3[6], k4[6], w[6];
    glonass_orbit_derivative(x, k1, acc);
    for (int i = 0; i < 6; i++) w[i] = x[i] + k1[i] * t / 2.0;
    glonass_orbit_derivative(w, k2, acc);
    for (int i = 0; i < 6; i++) w[i] = x[i] + k2[i] * t / 2.0;
    glonass_orbit_derivative(w, k3, acc);
    for (int i = 0; i < 6; i++) w[i] = x[i] + k3[i] * t;
    glonass_orbit_derivative(w, k4, acc);
    for (int i = 0; i < 6; i++) x[i] += (k1[i] + 2.0 * k2[i] + 2.0 * k3[i] + k4[i]) * t / 6.0;
}

}  // namespace

// ---- Selection -------------------------------------------------------------------------------

const broadcast_eph_t* seleph(gnss_time_t teph, int sat, int iode, const nav_data_t* nav) {
    // Arguments are evaluated before the call, so the level test spares the cost of time_text when
    // tracing is off.
    if (trace_enabled(4)) trace_log(4, "seleph  : time=%s sat=%2d iode=%d\n", time_text(teph, 3), sat, iode);
    double tmax = kMaxAgeGps;
    // GPS, QZSS and whatever else is not named here keep the GPS window.
    switch (sat_system_of(sat, nullptr)) {
        case SYS_GAL:
            tmax = kMaxAgeGal;
            break;
        case SYS_CMP:
            tmax = kMaxAgeCmp;
            break;
        default:
            break;
    }
    // Starting just beyond the window lets the first record inside it win the comparison below.
    double tmin = tmax + 1.0;
    int j = -1;
    for (int i = 0; i < nav->n; i++) {
        const broadcast_eph_t& e = nav->eph[i];
        if (e.sat != sat) continue;
        const double t = std::fabs(time_diff_seconds(e.toe, teph));
        // With an IODE given, the search ends at the first match within the window, even if a
        // nearer one follows. A match outside the window is passed over: with an 8000 s old GPS
        // record of IODE 20 ahead of a 100 s old one, the second is returned.
        if (iode >= 0) {
            if (e.iode != iode || t > tmax) continue;
            j = i;
            break;
        }
        if (t > tmax) continue;
        if (t <= tmin) {  // <= so that the later of two equally distant records wins
            j = i;
            tmin = t;
        }
    }
    if (j < 0) {
        trace_log(2, "no broadcast ephemeris: %s sat=%2d iode=%3d\n", time_text(teph, 0), sat, iode);
        return nullptr;
    }
    // The result points into nav's own array, so it is good only while that array stays in place.
    return &nav->eph[j];
}

// Same search as seleph over the GLONASS records, with a single window of 1800 s on either side of
// toe.
const glonass_eph_t* selgeph(gnss_time_t teph, int sat, int iode, const nav_data_t* nav) {
    if (trace_enabled(4)) trace_log(4, "selgeph : time=%s sat=%2d iode=%2d\n", time_text(teph, 3), sat, iode);
    double tmin = kMaxAgeGlo + 1.0;
    int j = -1;
    for (int i = 0; i < nav->ng; i++) {
        const glonass_eph_t& g = nav->geph[i];
        if (g.sat != sat) continue;
        const double t = std::fabs(time_diff_seconds(g.toe, teph));
        if (iode >= 0) {
            if (g.iode != iode || t > kMaxAgeGlo) continue;
            j = i;
            break;
        }
        if (t > kMaxAgeGlo) continue;
        if (t <= tmin) {
            j = i;
            tmin = t;
        }
    }
    if (j < 0) {
        if (trace_enabled(3))
            trace_log(3, "no glonass ephemeris  : %s sat=%2d iode=%2d\n", time_text(teph, 0), sat, iode);
        return nullptr;
    }
    return &nav->geph[j];
}

// SBAS records are chosen by age alone, within 360 s of t0; there is no IODE to ask for. On equal
// distance the later slot wins, as in the other two searches.
const sbas_eph_t* selseph(gnss_time_t teph, int sat, const nav_data_t* nav) {
    if (trace_enabled(4)) trace_log(4, "selseph : time=%s sat=%2d\n", time_text(teph, 3), sat);
    double tmin = kMaxAgeSbs + 1.0;
    int j = -1;
    for (int i = 0; i < nav->ns; i++) {
        const sbas_eph_t& s = nav->seph[i];
        if (s.sat != sat) continue;
        const double t = std::fabs(time_diff_seconds(s.t0, teph));
        if (t > kMaxAgeSbs) continue;
        if (t <= tmin) {
            j = i;
            tmin = t;
        }
    }
    if (j < 0) {
        if (trace_enabled(3)) trace_log(3, "no sbas ephemeris     : %s sat=%2d\n", time_text(teph, 0), sat);
        return nullptr;
    }
    return &nav->seph[j];
}

// ---- Clocks ----------------------------------------------------------------------------------

double eph2clk(gnss_time_t time, const broadcast_eph_t* eph) {
    if (trace_enabled(4)) trace_log(4, "eph2clk : time=%s sat=%2d\n", time_text(time, 3), eph->sat);
    // The polynomial runs on satellite time t = t0 - dts(t): two fixed-point steps solve it.
    // (Subtracting the bias again at each step, as a cumulative form would, counts it twice.)
    const double t0 = time_diff_seconds(time, eph->toc);
    // For f0 = 1e-3 s and t0 = 100 s the first step gives t close to 99.999 s. Each step shrinks
    // the remaining error by about the drift f1, a tiny factor, so two steps are ample. The
    // relativistic term is left out here; eph2pos adds it.
    double t = t0;
    for (int i = 0; i < 2; i++) t = t0 - (eph->f0 + eph->f1 * t + eph->f2 * t * t);
    return eph->f0 + eph->f1 * t + eph->f2 * t * t;
}

// GLONASS form of eph2clk: the bias is -taun + gamn t, so taun enters with its sign reversed, and
// there is no quadratic term.
double geph2clk(gnss_time_t time, const glonass_eph_t* geph) {
    if (trace_enabled(4)) trace_log(4, "geph2clk: time=%s sat=%2d\n", time_text(time, 3), geph->sat);
    const double t0 = time_diff_seconds(time, geph->toe);
    double t = t0;
    for (int i = 0; i < 2; i++) t = t0 - (-geph->taun + geph->gamn * t);
    return -geph->taun + geph->gamn * t;
}

double seph2clk(gnss_time_t time, const sbas_eph_t* seph) {
    if (trace_enabled(4)) trace_log(4, "seph2clk: time=%s sat=%2d\n", time_text(time, 3), seph->sat);
    const double t0 = time_diff_seconds(time, seph->t0);
    double t = t0;
    for (int i = 0; i < 2; i++) t = t0 - (seph->af0 + seph->af1 * t);
    return seph->af0 + seph->af1 * t;
}

// Picks the record nearest to teph, with no IODE asked, and evaluates its clock at time. dts is
// written only on success; a missing record or an unknown system returns 0 and leaves the caller's
// value alone.
int ephclk(gnss_time_t time, gnss_time_t teph, int sat, const nav_data_t* nav, double* dts) {
    if (trace_enabled(4)) trace_log(4, "ephclk  : time=%s sat=%2d\n", time_text(time, 3), sat);
    const int sys = sat_system_of(sat, nullptr);
    if (sys == SYS_GPS || sys == SYS_GAL || sys == SYS_QZS || sys == SYS_CMP) {
        const broadcast_eph_t* eph = seleph(teph, sat, -1, nav);
        if (!eph) return 0;
        *dts = eph2clk(time, eph);
    } else if (sys == SYS_SBAS) {
        const sbas_eph_t* seph = selseph(teph, sat, nav);
        if (!seph) return 0;
        *dts = seph2clk(time, seph);
    } else if (sys == SYS_GLO) {
        const glonass_eph_t* geph = selgeph(teph, sat, -1, nav);
        if (!geph) return 0;
        *dts = geph2clk(time, geph);
    } else {
        return 0;
    }
    return 1;
}

// ---- Orbits ----------------------------------------------------------------------------------

int eph2pos(gnss_time_t time, const broadcast_eph_t* eph, double* rs, double* dts, double* var) {
    int prn = 0;
    // The PRN is needed as well as the system, because eph2pos_sys treats the BeiDou GEO
    // satellites by number.
    const int sys = sat_system_of(eph->sat, &prn);
    return eph2pos_sys(time, eph, sys, prn, rs, dts, var);
}

int eph2pos_sys(gnss_time_t time, const broadcast_eph_t* eph, int sys, int prn, double* rs, double* dts,
                double* var) {
    if (trace_enabled(4)) trace_log(4, "eph2pos : time=%s sat=%2d\n", time_text(time, 3), eph->sat);
    // The mean motion divides by A cubed, so a record without a usable semi-major axis stops here.
    // The zeros are returned as a success, so a caller that cares has to look at the position
    // itself.
    if (eph->A <= 0.0) {
        rs[0] = rs[1] = rs[2] = *dts = *var = 0.0;
        return 1;
    }
    const double tk = time_diff_seconds(time, eph->toe);
    double mu = kMuGps, omge = kOmgeGps;
    if (sys == SYS_GAL) {
        mu = kMuGal;
        omge = kOmgeGal;
    } else if (sys == SYS_CMP) {
        mu = kMuCmp;
        omge = kOmgeCmp;
    }
    // Mean anomaly: the mean motion from Kepler's third law, corrected by deln, times the time
    // since toe. With A = 5153.655² m, about 26560 km, the mean motion is 1.4586e-4 rad/s, a
    // period of about 11 h 58 min.
    const double M = eph->M0 + (std::sqrt(mu / (eph->A * eph->A * eph->A)) + eph->deln) * tk;
    double E = M, Ek = 0.0;
    int n = 0;
    // Newton's method on E - e sin E = M, starting from E = M. With Ek at 0 the loop is skipped
    // when M is 0, where E = 0 is already the solution.
    for (; std::fabs(E - Ek) > kKeplerTolerance && n < kKeplerMaxSteps; n++) {
        Ek = E;
        E -= (E - eph->e * std::sin(E) - M) / (1.0 - eph->e * std::cos(E));
    }
    // Returning before any output is written is what keeps the caller's values untouched on
    // failure.
    if (n >= kKeplerMaxSteps) {
        trace_log(2, "kepler iteration overflow sat=%2d\n", eph->sat);
        return 0;
    }
    const double sinE = std::sin(E), cosE = std::cos(E);
    trace_log(4, "kepler: sat=%2d e=%8.5f n=%2d del=%10.3e\n", eph->sat, eph->e, n, E - Ek);

    // atan2 keeps the true anomaly in the right quadrant; adding omg turns it into the argument of
    // latitude.
    double u = std::atan2(std::sqrt(1.0 - eph->e * eph->e) * sinE, cosE - eph->e) + eph->omg;
    double r = eph->A * (1.0 - eph->e * cosE);
    double i = eph->i0 + eph->idot * tk;
    // The harmonic corrections are functions of the uncorrected argument, so both terms are taken
    // before u is changed below.
    const double sin2u = std::sin(2.0 * u), cos2u = std::cos(2.0 * u);
    u += eph->cus * sin2u + eph->cuc * cos2u;
    r += eph->crs * sin2u + eph->crc * cos2u;
    i += eph->cis * sin2u + eph->cic * cos2u;
    const double x = r * std::cos(u), y = r * std::sin(u), cosi = std::cos(i);

    if (sys == SYS_CMP && prn <= 5) {
        // GEO satellites broadcast elements in an inertial-like frame tilted by -5 degrees.
        const double O = eph->OMG0 + eph->OMGd * tk - omge * eph->toes;
        // The node above leaves out the Earth's rotation since toe, omge * tk, unlike the other
        // branch. That rotation is applied separately below, after the tilt.
        const double sinO = std::sin(O), cosO = std::cos(O);
        const double xg = x * cosO - y * cosi * sinO;
        const double yg = x * sinO + y * cosi * cosO;
        const double zg = y * std::sin(i);
        const double sino = std::sin(omge * tk), coso = std::cos(omge * tk);
        // Two rotations in one: the -5 degree tilt about the x axis, then omge * tk about the z
        // axis into the Earth-fixed frame. Their order matters, since they do not commute.
        rs[0] = xg * coso + yg * sino * kCosBeidouGeo + zg * sino * kSinBeidouGeo;
        rs[1] = -xg * sino + yg * coso * kCosBeidouGeo + zg * coso * kSinBeidouGeo;
        rs[2] = -yg * kSinBeidouGeo + zg * kCosBeidouGeo;
    } else {
        // OMG0 refers to the start of the week, so the Earth's rotation is removed for toes, the
        // seconds of week, and again for the tk elapsed since then.
        const double O = eph->OMG0 + (eph->OMGd - omge) * tk - omge * eph->toes;
        const double sinO = std::sin(O), cosO = std::cos(O);
        rs[0] = x * cosO - y * cosi * sinO;
        rs[1] = x * sinO + y * cosi * cosO;
        rs[2] = y * std::sin(i);
    }
    // The clock has its own reference time, toc. No fixed-point steps are made as in eph2clk,
    // because satposs has already taken the clock bias out of time. The relativistic part reaches
    // about 28 ns, or 8 m of range, for e = 0.0121 on a GPS orbit, so it matters for the range
    // though it shifts the orbit by only about 0.1 mm.
    const double tc = time_diff_seconds(time, eph->toc);
    *dts = eph->f0 + eph->f1 * tc + eph->f2 * tc * tc;
    *dts -= 2.0 * std::sqrt(mu * eph->A) * eph->e * sinE / kClightSquared;  // relativity
    *var = var_uraeph(eph->sva, sys);
    trace_log(4, "eph2pos(): sys=%d, prn=%d, svh=%.1f\n", sys, prn, *var);
    return 1;
}

// Integrates the broadcast position and velocity from toe to time. The broadcast acceleration is
// held constant throughout, and the variance is a fixed 25 m² whatever the record says.
void geph2pos(gnss_time_t time, const glonass_eph_t* geph, double* rs, double* dts, double* var) {
    if (trace_enabled(4)) trace_log(4, "geph2pos: time=%s sat=%2d\n", time_text(time, 3), geph->sat);
    double t = time_diff_seconds(time, geph->toe);
    *dts = -geph->taun + geph->gamn * t;
    double x[6];
    for (int i = 0; i < 3; i++) {
        x[i] = geph->pos[i];
        x[i + 3] = geph->vel[i];
    }
    // Whole 60 s steps toward the target, then a shorter last one: t = -150 s runs as -60, -60 and
    // -30. The step takes the sign of t, and the 1e-9 s limit ends the loop despite rounding left
    // in t.
    for (double tt = t < 0.0 ? -kGloStep : kGloStep; std::fabs(t) > 1e-9; t -= tt) {
        if (std::fabs(t) < kGloStep) tt = t;
        glonass_orbit_step(tt, x, geph->acc);
    }
    for (int i = 0; i < 3; i++) rs[i] = x[i];
    *var = kStdGlonass * kStdGlonass;
}

// SBAS satellites need no orbit integration: position, velocity and acceleration at t0 extend as a
// quadratic in time, and the clock as a straight line.
void seph2pos(gnss_time_t time, const sbas_eph_t* seph, double* rs, double* dts, double* var) {
    if (trace_enabled(4)) trace_log(4, "seph2pos: time=%s sat=%2d\n", time_text(time, 3), seph->sat);
    const double t = time_diff_seconds(time, seph->t0);
    for (int i = 0; i < 3; i++) rs[i] = seph->pos[i] + seph->vel[i] * t + seph->acc[i] * t * t / 2.0;
    *dts = seph->af0 + seph->af1 * t;
    *var = var_uraeph(seph->sva, SYS_SBAS);
    int prn = 0;
    const int sys = sat_system_of(seph->sat, &prn);
    trace_log(4, "seph2pos(): sys=%d, prn=%d, svh=%.1f\n", sys, prn, *var);
}

// Reduced Keplerian model: fixed inclination, no harmonic corrections, no relativistic clock term.
// It gives no variance or health, and zeros for a non-positive A.
void alm2pos(gnss_time_t time, const almanac_t* alm, double* rs, double* dts) {
    if (trace_enabled(4)) trace_log(4, "alm2pos : time=%s sat=%2d\n", time_text(time, 3), alm->sat);
    const double tk = time_diff_seconds(time, alm->toa);
    if (alm->A <= 0.0) {
        rs[0] = rs[1] = rs[2] = *dts = 0.0;
        return;
    }
    const double mu = sat_system_of(alm->sat, nullptr) == SYS_GAL ? kMuGal : kMuGps;
    const double M = alm->M0 + std::sqrt(mu / (alm->A * alm->A * alm->A)) * tk;
    double E = M, Ek = 0.0;
    if (std::fabs(M) > 1e-12) {
        // Plain fixed-point iteration instead of Newton: each step shrinks the error by at least
        // the factor e, so e = 0.01 gains about two digits a step. Running out of steps is not
        // reported.
        for (int n = 0; std::fabs(E - Ek) > 1e-12 && n < kKeplerMaxSteps; n++) {
            Ek = E;
            E = M + alm->e * std::sin(E);
        }
    }
    const double sinE = std::sin(E), cosE = std::cos(E);
    const double u = std::atan2(std::sqrt(1.0 - alm->e * alm->e) * sinE, cosE - alm->e) + alm->omg;
    const double r = alm->A * (1.0 - alm->e * cosE);
    const double i = alm->i0;
    const double O = alm->OMG0 + (alm->OMGd - kOmgeGps) * tk - kOmgeGps * alm->toas;
    const double x = r * std::cos(u), y = r * std::sin(u);
    rs[0] = x * std::cos(O) - y * std::cos(i) * std::sin(O);
    rs[1] = x * std::sin(O) + y * std::cos(i) * std::cos(O);
    rs[2] = y * std::sin(i);
    *dts = alm->f0 + alm->f1 * tk;
}

// ---- Accuracy --------------------------------------------------------------------------------

double var_uraeph(int ura, int sys) {
    double v;
    // Galileo indexes run in four linear pieces with steps of 1, 2, 4 and 16 cm. Index 60 gives
    // 0.5 + 10 * 0.02 = 0.7 m, a variance of 0.49 m². Negative indexes and those above 125 give
    // the same large variance as the last URA class.
    if (sys == SYS_GAL) {
        const int s = ura;
        if (s < 0) {
            v = 6144.0 * 6144.0;
        } else if (s < 50) {
            v = (s * 0.01) * (s * 0.01);
        } else if (s < 75) {
            v = (0.5 + (s - 50) * 0.02) * (0.5 + (s - 50) * 0.02);
        } else if (s < 100) {
            v = (1.0 + (s - 75) * 0.04) * (1.0 + (s - 75) * 0.04);
        } else if (s <= 125) {
            v = (2.0 + (s - 100) * 0.16) * (2.0 + (s - 100) * 0.16);
        } else {
            v = 6144.0 * 6144.0;
        }
    } else {
        // The unsigned cast turns a negative index into a huge one, so a single comparison catches
        // both ends before the table is read.
        const unsigned u = static_cast<unsigned>(ura);
        v = u >= static_cast<unsigned>(kUraCount) ? 6144.0 * 6144.0 : kUraTable[u] * kUraTable[u];
    }
    trace_log(4, "var_uraeph(): sys=%d, ura=%d, value=%.3f\n", sys, ura, v);
    return v;
}

// Inverse of var_uraeph: returns the smallest class whose accuracy covers the value, hence the
// rounding up.
int ura_index(double value, int sys) {
    int i;
    if (sys == SYS_GAL) {
        const double a = value * 100.0;  // cm
        if (a < 0.0) {
            i = 255;
        } else if (a < 50.0) {
            i = static_cast<int>(std::ceil(a));
        } else if (a < 100.0) {
            i = 50 + static_cast<int>(std::ceil((a - 50.0) / 2.0));
        } else if (a < 200.0) {
            // 1.5 m is 150 cm: 75 + ceil(50 / 4) = 88, which var_uraeph reads back as 1.52 m.
            i = 75 + static_cast<int>(std::ceil((a - 100.0) / 4.0));
        } else if (a <= 600.0) {
            i = 100 + static_cast<int>(std::ceil((a - 200.0) / 16.0));
        } else {
            i = 255;
        }
    } else {
        // When no entry covers the value, i ends at 15, one past the table; var_uraeph accepts
        // that index and gives it 6144 m.
        for (i = 0; i < kUraCount; i++) {
            if (value <= kUraTable[i]) break;
        }
    }
    trace_log(4, "ura_index(): sys=%d, value=%.3f, i=%d\n", sys, value, i);
    return i;
}

// ---- Positions -------------------------------------------------------------------------------

int ephpos(gnss_time_t time, gnss_time_t teph, int sat, const nav_data_t* nav, int iode, double* rs,
           double* dts, double* var, int* svh) {
    if (trace_enabled(4)) trace_log(4, "ephpos  : time=%s sat=%2d iode=%d\n", time_text(time, 3), sat, iode);
    const int sys = sat_system_of(sat, nullptr);
    *svh = -1;
    // The second instant for the differences. Both evaluations must use the same record, since the
    // jump between two records divided by 1 ms would show up as a false velocity.
    const gnss_time_t tt = time_add_seconds(time, kStepVelocity);
    double rst[3], dtst[1];
    if (sys == SYS_GPS || sys == SYS_GAL || sys == SYS_QZS || sys == SYS_CMP) {
        const broadcast_eph_t* eph = seleph(teph, sat, iode, nav);
        if (!eph) return 0;
        // The second call writes the same variance again, as it depends only on the record. On a
        // failure svh stays -1, the value set at the start.
        if (!eph2pos(time, eph, rs, dts, var) || !eph2pos(tt, eph, rst, dtst, var)) return 0;
        *svh = eph->svh;
    } else if (sys == SYS_GLO) {
        const glonass_eph_t* geph = selgeph(teph, sat, iode, nav);
        if (!geph) return 0;
        geph2pos(time, geph, rs, dts, var);
        geph2pos(tt, geph, rst, dtst, var);
        *svh = geph->svh;
    } else if (sys == SYS_SBAS) {
        const sbas_eph_t* seph = selseph(teph, sat, nav);
        if (!seph) return 0;
        seph2pos(time, seph, rs, dts, var);
        seph2pos(tt, seph, rst, dtst, var);
        *svh = seph->svh;
    } else {
        return 0;
    }
    // A GPS satellite moves roughly 3 to 4 m in the 1 ms step, so the difference gives a velocity
    // in m/s and, for the clock, a drift in s/s.
    for (int i = 0; i < 3; i++) rs[i + 3] = (rst[i] - rs[i]) / kStepVelocity;
    dts[1] = (dtst[0] - dts[0]) / kStepVelocity;
    return 1;
}

namespace {

// Broadcast position improved by the SBAS corrections held in nav. Every failure reports svh = -1,
// set after ephpos because that call stores the record's own health.
int satpos_sbas(gnss_time_t time, gnss_time_t teph, int sat, const nav_data_t* nav, double* rs, double* dts,
                double* var, int* svh) {
    const sbas_corr_t& c = nav->sbas_corr;
    int j = 0;
    for (; j < c.nsat && j < SAT_COUNT; j++) {
        if (c.sat[j].sat == sat) break;
    }
    if (j >= c.nsat || j >= SAT_COUNT) {
        // Without a correction the broadcast values are still left for the caller to see.
        trace_log(2, "no sbas correction for orbit: %s sat=%2d\n", time_text(time, 0), sat);
        ephpos(time, teph, sat, nav, -1, rs, dts, var, svh);
        *svh = -1;
        return 0;
    }
    // The long-term correction applies to one particular ephemeris, so the record is requested by
    // the correction's IODE instead of by age. The || keeps sbssatcorr from working on outputs
    // that ephpos did not fill.
    if (!ephpos(time, teph, sat, nav, c.sat[j].lcorr.iode, rs, dts, var, svh) ||
        !sbssatcorr(time, sat, nav, rs, dts, var)) {
        *svh = -1;
        return 0;
    }
    return 1;
}

}  // namespace

int satpos(gnss_time_t time, gnss_time_t teph, int sat, int ephopt, const nav_data_t* nav, double* rs,
           double* dts, double* var, int* svh) {
    if (trace_enabled(4))
        trace_log(4, "satpos  : time=%s sat=%2d ephopt=%d\n", time_text(time, 3), sat, ephopt);
    *svh = 0;
    // Cases that break end in svh = -1 and 0 below; those that return directly leave the health to
    // the function they call. The precise call has no health argument, so its success keeps the 0
    // set above.
    switch (ephopt) {
        case EPHOPT_BRDC:
            return ephpos(time, teph, sat, nav, -1, rs, dts, var, svh);
        case EPHOPT_PREC:
            if (!peph2pos(time, sat, nav, 1, rs, dts, var)) break;
            return 1;
        case EPHOPT_SBAS:
            return satpos_sbas(time, teph, sat, nav, rs, dts, var, svh);
        case EPHOPT_SSRAPC:
            return satpos_ssr(time, teph, sat, nav, 0, rs, dts, var, svh);
        case EPHOPT_SSRCOM:
            return satpos_ssr(time, teph, sat, nav, 1, rs, dts, var, svh);
        case EPHOPT_LEX:
            if (!lexsatpos(time, sat, nav, rs, dts, var, svh)) break;
            return 1;
        default:
            break;
    }
    *svh = -1;
    return 0;
}

// Reports no overall status: each observation stands alone, and the caller judges it by its own
// position, variance and svh.
void satposs(gnss_time_t teph, const obs_record_t* obs, int n, const nav_data_t* nav, int ephopt, double* rs,
             double* dts, double* var, int* svh) {
    gnss_time_t time[SATPOSS_MAX_OBS];
    if (trace_enabled(3)) trace_log(3, "satposs : teph=%s n=%d ephopt=%d\n", time_text(teph, 3), n, ephopt);
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < 6; j++) rs[j + i * 6] = 0.0;
        for (int j = 0; j < 2; j++) dts[j + i * 2] = 0.0;
        var[i] = 0.0;
        svh[i] = 0;
        // The outputs are cleared first, then observations that have no room in time[] are left at
        // those zeros.
        if (i >= SATPOSS_MAX_OBS) continue;
        time[i] = gnss_time_t{};

        double pr = 0.0;
        // The first non-zero pseudorange of any frequency will do, because it only serves to date
        // the transmission.
        for (int j = 0; j < FREQ_SLOTS && pr == 0.0; j++) pr = obs[i].P[j];
        if (pr == 0.0) {
            trace_log(2, "no pseudorange %s sat=%2d\n", time_text(obs[i].time, 3), obs[i].sat);
            continue;
        }
        // Reception time less pseudorange over c gives the transmission time on the satellite's
        // clock; a receiver clock error is in both and cancels. For 22000 km the shift is about
        // 73.4 ms.
        time[i] = time_add_seconds(obs[i].time, -pr / SPEED_OF_LIGHT);

        double dt = 0.0;
        // The clock always comes from the broadcast records here, so a satellite without one is
        // skipped even when ephopt names another orbit source. Its svh then stays 0 with a zero
        // position.
        if (!ephclk(time[i], teph, obs[i].sat, nav, &dt)) {
            trace_log(2, "no broadcast clock %s sat=%2d\n", time_text(time[i], 3), obs[i].sat);
            continue;
        }
        // Moves from satellite clock time to system time before the orbit is evaluated. A bias of
        // -123 microseconds makes the time later by that much, in which the satellite travels some
        // tenths of a metre.
        time[i] = time_add_seconds(time[i], -dt);

        // A failure does not end the work on this observation: whatever satpos wrote stays, and
        // the clock test below still runs.
        if (!satpos(time[i], teph, obs[i].sat, ephopt, nav, rs + i * 6, dts + i * 2, var + i, svh + i)) {
            trace_log(2, "no ephemeris %s sat=%2d\n", time_text(time[i], 3), obs[i].sat);
        }
        // Exactly 0 is the marker for a missing clock, so a true bias of 0 is replaced as well.
        // The variance then becomes 30² = 900 m², while the position is kept.
        if (dts[i * 2] == 0.0) {  // no clock from the orbit source: fall back to the broadcast one
            if (ephclk(time[i], teph, obs[i].sat, nav, dts + i * 2)) {
                dts[1 + i * 2] = 0.0;
                var[i] = kStdBroadcastClock * kStdBroadcastClock;
            }
        }
    }
    if (n > SATPOSS_MAX_OBS) {
        trace_log(2, "satposs: %d observations past %d left without positions\n", n - SATPOSS_MAX_OBS,
                  SATPOSS_MAX_OBS);
    }
    // The limit of 1024 lies below SATPOSS_MAX_OBS, so each time[i] printed was set in the loop
    // above, if only to the empty time of a skipped observation.
    for (int i = 0; i < n && i < 1024 && trace_enabled(4); i++) {
        trace_log(4, "%s sat=%2d rs=%13.3f %13.3f %13.3f dts=%12.3f var=%7.3f svh=%02X\n",
                  time_text(time[i], 6), obs[i].sat, rs[i * 6], rs[1 + i * 6], rs[2 + i * 6],
                  dts[i * 2] * 1e9, var[i], svh[i]);
    }
}

// ---- Satellite antenna offset ----------------------------------------------------------------

void satantoff(gnss_time_t time, const double* rs, int sat, const nav_data_t* nav, double* dant) {
    if (trace_enabled(4)) trace_log(4, "satantoff: time=%s sat=%2d\n", time_text(time, 3), sat);
    // Zero is the answer for every early return below: a satellite number out of range, degenerate
    // geometry or a missing wavelength.
    dant[0] = dant[1] = dant[2] = 0.0;
    if (sat < 1 || sat > SAT_COUNT) return;
    const double erp[3] = {};
    double rsun[3];
    sunmoonpos(gpst_to_utc(time), erp, rsun, nullptr, nullptr);

    // Body frame: z to the Earth's centre, y across the Sun direction, x completing it.
    double ez[3], es[3], ey[3], ex[3];
    const double nr = std::sqrt(dot3(rs, rs));
    const double ds[3] = {rsun[0] - rs[0], rsun[1] - rs[1], rsun[2] - rs[2]};
    const double nds = std::sqrt(dot3(ds, ds));
    if (nr <= 0.0 || nds <= 0.0) return;
    for (int i = 0; i < 3; i++) {
        ez[i] = -rs[i] / nr;
        es[i] = ds[i] / nds;
    }
    double c[3] = {ez[1] * es[2] - ez[2] * es[1], ez[2] * es[0] - ez[0] * es[2],
                   ez[0] * es[1] - ez[1] * es[0]};
    const double nc = std::sqrt(dot3(c, c));
    // With the Sun, satellite and Earth's centre in one line the cross product vanishes and the y
    // axis has no direction.
    if (nc <= 0.0) return;
    for (int i = 0; i < 3; i++) ey[i] = c[i] / nc;
    ex[0] = ey[1] * ez[2] - ey[2] * ez[1];
    ex[1] = ey[2] * ez[0] - ey[0] * ez[2];
    ex[2] = ey[0] * ez[1] - ey[1] * ez[0];

    const int sys = sat_system_of(sat, nullptr);
    // The second frequency sits in slot 2 for Galileo and SBAS and in slot 1 for the rest; the
    // same index must pick both the wavelength and the antenna offset.
    const int f2 = sys == SYS_GAL || sys == SYS_SBAS ? 2 : 1;
    const double lam1 = nav->lam[sat - 1][0], lam2 = nav->lam[sat - 1][f2];
    if (lam1 == 0.0 || lam2 == 0.0) return;
    // gamma equals (f1/f2)². For GPS L1 and L2 it is about 1.647, giving C1 = 2.546 and C2 =
    // -1.546. The two weights add up to 1, so an offset common to both frequencies passes through
    // unchanged.
    const double gamma = lam2 * lam2 / (lam1 * lam1);
    const double C1 = gamma / (gamma - 1.0), C2 = -1.0 / (gamma - 1.0);
    const double* o1 = nav->pcvs[sat - 1].off[0];
    const double* o2 = nav->pcvs[sat - 1].off[f2];
    for (int i = 0; i < 3; i++) {
        // Each offset is given along the body axes, so it is turned into ECEF by weighting ex, ey
        // and ez with its three components before the two frequencies are combined.
        const double d1 = o1[0] * ex[i] + o1[1] * ey[i] + o1[2] * ez[i];
        const double d2 = o2[0] * ex[i] + o2[1] * ey[i] + o2[2] * ez[i];
        dant[i] = C1 * d1 + C2 * d2;
    }
}

}  // namespace korvane::clas
