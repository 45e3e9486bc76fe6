/*
 * Checks how a NAV-PVT payload is decoded and how the result derives its names and UTC time. One
 * captured frame, stripped to its payload by `samplePayload()`, goes through `DecodeNavPVT` for
 * the field and length tests. The later tests skip the decoder and fill a default `NavPVT` by
 * hand, so each depends only on the fields it sets. The time tests reuse one object and change it
 * step by step, so the order of their assignments matters.
 */
#include "internal/ubx/nav_pvt.h"

#include <gtest/gtest.h>

#include "internal/ubx/parser.h"
#include "internal/zod/test_hex.h"

namespace korvane::ubx {
namespace {

using zod::testing::hexBytes;

// The frame of the decoder's comment.
const Bytes kSampleFrame = hexBytes(
    "B5 62 01 07 5C 00 F0 CC 78 1A E8 07 05 11 03 15"
    "2E 37 15 00 00 00 97 29 D7 17 03 83 EA 1F 48 43"
    "43 53 9B C8 45 15 E8 31 01 00 F5 97 00 00 0E 00"
    "00 00 13 00 00 00 05 00 00 00 FD FF FF FF 02 00"
    "00 00 06 00 00 00 4E 61 BC 00 1F 00 00 00 20 AA"
    "44 00 62 00 00 00 00 00 00 00 00 00 00 00 00 00"
    "00 00 2C 8B");

// Drops the 6 bytes of sync, class, id and length in front and the 2 checksum bytes behind. The
// 100-byte frame thus leaves 92 bytes, the 0x5C of its length field.
Bytes samplePayload() { return Bytes(kSampleFrame.begin() + 6, kSampleFrame.end() - 2); }

TEST(UbxNavPVT, DecodesSample) {
    auto pvt = DecodeNavPVT(samplePayload());
    ASSERT_TRUE(pvt) << pvt.error().message();
    EXPECT_EQ(pvt->ITOW, 444124400u);
    EXPECT_EQ(pvt->Year, 2024);
    EXPECT_EQ(pvt->Month, 5);
    EXPECT_EQ(pvt->Day, 17);
    EXPECT_EQ(pvt->Hour, 3);
    EXPECT_EQ(pvt->Min, 21);
    EXPECT_EQ(pvt->Sec, 46);
    EXPECT_EQ(pvt->Valid, 0x37);
    EXPECT_EQ(pvt->TAcc, 21u);
    // Multi-byte fields are little-endian: 97 29 D7 17 reads as 0x17D72997, which is 399976855.
    EXPECT_EQ(pvt->SubSecNs, 399976855);
    EXPECT_EQ(pvt->FixType, 3);
    EXPECT_EQ(pvt->Flags, 0x83);
    EXPECT_EQ(pvt->Flags2, 0xEA);
    EXPECT_EQ(pvt->NumSV, 31);
    // The raw integer is scaled to degrees: 48 43 43 53 is 1396917064, in steps of 1e-7 degrees.
    // Heights and speeds arrive in thousandths, so 78312 becomes 78.312 m.
    EXPECT_DOUBLE_EQ(pvt->Lon, 139.6917064);
    EXPECT_DOUBLE_EQ(pvt->Lat, 35.6894875);
    EXPECT_DOUBLE_EQ(pvt->Height, 78.312);
    EXPECT_DOUBLE_EQ(pvt->HMSL, 38.901);
    EXPECT_DOUBLE_EQ(pvt->HAcc, 0.014);
    EXPECT_DOUBLE_EQ(pvt->VAcc, 0.019);
    EXPECT_DOUBLE_EQ(pvt->VelN, 0.005);
    // FD FF FF FF must be read as signed -3; an unsigned read would give a speed of over four
    // million m/s.
    EXPECT_DOUBLE_EQ(pvt->VelE, -0.003);
    EXPECT_DOUBLE_EQ(pvt->VelD, 0.002);
    EXPECT_DOUBLE_EQ(pvt->GSpeed, 0.006);
    EXPECT_DOUBLE_EQ(pvt->HeadMot, 123.45678);
    EXPECT_DOUBLE_EQ(pvt->SAcc, 0.031);
    EXPECT_DOUBLE_EQ(pvt->HeadAcc, 45.0);
    EXPECT_DOUBLE_EQ(pvt->PDOP, 0.98);
    EXPECT_EQ(pvt->HeadVeh, 0);
    EXPECT_EQ(pvt->QualityName(), "RTK Fixed");

    using namespace std::chrono;
    EXPECT_EQ(pvt->UTCTime(), base::SysTime(sys_days(2024y / 5 / 17)) + 3h + 21min + 46s + 399976855ns);
}

TEST(UbxNavPVT, PayloadLength) {
    Bytes p = samplePayload();
    p.pop_back();
    auto res = DecodeNavPVT(p);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "NAV-PVT payload too short: got 91, need 92");
    EXPECT_EQ(DecodeNavPVT({}).error().message(), "NAV-PVT payload too short: got 0, need 92");

