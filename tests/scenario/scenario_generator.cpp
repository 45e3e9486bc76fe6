#include "tests/scenario/scenario_generator.h"

#include <algorithm>
#include <cmath>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/models/atmosphere.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "tests/scenario/scenario_internal.h"

namespace korvane::scenario {

using namespace korvane::clas;
using namespace korvane::scenario::detail;

namespace {

struct TrackState {
    bool seen = false;    // observed at the previous epoch
    bool locked = false;  // observed before: a new lock after a gap is a loss of lock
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

// Rate of change of the light-time range rho = |R(w tau) rs(t - tau) - rr(t)| with the time of
// reception t, where tau = rho / c and R turns the Earth frame of transmission into that of
// reception: what the Doppler measures besides the clocks. rot is R rs, vs the satellite's
// Earth-fixed velocity at transmission, e the unit vector from the receiver to rot. With
// u = R rs, du/dt = R vs + tau' (w dR/dtheta rs - R vs), and tau' = rho' / c, so
// rho' = e.(R vs - vr) / (1 - e.(w dR/dtheta rs - R vs) / c).
double range_rate(const double* rot, const double* vs, double tau, const double* e, const double* vr) {
    const double th = kOmegaE * tau, c = std::cos(th), s = std::sin(th);
    const double rvs[3] = {c * vs[0] + s * vs[1], -s * vs[0] + c * vs[1], vs[2]};
    const double turn[3] = {kOmegaE * rot[1], -kOmegaE * rot[0], 0.0};
    double a = 0.0, b = 0.0;
    for (int i = 0; i < 3; i++) {
        a += e[i] * (rvs[i] - vr[i]);
        b += e[i] * (turn[i] - rvs[i]);
    }
    return a / (1.0 - b / kC);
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
        // Velocity and clock rate at transmission by a central difference over 0.1 s: a
        // one-sided one would be off by the orbit's acceleration over half the step, and a much
        // shorter step would magnify the micrometres by which the orbit-error frame (from a
        // differenced velocity) wobbles, which matters for the slow geostationary satellite.
        constexpr double kStep = 0.1;
        double rs_a[3], rs_b[3], dts_a, dts_b;
        m.satellite(sat, time_add_seconds(ttx, -kStep / 2.0), tag, rs_a, &dts_a);
        m.satellite(sat, time_add_seconds(ttx, kStep / 2.0), tag, rs_b, &dts_b);
        double rsv[6];
        for (int i = 0; i < 3; i++) {
            rsv[i] = rs[i];
            rsv[3 + i] = (rs_b[i] - rs_a[i]) / kStep;
        }
        const double dts_rate = (dts_b - dts_a) / kStep;
        const bool acquired = !ts.seen;
        if (acquired) ts.windup = 0.0;
        windupcorr(tr, rsv, rr, &ts.windup);
        const bool relock = acquired && ts.locked;
        ts.seen = ts.locked = true;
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
        const double rate = range_rate(rot, rsv + 3, tau, e, rx.velocity);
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
            uint8_t lli = relock ? 1 : 0;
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
void match_single_point_models(ScenarioConfig& c, ScenarioConfig::Ionosphere ionosphere) {
    c.broadcast_truth = true;
    c.troposphere = ScenarioConfig::Troposphere::kSaastamoinen;
    c.ionosphere = ionosphere;
    c.shapiro = false;
    c.solid_tide = false;
    c.bias_scale = 0.0;
    c.noise = c.multipath = false;
    c.slips_per_hour = 0.0;
    c.corrections = false;
}

}  // namespace korvane::scenario
