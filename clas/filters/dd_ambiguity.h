// What the RTK, PPP-RTK and VRS-RTK filters share of double differencing and integer ambiguity
// resolution: the groups satellites are differenced in, the covariance of a set of double
// differences, the choice of double-difference pairs among the phase biases, the fixed solution
// of the states before the phase biases, and the full fixed state from the integer double
// differences. Each filter keeps its own gates, search and ratio test around them. The PPP-RTK and
// VRS-RTK epochs also share the steps around their search: partial resolution that leaves one
// satellite out after another, and fix-and-hold.
#pragma once

#include <cstdint>

#include "clas/estimation/kalman_staged.h"
#include "clas/records/records_base.h"
#include "clas/records/records_filter.h"
#include "clas/records/records_options.h"

namespace korvane::clas {

// Double-difference group of a satellite system: 0 GPS and SBAS (and QZSS with pos2-qzsarmode 2),
// 1 GLONASS, 2 Galileo, 3 BeiDou, 4 QZSS; −1 for any other.
int dd_system_group(int sys, const proc_options_t* opt);
// The same by signal, where GPS "2X" signals form a group 5 of their own (their phases differ
// from the other L2 signals by a quarter cycle in some receivers).
int dd_signal_group(int sys, int code, const proc_options_t* opt);

// Covariance R (nv × nv) of n blocks of nb[b] double differences each: within a block the
// reference satellite's part Ri is common to every pair, the other satellite's part Rj adds on
// the diagonal; zero between blocks.
void dd_covariance(const int* nb, int n, const double* Ri, const double* Rj, int nv, double* R);

// One double difference of ambiguity resolution: the state indexes of its reference and of its
// other satellite.
struct DdPair {
    int ref;
    int other;
};

// How a filter groups and lays out its phase biases for ambiguity resolution.
struct DdBiases {
    int groups;         // double-difference groups 0 .. groups − 1
    unsigned searched;  // bit m set when group m takes part in the search
    int nf;             // frequency slots with phase biases
    int first;          // state index of the phase bias of satellite 1 on slot 0
    // Group of satellite sat (1-81) on slot f; −1 for a system without one.
    int (*group)(const rtk_state_t* rtk, int sat, int f);

    // Phase-bias state of satellite sat on slot f: 81 per slot, in satellite order.
    int index(int sat, int f) const { return first + SAT_COUNT * f + sat - 1; }
};

// Per searched group and slot, in satellite order: the first satellite with an initialised phase
// bias that is valid this epoch, locked, free of a slip and at or above pos2-arelmask is the
// reference, and every later such satellite is paired with it. Fix flags: 2 for the reference
// and the paired, 1 for those with an initialised valid bias that do not qualify, 0 otherwise.
// pairs has room for every phase bias; returns the number of pairs.
int dd_pairs(rtk_state_t* rtk, const DdBiases& biases, DdPair* pairs);

// The level-5 dump of the single-to-double-difference matrix D (nx × (n_fix + nb)) of the pairs:
// unit columns for the states before the phase biases, then +1/−1 per pair. Written to standard
// output, where the filters' matrix dumps go.
void dd_dump_matrix(const rtk_state_t* rtk, const DdPair* pairs, int nb);

// Traces label and the n values of an ambiguity vector at level: one message per value.
void dd_trace_vector(int level, const char* label, const double* v, int n);

// The fixed solution of the n_fix states before the phase biases, given the nb integer double
// differences F and the float ones y (overwritten with y − F), their covariance Qb (inverted in
// place) and the covariance Qab (n_fix × nb) of those states with them:
// x_fix = x − Qab·Qb⁻¹·(y − F), P_fix = P − Qab·Qb⁻¹·Qabᵀ; bias gets F. false when Qb is
// singular (x_fix, P_fix and bias are then partly written).
bool dd_fixed_solution(rtk_state_t* rtk, int nb, const double* F, double* y, double* Qb, const double* Qab,
                       double* bias);

// The full fixed state xa (nx): x with x_fix over the first n_fix states, each reference's float
// phase bias, and every paired bias from its reference less its integer double difference, in
// the order dd_pairs formed them.
void dd_fixed_state(rtk_state_t* rtk, const DdBiases& biases, const double* bias, double* xa);

// The PDOP that gates ambiguity resolution, over the double differences of a filter's last update:
// the filter's own PDOP routine (pos2-refdop) with the design matrix H, the azimuth/elevation, the
// pair codes of the nv double differences and the n rover observations.
struct DdPdop {
    double (*pdop)(const rtk_state_t* rtk, const double* H, const double* azel, const uint32_t* pair,
                   const obs_record_t* obs, double elmask, int n, int nv);
    const double* H;
    const double* azel;
    const uint32_t* pair;
    const obs_record_t* obs;
    int n;
    int nv;

