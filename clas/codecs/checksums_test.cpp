#include "clas/codecs/checksums.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "clas/base/engine_state.h"

namespace korvane::clas {
namespace {

const uint8_t* bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

TEST(Checksums, CheckValues) {
    const char* check = "123456789";
    EXPECT_EQ(crc24q(bytes(check), 9), 0xCDE703u);
    EXPECT_EQ(crc16(bytes(check), 9), 0x31C3u);
    for (int len : {0, -1}) {
        EXPECT_EQ(crc24q(bytes(check), len), 0u);
        EXPECT_EQ(crc32(bytes(check), len), 0u);
        EXPECT_EQ(crc16(bytes(check), len), 0u);
    }
}

TEST(Checksums, Crc24qOverAFrameWithItsCrcIsZero) {
    // RTCM 3 message 1005 frame body (station 2003) without its CRC.
    std::vector<uint8_t> frame = {0xD3, 0x00, 0x13, 0x3E, 0xD7, 0xD3, 0x02, 0x02, 0x98, 0x0E, 0xDE,
                                  0xEF, 0x34, 0xB4, 0xBD, 0x62, 0xAC, 0x09, 0x41, 0x98, 0x6F, 0x33};
    uint32_t crc = crc24q(frame.data(), static_cast<int>(frame.size()));
    frame.push_back(static_cast<uint8_t>(crc >> 16));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    frame.push_back(static_cast<uint8_t>(crc));
    EXPECT_EQ(crc24q(frame.data(), static_cast<int>(frame.size())), 0u);
}

TEST(Checksums, Crc32IsNotTheFileCrc) {
    const uint8_t zero = 0;
    EXPECT_EQ(crc32(&zero, 1), 0u);
    uint32_t common = static_cast<uint32_t>(::crc32(0L, bytes("abc"), 3));
    EXPECT_EQ(common, 0x352441C2u);
    EXPECT_NE(crc32(bytes("abc"), 3), common);
}

TEST(Checksums, DecodeWordInvertsDataWhenD30StarIsSet) {
    // A TLM word with D29* = D30* = 0 whose parity holds.
    uint8_t data[3] = {};
    uint32_t word = 0;
    // Find the parity of a fixed data pattern by trying all 64 values.
    const uint32_t pattern = 0x8B1234u << 6;
    for (uint32_t parity = 0; parity < 64; parity++) {
        if (decodeword(pattern | parity, data)) {
            word = pattern | parity;
            break;
        }
    }
    ASSERT_NE(word, 0u);
    EXPECT_EQ(data[0], 0x8B);
    EXPECT_EQ(data[1], 0x12);
    EXPECT_EQ(data[2], 0x34);
    // The same data sent after a word ending in D30 = 1 is inverted on the wire; the
    // decoder reverts it. D30* flips D26, D28 and D29 (the equations that hold it).
    uint32_t inverted = ((word ^ 0x3FFFFFC0u) | 0x40000000u) ^ 0x16u;
    std::memset(data, 0, sizeof data);
    ASSERT_EQ(decodeword(inverted, data), 1);
    EXPECT_EQ(data[0], 0x8B);
    EXPECT_EQ(data[1], 0x12);
    EXPECT_EQ(data[2], 0x34);
    // A single flipped bit fails and leaves the output alone.
    uint8_t untouched[3] = {7, 7, 7};
    EXPECT_EQ(decodeword(word ^ (1u << 17), untouched), 0);
    EXPECT_EQ(untouched[0], 7);
}

}  // namespace
}  // namespace korvane::clas
