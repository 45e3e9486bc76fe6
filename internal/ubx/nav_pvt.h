// u-blox UBX-NAV-PVT (class 0x01, id 0x07): the published 92-byte navigation solution,
// which the receiver can send beside its own ZOD NAV-PVT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace korvane::ubx {

inline constexpr std::size_t kNavPVTMinSize = 92;

struct NavPVT {
    std::uint32_t ITOW = 0;  // GPS time of week, ms
    std::uint16_t Year = 0;
    std::uint8_t Month = 0;
    std::uint8_t Day = 0;
    std::uint8_t Hour = 0;
    std::uint8_t Min = 0;
    std::uint8_t Sec = 0;
    std::uint8_t Valid = 0;
    std::uint32_t TAcc = 0;
    std::int32_t SubSecNs = 0;  // fraction of the second, ns (may be negative)
    std::uint8_t FixType = 0;
    std::uint8_t Flags = 0;
    std::uint8_t Flags2 = 0;
    std::uint8_t NumSV = 0;
    double Lon = 0;      // degrees
    double Lat = 0;      // degrees
    double Height = 0;   // m above the ellipsoid
    double HMSL = 0;     // m above mean sea level
    double HAcc = 0;     // m
    double VAcc = 0;     // m
    double VelN = 0;     // m/s
    double VelE = 0;     // m/s
    double VelD = 0;     // m/s
    double GSpeed = 0;   // m/s
    double HeadMot = 0;  // degrees
    double SAcc = 0;     // m/s
    double HeadAcc = 0;  // degrees
    double PDOP = 0;
    double HeadVeh = 0;  // degrees

    // "No Fix", "Dead Reckoning", "2D Fix", "3D Fix", "GNSS+DR", "Time Only", else "Fix(n)".
    std::string FixTypeName() const;
    // "RTK Fixed", "RTK Float", "DGPS" or "Single" for a valid fix, else the fix type name.
    std::string QualityName() const;
    // The solution's UTC date-time, out-of-range parts rolled over. Dates a time point
    // cannot hold (before 1679 or after 2260, as from a receiver that has no time yet)
    // give its minimum or maximum.
    base::SysTime UTCTime() const;
};

// Decodes a NAV-PVT payload; bytes beyond the 92 of the layout are ignored.
base::Result<NavPVT> DecodeNavPVT(std::span<const std::uint8_t> payload);

}  // namespace korvane::ubx
