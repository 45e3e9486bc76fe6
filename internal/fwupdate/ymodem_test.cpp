/*
 * Pins the CRC to its standard check value and the packet to an exact byte sequence.
 */
#include "internal/fwupdate/ymodem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::fwupdate {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(YmodemTest, CrcAndPacketLayout) {
    const std::string check = "123456789";
    EXPECT_EQ(ymodem::crc16(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
              0x31C3);

    const Bytes data = {'A', 'B'};
    const Bytes p = ymodem::packet(ymodem::STX, 0xFE, data);
    // 'A' leaves the CRC at 0x58E5; 'B' then selects table entry 0x58 ^ 0x42 = 0x1A, and 0xE500 ^
    // 0xB37B gives 0x567B.
    EXPECT_EQ(p, (Bytes{0x02, 0xFE, 0x01, 'A', 'B', 0x56, 0x7B}));  // CRC of "AB" is 0x567B
}

}  // namespace
}  // namespace korvane::fwupdate
