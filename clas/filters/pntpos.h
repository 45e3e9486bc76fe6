// Single point positioning: the receiver position, clock offsets and velocity of one epoch from
// pseudoranges and Doppler, with broadcast orbits and simple atmosphere models. Every positioning
// mode runs it first; its solution seeds and backs up the filters.
#pragma once

#include "clas/records/records_filter.h"
#include "clas/records/records_nav.h"
#include "clas/records/records_options.h"

namespace korvane::clas {

// pos1-posmode
constexpr int PMODE_SINGLE = 0, PMODE_DGPS = 1, PMODE_KINEMA = 2, PMODE_STATIC = 3, PMODE_MOVEB = 4,
              PMODE_FIXED = 5, PMODE_PPP_KINEMA = 6, PMODE_PPP_STATIC = 7, PMODE_PPP_FIXED = 8,
              PMODE_PPP_RTK = 9, PMODE_SSR2OSR = 10, PMODE_SSR2OSR_FIXED = 11, PMODE_VRS_RTK = 12;
// pos1-ionoopt
constexpr int IONOOPT_OFF = 0, IONOOPT_BRDC = 1, IONOOPT_SBAS = 2, IONOOPT_IFLC = 3, IONOOPT_EST = 4,
              IONOOPT_TEC = 5, IONOOPT_QZS = 6, IONOOPT_LEX = 7;
// pos1-tropopt
constexpr int TROPOPT_OFF = 0, TROPOPT_SAAS = 1, TROPOPT_SBAS = 2, TROPOPT_EST = 3, TROPOPT_ESTG = 4;
// pos1-sateph with SBAS corrections on the broadcast orbits
constexpr int SATEPH_BRDC_SBAS = 2;

// Room a caller gives pntpos for its message.
constexpr int PNTPOS_MSG_SIZE = 128;
// Observations one fix considers at most.
constexpr int PNTPOS_MAX_OBS = 1024;

// Fixes the position from the n observations (one receiver, one epoch). 1 with the solution in
// sol (status 5 single, or 3 with SBAS orbits), 0 with the reason in msg (PNTPOS_MSG_SIZE bytes).
// sol->rr on entry is the starting position. azel (2 per observation) and ssat (81 records) may be
// null; ssat receives spp_used, azel, the L1 code residual and the L1 SNR.
int pntpos(const obs_record_t* obs, int n, const nav_data_t* nav, const proc_options_t* opt, solution_t* sol,
           double* azel, sat_status_t* ssat, char* msg);

// Slant ionosphere delay (m, L1) and its variance by option; always 1.
int ionocorr(gnss_time_t time, const nav_data_t* nav, int sat, const double* pos, const double* azel,
             int ionoopt, double* ion, double* var);

// Slant troposphere delay (m) and its variance by option; always 1.
int tropcorr(gnss_time_t time, const nav_data_t* nav, const double* pos, const double* azel, int tropopt,
             double* trp, double* var);

}  // namespace korvane::clas
