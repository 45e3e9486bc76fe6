/*
 * Turns the LEX records held in the navigation data into values for one epoch: a satellite's
 * position, velocity and clock, and the ionospheric delay along one line of sight. Both functions
 * only read nav, so lexupdatecorr must have filled lexeph and lexion beforehand. Each compares the
 * requested time with the reference time of its record, returns 0 when they are too far apart, and
 * otherwise evaluates a polynomial, in time for the satellite and in latitude and longitude for
 * the ionosphere.
 */
#include "clas/codecs/lex.h"

#include <algorithm>
#include <cmath>

#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/records/constants.h"

namespace korvane::clas {
namespace {

constexpr double kMaxAge = 360.0;  // s
// URA index to accuracy (m); indexes past the table take its last value.
constexpr double kUraValue[16] = {0.08, 0.11, 0.15, 0.21, 0.3,  0.43, 0.6,  0.85,
                                  1.2,  1.7,  2.4,  3.4,  4.85, 6.85, 9.65, 9.65};
// 6378137 / (6378137 + 350000): cosine factor of a 350 km shell.
constexpr double kShellRatio = 0.9479796561811984;

}  // namespace

int lexsatpos(gnss_time_t time, int sat, const nav_data_t* nav, double* rs, double* dts, double* var,
              int* svh) {
    trace_log(3, "lexsatpos: time=%s sat=%2d\n", time_text(time, 3), sat);
    if (sat <= 0 || sat > SAT_COUNT) return 0;
    const lex_eph_t& eph = nav->lexeph[sat - 1];
    // The health decoder writes into a slot without setting sat or toe, so a slot can hold a
    // health value and still have no ephemeris.
    if (eph.sat != sat || eph.toe.time == 0) {
        trace_log(2, "no lex ephemeris: time=%s sat=%2d\n", time_text(time, 0), sat);
        return 0;
    }
    const double t = time_diff_seconds(time, eph.toe);
    if (std::fabs(t) > kMaxAge) {
        trace_log(2, "lex ephemeris age error: time=%s sat=%2d t=%.3f\n", time_text(time, 0), sat, t);
        return 0;
    }
    for (int i = 0; i < 3; i++) {
        rs[i] = eph.pos[i] + eph.vel[i] * t + eph.acc[i] * t * t / 2.0 + eph.jerk[i] * t * t * t / 6.0;
        rs[i + 3] = eph.vel[i] + eph.acc[i] * t + eph.jerk[i] * t * t / 2.0;
    }
    const double rv = rs[0] * rs[3] + rs[1] * rs[4] + rs[2] * rs[5];
    // The last term is the relativistic effect of an eccentric orbit, taken from the state just
    // computed; dts[1] leaves out its rate.
    dts[0] = eph.af0 + eph.af1 * t - 2.0 * rv / (kSpeedOfLight * kSpeedOfLight);
    dts[1] = eph.af1;
    const double ura = kUraValue[std::min<int>(eph.ura, 15)];
    *var = ura * ura;
    *svh = eph.health;
    return 1;
}

int lexioncorr(gnss_time_t time, const nav_data_t* nav, const double* pos, const double* azel, double* delay,
               double* var) {
    trace_log(4, "lexioncorr: time=%s pos=%.3f %.3f azel=%.3f %.3f\n", time_text(time, 3), pos[0] * kRadToDeg,
              pos[1] * kRadToDeg, azel[0] * kRadToDeg, azel[1] * kRadToDeg);
    *delay = *var = 0.0;
    // These cases count as success with zero delay, not as a failure.
    if (pos[2] < -100.0 || azel[1] <= 0.0) return 1;
    const lex_iono_t& ion = nav->lexion;
    const double tt = time_diff_seconds(time, ion.t0);
    if (std::fabs(tt) > ion.tspan) {
        trace_log(2, "lex iono age error: tt=%.0f tspan=%.0f\n", tt, ion.tspan);
        return 0;
    }
    // x is the sine of the zenith angle at the shell, psi the earth-centred angle to the pierce
    // point; both vanish at the zenith.
    const double x = kShellRatio * std::cos(azel[1]);
    const double psi = kPi / 2.0 - azel[1] - std::asin(x);
    const double sinpsi = std::sin(psi), cospsi = std::cos(psi);
    const double sinlat = std::sin(pos[0]), coslat = std::cos(pos[0]), cosaz = std::cos(azel[0]);
    const double latp = std::asin(sinlat * cospsi + coslat * sinpsi * cosaz);
    const double lonp =
        pos[1] + std::atan(std::sin(azel[0]) * sinpsi / (coslat * cospsi - sinlat * sinpsi * cosaz));
    trace_log(4, "lexioncorr: pppos=%.3f %.3f\n", latp * kRadToDeg, lonp * kRadToDeg);

    // Slant factor: 1 at the zenith, about 1.75 at 30 degrees elevation, where x is about 0.821.
    const double f = 1.0 / std::sqrt(1.0 - x * x);
    const double dlat = latp - ion.pos0[0], dlon = lonp - ion.pos0[1];
    trace_log(4, "lexioncorr: pos0=%.1f %.1f dlat=%.1f dlon=%.1f\n", ion.pos0[0] * kRadToDeg,
              ion.pos0[1] * kRadToDeg, dlat * kRadToDeg, dlon * kRadToDeg);
    // At pos0 itself only coef[0][0] contributes, because pow(0, 0) is 1.
    for (int i = 0; i <= 2; i++) {
        for (int j = 0; j <= 1; j++) {
            *delay += f * ion.coef[i][j] * std::pow(dlat, i) * std::pow(dlon, j);
            trace_log(5, "lexioncorr: F=%8.3f Enm[%d][%d]=%8.3f delay=%8.3f\n", f, i, j, ion.coef[i][j],
                      *delay);
        }
    }
    trace_log(4, "lexioncorr: time=%s delay=%.3f\n", time_text(time, 0), *delay);
    return 1;
}

}  // namespace korvane::clas
