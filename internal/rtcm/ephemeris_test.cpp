/*
 * Checks the four ephemeris decoders (GPS 1019, GLONASS 1020, BeiDou 1042, Galileo 1046) from raw
 * integers to scaled values. The field tests fill a struct with the integers as sent, have the
 * test support turn it into a parsed frame, and compare the decoder's result with integer times
 * scale. Inputs lean on range limits and negative numbers, so a wrong width, sign or bit offset
 * shows as a wrong value. The other tests cover frames cut short, refused message numbers and a
 * null message.
 */
#include "internal/rtcm/ephemeris.h"

#include <gtest/gtest.h>

#include "internal/rtcm/test_support.h"

namespace korvane::rtcm {
namespace {

using testing::parseFrame;

// Angles travel in semicircles and are decoded to radians, so every expected angle carries this
// factor.
constexpr double kPi = 3.141592653589793;

// Raw 1019 integers shared by the full decode and the short-frame test; the expectations in both
// are literals, so a value changed here has to be rescaled there by hand.
testing::Eph1019 gpsFields() {
    testing::Eph1019 e;
    e.sat = 7;
    e.week = 1023;
    e.accuracy = 3;
    e.codeOnL2 = 1;
    e.idot = -100;
    e.iode = 55;
    e.toc = 0x1C20;
    e.af2 = -1;
    e.af1 = -200;
    e.af0 = -2000000;
    e.iodc = 1000;
    e.crs = -3000;
    e.deltaN = 12000;
    // Lowest signed 32-bit value: -2^31 x 2^-31 = -1 semicircle, or -kPi. Read as unsigned it
    // would come out as +kPi.
    e.m0 = -2147483648LL;
    e.cuc = -500;
    // The opposite case, an unsigned field with its top bit set: 2^31 x 2^-33 = 0.25, where a
    // signed read would give -0.25.
    e.e = 2147483648ULL;
    e.cus = 700;
    e.sqrtA = 2702000000ULL;
    e.toe = 0x1C20;
    e.cic = -1;
    e.omega0 = 1073741824;
    e.cis = 1;
    e.i0 = 687194767;
    e.crc = 1000;
    e.omega = -1073741824;
    // Lowest 24-bit value: -2^23 x 2^-43 x pi = -pi / 2^20, about -2.996e-6 rad/s.
    e.omegaDot = -8388608;
    e.tgd = -10;
    e.health = 1;
    e.l2p = true;
    e.fit = false;
    return e;
}

TEST(Ephemeris1019, DecodesEveryField) {
    const RTCMMessage msg = parseFrame(testing::msg1019(gpsFields()));
    ASSERT_EQ(msg.Data.size(), 67u);  // 61 payload bytes
    auto r = decodeGPSEphemeris(&msg);
    // ASSERT rather than EXPECT: it ends the test here, so a failed result is not dereferenced
    // below.
    ASSERT_TRUE(r) << r.error().message();
    const GPSEphemeris& e = *r;
    EXPECT_EQ(e.SatID, 7);
    EXPECT_EQ(e.Week, 1023);
    EXPECT_EQ(e.SvAccuracy, 3);
    EXPECT_EQ(e.CodeOnL2, 1);
    EXPECT_DOUBLE_EQ(e.IDOT, -3.571577341960839e-11);
    EXPECT_EQ(e.IODE, 55);
    // Sent in units of 16 s: 0x1C20 = 7200, and 7200 x 16 = 115200 s.
    EXPECT_EQ(e.Toc, 115200u);
    EXPECT_DOUBLE_EQ(e.Af2, -2.7755575615628914e-17);
    EXPECT_DOUBLE_EQ(e.Af1, -2.2737367544323206e-11);
    EXPECT_DOUBLE_EQ(e.Af0, -0.0009313225746154785);
    EXPECT_EQ(e.IODC, 1000);
    EXPECT_DOUBLE_EQ(e.Crs, -93.75);
    EXPECT_DOUBLE_EQ(e.DeltaN, 4.285892810353007e-09);
    EXPECT_DOUBLE_EQ(e.M0, -kPi);
    EXPECT_DOUBLE_EQ(e.Cuc, -9.313225746154785e-07);
    EXPECT_DOUBLE_EQ(e.Eccentricity, 0.25);
    EXPECT_DOUBLE_EQ(e.Cus, 1.30385160446167e-06);
    EXPECT_DOUBLE_EQ(e.SqrtA, 5153.656005859375);
    EXPECT_EQ(e.Toe, 115200u);
    EXPECT_DOUBLE_EQ(e.Cic, -1.862645149230957e-09);
    EXPECT_DOUBLE_EQ(e.Omega0, kPi / 2);
    EXPECT_DOUBLE_EQ(e.Cis, 1.862645149230957e-09);
    EXPECT_DOUBLE_EQ(e.Inclination, 1.0053096486220834);
    EXPECT_DOUBLE_EQ(e.Crc, 31.25);
    EXPECT_DOUBLE_EQ(e.Omega, -kPi / 2);
    EXPECT_DOUBLE_EQ(e.OmegaDot, -2.996056226339143e-06);
    EXPECT_DOUBLE_EQ(e.TGD, -4.6566128730773926e-09);
    EXPECT_EQ(e.SvHealth, 1);
    EXPECT_TRUE(e.L2PDataFlag);
    EXPECT_FALSE(e.FitInterval);
}

// A 1019 frame may be too short to decode at all, or long enough to decode with its missing fields
// left at 0; both outcomes are pinned down here.
TEST(Ephemeris1019, ShortFrames) {
    const auto payload = testing::msg1019(gpsFields()).bytes();
    // Builds a frame of `frameBytes` in total from the front of the payload. The 6 taken off are
    // the 3 header and 3 CRC bytes, so the argument must lie between 6 and the full 67.
    auto cut = [&](std::size_t frameBytes) {
        return parseFrame(
            testing::frame(std::vector<std::uint8_t>(payload.begin(), payload.begin() + frameBytes - 6)));
    };
    // 14 bytes leave 8 of payload, which the decoder refuses outright instead of returning zeros.
    const RTCMMessage fourteen = cut(14);
    EXPECT_EQ(decodeGPSEphemeris(&fourteen).error().message(), "message too short for GPS ephemeris");

    // A 20-byte frame has 14 payload bytes: frame bits up to 135 are fields, the CRC is not.
    const RTCMMessage twenty = cut(20);
    auto r = decodeGPSEphemeris(&twenty);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Toc, 115200u);
    EXPECT_DOUBLE_EQ(r->Af1, -2.2737367544323206e-11);  // bits 104-119
    // 16 of this field's 22 bits (120-135) are still in the payload, yet it must read as 0, not as
    // a number made from the bits that remain.
    EXPECT_EQ(r->Af0, 0);                               // bits 120-141 run past the payload
    EXPECT_EQ(r->IODC, 0);
    EXPECT_EQ(r->Crs, 0);
    EXPECT_EQ(r->SqrtA, 0);
    EXPECT_FALSE(r->L2PDataFlag);
}

TEST(Ephemeris1042, DecodesFields) {
    testing::Eph1042 f;
    f.sat = 30;
    f.week = 8191;
    f.ura = 15;
    f.idot = 5;
    f.aode = 31;
    f.toc = 100;
    f.af2 = -1000;
    f.af1 = 1000000;
    f.af0 = -8388608;
    f.aodc = 17;
    f.crs = -131072;
    f.cuc = 131071;
    f.e = 1;
    f.sqrtA = 524288;
    // Largest 17-bit value. At 8 s per unit it gives 1048568 s, more than the 604800 s of a week,
    // so the decoder must pass the time through without wrapping or rejecting it.
    f.toe = 131071;
    f.omega0 = -1;
    f.omegaDot = 1;
    // The group delays count in 0.1 ns, a decimal scale unlike the powers of two elsewhere: -25 x
    // 1e-10 = -2.5e-9 s.
    f.tgd1 = -25;
    f.tgd2 = 511;
    f.health = 1;
    const RTCMMessage msg = parseFrame(testing::msg1042(f));
    auto r = decodeBeiDouEphemeris(&msg);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->SatID, 30);
    EXPECT_EQ(r->Week, 8191);
    EXPECT_DOUBLE_EQ(r->IDOT, 5 * kPi / 8796093022208.0);  // 2^43
    EXPECT_EQ(r->AODE, 31);
    EXPECT_EQ(r->Toc, 800u);
    EXPECT_DOUBLE_EQ(r->Af2, -1.3552527156068805e-17);
    EXPECT_DOUBLE_EQ(r->Af1, 8.881784197001252e-10);
    EXPECT_DOUBLE_EQ(r->Af0, -0.0009765625);
    EXPECT_EQ(r->AODC, 17);
    EXPECT_DOUBLE_EQ(r->Crs, -2048.0);
    EXPECT_DOUBLE_EQ(r->Cuc, 6.103469058871269e-05);
    EXPECT_DOUBLE_EQ(r->Eccentricity, 1.1641532182693481e-10);  // 2^-33
    EXPECT_DOUBLE_EQ(r->SqrtA, 1.0);
    EXPECT_EQ(r->Toe, 1048568u);
    EXPECT_DOUBLE_EQ(r->Omega0, -kPi / 2147483648.0);
    EXPECT_DOUBLE_EQ(r->OmegaDot, kPi / 8796093022208.0);
    EXPECT_DOUBLE_EQ(r->TGD1, -2.5e-9);
    EXPECT_DOUBLE_EQ(r->TGD2, 5.11e-8);
    EXPECT_EQ(r->SvHealth, 1);
}

