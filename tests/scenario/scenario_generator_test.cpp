// The scenario generator against the engine: its L6 stream decoded by the engine's compact SSR
// decoders, its ephemerides and corrections applied by the engine's SSR satellite positions, and
// its observations rebuilt from what a receiver would know (decoded corrections, broadcast
// ephemerides, the engine's range model) plus the truth of the atmosphere.
#include "tests/scenario/scenario_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/codecs/rtcm.h"
#include "clas/cssr/cssr_bank.h"
#include "clas/cssr/ssr_position.h"
#include "clas/files/rinex_read.h"
#include "clas/models/atmosphere.h"
#include "clas/models/ephemeris.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "tests/scenario/l6_host.h"

namespace korvane::scenario {
namespace {

using namespace korvane::clas;

constexpr double kC = 299792458.0;

gnss_time_t start_time() { return gps_week_to_time(2400, 302400.0 + 7190.0); }

ScenarioConfig quiet(double duration) {
    ScenarioConfig c;
    c.start = start_time();
    c.duration = duration;
    c.hold_corrections = true;
    c.noise = false;
    c.multipath = false;
    c.slips_per_hour = 0.0;
    return c;
}

class ScenarioTest : public ::testing::Test {
  protected:
    void SetUp() override { engine_state_reset(); }
    void TearDown() override { engine_state_reset(); }
};

TEST_F(ScenarioTest, SameSeedSameScenarioOtherSeedOther) {
    ScenarioConfig c;
    c.start = start_time();
    c.duration = 40.0;
    c.base = true;
    const Scenario a = generate_scenario(c), b = generate_scenario(c);
    c.seed = 2;
    const Scenario d = generate_scenario(c);
    ASSERT_EQ(a.epochs.size(), 41u);
    EXPECT_EQ(a.l6, b.l6);
    EXPECT_NE(a.l6, d.l6);
    bool differs = false;
    for (size_t k = 0; k < a.epochs.size(); k++) {
        ASSERT_EQ(a.epochs[k].rover.obs.size(), b.epochs[k].rover.obs.size());
        for (size_t i = 0; i < a.epochs[k].rover.obs.size(); i++) {
            const obs_record_t &x = a.epochs[k].rover.obs[i], &y = b.epochs[k].rover.obs[i];
            for (int f = 0; f < FREQ_SLOTS; f++) {
                EXPECT_EQ(x.P[f], y.P[f]);
                EXPECT_EQ(x.L[f], y.L[f]);
            }
        }
        differs |= d.epochs[k].rover.obs.size() != a.epochs[k].rover.obs.size() ||
                   d.epochs[k].rover.obs[0].P[0] != a.epochs[k].rover.obs[0].P[0];
        EXPECT_FALSE(a.epochs[k].base.obs.empty());
        for (const obs_record_t& o : a.epochs[k].base.obs) EXPECT_EQ(o.rcv, 2);
    }
    EXPECT_TRUE(differs);
}

TEST_F(ScenarioTest, BadConfigurationsAreRefused) {
    struct Case {
        const char* what;
        void (*spoil)(ScenarioConfig&);
    };
    const Case cases[] = {
        {"no start", [](ScenarioConfig& c) { c.start = gnss_time_t{}; }},
        {"zero interval", [](ScenarioConfig& c) { c.interval = 0.0; }},
        {"negative duration", [](ScenarioConfig& c) { c.duration = -1.0; }},
        {"facility 4", [](ScenarioConfig& c) { c.facility = 4; }},
        {"one facility twice", [](ScenarioConfig& c) { c.second_facility = c.facility; }},
        {"network 0", [](ScenarioConfig& c) { c.networks = {0}; }},
        {"network 32",
         [](ScenarioConfig& c) {
             c.networks = {5, 32};
         }},
        {"no network", [](ScenarioConfig& c) { c.networks.clear(); }},
        {"64 grid points", [](ScenarioConfig& c) { c.grid_rows = c.grid_cols = 8; }},
    };
    for (const Case& k : cases) {
        ScenarioConfig c = quiet(10.0);
        k.spoil(c);
        EXPECT_THROW(generate_scenario(c), std::invalid_argument) << k.what;
    }
    const Scenario s = generate_scenario(quiet(10.0));
    EXPECT_NE(write_scenario_files(s, "/nonexistent/dir", "x"), "");
}

// Feeds the L6 stream subframe by subframe; at each receiver epoch the corrections that the
// engine decoded rebuild the truth satellite and the observations.
TEST_F(ScenarioTest, DecodedCorrectionsRebuildTheObservations) {
    ScenarioConfig c = quiet(75.0);
    c.start = time_add_seconds(start_time(), 3.0);  // epochs off the correction boundaries too
    const Scenario s = generate_scenario(c);
    const ScenarioModel m(c);
    ASSERT_FALSE(s.l6.empty());
    ASSERT_EQ(s.l6.size(), s.subframes.size() * 5 * 250);

    int week = 0;
    time_to_gps_week(c.start, &week);
    L6Host host(week, c.start);
    auto nav = std::make_unique<nav_data_t>();
    std::vector<broadcast_eph_t> eph = s.ephemerides;
    nav->eph = eph.data();
    nav->n = nav->nmax = static_cast<int>(eph.size());
    for (int sat = 1; sat <= SAT_COUNT; sat++)
        for (int f = 0; f < FREQ_SLOTS; f++) nav->lam[sat - 1][f] = wavelength_of_freq(sat, f);

    const int net = c.networks[0];
    size_t fed = 0;
    int checked = 0, phase_checked = 0;
    double worst_code = 0.0, worst_phase = 0.0;
    for (const Epoch& e : s.epochs) {
        while (fed < s.subframes.size() && time_diff_seconds(s.subframes[fed].time, e.time) <= 0.0) {
            const size_t end = fed + 1 < s.subframes.size() ? s.subframes[fed + 1].offset : s.l6.size();
            host.feed(0, std::vector<uint8_t>(s.l6.begin() + static_cast<long>(s.subframes[fed].offset),
                                              s.l6.begin() + static_cast<long>(end)));
            ++fed;
        }
        set_cssr_channel(0);
        const cssr_orbit_slot_t* orbit = get_close_orbit_correction(e.time, net);
        const cssr_clock_slot_t* clock =
            orbit ? get_close_clock_correction(e.time, orbit->time, net) : nullptr;
        const cssr_bias_slot_t* cb = get_close_cbias_correction(e.time, 0);
        const cssr_bias_slot_t* pb = get_close_pbias_correction(e.time, 0);
        ASSERT_TRUE(orbit && clock && cb && pb);
        EXPECT_EQ(orbit->network, net);
        EXPECT_EQ(clock->network, net);
        saveposition(e.rover.position);
        for (size_t i = 0; i < e.rover.obs.size(); i++) {
            const obs_record_t& o = e.rover.obs[i];
            const SatTruth& t = e.rover.truth[i];
            const int k = o.sat - 1;
            if (!orbit->sat[k] || !clock->sat[k]) continue;  // not in the correction mask
            // The decoded values against the errors the generator meant to send.
            double rac[3], c0;
            m.errors(o.sat, orbit->time, rac, &c0);
            EXPECT_NEAR(orbit->radial[k], rac[0], 0.0008 + 1e-9);
            EXPECT_NEAR(orbit->along[k], rac[1], 0.0032 + 1e-9);
            EXPECT_NEAR(orbit->cross[k], rac[2], 0.0032 + 1e-9);
            EXPECT_EQ(orbit->iode[k], m.broadcast(o.sat, orbit->time)->iode);
            m.errors(o.sat, clock->time, rac, &c0);
            EXPECT_NEAR(clock->c0[k], c0, 0.0008 + 1e-9);

            // The receiver's view: broadcast plus decoded corrections through the engine.
            ssr_sat_t& r = nav->ssr_ch[0][k];
            r = ssr_sat_t{};
            r.t0[SSR_ORBIT] = orbit->time;
            r.t0[SSR_CLOCK] = clock->time;
            r.iode = orbit->iode[k];
            r.deph[0] = orbit->radial[k];
            r.deph[1] = orbit->along[k];
            r.deph[2] = orbit->cross[k];
            r.dclk[0] = clock->c0[k];
            const gnss_time_t ttx = time_add_seconds(e.time, -o.P[0] / kC);
            double rs[6], dts[2], var;
            int svh;
            ASSERT_EQ(satpos_ssr(ttx, e.time, o.sat, nav.get(), 0, rs, dts, &var, &svh), 1) << int(o.sat);
            const gnss_time_t ttx2 = time_add_seconds(ttx, -dts[0]);
            ASSERT_EQ(satpos_ssr(ttx2, e.time, o.sat, nav.get(), 0, rs, dts, &var, &svh), 1);
            double los[3];
            const double r_model = geometric_range(rs, e.rover.position, los);
            const double base = r_model - kC * dts[0] + kC * e.rover.clock + t.shapiro + t.trop;
            for (int f = 0; f < FREQ_SLOTS; f++) {
                if (!o.code[f]) continue;
                const double lam = wavelength_of_freq(o.sat, f), fr = kC / lam;
                const double iono = 40.3e16 * t.stec / (fr * fr);
                // Biases of the slot's family as the mask lists them.
                double cbias = 0.0, pbias = 0.0;
                bool found_c = false, found_p = false;
                for (const cssr_bias_signal_t& sig : cb->signals[k]) {
                    int freq = 0;
                    obs_code_to_text(sig.code, &freq);
                    if (freq == f + 1 && (sig.code_flags & 1) && !found_c) cbias = sig.cbias, found_c = true;
                }
                for (const cssr_bias_signal_t& sig : pb->signals[k]) {
                    int freq = 0;
                    obs_code_to_text(sig.code, &freq);
                    if (freq == f + 1 && (sig.code_flags & 2) && !found_p) pbias = sig.pbias, found_p = true;
                }
                ASSERT_TRUE(found_c && found_p) << int(o.sat) << " slot " << f;
                EXPECT_NEAR(cbias, t.cbias[f], 0.01 + 1e-9);
                EXPECT_NEAR(pbias, t.pbias[f], 0.0005 + 1e-9);
                const double code_res = o.P[f] - (base + iono + cbias);
                worst_code = std::max(worst_code, std::fabs(code_res));
                ++checked;
                const double phase_m = (o.L[f] - t.windup - t.ambiguity[f]) * lam;
                const double phase_res = phase_m - (base - iono + pbias);
                worst_phase = std::max(worst_phase, std::fabs(phase_res));
                ++phase_checked;
            }
        }
    }
    EXPECT_GT(checked, 1000);
    EXPECT_EQ(checked, phase_checked);
    // Quantisation: orbit 0.8 / 3.2 / 3.2 mm, clock 0.8 mm, code bias 10 mm, phase bias 0.5 mm;
    // the engine's first-order Earth-rotation term and the light time from the pseudorange add
    // well under a millimetre.
    EXPECT_LT(worst_code, 0.016) << worst_code;
    EXPECT_LT(worst_phase, 0.004) << worst_phase;
}

TEST_F(ScenarioTest, EphemeridesAndL6FollowTheService) {
    const ScenarioConfig c = quiet(3700.0);
    const ScenarioModel m(c);
    // Records every 2 h (GPS), 10 min (Galileo), 1 h (QZSS), IODEs distinct in a row, parameters
    // at the navigation message resolution.
    std::map<int, std::vector<const broadcast_eph_t*>> by_sat;
    for (const broadcast_eph_t& e : m.ephemerides()) by_sat[e.sat].push_back(&e);
    ASSERT_EQ(by_sat.size(), m.satellites().size());
    for (auto& [sat, list] : by_sat) {
        const int sys = sat_system_of(sat, nullptr);
        const double I = sys == SYS_GAL ? 600.0 : sys == SYS_QZS ? 3600.0 : 7200.0;
        for (size_t i = 1; i < list.size(); i++) {
            EXPECT_EQ(time_diff_seconds(list[i]->toe, list[i - 1]->toe), I);
            EXPECT_NE(list[i]->iode, list[i - 1]->iode);
            // Consecutive records describe one orbit: within the broadcast resolution (cm).
            double a[3], b[3], da, db, var;
            const gnss_time_t mid = time_add_seconds(list[i]->toe, -I / 2);
            eph2pos(mid, list[i], a, &da, &var);
            eph2pos(mid, list[i - 1], b, &db, &var);
            EXPECT_LT(std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]), 0.2);
            const double f0 = list[i]->f0 / (sys == SYS_GAL ? 0x1.0p-34 : 0x1.0p-31);
            EXPECT_EQ(f0, std::round(f0));
        }
    }
    // The QZSS satellites: the geostationary one and at least one quasi-zenith one high over the
    // rover.
    bool high = false;
    for (int sat : m.satellites()) {
        int prn = 0;
        if (sat_system_of(sat, &prn) != SYS_QZS) continue;
        double rs[3], dts, pos[3] = {c.rover[0], c.rover[1], c.rover[2]}, rr[3], e[3], azel[2];
        m.satellite(sat, c.start, rs, &dts);
        geodetic_to_ecef(pos, rr);
        geometric_range(rs, rr, e);
        azimuth_elevation(pos, e, azel);
        high |= azel[1] > 60.0 * 3.14159265358979 / 180.0;
        if (prn == 196) {
            EXPECT_NEAR(std::hypot(rs[0], rs[1], rs[2]), 42164e3, 50e3);
        }
    }
    EXPECT_TRUE(high);

