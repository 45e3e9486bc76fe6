/*
 * Checks NAV-PVT decoding without a stream parser: frame bytes are cut down to their payload and
 * handed straight to DecodeNavPVT. One real sample pins the offset and scale of the fields, and
 * synthetic payloads then cover length limits, negative values and fix type names. The tests share
 * only the constant sample frame, so they can run in any order.
 */
#include "internal/zod/nav_pvt.h"

#include <gtest/gtest.h>

#include "internal/zod/test_hex.h"
#include "internal/zod/zod_protocol.h"

namespace korvane::zod {
namespace {

using testing::hexBytes;

// The frame of the decoder's comment: a 3D fix near Tokyo.
const Bytes kSampleFrame = hexBytes(
    "F1 D9 01 C2 4D 00 28 CC 78 1A E8 07 05 11 03 15"
    "2E 37 19 00 00 00 00 C2 EB 0B 03 01 1C 48 43 43"
    "53 9B C8 45 15 E8 31 01 00 F4 97 00 00 0E 00 00"
    "00 15 00 00 00 0C 00 00 00 F8 FF FF FF 03 00 00"
    "00 0E 00 00 00 05 00 00 00 80 A8 12 01 70 00 00"
    "00 00 00 71 29");

// Drops the 6 header bytes and the 2 checksum bytes, so the 85-byte frame leaves the 77 bytes the
// decoder needs. The checksum is not verified here.
Bytes samplePayload() { return Bytes(kSampleFrame.begin() + 6, kSampleFrame.end() - 2); }

TEST(ZodNavPVT, DecodesSample) {
    auto pvt = DecodeNavPVT(samplePayload());
    ASSERT_TRUE(pvt) << pvt.error().message();
    EXPECT_EQ(pvt->ITOW, 444124200u);
    EXPECT_EQ(pvt->Year, 2024);
    EXPECT_EQ(pvt->Month, 5);
    EXPECT_EQ(pvt->Day, 17);
    EXPECT_EQ(pvt->Hour, 3);
    EXPECT_EQ(pvt->Min, 21);
    EXPECT_EQ(pvt->Sec, 46);
    EXPECT_EQ(pvt->Valid, 0x37);
    EXPECT_EQ(pvt->TAcc, 25u);
    EXPECT_EQ(pvt->SubSecNs, 200000000);
    EXPECT_EQ(pvt->FixType, 3);
    EXPECT_EQ(pvt->Flags, 1);
    EXPECT_EQ(pvt->NumSV, 28);
    // Scaled fields are compared with a few units of rounding tolerance, because multiplying by a
    // factor such as 1e-7 is inexact in binary.
    EXPECT_DOUBLE_EQ(pvt->Lon, 139.6917064);
    EXPECT_DOUBLE_EQ(pvt->Lat, 35.6894875);
    EXPECT_DOUBLE_EQ(pvt->Height, 78.312);
    EXPECT_DOUBLE_EQ(pvt->HMSL, 38.9);
    EXPECT_DOUBLE_EQ(pvt->HAcc, 0.014);
    EXPECT_DOUBLE_EQ(pvt->VAcc, 0.021);
    EXPECT_EQ(pvt->VelN, 12);
    EXPECT_EQ(pvt->VelE, -8);
    EXPECT_EQ(pvt->VelD, 3);
    EXPECT_EQ(pvt->GSpeed, 14);  // mm/s, not scaled
    EXPECT_DOUBLE_EQ(pvt->SAcc, 0.05);
    // Raw 18000000 times 1e-5.
    EXPECT_DOUBLE_EQ(pvt->HeadAcc, 180.0);
    EXPECT_DOUBLE_EQ(pvt->PDOP, 1.12);
    EXPECT_EQ(pvt->HeadMot, 0);
    EXPECT_EQ(pvt->FixTypeName(), "3D");
}

TEST(ZodNavPVT, PayloadLength) {
    Bytes p = samplePayload();
    p.pop_back();
    auto shortRes = DecodeNavPVT(p);
    ASSERT_FALSE(shortRes);
    EXPECT_EQ(shortRes.error().message(), "ZOD NAV-PVT payload too short: got 76, need 77");
    EXPECT_EQ(DecodeNavPVT({}).error().message(), "ZOD NAV-PVT payload too short: got 0, need 77");

    Bytes longer = samplePayload();
    // The filler is non-zero so that a read past byte 76 would show up; HeadMot, compared below,
    // occupies the last four bytes of the layout.
    longer.resize(100, 0xEE);
    auto a = DecodeNavPVT(samplePayload());
    auto b = DecodeNavPVT(longer);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->HeadMot, b->HeadMot);
    EXPECT_EQ(a->Lat, b->Lat);
    EXPECT_EQ(a->ITOW, b->ITOW);
}

TEST(ZodNavPVT, ScalesAndSigns) {
    Bytes p(77, 0);
    // Writes a little-endian 32-bit value at a payload offset; the offsets used below must match
    // the decoder's layout table.
    auto put32 = [&](std::size_t off, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(23, 1395000000);
    // The cast keeps the two's complement bits, which the decoder must turn back into a negative
    // latitude.
    put32(27, static_cast<std::uint32_t>(-356894875));
    put32(59, 1500);
    put32(16, static_cast<std::uint32_t>(-1));
    auto pvt = DecodeNavPVT(p);
    ASSERT_TRUE(pvt);
    EXPECT_DOUBLE_EQ(pvt->Lon, 139.5);
    EXPECT_DOUBLE_EQ(pvt->Lat, -35.6894875);
    EXPECT_EQ(pvt->GSpeed, 1500);
    EXPECT_EQ(pvt->SubSecNs, -1);
}

TEST(ZodNavPVT, FixTypeNames) {
    // 6 is the first value past the name table and 255 the largest the field can hold.
    const char* want[] = {"NoFix", "DR", "2D", "3D", "GNSS+DR", "TimeOnly", "Fix(6)", "Fix(9)", "Fix(255)"};
    const int types[] = {0, 1, 2, 3, 4, 5, 6, 9, 255};
    for (std::size_t i = 0; i < std::size(types); ++i) {
        NavPVT pvt;
        pvt.FixType = static_cast<std::uint8_t>(types[i]);
        EXPECT_EQ(pvt.FixTypeName(), want[i]);
    }
}

}  // namespace
}  // namespace korvane::zod