// Toc and Toe, the two group delays and the E5b and E1B status pairs all get different values, so
// fields swapped with each other would be noticed.
TEST(Ephemeris1046, DecodesFields) {
    testing::Eph1046 f;
    f.sat = 36;
    f.week = 4095;
    f.iodNav = 1023;
    f.sisa = 107;
    // Galileo times count in minutes: 10079 x 60 = 604740 s, the last whole minute of the week.
    f.toc = 10079;
    f.af2 = -32;
    f.af1 = 1000000;
    f.af0 = -1073741824;
    f.crs = 32767;
    f.toe = 10;
    f.bgdA = -512;
    f.bgdB = 511;
    f.e5bHS = 2;
    f.e5bDV = true;
    f.e1bHS = 3;
    f.e1bDV = false;
    const RTCMMessage msg = parseFrame(testing::msg1046(f));
    auto r = decodeGalileoEphemeris(&msg);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->SatID, 36);
    EXPECT_EQ(r->Week, 4095);
    EXPECT_EQ(r->IODNav, 1023);
    // The decoder delivers the sisa value in SvHealth; the health states arrive separately in
    // E5bHS and E1BHS.
    EXPECT_EQ(r->SvHealth, 107);
    EXPECT_EQ(r->Toc, 604740u);
    EXPECT_DOUBLE_EQ(r->Af2, -5.551115123125783e-17);
    EXPECT_DOUBLE_EQ(r->Af1, 1.4210854715202004e-08);
    EXPECT_DOUBLE_EQ(r->Af0, -0.0625);
    EXPECT_DOUBLE_EQ(r->Crs, 1023.96875);
    EXPECT_EQ(r->Toe, 600u);
    EXPECT_DOUBLE_EQ(r->BGD_E1E5a, -1.1920928955078125e-07);
    EXPECT_DOUBLE_EQ(r->BGD_E1E5b, 1.1897645890712738e-07);
    EXPECT_EQ(r->E5bHS, 2);
    EXPECT_TRUE(r->E5bDataValidity);
    EXPECT_EQ(r->E1BHS, 3);
    EXPECT_FALSE(r->E1BDataValidity);
    // The input sets no E5a status, and these two fields must stay at their zero values.
    EXPECT_EQ(r->E5aHS, 0);
    EXPECT_FALSE(r->E5aDataValidity);
}