    // The stream: a subframe every 5 s, facility and PRN in the L6 header; the second facility's
    // stream the same corrections under its own header.
    ScenarioConfig sc = quiet(60.0);
    sc.facility = 2;
    sc.second_facility = 1;
    sc.networks = {5, 7};
    const Scenario s = generate_scenario(sc);
    for (size_t i = 1; i < s.subframes.size(); i++)
        EXPECT_EQ(time_diff_seconds(s.subframes[i].time, s.subframes[i - 1].time), 5.0);
    for (size_t off = 0; off < s.l6.size(); off += 250) {
        EXPECT_EQ(s.l6[off + 4], sc.l6_prn);
        EXPECT_EQ(l6_facility_of_type(s.l6[off + 5]), 2);
        EXPECT_EQ(s.l6_second[off + 4], sc.second_l6_prn);
        EXPECT_EQ(l6_facility_of_type(s.l6_second[off + 5]), 1);
        EXPECT_TRUE(std::equal(s.l6.begin() + static_cast<long>(off) + 6,
                               s.l6.begin() + static_cast<long>(off) + 218,
                               s.l6_second.begin() + static_cast<long>(off) + 6));
    }
    ASSERT_EQ(s.l6_second.size(), s.l6.size());
    int week = 0;
    time_to_gps_week(sc.start, &week);
    L6Host host(week, sc.start);
    host.feed(0, s.l6);
    set_cssr_channel(0);
    const gnss_time_t end = time_add_seconds(sc.start, sc.duration);
    for (int net : {5, 7}) {
        const cssr_orbit_slot_t* o = get_close_orbit_correction(end, net);
        ASSERT_TRUE(o) << net;
        EXPECT_EQ(o->network, net);
        const cssr_clock_slot_t* k = get_close_clock_correction(end, o->time, net);
        ASSERT_TRUE(k);
        EXPECT_EQ(std::fmod(time_to_gps_week(k->time, nullptr), 5.0), 0.0);
        EXPECT_EQ(std::fmod(time_to_gps_week(o->time, nullptr), 30.0), 0.0);
    }
    // The grid: each network a lattice around (and east of) the rover, heights 0.
    EXPECT_EQ(s.grid.size(), 2u * sc.grid_rows * sc.grid_cols);
    const std::string text = grid_file_text(s.grid);
    EXPECT_EQ(text.rfind("Compact Network ID    GRID No.  Latitude     Longitude   Ellipsoidal height\n", 0),
              0u);
}

