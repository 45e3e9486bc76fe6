// Test encoder of QZSS L6 messages carrying compact SSR, written from the message layout: the
// 250-byte L6 message with its header fields, the five-frame subframe, and a packer that lays
// compact SSR messages into a subframe. It is the independent peer of the engine's L6 decoder
// and shares no code with it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tests/scenario/bit_writer.h"

namespace korvane::scenario {

constexpr int kL6MessageBytes = 250;
constexpr int kL6DataBits = 1695;
constexpr int kL6SubframeBits = 5 * kL6DataBits;

struct L6Header {
    int prn = 193;
    int vendor = 1;    // 3 bits
    int facility = 0;  // the engine's facility number 0-3
    int pattern = 1;   // transmit pattern 0-3
    bool subframe_start = false;
    bool alert = false;
};

// The facility id bits (0-3) that give the facility number for the pattern.
int facility_id_for(int facility, int pattern);
// The message type byte: vendor, facility id, pattern, subframe indicator.
uint8_t l6_type_byte(const L6Header& h);

// One 250-byte L6 message: preamble, PRN, type, alert flag, the 1695 data bits (shorter data is
// zero-filled), and 32 filler bytes where the Reed-Solomon parity stands (parity_fill each).
std::vector<uint8_t> l6_message(const L6Header& h, const BitWriter& data, uint8_t parity_fill = 0x55);

// Five messages of one PRN carrying an 8475-bit subframe; the first has the subframe indicator.
std::vector<uint8_t> l6_subframe(L6Header h, const BitWriter& subframe, uint8_t parity_fill = 0x55);

// One compact SSR message and the offset of its multiple message indicator.
struct CssrMessage {
    int subtype = 0;
    BitWriter bits;
    int mmi_bit = -1;
};

enum class MmiRule {
    kAsBuilt,      // keep each message's indicator
    kSubtypeRuns,  // 1 when the next message of the subframe has the same subtype, else 0
};

// The messages one after the other, then zero fill to 8475 bits; nullopt when they do not fit.
std::optional<BitWriter> pack_subframe(std::vector<CssrMessage> messages,
                                       MmiRule rule = MmiRule::kSubtypeRuns);

}  // namespace korvane::scenario
