/*
 * Resolves a full id by trying the NMEA table, then the caller's RTCM labels, then the NAV table.
 */
#include "internal/tui/uimodel/msg_match.h"

#include "internal/tui/uimodel/msg_config.h"

namespace korvane::uimodel {

MessageTarget ResolveMessageTarget(std::uint16_t fullId, std::span<const std::string> rtcmLabels) {
    if (auto name = nmeaMessageName(fullId)) return {"nmea", std::string(*name), true};
    for (const std::string& label : rtcmLabels) {
        const auto number = ParseRTCMLabelDecimal(label);
        if (!number) continue;
        // A number without an id gives an empty optional, which equals no id.
        if (RTCMProtoID(*number) == fullId) return {"rtcm", label, true};
    }
    if (auto name = navMessageName(fullId)) return {"nav", std::string(*name), true};
    return {};
}

}  // namespace korvane::uimodel