TEST(Ephemeris1020, DecodesPublishedLayout) {
    testing::Eph1020 f;
    f.sat = 24;
    // The channel is sent with an offset of 7, so that -7 becomes 0: 4 - 7 = -3.
    f.channel = 4;  // channel -3
    f.p1 = 3;
    f.tk = 0xABC;
    f.bnMsb = true;
    f.p2 = true;
    f.tb = 40;
    f.vx = 1048576;
    f.x = -12345678;
    f.ax = -3;
    f.vy = -1;
    f.y = 67108863;
    f.az = 15;
    f.p3 = true;
    f.gamma = -5;
    f.p = 2;
    // GLONASS codes signed numbers as sign and magnitude, so a 22-bit field ends at -(2^21 - 1) =
    // -2097151, not at -2^21. tauC below is the 32-bit case, -(2^31 - 1). Reading either as two's
    // complement would give a value close to zero.
    f.tau = -2097151;
    f.dtau = 15;
    f.en = 31;
    f.p4 = true;
    f.ft = 9;
    f.nt = 1461;
    f.m = 1;
    f.additional = true;
    f.na = 1000;
    f.tauC = -2147483647;
    f.n4 = 7;
    f.tauGps = 1000;
    const RTCMMessage msg = parseFrame(testing::msg1020(f));
    // Length counts the payload alone, unlike Data.size(), which includes the 6 framing bytes.
    ASSERT_EQ(msg.Length, 45);
    auto r = decodeGLONASSEphemeris(&msg);
    ASSERT_TRUE(r) << r.error().message();
    const GLONASSEphemeris& e = *r;
    EXPECT_EQ(e.SatID, 24);
    EXPECT_EQ(e.FreqNum, -3);
    // P1, P and M are sent as small numbers but kept as flags: 3, 2 and 1 all become true.
    EXPECT_TRUE(e.P1);
    EXPECT_TRUE(e.SvHealth);
    EXPECT_TRUE(e.P2);
    // Tb counts quarter hours: 40 x 900 s = 36000 s.
    EXPECT_EQ(e.Tb, 36000u);
    EXPECT_DOUBLE_EQ(e.VX, 1.0);
    EXPECT_DOUBLE_EQ(e.X, -6028.1630859375);
    EXPECT_DOUBLE_EQ(e.AX, -2.7939677238464355e-09);
    EXPECT_DOUBLE_EQ(e.VY, -1.0 / 1048576);
    EXPECT_DOUBLE_EQ(e.Y, 67108863.0 / 2048);
    EXPECT_DOUBLE_EQ(e.AZ, 15.0 / 1073741824);
    EXPECT_EQ(e.VZ, 0);
    EXPECT_TRUE(e.P3);
    EXPECT_DOUBLE_EQ(e.GammaN, -4.547473508864641e-12);
    EXPECT_TRUE(e.P);
    EXPECT_DOUBLE_EQ(e.TauN, -0.0019531240686774254);
    EXPECT_DOUBLE_EQ(e.DeltaTauN, 1.3969838619232178e-08);
    EXPECT_EQ(e.En, 31);
    EXPECT_TRUE(e.P4);
    EXPECT_EQ(e.FT, 9);
    EXPECT_EQ(e.NT, 1461);
    EXPECT_TRUE(e.M);
    EXPECT_TRUE(e.AvailabilityA);
    EXPECT_EQ(e.NA, 1000);
    EXPECT_DOUBLE_EQ(e.TauC, -0.9999999995343387);
    EXPECT_EQ(e.N4, 7);
    EXPECT_DOUBLE_EQ(e.TauGPS, 9.313225746154785e-07);
    // These three stay at zero even with the additional-data fields filled in.
    EXPECT_EQ(e.DayNumber, 0);
    EXPECT_EQ(e.N, 0);
    EXPECT_FALSE(e.AvailabilityB);
}

