// Geometric building blocks of the filters' residuals: carrier wavelengths, the satellite-
// receiver range with the Earth-rotation term, the relativistic path delay, azimuth and
// elevation, dilutions of precision, the Sun and Moon, and the carrier-phase wind-up.
// Positions are ECEF metres, angles radians.
#pragma once

#include "clas/records/constants.h"
#include "clas/records/records_base.h"

namespace korvane::clas {

inline constexpr double kEarthRotation = 7.2921151467e-5;  // rad/s

// Wavelength (m) of frequency slot 0-5 (frequency number - 1); 0 for any other slot. The
// satellite is not used: every satellite of these systems shares the carriers.
double wavelength_of_freq(int sat, int slot);

// Range (m) with the Earth-rotation correction and the unit vector e from receiver to
// satellite; -1 with e untouched when the satellite lies inside the Earth's radius.
double geometric_range(const double* rs, const double* rr, double* e);

// Relativistic (Shapiro) path delay, m.
double shapiro_delay(const double* rs, const double* rr);

// Elevation of the line of sight e seen from the geodetic position pos; azel (may be null)
// gets {azimuth in [0, 2pi), elevation}. A height at or below -a gives elevation pi/2.
double azimuth_elevation(const double* pos, const double* e, double* azel);

// GDOP, PDOP, HDOP, VDOP of the first n (at most 81) azimuth/elevation pairs at or above the
// mask and above the horizon; all 0 with fewer than 4 such satellites or a singular geometry.
void dop_compute(int n, const double* azel, double elmin, double* dop);

// Sun and Moon positions (ECEF, m) and the Greenwich mean sidereal time (rad) at a UTC time;
// erp = {xp, yp, UT1 - UTC (s)}. Each output may be null.
void sunmoonpos(gnss_time_t tutc, const double* erp, double* rsun, double* rmoon, double* gmst);

// Carrier-phase wind-up (cycles) of a satellite (rs = position and velocity) seen from rr,
// kept within half a cycle of the previous value in *phw (start it at 0).
void windupcorr(gnss_time_t time, const double* rs, const double* rr, double* phw);

// 1 GPS, 2 Galileo, 3 QZSS, 0 for any other system code.
int system_slot_index(int sys);

// 1 for the L2C codes "2S", "2L", "2X", else 0.
int code_is_l2c(int code);

}  // namespace korvane::clas
