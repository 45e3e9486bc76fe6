// The updater's own check of one reply frame from the receiver.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"

namespace korvane::fwupdate {

// One validated frame: F1 D9, class, id, 16-bit little-endian length, payload, CK_A, CK_B.
struct ZODMessage {
    std::uint8_t GroupID = 0;
    std::uint8_t SubID = 0;
    std::uint16_t Length = 0;
    std::vector<std::uint8_t> Payload;
    std::uint16_t Checksum = 0;  // CK_A * 256 + CK_B as received
};

// Checks the frame at the start of `data`; bytes after it are ignored.
//
// The version query as it crosses the wire: F1 D9 0A 04 00 00 0E 34 (class 0A, id 04, no
// payload, CK_A 0E, CK_B 34). The receiver answers with class 0A, id 04 and a 32-byte payload:
// the software version text in bytes 0..15, the hardware version text in 16..31, each padded.
base::Result<ZODMessage> ParseZODMessage(std::span<const std::uint8_t> data);

// The 8-bit Fletcher sum over class, id, length and payload (CK_A in the high byte).
std::uint16_t zodChecksum(std::span<const std::uint8_t> body);

}  // namespace korvane::fwupdate
