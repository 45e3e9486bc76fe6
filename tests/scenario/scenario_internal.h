// Shared pieces of the scenario generator's units: constants of the service and the models,
// the counter-based randomness, time helpers, and the steps one unit hands another.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "clas/records/records.h"
#include "tests/scenario/scenario_generator.h"

namespace korvane::scenario::detail {

using clas::gnss_time_t;

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kC = 299792458.0;
inline constexpr double kOmegaE = 7.2921151467e-5;
inline constexpr double kMuGps = 3.9860050e14, kMuGal = 3.986004418e14;
inline constexpr double kDeg = kPi / 180.0;
inline constexpr double kIonoFactor = 40.3e16;  // m Hz^2 per TECU
inline constexpr double kCycle = 30.0;          // s: mask, orbit, bias, URA and atmosphere cycle
inline constexpr double kClockStep = 5.0;       // s: clock updates, and one L6 subframe
inline constexpr int kGnssGps = 0, kGnssGal = 2, kGnssQzs = 4;

// Counter-based randomness: every value is a hash of the seed and what it belongs to.
inline uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
inline uint64_t key(uint64_t seed, uint64_t a, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    return mix(seed ^ mix(a ^ mix(b ^ mix(c ^ mix(d)))));
}
inline double uniform(uint64_t k) { return static_cast<double>(k >> 11) * 0x1.0p-53; }  // [0, 1)
inline double symmetric(uint64_t k) { return 2.0 * uniform(k) - 1.0; }                  // [-1, 1)
inline double gauss(uint64_t k) {
    const double u1 = std::max(uniform(k), 1e-300), u2 = uniform(mix(k + 1));
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
}

// What a random value is for; keeps the hash streams apart.
enum Stream : uint64_t {
    kElements = 1,
    kClockPoly,
    kOrbitErr,
    kClockErr,
    kCodeBias,
    kPhaseBias,
    kIono,
    kTrop,
    kAmbiguity,
    kCodeNoise,
    kPhaseNoise,
    kSlip,
    kSlipSize,
    kHalfCycle,
    kMultipath,
    kSnr,
    kSignals,
};

inline double seconds(gnss_time_t t) { return static_cast<double>(t.time) + t.sec; }
inline gnss_time_t at_seconds(double s) {
    gnss_time_t t;
    t.time = static_cast<time_t>(std::floor(s));
    t.sec = s - std::floor(s);
    return t;
}

inline double quantise(double v, double lsb) { return std::round(v / lsb) * lsb; }
inline int clamp_int(double v, int lo, int hi) {
    const double r = std::round(v);
    return static_cast<int>(std::clamp(r, static_cast<double>(lo), static_cast<double>(hi)));
}

// Radial, along-track and cross-track unit vectors of a position and velocity (as the engine's
// SSR corrections define them).
void orbit_frame(const double* rs, const double* vs, double* er, double* ea, double* ec);
// Position (3) and velocity (3) of a record at t by a 1 ms difference, and its clock.
void record_state(const clas::broadcast_eph_t& e, gnss_time_t t, double* rv, double* dts);

// The signals the correction mask lists per system: (signal index, slot).
struct MaskSignal {
    int index;
    int slot;
};
std::vector<MaskSignal> mask_signals(int sys);

// The grid of every network, and the L6 stream with its subframe index and update log.
std::vector<GridSite> make_grid(const ScenarioModel& m);
void build_corrections(const ScenarioModel& m, Scenario& out);

}  // namespace korvane::scenario::detail
