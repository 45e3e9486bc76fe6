// What the RTK, PPP-RTK and VRS-RTK filters share of double differencing and integer ambiguity
// resolution: the groups satellites are differenced in, the covariance of a set of double
// differences, the choice of double-difference pairs among the phase biases, the fixed solution
// of the states before the phase biases, and the full fixed state from the integer double
// differences. Each filter keeps its own gates, search and ratio test around them.
#pragma once

#include "clas/src/records_base.h"
#include "clas/src/records_filter.h"
#include "clas/src/records_options.h"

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

}  // namespace korvane::clas
