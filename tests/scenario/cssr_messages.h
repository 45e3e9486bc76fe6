// Builders of compact SSR messages, subtypes 1-12, from raw field values (the integers as they
// stand in the message, before any scale factor). The satellite list and each satellite's
// signal count come from the mask the messages are read against (list_sats).
#pragma once

#include <cstdint>
#include <vector>

#include "tests/scenario/l6_encoder.h"

namespace korvane::scenario {

// Common header of subtypes 2-12; epoch is the 12-bit field (seconds since the mask's hour).
struct CssrHead {
    int epoch = 0;
    int udi = 0;  // update interval index 0-15
    int mmi = 0;
    int iod = 0;
};

struct GnssBlock {
    int gnss_id = 0;
    uint64_t sat_mask = 0;  // 40 bits; bit 39 = the GNSS's first PRN
    uint16_t sig_mask = 0;  // bit 15 = signal 0
    bool cell_flag = false;
    std::vector<uint16_t> cells;  // with the flag: one per satellite of the mask, nsig bits each
};

struct MaskLayout {
    int epoch = 0;  // GPS seconds of week, 20 bits
    int udi = 0;
    int mmi = 0;
    int iod = 0;
    std::vector<GnssBlock> blocks;
};

// A satellite as the messages after a mask list it: GNSS ids 0-5 in order, satellites in mask
// bit order, with the signals its cell mask names (all of the signal mask without cell masks).
struct ListedSat {
    int gnss_id = 0;
    int prn = 0;
    int nsig = 0;
};
std::vector<ListedSat> list_sats(const MaskLayout& mask);
int first_prn(int gnss_id);

CssrMessage build_mask(const MaskLayout& mask);

struct OrbitSat {
    int iode = 0;                          // 8 bits, 10 for Galileo
    int radial = 0, along = 0, cross = 0;  // 15, 13, 13 bits signed
};
CssrMessage build_orbit(const CssrHead& h, const std::vector<ListedSat>& sats,
                        const std::vector<OrbitSat>& v);
CssrMessage build_clock(const CssrHead& h, const std::vector<int>& c0);  // 15 bits signed per satellite
// Subtype 4: per satellite, one 11-bit code bias per signal.
CssrMessage build_code_bias(const CssrHead& h, const std::vector<ListedSat>& sats,
                            const std::vector<std::vector<int>>& cb);
struct PhaseBias {
    int pb = 0;    // 15 bits signed
    int disc = 0;  // 2 bits
};
CssrMessage build_phase_bias(const CssrHead& h, const std::vector<ListedSat>& sats,
                             const std::vector<std::vector<PhaseBias>>& pb);

// Selection by a network: with the flag, a mask bit per listed satellite (first listed first).
struct Network {
    bool flag = false;
    int id = 0;
    std::vector<bool> mask;
};
struct SignalBias {
    int cb = 0;
    int pb = 0;
    int disc = 0;
};
// Subtype 6: values for the selected satellites only, per signal.
CssrMessage build_bias(const CssrHead& h, const std::vector<ListedSat>& sats, bool code, bool phase,
                       const Network& net, const std::vector<std::vector<SignalBias>>& v);
CssrMessage build_ura(const CssrHead& h, const std::vector<int>& ura);  // 6 bits per satellite

struct StecPoly {
    int qi = 0;    // 6 bits
    int type = 0;  // subtype 12 only: the satellite's own correction type
    int c00 = 0, c01 = 0, c10 = 0, c11 = 0, c02 = 0, c20 = 0;
};
// Subtype 8: mask bits per listed satellite, a polynomial per selected one.
CssrMessage build_stec(const CssrHead& h, int type, int network, const std::vector<bool>& mask,
                       const std::vector<StecPoly>& v);

struct GridPoint {
    int hs = 0, wet = 0;        // troposphere type 1: 9 and 8 bits signed
    std::vector<int> residual;  // per selected satellite: 7 or 16 bits signed
};
struct GridSpec {
    int trop_type = 0;
    int range = 0;  // 0: 7-bit residuals, 1: 16-bit
    int network = 0;
    std::vector<bool> mask;
    int trop_qi = 0;
    std::vector<GridPoint> points;
};
CssrMessage build_grid(const CssrHead& h, const GridSpec& g);

struct ServiceInfo {
    int mmf = 0;
    int counter = 0;
    int size = 0;                 // data words - 1
    std::vector<uint64_t> words;  // 40 bits each
};
CssrMessage build_service_info(const ServiceInfo& si);

struct ComboSat {
    OrbitSat orbit;
    int c0 = 0;
};
CssrMessage build_combo(const CssrHead& h, const std::vector<ListedSat>& sats, bool orbit, bool clock,
                        const Network& net, const std::vector<ComboSat>& v);

struct AtmosSat {
    StecPoly poly;
    int residual_size = 0;      // 2 bits: {4, 4, 5, 7} bits per grid point
    std::vector<int> residual;  // per grid point
};
struct AtmosSpec {
    int trop_avail = 0;  // bit 0 polynomial, bit 1 residuals
    int stec_avail = 0;
    int network = 0;
    int ngrid = 0;
    int trop_qi = 0;
    int trop_type = 0;  // 0-2 (3 has no length)
    int t00 = 0, t01 = 0, t10 = 0, t11 = 0;
    int trop_residual_size = 0;      // 0: 6 bits, 1: 8 bits
    int trop_offset = 0;             // 4 bits
    std::vector<int> trop_residual;  // per grid point
    std::vector<bool> mask;
    std::vector<AtmosSat> sats;  // per selected satellite
};
CssrMessage build_atmos(const CssrHead& h, const AtmosSpec& a);

}  // namespace korvane::scenario

namespace korvane::scenario {

// A message of every subtype 2-12 against the mask, in several shapes each (flags, networks,
// correction types, residual sizes): small raw values, IOD iod, network 3 for the atmospheric
// ones and every other satellite in their network masks.
std::vector<CssrMessage> every_subtype(const MaskLayout& mask, int iod);

}  // namespace korvane::scenario