    double at(const rtk_state_t* rtk, double elmask) const {
        return pdop(rtk, H, azel, pair, obs, elmask, n, nv);
    }
};

// Where the partial resolution of the PPP-RTK and VRS-RTK filters differs.
struct DdPartialRules {
    int (*resamb)(rtk_state_t* rtk, double* bias, double* xa);  // the filter's integer search
    bool best_per_pass;  // the best ratio starts again at 0 on each pass; else it carries over them
    bool trace_pdop;     // traces each exclusion, and with a fix the epoch's time of week and PDOP
    double tow;          // GPS seconds of week of the epoch, for that trace
};

// Partial ambiguity resolution after the search over all satellites failed: the n rover
// observations' satellites, lowest first (equal elevations in observation order), are left out
// one at a time (vsat of the nf slots cleared) when above pos2-arelmask with at most one slot
// unusable (not valid or not locked), and searched again when the PDOP without them is within
// pos2-maxpdopar. The first search that fixes two or more ambiguities ends it with that satellite
// left out. Otherwise each satellite's flags are put back; after each of the pos2-armaxdelsat
// passes the satellite whose search left the best ratio stays out. Returns the number of fixed
// double differences (2 or more) or 0.
int dd_partial_ar(rtk_state_t* rtk, const obs_record_t* obs, int n, int nf, const DdPdop& pdop,
                  const DdPartialRules& rules, double* bias, double* xa);

// The float position's variance (mean of its three axes, m²) up to which a float that has held no
// fix yet counts as converged for partial resolution: about 30 cm an axis. On the real service a
// satellite whose ambiguity does not fit yet (a QZSS satellite without STEC for its first minutes,
// a single-frequency Galileo one in the L1 + L2 profile) keeps the search over all of them from
// passing, and the float reaches this within 30 epochs of the first corrections. Above it a subset
// that passes the ratio test is no evidence: after a reset, a float 1.1 m off with a variance of
// 0.46 m² left one satellite out, passed with a ratio of 2.9 and jumped 0.7 m to a fix 19 cm off.
constexpr double kPartialConvergedVariance = 0.1;

// Whether the partial resolution follows a failed search: only when pos1-posopt7 asks for it, and
// then once the filter has held a fix since its last reset, or had one from the search over every
// satellite accepted (held), so that its phase biases carry integers a fix validated, or once its
// float has converged (kPartialConvergedVariance). A satellite
// that rises, or enters the network's corrections, joins the search with a float ambiguity that
// is not yet determined, and one whose corrections wandered for a few seconds comes back with its
// ambiguity off: the search over all of them then fails for minutes, or for good, while the
// others still fit. Leaving such a satellite out keeps or regains the fix.
inline bool dd_partial_allowed(const rtk_state_t* rtk, bool held) {
    if (rtk->opt.posopt[POSOPT_PARTIAL_AR] == 0) return false;
    const int nx = rtk->nx;
    const double posvar = (rtk->P[0] + rtk->P[1 + nx] + rtk->P[2 + 2 * nx]) / 3.0;
    return held || posvar <= kPartialConvergedVariance;
}

// The ionosphere's random walk (m/√s, before the elevation's cosine) of a satellite whose
// ambiguity is not fixed while the filter holds no fix. Between the service's 30-s updates the
// slant ionosphere of a low satellite moves by up to 15-20 cm on L1 at 60-80 TECU, and its
// corrections carry no rate; a float held to them by the profiles' 0.2 mm/√s stated a position
// variance of 0.01-0.05 m² while it was a metre off, and every gate behind it (the convergence for
// partial resolution, the ratio test) passed it, and fixed it decimetres off. A walk near the
// options' default of 1 mm/√s keeps the float's stated accuracy true on the generated survey at
// 15-80 TECU, with and without a travelling wave; 1 mm itself moved the CORS station's first
// L1 + L2 fix to another subset whose fixed positions scatter 5.4 cm across instead of 3.9 cm.
constexpr double kFloatIonoNoise = 0.0009;

// The ionosphere's random walk of satellite sat (1-81) for this epoch: stats-prniono once the fix
// is held (pos2-arminfix fixed epochs in a row) or for a satellite whose ambiguity was fixed in the
// last epoch, whose ionosphere the two fixed phases give; else at least kFloatIonoNoise. Where both
// phases are fixed a looser ionosphere only lets the fixed position wander with their noise and
// multipath. The PPP-RTK epoch clears the fix flags before its time update reads them, so there
// only the held fix counts (letting the last epoch's fixes count as well cost the real recordings
// fixed epochs and honest floats). A PPP-RTK float that loses a held fix walks at kFloatIonoNoise
// again only after it has let the fix's integers and ionospheres go: still held to them, a wrong
// one among them kept every later search failing at a ratio near 1 whatever the walk (0.2 mm/√s
// after the loss alike).
inline double dd_iono_noise(const rtk_state_t* rtk, int sat) {
    const double prn = rtk->opt.prn[1];
    if (rtk->fix_epochs >= rtk->opt.arminfix || rtk->sat_status[sat - 1].fix[0] >= 2) return prn;
    return prn > kFloatIonoNoise ? prn : kFloatIonoNoise;
}

// Whether the fixed state's residual check lets the epoch report a fix: its chi-square value in
// sol.chisq (the sum over the test's 0.1 % quantile, so 1 or more fails the test) below
// pos2-rejionno5, and below 1 unless the fix continues a confirmed one (pos2-arminfix fixed epochs
// in a row whose residuals passed the hold's test). A fresh fix whose own residuals fail the test
// is a wrong set of integers as often as a noisy epoch, and as FIX it would be decimetres off; a
// confirmed fix on the real service sees such epochs when the corrections step, and stays right.
inline bool dd_fix_accepted(const rtk_state_t* rtk) {
    const double chisq = rtk->sol.chisq;
    return chisq < rtk->opt.rejionno[4] && (chisq < 1.0 || rtk->fix_epochs >= rtk->opt.arminfix);
}

// Whether a fresh fix's residual check (its chi-square in sol.chisq) is to be run again with each
// phase reference among the satellites whose ambiguity the fix resolved: when it found the phases
// not fitting at all (kStagedNoFit or more) and the fix is not yet confirmed (pos2-arminfix). The
// check takes the highest satellite of each group as reference; one the partial resolution left
// out keeps its float phase bias, which the fixed position no longer fits, and as the reference
// that misfit entered every difference of its group: all of them were rejected and a right fix that
// left out the highest satellite (one whose float had absorbed 23 cm) never passed, for minutes.
inline bool dd_recheck_on_fixed_references(const rtk_state_t* rtk) {
    return !(rtk->sol.chisq < kStagedNoFit) && rtk->fix_epochs < rtk->opt.arminfix;
}

// The chi-square the fix goes on with after that second check left its own in sol.chisq: the
// second's when it passes the hold's bar (pos2-rejionno4), else the first check's. A fix only the
// second check passes has been judged without the left-out satellites' differences, so it must fit
// as well as a fix that counts towards the hold; one near the limit of the residual test is as often
// a wrong set of integers under a misled float.
inline double dd_rechecked_chisq(const rtk_state_t* rtk, double first) {
    return rtk->sol.chisq < rtk->opt.rejionno[3] ? rtk->sol.chisq : first;
}

// Fix-and-hold after the fixed state's residual check left its chi-square in sol.chisq: below
// pos2-rejionno4 the epoch counts as a fix epoch, and from pos2-arminfix such epochs on, with
// pos2-armode 3 and the PDOP at pos2-elmaskhold within pos2-maxpdophold, holdamb constrains the
// float state to the fixed ambiguities of xa. true when it did.
bool dd_fix_and_hold(rtk_state_t* rtk, const DdBiases& biases, const double* xa, const DdPdop& pdop,
                     bool errors_to_text);

// Constrains the double differences of the fixed phase biases (fix 2, valid, at or above
// pos2-elmaskhold; flagged 3 from here on) of each group and slot to their integers in xa, with
// variance pos2-varholdamb; nothing when fewer than pos2-arminfix satellites qualify. A filter
// error goes to the trace, or with errors_to_text also to the error text. true when the
// constraint was applied.
bool dd_holdamb(rtk_state_t* rtk, const DdBiases& biases, const double* xa, bool errors_to_text);

}  // namespace korvane::clas
