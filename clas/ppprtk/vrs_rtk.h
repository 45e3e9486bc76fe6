// The VRS-RTK filter's own routines: its state layout, the helpers its double differences share,
// integer ambiguity resolution and the time update. The rover is positioned against base
// observations synthesised at a virtual reference station, so the filter keeps the rover's phase
// biases only and a troposphere block for both receivers.
//
// Routines with the same names in the RTK and PPP-RTK filters differ in their details; these
// live in their own namespace so that each filter keeps its own.
#pragma once

#include <cstdint>

#include "clas/filters/dd_ambiguity.h"
#include "clas/records/records_filter.h"
#include "clas/records/records_nav.h"
#include "clas/records/records_options.h"

namespace korvane::clas::vrs {

// Where the blocks of the float state start: position (and dynamics), one slant ionosphere per
// satellite, the troposphere of rover and base, the GLONASS receiver biases, then 81 phase biases
// per frequency.
struct Layout {
    int np = 3;  // position, or 9 with velocity and acceleration
    int ni = 0;  // 81 with estimated ionosphere
    int nt = 0;  // 2 (zenith wet delay per receiver) or 6 (with gradients)
    int nl = 0;  // 2 with GLONASS autocalibration
    int nf = 1;  // frequencies of phase biases and residuals

    int nr() const { return np + ni + nt + nl; }
    int nx() const { return nr() + SAT_COUNT * nf; }
    int ii(int sat) const { return np + sat - 1; }  // ionosphere of satellite 1-81
    int it(int rcv, int tropopt) const { return np + ni + (tropopt == 4 ? 3 * rcv : rcv); }
    int il() const { return np + ni + nt; }
    int ib(int sat, int f) const { return nr() + SAT_COUNT * f + sat - 1; }  // phase bias
};

Layout layout(const proc_options_t& opt);

// Frequencies of phase biases, residual arrays and loops: 1 with the ionosphere-free option.
int frequencies(const proc_options_t& opt);

// The double-difference group 0-5 of satellite sat (1-81) on frequency index f, or −1 when its
// system takes no part.
int dd_group(const rtk_state_t* rtk, int sat, int f);

// Zero-difference residuals of n observations of one receiver (base 0 rover, 1 base; index the
// antenna 0 rover, 1 base): y gets 2·nf values per observation, phase then code (m), 0 where
// none is formed; e the line-of-sight unit vectors; azel azimuth and elevation. 0 when rr is the
// zero vector, else 1.
int zdres(int base, const obs_record_t* obs, int n, const double* rs, const double* dts, const int* svh,
          const nav_data_t* nav, const double* rr, const proc_options_t* opt, int index, double* y, double* e,
          double* azel);

// Variance (m²) of one zero-difference measurement: component f below nf is a phase, from nf on
// a code. bl and dt are accepted for the extended error model, which nothing switches on.
double meas_error_var(int sys, double el, double bl, double dt, int f, const proc_options_t* opt);

// Double-difference covariance R (nv × nv) of n blocks of nb[b] double differences each: within
// a block the reference part Ri is common to all pairs, the other part Rj adds on the diagonal.
void ddcov(const int* nb, int n, const double* Ri, const double* Rj, int nv, double* R);

// Slant wet delay (m) of receiver r from the troposphere states of x; dtdx gets the partials of
// the zenith delay and the two gradients.
double trop_state_delay(gnss_time_t time, const double* pos, int r, const double* azel,
                        const proc_options_t* opt, const double* x, double* dtdx);

// 1 when entry k of a common-satellite list has residuals of component f for both receivers
// (for a code component, also the phase of the same frequency).
int zd_residuals_valid(const int* iu, const int* ir, int k, int f, int nf, const double* y);

// Whether rover observation i can form a double difference with refsat in group m on component f.
int dd_entry_usable(const rtk_state_t* rtk, const obs_record_t* obs, const nav_data_t* nav, const double* y,
                    int nf, int f, int i, int m, int refsat, const int* iu, const int* ir, const int* sat,
                    int* fq, int ns, int* satout, int* pos, int* sysref, int* syssat, double* lamref,
                    double* lamsat);
// The same on the lists of correction channel ch (iu, ir, sat: [2][81]; ns: the two counts).
int dd_entry_usable_ch(const rtk_state_t* rtk, const obs_record_t* obs, const nav_data_t* nav,
                       const double* y, int nf, int f, int i, int m, int ch, int refsat,
                       const int (*iu)[SAT_COUNT], const int (*ir)[SAT_COUNT], const int (*sat)[SAT_COUNT],
                       int* fq, const int* ns, int* satout, int* pos, int* sysref, int* syssat,
                       double* lamref, double* lamsat);

// Dilution of precision that gates ambiguity resolution, by pos2-refdop: 0 from the rover's
// valid satellites, 1 from the phase rows of the design matrix H (nx × nv, pair codes per
// column; 1000 when empty or singular), otherwise 0.
double ar_pdop(const rtk_state_t* rtk, const double* H, const double* azel, const uint32_t* pair_codes,
               const obs_record_t* obs, double elmask, int nu, int nv);

// Re-initialises the phase bias of satellite sat on frequency index f from its rover observation.
void set_init_pb(rtk_state_t* rtk, const nav_data_t* nav, const obs_record_t* obs, int n, int f, int sat);

// Appends "hh:mm:ss.ss: " and the message to the error text and traces it at level 2.
void rtk_errmsg(rtk_state_t* rtk, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The double differences of ambiguity resolution are chosen as in the other filters.
using clas::DdPair;

// The groups (0-5 by dd_group) and phase-bias layout of ambiguity resolution and its hold.
DdBiases dd_biases(const rtk_state_t* rtk);

// Chooses the references and pairs per group and frequency, writes the satellites' fix flags and
// returns the number of pairs (room for nx − n_fix).
int ddmat(rtk_state_t* rtk, DdPair* pairs);

// The full fixed state from the integer double differences in bias.
void restamb(rtk_state_t* rtk, const double* bias, double* x_fix);

// Integer ambiguity resolution: the number of fixed double differences (2 or more is a fix), or
// 0. bias and x_fix have room for nx values.
int resamb_LAMBDA(rtk_state_t* rtk, double* bias, double* x_fix);

// The time update over |tt|, from the nu rover observations at the head of obs.
void udstate(rtk_state_t* rtk, const obs_record_t* obs, int nu, const nav_data_t* nav);
// Its steps, in the order udstate runs them.
void udpos(rtk_state_t* rtk, double tt);
// Starts the position block afresh at the single point solution in sol.rr (the variance of a
// position reset; with the dynamics model its velocity, or unknown, and no acceleration), every
// other state and its covariance kept.
void restart_motion(rtk_state_t* rtk);
void udtrop(rtk_state_t* rtk, double tt);
void udbias(rtk_state_t* rtk, double tt, const obs_record_t* obs, int nu, const nav_data_t* nav);
void udion(rtk_state_t* rtk, double tt, const obs_record_t* obs, int nu);
void udrcvbias(rtk_state_t* rtk, double tt);

// Double-differenced residuals against the base observations of correction channels 0 and 1.
// obs holds the nu rover observations, then the base observations; sat, iu and ir are the common
// lists of both channels with their counts ns; y, e and azel come from zdres per observation.
// Fills v, H (nx per row; may be null), R (nv × nv) and the pair codes and returns nv.
// pass is 0 in the first update pass, 1 in the repeated one, 2 after a failed repeated pass.
int ddres(rtk_state_t* rtk, const nav_data_t* nav, const double* dt, const double* x, const obs_record_t* obs,
          int nu, const int (*sat)[SAT_COUNT], const double* y, const double* e, const double* azel,
          const int (*iu)[SAT_COUNT], const int (*ir)[SAT_COUNT], const int* ns, double* v, double* H,
          double* R, uint32_t* pair_codes, int pass);
// The same for the state after an update: phase biases are never re-initialised.
int ddres_postfit(rtk_state_t* rtk, const nav_data_t* nav, const double* dt, const double* x,
                  const obs_record_t* obs, int nu, const int (*sat)[SAT_COUNT], const double* y,
                  const double* e, const double* azel, const int (*iu)[SAT_COUNT], const int (*ir)[SAT_COUNT],
                  const int* ns, double* v, double* H, double* R, uint32_t* pair_codes, int pass);
// The same for a fixed state; stage 1 re-initialises phase biases as ddres does. Stage 4 is the
// second check of a fixed state (dd_recheck_on_fixed_references): each phase reference is a
// satellite whose ambiguity is fixed where the group has one, and the tables the next update
// compares against are left as the update wrote them.
int ddres_fixed(rtk_state_t* rtk, const nav_data_t* nav, const double* dt, const double* x,
                const obs_record_t* obs, int nu, const int (*sat)[SAT_COUNT], const double* y,
                const double* e, const double* azel, const int (*iu)[SAT_COUNT], const int (*ir)[SAT_COUNT],
                const int* ns, double* v, double* H, double* R, uint32_t* pair_codes, int pass, int stage);

}  // namespace korvane::clas::vrs
