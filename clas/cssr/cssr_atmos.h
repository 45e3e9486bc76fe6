// The atmospheric part of a channel's correction bank: per epoch the zenith troposphere delays
// and slant ionosphere delays at the grid points of every network that sent them, and the
// latest valid value of each grid point (and satellite) with which invalid ones are filled.
//
// Both are stored sparsely: a slot keeps, per network, only the grid points of its last
// message with at most 32 satellites each, and a network's part of the latest store is
// allocated when the network is first stored. Emptying is by counts and generation numbers,
// so a reset touches a few kilobytes however much the bank holds. Lookups give what a layout
// of 32 networks x 128 points x 81 satellites per slot would give.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "clas/records/records.h"

namespace korvane::clas {

constexpr int ATMOS_NETWORKS = CLAS_NETWORKS;  // network n (1-32) at index n - 1
constexpr double TROP_LATEST_AGE = 3600.0;     // oldest latest value still used, s

// One grid point of a network in a slot.
struct atmos_point_t {
    double pos[3];      // latitude, longitude (rad), height (m)
    double total, wet;  // zenith delays (m) or invalid
    int satnum;
    uint8_t prn[CSSR_NET_SATS];
    // STEC (TECU) or invalid: every slant delay of the bank is a single-precision STEC times the
    // delay factor, so keeping the STEC gives the same delay in a quarter of the room.
    float stec[CSSR_NET_SATS];
};

struct atmos_net_t {
    int gridnum = 0;
    std::vector<atmos_point_t> point;  // gridnum in use; the capacity stays for later epochs
};

struct atmos_slot_t {
    int in_use = 0;
    gnss_time_t time{};
    atmos_net_t net[ATMOS_NETWORKS];
};

// Slant ionosphere delay (m) of position j of a point, or invalid.
double atmos_iono(const atmos_point_t& p, int j);
// Grid points of network n (1-32) in the slot; 0 outside.
int atmos_gridnum(const atmos_slot_t& s, int network);

struct atmos_latest_stec_t {
    gnss_time_t time;
    double stec0, stec;  // TECU
    uint32_t gen;        // entry of the network's current generation only
    int sat;
};
struct atmos_latest_point_t {
    gnss_time_t trop_time;
    double total, wet;
    uint32_t trop_gen;
    atmos_latest_stec_t stec[SAT_COUNT];
};
struct atmos_latest_net_t {
    int count = 0;     // ngp of the last stored record
    uint32_t gen = 1;  // bumped by every clear
    std::vector<atmos_latest_point_t> point;
};

struct cssr_bank_t;  // clas/cssr/cssr_bank.h
// Empties the atmospheric slots, the latest store and next_atmos of a bank.
void atmos_bank_clear(cssr_bank_t* bank);

// Copies the record's valid values into the latest store of network (1-32); returns ngp.
int set_cssr_latest_trop(gnss_time_t time, const atmos_record_t* rec, int network);
// Stores the record into the slot of its time.
void set_cssr_bank_trop(gnss_time_t time, const atmos_record_t* rec, int network);
// 1 with the latest pair of zenith delays of the point, else 0 and both invalid.
int get_cssr_latest_trop(double* total, double* wet, gnss_time_t time, int network, int index);
// 1 with the latest slant delay (m) of the satellite at the point, else 0 and invalid.
int get_cssr_latest_iono(double* iono, gnss_time_t time, int network, int index, int sat);
// The atmospheric slot for an observation at t_obs near the reference time t_ref, or null.
const atmos_slot_t* get_close_trop_correction(gnss_time_t t_obs, gnss_time_t t_ref, int network,
                                              int tropless);

}  // namespace korvane::clas
