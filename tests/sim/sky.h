// A moving sky for the simulated receiver: one epoch of the sentences and frames that a receiver
// tracking several constellations sends, with the time taken from the clock and a small wander of
// the position, so that the pages' readout, point plot, sky plot and SNR chart have live data.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/sim/sim.h"

namespace korvane::sim {

// The UTC time of day ("hhmmss.ss") and date ("ddmmyy") of t, as NMEA sentences write them.
struct NmeaClock {
    std::string hms;
    std::string date;
};
NmeaClock nmeaClock(std::chrono::system_clock::time_point t);

// A place on the WGS-84 ellipsoid: latitude and longitude in degrees, height above the ellipsoid
// in metres (what a GGA sentence gives as its altitude plus its geoid separation).
struct Place {
    double latDeg;
    double lonDeg;
    double heightM;
};

// Where the sky's receiver stands; its fixes wander a few metres about this place.
Place skyPlace();

// The outputs an epoch carries, by the receiver's full message ids (class << 8 | id): GGA, GSA,
// GSV, RMC and MSM4 1074 (the heading sentence has none).
std::vector<std::uint16_t> skyOutputs();

// Epoch `n` at UTC time `t`: GGA, GSA and GSV (GPS, GLONASS, Galileo, QZSS, BeiDou), RMC, the
// dual-antenna heading sentence and an MSM4 frame of GPS signals. The GGA counts the satellites
// that the GSA sentences list, all of them satellites in view.
Bytes skyEpoch(int n, std::chrono::system_clock::time_point t);

}  // namespace korvane::sim
