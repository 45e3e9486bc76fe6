/*
 * Builds configuration frames in two steps: a payload is laid out in wire order, then
 * GenerateZODPacket adds header and checksum. Setting and polling share a message id, so the
 * payload alone tells them apart; a poll sends either nothing or just the selector of what it asks
 * about.
 */
#include "internal/zod/zod_commands.h"

#include <bit>

#include "internal/zod/payload_builder.h"

namespace korvane::zod {

namespace {

std::uint8_t groupOf(std::uint16_t fullId) { return static_cast<std::uint8_t>(fullId >> 8); }
std::uint8_t subIdOf(std::uint16_t fullId) { return static_cast<std::uint8_t>(fullId & 0xFF); }

}  // namespace

Bytes ConfigMessage(std::uint16_t fullId, std::uint8_t rate, std::uint8_t portMask) {
    PayloadBuilder p;
    p.PutU1(groupOf(fullId)).PutU1(subIdOf(fullId)).PutU1(rate).PutU1(portMask);
    return GenerateZODPacket(kIdCfgMsg, p.Bytes());
}

// Same id as ConfigMessage, but the payload stops after the two id bytes, with no rate or port
// mask.
Bytes PollMsgConfig(std::uint16_t fullId) {
    PayloadBuilder p;
    p.PutU1(groupOf(fullId)).PutU1(subIdOf(fullId));
    return GenerateZODPacket(kIdCfgMsg, p.Bytes());
}

Bytes ConfigOutputRate(std::uint8_t rateHz) {
    // Replacing 0 also keeps the division below defined. The period is truncated: a rate of 30
    // gives 33 ms.
    const std::uint8_t rate = rateHz == 0 ? 1 : rateHz;
    PayloadBuilder p;
    p.PutU1(0).PutU1(0).PutU2(1).PutS4(rate).PutU4(1000u / rate).PutU4(0);
    return GenerateZODPacket(kIdCfgOutputRate, p.Bytes());
}

Bytes PollOutputRate() { return GenerateZODPacket(kIdCfgOutputRate); }

// Writes the doubles by hand, since PayloadBuilder has no 8-byte put. Each value's bit pattern
// goes out low byte first, three times 8 bytes in the order latitude, longitude, height.
Bytes ConfigFixedLLAX(double lat, double lon, double height) {
    Bytes payload;
    payload.reserve(24);
    for (double v : {lat, lon, height}) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        for (int i = 0; i < 8; ++i) payload.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    return GenerateZODPacket(kIdCfgFixedLLA, payload);
}

// For example, 60 s and 10000 mm give the payload 3C 00 00 00 10 27 00 00.
Bytes ConfigSurvey(std::uint32_t minDurationS, std::uint32_t accLimitMm) {
    PayloadBuilder p;
    p.PutU4(minDurationS).PutU4(accLimitMm);
    return GenerateZODPacket(kIdCfgSurvey, p.Bytes());
}

Bytes UnlockFixedPosition() {
    PayloadBuilder p;
    p.PutS4(0).PutS4(0).PutS4(0);
    return GenerateZODPacket(kIdCfgUnlockFixed, p.Bytes());
}

Bytes ConfigSave() {
    PayloadBuilder p;
    p.PutU4(0).PutU4(7);
    return GenerateZODPacket(kIdCfgSave, p.Bytes());
}

// Shares its id with ConfigSave; the first word, 1 here and 0 there, separates restoring from
// storing.
Bytes ConfigFactoryLoad() {
    PayloadBuilder p;
    p.PutU4(1).PutU4(0xFFFFFFFF);
    return GenerateZODPacket(kIdCfgSave, p.Bytes());
}

Bytes PollCurrentPortBaud(std::uint8_t port) {
    PayloadBuilder p;
    p.PutU1(port);
    return GenerateZODPacket(kIdCfgPort, p.Bytes());
}

Bytes SetElevMask(float trackRad, float navRad) {
    PayloadBuilder p;
    p.PutF4(trackRad).PutF4(navRad);
    return GenerateZODPacket(kIdCfgElev, p.Bytes());
}

Bytes PollElevMask() { return GenerateZODPacket(kIdCfgElev); }

Bytes ConfigNavSat(std::uint32_t mask) {
    PayloadBuilder p;
    p.PutU4(mask);
    return GenerateZODPacket(kIdCfgNavSat, p.Bytes());
}

Bytes ConfigNMEAVersion(std::uint8_t version) {
    PayloadBuilder p;
    p.PutU1(version);
    return GenerateZODPacket(kIdCfgNmeaVersion, p.Bytes());
}

Bytes PollNMEAVersion() { return GenerateZODPacket(kIdCfgNmeaVersion); }

}  // namespace korvane::zod