TEST_F(ScenarioTest, ReceiverClockSlipsAndSignals) {
    ScenarioConfig c;
    c.start = start_time();
    c.duration = 300.0;
    c.clock_offset = 4.9e-4;
    c.clock_drift = 1e-6;  // reaches the 0.5 ms edge within the span
    c.slips_per_hour = 60.0;
    c.half_cycle_seconds = 3.0;
    const Scenario s = generate_scenario(c);
    int jumps = 0, slips = 0, half = 0;
    std::set<std::string> l2;
    bool galileo = false;
    for (size_t k = 0; k < s.epochs.size(); k++) {
        const ReceiverEpoch& r = s.epochs[k].rover;
        EXPECT_LE(std::fabs(r.clock), 0.5e-3 + 1e-12);
        if (k > 0) {
            const double step = r.clock - s.epochs[k - 1].rover.clock;
            if (std::fabs(step) > 0.5e-3) {
                ++jumps;
                EXPECT_NEAR(std::fabs(step), 1e-3, 1e-5);
            }
        }
        for (size_t i = 0; i < r.obs.size(); i++) {
            const obs_record_t& o = r.obs[i];
            const SatTruth& t = r.truth[i];
            const int sys = sat_system_of(o.sat, nullptr);
            if (sys == SYS_GAL) {
                galileo = true;
                EXPECT_EQ(o.code[1], 0);
                EXPECT_EQ(o.P[1], 0.0);
            } else {
                l2.insert(obs_code_to_text(o.code[1], nullptr));
            }
            for (int f = 0; f < FREQ_SLOTS; f++) {
                if (!o.code[f]) continue;
                EXPECT_GT(o.SNR[f], 4 * 25);
                const bool open = std::fabs(t.ambiguity[f] - std::floor(t.ambiguity[f]) - 0.5) < 1e-9;
                EXPECT_EQ((o.LLI[f] & 2) != 0, open);
                half += open;
                // A slip moves the ambiguity (seen against the previous epoch of the satellite).
                if (o.LLI[f] & 1) ++slips;
            }
        }
    }
    EXPECT_GE(jumps, 1);
    EXPECT_GT(slips, 10);
    EXPECT_GT(half, 0);
    EXPECT_TRUE(galileo);
    EXPECT_EQ(l2, (std::set<std::string>{"2L", "2X"}));
}

