/*
 * Converts positions, vectors and covariances between Earth-fixed, geodetic and local axes, and
 * builds the rotation from the celestial frame to the Earth-fixed one. The local conversions take
 * their matrix from local_rotation_matrix, so a change to its layout reaches all of them. eci2ecef
 * multiplies precession, nutation, sidereal rotation and polar motion together and keeps the
 * product in the engine state, where a later call at nearly the same time finds it. The release
 * functions at the end free record arrays and zero the matching counts.
 */
#include "clas/models/frames.h"

#include <cmath>
#include <cstdlib>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/estimation/matrix.h"
#include "clas/models/nutation_iau1980.h"
#include "clas/records/constants.h"
#include "clas/records/records_nav.h"

namespace korvane::clas {

namespace {

// Frame rotations about x, y, z by a (column-major).
void rot_x(double a, double* R) {
    const double c = std::cos(a), s = std::sin(a);
    // Each group of three is a column, so the rows are (1, 0, 0), (0, c, s), (0, -s, c). This
    // turns the axes rather than the vector: with a = 90° the vector (0, 1, 0) becomes (0, 0, -1).
    const double m[9] = {1, 0, 0, 0, c, -s, 0, s, c};
    for (int i = 0; i < 9; ++i) R[i] = m[i];
}
void rot_y(double a, double* R) {
    const double c = std::cos(a), s = std::sin(a);
    const double m[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
    for (int i = 0; i < 9; ++i) R[i] = m[i];
}
void rot_z(double a, double* R) {
    const double c = std::cos(a), s = std::sin(a);
    const double m[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) R[i] = m[i];
}

// C = A·B for 3 × 3 matrices.
void mul3(const double* A, const double* B, double* C) { mat_product("NN", 3, 3, 3, 1.0, A, B, 0.0, C); }

}  // namespace

// Sums the series in units of 0.0001 arcsecond, sines for longitude and cosines for obliquity,
// with amplitudes that drift linearly in t. A sum of 10000 is thus 1 arcsecond, about 4.85e-6 rad.
// The multipliers match f by position, so f must keep the order that astro_arguments writes.
void nutation_iau1980(double t, const double* f, double* dpsi, double* deps) {
    double sum_psi = 0.0, sum_eps = 0.0;
    for (const NutationTerm& term : kNutationIau1980) {
        double arg = 0.0;
        for (int k = 0; k < 5; ++k) arg += term.mult[k] * f[k];
        sum_psi += (term.A + term.At * t) * std::sin(arg);
        sum_eps += (term.B + term.Bt * t) * std::cos(arg);
    }
    *dpsi = sum_psi * 1e-4 * kArcsecToRad;
    *deps = sum_eps * 1e-4 * kArcsecToRad;
}

// Forms P = Rz(-z)·Ry(th)·Rz(-ze), whose rightmost factor acts first on a vector. At t = 0 the
// three angles vanish and P is the identity.
void precession_iau1976(double t, double* P) {
    const double t2 = t * t, t3 = t2 * t;
    const double ze = (2306.2181 * t + 0.30188 * t2 + 0.017998 * t3) * kArcsecToRad;
    const double th = (2004.3109 * t - 0.42665 * t2 - 0.041833 * t3) * kArcsecToRad;
    const double z = (2306.2181 * t + 1.09468 * t2 + 0.018203 * t3) * kArcsecToRad;
    double Rz1[9], Ry[9], Rz2[9], R[9];
    rot_z(-z, Rz1);
    rot_y(th, Ry);
    rot_z(-ze, Rz2);
    mul3(Rz1, Ry, R);
    mul3(R, Rz2, P);
}

void ecef_to_geodetic(const double* r, double* pos) {
    const double r2 = r[0] * r[0] + r[1] * r[1];
    double z = r[2], v = kWgs84A;
    // Close to the equatorial plane z stays r[2] and v stays the semi-major axis. Skipping the
    // loop also avoids dividing by zero at the Earth's centre, where r2 + z * z is 0.
    if (std::fabs(r[2]) >= 1e-4) {
        // Moves z to the height above the point where the ellipsoid normal meets the polar axis,
        // so that z / sqrt(r2) is the tangent of the geodetic latitude. It stops once z changes by
        // less than 0.1 mm.
        for (double zk = 0.0; std::fabs(z - zk) >= 1e-4;) {
            zk = z;
            const double sinp = z / std::sqrt(r2 + z * z);
            v = kWgs84A / std::sqrt(1.0 - kWgs84E2 * sinp * sinp);
            z = r[2] + v * kWgs84E2 * sinp;
        }
    }
    // Within a micrometre of the polar axis the longitude is undefined and the quotient would blow
    // up, so the latitude is set to a pole and the longitude to 0.
    if (r2 > 1e-12) {
        pos[0] = std::atan(z / std::sqrt(r2));
        pos[1] = std::atan2(r[1], r[0]);
    } else {
        pos[0] = r[2] > 0.0 ? kPi / 2.0 : -kPi / 2.0;
        pos[1] = 0.0;
    }
    // The root is the distance along the normal from the polar axis to the point, and v is the
    // part of it up to the ellipsoid. This form also holds at the poles, where dividing by the
    // cosine of the latitude would fail.
    pos[2] = std::sqrt(r2 + z * z) - v;
}

void geodetic_to_ecef(const double* pos, double* r) {
    const double sinp = std::sin(pos[0]), cosp = std::cos(pos[0]);
    const double sinl = std::sin(pos[1]), cosl = std::cos(pos[1]);
    const double v = kWgs84A / std::sqrt(1.0 - kWgs84E2 * sinp * sinp);
    r[0] = (v + pos[2]) * cosp * cosl;
    r[1] = (v + pos[2]) * cosp * sinl;
    // Along the normal, the equatorial plane is v * (1 - e²) from the ellipsoid, not v, hence the
    // different factor for the z component.
    r[2] = (v * (1.0 - kWgs84E2) + pos[2]) * sinp;
}

void local_rotation_matrix(const double* pos, double* E) {
    const double sinp = std::sin(pos[0]), cosp = std::cos(pos[0]);
    const double sinl = std::sin(pos[1]), cosl = std::cos(pos[1]);
    // With column-major storage a row is spread at a stride of 3: E[0], E[3], E[6] are east, the
    // next three north and the last three up.
    E[0] = -sinl;
    E[3] = cosl;
    E[6] = 0.0;
    E[1] = -sinp * cosl;
    E[4] = -sinp * sinl;
    E[7] = cosp;
    E[2] = cosp * cosl;
    E[5] = cosp * sinl;
    E[8] = sinp;
}

// No origin is subtracted, so r is a difference or a direction; for a point relative to a station,
// the caller subtracts the station's ECEF position first.
void ecef_to_local(const double* pos, const double* r, double* e) {
    double E[9];
    local_rotation_matrix(pos, E);
    mat_product("NN", 3, 1, 3, 1.0, E, r, 0.0, e);
}

void local_to_ecef(const double* pos, const double* e, double* r) {
    double E[9];
    local_rotation_matrix(pos, E);
    // E is orthonormal, so its transpose is its inverse and no matrix inversion is needed.
    mat_product("TN", 3, 1, 3, 1.0, E, e, 0.0, r);
}

void ecef_cov_to_local(const double* pos, const double* P, double* Q) {
    double E[9], EP[9];
    local_rotation_matrix(pos, E);
    mat_product("NN", 3, 3, 3, 1.0, E, P, 0.0, EP);
    mat_product("NT", 3, 3, 3, 1.0, EP, E, 0.0, Q);
}

void local_cov_to_ecef(const double* pos, const double* Q, double* P) {
    double E[9], EQ[9];
    local_rotation_matrix(pos, E);
    mat_product("TN", 3, 3, 3, 1.0, E, Q, 0.0, EQ);
    mat_product("NN", 3, 3, 3, 1.0, EQ, E, 0.0, P);
}

// Splits the magnitude and puts the sign back last, so that floor does not round negative angles
// away from zero: -45.25 gives 45, then 0.25 * 60 = 15 minutes and 0 seconds, and finally -45.
void deg_to_dms(double deg, double* dms) {
    const double d = std::fabs(deg);
    dms[0] = std::floor(d);
    const double m = (d - dms[0]) * 60.0;
    dms[1] = std::floor(m);
    dms[2] = (m - dms[1]) * 60.0;
    if (deg < 0.0) dms[0] *= -1.0;
}

double dms_to_deg(const double* dms) {
    const double sign = dms[0] < 0.0 ? -1.0 : 1.0;
    return sign * (std::fabs(dms[0]) + dms[1] / 60.0 + dms[2] / 3600.0);
}

void astro_arguments(double t, double* f) {
    // Polynomial coefficients of l, l', F, D, Omega in arcseconds: constant, t, t², t³, t⁴.
    static constexpr double kCoef[5][5] = {
        {485868.249036, 1717915923.2178, 31.8792, 0.051635, -0.00024470},
        {1287104.793048, 129596581.0481, -0.5532, 0.000136, -0.00001149},
        {335779.526232, 1739527262.8478, -12.7512, -0.001037, 0.00000417},
        {1072260.703692, 1602961601.2090, -6.3706, 0.006593, -0.00003169},
        {450160.398036, -6962890.2665, 7.4722, 0.007702, -0.00005939},
    };
    const double tt[4] = {t, t * t, t * t * t, t * t * t * t};
    for (int i = 0; i < 5; ++i) {
        double a = kCoef[i][0];
        for (int k = 0; k < 4; ++k) a += kCoef[i][k + 1] * tt[k];
        // fmod keeps the sign of its dividend, so a negative angle stays negative; the sines and
        // cosines taken of it do not mind.
        f[i] = std::fmod(a * kArcsecToRad, 2.0 * kPi);
    }
}

void eci2ecef(gnss_time_t tutc, const double* erp, double* U, double* gmst) {
    FramesState& cache = engine_state().frames;
    if (trace_enabled(3)) trace_log(3, "eci2ecef: tutc=%s\n", time_text(tutc, 3));

    // Compares with the time of the last full computation, which reuse does not move, so closely
    // spaced calls cannot drift: after a computation at 0 ms, a call at 5 ms reuses it and one at
    // 20 ms computes anew. erp is not compared; new values for the same time take effect only
    // after the cache is reset.
    if (cache.eci_valid && std::fabs(time_diff_seconds(tutc, cache.eci_time)) < 0.01) {
        for (int i = 0; i < 9; ++i) U[i] = cache.eci_U[i];
        if (gmst) *gmst = cache.eci_gmst;
        return;
    }
    cache.eci_time = tutc;

    static constexpr double kJ2000[6] = {2000, 1, 1, 12, 0, 0};
    const gnss_time_t tgps = utc_to_gpst(tutc);
    // Terrestrial time is GPS time plus 19 s (to TAI) plus 32.184 s; the days are then scaled to
    // Julian centuries of 36525 days.
    const double t = (time_diff_seconds(tgps, calendar_to_time(kJ2000)) + 19.0 + 32.184) / 86400.0 / 36525.0;
    const double t2 = t * t, t3 = t2 * t;
    double f[5];
    astro_arguments(t, f);

    double R1[9], R2[9], R3[9], R[9], P[9], N[9], W[9], NP[9], RNP[9];
    precession_iau1976(t, P);
    const double eps = (84381.448 - 46.8150 * t - 0.00059 * t2 + 0.001813 * t3) * kArcsecToRad;

    // Nutation (IAU 1980).
    double dpsi, deps;
    nutation_iau1980(t, f, &dpsi, &deps);
    // Rotates from the mean equator to the ecliptic by eps, shifts along it by dpsi, and returns
    // with the true obliquity eps + deps.
    rot_x(-eps - deps, R1);
    rot_z(-dpsi, R2);
    rot_x(eps, R3);
    mul3(R1, R2, R);
    mul3(R, R3, N);

    // Greenwich apparent sidereal time with the equation of the equinoxes.
    const double gmst_ = utc_to_gmst(tutc, erp[2]);
    const double gast = gmst_ + dpsi * std::cos(eps) +
                        (0.00264 * std::sin(f[4]) + 0.000063 * std::sin(2.0 * f[4])) * kArcsecToRad;
    double Rg[9];
    rot_z(gast, Rg);

    // Polar motion.
    rot_y(-erp[0], R1);
    // R1 and R2 are reused as scratch here, which is possible because N has already been formed
    // from them.
    rot_x(-erp[1], R2);
    mul3(R1, R2, W);

    // Builds U = W·Rg·N·P, so a celestial vector goes through precession, nutation, Earth rotation
    // and polar motion in that order. The factors do not commute.
    mul3(N, P, NP);
    mul3(Rg, NP, RNP);
    mul3(W, RNP, U);

    for (int i = 0; i < 9; ++i) cache.eci_U[i] = U[i];
    cache.eci_gmst = gmst_;
    cache.eci_valid = true;
    if (gmst) *gmst = gmst_;

    if (trace_enabled(5)) {
        trace_log(5, "gmst=%.12f gast=%.12f\n", gmst_, gast);
        trace_log(5, "P=\n");
        trace_matrix(5, P, 3, 3, 15, 12);
        trace_log(5, "N=\n");
        trace_matrix(5, N, 3, 3, 15, 12);
        trace_log(5, "W=\n");
        trace_matrix(5, W, 3, 3, 15, 12);
        trace_log(5, "U=\n");
        trace_matrix(5, U, 3, 3, 15, 12);
    }
}

// A second call is harmless, since the pointer is null by then and free accepts null.
void obs_free(obs_set_t* obs) {
    std::free(obs->data);
    obs->data = nullptr;
    obs->n = obs->nmax = 0;
}

// Tests every bit of opt on its own, so values can be combined: 1 | 64 releases eph and tec and
// leaves the rest. The nav_data_t itself still belongs to the caller.
void nav_free(nav_data_t* nav, int opt) {
    if (opt & 1) {
        std::free(nav->eph);
        nav->eph = nullptr;
        nav->n = nav->nmax = 0;
    }
    if (opt & 2) {
        std::free(nav->geph);
        nav->geph = nullptr;
        nav->ng = nav->ngmax = 0;
    }
    if (opt & 4) {
        std::free(nav->seph);
        nav->seph = nullptr;
        nav->ns = nav->nsmax = 0;
    }
    if (opt & 8) {
        std::free(nav->peph);
        nav->peph = nullptr;
        nav->ne = nav->nemax = 0;
    }
    if (opt & 16) {
        std::free(nav->pclk);
        nav->pclk = nullptr;
        nav->nc = nav->ncmax = 0;
    }
    if (opt & 32) nav->na = nav->namax = 0;
    if (opt & 64) {
        // Each map owns its grids; releasing only the array would lose them.
        for (int i = 0; i < nav->nt; ++i) {
            std::free(nav->tec[i].data);
            std::free(nav->tec[i].rms);
        }
        std::free(nav->tec);
        nav->tec = nullptr;
        nav->nt = nav->ntmax = 0;
    }
}

}  // namespace korvane::clas
