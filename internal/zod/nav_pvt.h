// The receiver's own navigation solution message, ZOD NAV-PVT (group 0x01, sub-id 0xC1
// or 0xC2): a packed little-endian payload of at least 77 bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/base/error.h"

namespace korvane::zod {

inline constexpr std::size_t kNavPVTMinSize = 77;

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
    std::uint8_t NumSV = 0;
    double Lon = 0;     // degrees
    double Lat = 0;     // degrees
    double Height = 0;  // m above the ellipsoid
    double HMSL = 0;    // m above mean sea level
    double HAcc = 0;    // m
    double VAcc = 0;    // m
    // Velocities and ground speed stay in mm/s as sent, unlike the metres above.
    double VelN = 0;
    double VelE = 0;
    double VelD = 0;
    double GSpeed = 0;
    double SAcc = 0;
    double HeadAcc = 0;  // degrees
    double PDOP = 0;
    double HeadMot = 0;  // degrees

    // "NoFix", "DR", "2D", "3D", "GNSS+DR", "TimeOnly", else "Fix(n)".
    std::string FixTypeName() const;
};

// Decodes a NAV-PVT payload; bytes beyond the 77 of the layout are ignored.
base::Result<NavPVT> DecodeNavPVT(std::span<const std::uint8_t> payload);

}  // namespace korvane::zod
