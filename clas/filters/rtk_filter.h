// The RTK filter (pos1-posmode 1-5: DGPS, kinematic, static, moving base, fixed): relative
// positioning of the rover against a physical base whose observations arrive with the rover's.
//
// The measurement side forms zero-difference residuals per receiver and double differences
// between satellites and receivers; the time update propagates the position block and the
// ionosphere, troposphere, hardware-bias and phase-bias states and detects cycle slips; the
// ambiguity resolution fixes the double-difference ambiguities with the LAMBDA search. The epoch
// itself is relpos (estimators.h).
//
// The PPP-RTK and VRS-RTK filters keep routines of the same names; these live in their own
// namespace so that each filter's are its own.
//
// Zero-difference residual vector y of one receiver: 2·nf doubles per observation, first the
// phase residuals of slots 0..nf-1, then the code residuals (m); 0 means "not formed".
// Double-difference identification word: reference << 16 | other << 8 | type << 4 | slot, type
// 0 phase, 1 code, and the whole word 48 for the baseline-length constraint.
#pragma once

#include "clas/records/records_filter.h"
#include "clas/records/records_nav.h"
#include "clas/records/records_options.h"

namespace korvane::clas::rtk {

// Double differences per epoch: ns·nf·2 plus room for the baseline constraint.
inline int dd_capacity(int ns, int nf) { return ns * nf * 2 + 2; }

// Frequency slots the filter uses: 1 for the ionosphere-free combination, else pos1-frequency.
int slot_count(const proc_options_t* opt);
// State indexes of the layout: position block, ionosphere of satellite s (1-81), troposphere of
// receiver r (0 rover, 1 base), GLONASS hardware bias of slot f, phase bias of satellite s.
int np_count(const proc_options_t* opt);
int ion_index(const proc_options_t* opt, int s);
int trop_index(const proc_options_t* opt, int r);
int hwbias_index(const proc_options_t* opt, int f);
int bias_index(const proc_options_t* opt, int s, int f);
// Group of a system for double differences and ambiguity search: 0 GPS/SBAS (and QZSS with
// pos2-qzsarmode 2), 1 GLONASS, 2 Galileo, 3 BeiDou, 4 QZSS; -1 for any other.
int dd_group(int sys, const proc_options_t* opt);

// Residuals of one receiver (rcv 0 rover, 1 base) at position rr; ant the antenna (0 rover,
// 1 base). 1 when formed, 0 when rr is zero (y then zeroed). e and azel are written for every
// observation with a positive range; the caller zero-fills azel.
int zdres(int rcv, const obs_record_t* obs, int n, const double* rs, const double* dts, const int* svh,
          const nav_data_t* nav, const double* rr, const proc_options_t* opt, int ant, double* y, double* e,
          double* azel);

// Slant troposphere of receiver r from the estimated zenith delays; dtdx gets the partials.
double trop_slant_delay(gnss_time_t time, const double* pos, int r, const double* azel,
                        const proc_options_t* opt, const double* x, double* dtdx);

// Variance (m²) of a single-difference measurement: f below nf is phase slot f, f of nf and
// above code slot f - nf.
double meas_error_variance(int sys, double el, double bl, double dt, int f, const proc_options_t* opt);

// Double differences of the ns common satellites (sat, iu, ir) from y, e and azel of the rover
// observations followed by the base observations. P and H may be null. v holds dd_capacity
// doubles, H nx × that many columns zero-filled by the caller; R gets nv × nv. Returns nv.
int ddres(rtk_state_t* rtk, const nav_data_t* nav, double dt, const double* x, const double* P,
          const int* sat, const double* y, const double* e, const double* azel, const int* iu, const int* ir,
          int ns, double* v, double* H, double* R, int* pair_code);

// Reports post-fit residuals beyond 4 sigma into the error text; always 1.
int valpos(rtk_state_t* rtk, const double* v, const double* R, const int* pair_code, int nv);

// Time update of all states before the measurement update of an epoch.
void udstate(rtk_state_t* rtk, const obs_record_t* obs, const int* sat, const int* iu, const int* ir, int ns,
             const nav_data_t* nav);
void udpos(rtk_state_t* rtk, double tt);

// Fixes the double-difference ambiguities: nb fixed (x_fix, P_fix and xa the full fixed state),
// 0 when no fix was accepted. bias gets the integers. Always sets the AR ratio of sol.
int resamb_LAMBDA(rtk_state_t* rtk, double* bias, double* xa);
// Ratio test of the two best candidates' distances s: sets the AR ratio of sol (capped at
// 999.9) and reports a failed validation; true when the fix is accepted.
bool ambiguity_ratio_ok(rtk_state_t* rtk, int nb, const double* s);
// The full fixed state from the float state and the fixed double differences.
void restamb(rtk_state_t* rtk, const double* bias, int nb, double* xa);
// Pulls the float filter towards the fixed ambiguities of xa (fix-and-hold).
void holdamb(rtk_state_t* rtk, const double* xa);

// The base observations of one VRS-RTK correction channel, where the RTK filter has its single
// base right after the rover: they start at obs[start], keep their own stored epoch for the time
// interpolation, take the VRS-RTK filter's residuals, and selsat leaves out those more than a
// second newer than the rover.
struct ChannelBase {
    int ch;     // correction channel 0 or 1
    int start;  // index of the channel's first base observation in obs
    int (*zdres)(int rcv, const obs_record_t* obs, int n, const double* rs, const double* dts, const int* svh,
                 const nav_data_t* nav, const double* rr, const proc_options_t* opt, int ant, double* y,
                 double* e, double* azel);
};

// Common satellites of the nu rover and the nr base observations (from obs[nu], or those of a
// correction channel) whose base elevation (azel of the base block) reaches pos1-elmask: their
// indexes and observation indexes.
int selsat(const obs_record_t* obs, const double* azel, int nu, int nr, const proc_options_t* opt, int* sat,
           int* iu, int* ir, const ChannelBase* channel = nullptr);

// Time interpolation of the base residuals y (n observations at obs, of the RTK base or of a
// correction channel) to the rover epoch (misc-timeinterp); returns the time difference to use in
// the double differences.
double intpres(gnss_time_t time, const obs_record_t* obs, int n, const nav_data_t* nav, rtk_state_t* rtk,
               double* y, const ChannelBase* channel = nullptr);

// Entry points kept for hosts that open and close an RTK session around the filter; they take no
// input and do nothing.
int rtk_session_open();
int rtk_session_close();

}  // namespace korvane::clas::rtk
