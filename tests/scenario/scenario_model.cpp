// The truth model: synthetic broadcast ephemerides, satellites as broadcast plus smooth errors,
// satellite biases, and the atmosphere fields.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/models/atmosphere.h"
#include "clas/models/ephemeris.h"
#include "clas/models/frames.h"
#include "clas/models/geoid.h"
#include "clas/models/geometry.h"
#include "clas/models/tides.h"
#include "tests/scenario/scenario_generator.h"
#include "tests/scenario/scenario_internal.h"

namespace korvane::scenario {

using namespace korvane::clas;
using namespace korvane::scenario::detail;

namespace {

// std::remainder rounds to the nearest whole turn, so the result lies between -pi and pi whatever
// the size of the input: 3.5 becomes 3.5 - 6.283 = -2.783.
double wrap_pi(double a) { return std::remainder(a, 2.0 * kPi); }

double system_mu(int sys) { return sys == SYS_GAL ? kMuGal : kMuGps; }
// Seconds between broadcast records of a system.
double record_interval(int sys) { return sys == SYS_GAL ? 600.0 : sys == SYS_QZS ? 3600.0 : 7200.0; }

// The broadcast record's elements at the resolution of the navigation messages.
void quantise_record(broadcast_eph_t& e, int sys) {
    const double sc = kPi;  // semicircles
    // Rounding acts on the root of the semi-major axis, the quantity the messages carry, and the
    // square is stored back. For A near 26560 km the root is about 5154, so one step of 2^-19 is
    // worth about 2 cm in A.
    const double sqrtA = quantise(std::sqrt(e.A), 0x1.0p-19);
    e.A = sqrtA * sqrtA;
    e.e = quantise(e.e, 0x1.0p-33);
    // Wrapping comes before the division so that each angle stays within one semicircle either
    // way, the range of a signed 32-bit field in steps of 2^-31.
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
    // The harmonic terms, e, A, omg and the rates are carried over unchanged; only what depends on
    // the reference time is recomputed below.
    broadcast_eph_t r = e;
    const double d = time_diff_seconds(toe, e.toe);
    const double n = std::sqrt(system_mu(sys) / (e.A * e.A * e.A)) + e.deln;
    int week = 0;
    const double toes = time_to_gps_week(toe, &week);
    r.M0 = wrap_pi(e.M0 + n * d);
    // The node's longitude in the Earth-fixed model contains -kOmegaE * toes, so the change of
    // toes has to be added back. Within a week toes - e.toes equals d and only OMGd * d remains.
    // Across a week's end toes falls back by 604800 s while d keeps counting, and without the last
    // term the orbit would jump in longitude.
    r.OMG0 = wrap_pi(e.OMG0 + (e.OMGd - kOmegaE) * d + kOmegaE * (toes - e.toes));
    r.i0 = e.i0 + e.idot * d;
    r.f0 = e.f0 + e.f1 * d + e.f2 * d * d;
    r.f1 = e.f1 + 2.0 * e.f2 * d;
    r.toe = r.toc = toe;
    r.toes = toes;
    r.week = week;
    return r;
}

}  // namespace

namespace detail {

// Unit axes from an Earth-fixed position and velocity: ea along the velocity, ec along position
// cross velocity, and er = ea x ec, which points outwards and is exactly radial only where the
// velocity is perpendicular to the position. The velocity must not be zero or parallel to the
// position, or the divisions by nv and nc fail.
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
    // At 2.6e7 m a double resolves about 4e-9 m, so a 1 ms step keeps the rounding in the velocity
    // near 4e-6 m/s while the path is still practically straight.
    eph2pos(time_add_seconds(t, 1e-3), &e, r2, &d2, &var);
    for (int i = 0; i < 3; i++) rv[3 + i] = (r2[i] - rv[i]) / 1e-3;
}

// The second number of each pair matches the position codes() uses for that signal, so Galileo has
// 0 and 2 and leaves 1 out. A change here has to go with one there.
std::vector<MaskSignal> mask_signals(int sys) {
    if (sys == SYS_GAL) return {{1, 0}, {4, 2}};          // 1C, 5Q
    if (sys == SYS_QZS) return {{0, 0}, {6, 1}, {9, 2}};  // 1C, 2X, 5X
    return {{0, 0}, {8, 1}, {13, 2}};                     // 1C, 2X, 5X
}

}  // namespace detail

