#include "internal/rtcm/ssr.h"

#include <gtest/gtest.h>

#include "internal/rtcm/test_support.h"

namespace korvane::rtcm {
namespace {

using testing::parseFrame;
using testing::ssrHeader;
using testing::SsrHeaderFields;

constexpr double kPi = 3.141592653589793;

TEST(SsrHeader, Fields) {
    SsrHeaderFields h;
    h.type = 1060;
    h.epoch = 0xFFFFF;
    h.updateInterval = 9;
    h.multiple = true;
    h.datum = true;
    h.iod = 11;
    h.provider = 65535;
    h.solution = 6;
    h.sats = {1, 63};
    const RTCMMessage msg = parseFrame(ssrHeader(h));
    auto r = decodeSSRHeader(&msg);
    ASSERT_TRUE(r) << r.error().message();
    const SSRHeader& got = r->first;
    EXPECT_EQ(got.MessageType, 1060);
    EXPECT_EQ(got.GNSSID, 0);
    EXPECT_EQ(got.Epoch, 1048575u);
    EXPECT_EQ(got.UpdateInterval, 9);
    EXPECT_TRUE(got.MultipleMessage);
    EXPECT_TRUE(got.SatelliteReferenceDatum);
    EXPECT_EQ(got.IODSSRIndicator, 11);
    EXPECT_EQ(got.SSRProviderID, 65535);
    EXPECT_EQ(got.SolutionID, 6);
    EXPECT_EQ(got.NumSatellites, 2);
    EXPECT_EQ(got.SatelliteMask, 1u | (std::uint64_t{1} << 62));
    EXPECT_EQ(r->second, 104);
}

TEST(SsrHeader, SystemIndexByNumber) {
    for (const auto& [type, want] : std::vector<std::pair<int, int>>{{1057, 0},
                                                                     {1062, 0},
                                                                     {1068, 0},
                                                                     {1265, 0},
                                                                     {1266, 1},
                                                                     {1267, 2},
                                                                     {1268, 3},
                                                                     {1269, 4},
                                                                     {1270, 5}}) {
        SsrHeaderFields h;
        h.type = type;
        const RTCMMessage msg = parseFrame(ssrHeader(h));
        EXPECT_EQ(decodeSSRHeader(&msg)->first.GNSSID, want) << type;
    }
}

TEST(SsrOrbitClock, OrbitThenClockBlocks) {
    SsrHeaderFields h;
    h.type = 1058;
    h.sats = {3, 5};
    auto w = ssrHeader(h);
    ASSERT_EQ(w.bits() + 24, 104);
    testing::writeOrbit(w, {3, 200, 10000, -2500, 1, -1000, 250, -1});
    testing::writeOrbit(w, {5, 7, -1, 0, 0, 0, 0, 0});
    ASSERT_EQ(w.bits() + 24, 374);
    testing::writeClock(w, {3, -10000, 1000, 50000});
    testing::writeClock(w, {5, 1, -1, -1});
    const RTCMMessage msg = parseFrame(w);
    auto r = decodeSSROrbitClockCorrection(&msg);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Header.SatelliteMask, 0x14u);
    ASSERT_EQ(r->OrbitCorrections.size(), 2u);
    ASSERT_EQ(r->ClockCorrections.size(), 2u);
    const SSROrbitCorrection& o = r->OrbitCorrections[0];
    EXPECT_EQ(o.SatID, 3);
    EXPECT_EQ(o.IODE, 200);
    EXPECT_DOUBLE_EQ(o.DeltaRadial, 1.0);
    EXPECT_DOUBLE_EQ(o.DeltaAlongTrack, -1.0);
    EXPECT_DOUBLE_EQ(o.DeltaCrossTrack, 0.0004);
    EXPECT_DOUBLE_EQ(o.DotDeltaRadial, -0.001);
    EXPECT_DOUBLE_EQ(o.DotDeltaAlongTrack, 0.001);
    EXPECT_DOUBLE_EQ(o.DotDeltaCrossTrack, -0.000004);
    EXPECT_EQ(r->OrbitCorrections[1].SatID, 5);
    EXPECT_DOUBLE_EQ(r->OrbitCorrections[1].DeltaRadial, -0.0001);
    const SSRClockCorrection& c = r->ClockCorrections[0];
    EXPECT_EQ(c.SatID, 3);
    EXPECT_DOUBLE_EQ(c.DeltaClockC0, -1.0);
    EXPECT_DOUBLE_EQ(c.DeltaClockC1, 0.001);
    EXPECT_DOUBLE_EQ(c.DeltaClockC2, 0.001);
    EXPECT_EQ(r->ClockCorrections[1].SatID, 5);
    EXPECT_DOUBLE_EQ(r->ClockCorrections[1].DeltaClockC2, -0.00000002);

