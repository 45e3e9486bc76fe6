// The correction bank of a CLAS correction channel: rings of 128 time-stamped slots per
// correction kind (orbit, clock, code and phase biases), each holding one message set of one
// network for every satellite. The decoders copy their message sets in with the setters; once
// per rover epoch the selection looks the fitting slot up with the queries. Every function
// works on the bank of the current correction channel.
#pragma once

#include <bitset>
#include <vector>

#include "clas/cssr/cssr_atmos.h"
#include "clas/records/records.h"

namespace korvane::clas {

constexpr int CSSR_BANK_SLOTS = 128;
constexpr int CSSR_BIAS_POSITIONS = 48;    // bias positions of one satellite in a slot
constexpr double CSSR_INVALID = -10000.0;  // marker of a value sent as invalid

// Kinds of the per-kind entries of ssr_sat_t written by the CLAS decoders.
constexpr int CSSR_KIND_ORBIT = 0, CSSR_KIND_CLOCK = 1, CSSR_KIND_URA = 3, CSSR_KIND_CBIAS = 4,
              CSSR_KIND_PBIAS = 5;

struct cssr_orbit_slot_t {
    int in_use;
    gnss_time_t time;
    int network;         // 0: valid everywhere, else the CLAS network 1-31
    int sat[SAT_COUNT];  // satellite number when stored, else 0
    double udi[SAT_COUNT];
    int iod[SAT_COUNT];
    int iode[SAT_COUNT];
    double radial[SAT_COUNT], along[SAT_COUNT], cross[SAT_COUNT];  // m
};

struct cssr_clock_slot_t {
    int in_use;
    gnss_time_t time;
    int network;
    int sat[SAT_COUNT];
    double udi[SAT_COUNT];
    int iod[SAT_COUNT];
    double c0[SAT_COUNT];  // m
};

// One bias position of a satellite: the observation code and what is stored for it.
struct cssr_bias_signal_t {
    int code;
    int code_flags;  // bit 0 code bias stored, bit 1 phase bias stored
    double cbias;    // m
    double pbias;    // m
};

// Positions are kept per satellite as many as its signals need (at most 48): a slot laid out
// with 48 fixed positions for each of 81 satellites would hold 95 KB, almost all of it empty.
struct cssr_bias_slot_t {
    int in_use;
    gnss_time_t time;
    int network;
    int flags;  // bit 0 code biases stored, bit 1 phase biases stored
    int sat[SAT_COUNT];
    double udi[SAT_COUNT];  // of the last setter that wrote the satellite
    int iod[SAT_COUNT];
    std::vector<cssr_bias_signal_t> signals[SAT_COUNT];  // position order
};

struct cssr_bank_t {
    cssr_orbit_slot_t orbit[CSSR_BANK_SLOTS];
    cssr_clock_slot_t clock[CSSR_BANK_SLOTS];
    cssr_bias_slot_t bias[CSSR_BANK_SLOTS];
    atmos_slot_t atmos[CSSR_BANK_SLOTS];
    int fastfix[CLAS_NETWORKS - 1] = {};  // networks 1-31; no clear of the bank touches them
    std::unique_ptr<atmos_latest_net_t> latest[ATMOS_NETWORKS];  // allocated per network at first use
    int next_atmos = 0;
    int facility = -1;               // facility 0-3 of the corrections held, -1 when empty
    uint32_t combined_networks = 0;  // bit n-1: a combined orbit/clock of network n was stored
    int next_orbit = 0, next_clock = 0, next_bias = 0;
    int valid = 0;  // 1 once reset_cssr_channel prepared the bank
};

// Empties every slot and the next indexes; facility and valid are left to the caller.
void cssr_bank_clear(cssr_bank_t* bank);
cssr_bank_t& cssr_current_bank();

void set_cssr_bank_orbit(gnss_time_t time, const nav_data_t* nav, int network);
void set_cssr_bank_clock(gnss_time_t time, const nav_data_t* nav, int network);
void set_cssr_bank_cbias(gnss_time_t time, const nav_data_t* nav, int network, int iod);
void set_cssr_bank_pbias(gnss_time_t time, const nav_data_t* nav, int network, int iod);

// Null when no slot qualifies.
const cssr_orbit_slot_t* get_close_orbit_correction(gnss_time_t time, int network);
const cssr_clock_slot_t* get_close_clock_correction(gnss_time_t limit, gnss_time_t ref, int network);
const cssr_bias_slot_t* get_close_cbias_correction(gnss_time_t time, int network);
const cssr_bias_slot_t* get_close_pbias_correction(gnss_time_t time, int network);

// The position of code at satellite sat (1-81) in a bias slot, or null.
const cssr_bias_signal_t* cssr_bias_signal(const cssr_bias_slot_t* slot, int sat, int code);

void clear_cssr_bank_on_facility_change(int facility);

}  // namespace korvane::clas
