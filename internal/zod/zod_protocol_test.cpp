/*
 * Checks zod frames byte by byte, first the framing and the payload encoding, then the command
 * builders. A frame is F1 D9, a two-byte id with the high byte first, a two-byte payload length
 * with the low byte first, the payload, and two checksum bytes. Expected frames are written out as
 * hex or built with GenerateZODPacket, so the framing tests carry the command tests. No state is
 * shared, and the tests can run in any order.
 */
#include "internal/zod/zod_protocol.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "internal/zod/payload_builder.h"
#include "internal/zod/test_hex.h"
#include "internal/zod/zod_commands.h"

namespace korvane::zod {
namespace {

using testing::hexBytes;

TEST(ZodProtocol, GenerateZODPacket) {
    EXPECT_EQ(FormatPacketHex(GenerateZODPacket(0x0644)), "F1 D9 06 44 00 00 4A E4");
    EXPECT_EQ(FormatPacketHex(GenerateZODPacket(0x0A04, {})), "F1 D9 0A 04 00 00 0E 34");
    EXPECT_EQ(FormatPacketHex(GenerateZODPacket(0x0609, hexBytes("00 00 00 00 07 00 00 00"))),
              "F1 D9 06 09 08 00 00 00 00 00 07 00 00 00 1E 17");
}

// 300 is 0x012C, so both length bytes are in use: 2C, then 01. The frame takes 2 + 2 + 2 + 300 + 2
// = 308 bytes. The checksum covers id, length and payload but not F1 D9, hence 304 bytes from
// offset 2.
TEST(ZodProtocol, GenerateZODPacketWritesLengthLittleEndian) {
    const Bytes payload(300, 0xAB);
    const Bytes frame = GenerateZODPacket(0x0102, payload);
    ASSERT_EQ(frame.size(), 308u);
    EXPECT_EQ(frame[4], 0x2C);
    EXPECT_EQ(frame[5], 0x01);
    const Checksum ck = fletcherChecksum(std::span(frame).subspan(2, 304));
    EXPECT_EQ(frame[306], ck.a);
    EXPECT_EQ(frame[307], ck.b);
}

TEST(ZodProtocol, FormatPacketHex) {
    EXPECT_EQ(FormatPacketHex(Bytes{0x0A, 0xFF}), "0A FF");
    EXPECT_EQ(FormatPacketHex(Bytes{}), "");
    EXPECT_EQ(FormatPacketHex(Bytes{0x00}), "00");
}

TEST(ZodProtocol, PayloadBuilderIsLittleEndian) {
    PayloadBuilder p;
    // -2 goes out in two's complement as FE FF FF FF, and 1.0f is the bit pattern 0x3F800000, sent
    // as 00 00 80 3F.
    p.PutU1(0x01).PutU2(0x0302).PutU4(0x07060504).PutS4(-2).PutF4(1.0f);
    EXPECT_EQ(FormatPacketHex(p.Bytes()), "01 02 03 04 05 06 07 FE FF FF FF 00 00 80 3F");
}

TEST(ZodCommands, BuildersGiveKnownFrames) {
    // Ten degrees is about 0.174533 rad, the float 0x3E32B8C2, which appears twice in the
    // SetElevMask row as C2 B8 32 3E.
    const float tenDeg = static_cast<float>(10.0 * 3.14159265358979323846 / 180.0);
    struct Case {
        const char* name;
        Bytes frame;
        // Rows that call GenerateZODPacket here only state that the builder sends that id with an
        // empty payload.
        std::string want;
    } cases[] = {
        {"ConfigMessage", ConfigMessage(0xF000, 1, 0xFF), "F1 D9 06 01 04 00 F0 00 01 FF FB 10"},
        {"PollMsgConfig", PollMsgConfig(0xF000), "F1 D9 06 01 02 00 F0 00 F9 11"},
        {"ConfigOutputRate 1", ConfigOutputRate(1),
         "F1 D9 06 44 10 00 00 00 01 00 01 00 00 00 E8 03 00 00 00 00 00 00 47 13"},
        {"ConfigOutputRate 0 is 1", ConfigOutputRate(0),
         "F1 D9 06 44 10 00 00 00 01 00 01 00 00 00 E8 03 00 00 00 00 00 00 47 13"},
        {"ConfigOutputRate 10", ConfigOutputRate(10),
         "F1 D9 06 44 10 00 00 00 01 00 0A 00 00 00 64 00 00 00 00 00 00 00 C9 4A"},
        {"PollOutputRate", PollOutputRate(), "F1 D9 06 44 00 00 4A E4"},
        {"ConfigSurvey", ConfigSurvey(60, 10000), "F1 D9 06 12 08 00 3C 00 00 00 10 27 00 00 93 F3"},
        {"UnlockFixedPosition", UnlockFixedPosition(),
         "F1 D9 06 14 0C 00 00 00 00 00 00 00 00 00 00 00 00 00 26 34"},
        {"ConfigSave", ConfigSave(), "F1 D9 06 09 08 00 00 00 00 00 07 00 00 00 1E 17"},
        {"ConfigFactoryLoad", ConfigFactoryLoad(), "F1 D9 06 09 08 00 01 00 00 00 FF FF FF FF 14 F9"},
        {"PollCurrentPortBaud", PollCurrentPortBaud(0), "F1 D9 06 00 01 00 00 07 21"},
        {"ConfigNMEAVersion", ConfigNMEAVersion(4), "F1 D9 06 43 01 00 04 4E 31"},
        {"PollNMEAVersion", PollNMEAVersion(), FormatPacketHex(GenerateZODPacket(0x0643))},
        {"SetElevMask", SetElevMask(tenDeg, tenDeg), "F1 D9 06 0B 08 00 C2 B8 32 3E C2 B8 32 3E ED 5D"},
        {"PollElevMask", PollElevMask(), FormatPacketHex(GenerateZODPacket(0x060B))},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatPacketHex(c.frame), c.want) << c.name;
}

TEST(ZodCommands, ConfigOutputRateTruncatesPeriod) {
    const Bytes frame = ConfigOutputRate(3);
    EXPECT_EQ(frame[6 + 8], 0x4D);  // 1000 / 3 = 333 = 0x014D
    EXPECT_EQ(frame[6 + 9], 0x01);
}

TEST(ZodCommands, ConfigNavSatCarriesWholeMask) {
    // The mask has its top and bottom bits set, so a builder that dropped either end of the 32
    // bits would fail.
    EXPECT_EQ(ConfigNavSat(0xF0000001), GenerateZODPacket(0x060C, hexBytes("01 00 00 F0")));
}

TEST(ZodCommands, ConfigFixedLLAXOrder) {
    const Bytes frame = ConfigFixedLLAX(35.5, 139.25, -12.0);
    ASSERT_EQ(frame.size(), 32u);
    EXPECT_EQ(frame[2], 0x06);
    EXPECT_EQ(frame[3], 0x23);
    auto at = [&](std::size_t off) {
        std::uint64_t bits = 0;
        // Each byte is widened to 64 bits before the shift, because shifting a plain int by 32 or
        // more is undefined.
        for (int i = 0; i < 8; ++i) bits |= std::uint64_t{frame[6 + off + i]} << (8 * i);
        return std::bit_cast<double>(bits);
    };
    // The three inputs are exact in binary, so they can be compared with == after the trip through
    // bytes.
    EXPECT_EQ(at(0), 35.5);
    EXPECT_EQ(at(8), 139.25);
    EXPECT_EQ(at(16), -12.0);
}

}  // namespace
}  // namespace korvane::zod
