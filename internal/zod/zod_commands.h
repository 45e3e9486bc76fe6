// Builders of the receiver's configuration commands and queries (group 0x06). Each
// returns the complete frame. They check nothing: callers validate and clamp values.
#pragma once

#include <cstdint>

#include "internal/zod/zod_protocol.h"

namespace korvane::zod {

// Message identifiers, group first.
inline constexpr std::uint16_t kIdCfgPort = 0x0600;
inline constexpr std::uint16_t kIdCfgMsg = 0x0601;
inline constexpr std::uint16_t kIdCfgSave = 0x0609;
inline constexpr std::uint16_t kIdCfgElev = 0x060B;
inline constexpr std::uint16_t kIdCfgNavSat = 0x060C;
inline constexpr std::uint16_t kIdCfgSurvey = 0x0612;
inline constexpr std::uint16_t kIdCfgUnlockFixed = 0x0614;
inline constexpr std::uint16_t kIdCfgFixedLLA = 0x0623;
inline constexpr std::uint16_t kIdCfgNmeaVersion = 0x0643;
inline constexpr std::uint16_t kIdCfgOutputRate = 0x0644;

// CFG-MSG set: output `fullId` at `rate` (0 = off) on the ports in `portMask`.
Bytes ConfigMessage(std::uint16_t fullId, std::uint8_t rate, std::uint8_t portMask);
// CFG-MSG poll of one message's rate.
Bytes PollMsgConfig(std::uint16_t fullId);
// Navigation output rate in Hz; 0 is sent as 1. The period is 1000 / rate whole ms.
Bytes ConfigOutputRate(std::uint8_t rateHz);
Bytes PollOutputRate();
// Fixed base position: latitude and longitude in degrees, height in metres.
Bytes ConfigFixedLLAX(double lat, double lon, double height);
// Survey-in start: minimum duration in seconds, accuracy limit in millimetres.
Bytes ConfigSurvey(std::uint32_t minDurationS, std::uint32_t accLimitMm);
Bytes UnlockFixedPosition();
// CFG-SAVE: store the current configuration.
Bytes ConfigSave();
// Restore the factory configuration.
Bytes ConfigFactoryLoad();
Bytes PollCurrentPortBaud(std::uint8_t port);
// CFG-ELEV set: tracking and navigation elevation masks in radians.
Bytes SetElevMask(float trackRad, float navRad);
Bytes PollElevMask();
// CFG-NAVSAT set: the signal enable mask.
Bytes ConfigNavSat(std::uint32_t mask);
Bytes ConfigNMEAVersion(std::uint8_t version);
Bytes PollNMEAVersion();

}  // namespace korvane::zod