// Matched models: with broadcast satellites, Saastamoinen, Klobuchar and no Shapiro delay, the
// pseudorange is the engine's range from the broadcast record plus those models, exactly.
TEST_F(ScenarioTest, MatchedModelsForSinglePointChecks) {
    ScenarioConfig c = quiet(30.0);
    c.broadcast_truth = true;
    c.troposphere = ScenarioConfig::Troposphere::kSaastamoinen;
    c.ionosphere = ScenarioConfig::Ionosphere::kKlobuchar;
    c.shapiro = false;
    c.bias_scale = 0.0;
    const Scenario s = generate_scenario(c);
    const ScenarioModel m(c);
    int n = 0;
    for (const Epoch& e : s.epochs) {
        for (const obs_record_t& o : e.rover.obs) {
            const gnss_time_t ttx = time_add_seconds(e.time, -o.P[0] / kC);
            double rs[3], dts;
            m.broadcast_state(o.sat, ttx, rs, &dts);
            m.broadcast_state(o.sat, time_add_seconds(ttx, -dts), rs, &dts);
            double los[3], azel[2];
            const double r = geometric_range(rs, e.rover.position, los);
            azimuth_elevation(e.rover.geodetic, los, azel);
            const double model = r + kC * (e.rover.clock - dts) +
                                 trop_delay_model(e.time, e.rover.geodetic, azel, 0.7) +
                                 klobuchar_delay(e.time, c.klobuchar.data(), e.rover.geodetic, azel);
            EXPECT_NEAR(o.P[0], model, 0.003) << int(o.sat);
            ++n;
        }
    }
    EXPECT_GT(n, 300);
    // The corrections then carry zeros.
    double rac[3], c0;
    m.errors(m.satellites().front(), c.start, rac, &c0);
    EXPECT_EQ(rac[0] * rac[0] + rac[1] * rac[1] + rac[2] * rac[2] + c0 * c0, 0.0);
}

