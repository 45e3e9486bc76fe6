// Where the zero-difference model of a receiver is evaluated: the receiver position moved by the
// tides, its geodetic coordinates and the zenith hydrostatic delay there. The RTK and VRS-RTK
// filters start each receiver's residuals from it; the PPP filter shares the tidal step.
#pragma once

#include "clas/records/records_base.h"
#include "clas/records/records_nav.h"
#include "clas/records/records_options.h"

namespace korvane::clas {

// Adds to rr (ECEF, m) the tidal displacement that pos1-tidecorr selects, at the time of the
// first of the n observations, with the ocean-loading values of receiver rcv (0 rover, 1 base).
// rr is unchanged with the correction off or without observations.
void tide_displaced(const obs_record_t* obs, int n, const nav_data_t* nav, const proc_options_t* opt, int rcv,
                    double* rr);

struct ZdSite {
    double rr[3];   // ECEF position with the tidal displacement (m)
    double pos[3];  // its latitude, longitude (rad) and height (m)
    double zhd;     // zenith hydrostatic delay at the first observation's time (m); 0 without any
};

// The start of receiver rcv's zero-difference residuals of n observations: traces the count,
// clears y (ny values) and, unless rr is the zero vector (false), fills site from rr.
bool zd_site(const obs_record_t* obs, int n, const nav_data_t* nav, const double* rr,
             const proc_options_t* opt, int rcv, double* y, int ny, ZdSite* site);

// The level-4 trace of the model's geometry: the site, then per observation the satellite, its
// position, clock (s), azimuth and elevation (deg).
void zd_trace_geometry(const ZdSite& site, const obs_record_t* obs, int n, const double* rs,
                       const double* dts, const double* azel);

}  // namespace korvane::clas
