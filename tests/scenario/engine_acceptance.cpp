#include "tests/scenario/engine_acceptance.h"

namespace korvane::scenario {

namespace {
constexpr double kDeg = 3.14159265358979323846 / 180.0;
}  // namespace

ScenarioConfig engine_acceptance_config(clas::gnss_time_t start, double seconds, const std::string& noise) {
    ScenarioConfig c;
    c.start = start;
    c.duration = seconds;
    c.rover = {36.26 * kDeg, 139.76 * kDeg, 60.0};
    c.grid_spacing = 0.1;
    // The service broadcasts many networks in one stream: the rover's network 5 and, east of it,
    // its neighbours 2 and 12, whose atmospheres at the same grid indexes differ and which a
    // selection in its own order would take first. Only the rover's network sends its own
    // combined orbit and clock: three networks' would not fit the cycle's first subframe.
    c.networks = {5, 2, 12};
    c.combined_networks = 1;
    // One tracking code per band for every satellite of a system, as a receiver's MSM carries
    // them: the rover decoder keeps a single code per frequency slot and message, so a mix of
    // "2L" and "2X" (Galileo "1C" and "1X") satellites would lose the second frequency, or every
    // signal, of the minority, and with it their ionosphere-free pseudoranges.
    c.l2 = L2Code::k2L;
    if (noise != "full") {
        c.hold_corrections = true;
        c.noise = noise == "mild";
        c.multipath = false;
        c.slips_per_hour = 0.0;
        c.solid_tide = false;  // the profiles then model none
        if (noise == "none") {
            c.clock_offset = 0.0;  // a steered receiver clock
            c.clock_drift = 0.0;
            c.clock_jumps = false;
        }
    }
    c.l6_prn = 194;
    c.second_facility = 1;
    c.second_l6_prn = 195;
    c.second_pattern = 2;
    return c;
}

}  // namespace korvane::scenario