// The Doppler is the rate of what the pseudorange holds besides the atmosphere: the light-time
// range (with the Earth's rotation during the flight, which turns the satellite's velocity and
// stretches the flight while the range changes) and the clocks. A central difference of the
// truth over two seconds of reception time is the reference; a moving rover and satellites off
// their broadcast orbits.
TEST_F(ScenarioTest, DopplerIsTheRateOfRangeAndClocks) {
    ScenarioConfig c = quiet(60.0);
    c.hold_corrections = false;  // held corrections step the truth at their updates
    c.rover_velocity = {14.0, -9.0, 0.4};
    c.corrections = false;
    const Scenario s = generate_scenario(c);
    int n = 0;
    double worst = 0.0;
    for (size_t k = 1; k + 1 < s.epochs.size(); k++) {
        const ReceiverEpoch &a = s.epochs[k - 1].rover, &b = s.epochs[k].rover, &d = s.epochs[k + 1].rover;
        const double span = time_diff_seconds(time_add_seconds(s.epochs[k + 1].time, -d.clock),
                                              time_add_seconds(s.epochs[k - 1].time, -a.clock));
        for (size_t i = 0; i < b.obs.size(); i++) {
            const int sat = b.obs[i].sat;
            auto at = [sat](const ReceiverEpoch& r) -> const SatTruth* {
                for (const SatTruth& t : r.truth)
                    if (t.sat == sat) return &t;
                return nullptr;
            };
            const SatTruth *ta = at(a), *td = at(d);
            if (!ta || !td) continue;
            const double rate =
                ((td->range - ta->range) + kC * ((d.clock - a.clock) - (td->dts - ta->dts))) / span;
            const double doppler = -wavelength_of_freq(sat, 0) * b.obs[i].D[0];
            worst = std::max(worst, std::fabs(doppler - rate));
            ++n;
        }
    }
    EXPECT_GT(n, 500);
    EXPECT_LT(worst, 3e-4);
}

