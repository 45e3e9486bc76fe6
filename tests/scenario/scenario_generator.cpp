#include "tests/scenario/scenario_generator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "clas/src/atmosphere.h"
#include "clas/src/constants.h"
#include "clas/src/ephemeris.h"
#include "clas/src/frames.h"
#include "clas/src/geoid.h"
#include "clas/src/geometry.h"
#include "clas/src/gnss_time.h"
#include "clas/src/numbering.h"
#include "clas/src/rinex_write.h"
#include "clas/src/rtcm.h"
#include "tests/scenario/cssr_messages.h"
#include "tests/scenario/l6_encoder.h"

namespace korvane::scenario {

using namespace korvane::clas;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kC = 299792458.0;
constexpr double kOmegaE = 7.2921151467e-5;
constexpr double kMuGps = 3.9860050e14, kMuGal = 3.986004418e14;
constexpr double kDeg = kPi / 180.0;
constexpr double kIonoFactor = 40.3e16;  // m Hz^2 per TECU
constexpr double kCycle = 30.0;          // s: mask, orbit, bias, URA and atmosphere cycle
constexpr double kClockStep = 5.0;       // s: clock updates, and one L6 subframe
constexpr int kGnssGps = 0, kGnssGal = 2, kGnssQzs = 4;

// Counter-based randomness: every value is a hash of the seed and what it belongs to.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
uint64_t key(uint64_t seed, uint64_t a, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    return mix(seed ^ mix(a ^ mix(b ^ mix(c ^ mix(d)))));
}
double uniform(uint64_t k) { return static_cast<double>(k >> 11) * 0x1.0p-53; }  // [0, 1)
double symmetric(uint64_t k) { return 2.0 * uniform(k) - 1.0; }                  // [-1, 1)
double gauss(uint64_t k) {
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

double seconds(gnss_time_t t) { return static_cast<double>(t.time) + t.sec; }
gnss_time_t at_seconds(double s) {
    gnss_time_t t;
    t.time = static_cast<time_t>(std::floor(s));
    t.sec = s - std::floor(s);
    return t;
}

double quantise(double v, double lsb) { return std::round(v / lsb) * lsb; }
double wrap_pi(double a) { return std::remainder(a, 2.0 * kPi); }
int clamp_int(double v, int lo, int hi) {
    const double r = std::round(v);
    return static_cast<int>(std::clamp(r, static_cast<double>(lo), static_cast<double>(hi)));
}

double system_mu(int sys) { return sys == SYS_GAL ? kMuGal : kMuGps; }
// Seconds between broadcast records of a system.
double record_interval(int sys) { return sys == SYS_GAL ? 600.0 : sys == SYS_QZS ? 3600.0 : 7200.0; }

// The broadcast record's elements at the resolution of the navigation messages.
void quantise_record(broadcast_eph_t& e, int sys) {
    const double sc = kPi;  // semicircles
    const double sqrtA = quantise(std::sqrt(e.A), 0x1.0p-19);
    e.A = sqrtA * sqrtA;
    e.e = quantise(e.e, 0x1.0p-33);
    for (double* a : {&e.i0, &e.OMG0, &e.omg, &e.M0}) *a = quantise(wrap_pi(*a) / sc, 0x1.0p-31) * sc;
    for (double* a : {&e.deln, &e.OMGd, &e.idot}) *a = quantise(*a / sc, 0x1.0p-43) * sc;
    for (double* a : {&e.cuc, &e.cus, &e.cic, &e.cis}) *a = quantise(*a, 0x1.0p-29);
    e.crc = quantise(e.crc, 0x1.0p-5);
    e.crs = quantise(e.crs, 0x1.0p-5);
    const bool gal = sys == SYS_GAL;
    e.f0 = quantise(e.f0, gal ? 0x1.0p-34 : 0x1.0p-31);
    e.f1 = quantise(e.f1, gal ? 0x1.0p-46 : 0x1.0p-43);
    e.f2 = quantise(e.f2, gal ? 0x1.0p-59 : 0x1.0p-55);
}

// The same orbit and clock referred to another reference time (exact for the Kepler model).
broadcast_eph_t rereference(const broadcast_eph_t& e, int sys, gnss_time_t toe) {
    broadcast_eph_t r = e;
    const double d = time_diff_seconds(toe, e.toe);
    const double n = std::sqrt(system_mu(sys) / (e.A * e.A * e.A)) + e.deln;
    int week = 0;
    const double toes = time_to_gps_week(toe, &week);
    r.M0 = wrap_pi(e.M0 + n * d);
    r.OMG0 = wrap_pi(e.OMG0 + (e.OMGd - kOmegaE) * d + kOmegaE * (toes - e.toes));
    r.i0 = e.i0 + e.idot * d;
    r.f0 = e.f0 + e.f1 * d + e.f2 * d * d;
    r.f1 = e.f1 + 2.0 * e.f2 * d;
    r.toe = r.toc = toe;
    r.toes = toes;
    r.week = week;
    return r;
}

// Radial, along-track and cross-track unit vectors of a position and velocity (as the engine's
// SSR corrections define them).
void orbit_frame(const double* rs, const double* vs, double* er, double* ea, double* ec) {
    const double c[3] = {rs[1] * vs[2] - rs[2] * vs[1], rs[2] * vs[0] - rs[0] * vs[2],
                         rs[0] * vs[1] - rs[1] * vs[0]};
    const double nv = std::sqrt(vs[0] * vs[0] + vs[1] * vs[1] + vs[2] * vs[2]);
    const double nc = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    for (int i = 0; i < 3; i++) {
        ea[i] = vs[i] / nv;
        ec[i] = c[i] / nc;
    }
    er[0] = ea[1] * ec[2] - ea[2] * ec[1];
    er[1] = ea[2] * ec[0] - ea[0] * ec[2];
    er[2] = ea[0] * ec[1] - ea[1] * ec[0];
}

// Position (3) and velocity (3) of a record at t by a 1 ms difference, and its clock.
void record_state(const broadcast_eph_t& e, gnss_time_t t, double* rv, double* dts) {
    double var, d2;
    eph2pos(t, &e, rv, dts, &var);
    double r2[3];
    eph2pos(time_add_seconds(t, 1e-3), &e, r2, &d2, &var);
    for (int i = 0; i < 3; i++) rv[3 + i] = (r2[i] - rv[i]) / 1e-3;
}

// The signals the correction mask lists per system: (signal index, slot).
struct MaskSignal {
    int index;
    int slot;
};
std::vector<MaskSignal> mask_signals(int sys) {
    if (sys == SYS_GAL) return {{1, 0}, {4, 2}};          // 1C, 5Q
    if (sys == SYS_QZS) return {{0, 0}, {6, 1}, {9, 2}};  // 1C, 2X, 5X
    return {{0, 0}, {8, 1}, {13, 2}};                     // 1C, 2X, 5X
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Truth model

ScenarioModel::ScenarioModel(const ScenarioConfig& config) : config_(config) {
    if (config_.start.time == 0) throw std::invalid_argument("scenario start time not set");
    if (!(config_.interval > 0.0) || !(config_.duration >= 0.0))
        throw std::invalid_argument("scenario interval must be positive and duration not negative");
    if (config_.facility < 0 || config_.facility > 3) throw std::invalid_argument("facility must be 0-3");
    if (config_.networks.empty() || config_.networks.size() > 31 ||
        std::any_of(config_.networks.begin(), config_.networks.end(), [](int n) { return n < 1 || n > 31; }))
        throw std::invalid_argument("networks must be 1 to 31 numbers of 1-31");
    if (config_.grid_rows < 1 || config_.grid_cols < 1 || config_.grid_rows * config_.grid_cols > 63 ||
        !(config_.grid_spacing > 0.0))
        throw std::invalid_argument("a network's grid needs 1-63 points and a positive spacing");
    centre_[0] = config_.rover[0] / kDeg;
    centre_[1] = config_.rover[1] / kDeg;
    const uint64_t seed = config_.seed;
    auto add = [&](int sys, int prn) {
        const int sat = sat_index_from_prn(sys, prn);
        if (sat > 0) sats_.push_back(sat);
    };
    if (config_.systems & SYS_GPS)
        for (int p = 1; p <= std::min(config_.gps_count, 32); p++) add(SYS_GPS, p);
    if (config_.systems & SYS_GAL)
        for (int p = 1; p <= std::min(config_.galileo_count, 36); p++) add(SYS_GAL, p);
    if (config_.systems & SYS_QZS)
        for (int p = 193; p < 193 + std::min(config_.qzss_count, 10); p++) add(SYS_QZS, p);

    first_.assign(SAT_COUNT + 1, 0);
    const double t0 = seconds(config_.start), t1 = t0 + config_.duration;
    for (int sat : sats_) {
        int prn = 0;
        const int sys = sat_system_of(sat, &prn);
        const double I = record_interval(sys);
        const gnss_time_t ref = at_seconds(std::floor(t0 / I) * I);
        auto r = [&](uint64_t k) { return symmetric(key(seed, kElements, sat, k)); };
        broadcast_eph_t k{};
        k.sat = sat;
        k.toe = k.toc = ref;
        k.toes = time_to_gps_week(ref, &k.week);
        const double we_toes = kOmegaE * k.toes;
        if (sys == SYS_QZS && prn == 193 + 3) {
            // Geostationary at 127 E.
            k.A = std::pow(kMuGps / (kOmegaE * kOmegaE), 1.0 / 3.0);
            k.e = 2e-4;
            k.i0 = 0.002;
            k.omg = 0.0;
            k.OMG0 = we_toes;
            k.M0 = 127.0 * kDeg;
        } else if (sys == SYS_QZS) {
            // Quasi-zenith: a day's period, apogee in the north, node near 135 E; satellites pass
            // the node 8 hours (or 4) apart.
            const int slot = prn - 193 < 3 ? prn - 193 : prn - 193 - 1;
            const double tau = slot < 3 ? slot * 28800.0 : 14400.0 + (slot - 3) * 28800.0;
            k.A = std::pow(kMuGps / (kOmegaE * kOmegaE), 1.0 / 3.0);
            k.e = 0.075;
            k.i0 = 41.0 * kDeg;
            k.omg = -kPi / 2.0;
            k.OMG0 = 135.0 * kDeg + kOmegaE * tau + we_toes;
            k.M0 = kPi / 2.0 - kOmegaE * tau;
        } else {
            const bool gal = sys == SYS_GAL;
            const int planes = gal ? 3 : 6, per = gal ? 9 : 6;
            const int plane = (prn - 1) % planes, pos = (prn - 1) / planes;
            k.A = std::pow(gal ? 29600.3e3 : 26559.7e3, 1.0) + 2000.0 * r(1);
            k.e = gal ? 3e-4 + 2e-4 * r(2) : 0.008 + 0.006 * r(2);
            k.i0 = (gal ? 56.0 : 55.0) * kDeg + 0.8 * kDeg * r(3);
            k.OMG0 = plane * 2.0 * kPi / planes + 0.05 * r(4) + we_toes;
            k.omg = kPi * r(5);
            k.M0 = pos * 2.0 * kPi / per + plane * 0.4 + 0.05 * r(6) - k.omg;
        }
        k.deln = 4e-9 * r(7);
        k.OMGd = -8e-9 + 5e-10 * r(8);
        k.idot = 2e-10 * r(9);
        k.crc = 200.0 * r(10);
        k.crs = 60.0 * r(11);
        k.cuc = 5e-6 * r(12);
        k.cus = 8e-6 * r(13);
        k.cic = 1.5e-7 * r(14);
        k.cis = 1.5e-7 * r(15);
        k.f0 = 4e-4 * symmetric(key(seed, kClockPoly, sat, 1));
        k.f1 = 5e-12 * symmetric(key(seed, kClockPoly, sat, 2));
        k.f2 = 0.0;
        k.sva = sys == SYS_GAL ? 107 : 0;
        k.code = sys == SYS_GAL ? 517 : 1;
        k.fit = sys == SYS_GAL ? 0.0 : sys == SYS_QZS ? 2.0 : 4.0;
        kepler_.push_back(k);

        // Records over the span with one more on each side, IODEs counting on from a seeded start.
        first_[sat] = eph_.size();
        const int n = static_cast<int>(std::ceil((t1 - seconds(ref)) / I)) + 2;
        const int iode0 = static_cast<int>(key(seed, kElements, sat, 99) % 200);
        for (int j = -1; j < n; j++) {
            broadcast_eph_t e = rereference(k, sys, at_seconds(seconds(ref) + j * I));
            quantise_record(e, sys);
            e.iode = (iode0 + j + 1) % (sys == SYS_GAL ? 1024 : 256);
            e.iodc = e.iode;
            e.ttr = time_add_seconds(e.toe, -I / 2.0);
            eph_.push_back(e);
        }
    }
}

const broadcast_eph_t* ScenarioModel::broadcast(int sat, gnss_time_t t) const {
    if (sat < 1 || sat > SAT_COUNT) return nullptr;
    const size_t first = first_[sat];
    if (first >= eph_.size() || eph_[first].sat != sat) return nullptr;
    const double I = record_interval(sat_system_of(sat, nullptr));
    const double j = std::floor(time_diff_seconds(t, eph_[first].toe) / I + 0.5);
    size_t i = first + static_cast<size_t>(std::max(0.0, j));
    while (i > first && (i >= eph_.size() || eph_[i].sat != sat)) --i;
    return &eph_[i];
}

void ScenarioModel::broadcast_state(int sat, gnss_time_t t, double* rs, double* dts) const {
    const broadcast_eph_t* e = broadcast(sat, t);
    double var;
    eph2pos(t, e, rs, dts, &var);
}

void ScenarioModel::smooth_errors(int sat, gnss_time_t t, double* rac, double* clock) const {
    const double x = seconds(t);
    const uint64_t s = config_.seed;
    static constexpr double kScale[3] = {0.15, 0.6, 0.3};
    for (int i = 0; i < 3; i++) {
        double v = 0.0;
        for (int j = 0; j < 2; j++) {
            const double amp = kScale[i] * (0.5 + 0.5 * uniform(key(s, kOrbitErr, sat, i, 3 * j)));
            const double period = 3600.0 * (2.0 + 8.0 * uniform(key(s, kOrbitErr, sat, i, 3 * j + 1)));
            const double phase = 2.0 * kPi * uniform(key(s, kOrbitErr, sat, i, 3 * j + 2));
            v += amp * std::sin(2.0 * kPi * x / period + phase);
        }
        rac[i] = config_.orbit_error * v;
    }
    const double bias = symmetric(key(s, kClockErr, sat, 0));
    const double period = 1800.0 + 5400.0 * uniform(key(s, kClockErr, sat, 1));
    const double phase = 2.0 * kPi * uniform(key(s, kClockErr, sat, 2));
    *clock = config_.clock_error * (bias + 0.3 * std::sin(2.0 * kPi * x / period + phase));
}

void ScenarioModel::satellite(int sat, gnss_time_t t, double* rs, double* dts) const {
    satellite(sat, t, t, rs, dts);
}

void ScenarioModel::satellite(int sat, gnss_time_t t, gnss_time_t tag, double* rs, double* dts) const {
    if (config_.broadcast_truth) {
        broadcast_state(sat, t, rs, dts);
        return;
    }
    if (config_.hold_corrections) {
        // The corrected broadcast orbit and clock of the updates in use at the epoch's tag.
        const gnss_time_t to = held(tag, kCycle), tc = held(tag, kClockStep);
        const broadcast_eph_t* e = broadcast(sat, to);
        double rac[3], c0, dummy[3];
        errors(sat, to, rac, &dummy[0]);
        errors(sat, tc, dummy, &c0);
        double rv[6], d;
        record_state(*e, t, rv, &d);
        double er[3], ea[3], ec[3];
        orbit_frame(rv, rv + 3, er, ea, ec);
        for (int i = 0; i < 3; i++) rs[i] = rv[i] - (er[i] * rac[0] + ea[i] * rac[1] + ec[i] * rac[2]);
        *dts = d + c0 / kC;
        return;
    }
    const size_t k = static_cast<size_t>(std::lower_bound(sats_.begin(), sats_.end(), sat) - sats_.begin());
    double rv[6], d, rac[3], clk;
    record_state(kepler_[k], t, rv, &d);
    smooth_errors(sat, t, rac, &clk);
    double er[3], ea[3], ec[3];
    orbit_frame(rv, rv + 3, er, ea, ec);
    for (int i = 0; i < 3; i++) rs[i] = rv[i] - (er[i] * rac[0] + ea[i] * rac[1] + ec[i] * rac[2]);
    *dts = d + clk / kC;
}

void ScenarioModel::errors(int sat, gnss_time_t t, double* rac, double* clock) const {
    if (config_.broadcast_truth) {
        rac[0] = rac[1] = rac[2] = *clock = 0.0;
        return;
    }
    // What the broadcast record in use needs to become the smooth truth: the truth is the
    // broadcast position minus the correction in the broadcast frame, the clock plus C0 / c.
    const size_t k = static_cast<size_t>(std::lower_bound(sats_.begin(), sats_.end(), sat) - sats_.begin());
    double kv[6], kd, e[3], ce;
    record_state(kepler_[k], t, kv, &kd);
    smooth_errors(sat, t, e, &ce);
    double er[3], ea[3], ec[3];
    orbit_frame(kv, kv + 3, er, ea, ec);
    double x[3];
    for (int i = 0; i < 3; i++) x[i] = kv[i] - (er[i] * e[0] + ea[i] * e[1] + ec[i] * e[2]);
    const double xd = kd + ce / kC;
    double bv[6], bd;
    record_state(*broadcast(sat, t), t, bv, &bd);
    orbit_frame(bv, bv + 3, er, ea, ec);
    double d[3];
    for (int i = 0; i < 3; i++) d[i] = bv[i] - x[i];
    rac[0] = er[0] * d[0] + er[1] * d[1] + er[2] * d[2];
    rac[1] = ea[0] * d[0] + ea[1] * d[1] + ea[2] * d[2];
    rac[2] = ec[0] * d[0] + ec[1] * d[1] + ec[2] * d[2];
    *clock = (xd - bd) * kC;
}

std::array<uint8_t, 3> ScenarioModel::codes(int sat) const {
    int prn = 0;
    const int sys = sat_system_of(sat, &prn);
    const uint64_t s = config_.seed;
    const bool x = config_.l2 == L2Code::k2X ||
                   (config_.l2 == L2Code::kMixed && uniform(key(s, kSignals, sat, 1)) < 0.5);
    auto code = [](const char* text) { return obs_code_from_text(text, nullptr); };
    if (sys == SYS_GAL) {
        const bool pilot = config_.l2 == L2Code::k2X ||
                           (config_.l2 == L2Code::kMixed && uniform(key(s, kSignals, sat, 2)) < 0.5);
        return {code(pilot ? "1X" : "1C"), 0, code(pilot ? "5X" : "5Q")};
    }
    const bool l5 = sys == SYS_QZS || uniform(key(s, kSignals, sat, 3)) < config_.gps_l5_fraction;
    return {code("1C"), code(x ? "2X" : "2L"), l5 ? code(x ? "5X" : "5Q") : uint8_t{0}};
}

double ScenarioModel::code_bias(int sat, int slot) const {
    return config_.bias_scale * 3.0 * symmetric(key(config_.seed, kCodeBias, sat, slot));
}

double ScenarioModel::phase_bias(int sat, int slot) const {
    return config_.bias_scale * 2.0 * symmetric(key(config_.seed, kPhaseBias, sat, slot));
}

gnss_time_t ScenarioModel::held(gnss_time_t t, double interval, double offset) const {
    if (!config_.hold_corrections) return t;
    const double x = seconds(t);
    // A tag a hair below a boundary (receiver time in floating point) counts as on it.
    return at_seconds(std::floor((x - offset) / interval + 1e-9) * interval + offset);
}

double ScenarioModel::atmosphere_offset(int k) const { return kClockStep * (1 + k % 5); }

double ScenarioModel::stec_at(int sat, gnss_time_t t, double lat, double lon) const {
    // Elevation of the broadcast satellite at the centre of the area drives the slant factor.
    double rs[3], dts;
    broadcast_state(sat, t, rs, &dts);
    const double pos[3] = {centre_[0] * kDeg, centre_[1] * kDeg, 0.0};
    double rr[3], e[3], azel[2];
    geodetic_to_ecef(pos, rr);
    geometric_range(rs, rr, e);
    azimuth_elevation(pos, e, azel);
    if (azel[1] < 0.05) azel[1] = 0.05;
    const double F = iono_mapping_factor(pos, azel);
    const uint64_t s = config_.seed;
    const double x = seconds(t);
    const double vtec =
        config_.vtec * (1.0 + 0.2 * std::sin(2.0 * kPi * x / 86400.0 + 6.0 * uniform(key(s, kIono, 0))));
    const double wobble = 0.5 * std::sin(2.0 * kPi * x / (2400.0 + 2400.0 * uniform(key(s, kIono, sat, 1))) +
                                         6.3 * uniform(key(s, kIono, sat, 2)));
    const double g = config_.iono_gradient;
    const double a = vtec * F + wobble;
    const double b = g * F * symmetric(key(s, kIono, sat, 3));
    const double c = g * F * symmetric(key(s, kIono, sat, 4));
    const double d = 0.1 * g * F * symmetric(key(s, kIono, sat, 5));
    const double dlat = lat - centre_[0], dlon = lon - centre_[1];
    return a + b * dlat + c * dlon + d * dlat * dlon;
}

double ScenarioModel::stec(int sat, gnss_time_t t, double lat, double lon) const {
    return stec_at(sat, held(t, kCycle, atmosphere_offset(0)), lat, lon);
}

void ScenarioModel::zenith_delays(gnss_time_t t, const double* pos, double* zhd, double* zwd) const {
    double h0 = 0.0, w0 = 0.0;
    if (mops_trop_delay(t, pos[0], pos[2], geoid_height(pos), &h0, &w0) != 0) h0 = w0 = 0.0;
    const gnss_time_t th = held(t, kCycle, atmosphere_offset(0));
    const double x = seconds(th) - seconds(config_.start);
    const uint64_t s = config_.seed;
    const double dlat = pos[0] / kDeg - centre_[0], dlon = pos[1] / kDeg - centre_[1];
    auto r = [&](uint64_t k) { return symmetric(key(s, kTrop, k)); };
    const double sh = 1.0 + 0.01 * r(1) + 0.002 * r(2) * dlat + 0.002 * r(3) * dlon +
                      0.0005 * r(4) * dlat * dlon + 0.003 * std::sin(2.0 * kPi * x / 21600.0 + 3.0 * r(5));
    const double sp = config_.wet_scale_spread;
    const double sw = 1.0 + sp * r(6) + 0.3 * sp * r(7) * dlat + 0.3 * sp * r(8) * dlon +
                      0.05 * sp * r(9) * dlat * dlon +
                      0.5 * sp * std::sin(2.0 * kPi * x / 10800.0 + 3.0 * r(10));
    *zhd = sh * h0;
    *zwd = sw * w0;
}

void ScenarioModel::sun_moon(gnss_time_t t, double* rsun, double* rmoon) const {
    const double erp[3] = {0.0, 0.0, 0.0};
    sunmoonpos(gpst_to_utc(t), erp, rsun, rmoon, nullptr);
}

void ScenarioModel::tide_displacement(gnss_time_t, const double*, double* dr) const {
    // The engine's tide model is not here yet; the truth leaves tides out until it is.
    dr[0] = dr[1] = dr[2] = 0.0;
}

// ---------------------------------------------------------------------------------------------
// Observations

namespace {

struct TrackState {
    bool seen = false;
    double windup = 0.0;
    int slips[3] = {};
    double half_until[3] = {-1.0, -1.0, -1.0};
    double n0[3] = {};  // whole cycles set at acquisition
};

struct Receiver {
    int rcv = 1;
    double start[3] = {};  // ECEF
    double velocity[3] = {};
    double clock_offset = 0.0, clock_drift = 0.0;
    std::vector<TrackState> track = std::vector<TrackState>(SAT_COUNT);
};

double receiver_clock(const ScenarioConfig& c, const Receiver& r, double dt, double* rate) {
    const double w = 2.0 * kPi / 900.0;
    double raw = r.clock_offset + r.clock_drift * dt + 2e-9 * std::sin(w * dt);
    *rate = r.clock_drift + 2e-9 * w * std::cos(w * dt);
    if (c.clock_jumps) raw -= std::round(raw / 1e-3) * 1e-3;
    return raw;
}

void observe(const ScenarioModel& m, Receiver& rx, gnss_time_t tag, int64_t epoch_index, ReceiverEpoch& out) {
    const ScenarioConfig& c = m.config();
    const double dt0 = time_diff_seconds(tag, c.start);
    double clock_rate;
    const double dtr = receiver_clock(c, rx, dt0, &clock_rate);
    const gnss_time_t tr = time_add_seconds(tag, -dtr);
    const double dt = time_diff_seconds(tr, c.start);
    double rr[3], tide[3];
    for (int i = 0; i < 3; i++) rr[i] = rx.start[i] + rx.velocity[i] * dt;
    m.tide_displacement(tr, rr, tide);
    for (int i = 0; i < 3; i++) rr[i] += tide[i];
    double pos[3];
    ecef_to_geodetic(rr, pos);
    for (int i = 0; i < 3; i++) {
        out.position[i] = rr[i];
        out.geodetic[i] = pos[i];
    }
    out.clock = dtr;
    double zhd, zwd;
    m.zenith_delays(tr, pos, &zhd, &zwd);
    const uint64_t seed = c.seed;
    const double tsec = seconds(tr);

    for (int sat : m.satellites()) {
        TrackState& ts = rx.track[sat - 1];
        // Light time: the satellite at transmission, turned into the Earth frame of reception.
        double tau = 0.075, rs[3] = {}, dts = 0.0, rot[3] = {};
        for (int it = 0; it < 3; it++) {
            m.satellite(sat, time_add_seconds(tr, -tau), tag, rs, &dts);
            const double th = kOmegaE * tau;
            rot[0] = std::cos(th) * rs[0] + std::sin(th) * rs[1];
            rot[1] = -std::sin(th) * rs[0] + std::cos(th) * rs[1];
            rot[2] = rs[2];
            const double d[3] = {rot[0] - rr[0], rot[1] - rr[1], rot[2] - rr[2]};
            tau = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) / kC;
        }
        const double range = tau * kC;
        double e[3], azel[2];
        for (int i = 0; i < 3; i++) e[i] = (rot[i] - rr[i]) / range;
        azimuth_elevation(pos, e, azel);
        if (azel[1] < c.elevation_mask) {
            ts.seen = false;
            continue;
        }
        const gnss_time_t ttx = time_add_seconds(tr, -tau);
        double rs2[3], dts2;
        m.satellite(sat, time_add_seconds(ttx, 1e-3), tag, rs2, &dts2);
        double rsv[6];
        for (int i = 0; i < 3; i++) {
            rsv[i] = rs[i];
            rsv[3 + i] = (rs2[i] - rs[i]) / 1e-3;
        }
        const double dts_rate = (dts2 - dts) / 1e-3;
        const bool acquired = !ts.seen;
        if (acquired) ts.windup = 0.0;
        windupcorr(tr, rsv, rr, &ts.windup);
        ts.seen = true;
        double trop = 0.0;
        if (c.troposphere == ScenarioConfig::Troposphere::kScaledMops) {
            double mapw = 0.0;
            const double maph = tropmapf(tr, pos, azel, &mapw);
            trop = maph * zhd + mapw * zwd;
        } else if (c.troposphere == ScenarioConfig::Troposphere::kSaastamoinen) {
            trop = trop_delay_model(tr, pos, azel, 0.7);
        }
        const double shapiro = c.shapiro ? shapiro_delay(rot, rr) : 0.0;
        double stec = 0.0;
        if (c.ionosphere == ScenarioConfig::Ionosphere::kStecField) {
            stec = m.stec(sat, tag, pos[0] / kDeg, pos[1] / kDeg);
        } else if (c.ionosphere == ScenarioConfig::Ionosphere::kKlobuchar) {
            // The L1 delay of the broadcast model as the STEC that gives it.
            const double f1 = kC / wavelength_of_freq(sat, 0);
            stec = klobuchar_delay(tr, c.klobuchar.data(), pos, azel) * f1 * f1 / kIonoFactor;
        }
        const double vr[3] = {rx.velocity[0], rx.velocity[1], rx.velocity[2]};
        const double rate = e[0] * (rsv[3] - vr[0]) + e[1] * (rsv[4] - vr[1]) + e[2] * (rsv[5] - vr[2]);
        const double geo = range + kC * (dtr - dts) + shapiro + trop;
        const std::array<uint8_t, 3> codes = m.codes(sat);
        const double sinel = std::sin(azel[1]);

        obs_record_t o{};
        o.time = tag;
        o.sat = static_cast<uint8_t>(sat);
        o.rcv = static_cast<uint8_t>(rx.rcv);
        SatTruth t;
        t.sat = sat;
        for (int i = 0; i < 3; i++) {
            t.rs[i] = rs[i];
            t.rs_earth[i] = rot[i];
        }
        t.dts = dts;
        t.azel[0] = azel[0];
        t.azel[1] = azel[1];
        t.range = range;
        t.shapiro = shapiro;
        t.trop = trop;
        t.stec = stec;
        t.windup = ts.windup;
        for (int f = 0; f < 3; f++) {
            if (!codes[f]) continue;
            const double lam = wavelength_of_freq(sat, f);
            const double freq = kC / lam;
            const double iono = kIonoFactor * stec / (freq * freq);
            const double cb = m.code_bias(sat, f), pb = m.phase_bias(sat, f);
            const uint64_t k = key(seed, rx.rcv, sat, f, static_cast<uint64_t>(epoch_index));
            double code_err = 0.0, phase_err = 0.0;
            if (c.noise) {
                code_err += c.code_noise / std::sqrt(sinel) * gauss(key(k, kCodeNoise));
                phase_err += c.phase_noise / std::sqrt(sinel) * gauss(key(k, kPhaseNoise));
            }
            if (c.multipath) {
                const uint64_t km = key(seed, kMultipath, rx.rcv, sat, f);
                const double period = 300.0 + 600.0 * uniform(km);
                const double shape = (1.0 - sinel) * (1.0 - sinel) *
                                     std::sin(2.0 * kPi * tsec / period + 6.3 * uniform(mix(km)));
                code_err += 0.5 * shape;
                phase_err += 0.004 * shape;
            }
            // Slips: a seeded chance each epoch; the ambiguity moves by a whole number of cycles,
            // and half of the slips leave a half-cycle ambiguity open for a while.
            uint8_t lli = 0;
            if (c.slips_per_hour > 0.0 && uniform(key(k, kSlip)) < c.slips_per_hour * c.interval / 3600.0) {
                int n = static_cast<int>(key(k, kSlipSize) % 41) - 20;
                if (n == 0) n = 7;
                ts.slips[f] += n;
                lli |= 1;
                if (uniform(key(k, kHalfCycle)) < 0.5) ts.half_until[f] = tsec + c.half_cycle_seconds;
            }
            double half = 0.0;
            if (tsec < ts.half_until[f]) {
                half = 0.5;
                lli |= 2;
            }
            o.P[f] = geo + iono + cb + code_err;
            // As a receiver does at lock: the phase starts near the pseudorange, off by a few
            // whole cycles.
            if (acquired) {
                const double offset = static_cast<double>(key(seed, kAmbiguity, rx.rcv, sat, f) % 41) - 20.0;
                ts.n0[f] = std::round((o.P[f] - (geo - iono + pb)) / lam - ts.windup) + offset;
            }
            const double amb = ts.n0[f] + ts.slips[f] + half;
            o.code[f] = codes[f];
            o.L[f] = (geo - iono + pb + phase_err) / lam + ts.windup + amb;
            o.D[f] = static_cast<float>(-(rate + kC * (clock_rate - dts_rate)) / lam);
            o.LLI[f] = lli;
            const double snr = 32.0 + 16.0 * sinel +
                               (f == 1   ? -3.0
                                : f == 2 ? 2.0
                                         : 0.0) +
                               (c.noise ? 0.5 * gauss(key(k, kSnr)) : 0.0);
            o.SNR[f] = static_cast<uint8_t>(std::clamp(std::round(snr * 4.0), 0.0, 255.0));
            t.cbias[f] = cb;
            t.pbias[f] = pb;
            t.ambiguity[f] = amb;
        }
        out.obs.push_back(o);
        out.truth.push_back(t);
    }
}

// ---------------------------------------------------------------------------------------------
// Corrections

int tow_of(gnss_time_t t) { return static_cast<int>(std::lround(time_to_gps_week(t, nullptr))); }

struct CycleMask {
    MaskSpec spec;
    std::vector<ListedSat> listed;
    std::vector<int> sats;  // engine satellite numbers in list order
};

CycleMask build_cycle_mask(const ScenarioModel& m, gnss_time_t t0, int iod) {
    const ScenarioConfig& c = m.config();
    const double pos[3] = {m.centre_lat() * kDeg, m.centre_lon() * kDeg, 0.0};
    double rr[3];
    geodetic_to_ecef(pos, rr);
    CycleMask cm;
    cm.spec.epoch = tow_of(t0);
    cm.spec.udi = 5;
    cm.spec.iod = iod;
    for (int gid : {kGnssGps, kGnssGal, kGnssQzs}) {
        const int sys = gid == kGnssGal ? SYS_GAL : gid == kGnssQzs ? SYS_QZS : SYS_GPS;
        const std::vector<MaskSignal> sigs = mask_signals(sys);
        GnssBlock b;
        b.gnss_id = gid;
        for (const MaskSignal& s : sigs) b.sig_mask |= static_cast<uint16_t>(1u << (15 - s.index));
        for (int sat : m.satellites()) {
            int prn = 0;
            if (sat_system_of(sat, &prn) != sys) continue;
            double rs[3], dts, e[3], azel[2];
            m.broadcast_state(sat, t0, rs, &dts);
            geometric_range(rs, rr, e);
            azimuth_elevation(pos, e, azel);
            if (azel[1] < c.correction_mask_elevation) continue;
            const int j = prn - first_prn(gid);
            b.sat_mask |= uint64_t{1} << (39 - j);
            const std::array<uint8_t, 3> codes = m.codes(sat);
            uint16_t cell = 0;
            for (size_t i = 0; i < sigs.size(); i++) {
                if (codes[sigs[i].slot]) cell |= static_cast<uint16_t>(1u << (sigs.size() - 1 - i));
            }
            b.cells.push_back(cell);
        }
        if (b.sat_mask == 0) continue;
        const uint16_t all = static_cast<uint16_t>((1u << sigs.size()) - 1);
        b.cell_flag = std::any_of(b.cells.begin(), b.cells.end(), [&](uint16_t x) { return x != all; });
        if (!b.cell_flag) b.cells.clear();
        cm.spec.blocks.push_back(b);
    }
    cm.listed = list_sats(cm.spec);
    for (const ListedSat& l : cm.listed) {
        const int sys = l.gnss_id == kGnssGal ? SYS_GAL : l.gnss_id == kGnssQzs ? SYS_QZS : SYS_GPS;
        cm.sats.push_back(sat_index_from_prn(sys, l.prn));
    }
    return cm;
}

// Slots of a listed satellite's signals in list order.
std::vector<int> signal_slots(const ScenarioModel& m, int sat) {
    std::vector<int> out;
    const std::array<uint8_t, 3> codes = m.codes(sat);
    for (const MaskSignal& s : mask_signals(sat_system_of(sat, nullptr))) {
        if (codes[s.slot]) out.push_back(s.slot);
    }
    return out;
}

OrbitSat orbit_fields(const ScenarioModel& m, int sat, gnss_time_t t, OrbitUpdate& u) {
    double rac[3], c0;
    m.errors(sat, t, rac, &c0);
    u.sat = sat;
    u.time = t;
    u.iode = m.broadcast(sat, t)->iode;
    for (int i = 0; i < 3; i++) u.rac[i] = rac[i];
    u.clock = c0;
    return OrbitSat{u.iode, clamp_int(rac[0] / 0.0016, -16383, 16383),
                    clamp_int(rac[1] / 0.0064, -4095, 4095), clamp_int(rac[2] / 0.0064, -4095, 4095)};
}

int clock_field(double c0) { return clamp_int(c0 / 0.0016, -16383, 16383); }

}  // namespace

// The atmospheric message of one network for one update: troposphere (hydrostatic polynomial,
// wet residuals) and STEC (bilinear polynomial, residuals) at the network's grid points, from
// the truth fields at time t. The engine's atmospheric decoders are not here yet, so nothing in
// the tests reads these back through the engine; they follow the message layout.
CssrMessage atmosphere_message(const ScenarioModel& m, const CssrHead& h, int network,
                               const std::vector<GridSite>& points, const std::vector<int>& listed_sats,
                               gnss_time_t t) {
    AtmosSpec a;
    a.trop_avail = 3;
    a.stec_avail = 3;
    a.network = network;
    a.ngrid = static_cast<int>(points.size());
    a.trop_qi = 9;
    a.trop_type = 2;
    a.trop_residual_size = 1;
    const double lat0 = points[0].lat, lon0 = points[0].lon;
    // Troposphere: hydrostatic from the polynomial, its misfit moved into the wet residual so
    // that the total zenith delay is right within the residual's resolution.
    std::vector<double> H, W;
    for (const GridSite& p : points) {
        const double pos[3] = {p.lat * kDeg, p.lon * kDeg, 0.0};
        double zhd, zwd;
        m.zenith_delays(t, pos, &zhd, &zwd);
        H.push_back(zhd);
        W.push_back(zwd);
    }
    const int cols = m.config().grid_cols;
    const double sp = m.config().grid_spacing;
    const size_t n01 = static_cast<size_t>(cols), n10 = 1, n11 = static_cast<size_t>(cols) + 1;
    const bool square = points.size() > n11;
    a.t00 = clamp_int((H[0] - 2.3) / 0.004, -255, 255);
    a.t01 = square ? clamp_int((H[n01] - H[0]) / sp / 0.002, -63, 63) : 0;
    a.t10 = square ? clamp_int((H[n10] - H[0]) / sp / 0.002, -63, 63) : 0;
    a.t11 = square ? clamp_int((H[n11] - H[n10] - H[n01] + H[0]) / (sp * sp) / 0.001, -63, 63) : 0;
    std::vector<double> wet;
    for (size_t g = 0; g < points.size(); g++) {
        const double dp = points[g].lat - lat0, dl = points[g].lon - lon0;
        const double Henc =
            2.3 + a.t00 * 0.004 + a.t01 * 0.002 * dp + a.t10 * 0.002 * dl + a.t11 * 0.001 * dp * dl;
        wet.push_back(W[g] + H[g] - Henc);
    }
    const double wmin = *std::min_element(wet.begin(), wet.end());
    a.trop_offset = std::clamp(static_cast<int>(std::floor(wmin / 0.02)), 0, 15);
    for (double w : wet) a.trop_residual.push_back(clamp_int((w - a.trop_offset * 0.02) / 0.004, -127, 127));

    // STEC: the field is bilinear, so the polynomial about grid point 0 carries it and the
    // residuals take up the coefficients' rounding.
    static constexpr double kResScale[4] = {0.04, 0.12, 0.16, 0.24};
    static constexpr int kResMax[4] = {7, 7, 15, 63};
    int kept = 0;
    for (int sat : listed_sats) {
        const bool take = sat > 0 && kept < 32;
        a.mask.push_back(take);
        if (!take) continue;
        ++kept;
        const double v00 = m.stec(sat, t, lat0, lon0);
        const double v10 = m.stec(sat, t, lat0 + 1.0, lon0), v01 = m.stec(sat, t, lat0, lon0 + 1.0);
        const double v11 = m.stec(sat, t, lat0 + 1.0, lon0 + 1.0);
        AtmosSat s;
        s.poly.qi = 9;
        s.poly.type = 2;
        s.poly.c00 = clamp_int(v00 / 0.05, -8191, 8191);
        s.poly.c01 = clamp_int((v10 - v00) / 0.02, -2047, 2047);
        s.poly.c10 = clamp_int((v01 - v00) / 0.02, -2047, 2047);
        s.poly.c11 = clamp_int((v11 - v10 - v01 + v00) / 0.02, -511, 511);
        std::vector<double> rest;
        for (const GridSite& p : points) {
            const double dp = p.lat - lat0, dl = p.lon - lon0;
            const double P = s.poly.c00 * 0.05 + s.poly.c01 * 0.02 * dp + s.poly.c10 * 0.02 * dl +
                             s.poly.c11 * 0.02 * dp * dl;
            rest.push_back(m.stec(sat, t, p.lat, p.lon) - P);
        }
        double worst = 0.0;
        for (double r : rest) worst = std::max(worst, std::fabs(r));
        s.residual_size = 3;
        for (int k = 0; k < 4; k++) {
            if (worst / kResScale[k] <= kResMax[k]) {
                s.residual_size = k;
                break;
            }
        }
        for (double r : rest) {
            const int mx = kResMax[s.residual_size];
            s.residual.push_back(clamp_int(r / kResScale[s.residual_size], -mx, mx));
        }
        a.sats.push_back(s);
    }
    return build_atmos(h, a);
}

namespace {

std::vector<GridSite> make_grid(const ScenarioModel& m) {
    const ScenarioConfig& c = m.config();
    std::vector<GridSite> grid;
    for (size_t k = 0; k < c.networks.size(); k++) {
        for (int i = 0; i < c.grid_rows; i++) {
            for (int j = 0; j < c.grid_cols; j++) {
                GridSite p;
                p.network = c.networks[k];
                p.lat = m.centre_lat() + (i - c.grid_rows / 2 + 0.5) * c.grid_spacing;
                p.lon = m.centre_lon() +
                        (j - c.grid_cols / 2 + 0.5 + static_cast<double>(k) * c.grid_cols) * c.grid_spacing;
                grid.push_back(p);
            }
        }
    }
    return grid;
}

void build_corrections(const ScenarioModel& m, Scenario& out) {
    const ScenarioConfig& c = m.config();
    const double t_start = std::floor(seconds(c.start) / kCycle) * kCycle;
    const double t_end = seconds(c.start) + c.duration;
    L6Header header;
    header.prn = c.l6_prn;
    header.vendor = 5;
    header.facility = c.facility;
    header.pattern = 1;
    int iod = 0;
    std::vector<int> last_sats;
    for (double tc = t_start; tc <= t_end; tc += kCycle) {
        const gnss_time_t t0 = at_seconds(tc);
        CycleMask cm = build_cycle_mask(m, t0, iod);
        if (!last_sats.empty() && cm.sats != last_sats) {
            iod = (iod + 1) % 16;
            cm.spec.iod = iod;
        }
        last_sats = cm.sats;
        const int hour_base = cm.spec.epoch / 3600 * 3600;
        const size_t n = cm.listed.size();
        for (int j = 0; j < static_cast<int>(kCycle / kClockStep); j++) {
            const gnss_time_t ts = time_add_seconds(t0, j * kClockStep);
            CssrHead h;
            h.epoch = tow_of(ts) - hour_base;
            h.iod = iod;
            std::vector<CssrMessage> msgs;
            std::vector<OrbitSat> orbits;
            std::vector<int> clocks;
            std::vector<OrbitUpdate> ups(n);
            for (size_t i = 0; i < n; i++) {
                orbits.push_back(orbit_fields(m, cm.sats[i], ts, ups[i]));
                clocks.push_back(clock_field(ups[i].clock));
            }
            if (j == 0) {
                h.udi = 5;
                msgs.push_back(build_mask(cm.spec));
                msgs.push_back(build_orbit(h, cm.listed, orbits));
                std::vector<std::vector<int>> cb;
                std::vector<std::vector<PhaseBias>> pb;
                for (size_t i = 0; i < n; i++) {
                    cb.emplace_back();
                    pb.emplace_back();
                    for (int slot : signal_slots(m, cm.sats[i])) {
                        cb.back().push_back(clamp_int(m.code_bias(cm.sats[i], slot) / 0.02, -1023, 1023));
                        pb.back().push_back(
                            {clamp_int(m.phase_bias(cm.sats[i], slot) / 0.001, -16383, 16383), 0});
                    }
                }
                msgs.push_back(build_code_bias(h, cm.listed, cb));
                msgs.push_back(build_phase_bias(h, cm.listed, pb));
                msgs.push_back(build_ura(h, std::vector<int>(n, 0x0A)));
            }
            h.udi = 2;
            msgs.push_back(build_clock(h, clocks));
            // Network orbit and clock: the orbit with the cycle, the clock every 5 seconds.
            for (int net : c.networks) {
                Network nw{true, net, std::vector<bool>(n, true)};
                std::vector<ComboSat> v;
                for (size_t i = 0; i < n; i++) v.push_back({orbits[i], clocks[i]});
                h.udi = j == 0 ? 5 : 2;
                msgs.push_back(build_combo(h, cm.listed, j == 0, true, nw, v));
            }
            for (size_t k = 0; k < c.networks.size(); k++) {
                if (1 + static_cast<int>(k % 5) != j) continue;
                std::vector<GridSite> pts;
                for (const GridSite& p : out.grid)
                    if (p.network == c.networks[k]) pts.push_back(p);
                h.udi = 5;
                msgs.push_back(atmosphere_message(m, h, c.networks[k], pts, cm.sats, ts));
            }
            const std::optional<BitWriter> bits = pack_subframe(msgs);
            if (!bits) throw std::runtime_error("corrections of one 5-second step do not fit an L6 subframe");
            out.subframes.push_back({ts, out.l6.size()});
            const std::vector<uint8_t> bytes = l6_subframe(header, *bits);
            out.l6.insert(out.l6.end(), bytes.begin(), bytes.end());
            for (size_t i = 0; i < n; i++) {
                OrbitUpdate u = ups[i];
                u.has_orbit = j == 0;
                u.has_clock = true;
                out.updates.push_back(u);
                for (int net : c.networks) {
                    u.network = net;
                    out.updates.push_back(u);
                }
            }
        }
    }
}

}  // namespace

Scenario generate_scenario(const ScenarioConfig& config) {
    const ScenarioModel m(config);
    Scenario s;
    s.config = config;
    s.ephemerides = m.ephemerides();
    s.grid = make_grid(m);

    Receiver rover, base;
    rover.rcv = 1;
    const double rpos[3] = {config.rover[0], config.rover[1], config.rover[2]};
    geodetic_to_ecef(rpos, rover.start);
    local_to_ecef(rpos, config.rover_velocity.data(), rover.velocity);
    rover.clock_offset = config.clock_offset;
    rover.clock_drift = config.clock_drift;
    base.rcv = 2;
    const double bpos[3] = {config.base_position[0], config.base_position[1], config.base_position[2]};
    geodetic_to_ecef(bpos, base.start);
    base.clock_offset = -0.6 * config.clock_offset;
    base.clock_drift = -0.5 * config.clock_drift;

    const int64_t n = static_cast<int64_t>(std::floor(config.duration / config.interval + 1e-9)) + 1;
    s.epochs.reserve(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; k++) {
        Epoch e;
        e.time = time_add_seconds(config.start, static_cast<double>(k) * config.interval);
        observe(m, rover, e.time, k, e.rover);
        if (config.base) observe(m, base, e.time, k, e.base);
        s.epochs.push_back(std::move(e));
    }
    if (config.corrections) build_corrections(m, s);
    return s;
}

// ---------------------------------------------------------------------------------------------
// RTCM 3

std::vector<uint8_t> rtcm_stream(const Scenario& s, int msm) {
    struct Block {
        rtcm_ctl_t* r = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
        bool ok = r && init_rtcm(r);
        ~Block() {
            if (ok) free_rtcm(r);
            std::free(r);
        }
    } b;
    std::vector<uint8_t> out;
    if (!b.ok || msm < 4 || msm > 7) return out;
    rtcm_ctl_t* r = b.r;
    r->nav.n = r->nav.nmax = SAT_COUNT;
    const ScenarioModel m(s.config);
    auto emit = [&](int type, int sync) {
        if (!gen_rtcm3(r, type, sync)) return false;
        out.insert(out.end(), r->frame_buf, r->frame_buf + r->frame_bytes);
        return true;
    };
    std::vector<int> sent(SAT_COUNT + 1, -1);
    struct System {
        int sys, base;
    };
    static constexpr System kSystems[] = {{SYS_GPS, 1070}, {SYS_GAL, 1090}, {SYS_QZS, 1110}};
    for (const Epoch& e : s.epochs) {
        for (const obs_record_t& o : e.rover.obs) {
            const broadcast_eph_t* eph = m.broadcast(o.sat, e.time);
            if (!eph || sent[o.sat] == eph->iode) continue;
            r->nav.eph[o.sat - 1] = *eph;
            r->eph_sat = o.sat;
            const int sys = sat_system_of(o.sat, nullptr);
            if (!emit(sys == SYS_GAL ? 1045 : sys == SYS_QZS ? 1044 : 1019, 0)) return {};
            sent[o.sat] = eph->iode;
        }
        r->time = e.time;
        std::vector<const System*> present;
        for (const System& sy : kSystems) {
            if (std::any_of(e.rover.obs.begin(), e.rover.obs.end(),
                            [&](const obs_record_t& o) { return sat_system_of(o.sat, nullptr) == sy.sys; }))
                present.push_back(&sy);
        }
        // One MSM per system; all but the last say that more of the epoch follows.
        for (size_t k = 0; k < present.size(); k++) {
            r->obs.n = 0;
            for (const obs_record_t& o : e.rover.obs)
                if (sat_system_of(o.sat, nullptr) == present[k]->sys) r->obs.data[r->obs.n++] = o;
            if (!emit(present[k]->base + msm, k + 1 < present.size())) return {};
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Files

std::string grid_file_text(const std::vector<GridSite>& grid) {
    std::string out = "Compact Network ID    GRID No.  Latitude     Longitude   Ellipsoidal height\n";
    int last = -1, no = 0;
    char line[128];
    for (const GridSite& p : grid) {
        no = p.network == last ? no + 1 : 1;
        last = p.network;
        std::snprintf(line, sizeof line, "%2d %3d %13.8f %14.8f %8.3f\n", p.network, no, p.lat, p.lon, 0.0);
        out += line;
    }
    return out;
}

namespace {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

void rinex_types(rinex_options_t& opt) {
    static const char* const kGps[] = {"1C", "2L", "2X", "5Q", "5X"};
    static const char* const kGal[] = {"1C", "1X", "5Q", "5X"};
    static const char* const kQzs[] = {"1C", "2L", "2X", "5Q", "5X"};
    auto fill = [&](int slot, const char* const* codes, int n) {
        for (int i = 0; i < n; i++)
            for (char kind : {'C', 'L', 'D', 'S'})
                std::snprintf(opt.obs_types[slot][opt.type_count[slot]++], 4, "%c%s", kind, codes[i]);
    };
    fill(0, kGps, 5);
    fill(2, kGal, 4);
    fill(3, kQzs, 5);
}

std::string write_obs(const Scenario& s, const std::string& path, bool base) {
    File f(std::fopen(path.c_str(), "w"));
    if (!f) return "cannot create " + path;
    auto opt = std::make_unique<rinex_options_t>();
    opt->version = 3.02;
    opt->interval = s.config.interval;
    opt->systems = s.config.systems;
    std::snprintf(opt->program, sizeof opt->program, "korvane scenario");
    std::snprintf(opt->marker_name, sizeof opt->marker_name, "%s", base ? "BASE" : "ROVER");
    std::snprintf(opt->comments[0], sizeof opt->comments[0], "seed %llu",
                  static_cast<unsigned long long>(s.config.seed));
    if (!s.epochs.empty()) {
        const ReceiverEpoch& r = base ? s.epochs.front().base : s.epochs.front().rover;
        for (int i = 0; i < 3; i++) opt->approx_pos[i] = r.position[i];
        opt->first_obs = s.epochs.front().time;
        opt->last_obs = s.epochs.back().time;
    }
    rinex_types(*opt);
    if (!outrnxobsh(f.get(), opt.get())) return "cannot write " + path;
    for (const Epoch& e : s.epochs) {
        const std::vector<obs_record_t>& obs = base ? e.base.obs : e.rover.obs;
        if (obs.empty()) continue;
        if (!outrnxobsb(f.get(), opt.get(), obs.data(), static_cast<int>(obs.size()), 0, 0))
            return "cannot write " + path;
    }
    return std::fclose(f.release()) == 0 ? "" : "cannot write " + path;
}

std::string write_nav(const Scenario& s, const std::string& path) {
    File f(std::fopen(path.c_str(), "w"));
    if (!f) return "cannot create " + path;
    auto opt = std::make_unique<rinex_options_t>();
    opt->version = 3.02;
    opt->systems = s.config.systems;
    std::snprintf(opt->program, sizeof opt->program, "korvane scenario");
    auto nav = std::make_unique<nav_data_t>();
    for (int i = 0; i < 8; i++) nav->ion_gps[i] = s.config.klobuchar[static_cast<size_t>(i)];
    opt->write_iono = 1;
    if (!outrnxnavh(f.get(), opt.get(), nav.get())) return "cannot write " + path;
    std::vector<broadcast_eph_t> eph = s.ephemerides;
    std::stable_sort(eph.begin(), eph.end(), [](const broadcast_eph_t& a, const broadcast_eph_t& b) {
        return a.toe.time != b.toe.time ? a.toe.time < b.toe.time : a.sat < b.sat;
    });
    for (const broadcast_eph_t& e : eph)
        if (!outrnxnavb(f.get(), opt.get(), &e)) return "cannot write " + path;
    return std::fclose(f.release()) == 0 ? "" : "cannot write " + path;
}

std::string write_bytes(const std::string& path, const void* data, size_t n) {
    File f(std::fopen(path.c_str(), "wb"));
    if (!f) return "cannot create " + path;
    if (n && std::fwrite(data, 1, n, f.get()) != n) return "cannot write " + path;
    return std::fclose(f.release()) == 0 ? "" : "cannot write " + path;
}

}  // namespace

std::string write_scenario_files(const Scenario& s, const std::string& dir, const std::string& name) {
    const std::string stem = dir + "/" + name;
    std::string err = write_obs(s, stem + ".obs", false);
    if (err.empty() && s.config.base) err = write_obs(s, stem + "_base.obs", true);
    if (err.empty()) err = write_nav(s, stem + ".nav");
    if (err.empty()) err = write_bytes(stem + ".l6", s.l6.data(), s.l6.size());
    if (err.empty()) {
        const std::vector<uint8_t> rtcm = rtcm_stream(s);
        err = rtcm.empty() && !s.epochs.empty() ? "cannot encode the RTCM 3 stream" : "";
        if (err.empty()) err = write_bytes(stem + ".rtcm3", rtcm.data(), rtcm.size());
    }
    if (err.empty()) {
        const std::string grid = grid_file_text(s.grid);
        err = write_bytes(stem + "_grid.txt", grid.data(), grid.size());
    }
    return err;
}

}  // namespace korvane::scenario
