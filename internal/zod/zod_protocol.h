// The ZOD frame: the receiver's own binary protocol, used for every command we send and
// for its acknowledgements, configuration replies and navigation output.
//
//   F1 D9 | group | sub-id | length (u16 LE) | payload | CK_A | CK_B
//
// The checksum is an 8-bit Fletcher sum over group through the last payload byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvane::zod {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kSync1 = 0xF1;
inline constexpr std::uint8_t kSync2 = 0xD9;
// Sync, id and length in front of the payload, checksum behind it.
inline constexpr std::size_t kFrameOverhead = 8;
inline constexpr std::size_t kHeaderSize = 6;

struct Checksum {
    std::uint8_t a = 0;
    std::uint8_t b = 0;
    friend bool operator==(const Checksum&, const Checksum&) = default;
};

// 8-bit Fletcher sum of `bytes`: a += byte, b += a, both modulo 256.
Checksum fletcherChecksum(std::span<const std::uint8_t> bytes);

// The complete frame for message `id` (group in the high byte) around `payload`.
// Payloads over 65,535 bytes cannot be framed; no caller comes near that.
Bytes GenerateZODPacket(std::uint16_t id, std::span<const std::uint8_t> payload = {});

// "F1 D9 06 44": upper-case byte pairs joined by single blanks; empty for no bytes.
std::string FormatPacketHex(std::span<const std::uint8_t> bytes);

}  // namespace korvane::zod