// The travelling disturbance: what it adds to a satellite's STEC turns over half a wavelength
// further along its azimuth, and stays within the amplitude times the slant factor (at most about
// 3 above the mask); none by default.
TEST_F(ScenarioTest, ATravellingDisturbanceIsAWaveOnTheStec) {
    ScenarioConfig c = quiet(60.0);
    const ScenarioModel calm(c);
    c.tid_amplitude = 0.8;
    const ScenarioModel wave(c);
    const double la = calm.centre_lat(), lo = calm.centre_lon();
    // Half a wavelength along the azimuth, in degrees.
    const double half = 0.5 * c.tid_wavelength / 6371.0 * 180.0 / 3.14159265358979323846;
    const double la2 = la + half * std::cos(c.tid_azimuth);
    const double lo2 = lo + half * std::sin(c.tid_azimuth) / std::cos(la * 3.14159265358979323846 / 180.0);
    double largest = 0.0;
    for (const int sat : calm.satellites()) {
        for (double s = 0.0; s < 3600.0; s += 300.0) {
            const gnss_time_t t = time_add_seconds(c.start, s);
            auto added = [&](gnss_time_t at, double lat, double lon) {
                return wave.stec(sat, at, lat, lon) - calm.stec(sat, at, lat, lon);
            };
            const double d = added(t, la, lo);
            largest = std::max(largest, std::fabs(d));
            EXPECT_LE(std::fabs(d), 3.2 * c.tid_amplitude);
            EXPECT_NEAR(added(t, la2, lo2), -d, 0.02 * c.tid_amplitude);
        }
    }
    EXPECT_GT(largest, c.tid_amplitude);  // slant rays see more than the vertical amplitude
}

TEST_F(ScenarioTest, AtmosphereFieldsAreBilinearAndHeld) {
    const ScenarioConfig c = quiet(60.0);
    const ScenarioModel m(c);
    const int sat = m.satellites().front();
    const gnss_time_t t = time_add_seconds(c.start, 20.0);
    const double la = m.centre_lat(), lo = m.centre_lon();
    // Bilinear: the value inside a cell is the bilinear interpolation of its corners.
    const double v00 = m.stec(sat, t, la, lo), v10 = m.stec(sat, t, la + 0.5, lo);
    const double v01 = m.stec(sat, t, la, lo + 0.5), v11 = m.stec(sat, t, la + 0.5, lo + 0.5);
    const double a = 0.3, b = 0.7;
    const double want = (1 - a) * (1 - b) * v00 + a * (1 - b) * v10 + (1 - a) * b * v01 + a * b * v11;
    EXPECT_NEAR(m.stec(sat, t, la + 0.5 * a, lo + 0.5 * b), want, 1e-9);
    // Held between the network's atmosphere updates (offset 5 s in the 30-s cycle).
    const double tow = time_to_gps_week(t, nullptr);
    const double from = std::floor((tow - 5.0) / 30.0) * 30.0 + 5.0;
    const gnss_time_t t1 = time_add_seconds(t, from - tow), t2 = time_add_seconds(t1, 29.0);
    EXPECT_EQ(m.stec(sat, t1, la, lo), m.stec(sat, t2, la, lo));
    EXPECT_NE(m.stec(sat, t1, la, lo), m.stec(sat, time_add_seconds(t1, 30.0), la, lo));
    const double pos[3] = {c.rover[0], c.rover[1], c.rover[2]};
    double h1, w1, h2, w2;
    m.zenith_delays(t1, pos, &h1, &w1);
    m.zenith_delays(t2, pos, &h2, &w2);
    EXPECT_NEAR(h1, h2, 1e-6);  // only the day-of-year term of the model moves
    EXPECT_NEAR(w1, w2, 1e-6);
    EXPECT_GT(h1, 2.0);
    EXPECT_GT(w1, 0.01);
    // The solid Earth tide moves the site by centimetres to decimetres; switched off it is zero.
    double dr[3] = {0, 0, 0};
    m.tide_displacement(t, pos, dr);
    const double tide = std::sqrt(dr[0] * dr[0] + dr[1] * dr[1] + dr[2] * dr[2]);
    EXPECT_GT(tide, 0.001);
    EXPECT_LT(tide, 0.5);
    ScenarioConfig still = c;
    still.solid_tide = false;
    ScenarioModel(still).tide_displacement(t, pos, dr);
    EXPECT_EQ(dr[0] * dr[0] + dr[1] * dr[1] + dr[2] * dr[2], 0.0);
}

// The engine's atmospheric decoders are not built yet, so the subtype-12 message is read here the
// way the message layout defines it: the grid values it gives equal the truth at the grid points
// within the resolution of the fields.
struct BitReader {
    const BitWriter& w;
    int pos = 0;
    int64_t u(int n) {
        int64_t v = 0;
        for (int i = 0; i < n; i++) v = (v << 1) | w.bit(pos++);
        return v;
    }
    int64_t s(int n) {
        const int64_t v = u(n);
        return v >= (int64_t{1} << (n - 1)) ? v - (int64_t{1} << n) : v;
    }
};

