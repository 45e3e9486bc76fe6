// Broadcast ephemerides: selection by age, satellite clocks, the Keplerian, GLONASS, SBAS GEO
// and almanac orbit models, accuracy indexes, and the per-epoch satellite positions the
// filters start from. Positions are ECEF metres, clocks seconds, variances m².
#pragma once

#include "clas/records/records.h"

namespace korvane::clas {

// Ephemeris options (pos1-sateph).
constexpr int EPHOPT_BRDC = 0, EPHOPT_PREC = 1, EPHOPT_SBAS = 2, EPHOPT_SSRAPC = 3, EPHOPT_SSRCOM = 4,
              EPHOPT_LEX = 5;
// Largest number of observations satposs computes in one call.
constexpr int SATPOSS_MAX_OBS = 3072;

// Selection at teph: the nearest record within the system's age window (iode < 0; on equal
// distance the later record), or the first record with that IODE within the window.
const broadcast_eph_t* seleph(gnss_time_t teph, int sat, int iode, const nav_data_t* nav);
const glonass_eph_t* selgeph(gnss_time_t teph, int sat, int iode, const nav_data_t* nav);
const sbas_eph_t* selseph(gnss_time_t teph, int sat, const nav_data_t* nav);

// Broadcast clock bias at time with the ephemeris selected at teph; 1 on success.
int ephclk(gnss_time_t time, gnss_time_t teph, int sat, const nav_data_t* nav, double* dts);
double eph2clk(gnss_time_t time, const broadcast_eph_t* eph);
double geph2clk(gnss_time_t time, const glonass_eph_t* geph);
double seph2clk(gnss_time_t time, const sbas_eph_t* seph);

// Orbit models: position (3), clock bias and variance at time. eph2pos returns 0 when the
// Kepler equation did not converge (outputs untouched), 1 otherwise (A <= 0 gives zeros).
int eph2pos(gnss_time_t time, const broadcast_eph_t* eph, double* rs, double* dts, double* var);
// The same with the system and PRN given, for records whose satellite has no index here.
int eph2pos_sys(gnss_time_t time, const broadcast_eph_t* eph, int sys, int prn, double* rs, double* dts,
                double* var);
void geph2pos(gnss_time_t time, const glonass_eph_t* geph, double* rs, double* dts, double* var);
void seph2pos(gnss_time_t time, const sbas_eph_t* seph, double* rs, double* dts, double* var);
void alm2pos(gnss_time_t time, const almanac_t* alm, double* rs, double* dts);

// URA / SISA index to variance (m²), and accuracy (m) to index.
double var_uraeph(int ura, int sys);
int ura_index(double value, int sys);

// Position and velocity (6), clock bias and drift (2), variance and health; 1 on success.
int ephpos(gnss_time_t time, gnss_time_t teph, int sat, const nav_data_t* nav, int iode, double* rs,
           double* dts, double* var, int* svh);
int satpos(gnss_time_t time, gnss_time_t teph, int sat, int ephopt, const nav_data_t* nav, double* rs,
           double* dts, double* var, int* svh);
// Every observation's satellite at its transmission time: rs 6 per observation, dts 2, var
// and svh one each. Observations past SATPOSS_MAX_OBS keep cleared outputs.
void satposs(gnss_time_t teph, const obs_record_t* obs, int n, const nav_data_t* nav, int ephopt, double* rs,
             double* dts, double* var, int* svh);

// Precise orbit (degree-10 interpolation over 11 epochs) and clock (linear) of a satellite;
// variances may be null. 0 when the products do not cover the time.
int pephpos(gnss_time_t time, int sat, const nav_data_t* nav, double* rs, double* dts, double* vare,
            double* varc);
int pephclk(gnss_time_t time, int sat, const nav_data_t* nav, double* dts, double* varc);

// Ionosphere-free satellite antenna phase-centre offset (ECEF, m) of a satellite at rs, from
// its antenna record's first two frequencies and the Sun's direction; 0 without a record.
void satantoff(gnss_time_t time, const double* rs, int sat, const nav_data_t* nav, double* dant);

// Correction models this file dispatches to and that other areas provide: each returns 1 on
// success and 0 while its data are missing.
int peph2pos(gnss_time_t time, int sat, const nav_data_t* nav, int opt, double* rs, double* dts, double* var);
int satpos_ssr(gnss_time_t time, gnss_time_t teph, int sat, const nav_data_t* nav, int opt, double* rs,
               double* dts, double* var, int* svh);
int sbssatcorr(gnss_time_t time, int sat, const nav_data_t* nav, double* rs, double* dts, double* var);
int lexsatpos(gnss_time_t time, int sat, const nav_data_t* nav, double* rs, double* dts, double* var,
              int* svh);

}  // namespace korvane::clas