TEST(Ephemeris, WrongNumbersAndShortFrames) {
    // 12 + 200 bits, well past the 8-byte payloads refused below, so the answer here turns on the
    // number: the Galileo decoder takes 1046 but not 1045.
    const RTCMMessage m1045 = parseFrame(testing::BitWriter().u(1045, 12).u(0, 200));
    EXPECT_EQ(decodeGalileoEphemeris(&m1045).error().message(), "not a Galileo ephemeris message");
    EXPECT_EQ(decodeGPSEphemeris(&m1045).error().message(), "not a GPS ephemeris message");
    EXPECT_EQ(decodeGLONASSEphemeris(&m1045).error().message(), "not a GLONASS ephemeris message");
    // A null pointer gets the same error as a wrong number, not the "nil message" of the legacy
    // decoders.
    EXPECT_EQ(decodeBeiDouEphemeris(nullptr).error().message(), "not a BeiDou ephemeris message");
    struct Case {
        int type;
        const char* error;
    };
    const Case cases[] = {{1019, "message too short for GPS ephemeris"},
                          {1020, "message too short for GLONASS ephemeris"},
                          {1042, "message too short for BeiDou ephemeris"},
                          {1046, "message too short for Galileo ephemeris"}};
    for (const Case& c : cases) {
        // The number is right and 12 + 52 = 64 bits make 8 payload bytes, so length is what has to
        // fail.
        const RTCMMessage m = parseFrame(testing::BitWriter().u(c.type, 12).u(0, 52));  // 8 payload bytes
        ASSERT_EQ(m.Data.size(), 14u);
        // Each type must go to its own decoder; any other would report a wrong number before the
        // length is tested.
        const std::string got = c.type == 1019   ? decodeGPSEphemeris(&m).error().message()
                                : c.type == 1020 ? decodeGLONASSEphemeris(&m).error().message()
                                : c.type == 1042 ? decodeBeiDouEphemeris(&m).error().message()
                                                 : decodeGalileoEphemeris(&m).error().message();
        EXPECT_EQ(got, c.error);
    }
}

}  // namespace
}  // namespace korvane::rtcm
