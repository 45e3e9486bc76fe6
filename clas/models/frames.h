// Coordinate frames: ECEF, geodetic and local east/north/up positions and covariances on the
// WGS 84 ellipsoid, degree-minute-second forms, and the celestial-to-terrestrial rotation
// (precession, nutation, Earth rotation, polar motion) that the Sun and Moon model needs.
//
// Geodetic positions are {latitude (rad), longitude (rad), height (m)}; 3 × 3 matrices are
// column-major. The local rotation matrix E has the rows east, north, up.
#pragma once

#include "clas/records/records_base.h"

namespace korvane::clas {

inline constexpr double kWgs84A = 6378137.0;               // semi-major axis, m
inline constexpr double kWgs84E2 = 0.0066943799901413165;  // first eccentricity squared
inline constexpr double kArcsecToRad = 3.14159265358979323846 / 180.0 / 3600.0;

// A position at the Earth's centre gives (-pi/2, 0, -a).
void ecef_to_geodetic(const double* r, double* pos);
void geodetic_to_ecef(const double* pos, double* r);

void local_rotation_matrix(const double* pos, double* E);
void ecef_to_local(const double* pos, const double* r, double* e);      // e = E·r
void local_to_ecef(const double* pos, const double* e, double* r);      // r = Eᵀ·e
void ecef_cov_to_local(const double* pos, const double* P, double* Q);  // Q = E·P·Eᵀ
void local_cov_to_ecef(const double* pos, const double* Q, double* P);  // P = Eᵀ·Q·E

// {degrees (with the sign), minutes, seconds}, neither rounded nor carried: the writers that
// print them do that. An angle between -1° and 0° gives a negative zero in the degrees.
void deg_to_dms(double deg, double* dms);
// The sign of the degrees (a negative zero counts as positive) applies to the whole angle.
double dms_to_deg(const double* dms);

// The Delaunay arguments l, l', F, D, Omega (rad, within (-2pi, 2pi)) at t Julian centuries
// of terrestrial time since J2000.
void astro_arguments(double t, double* f);

// Precession matrix (IAU 1976) from J2000 to the mean equator and equinox of date at t Julian
// centuries of terrestrial time since J2000.
void precession_iau1976(double t, double* P);

// Nutation in longitude and obliquity (rad) by the IAU 1980 series for the fundamental
// arguments f (those of astro_arguments) at t Julian centuries since J2000.
void nutation_iau1980(double t, const double* f, double* dpsi, double* deps);

// The rotation U from the celestial frame to ECEF at a UTC time, with erp = {xp (rad),
// yp (rad), UT1 - UTC (s)}, and when gmst is given the Greenwich mean sidereal time (rad).
// A call within 10 ms of the last full computation returns that computation's result.
void eci2ecef(gnss_time_t tutc, const double* erp, double* U, double* gmst);

// Releases the record array of an observation set; the set becomes empty.
void obs_free(obs_set_t* obs);

// Releases the arrays of the navigation data selected by opt: 1 eph, 2 geph, 4 seph, 8 peph,
// 16 pclk, 32 alm (counts only: almanacs are kept in place), 64 tec (with the grids of its first
// nt maps); each becomes empty. Everything was allocated with malloc.
struct nav_data_t;
void nav_free(nav_data_t* nav, int opt);

}  // namespace korvane::clas
