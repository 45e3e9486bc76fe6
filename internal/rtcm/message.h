// One RTCM 3 frame that passed its CRC check, and the bytes its decoders may read.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/rtcm/bits.h"

namespace korvane::rtcm {

struct RTCMMessage {
    // The message number (payload bits 0-11); -1 when the payload is shorter than 3 bytes.
    std::int64_t Type = 0;
    // Payload length in bytes (1 to 1023), as the frame header carries it.
    std::int64_t Length = 0;
    // The whole frame as received: 0xD3, two length bytes, payload, three CRC bytes. Owned: a
    // fresh copy that the caller may keep as long as it likes.
    std::vector<std::uint8_t> Data;
    // Local wall-clock time at which the frame's last CRC byte was fed, to the kernel's tick (the
    // coarse real-time clock).
    std::chrono::system_clock::time_point Timestamp{};
    // Payload bits 12-23: the reference station in the messages that carry one (0 for payloads
    // shorter than 3 bytes); other messages (ephemerides) still get those 12 bits.
    std::uint16_t StationID = 0;
    // Filled by DecodeRTCMMessage.
    std::string Summary;
};

// The bytes a decoder reads fields from: the frame header and the payload, never the CRC bytes,
// so that "a field beyond the frame reads as 0" cannot pick up checksum bits as data.
inline Bytes fieldBytes(const RTCMMessage& msg) {
    std::size_t end = msg.Length > 0 ? static_cast<std::size_t>(msg.Length) + 3 : 3;
    if (end > msg.Data.size()) end = msg.Data.size();
    return Bytes(msg.Data.data(), end);
}

// (message number, station number) of a payload; (-1, 0) for fewer than 3 bytes.
inline std::pair<std::int64_t, std::uint16_t> extractMessageMetadata(Bytes payload) {
    if (payload.size() < 3) return {-1, 0};
    return {static_cast<std::int64_t>(getBitsUnsigned(payload, 0, 12)),
            static_cast<std::uint16_t>(getBitsUnsigned(payload, 12, 12))};
}

}  // namespace korvane::rtcm
