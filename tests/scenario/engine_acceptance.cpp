#include "tests/scenario/engine_acceptance.h"

#include <cmath>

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

ScenarioConfig engine_acceptance_car_config(clas::gnss_time_t start, double seconds,
                                            const std::string& noise) {
    ScenarioConfig c = engine_acceptance_config(start, seconds, noise);
    constexpr double kSpeed = 20.0;   // m/s east
    constexpr double kLead = 2400.0;  // m west of the border at the start
    // The border between network 5 and network 2 lies half a block of grid columns east of the
    // middle of network 5's points; the grid is shifted west so that the car starts kLead short
    // of it, among network 5's eastern points.
    const double border = 0.5 * c.grid_cols * c.grid_spacing;
    const double lead = kLead / (111320.0 * std::cos(c.rover[0]));
    c.grid_offset = {0.0, -(border - lead)};
    c.rover_velocity = {kSpeed, 0.0, 0.0};
    return c;
}

}  // namespace korvane::scenario
