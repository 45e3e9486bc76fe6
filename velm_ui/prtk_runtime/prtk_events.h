// The engine's results as the three events the pages know: "prtk.status", "position.update" and
// "satellite.update", each naming its source "prtk" with schema_version 1. Values that cannot be
// shown become null or are left out, so that every payload passes the core's checks while the
// engine's values stay within its own ranges.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clas/host/rtk_binding.h"

namespace korvane::prtk_runtime {

using Payload = nlohmann::json::object_t;

// Sends one event; the runtime hands every result to one of these.
using prtkEventEmitter = std::function<void(std::string_view type, const Payload& payload)>;

using UTCTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The UTC instant of a GPS week and time of week, or nothing for a week outside 0..10000 or a time
// of week that is not finite or outside [0, 604800).
std::optional<UTCTime> gpsWeekTowUTC(std::int64_t week, double tow);
// "hhmmss.sss" (fraction truncated) and "yyyymmdd" of a UTC instant.
std::string utcTimeOfDayText(UTCTime t);
std::string utcDateText(UTCTime t);

Payload prtkStatusPayload(const clas::rtk::Status& s);
Payload prtkErrorPayload(std::string_view error);
// The engine is not run on this connection: no plugin, or switched off in its settings. It ends what
// the pages showed of an earlier engine, a failure included.
Payload prtkOffPayload();
Payload prtkPositionPayload(const clas::rtk::Status& s);
Payload prtkSatellitePayload(const std::vector<clas::rtk::Satellite>& sats, const clas::rtk::Status& s);
// The pair that clears the page's engine position and satellites: position first.
void emitPrtkReset(const prtkEventEmitter& emit);

}  // namespace korvane::prtk_runtime
