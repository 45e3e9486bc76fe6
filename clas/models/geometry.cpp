/*
 * Computes the geometric terms of a satellite observation from Earth-fixed positions. The unit
 * vector from geometric_range is the line of sight that azimuth_elevation expects, and its azimuth
 * and elevation pairs feed dop_compute. sunmoonpos and windupcorr stand apart: the first evaluates
 * short series in an inertial frame and rotates the result, the second compares the antenna axes
 * at both ends of the path. The one value carried from epoch to epoch, the wind-up in *phw,
 * belongs to the caller.
 */
#include "clas/models/geometry.h"

#include <cmath>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/estimation/matrix.h"
#include "clas/models/frames.h"
#include "clas/records/constants.h"

namespace korvane::clas {

namespace {
constexpr double kAu = 149597870691.0;                  // astronomical unit, m
constexpr double kShapiroFactor = 0.00887005607155944;  // 2·GM / c², m
}  // namespace

double wavelength_of_freq(int /*sat*/, int slot) {
    // Slot 0 is frequency number 1, with a wavelength of 0.1903 m. The 0 returned for other slots
    // has to be checked before dividing by it.
    if (slot < 0 || slot > 5) return 0.0;
    return kSpeedOfLight / carrier_frequency(slot + 1);
}

double geometric_range(const double* rs, const double* rr, double* e) {
    // This also catches an all-zero satellite position. Callers must test for a negative range
    // before using e, which has not been written at this point.
    if (vec_norm(rs, 3) < kWgs84A) return -1.0;
    double d[3];
    for (int i = 0; i < 3; ++i) d[i] = rs[i] - rr[i];
    const double r = vec_norm(d, 3);
    for (int i = 0; i < 3; ++i) e[i] = d[i] / r;
    // The added term accounts for the Earth turning while the signal travels. For rs = (15e6,
    // 20e6, 5e6) and rr = (6378137, 1000, 0) it is about -31 m. The vector e keeps the uncorrected
    // direction.
    return r + kEarthRotation * (rs[0] * rr[1] - rs[1] * rr[0]) / kSpeedOfLight;
}

double shapiro_delay(const double* rs, const double* rr) {
    double d[3];
    for (int i = 0; i < 3; ++i) d[i] = rs[i] - rr[i];
    const double ns = vec_norm(rs, 3), nr = vec_norm(rr, 3), nsr = vec_norm(d, 3);
    // By the triangle inequality the denominator is not negative. For a satellite 20200 km
    // overhead the ratio is 4.167 and the delay 0.0127 m.
    return kShapiroFactor * std::log((ns + nr + nsr) / (ns + nr - nsr));
}

double azimuth_elevation(const double* pos, const double* e, double* azel) {
    double az = 0.0, el = kPi / 2.0;
    if (pos[2] > -kWgs84A) {
        double enu[3];
        ecef_to_local(pos, e, enu);
        // Near the zenith or nadir the horizontal part is too small to give a direction, so the
        // azimuth is set to 0. Otherwise it runs clockwise from north: due west gives -pi/2, which
        // the next step turns into 3pi/2.
        az = vec_dot(enu, enu, 2) < 1e-12 ? 0.0 : std::atan2(enu[0], enu[1]);
        if (az < 0.0) az += 2.0 * kPi;
        // The arcsine relies on e having unit length.
        el = std::asin(enu[2]);
    }
    if (azel) {
        azel[0] = az;
        azel[1] = el;
    }
    return el;
}

void dop_compute(int n, const double* azel, double elmin, double* dop) {
    // Zeroing first lets both early returns below report "no solution" as four zeros.
    for (int i = 0; i < 4; ++i) dop[i] = 0.0;
    // H is stored by columns, one column {east, north, up, 1} per accepted satellite. The loop's
    // SAT_COUNT bound keeps a larger n from overrunning it.
    double H[4 * SAT_COUNT];
    int rows = 0;
    for (int i = 0; i < n && i < SAT_COUNT; ++i) {
        const double az = azel[2 * i], el = azel[2 * i + 1];
        // The second test still drops satellites at or below the horizon when the mask is
        // negative.
        if (el < elmin || el <= 0.0) continue;
        const double cosel = std::cos(el);
        H[4 * rows] = cosel * std::sin(az);
        H[4 * rows + 1] = cosel * std::cos(az);
        H[4 * rows + 2] = std::sin(el);
        H[4 * rows + 3] = 1.0;
        ++rows;
    }
    if (rows < 4) return;
    double Q[16];
    // H·Hᵀ is the 4×4 normal matrix. After inversion its diagonal, elements 0, 5, 10 and 15, holds
    // the east, north, up and clock variance factors.
    mat_product("NT", 4, 4, rows, 1.0, H, H, 0.0, Q);
    if (mat_invert(Q, 4) != 0) return;
    // Rounding can push a near-zero variance below 0, where sqrt would return NaN.
    auto root = [](double v) { return v < 0.0 ? 0.0 : std::sqrt(v); };
    dop[0] = root(Q[0] + Q[5] + Q[10] + Q[15]);
    dop[1] = root(Q[0] + Q[5] + Q[10]);
    dop[2] = root(Q[0] + Q[5]);
    dop[3] = root(Q[10]);
}

void sunmoonpos(gnss_time_t tutc, const double* erp, double* rsun, double* rmoon, double* gmst) {
    static constexpr double kJ2000[6] = {2000, 1, 1, 12, 0, 0};
    if (trace_enabled(3)) trace_log(3, "sunmoonpos: tutc=%s\n", time_text(tutc, 3));
    const gnss_time_t tut = time_add_seconds(tutc, erp[2]);
    if (trace_enabled(3)) trace_log(3, "sunmoonpos_eci: tut=%s\n", time_text(tut, 3));

    // Julian centuries since J2000: noon on 21 June 2024 is 8938 days, t = 0.2447.
    const double t = time_diff_seconds(tut, calendar_to_time(kJ2000)) / 86400.0 / 36525.0;
    double f[5];
    astro_arguments(t, f);
    const double eps = (23.439291 - 0.0130042 * t) * kDegToRad;
    const double sine = std::sin(eps), cose = std::cos(eps);

    // Sun: mean anomaly, ecliptic longitude and distance.
    const double Ms = (357.5277233 + 35999.05034 * t) * kDegToRad;
    const double ls =
        (280.460 + 36000.770 * t + 1.914666471 * std::sin(Ms) + 0.019994643 * std::sin(2.0 * Ms)) * kDegToRad;
    const double rs = kAu * (1.000140612 - 0.016708617 * std::cos(Ms) - 0.000139589 * std::cos(2.0 * Ms));
    // The Sun's ecliptic latitude is taken as 0, so turning by the obliquity about the x axis
    // leaves just these terms.
    const double sun_eci[3] = {rs * std::cos(ls), rs * cose * std::sin(ls), rs * sine * std::sin(ls)};
    if (trace_enabled(5)) trace_log(5, "rsun =%.3f %.3f %.3f\n", sun_eci[0], sun_eci[1], sun_eci[2]);

    // Moon: longitude, latitude and distance from the main periodic terms.
    const double l = f[0], lp = f[1], F = f[2], D = f[3];
    const double lm = (218.32 + 481267.883 * t + 6.29 * std::sin(l) - 1.27 * std::sin(l - 2.0 * D) +
                       0.66 * std::sin(2.0 * D) + 0.21 * std::sin(2.0 * l) - 0.19 * std::sin(lp) -
                       0.11 * std::sin(2.0 * F)) *
                      kDegToRad;
    const double pm = (5.13 * std::sin(F) + 0.28 * std::sin(l + F) - 0.28 * std::sin(F - l) -
                       0.17 * std::sin(F - 2.0 * D)) *
                      kDegToRad;
    // The series gives the Moon's horizontal parallax in degrees; the constant term alone,
    // 0.9508°, means a distance of about 384000 km.
    const double rm = kWgs84A / std::sin((0.9508 + 0.0518 * std::cos(l) + 0.0095 * std::cos(l - 2.0 * D) +
                                          0.0078 * std::cos(2.0 * D) + 0.0028 * std::cos(2.0 * l)) *
                                         kDegToRad);
    const double moon_eci[3] = {rm * std::cos(pm) * std::cos(lm),
                                rm * (cose * std::cos(pm) * std::sin(lm) - sine * std::sin(pm)),
                                rm * (sine * std::cos(pm) * std::sin(lm) + cose * std::sin(pm))};
    if (trace_enabled(5)) trace_log(5, "rmoon=%.3f %.3f %.3f\n", moon_eci[0], moon_eci[1], moon_eci[2]);

    double U[9], gmst_;
    // eci2ecef receives erp itself, so it gets the UTC time and not the already shifted tut. One
    // matrix serves both bodies.
    eci2ecef(tutc, erp, U, &gmst_);
    if (rsun) mat_product("NN", 3, 1, 3, 1.0, U, sun_eci, 0.0, rsun);
    if (rmoon) mat_product("NN", 3, 1, 3, 1.0, U, moon_eci, 0.0, rmoon);
    if (gmst) *gmst = gmst_;
}

// Finds the fractional wind-up from the angle between two effective dipoles, then adds the whole
// number of cycles that brings it closest to the old *phw. A fresh 0.2 after 7.4 gives floor(7.7)
// = 7, so 7.2. The degenerate cases return early and leave *phw as it was.
void windupcorr(gnss_time_t time, const double* rs, const double* rr, double* phw) {
    if (trace_enabled(4)) trace_log(4, "windupcorr: time=%s\n", time_text(time, 0));

    double ek[3], d[3];
    for (int i = 0; i < 3; ++i) d[i] = rr[i] - rs[i];
    // Adding the Earth's rotation crossed with the position turns the Earth-fixed velocity into an
    // inertial one, which defines the orbit plane.
    const double vi[3] = {rs[3] - kEarthRotation * rs[1], rs[4] + kEarthRotation * rs[0], rs[5]};
    const double r = vec_norm(d, 3), nrs = vec_norm(rs, 3);
    if (r <= 0.0 || nrs <= 0.0 || vec_norm(vi, 3) <= 0.0) return;
    for (int i = 0; i < 3; ++i) ek[i] = d[i] / r;

    // Satellite body axes: z to the Earth's centre, y across the orbit, x completing them.
    double ez[3], ey[3], ex[3], c[3];
    for (int i = 0; i < 3; ++i) ez[i] = -rs[i] / nrs;
    vec_cross3(ez, vi, c);
    if (!vec_unit3(c, ey)) return;  // velocity along the radius: no orbit plane
    vec_cross3(ey, ez, ex);

    // Receiver axes: east and north at the receiver.
    double pos[3];
    ecef_to_geodetic(rr, pos);
    const double exr[3] = {-std::sin(pos[1]), std::cos(pos[1]), 0.0};
    const double eyr[3] = {-std::sin(pos[0]) * std::cos(pos[1]), -std::sin(pos[0]) * std::sin(pos[1]),
                           std::cos(pos[0])};

    // Effective dipoles of the two antennas.
    double eks[3], ekr[3], ds[3], dr[3];
    vec_cross3(ek, ey, eks);
    vec_cross3(ek, eyr, ekr);
    const double kx = vec_dot(ek, ex, 3), kxr = vec_dot(ek, exr, 3);
    for (int i = 0; i < 3; ++i) {
        // The cross term is subtracted for the satellite and added for the receiver; the signs
        // must stay opposite.
        ds[i] = ex[i] - ek[i] * kx - eks[i];
        dr[i] = exr[i] - ek[i] * kxr + ekr[i];
    }
    double cosp = vec_dot(ds, dr, 3) / (vec_norm(ds, 3) * vec_norm(dr, 3));
    // Rounding can carry the cosine just past ±1, where acos returns NaN.
    if (cosp < -1.0) cosp = -1.0;
    if (cosp > 1.0) cosp = 1.0;
    double ph = std::acos(cosp) / 2.0 / kPi;
    double dsr[3];
    vec_cross3(ds, dr, dsr);
    // acos gives the size of the angle but not its sense; the side on which ds × dr lies along the
    // line of sight supplies the sign.
    if (vec_dot(ek, dsr, 3) < 0.0) ph = -ph;
    *phw = ph + std::floor(*phw - ph + 0.5);
}

int system_slot_index(int sys) {
    // The whole value is compared, so a mask combining several systems gives 0.
    switch (sys) {
        case SYS_GPS:
            return 1;
        case SYS_GAL:
            return 2;
        case SYS_QZS:
            return 3;
        default:
            return 0;
    }
}

int code_is_l2c(int code) { return code == 16 || code == 17 || code == 18 ? 1 : 0; }

}  // namespace korvane::clas
