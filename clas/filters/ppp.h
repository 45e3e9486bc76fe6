// The PPP filter: undifferenced ionosphere-free (or single-frequency) phase and code in an
// extended Kalman filter over position, receiver clocks, troposphere and one phase bias per
// satellite; its measurement model; and integer ambiguity resolution on GPS wide-lane /
// narrow-lane pairs.
#pragma once

#include <cstdio>

#include "clas/records/estimators.h"
#include "clas/records/records_filter.h"
#include "clas/records/records_nav.h"
#include "clas/records/records_options.h"

namespace korvane::clas {

// Number of PPP states: position (3, or 9 with dynamics), three receiver clocks, the troposphere
// (none, 1 zenith delay, or 3 with the gradients) and one phase bias per satellite.
int ppp_state_count(const proc_options_t* opt);

// State indexes of the PPP layout.
int ppp_position_count(const proc_options_t* opt);  // NP: 3, or 9 with dynamics
int ppp_trop_index(const proc_options_t* opt);
int ppp_bias_index(const proc_options_t* opt, int sat);

// ---- Measurement model ----------------------------------------------------------------------

// Corrected phase and code (meas[0], meas[1], m) of one satellite and their model variances:
// the ionosphere-free combination (pos1-ionoopt 3) or L1 with an ionosphere model. dantr and
// dants (3 slots, m) may be null; phw is the wind-up in cycles. 1 when both are set, else 0.
int corrmeas(const obs_record_t* obs, const nav_data_t* nav, const double* pos, const double* azel,
             const proc_options_t* opt, const double* dantr, const double* dants, double phw, double* meas,
             double* var);

// Slant troposphere (m) from the estimated zenith delay x[0] and gradients x[1], x[2];
// dtdx (3) receives the partials, var the model variance.
double ppp_trop_delay(gnss_time_t time, const double* pos, const double* azel, const proc_options_t* opt,
                      const double* x, double* dtdx, double* var);

// Residuals, design matrix H (nx x nv), covariance R (nv x nv) and azel (2 per observation) of
// one epoch at the states x; writes the satellite status. Outputs hold 2·pos1-frequency·n.
// Returns nv (0 for none).
int res_ppp(const obs_record_t* obs, int n, const double* rs, const double* dts, const double* vare,
            const int* svh, const nav_data_t* nav, const double* x, rtk_state_t* rtk, double* v, double* H,
            double* R, double* azel);

// ---- Filter ---------------------------------------------------------------------------------

// Geometry-free phase lambda1·L1 - lambda2·L2 (m); 0 when a wavelength or phase is 0.
double ppp_geometry_free(const obs_record_t* obs, const nav_data_t* nav);

// ---- Ambiguity resolution -------------------------------------------------------------------

// Fixes GPS between-satellite ambiguities after a PPP update and constrains the filter to them.
// 1 when fixed and applied (solution status fix), else 0.
int pppamb(rtk_state_t* rtk, const obs_record_t* obs, int n, const nav_data_t* nav, const double* azel);

// Probability that the float B with standard deviation sigma rounds to the integer N.
double ppp_amb_confidence(int N, double B, double sigma);

// Union of the satellites of pair (a, b) into labelled groups (labels: 81 ints, 0 none; *top the
// highest label). 0 when a and b already share a group (the pair is dependent), else 1.
int ppp_amb_independent(int a, int b, int* labels, int* top);

// Sorts pairs (sat1[i], sat2[i]) with values and variances by variance and keeps the
// independent ones in that order; returns how many were kept (moved to the front).
int ppp_amb_select_pairs(int* sat1, int* sat2, double* value, double* var, int n);

// Applies ionosphere-free ambiguities bc (m) of the pairs as tight constraints. 1 on success.
int ppp_amb_constrain(rtk_state_t* rtk, const int* sat1, const int* sat2, const double* bc, int n);

}  // namespace korvane::clas