    // The block readers report where the next block starts.
    auto orbit = decodeSSROrbitCorrection(&msg, 104);
    ASSERT_TRUE(orbit);
    EXPECT_EQ(orbit->second, 239);
    auto clock = decodeSSRClockCorrection(&msg, 374);
    ASSERT_TRUE(clock);
    EXPECT_EQ(clock->second, 450);
    EXPECT_EQ(decodeSSRClockCorrection(nullptr, 0).error().message(), "nil message");
}

TEST(SsrOrbitClock, NumbersWithoutClockBlocksAndEmptyLists) {
    for (const int type : {1057, 1059}) {
        SsrHeaderFields h;
        h.type = type;
        h.sats = {1, 2, 3};
        auto w = ssrHeader(h);
        for (int s = 1; s <= 3; ++s) testing::writeOrbit(w, {s, s, 100, 0, 0, 0, 0, 0});
        testing::writeClock(w, {9, 9, 9, 9});  // not part of these messages: never read
        const RTCMMessage msg = parseFrame(w);
        auto r = decodeSSROrbitClockCorrection(&msg);
        ASSERT_TRUE(r) << type;
        ASSERT_EQ(r->OrbitCorrections.size(), 3u);
        EXPECT_EQ(r->OrbitCorrections[2].SatID, 3);
        ASSERT_EQ(r->ClockCorrections.size(), 3u);
        for (const auto& c : r->ClockCorrections) {
            EXPECT_EQ(c.SatID, 0);
            EXPECT_EQ(c.DeltaClockC0, 0);
        }
    }
    SsrHeaderFields none;
    none.type = 1057;
    const RTCMMessage msg = parseFrame(ssrHeader(none));
    auto r = decodeSSROrbitClockCorrection(&msg);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header.NumSatellites, 0);
    EXPECT_TRUE(r->OrbitCorrections.empty());
    EXPECT_TRUE(r->ClockCorrections.empty());
}

TEST(SsrOrbitClock, TruncatedBlocksReadAsZero) {
    SsrHeaderFields h;
    h.type = 1058;
    h.sats = {4};
    auto w = ssrHeader(h);
    testing::writeOrbit(w, {4, 1, 5, 5, 5, 5, 5, 5});
    auto payload = w.bytes();
    payload.resize(12);  // cut after the list, inside the orbit block
    const RTCMMessage msg = parseFrame(testing::frame(payload));
    auto r = decodeSSROrbitClockCorrection(&msg);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->OrbitCorrections[0].SatID, 4);
    EXPECT_EQ(r->OrbitCorrections[0].DotDeltaCrossTrack, 0);
    EXPECT_EQ(r->ClockCorrections[0].SatID, 0);
}

TEST(SsrCodeBias, Blocks) {
    SsrHeaderFields h;
    h.type = 1065;
    h.sats = {7, 8};
    auto w = ssrHeader(h);
    testing::writeCodeBias(w, 7, {{1, -150}, {31, 8191}});
    testing::writeCodeBias(w, 8, {{4, -8192}});
    const RTCMMessage msg = parseFrame(w);
    auto r = decodeSSRCodeBias(&msg);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->CodeBiases.size(), 2u);
    const SSRCodeBias& a = r->CodeBiases[0];
    EXPECT_EQ(a.SatID, 7);
    EXPECT_EQ(a.NumBiases, 2);
    EXPECT_EQ(a.SignalIDs, (std::vector<std::uint8_t>{1, 31}));
    EXPECT_DOUBLE_EQ(a.CodeBiases[0], -1.5);
    EXPECT_DOUBLE_EQ(a.CodeBiases[1], 81.91);
    EXPECT_EQ(r->CodeBiases[1].SatID, 8);  // starts right after the last bias of satellite 7
    EXPECT_DOUBLE_EQ(r->CodeBiases[1].CodeBiases[0], -81.92);
}

