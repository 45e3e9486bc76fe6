// The PPP-RTK filter: its state layout inside rtk_state_t, the life cycle of that layout, the
// time update of one epoch, and the small routines its residuals, ambiguity resolution and epoch
// share (pair check, PDOP, wet troposphere, measurement variances, single-satellite phase-bias
// re-initialisation, satellite texts, formatted output).
//
// State vector blocks, in order: position (3, or 9 with pos1-dynamics: velocity and
// acceleration follow), ionosphere (81 slant delays when pos1-ionoopt is 4 or 9), troposphere
// (zenith wet delay, with gradients north and east for pos1-tropopt 4; one such block per
// receiver in mode 12), GLONASS hardware bias terms (2 with pos2-gloarmode 2) and one carrier-
// phase bias per satellite and frequency slot (cycles). n_fix is everything before the phase
// biases. A state whose value is exactly 0 is not initialised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "clas/filters/dd_ambiguity.h"
#include "clas/records/records.h"

namespace korvane::clas {

// pos1-ionoopt values with a per-satellite ionosphere block.
constexpr int IONOOPT_EST_ADAPTIVE = 9;
// pos2-armode of instantaneous ambiguity resolution.
constexpr int ARMODE_INST = 2;
// Observations the time update looks at.
constexpr int PPPRTK_MAX_OBS = 1024;

// Block sizes of the layout for the given options.
int ppprtk_np(const proc_options_t* opt);  // position: 3 or 9
int ppprtk_ni(const proc_options_t* opt);  // ionosphere: 81 or 0
int ppprtk_nt(const proc_options_t* opt);  // troposphere: 0, 1, 3 (mode 12: 0, 2, 6)
int ppprtk_nl(const proc_options_t* opt);  // GLONASS: 2 or 0
int ppprtk_nr(const proc_options_t* opt);  // everything before the phase biases (n_fix)
int ppprtk_nb(const proc_options_t* opt);  // phase biases: 81 x pos1-frequency above mode 1

// Index of a state (satellite 1-81, frequency slot 0-2).
int iono_index(const proc_options_t* opt, int sat);
int trop_index(const proc_options_t* opt);  // zenith wet delay; gradients at +1 north, +2 east
int glo_index(const proc_options_t* opt);
int bias_index(const proc_options_t* opt, int sat, int f);

// Lays the record out for pos1-posmode 9-12: clears the solution, base, interval, fix count,
// satellite status, error text and ambiguity control, copies the options, resets the signal-in-
// space history and allocates x, P, Q, x_fix and P_fix zeroed. Modes 10 and 11 run the PPP filter
// on this layout, so nx is at least its state count. bias_offset is kept. A failed allocation
// raises EngineFatalError with the record as it was.
void rtkinitppprtk(rtk_state_t* rtk, const proc_options_t* opt);
// Releases the five arrays; nx and n_fix become 0.
void rtkfreeppprtk(rtk_state_t* rtk);

// Time update of one epoch over the first 1024 of n observations: position (with the variance
// reset above 900 m²), troposphere, phase biases (loss-of-lock and geometry-free slips,
// outages, phase-minus-code initialisation) and, when the layout has them, ionosphere states.
void udstate_ppp(rtk_state_t* rtk, const obs_record_t* obs, int n, const nav_data_t* nav);
// Starts the position block afresh at the single point solution in sol.rr (the variance of a
// position reset; with the dynamics model the velocity of sol.rr, or unknown, and no
// acceleration), every other state and its covariance kept.
void ppprtk_restart_motion(rtk_state_t* rtk);

// 1 when observation j can form a double difference with the reference observation i on slot k
// (0..nf-1 carrier phase, nf..2nf-1 code of slot k-nf) in group m (0 GPS/SBAS/QZSS with gps-qzs,
// 1 GLONASS, 2 Galileo, 3 BeiDou, 4 QZSS, 5 GPS "2X"): both residuals of y (the zero-difference
// layout of zdres) formed and both wavelengths positive. The outputs get satellite j, the
// system bits of the reference and of j, and the two wavelengths of slot k mod nf.
int valid_dd_pair(const rtk_state_t* rtk, const obs_record_t* obs, const nav_data_t* nav, const double* y,
                  int nf, int k, int i, int j, int m, int refsat, int* sat_j, int* sys_i, int* sys_j,
                  double* lam_i, double* lam_j);

// PDOP by pos2-refdop: 0 from the azimuth/elevation of the observations with vsat[0]; 1 from the
// position partials (first three of each nx-long column of H) of the slot-0 carrier-phase
// double differences among the nv pair codes (satellite of the pair above elmask, vsat[0]),
// 1000 with none or a singular geometry; any other value 0.
double compute_pdop(const rtk_state_t* rtk, const double* H, const double* azel, const uint32_t* pair,
                    const obs_record_t* obs, double elmask, int n, int nv);

// Slant wet troposphere delay (m) from the zenith wet state (and gradients with pos1-tropopt 4)
// of x; dtdx gets the partials by the zenith delay and the north and east gradients.
double trop_wet_delay(gnss_time_t time, const double* pos, const double* azel, const proc_options_t* opt,
                      const double* x, double* dtdx);

// Variances (m²) of a pseudorange and of a carrier phase of a satellite of system sys at
// elevation el (rad).
double code_variance(int sys, double el, const proc_options_t* opt);
double phase_variance(int sys, double el, const proc_options_t* opt);

// Re-initialises the phase-bias state of satellite sat on slot f from phase minus code, less the
// mean offset of the initialised biases, whether or not it was set.
void reinit_phase_bias(rtk_state_t* rtk, const nav_data_t* nav, const obs_record_t* obs, int n, int f,
                       int sat);

// Mean over the observations with an initialised phase bias on slot f of phase minus code less
// that bias (m); 0 without any.
double ppprtk_bias_offset(const rtk_state_t* rtk, const obs_record_t* obs, int n, const nav_data_t* nav,
                          int f);
// Sets the phase-bias state of o on slot f to (phase minus code - bias_offset) / wavelength with
// variance stats-stdbias², marks amb_reset and restarts the lock count; false (nothing done)
// without phase, code or wavelength.
bool ppprtk_init_bias(rtk_state_t* rtk, const obs_record_t* o, const nav_data_t* nav, int f);

// Appends "G05,", "E12,", "J01," style texts (satellite, then suffix) to the terminated text of
// size bytes; other systems append nothing. Never writes past size.
void append_sat_text(char* text, std::size_t size, int sat, const char* suffix);

// Formatted text into a caller's buffer (always terminated; the length it would have had) and
// onto an output stream (the epoch's lines to the error output).
int ppprtk_format(char* buf, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int ppprtk_print(std::FILE* fp, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Double-difference group 0-5 of a satellite of system sys whose observation code on the slot is
// code (as valid_dd_pair groups them); -1 for a system without one.
int ppprtk_dd_group(int sys, int code, const proc_options_t* opt);

// 1 when correction channels 0 and 1 currently hold corrections of the same facility.
int same_facility_now();

// States of the PPP-RTK layout: n_fix, plus 81 phase biases per frequency from pos1-posmode 2 on.
int ppprtk_state_count(const proc_options_t* opt);

// Double differences of one update attempt. y0 and y1 are the zero-difference residuals of
// correction channels 0 and 1 (the zdres layout; y1 is read only with pos2-l6mrg), e the
// line-of-sight vectors and azel the azimuth/elevation of the n observations. Per group and
// slot index (phases, then codes) one reference is chosen, the highest of the candidates that
// no lower attempt number (niter) used, and every other usable satellite is differenced
// against it; the ionosphere, troposphere and phase-bias states of x are taken out. With two
// channels each pair's channel follows pos2-l6mrg and whether both channels carry the same
// facility; pch is the preferred channel, kind 3 asks for the channel trace. Kind 4 is the
// second check of a fixed state (dd_recheck_on_fixed_references): each phase reference is a
// satellite whose ambiguity is fixed where the group has one, and the reference and channel
// tables are left as the last update wrote them. v and pair get at most 2·nf·n entries, R that
// many squared, H (when given) nx rows per double difference. The satellites' residual, vsat and
// corr_ch fields are written. Returns the count.
int ddres(rtk_state_t* rtk, const nav_data_t* nav, const double* x, const obs_record_t* obs, const double* y0,
          const double* y1, const double* e, const double* azel, int n, double* v, double* H, double* R,
          uint32_t* pair, int niter, int pch, int kind);

// ddres that first brings pending phase-bias state changes into x. pending[0] and pending[1] (either
// may be null) hold the changes of correction channels 0 and 1, laid out like x. On a phase slot
// the reference satellite's entry of channel 0 (and of channel 1 when merging) and each paired
// satellite's entry of the pair's channel are added to x and cleared before the difference is
// formed; other satellites' entries, the other channel's entry of a paired satellite and the
// entries of slots that only form code differences are left alone.
int ddres_pending_bias(rtk_state_t* rtk, const nav_data_t* nav, double* x, double* const pending[2],
                       const obs_record_t* obs, const double* y0, const double* y1, const double* e,
                       const double* azel, int n, double* v, double* H, double* R, uint32_t* pair, int niter,
                       int pch, int kind);

// Integer ambiguity resolution of one epoch: double differences of the initialised phase biases
// per group and frequency against the first usable satellite (fix flags 1 tried, 2 used), the two
// best integer vectors, and the ratio test against the threshold table at pos2-aralpha. On a fix
// writes x_fix and P_fix, bias (the integer vector, nx room) and xa (the full fixed state, nx)
// and returns the number of ambiguities; 0 otherwise. sol.ratio gets the ratio (at most 999.9).
int resamb_LAMBDA(rtk_state_t* rtk, double* bias, double* xa);
// Its groups (0-5 by ppprtk_dd_group) and phase-bias layout, as the hold of a fix also walks them.
DdBiases ppprtk_dd_biases(const proc_options_t* opt);

// The channel trace of the fixed-solution check: which satellites each channel's residuals
// served, per frequency (kind 3 only, pos1-posmode above 1).
void log_channel_selection(const rtk_state_t* rtk, const obs_record_t* obs, int n, int kind, int pch,
                           int samefac, int level);

}  // namespace korvane::clas
