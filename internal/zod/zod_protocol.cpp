/*
 * Wraps payloads into ZOD frames and computes their checksum; the command builders send their
 * payloads through here.
 */
#include "internal/zod/zod_protocol.h"

#include "internal/base/format.h"

namespace korvane::zod {

Checksum fletcherChecksum(std::span<const std::uint8_t> bytes) {
    Checksum ck;
    for (std::uint8_t b : bytes) {
        ck.a = static_cast<std::uint8_t>(ck.a + b);
        // Must follow the update of `a`, as `b` sums the new value: 06 44 00 00 gives a = 4A, b =
        // E4.
        ck.b = static_cast<std::uint8_t>(ck.b + ck.a);
    }
    return ck;
}

Bytes GenerateZODPacket(std::uint16_t id, std::span<const std::uint8_t> payload) {
    const std::size_t n = payload.size();
    Bytes frame;
    frame.reserve(n + kFrameOverhead);
    frame.push_back(kSync1);
    frame.push_back(kSync2);
    frame.push_back(static_cast<std::uint8_t>(id >> 8));
    frame.push_back(static_cast<std::uint8_t>(id & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(n & 0xFF));
    frame.push_back(static_cast<std::uint8_t>((n >> 8) & 0xFF));
    frame.insert(frame.end(), payload.begin(), payload.end());
    // Skips the two sync bytes, which the checksum excludes; id, length and payload must already
    // be in place.
    const Checksum ck = fletcherChecksum(std::span(frame).subspan(2));
    frame.push_back(ck.a);
    frame.push_back(ck.b);
    return frame;
}

std::string FormatPacketHex(std::span<const std::uint8_t> bytes) { return base::hexSpaced(bytes); }

}  // namespace korvane::zod
