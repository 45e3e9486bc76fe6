/*
 * Checks a reply frame in a fixed order, sizes before contents, and copies its fields out only
 * once the checksum matches, so a caller gets either a complete message or an error.
 */
#include "internal/fwupdate/zod_parser.h"

namespace korvane::fwupdate {

namespace {
constexpr std::size_t kMinFrame = 7;
constexpr std::size_t kOverhead = 8;
}  // namespace

std::uint16_t zodChecksum(std::span<const std::uint8_t> body) {
    std::uint8_t a = 0, b = 0;
    for (std::uint8_t v : body) {
        // Both sums wrap at 256. For 0A 04 00 00, a runs 0A, 0E, 0E, 0E and b runs 0A, 18, 26, 34,
        // which gives 0x0E34.
        a = static_cast<std::uint8_t>(a + v);
        b = static_cast<std::uint8_t>(b + a);
    }
    return static_cast<std::uint16_t>(a << 8 | b);
}

base::Result<ZODMessage> ParseZODMessage(std::span<const std::uint8_t> data) {
    // Guards the header reads below; seven bytes pass here but still fail the later length check,
    // which needs at least eight.
    if (data.size() < kMinFrame) return base::failf("data too short: {} < {}", data.size(), kMinFrame);
    if (data[0] != 0xF1 || data[1] != 0xD9) {
        return base::failf("invalid start sequence: 0x{:02X}{:02X}", data[0], data[1]);
    }
    const std::size_t len = data[4] | std::size_t{data[5]} << 8;
    if (data.size() < len + kOverhead) {
        return base::failf("data too short: need {} bytes, got {}", len + kOverhead, data.size());
    }
    // Skips the two sync bytes and takes class, id, both length bytes and the payload, hence len +
    // 4. The size check above keeps this in range.
    const std::uint16_t computed = zodChecksum(data.subspan(2, len + 4));
    const std::uint16_t received = static_cast<std::uint16_t>(data[len + 6] << 8 | data[len + 7]);
    if (received != computed) {
        return base::failf("checksum error: expected 0x{:04X}, computed 0x{:04X}", received, computed);
    }
    ZODMessage m;
    m.GroupID = data[2];
    m.SubID = data[3];
    m.Length = static_cast<std::uint16_t>(len);
    m.Payload.assign(data.begin() + 6, data.begin() + 6 + static_cast<std::ptrdiff_t>(len));
    m.Checksum = received;
    return m;
}

}  // namespace korvane::fwupdate