TEST(SsrPhaseBias, Blocks) {
    SsrHeaderFields h;
    h.type = 1267;
    h.sats = {11, 12};
    auto w = ssrHeader(h);
    testing::writePhaseBias(w, 11, 180, -10, {{2, true, 2, 9, -524288}, {5, false, 0, 0, 10000}});
    testing::writePhaseBias(w, 12, 0, 127, {{1, false, 1, 15, 1}});
    const RTCMMessage msg = parseFrame(w);
    auto r = decodeSSRPhaseBias(&msg);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Header.GNSSID, 2);
    ASSERT_EQ(r->PhaseBiases.size(), 2u);
    const SSRPhaseBias& a = r->PhaseBiases[0];
    EXPECT_EQ(a.SatID, 11);
    EXPECT_EQ(a.NumBiases, 2);
    EXPECT_DOUBLE_EQ(a.YawAngle, kPi);
    EXPECT_NEAR(a.YawRate, -0.0174533, 1e-7);
    EXPECT_EQ(a.SignalIDs, (std::vector<std::uint8_t>{2, 5}));
    EXPECT_EQ(a.IntegerIndicators, (std::vector<bool>{true, false}));
    EXPECT_EQ(a.WideLaneIntegerIndicators, (std::vector<bool>{true, false}));
    EXPECT_EQ(a.DiscontinuityCounters, (std::vector<std::uint8_t>{9, 0}));
    EXPECT_DOUBLE_EQ(a.PhaseBiases[0], -52.4288);
    EXPECT_DOUBLE_EQ(a.PhaseBiases[1], 1.0);
    const SSRPhaseBias& b = r->PhaseBiases[1];
    EXPECT_EQ(b.SatID, 12);
    EXPECT_NEAR(b.YawRate, 12.7 * kPi / 180, 1e-12);
    EXPECT_EQ(b.WideLaneIntegerIndicators, std::vector<bool>{true});
    EXPECT_EQ(b.DiscontinuityCounters, std::vector<std::uint8_t>{15});
}

TEST(Ssr, Errors) {
    auto decodeAll = [](const RTCMMessage& m) -> std::string {
        if (m.Type >= 1057 && m.Type <= 1062) return decodeSSROrbitClockCorrection(&m).error().message();
        if (m.Type >= 1063 && m.Type <= 1068) return decodeSSRCodeBias(&m).error().message();
        return decodeSSRPhaseBias(&m).error().message();
    };
    // A frame that ends inside the satellite list.
    {
        SsrHeaderFields h;
        h.type = 1057;
        h.countOverride = 20;
        h.sats = {1, 2};
        const RTCMMessage msg = parseFrame(ssrHeader(h));
        EXPECT_EQ(decodeAll(msg), "invalid satellite ID: 0");
    }
    // Satellite ID 0 in the list.
    {
        SsrHeaderFields h;
        h.type = 1266;
        h.sats = {4, 0, 5};
        const RTCMMessage msg = parseFrame(ssrHeader(h));
        EXPECT_EQ(decodeAll(msg), "invalid satellite ID: 0");
    }
    // Bias blocks: count 0, satellite 0.
    for (const int type : {1063, 1270}) {
        SsrHeaderFields h;
        h.type = type;
        h.sats = {4};
        auto zeroCount = ssrHeader(h);
        if (type == 1063) {
            testing::writeCodeBias(zeroCount, 4, {});
        } else {
            testing::writePhaseBias(zeroCount, 4, 0, 0, {});
        }
        EXPECT_EQ(decodeAll(parseFrame(zeroCount)), "invalid number of biases: 0") << type;
        auto zeroSat = ssrHeader(h);
        if (type == 1063) {
            testing::writeCodeBias(zeroSat, 0, {{1, 1}});
        } else {
            testing::writePhaseBias(zeroSat, 0, 0, 0, {{1, false, 0, 0, 1}});
        }
        EXPECT_EQ(decodeAll(parseFrame(zeroSat)), "invalid satellite ID: 0") << type;
    }
    // Numbers outside each decoder's range, and no message.
    SsrHeaderFields h;
    h.type = 1063;
    const RTCMMessage m1063 = parseFrame(ssrHeader(h));
    EXPECT_EQ(decodeSSROrbitClockCorrection(&m1063).error().message(),
              "invalid SSR orbit/clock message type: 1063");
    EXPECT_EQ(decodeSSRPhaseBias(&m1063).error().message(), "invalid SSR phase bias message type: 1063");
    h.type = 1265;
    const RTCMMessage m1265 = parseFrame(ssrHeader(h));
    EXPECT_EQ(decodeSSRCodeBias(&m1265).error().message(), "invalid SSR code bias message type: 1265");
    EXPECT_EQ(decodeSSRCodeBias(nullptr).error().message(), "nil message");
    EXPECT_EQ(decodeSSRHeader(nullptr).error().message(), "nil message");
}

}  // namespace
}  // namespace korvane::rtcm
