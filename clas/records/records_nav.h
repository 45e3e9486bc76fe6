// Navigation data: ephemerides, SSR corrections, antenna and ocean-loading models, IONEX,
// bias, precise, LEX, SBAS and STEC records, and the navigation data record that holds them.
// Units: metres (ECEF), seconds, radians unless a field says otherwise.
#pragma once

#include "clas/records/records_base.h"

namespace korvane::clas {

// ---- Antenna phase-centre data -------------------------------------------------------------

// One antenna model. Frequencies 0-2 are the engine's L1, L2 and L5 slots.
struct pcv_record_t {
    int sat;                     // satellite index; 0 for a receiver antenna
    char type[64];               // antenna type
    char code[64];               // serial number or satellite code
    gnss_time_t ts, te;          // valid from / until; a zero time is no bound
    double off[FREQ_SLOTS][3];   // phase-centre offset (receiver e/n/u, satellite body frame)
    double var[FREQ_SLOTS][19];  // variation by zenith (5 deg steps) or nadir (1 deg steps)
};

// Antenna models read from a file; grows by 256 records when full.
struct pcv_list_t {
    int n;
    int nmax;
    pcv_record_t* pcv;
};

// ---- Ocean loading and Earth orientation -----------------------------------------------------

// One BLQ block: 6 rows (3 amplitude, 3 phase) by 11 constituents, value j of row i at i + 6 j.
constexpr int BLQ_VALUES = 6 * 11;

// The ocean-loading grid table of one CLAS network.
struct blq_grid_t {
    int n;                            // records read
    double pos[CLAS_GRID_POINTS][2];  // latitude, longitude as written
    double odisp[CLAS_GRID_POINTS][BLQ_VALUES];
};

struct erp_record_t {
    double mjd;       // modified Julian date
    double xp, yp;    // pole (rad)
    double xpr, ypr;  // pole rates (rad/day)
    double ut1_utc;   // s
    double lod;       // length of day (s/day)
};

struct erp_table_t {
    int n;
    int nmax;
    erp_record_t* data;  // sorted by date as read
};

// ---- Broadcast ephemerides and almanac -------------------------------------------------------

struct broadcast_eph_t {
    int sat;   // satellite index; 0 = empty slot
    int iode;  // IODE (Galileo IODnav, BeiDou AODE); -1 in an empty slot
    int iodc;
    int sva;   // URA index (Galileo SISA index)
    int svh;   // health bits as broadcast
    int week;  // full week of toe
    int code;  // GPS L2 code flags / Galileo data source
    int flag;  // GPS L2 P data flag
    gnss_time_t toe, toc, ttr;
    double A, e, i0, OMG0, omg, M0, deln, OMGd, idot;
    double crc, crs, cuc, cus, cic, cis;
    double toes;  // toe in seconds of week
    double fit;   // fit interval (hours)
    double f0, f1, f2;
    double tgd[6];  // group delays (s)
};

struct glonass_eph_t {
    int sat, iode, frq, svh, sva, age;
    gnss_time_t toe, tof;
    double pos[3], vel[3], acc[3];  // PZ-90 ECEF
    double taun, gamn, dtaun;
};

struct sbas_eph_t {
    int sat;
    gnss_time_t t0, tof;
    int sva, svh;
    double pos[3], vel[3], acc[3];
    double af0, af1;
};

struct almanac_t {
    int sat;
    int svh;
    int svconf;  // A-S / configuration code
    int week;    // almanac week; 0 = not yet known
    gnss_time_t toa;
    double A, e, i0, OMG0, omg, M0, OMGd;
    double toas;  // reference time within the week (s)
    double f0, f1;
};

// ---- SSR corrections -------------------------------------------------------------------------

// Correction kinds indexing t0, udi and iod.
constexpr int SSR_ORBIT = 0, SSR_CLOCK = 1, SSR_HRCLOCK = 2, SSR_URA = 3, SSR_CBIAS = 4, SSR_PBIAS = 5,
              SSR_STEC = 8;
constexpr int SSR_KINDS = 10;
constexpr double SSR_INVALID = -10000.0;  // CLAS marker of an invalid value

struct ssr_sat_t {
    gnss_time_t t0[SSR_KINDS];    // reference time per kind; zero = no correction of that kind
    double udi[SSR_KINDS];        // update interval (s)
    int iod[SSR_KINDS];           // SSR issue of data
    int iode;                     // -1 after initialisation
    int iodcrc;                   // BeiDou IOD CRC
    int ura;                      // 3-bit class, 3-bit value
    int refd;                     // 0 ITRF, 1 regional
    double deph[3];               // radial, along-track, cross-track (m)
    double ddeph[3];              // their rates (m/s)
    double dclk[3];               // C0 (m), C1 (m/s), C2 (m/s^2)
    double hrclk;                 // high-rate clock (m)
    float cbias[OBS_CODE_COUNT];  // code bias (m) by observation code - 1
    float pbias[OBS_CODE_COUNT];  // phase bias (m) by observation code - 1
    int disc[OBS_CODE_COUNT];     // phase discontinuity indicator by observation code - 1
    uint8_t update;               // changed by a decoder
    uint8_t update_ura;
    uint8_t orbit_upd, clock_upd, cbias_upd, pbias_upd;
    int nsig;                       // valid entries of sig_codes
    int sig_codes[OBS_CODE_COUNT];  // observation codes in CLAS mask order
};

// Signal-in-space history of one satellite of one correction channel.
struct sis_entry_t {
    double currsis_tow;  // -1 = none
    double currsis;
    double prevsis_tow;  // -1 = none
    double prevsis;
    int iode;  // -1 = none
    double tow;
    double orbit;
    double clock;
    int sat;
};

// ---- IONEX -----------------------------------------------------------------------------------

struct tec_map_t {
    gnss_time_t time;
    int ndata[3];    // latitudes, longitudes, heights
    double rb;       // Earth radius (km)
    double lats[3];  // first, last, step (deg)
    double lons[3];
    double hgts[3];  // km
    double* data;    // TECU at i + nlat * (j + nlon * k)
    float* rms;
};

// ---- Inter-system bias and L2C phase shift -----------------------------------------------------

// ISB[system slot 0 GPS, 1 Galileo, 2 QZSS][frequency slot][0 phase, 1 code], m.
struct isb_block_t {
    double isb[3][FREQ_SLOTS][2];
};

struct isb_record_t {
    double isb[3][FREQ_SLOTS][2];
    char rcv1[21];
    char rcv2[21];  // empty for a single-receiver record
};

struct l2c_table_t {
    int n;
    char type[100][64];
    double shift[100];  // cycles
};

// Receiver records of the navigation data, by receiver number - 1: only the bias block is kept.
struct nav_receiver_t {
    isb_block_t bias;
};
constexpr int NAV_RECEIVERS = 64;

// ---- Precise ephemerides and clocks --------------------------------------------------------

struct peph_record_t {
    gnss_time_t time;
    int index;                 // product the record came from
    double pos[SAT_COUNT][4];  // x, y, z (m), clock (s); 0 = no data
    float std[SAT_COUNT][4];
    double vel[SAT_COUNT][4];
    float vst[SAT_COUNT][4];
    float cov[SAT_COUNT][3];
    float vco[SAT_COUNT][3];
};

struct pclk_record_t {
    gnss_time_t time;
    int index;
    double clk[SAT_COUNT];  // s; 0 = no data
    float std[SAT_COUNT];
};

// ---- LEX -------------------------------------------------------------------------------------

struct lex_eph_t {
    gnss_time_t toe;  // zero = empty
    gnss_time_t tof;
    int sat;
    uint8_t health;
    uint8_t ura;
    double pos[3], vel[3], acc[3], jerk[3];
    double af0, af1;
    double tgd;
    double isc[8];
};

struct lex_iono_t {
    gnss_time_t t0;
    double tspan;       // s
    double pos0[2];     // reference latitude, longitude (rad)
    double coef[3][2];  // E[i][j] (m)
};

// ---- SBAS ------------------------------------------------------------------------------------

struct sbas_msg_t {
    int week;
    int tow;
    int prn;
    uint8_t msg[29];  // 226 bits from bit 0; the last byte holds only its top 2 bits
};

struct sbas_msg_list_t {
    int n;
    int nmax;
    sbas_msg_t* msgs;
};

struct sbas_fast_corr_t {
    gnss_time_t t0;
    double prc;  // m
    double rrc;  // m/s
    double dt;   // s, interval used for rrc
    int iodf;
    int16_t udre;  // UDREI + 1, 0 = none
    int16_t ai;    // degradation factor indicator
};

struct sbas_long_corr_t {
    gnss_time_t t0;
    int iode;
    double dpos[3];  // m ECEF
    double dvel[3];  // m/s
    double daf0;     // s
    double daf1;     // s/s
};

struct sbas_sat_corr_t {
    int sat;
    sbas_fast_corr_t fcorr;
    sbas_long_corr_t lcorr;
};

struct sbas_corr_t {
    int iodp;
    int nsat;
    int tlat;
    sbas_sat_corr_t sat[SAT_COUNT];  // in PRN-mask order
};

struct sbas_igp_t {
    gnss_time_t t0;
    int16_t lat, lon;  // deg
    int16_t give;      // GIVEI + 1, 0 = not monitored
    float delay;       // m
};

struct sbas_iono_band_t {
    int iodi;
    int nigp;
    sbas_igp_t igp[201];
};

// ---- STEC and troposphere grid data ------------------------------------------------------------

struct stec_record_t {
    gnss_time_t time;
    uint8_t sat;
    uint8_t slip;  // 1 = ionosphere discontinuity
    float iono;    // slant delay (m)
    float rate;    // m/s
    float aux;     // passed through from the CLAS record; 0 from files
    float rms;     // m
    int valid;     // -1 = invalidated after an age failure
};

struct stec_grid_point_t {
    double lat, lon;  // deg
    double hgt;       // m
    int n;
    int nmax;
    stec_record_t* data;  // sorted by satellite, then time
};

struct trop_record_t {
    gnss_time_t time;
    int flag;
    float wet;    // zenith wet delay (m)
    float total;  // zenith total delay (m)
    float aux;
    float acc;
};

struct trop_grid_point_t {
    float lat, lon;  // deg
    float hgt;       // m
    int n;
    int nmax;
    trop_record_t* data;
};

// ---- Navigation data -------------------------------------------------------------------------

// Correction-format number of the compact SSR corrections.
constexpr int CORR_MODE_CSSR = 5;

// One per RTCM control block; arrays of satellites are indexed by satellite index - 1.
// Never on the stack and never copied whole except the channel blocks of ssr_ch.
struct nav_data_t {
    int n, nmax;    // broadcast ephemeris slots (by satellite index once initialised)
    int ng, ngmax;  // GLONASS ephemerides
    int ns, nsmax;  // SBAS GEO ephemerides
    int ne, nemax;  // precise ephemeris epochs
    int nc, ncmax;  // precise clock epochs
    int na, namax;  // almanac records
    int nt, ntmax;  // TEC maps
    int nn, nnmax;  // STEC grid points read from files
    broadcast_eph_t* eph;
    glonass_eph_t* geph;
    sbas_eph_t* seph;
    peph_record_t* peph;
    pclk_record_t* pclk;
    almanac_t alm[SAT_COUNT];  // by satellite index - 1
    blq_grid_t* blq_grid[CLAS_NETWORKS];
    tec_map_t* tec;
    stec_grid_point_t* stec;  // STEC grid points in use
    trop_grid_point_t* trop;  // troposphere grid points in use
    stec_grid_point_t* stec_ch[CORR_CHANNELS];
    trop_grid_point_t* trop_ch[CORR_CHANNELS];
    erp_table_t erp;
    double utc_gps[4];  // A0, A1, reference time of week, reference week
    double utc_gal[4];
    double utc_qzs[4];
    double utc_cmp[4];
    double utc_glo[4];  // GLONASS time parameters; the first two are used
    double ion_gps[8];  // Klobuchar alpha0-3, beta0-3
    double ion_gal[4];
    double ion_qzs[8];
    double ion_cmp[8];
    int leaps;
    double lam[SAT_COUNT][FREQ_SLOTS];    // carrier wavelength (m); 0 = not available
    double cbias[SAT_COUNT][FREQ_SLOTS];  // P1-P2, P1-C1, P2-C2 (m)
    double wlbias[SAT_COUNT];             // wide-lane satellite biases (cycles)
    double glo_cpbias[4];                 // GLONASS code-phase biases C1C, C1P, C2C, C2P (m)
    pcv_record_t pcvs[SAT_COUNT];
    sbas_corr_t sbas_corr;
    sbas_iono_band_t sbas_iono[11];
    ssr_sat_t ssr[SAT_COUNT];
    ssr_sat_t ssr_ch[CORR_CHANNELS][SAT_COUNT];
    lex_eph_t lexeph[SAT_COUNT];
    lex_iono_t lexion;
    int corr_mode;  // CORR_MODE_CSSR once the engine host set it up
    l2c_table_t l2c;
    int isb_n, isb_nmax;
    isb_record_t* isb;
    nav_receiver_t rcv[NAV_RECEIVERS];
    int facility[CORR_CHANNELS];  // current facility + 1 of each channel
    int grid_changed;
    int filter_reset;
    int trop_grid_status;
};

KORVANE_CLAS_C_RECORD(pcv_record_t);
KORVANE_CLAS_C_RECORD(pcv_list_t);
KORVANE_CLAS_C_RECORD(blq_grid_t);
KORVANE_CLAS_C_RECORD(erp_record_t);
KORVANE_CLAS_C_RECORD(erp_table_t);
KORVANE_CLAS_C_RECORD(broadcast_eph_t);
KORVANE_CLAS_C_RECORD(glonass_eph_t);
KORVANE_CLAS_C_RECORD(sbas_eph_t);
KORVANE_CLAS_C_RECORD(almanac_t);
KORVANE_CLAS_C_RECORD(ssr_sat_t);
KORVANE_CLAS_C_RECORD(sis_entry_t);
KORVANE_CLAS_C_RECORD(tec_map_t);
KORVANE_CLAS_C_RECORD(isb_block_t);
KORVANE_CLAS_C_RECORD(isb_record_t);
KORVANE_CLAS_C_RECORD(l2c_table_t);
KORVANE_CLAS_C_RECORD(peph_record_t);
KORVANE_CLAS_C_RECORD(pclk_record_t);
KORVANE_CLAS_C_RECORD(lex_eph_t);
KORVANE_CLAS_C_RECORD(lex_iono_t);
KORVANE_CLAS_C_RECORD(sbas_msg_t);
KORVANE_CLAS_C_RECORD(sbas_msg_list_t);
KORVANE_CLAS_C_RECORD(sbas_fast_corr_t);
KORVANE_CLAS_C_RECORD(sbas_long_corr_t);
KORVANE_CLAS_C_RECORD(sbas_sat_corr_t);
KORVANE_CLAS_C_RECORD(sbas_corr_t);
KORVANE_CLAS_C_RECORD(sbas_igp_t);
KORVANE_CLAS_C_RECORD(sbas_iono_band_t);
KORVANE_CLAS_C_RECORD(stec_record_t);
KORVANE_CLAS_C_RECORD(stec_grid_point_t);
KORVANE_CLAS_C_RECORD(trop_record_t);
KORVANE_CLAS_C_RECORD(trop_grid_point_t);
KORVANE_CLAS_C_RECORD(nav_data_t);

// Observation-space correction of one satellite for one epoch (m unless stated).
struct osr_record_t {
    gnss_time_t time;
    uint8_t sat;
    double clock_term;               // satellite clock term of the signal-in-space history (0 without)
    double orbit_los;                // line-of-sight orbit correction of that history (0 without)
    double trop;                     // slant troposphere delay
    double iono;                     // STEC term; delay on slot f: iono x (f2/f1) x (lam_f/lam_0)^2
    double cbias[FREQ_SLOTS];        // SSR_INVALID when missing
    double pbias[FREQ_SLOTS];        // SSR_INVALID when missing
    double shapiro;                  // relativistic range delay (0 unless pos1-posopt8)
    double ant_corr[FREQ_SLOTS];     // receiver antenna phase-centre correction
    double windup[FREQ_SLOTS];       // wind-up (cycles) x wavelength
    double iono_comp[FREQ_SLOTS];    // ionospheric drift compensation (0 unless pos1-posopt6)
    double cpc[FREQ_SLOTS];          // carrier-phase correction
    double prc[FREQ_SLOTS];          // pseudorange correction
    double model_phase[FREQ_SLOTS];  // range - c x satellite clock + cpc
    double model_code[FREQ_SLOTS];   // range - c x satellite clock + prc
    double sis;                      // last jump value of the IODE adjusters
};
KORVANE_CLAS_C_RECORD(osr_record_t);

}  // namespace korvane::clas
