// Checks of the engine results that the desktop process relays through the core (prtk_publish).
// The payloads travel on to every client and into snapshots, so only well-formed, bounded results of
// the three known kinds are accepted.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace korvane::tui {

struct PrtkEvent {
    std::string type;  // "prtk.status", "position.update" or "satellite.update"
    nlohmann::json payload;
};

// The event of a prtk_publish command: "event_type" and the object "event_payload", from source "prtk"
// with schema_version 1, at most 256 KiB when encoded, and valid for its type.
base::Result<PrtkEvent> validatePrtkPublishCommand(std::string_view id, std::string_view action,
                                                   const nlohmann::json& payload);
base::Status validatePrtkEventPayload(std::string_view type, const nlohmann::json& payload);
base::Status validatePrtkSatellites(const nlohmann::json& satellites);
// The value when it is a finite JSON number.
std::optional<double> numericPayloadValue(const nlohmann::json& v);

}  // namespace korvane::tui