TEST_F(ScenarioTest, AtmosphereMessageCarriesTheTruthAtTheGridPoints) {
    const ScenarioConfig c = quiet(60.0);
    const ScenarioModel m(c);
    const Scenario s = generate_scenario(c);
    std::vector<GridSite> pts;
    for (const GridSite& g : s.grid)
        if (g.network == c.networks[0]) pts.push_back(g);
    ASSERT_EQ(pts.size(), 16u);
    const std::vector<int> sats(m.satellites().begin(), m.satellites().begin() + 12);
    const gnss_time_t t = time_add_seconds(c.start, 25.0);
    const CssrMessage msg = atmosphere_message(m, CssrHead{}, c.networks[0], pts, sats, t);
    BitReader r{msg.bits};
    ASSERT_EQ(r.u(12), 4073);
    ASSERT_EQ(r.u(4), 12);
    r.pos += 21;           // epoch, update interval, multiple message indicator, IOD
    ASSERT_EQ(r.u(2), 3);  // troposphere: polynomial and residuals
    ASSERT_EQ(r.u(2), 3);  // STEC: polynomial and residuals
    EXPECT_EQ(r.u(5), c.networks[0]);
    const int ngrid = static_cast<int>(r.u(6));
    ASSERT_EQ(ngrid, 16);
    r.pos += 6;  // quality
    ASSERT_EQ(r.u(2), 2);
    const double t00 = r.s(9) * 0.004, t01 = r.s(7) * 0.002, t10 = r.s(7) * 0.002, t11 = r.s(7) * 0.001;
    const int wide = static_cast<int>(r.u(1));
    const double offset = r.u(4) * 0.02;
    for (int g = 0; g < ngrid; g++) {
        const double dp = pts[g].lat - pts[0].lat, dl = pts[g].lon - pts[0].lon;
        const double H = 2.3 + t00 + t01 * dp + t10 * dl + t11 * dp * dl;
        const double wet = r.s(wide ? 8 : 6) * 0.004 + offset;
        const double pos[3] = {pts[g].lat * 3.14159265358979323846 / 180,
                               pts[g].lon * 3.14159265358979323846 / 180, 0.0};
        double zhd, zwd;
        m.zenith_delays(t, pos, &zhd, &zwd);
        EXPECT_NEAR(H + wet, zhd + zwd, 0.002 + 1e-9) << g;
        EXPECT_NEAR(H, zhd, 0.01) << g;
    }
    std::vector<int> listed;
    for (size_t i = 0; i < sats.size(); i++)
        if (r.u(1)) listed.push_back(sats[i]);
    ASSERT_EQ(listed, sats);
    static constexpr int kBits[4] = {4, 4, 5, 7};
    static constexpr double kScale[4] = {0.04, 0.12, 0.16, 0.24};
    for (int sat : listed) {
        r.pos += 6;
        ASSERT_EQ(r.u(2), 2);
        const double c00 = r.s(14) * 0.05, c01 = r.s(12) * 0.02, c10 = r.s(12) * 0.02, c11 = r.s(10) * 0.02;
        const int size = static_cast<int>(r.u(2));
        for (int g = 0; g < ngrid; g++) {
            const double dp = pts[g].lat - pts[0].lat, dl = pts[g].lon - pts[0].lon;
            const double stec = c00 + c01 * dp + c10 * dl + c11 * dp * dl + r.s(kBits[size]) * kScale[size];
            EXPECT_NEAR(stec, m.stec(sat, t, pts[g].lat, pts[g].lon), kScale[size] / 2 + 1e-9)
                << sat << " " << g;
        }
        EXPECT_EQ(size, 0) << sat;
    }
    EXPECT_EQ(r.pos, msg.bits.size());
}

