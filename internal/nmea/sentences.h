// Parsers of the sentences the core uses. Any talker is accepted: the type is the last
// three characters of the address. Conversion failures inside a sentence are not errors;
// the field keeps 0 (or -1 for an empty GSV SNR).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace korvane::nmea {

struct GGAData {
    std::string Time;     // hhmmss.ss as received
    double Latitude = 0;  // degrees, negative south
    std::string LatDir;
    double Longitude = 0;  // degrees, negative west
    std::string LonDir;
    int Quality = 0;
    int NumSats = 0;
    double HDOP = 0;
    double Altitude = 0;  // above mean sea level
    std::string AltUnit;
    double GeoidSep = 0;
    std::string GeoidUnit;
    double DGPSAge = 0;
    std::string DGPSStaID;
};

struct RMCData {
    std::string Time;
    std::string Status;  // "A" valid, "V" void
    double Latitude = 0;
    std::string LatDir;
    double Longitude = 0;
    std::string LonDir;
    double SpeedKnots = 0;
    double Course = 0;
    std::string Date;   // ddmmyy as received
    double MagVar = 0;  // negative west
    std::string MagVarDir;
    std::string Mode;     // twelfth field when present
    std::string State;    // mode indicator the quality is read from
    std::string Quality;  // "RTK Float", "RTK Fixed" or "Single"
    // Date and time in UTC, whole seconds; unset when either field is missing or short.
    std::optional<base::SysTime> UTC;
};

struct GSAData {
    std::string Mode;
    int FixType = 0;
    std::vector<std::string> Satellites;  // the non-empty ids, in order
    double PDOP = 0;
    double HDOP = 0;
    double VDOP = 0;
};

struct GSVSat {
    std::string ID;
    int Elevation = 0;
    int Azimuth = 0;
    int SNR = 0;  // dB-Hz, -1 when not tracked
};

struct GSVData {
    int TotalMessages = 0;
    int MessageNumber = 0;
    int SatsInView = 0;
    std::vector<GSVSat> Satellites;
    std::string SignalID;  // NMEA 4.10, empty when absent
};

struct GSTData {
    std::string Time;
    double RMS = 0;
    double SemiMajor = 0;
    double SemiMinor = 0;
    double Orientation = 0;
    double LatStdev = 0;
    double LonStdev = 0;
    double AltStdev = 0;
};

struct ZDAData {
    std::string Time;
    int Day = 0;
    int Month = 0;
    int Year = 0;
    int ZoneHours = 0;
    int ZoneMinutes = 0;
};

base::Result<GGAData> ParseGGA(std::string_view s);
base::Result<RMCData> ParseRMC(std::string_view s);
base::Result<GSAData> ParseGSA(std::string_view s);
base::Result<GSVData> ParseGSV(std::string_view s);
base::Result<GSTData> ParseGST(std::string_view s);
base::Result<ZDAData> ParseZDA(std::string_view s);

// The RMC quality name of a mode indicator: "F" "RTK Float", "R" "RTK Fixed", else "Single".
std::string rmcStateQuality(std::string_view state);

}  // namespace korvane::nmea