    // The 28 extra bytes are non-zero, so a decoder that located fields from the end of the
    // payload would change `HeadVeh` or `Lat`.
    p = samplePayload();
    p.resize(120, 0x7F);
    auto longer = DecodeNavPVT(p);
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->HeadVeh, 0);
    EXPECT_DOUBLE_EQ(longer->Lat, 35.6894875);
}

// Bit 0 of the flags marks a valid fix: 0x80 without it falls back to "3D Fix". With it, the top
// two bits decide first (10 fixed, 01 float), then bit 1 gives "DGPS". The pattern 11 names no RTK
// state, so 0xC1 with type 2 gives "2D Fix". "Single" is expected for types 3 and 4, while types
// 0, 5 and 7 keep their own names.
TEST(UbxNavPVT, QualityName) {
    struct Case {
        std::uint8_t flags;
        std::uint8_t fixType;
        const char* want;
    } cases[] = {
        {0x83, 3, "RTK Fixed"}, {0x43, 3, "RTK Float"}, {0x03, 3, "DGPS"},   {0x01, 3, "Single"},
        {0x01, 4, "Single"},    {0x00, 3, "3D Fix"},    {0xC1, 2, "2D Fix"}, {0x80, 3, "3D Fix"},
        {0x01, 5, "Time Only"}, {0x01, 7, "Fix(7)"},    {0x01, 0, "No Fix"}, {0x41, 1, "RTK Float"},
    };
    for (const auto& c : cases) {
        NavPVT pvt;
        pvt.Flags = c.flags;
        pvt.FixType = c.fixType;
        EXPECT_EQ(pvt.QualityName(), c.want) << "flags " << int(c.flags) << " fix " << int(c.fixType);
    }
}

TEST(UbxNavPVT, FixTypeNames) {
    const char* want[] = {"No Fix", "Dead Reckoning", "2D Fix", "3D Fix", "GNSS+DR", "Time Only", "Fix(6)"};
    // The index doubles as the raw fix type, so the order of `want` is the numbering; 6 is the
    // first value without a name.
    for (std::uint8_t t = 0; t < std::size(want); ++t) {
        NavPVT pvt;
        pvt.FixType = t;
        EXPECT_EQ(pvt.FixTypeName(), want[t]);
    }
}

TEST(UbxNavPVT, UTCTimeRollsOver) {
    using namespace std::chrono;
    NavPVT pvt;
    pvt.Year = 2024;
    pvt.Month = 2;
    pvt.Day = 29;
    pvt.Hour = 23;
    pvt.Min = 59;
    pvt.Sec = 59;
    // One nanosecond before 23:59:59 borrows from the seconds and gives 23:59:58.999999999.
    pvt.SubSecNs = -1;
    EXPECT_EQ(pvt.UTCTime(), base::SysTime(sys_days(2024y / 2 / 29)) + 23h + 59min + 58s + 999999999ns);
    // Month 13 of 2024 carries into January 2025, and month 0 below borrows back to December 2023.
    pvt.Month = 13;
    pvt.Day = 1;
    pvt.SubSecNs = 0;
    EXPECT_EQ(pvt.UTCTime(), base::SysTime(sys_days(2025y / 1 / 1)) + 23h + 59min + 59s);
    pvt.Month = 0;
    EXPECT_EQ(pvt.UTCTime(), base::SysTime(sys_days(2023y / 12 / 1)) + 23h + 59min + 59s);
}

// A receiver without time may send any date; the result saturates instead of overflowing.
TEST(UbxNavPVT, UTCTimeOutsideTimePointRange) {
    NavPVT pvt;
    EXPECT_EQ(pvt.UTCTime(), base::SysTime::min());  // year 0
    pvt.Year = 65535;
    pvt.Month = pvt.Day = pvt.Hour = pvt.Min = pvt.Sec = 255;
    pvt.SubSecNs = 2147483647;
    EXPECT_EQ(pvt.UTCTime(), base::SysTime::max());
    // The other fields are still 255, so the date rolls on to August 2261, yet a 64-bit nanosecond
    // count reaches into 2262 and must not saturate.
    pvt.Year = 2260;
    pvt.Month = 12;
    EXPECT_LT(pvt.UTCTime(), base::SysTime::max());
    pvt.Year = 1679;
    pvt.Month = 1;
    // Day 0 of January 1679 is 31 December 1678, and the negative fraction takes off about 2.1 s
    // more; this still lies above the minimum.
    pvt.Day = pvt.Hour = pvt.Min = pvt.Sec = 0;
    pvt.SubSecNs = -2147483647 - 1;
    EXPECT_GT(pvt.UTCTime(), base::SysTime::min());
}

}  // namespace
}  // namespace korvane::ubx
