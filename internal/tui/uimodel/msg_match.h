// From a full id in a receiver reply back to the message a page shows.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace korvane::uimodel {

struct MessageTarget {
    std::string group;  // "nmea", "rtcm" or "nav"; empty when not found
    std::string name;   // the NMEA or NAV name, or the RTCM label as given
    bool found = false;
};

// NMEA ids resolve by the NMEA table, RTCM ids only through one of `rtcmLabels` (the
// RTCM messages the caller shows), NAV ids by the NAV table.
MessageTarget ResolveMessageTarget(std::uint16_t fullId, std::span<const std::string> rtcmLabels);

}  // namespace korvane::uimodel