// The RTCM 3 stream decoded by the engine's decoder gives back the rover's epochs (MSM7
// resolution) and the broadcast records.
TEST_F(ScenarioTest, RtcmStreamDecodesToTheEpochs) {
    ScenarioConfig c;
    c.start = start_time();
    c.duration = 12.0;
    // One code per band for the whole constellation: the engine's MSM decoder keeps one code per
    // band and message, so a satellite tracking "2X" in a message that also carries "2L" loses it.
    c.l2 = L2Code::k2X;
    const Scenario s = generate_scenario(c);
    const std::vector<uint8_t> bytes = rtcm_stream(s);
    ASSERT_FALSE(bytes.empty());
    rtcm_ctl_t* d = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
    ASSERT_TRUE(d && init_rtcm(d));
    d->time = s.epochs.front().time;
    size_t epoch = 0;
    int ephemerides = 0;
    for (uint8_t b : bytes) {
        const int r = input_rtcm3(d, b);
        if (r == 2) {
            const broadcast_eph_t& got = d->nav.eph[d->eph_sat - 1];
            const ScenarioModel m(c);
            const broadcast_eph_t* want = m.broadcast(d->eph_sat, s.epochs.front().time);
            ASSERT_TRUE(want);
            EXPECT_EQ(got.iode, want->iode);
            // The records sit on the message resolution, so nothing but the radian conversion
            // of the angles is lost.
            double a[3], b[3], da, db, var;
            eph2pos(want->toe, &got, a, &da, &var);
            eph2pos(want->toe, want, b, &db, &var);
            EXPECT_LT(std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]), 1e-6);
            EXPECT_EQ(da, db);
            ++ephemerides;
        }
        if (r != 1) continue;
        ASSERT_LT(epoch, s.epochs.size());
        const ReceiverEpoch& want = s.epochs[epoch].rover;
        ASSERT_EQ(d->obs.n, static_cast<int>(want.obs.size()));
        for (int i = 0; i < d->obs.n; i++) {
            const obs_record_t& o = d->obs.data[i];
            const obs_record_t* w = nullptr;
            for (const obs_record_t& x : want.obs)
                if (x.sat == o.sat) w = &x;
            ASSERT_TRUE(w);
            EXPECT_EQ(time_diff_seconds(o.time, s.epochs[epoch].time), 0.0);
            for (int f = 0; f < FREQ_SLOTS; f++) {
                if (!w->code[f]) continue;
                EXPECT_EQ(o.code[f], w->code[f]);
                EXPECT_NEAR(o.P[f], w->P[f], 0.001);
                EXPECT_NEAR(o.L[f], w->L[f], 0.001);
            }
        }
        ++epoch;
    }
    EXPECT_EQ(epoch, s.epochs.size());
    EXPECT_EQ(ephemerides, static_cast<int>(s.epochs.front().rover.obs.size()));
    free_rtcm(d);
    std::free(d);
}

TEST_F(ScenarioTest, MovingRoverMovesAndFilesReadBack) {
    ScenarioConfig c;
    c.start = start_time();
    c.duration = 20.0;
    c.rover_velocity = {10.0, -5.0, 0.0};
    c.base = true;
    const Scenario s = generate_scenario(c);
    const double* p0 = s.epochs.front().rover.position;
    const double* p1 = s.epochs.back().rover.position;
    EXPECT_NEAR(std::hypot(p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]), std::hypot(10.0, 5.0) * 20.0, 0.01);

    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("korvane_scenario_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ASSERT_EQ(write_scenario_files(s, dir.string(), "sc"), "");
    for (const char* f : {"sc.obs", "sc_base.obs", "sc.nav", "sc.l6", "sc.rtcm3", "sc_grid.txt"})
        EXPECT_TRUE(std::filesystem::exists(dir / f)) << f;
    EXPECT_EQ(std::filesystem::file_size(dir / "sc.l6"), s.l6.size());
    // The navigation file read back by the engine's reader gives the same orbits.
    FILE* fp = std::fopen((dir / "sc.nav").c_str(), "r");
    ASSERT_TRUE(fp);
    auto nav = std::make_unique<nav_data_t>();
    double ver = 0.0;
    char type = ' ';
    int sys = 0, tsys = 0;
    rinex_obs_types_t tobs{};
    ASSERT_GT(readrnxh(fp, &ver, &type, &sys, &tsys, tobs, nav.get(), nullptr), 0);
    EXPECT_GT(readrnxnav(fp, "", ver, sys, nav.get()), 0);
    std::fclose(fp);
    EXPECT_EQ(nav->n, static_cast<int>(s.ephemerides.size()));
    for (int i = 0; i < nav->n; i++) {
        const broadcast_eph_t& r = nav->eph[i];
        for (const broadcast_eph_t& e : s.ephemerides) {
            if (e.sat != r.sat || e.iode != r.iode) continue;
            double a[3], b[3], da, db, var;
            eph2pos(e.toe, &e, a, &da, &var);
            eph2pos(e.toe, &r, b, &db, &var);
            EXPECT_LT(std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]), 1e-3);
            EXPECT_NEAR(da, db, 1e-12);
        }
    }
    std::free(nav->eph);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvane::scenario
