// Test encoder of the receiver frames that relay QZSS L6 messages to the host: the receiver's
// binary frame (sync F1 D9, class, id, little-endian length, payload, two checksum bytes) around a
// 264-byte L6 record (PRN field, reserved, big-endian time tag, C/N0, error flags, the message).
// Written from the frame and record layouts; it shares no code with the engine's parser.
#pragma once

#include <cstdint>
#include <vector>

namespace korvane::scenario {

// Class and id the encoder uses for relayed L6 messages; the engine looks at neither.
constexpr uint8_t kL6RelayClass = 0x02;
constexpr uint8_t kL6RelayId = 0x72;
constexpr int kL6RecordBytes = 264;

struct L6Record {
    int prn_field = 193;  // as the receiver sends it; 700 + PRN is also seen on the wire
    uint32_t time_tag_ms = 0;
    int cn0 = 45;  // dB-Hz
    int flags = 0;
    std::vector<uint8_t> message;  // the 250-byte L6 message; padded or cut to 252 bytes
};

// One whole receiver frame around any payload; the length field is the payload's size unless
// length_field is 0 or more (a lying length for the error cases).
std::vector<uint8_t> receiver_frame(uint8_t cls, uint8_t id, const std::vector<uint8_t>& payload,
                                    int length_field = -1);
// The 264-byte payload of an L6 record.
std::vector<uint8_t> l6_record_payload(const L6Record& r);
// The receiver frame around an L6 record.
std::vector<uint8_t> l6_record_frame(const L6Record& r);
// Frames around each 250-byte message of an L6 byte stream (as the encoder lays out subframes),
// one record per message, time tags one second apart from first_tag_ms.
std::vector<uint8_t> l6_record_frames(const std::vector<uint8_t>& l6_stream, int prn_field, int cn0,
                                      uint32_t first_tag_ms = 0);

}  // namespace korvane::scenario