// Checks the configuration, lists the satellites, then gives each one an unrounded Kepler record
// in kepler_ and a run of rounded broadcast records in eph_. kepler_ follows the order of sats_,
// and the later lookups use a binary search on sats_, so satellites must be added in rising index
// order.
ScenarioModel::ScenarioModel(const ScenarioConfig& config) : config_(config) {
    if (config_.start.time == 0) throw std::invalid_argument("scenario start time not set");
    // The comparisons are written negated so that a NaN is refused as well.
    if (!(config_.interval > 0.0) || !(config_.duration >= 0.0))
        throw std::invalid_argument("scenario interval must be positive and duration not negative");
    if (config_.facility < 0 || config_.facility > 3 || config_.second_facility < -1 ||
        config_.second_facility > 3 || config_.second_facility == config_.facility)
        throw std::invalid_argument("facilities must be 0-3 and differ");
    if (config_.networks.empty() || config_.networks.size() > 31 ||
        std::any_of(config_.networks.begin(), config_.networks.end(), [](int n) { return n < 1 || n > 31; }))
        throw std::invalid_argument("networks must be 1 to 31 numbers of 1-31");
    if (config_.grid_rows < 1 || config_.grid_cols < 1 || config_.grid_rows * config_.grid_cols > 63 ||
        !(config_.grid_spacing > 0.0))
        throw std::invalid_argument("a network's grid needs 1-63 points and a positive spacing");
    // The rover is given in radians; the centre is kept in degrees, the unit of the atmosphere
    // fields' offsets.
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

    // Indexed by satellite number from 1. Satellites outside the scenario keep 0, which is also
    // the first satellite's valid start, so broadcast() compares the record's satellite number
    // too.
    first_.assign(SAT_COUNT + 1, 0);
    const double t0 = seconds(config_.start), t1 = t0 + config_.duration;
    for (int sat : sats_) {
        int prn = 0;
        const int sys = sat_system_of(sat, &prn);
        const double I = record_interval(sys);
        const gnss_time_t ref = at_seconds(std::floor(t0 / I) * I);
        // Each element has its own key number, so a new element should take an unused number;
        // renumbering the old ones would change the orbits a seed gives.
        auto r = [&](uint64_t k) { return symmetric(key(seed, kElements, sat, k)); };
        broadcast_eph_t k{};
        k.sat = sat;
        k.toe = k.toc = ref;
        k.toes = time_to_gps_week(ref, &k.week);
        // Added to each node below to cancel the -kOmegaE * toes of the orbit model, so that the
        // node angles chosen there are Earth-fixed longitudes at the reference time.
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
            // PRN 196 is left out of the slot count, so PRN 197 is slot 3. Slots 0, 1 and 2 give
            // 0, 28800 and 57600 s; slots 3, 4 and 5 give 14400, 43200 and 72000 s, midway between
            // them.
            const double tau = slot < 3 ? slot * 28800.0 : 14400.0 + (slot - 3) * 28800.0;
            k.A = std::pow(kMuGps / (kOmegaE * kOmegaE), 1.0 / 3.0);
            k.e = 0.075;
            k.i0 = 41.0 * kDeg;
            k.omg = -kPi / 2.0;
            // The node is moved on by kOmegaE * tau and M0 back by the same angle, so the
            // satellites share one ground track. At tau seconds after the reference the mean
            // anomaly is 90 degrees, which with omg at -90 puts the satellite near its node at 135
            // E.
            k.OMG0 = 135.0 * kDeg + kOmegaE * tau + we_toes;
            k.M0 = kPi / 2.0 - kOmegaE * tau;
        } else {
            const bool gal = sys == SYS_GAL;
            const int planes = gal ? 3 : 6, per = gal ? 9 : 6;
            // Consecutive PRNs go to consecutive planes: GPS PRN 8 gives plane 1, position 1.
            const int plane = (prn - 1) % planes, pos = (prn - 1) / planes;
            k.A = std::pow(gal ? 29600.3e3 : 26559.7e3, 1.0) + 2000.0 * r(1);
            k.e = gal ? 3e-4 + 2e-4 * r(2) : 0.008 + 0.006 * r(2);
            k.i0 = (gal ? 56.0 : 55.0) * kDeg + 0.8 * kDeg * r(3);
            k.OMG0 = plane * 2.0 * kPi / planes + 0.05 * r(4) + we_toes;
            k.omg = kPi * r(5);
            // Taking omg off makes M0 + omg, the mean angle from the node, depend on plane and
            // position and not on the randomly drawn perigee.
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
        // Stored before any rounding: the smooth truth is built on this record, and what
        // quantise_record() removes becomes part of the corrections that errors() returns.
        kepler_.push_back(k);

        // Records over the span with one more on each side, IODEs counting on from a seeded start.
        first_[sat] = eph_.size();
        // For Galileo with t0 = 1000 s and a duration of 3600 s, ref is 600 and n = ceil(4000 /
        // 600) + 2 = 9, so j runs from -1 to 8 and the reference times from 0 to 5400 s.
        const int n = static_cast<int>(std::ceil((t1 - seconds(ref)) / I)) + 2;
        const int iode0 = static_cast<int>(key(seed, kElements, sat, 99) % 200);
        for (int j = -1; j < n; j++) {
            broadcast_eph_t e = rereference(k, sys, at_seconds(seconds(ref) + j * I));
            quantise_record(e, sys);
            e.iode = (iode0 + j + 1) % (sys == SYS_GAL ? 1024 : 256);
            e.iodc = e.iode;
            // Half an interval before toe is also the moment from which broadcast() prefers this
            // record to the one before it.
            e.ttr = time_add_seconds(e.toe, -I / 2.0);
            eph_.push_back(e);
        }
    }
}

