// Ionospheric and tropospheric delay models and their elevation mappings: the broadcast
// (Klobuchar) ionosphere, the single-layer mapping and pierce point, Saastamoinen with a
// standard atmosphere, the MOPS meteorology and zenith delays, and the Niell mapping functions.
// Angles are radians; positions are geodetic {latitude, longitude, ellipsoidal height (m)};
// azel is {azimuth, elevation}; times are GPS time. None of them keeps state.
#pragma once

#include "clas/records/records_base.h"

namespace korvane::clas {

// L1 slant ionospheric delay (m) of the broadcast model; all-zero parameters (alpha 0-3,
// beta 0-3) select the built-in defaults.
double klobuchar_delay(gnss_time_t t, const double* ion, const double* pos, const double* azel);

// Slant factor of a single ionospheric layer 350 km above the ellipsoid (1 above the layer).
double iono_mapping_factor(const double* pos, const double* azel);

// Pierce point {latitude, longitude, height (km)} of the line of sight through a layer hion km
// above a sphere of radius re km; returns the slant factor.
double iono_pierce_point(const double* pos, const double* azel, double re, double hion, double* posp);

// Slant tropospheric delay (m), Saastamoinen with a standard atmosphere; humi is the relative
// humidity 0-1. The time is not used.
double trop_delay_model(gnss_time_t time, const double* pos, const double* azel, double humi);

// The MOPS average and seasonal meteorological table, rows at latitudes 15, 30, 45, 60 and 75
// degrees, columns pressure (hPa), temperature (K), water-vapour pressure (hPa), temperature
// lapse rate (K/m) and water-vapour lapse rate.
struct MopsMetRow {
    double value[5];
};
extern const MopsMetRow kMopsMetAverage[5];
extern const MopsMetRow kMopsMetSeasonal[5];
// Average minus seasonal variation times cos(2 pi (doy - dmin) / 365.25) at latitude latd
// (degrees, used as given): the 15-degree row at or below 15, the 75-degree row at or above 75,
// linear in between. out = {P, T, e, beta, lambda}.
void mops_met_interpolate(double latd, double doy, double dmin, double* out);

// Met parameters at latitude lat (rad) on a fractional day of year; 0, or 1 when the latitude
// is not a number.
int mops_met_params(double lat, double doy, double* pres, double* temp, double* wvp, double* beta,
                    double* lambda);
// Zenith hydrostatic and wet delays (m) at the ellipsoidal height hgt over a geoid of height
// geoid_hgt; 0 on success, 1 when the met parameters fail.
int mops_trop_delay(gnss_time_t time, double lat, double hgt, double geoid_hgt, double* zhd, double* zwd);

// Hydrostatic mapping factor; mapfw (may be null) gets the wet one. 0 outside -1000..20000 m.
double tropmapf(gnss_time_t time, const double* pos, const double* azel, double* mapfw);
double niell_mapping(gnss_time_t time, const double* pos, const double* azel, double* mapfw);

// Slant wet delay (m) from the troposphere states of a filter: the zenith wet delay xt[0] and,
// when gradients is set, the north and east gradients xt[1] and xt[2] (they act above the horizon
// only). dtdx gets the partials by the three states, 0 for the gradients without them.
double slant_wet_delay(gnss_time_t time, const double* pos, const double* azel, bool gradients,
                       const double* xt, double* dtdx);

}  // namespace korvane::clas
