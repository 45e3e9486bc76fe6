// The core's one receiver position and the rules by which NMEA sentences, the u-blox NAV-PVT and the
// receiver's own ZOD NAV-PVT may replace it.
//
// Sources rank NMEA first, then u-blox, then ZOD: a lower source may replace the position only when
// the higher one has not been heard from for 3 s. That age is measured on the local monotonic clock
// from when each position was accepted; a receiver whose UTC clock is off (or not yet set) must
// neither block nor admit a source.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "internal/nmea/sentences.h"
#include "internal/ubx/nav_pvt.h"
#include "internal/zod/nav_pvt.h"

namespace korvane::tui {

struct PositionState {
    double Lat = 0;       // degrees, north positive
    double Lon = 0;       // degrees, east positive
    double Alt = 0;       // m: above the ellipsoid for NMEA, above mean sea level for NAV-PVT
    double MSL = 0;       // m above mean sea level (NMEA only)
    double GeoidSep = 0;  // m (NMEA only)
    std::string Quality;
    std::int64_t Satellites = 0;
    // When the position was taken: the local clock for NMEA, the receiver's UTC for NAV-PVT.
    std::chrono::system_clock::time_point Time{};
    std::int64_t Week = 0;
    double TOW = 0;
    std::string Source;  // "NMEA", "UBX", "ZOD" or empty before the first position
    double LatRMS = 0;
    double LonRMS = 0;
    // Accuracies, speed and PDOP are absent until a sentence or message of this position measured them:
    // a 0 in their place would read as a measurement.
    std::optional<double> HAcc;  // m
    std::optional<double> VAcc;  // m
    // m/s for NMEA, mm/s for UBX and ZOD; the pages scale by source, so the units must stay.
    std::optional<double> GSpeed;
    double HeadMot = 0;  // degrees
    std::optional<double> PDOP;
    double Age = 0;  // s of differential data (GGA)
    std::string StationID;
    std::string TimeUTC;  // "hhmmss.ss" as the source gives it
    std::string DateStr;  // "ddmmyy" from RMC, "yyyymmdd" from ZDA and u-blox
    double GSTRMS = 0;
    double GSTSemiMajor = 0;
    double GSTSemiMinor = 0;
    double GSTOrientation = 0;
    double GSTLatStdev = 0;
    double GSTLonStdev = 0;
    double GSTAltStdev = 0;
    // Local monotonic time at which the current source's position was accepted; the source
    // priority measures freshness from here.
    std::chrono::steady_clock::time_point AcceptedAt{};
};

// A PPP position kept for the accuracy statistics of the terminal pages.
struct PositionSample {
    std::chrono::system_clock::time_point Time;
    double Lat = 0;
    double Lon = 0;
};

// Both clocks read once per rule, so that a rule can be checked with chosen times.
struct PositionClock {
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point mono;
    static PositionClock now() {
        return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
    }
};

// How long a higher-ranked source keeps a lower one out.
inline constexpr std::chrono::seconds kSourceFreshness{3};

// "Invalid", "Single", "DGPS", "PPP", "RTK Fixed", "RTK Float", "Dead Reckoning", else "Q=<n>".
std::string ggaQualityName(int quality);

// The u-blox time of day "hhmmss.t", tenths rounded from the time of week's milliseconds.
std::string ubxTimeText(const ubx::NavPVT& pvt);

// The rules. Each changes `pos` (and the GGA/GST records it keeps) as its input allows; the caller
// holds the core's main lock and publishes afterwards when the rule says so.
void applyGGA(PositionState& pos, const nmea::GGAData& gga, const nmea::GSTData& lastGst, PositionClock now);
void applyGST(PositionState& pos, const nmea::GSTData& gst);
void applyGSA(PositionState& pos, const nmea::GSAData& gsa);
// False (nothing changed, nothing to publish) unless the status is "A" and the date is present.
bool applyRMC(PositionState& pos, const nmea::RMCData& rmc, PositionClock now);
// False when the year is not set; a ZDA never publishes.
bool applyZDA(PositionState& pos, const nmea::ZDAData& zda);
// False when a fresh NMEA position keeps the u-blox solution out.
bool applyUBXNavPVT(PositionState& pos, const ubx::NavPVT& pvt, const nmea::GSTData& lastGst,
                    PositionClock now);
// False when a fresh NMEA or u-blox position keeps the ZOD solution out.
bool applyZODNavPVT(PositionState& pos, const zod::NavPVT& pvt, const nmea::GSTData& lastGst,
                    PositionClock now);

// The `position.update` payload's members (see tui_event_payload.h); "age" is null until a GGA
// reports differential data, "hacc", "vacc", "speed" and "pdop" until something measured them.
template <class M>
void positionMembers(M& m, const PositionState& pos) {
    m.add("age", pos.Age > 0 ? std::optional<double>(pos.Age) : std::nullopt);
    m.add("alt", pos.Alt);
    m.add("date", pos.DateStr);
    m.add("geoid_sep", pos.GeoidSep);
    m.add("gst_alt_stdev", pos.GSTAltStdev);
    m.add("gst_lat_stdev", pos.GSTLatStdev);
    m.add("gst_lon_stdev", pos.GSTLonStdev);
    m.add("gst_orientation", pos.GSTOrientation);
    m.add("gst_rms", pos.GSTRMS);
    m.add("gst_semi_major", pos.GSTSemiMajor);
    m.add("gst_semi_minor", pos.GSTSemiMinor);
    m.add("hacc", pos.HAcc);
    m.add("head", pos.HeadMot);
    m.add("lat", pos.Lat);
    m.add("lon", pos.Lon);
    m.add("msl", pos.MSL);
    m.add("pdop", pos.PDOP);
    m.add("quality", pos.Quality);
    m.add("satellites", pos.Satellites);
    m.add("source", pos.Source);
    m.add("speed", pos.GSpeed);
    m.add("station_id", pos.StationID);
    m.add("time_utc", pos.TimeUTC);
    m.add("vacc", pos.VAcc);
}

// The `position.update` payload as a tree.
nlohmann::json positionPayload(const PositionState& pos);

// The hidden position panel's text.
std::string positionPanelText(const PositionState& pos);

// What the panel shows of a PPP solution besides the position: how long the receiver session has run
// and how the accuracy statistics stand.
struct PppPanelClock {
    std::chrono::system_clock::time_point sessionStart;
    std::chrono::nanoseconds convergence{0};
    std::chrono::nanoseconds window{0};
    std::chrono::system_clock::time_point now;
};
inline constexpr std::string_view kPositionTitle = " Position ";
inline constexpr std::string_view kPppPositionTitle = " Position (PPP Mode) ";
// The panel's text for a position whose source is "PPP": week and time of week, the session's age,
// and the convergence time left (while LatRMS is below 0) or the RMS values and their window.
std::string pppPanelText(const PositionState& pos, const PppPanelClock& clock);

// What the panel's text is made from: the read loop takes it, the daemon loop formats the text, so
// that of several positions in one read only the last is formatted, and not on the reader.
struct PositionPanelState {
    PositionState pos;
    PppPanelClock clock;
};
std::string positionPanelText(const PositionPanelState& s);

}  // namespace korvane::tui
