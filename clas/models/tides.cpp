/*
 * Computes how far tides move a ground station, as an ECEF offset in metres. tidedisp derives the
 * site's angles and local axes once, then adds up the solid earth tide, ocean loading and the pole
 * tide as the option asks. The solid tide works directly in ECEF, while the other two give east,
 * north and up and are rotated before they are added. Ocean loading comes either from one
 * station's BLQ values or from CLAS grid points combined at the rover. Solid tides take UTC; the
 * other parts take UT1, formed from the earth rotation parameters.
 */
#include "clas/models/tides.h"

#include <cmath>

#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/estimation/matrix.h"
#include "clas/models/earth_rotation.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "clas/records/constants.h"

namespace korvane::clas {
namespace {

constexpr double kGmEarth = 3.986004415e14;  // m³/s²
constexpr double kGmSun = 1.327124e20;
constexpr double kGmMoon = 4.902801e12;
constexpr double kEarthRadius = 6378137.0;          // m
// Dividing radians by this gives arc seconds, the unit the pole tide formulas work in.
constexpr double kArcSecond = 4.84813681109536e-6;  // rad
constexpr double kMeanPoleSwitchDays = 3653.0;      // the cubic mean pole holds until 2010-01-01

// Site angles (geocentric latitude, longitude) and the ECEF-to-local rotation at them.
struct Site {
    double pos[2];
    // Stored by columns, so the up axis is elements 2, 5 and 8 and the north axis 1, 4 and 7.
    double E[9];  // rows east, north, up
};

// The rows of E are orthonormal, so its transpose turns east, north, up back into ECEF. The result
// is added to dr, not assigned.
void add_local(const Site& site, const double* denu, double* dr) {
    double d[3];
    mat_product("TN", 3, 1, 3, 1.0, site.E, denu, 0.0, d);
    for (int i = 0; i < 3; i++) dr[i] += d[i];
}

// Degree-2 and degree-3 displacement by one body (Sun or Moon), ECEF.
void tide_pl(const double* eu, const double* rp, double GMp, const double* pos, double* dr) {
    trace_log(4, "tide_pl : pos=%.3f %.3f\n", pos[0] * kRadToDeg, pos[1] * kRadToDeg);
    const double r = vec_norm(rp, 3);
    // dr is left untouched here, so the caller has to set it to zero beforehand.
    if (r <= 0.0) return;
    double ep[3];
    for (int i = 0; i < 3; i++) ep[i] = rp[i] / r;

    // The scale of the degree-2 tide in metres. For the Moon at 3.844e8 m it is about 0.0123 *
    // 29.1 = 0.36 m, and K3 below is smaller by Earth radius over distance, about 6 mm.
    const double K2 =
        GMp / kGmEarth * kEarthRadius * kEarthRadius * kEarthRadius * kEarthRadius / (r * r * r);
    const double K3 = K2 * kEarthRadius / r;
    const double latp = std::asin(ep[2]), lonp = std::atan2(ep[1], ep[0]);
    const double cosp = std::cos(latp), cosl = std::cos(pos[0]), sinl = std::sin(pos[0]);

    // p runs from -0.5 at the equator to 1 at the poles, so H2 moves from 0.6081 to 0.6072.
    const double p = (3.0 * sinl * sinl - 1.0) / 2.0;
    const double H2 = 0.6078 - 0.0006 * p;
    const double L2 = 0.0847 + 0.0002 * p;
    // Cosine of the angle between the body and the site's vertical.
    const double a = vec_dot(ep, eu, 3);
    // The horizontal pull points along ep - a * eu. Its ep part is dp, and its eu part is the last
    // term of du. With the body overhead (a = 1) the two cancel and K2 * H2 remains, about 0.22 m
    // for the Moon.
    const double dp = K2 * 3.0 * L2 * a;
    const double du = K2 * (H2 * (1.5 * a * a - 0.5) - 3.0 * L2 * a * a);

    const double H3 = 0.292, L3 = 0.015;
    // The degree-3 part is split between ep and eu in the same way.
    const double dp3 = K3 * L3 * (7.5 * a * a - 1.5);
    const double du3 = K3 * (H3 * (2.5 * a * a * a - 1.5 * a) - L3 * (7.5 * a * a - 1.5) * a);

    // Out-of-phase radial terms of the diurnal and semidiurnal bands.
    const double dl = pos[1] - lonp;
    const double du_out =
        3.0 / 4.0 * 0.0025 * K2 * std::sin(2.0 * latp) * std::sin(2.0 * pos[0]) * std::sin(dl) +
        3.0 / 4.0 * 0.0022 * K2 * cosp * cosp * cosl * cosl * std::sin(2.0 * dl);

    // This assigns rather than adds, so the Sun and the Moon need separate output arrays.
    for (int i = 0; i < 3; i++) dr[i] = (dp + dp3) * ep[i] + (du + du3 + du_out) * eu[i];
    trace_log(5, "tide_pl : dr=%.3f %.3f %.3f\n", dr[0], dr[1], dr[2]);
}

void tide_solid(gnss_time_t tutc, const double* erpv, const Site& site, double* dr) {
    trace_log(3, "tide_solid: pos=%.3f %.3f flag=%d\n", site.pos[0] * kRadToDeg, site.pos[1] * kRadToDeg, 1);
    double rsun[3], rmoon[3], gmst;
    sunmoonpos(tutc, erpv, rsun, rmoon, &gmst);
    const double eu[3] = {site.E[2], site.E[5], site.E[8]};
    const double en[3] = {site.E[1], site.E[4], site.E[7]};
    // The zeros count when tide_pl returns early for a body at distance 0.
    double drs[3] = {0.0, 0.0, 0.0}, drm[3] = {0.0, 0.0, 0.0};
    tide_pl(eu, rsun, kGmSun, site.pos, drs);
    tide_pl(eu, rmoon, kGmMoon, site.pos, drm);
    const double lat = site.pos[0], lon = site.pos[1];
    double d[3];
    for (int i = 0; i < 3; i++) d[i] = drs[i] + drm[i];
    // Step-2 correction of the K1 frequency, radial only.
    const double du_k1 = -0.012 * std::sin(2.0 * lat) * std::sin(gmst + lon);
    for (int i = 0; i < 3; i++) d[i] += du_k1 * eu[i];
    // The permanent tide is part of the conventional site positions: take it out again.
    const double sinl = std::sin(lat);
    // Up is -0.0598 m at the equator and +0.1196 m at the poles; north peaks at 0.0247 m at 45
    // degrees latitude.
    const double du_perm = 0.1196 * (1.5 * sinl * sinl - 0.5);
    const double dn_perm = 0.0247 * std::sin(2.0 * lat);
    for (int i = 0; i < 3; i++) d[i] += du_perm * eu[i] + dn_perm * en[i];
    trace_log(5, "tide_solid: dr=%.3f %.3f %.3f\n", d[0], d[1], d[2]);
    for (int i = 0; i < 3; i++) dr[i] += d[i];
}

// Ocean loading east, north, up (m) from one set of 66 BLQ values at UT1 time tut.
void tide_oload(gnss_time_t tut, const double* odisp, double* denu) {
    struct Constituent {
        // Multiplied by the seconds since midnight UT1, while h0, s0 and p0 weight the three
        // angles computed for midnight.
        double freq;  // rad/s
        int h0, s0, p0;
        double offset;  // cycles
    };
    // The order must match the 11 columns of a BLQ row, because the loop below uses one index for
    // both.
    static const Constituent args[11] = {
        {1.40519e-4, 2, -2, 0, 0.00},   // M2
        {1.45444e-4, 0, 0, 0, 0.00},    // S2
        {1.37880e-4, 2, -3, 1, 0.00},   // N2
        {1.45842e-4, 2, 0, 0, 0.00},    // K2
        {0.72921e-4, 1, 0, 0, 0.25},    // K1
        {0.67598e-4, 1, -2, 0, -0.25},  // O1
        {0.72523e-4, -1, 0, 0, -0.25},  // P1
        {0.64959e-4, 1, -3, 1, -0.25},  // Q1
        {0.53234e-5, 0, 2, 0, 0.00},    // Mf
        {0.26392e-5, 0, 1, -1, 0.00},   // Mm
        {0.03982e-5, 2, 0, 0, 0.00},    // Ssa
    };
    static const double ep1975[6] = {1975, 1, 1, 0, 0, 0};
    trace_log(3, "tide_oload:\n");
    double ep[6];
    time_to_calendar(tut, ep);
    const double fday = ep[3] * 3600.0 + ep[4] * 60.0 + ep[5];
    // The time of day is already in fday, so clearing it leaves midnight for the day count.
    ep[3] = ep[4] = ep[5] = 0.0;
    // The + 1.0 makes 1975-01-01 day 1.
    const double days = time_diff_seconds(calendar_to_time(ep), calendar_to_time(ep1975)) / 86400.0 + 1.0;
    // Time in Julian centuries of 36525 days. For 1975-01-01 it comes to about 0.75, so the count
    // starts near 1900.
    const double t = (27392.500528 + 1.000000035 * days) / 36525.0;
    const double t2 = t * t, t3 = t2 * t;
    const double H0 = (279.69668 + 36000.768930485 * t + 3.03e-4 * t2) * kDegToRad;
    const double S0 = (270.434358 + 481267.88314137 * t - 0.001133 * t2 + 1.9e-6 * t3) * kDegToRad;
    const double P0 = (334.329653 + 4069.0340329577 * t - 0.010325 * t2 - 1.2e-5 * t3) * kDegToRad;

    double dp[3] = {0.0, 0.0, 0.0};  // up, west, south
    for (int i = 0; i < 11; i++) {
        const Constituent& c = args[i];
        const double ang = c.freq * fday + c.h0 * H0 + c.s0 * S0 + c.p0 * P0 + c.offset * 2.0 * kPi;
        // Each constituent has three amplitudes followed by three phases in degrees. For K1 (i =
        // 4) the up amplitude is odisp[24] and its phase odisp[27].
        for (int j = 0; j < 3; j++)
            dp[j] += odisp[j + i * 6] * std::cos(ang - odisp[j + 3 + i * 6] * kDegToRad);
    }
    // BLQ rows count west and south as positive, hence the two sign changes.
    denu[0] = -dp[1];
    denu[1] = -dp[2];
    denu[2] = dp[0];
    trace_log(5, "tide_oload: denu=%.3f %.3f %.3f\n", denu[0], denu[1], denu[2]);
}

// Ocean loading at the rover from the selected CLAS grid points.
void tide_oload_grid(gnss_time_t tut, const blq_grid_t* grid, int npoints, const int* index,
                     const double* Gmat, const double* dgrid, const double* weight, double* denu) {
    // Zero comes first so that each early return below means no ocean loading.
    denu[0] = denu[1] = denu[2] = 0.0;
    if (!grid || npoints <= 0 || npoints > 4) return;
    double point[4][3];
    for (int k = 0; k < npoints; k++) {
        const int g = index[k];
        // One index outside the table drops the whole sum; leaving out a single point would
        // distort the interpolation.
        if (g < 0 || g >= CLAS_GRID_POINTS) return;
        tide_oload(tut, grid->odisp[g], point[k]);
        trace_log(5, "tide_oload: grid%d index=%d denu=%.3f %.3f %.3f\n", k + 1, g, point[k][0], point[k][1],
                  point[k][2]);
    }
    // With four points, Gmat turns their values into four coefficients, and dgrid evaluates them
    // at the rover, one component at a time. Four points without both arrays fall through to the
    // weighted sum.
    if (npoints == 4 && Gmat && dgrid) {
        for (int c = 0; c < 3; c++) {
            const double values[4] = {point[0][c], point[1][c], point[2][c], point[3][c]};
            double coef[4];
            mat_product("NN", 4, 1, 4, 1.0, Gmat, values, 0.0, coef);
            denu[c] = vec_dot(dgrid, coef, 4);
        }
        trace_log(5, "tide_oload: Bilinear denu[%.1f]=%.3f %.3f %.3f\n", time_to_gps_week(tut, nullptr),
                  denu[0], denu[1], denu[2]);
        return;
    }
    for (int k = 0; k < npoints; k++) {
        // The weights are applied as given and not normalised, so they have to add up to 1 for a
        // true mean.
        for (int c = 0; c < 3; c++) denu[c] += weight[k] * point[k][c];
    }
}

void tide_pole(gnss_time_t tut, const Site& site, const double* erpv, double* denu) {
    static const double ep2000[6] = {2000, 1, 1, 0, 0, 0};
    trace_log(3, "tide_pole: pos=%.3f %.3f\n", site.pos[0] * kRadToDeg, site.pos[1] * kRadToDeg);
    // Years of 365.25 days since 2000-01-01.
    const double y = time_diff_seconds(tut, calendar_to_time(ep2000)) / 86400.0 / 365.25;
    double xp_bar, yp_bar;  // mean pole (mas)
    // The limit is 3653 / 365.25, about 10.001 years. At y = 20 the linear branch gives 175.8 and
    // 346.3 mas.
    if (y < kMeanPoleSwitchDays / 365.25) {
        const double y2 = y * y, y3 = y2 * y;
        xp_bar = 55.974 + 1.8243 * y + 0.18413 * y2 + 0.007024 * y3;
        yp_bar = 346.346 + 1.7896 * y - 0.10729 * y2 - 0.000908 * y3;
    } else {
        xp_bar = 23.513 + 7.6141 * y;
        yp_bar = 358.891 - 0.6287 * y;
    }
    // Pole position less mean pole, both in arc seconds; m2 is the same difference for the second
    // coordinate with its sign reversed.
    const double m1 = erpv[0] / kArcSecond - xp_bar * 1e-3;  // arc seconds
    const double m2 = -erpv[1] / kArcSecond + yp_bar * 1e-3;
    const double lat = site.pos[0], lon = site.pos[1];
    const double cosl = std::cos(lon), sinl = std::sin(lon);
    // Results are in metres. With m1 = 0.1, m2 = 0, latitude 45 degrees and longitude 0, up is
    // -3.3 mm and north is zero.
    denu[0] = 9e-3 * std::sin(lat) * (m1 * sinl - m2 * cosl);
    denu[1] = -9e-3 * std::cos(2.0 * lat) * (m1 * cosl + m2 * sinl);
    denu[2] = -33e-3 * std::sin(2.0 * lat) * (m1 * cosl + m2 * sinl);
    trace_log(5, "tide_pole : denu=%.3f %.3f %.3f\n", denu[0], denu[1], denu[2]);
}

}  // namespace

void tidedisp(gnss_time_t tutc, const double* rr, int opt, const erp_table_t* erp, const double* odisp,
              const blq_grid_t* grid, int /*network*/, int npoints, const int* index, const double* Gmat,
              const double* dgrid, const double* weight, double* dr) {
    if (trace_enabled(3)) trace_log(3, "tidedisp: tutc=%s\n", time_text(tutc, 0));
    // Without an ERP table these zeros stay, so UT1 is taken equal to UTC.
    double erpv[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    if (erp) geterp(erp, utc_to_gpst(tutc), erpv);
    const gnss_time_t tut = time_add_seconds(tutc, erpv[2]);

    // dr is cleared before the checks, so a zero position or an option out of range yields no
    // displacement.
    dr[0] = dr[1] = dr[2] = 0.0;
    const double r = vec_norm(rr, 3);
    if (r <= 0.0) return;
    if (opt < TIDE_SOLID || opt > TIDE_SOLID_CLASGRID_POLE) return;

    Site site;
    // This latitude is geocentric, measured from the Earth's centre, not the ellipsoidal one.
    site.pos[0] = std::asin(rr[2] / r);
    site.pos[1] = std::atan2(rr[1], rr[0]);
    const double pos3[3] = {site.pos[0], site.pos[1], 0.0};
    local_rotation_matrix(pos3, site.E);

    // Solid tides apply to every accepted option; the branches below add to them.
    tide_solid(tutc, erpv, site, dr);
    double denu[3];
    if (opt == TIDE_SOLID_OTL_POLE) {
        // Null odisp leaves out ocean loading alone, and the pole tide is still added.
        if (odisp) {
            tide_oload(tut, odisp, denu);
            double d[3];
            mat_product("TN", 3, 1, 3, 1.0, site.E, denu, 0.0, d);
            for (int i = 0; i < 3; i++) dr[i] += d[i];
            trace_log(5, "ocean tide loading erp, %.1f, %.6f, %.6f, %.6f\n", time_to_gps_week(tutc, nullptr),
                      d[0], d[1], d[2]);
        }
        tide_pole(tut, site, erpv, denu);
        add_local(site, denu, dr);
    } else if (opt == TIDE_SOLID_CLASGRID_POLE) {
        tide_pole(tut, site, erpv, denu);
        add_local(site, denu, dr);
        // denu is reused here, which works because the pole tide has already been added to dr and
        // this call sets all three values anew.
        tide_oload_grid(tut, grid, npoints, index, Gmat, dgrid, weight, denu);
        double d[3];
        mat_product("TN", 3, 1, 3, 1.0, site.E, denu, 0.0, d);
        for (int i = 0; i < 3; i++) dr[i] += d[i];
        trace_log(5, "ocean tide loading(clasgrid), %.1f, %.6f, %.6f, %.6f\n",
                  time_to_gps_week(tutc, nullptr), d[0], d[1], d[2]);
    }
    trace_log(5, "tidedisp: dr=%.3f %.3f %.3f\n", dr[0], dr[1], dr[2]);
}

}  // namespace korvane::clas
