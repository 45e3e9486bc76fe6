// Prints what the scenario generator made, for scenario_oracle.py to check against PROJ
// (python3-pyproj), ERFA (python3-erfa) and the independent broadcast-orbit model of
// tests/engine/ephemeris_oracle.py.
//
// Usage: scenario_probe SEED WEEK SOW DURATION. Lines:
//   eph SYS PRN TOE TOC A e i0 OMG0 omg M0 deln OMGd idot crc crs cuc cus cic cis f0 f1 f2
//   brdc SYS PRN T X Y Z CLOCK            (the generator's broadcast state; times in GPS seconds)
//   rover X Y Z LAT LON H                 (true position and the geodetic form the generator used)
//   azel SAT RX RY RZ SX SY SZ AZ EL      (receiver, satellite in the Earth frame of reception)
//   sunmoon Y M D h m s SX SY SZ MX MY MZ (UTC calendar; the Sun and Moon the generator holds)
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "tests/scenario/scenario_generator.h"

using namespace korvane::clas;
using namespace korvane::scenario;

namespace {

double abs_seconds(gnss_time_t t) { return static_cast<double>(t.time - kGpsEpoch) + t.sec; }

char sys_letter(int sat) {
    const int sys = sat_system_of(sat, nullptr);
    return sys == SYS_GAL ? 'E' : sys == SYS_QZS ? 'J' : 'G';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: scenario_probe SEED WEEK SOW DURATION\n");
        return 2;
    }
    ScenarioConfig c;
    c.seed = std::strtoull(argv[1], nullptr, 10);
    c.start = gps_week_to_time(std::atoi(argv[2]), std::strtod(argv[3], nullptr));
    c.duration = std::strtod(argv[4], nullptr);
    c.interval = 30.0;
    c.corrections = false;
    const ScenarioModel m(c);
    for (const broadcast_eph_t& e : m.ephemerides()) {
        int prn = 0;
        sat_system_of(e.sat, &prn);
        fmt::print("eph {} {} {:.17g} {:.17g}", sys_letter(e.sat), prn, abs_seconds(e.toe),
                   abs_seconds(e.toc));
        for (double v : {e.A, e.e, e.i0, e.OMG0, e.omg, e.M0, e.deln, e.OMGd, e.idot, e.crc, e.crs, e.cuc,
                         e.cus, e.cic, e.cis, e.f0, e.f1, e.f2})
            fmt::print(" {:.17g}", v);
        fmt::print("\n");
    }
    for (int sat : m.satellites()) {
        int prn = 0;
        sat_system_of(sat, &prn);
        for (double dt = 0.0; dt <= c.duration; dt += 600.0) {
            const gnss_time_t t = time_add_seconds(c.start, dt);
            double rs[3], dts;
            m.broadcast_state(sat, t, rs, &dts);
            fmt::print("brdc {} {} {:.17g} {:.17g} {:.17g} {:.17g} {:.17g}\n", sys_letter(sat), prn,
                       abs_seconds(t), rs[0], rs[1], rs[2], dts);
        }
    }
    const Scenario s = generate_scenario(c);
    for (const Epoch& e : s.epochs) {
        const ReceiverEpoch& r = e.rover;
        fmt::print("rover {:.17g} {:.17g} {:.17g} {:.17g} {:.17g} {:.17g}\n", r.position[0], r.position[1],
                   r.position[2], r.geodetic[0], r.geodetic[1], r.geodetic[2]);
        for (const SatTruth& t : r.truth) {
            fmt::print("azel {} {:.17g} {:.17g} {:.17g} {:.17g} {:.17g} {:.17g} {:.17g} {:.17g}\n", t.sat,
                       r.position[0], r.position[1], r.position[2], t.rs_earth[0], t.rs_earth[1],
                       t.rs_earth[2], t.azel[0], t.azel[1]);
        }
        double sun[3], moon[3], ep[6];
        m.sun_moon(e.time, sun, moon);
        time_to_calendar(gpst_to_utc(e.time), ep);
        fmt::print("sunmoon {:.0f} {:.0f} {:.0f} {:.0f} {:.0f} {:.9f}", ep[0], ep[1], ep[2], ep[3], ep[4],
                   ep[5]);
        for (double v : {sun[0], sun[1], sun[2], moon[0], moon[1], moon[2]}) fmt::print(" {:.17g}", v);
        fmt::print("\n");
    }
    return 0;
}