// The record whose toe is nearest to t, the later one on a tie, or null for a satellite outside
// the scenario. It relies on a satellite's records lying together in eph_, spaced by
// record_interval().
const broadcast_eph_t* ScenarioModel::broadcast(int sat, gnss_time_t t) const {
    if (sat < 1 || sat > SAT_COUNT) return nullptr;
    const size_t first = first_[sat];
    if (first >= eph_.size() || eph_[first].sat != sat) return nullptr;
    const double I = record_interval(sat_system_of(sat, nullptr));
    const double j = std::floor(time_diff_seconds(t, eph_[first].toe) / I + 0.5);
    // Times before the first record are clamped to it; for times past the last one the loop steps
    // back to the satellite's own last record, so a neighbour's is not returned.
    size_t i = first + static_cast<size_t>(std::max(0.0, j));
    while (i > first && (i >= eph_.size() || eph_[i].sat != sat)) --i;
    return &eph_[i];
}

void ScenarioModel::broadcast_state(int sat, gnss_time_t t, double* rs, double* dts) const {
    const broadcast_eph_t* e = broadcast(sat, t);
    double var;
    eph2pos(t, e, rs, dts, &var);
}

// Orbit errors in metres along the er, ea and ec axes and a clock error in metres, all pure
// functions of seed, satellite and time, so calls may come in any order.
void ScenarioModel::smooth_errors(int sat, gnss_time_t t, double* rac, double* clock) const {
    const double x = seconds(t);
    const uint64_t s = config_.seed;
    static constexpr double kScale[3] = {0.15, 0.6, 0.3};
    for (int i = 0; i < 3; i++) {
        double v = 0.0;
        for (int j = 0; j < 2; j++) {
            // Each sine takes three keys, 0-2 for the first and 3-5 for the second. With draws of
            // 0.5 the first axis gets an amplitude of 0.15 * 0.75 = 0.1125 and a period of 3600 *
            // 6 = 21600 s, before orbit_error scales the sum.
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

// t is the time at which the position is wanted; tag only selects the updates when corrections are
// held, so signals that left at different times can share one epoch's corrections.
void ScenarioModel::satellite(int sat, gnss_time_t t, gnss_time_t tag, double* rs, double* dts) const {
    if (config_.broadcast_truth) {
        broadcast_state(sat, t, rs, dts);
        return;
    }
    if (config_.hold_corrections) {
        // The corrected broadcast orbit and clock of the updates in use at the epoch's tag.
        const gnss_time_t to = held(tag, kCycle), tc = held(tag, kClockStep);
        // Looked up at the orbit update and not at t, because errors() measured the correction
        // against this record. Applied to a newer record, it would leave the difference between
        // the two in the orbit.
        const broadcast_eph_t* e = broadcast(sat, to);
        double rac[3], c0, dummy[3];
        errors(sat, to, rac, &dummy[0]);
        errors(sat, tc, dummy, &c0);
        double rv[6], d;
        record_state(*e, t, rv, &d);
        double er[3], ea[3], ec[3];
        orbit_frame(rv, rv + 3, er, ea, ec);
        // Subtracted, since errors() returns broadcast minus truth; the clock is added, since it
        // returns truth minus broadcast.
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
    // The axes are rebuilt from the broadcast record before projecting, because satellite()
    // applies the correction in that frame. Those of the Kepler record differ slightly.
    orbit_frame(bv, bv + 3, er, ea, ec);
    double d[3];
    for (int i = 0; i < 3; i++) d[i] = bv[i] - x[i];
    rac[0] = er[0] * d[0] + er[1] * d[1] + er[2] * d[2];
    rac[1] = ea[0] * d[0] + ea[1] * d[1] + ea[2] * d[2];
    rac[2] = ec[0] * d[0] + ec[1] * d[1] + ec[2] * d[2];
    *clock = (xd - bd) * kC;
}

// Codes by slot, with 0 where the satellite sends nothing: the middle slot for Galileo, the last
// for a GPS satellite without L5. In the mixed setting a seeded draw fixes the choice per
// satellite for the whole run.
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

// Start of the update interval containing t, with boundaries shifted by offset: for interval 30
// and offset 5, 64 s gives floor(59 / 30) * 30 + 5 = 35 s. The added 1e-9 is a fraction of the
// interval, here 30 ns.
gnss_time_t ScenarioModel::held(gnss_time_t t, double interval, double offset) const {
    if (!config_.hold_corrections) return t;
    const double x = seconds(t);
    // A tag a hair below a boundary (receiver time in floating point) counts as on it.
    return at_seconds(std::floor((x - offset) / interval + 1e-9) * interval + offset);
}

// Spreads the updates over five steps: k = 0 gives one kClockStep, k = 4 five, and k = 5 one
// again.
double ScenarioModel::atmosphere_offset(int k) const { return kClockStep * (1 + k % 5); }

// Slant electron content at a latitude and longitude in degrees: a value at the centre, linear and
// cross terms in the offsets from it, and the travelling wave. Time is used as given; stec() does
// the holding.
double ScenarioModel::stec_at(int sat, gnss_time_t t, double lat, double lon) const {
    // Elevation of the broadcast satellite at the centre of the area drives the slant factor.
    double rs[3], dts;
    broadcast_state(sat, t, rs, &dts);
    const double pos[3] = {centre_[0] * kDeg, centre_[1] * kDeg, 0.0};
    double rr[3], e[3], azel[2];
    geodetic_to_ecef(pos, rr);
    geometric_range(rs, rr, e);
    azimuth_elevation(pos, e, azel);
    // Keeps the mapping factor finite for satellites at or below the horizon; 0.05 rad is about
    // 2.9 degrees.
    if (azel[1] < 0.05) azel[1] = 0.05;
    const double F = iono_mapping_factor(pos, azel);
    const uint64_t s = config_.seed;
    const double x = seconds(t);
    // The key has no satellite in it, so the daily swing of 20 % is common to all satellites,
    // unlike the wobble and gradients below.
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
    return a + b * dlat + c * dlon + d * dlat * dlon + F * travelling_wave(azel, x, dlat, dlon);
}

double ScenarioModel::travelling_wave(const double* azel, double x, double dlat, double dlon) const {
    const ScenarioConfig& c = config_;
    // Returning here also means that period and wavelength are not divided by when the wave is
    // switched off.
    if (c.tid_amplitude == 0.0) return 0.0;
    // The ray meets the shell at the pierce angle psi from the receiver, along its azimuth.
    constexpr double kEarthKm = 6371.0, kShellKm = 350.0;
    // Zero at the zenith. At 30 degrees elevation it is 90 - 30 - asin(0.948 * 0.866) = 4.8
    // degrees, about 540 km on the ground.
    const double psi = kPi / 2.0 - azel[1] - std::asin(kEarthKm / (kEarthKm + kShellKm) * std::cos(azel[1]));
    const double north = dlat * kDeg + psi * std::cos(azel[0]);
    const double east = dlon * kDeg * std::cos(centre_[0] * kDeg) + psi * std::sin(azel[0]);
    // Distance in km in the direction of tid_azimuth, counted from north towards east, so
    // tid_wavelength is in km too. The minus sign in the next line makes the crests move that way,
    // one wavelength per period.
    const double along = kEarthKm * (north * std::cos(c.tid_azimuth) + east * std::sin(c.tid_azimuth));
    return c.tid_amplitude * std::sin(2.0 * kPi * (x / c.tid_period - along / c.tid_wavelength));
}

double ScenarioModel::stec(int sat, gnss_time_t t, double lat, double lon) const {
    return stec_at(sat, held(t, kCycle, atmosphere_offset(0)), lat, lon);
}

void ScenarioModel::zenith_delays(gnss_time_t t, const double* pos, double* zhd, double* zwd) const {
    double h0 = 0.0, w0 = 0.0;
    // A failed model call leaves both delays at zero, and the scales below then have no effect.
    if (mops_trop_delay(t, pos[0], pos[2], geoid_height(pos), &h0, &w0) != 0) h0 = w0 = 0.0;
    // Only the seeded scales are held at the update; the standard delays above are taken at t
    // itself.
    const gnss_time_t th = held(t, kCycle, atmosphere_offset(0));
    const double x = seconds(th) - seconds(config_.start);
    const uint64_t s = config_.seed;
    const double dlat = pos[0] / kDeg - centre_[0], dlon = pos[1] / kDeg - centre_[1];
    auto r = [&](uint64_t k) { return symmetric(key(s, kTrop, k)); };
    const double sh = 1.0 + 0.01 * r(1) + 0.002 * r(2) * dlat + 0.002 * r(3) * dlon +
                      0.0005 * r(4) * dlat * dlon + 0.003 * std::sin(2.0 * kPi * x / 21600.0 + 3.0 * r(5));
    const double sp = config_.wet_scale_spread;
    // With wet_scale_spread at 0 this is exactly 1 and the wet delay is the standard model's.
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

void ScenarioModel::tide_displacement(gnss_time_t t, const double* r, double* dr) const {
    // Cleared first, so callers can add the result even when the tide is switched off.
    dr[0] = dr[1] = dr[2] = 0.0;
    if (!config().solid_tide) return;
    tidedisp(gpst_to_utc(t), r, TIDE_SOLID, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr,
             nullptr, dr);
}
}  // namespace korvane::scenario
