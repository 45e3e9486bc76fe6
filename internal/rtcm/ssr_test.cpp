/*
 * Checks the SSR decoders by building frames from known raw integers, decoding them and comparing
 * the result in physical units. A test fills the header fields, lets a bit writer append satellite
 * blocks in order, and turns the bits into a message that goes to one of the decoders. The
 * announced satellite count and the blocks written are set separately, which lets a test announce
 * more satellites than it sends. Raw values often sit at the limits of their bit fields, so a
 * wrong width, sign or scale shows up as a wrong number or a shifted next block.
 */
#include "internal/rtcm/ssr.h"

#include <gtest/gtest.h>

#include "internal/rtcm/test_support.h"

namespace korvane::rtcm {
namespace {

using testing::parseFrame;
using testing::ssrHeader;
using testing::SsrHeaderFields;

// One semicircle is pi radians; the yaw expectations use this to turn raw semicircle steps into
// the radians of the decoded record.
constexpr double kPi = 3.141592653589793;

// Every field of the header of each layout, and where the first satellite block starts: the datum
// bit only in the orbit and orbit-and-clock numbers, 17-bit epochs for GLONASS, the two consistency
// flags in the phase biases, a 4-bit count for QZSS.
TEST(SsrHeader, FieldsOfEachLayout) {
    // One header layout per row. firstBlock is a frame bit, counted from the start of the frame
    // including the 24 bits ahead of the payload. With a 20-bit epoch and a 6-bit count the plain
    // layout ends at 91; the datum bit adds 1, the two phase flags add 2, a GLONASS epoch takes
    // away 3 and the 4-bit QZSS count takes away 2. So 1268 starts at 91 + 2 - 2 = 91 and 1266 at
    // 91 + 2 - 3 = 90.
    struct Case {
        int type;
        int system;
        bool hasDatum;
        bool hasPhaseFlags;
        int firstBlock;
    };
    const Case cases[] = {
        {1057, 0, true, false, 92}, {1058, 0, false, false, 91}, {1059, 0, false, false, 91},
        {1060, 0, true, false, 92}, {1061, 0, false, false, 91}, {1062, 0, false, false, 91},
        {1063, 1, true, false, 89}, {1064, 1, false, false, 88}, {1065, 1, false, false, 88},
        {1066, 1, true, false, 89}, {1067, 1, false, false, 88}, {1068, 1, false, false, 88},
        {1265, 0, false, true, 93}, {1266, 1, false, true, 90},  {1267, 2, false, true, 93},
        {1268, 4, false, true, 91}, {1269, 3, false, true, 93},  {1270, 5, false, true, 93},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        SsrHeaderFields h;
        h.type = c.type;
        // 86399 is the last second of a day and fits in 17 bits; 0xFFFFF sets all 20 bits of the
        // longer epoch, so reading one bit too few would change the value.
        h.epoch = c.system == 1 ? 86399 : 0xFFFFF;
        h.updateInterval = 9;
        h.multiple = true;
        // Datum and the dispersive flag are requested for every type, including those whose layout
        // lacks them, so the false expected there comes from the layout and not from the input.
        h.datum = true;
        h.iod = 11;
        h.provider = 65534;
        h.solution = 6;
        h.dispersive = true;
        // Opposite to the dispersive flag, so that swapping the two neighbouring bits in the
        // phase-bias header is noticed.
        h.mw = false;
        // 15 fills the 4-bit QZSS count. No blocks follow it, and the header must still decode:
        // only the full message decoders refuse a frame for missing blocks.
        h.count = c.type == 1268 ? 15 : 0;
        const RTCMMessage msg = parseFrame(ssrHeader(h));
        auto r = decodeSSRHeader(&msg);
        ASSERT_TRUE(r) << r.error().message();
        const SSRHeader& got = r->first;
        EXPECT_EQ(got.MessageType, c.type);
        EXPECT_EQ(got.GNSSID, c.system);
        EXPECT_EQ(got.Epoch, c.system == 1 ? 86399u : 1048575u);
        EXPECT_EQ(got.UpdateInterval, 9);
        EXPECT_TRUE(got.MultipleMessage);
        EXPECT_EQ(got.SatelliteReferenceDatum, c.hasDatum);
        EXPECT_EQ(got.IODSSRIndicator, 11);
        EXPECT_EQ(got.SSRProviderID, 65534);
        EXPECT_EQ(got.SolutionID, 6);
        EXPECT_EQ(got.DispersiveBiasConsistency, c.hasPhaseFlags);
        EXPECT_FALSE(got.MWConsistency);
        EXPECT_EQ(got.NumSatellites, c.type == 1268 ? 15 : 0);
        // The mask is built from satellite blocks, so reading the header alone leaves it empty,
        // even with 15 satellites announced.
        EXPECT_EQ(got.SatelliteMask, 0u);
        EXPECT_EQ(r->second, c.firstBlock);
    }
    EXPECT_EQ(decodeSSRHeader(nullptr).error().message(), "nil message");
}

// The six kinds of the orbit/clock family, GPS and GLONASS, two satellites each: what each kind
// carries lands in its record, the rest stays zero.
TEST(SsrOrbitClock, EveryKindOfBothSystems) {
    // Raw integers in field order: satellite ID, IODE, three orbit terms, three rates. The steps
    // differ by axis: radial 10000 x 0.0001 m = 1 m, but along-track -2500 x 0.0004 m = -1 m; the
    // rates use 0.000001 and 0.000004 m/s. Terms of equal size made from different raw values
    // catch a scale applied to the wrong axis.
    const testing::OrbitBlock orbitA{3, 200, 10000, -2500, 1, -1000, 250, -1};
    const testing::OrbitBlock orbitB{5, 7, -1, 0, 0, 0, 0, 0};
    // C0, C1 and C2 in steps of 0.0001 m, 0.000001 m/s and 0.00000002 m/s^2, so 50000 in C2 gives
    // 0.001.
    const testing::ClockBlock clockA{3, -10000, 1000, 50000};
    const testing::ClockBlock clockB{5, 1, -1, -1};
    for (const int base : {1057, 1063}) {
        const int idBits = base == 1063 ? 5 : 6;
        // Kind 2 is left out because 1059 and 1065 carry code biases, which have a decoder of
        // their own.
        for (const int kind : {0, 1, 3, 4, 5}) {
            const int type = base + kind;
            SCOPED_TRACE(type);
            SsrHeaderFields h;
            h.type = type;
            h.count = 2;
            auto w = ssrHeader(h);
            for (int s = 0; s < 2; ++s) {
                const auto& o = s == 0 ? orbitA : orbitB;
                const auto& k = s == 0 ? clockA : clockB;
                switch (kind) {
                    case 0:
                        testing::writeOrbit(w, o, idBits);
                        break;
                    case 1:
                        testing::writeClock(w, k, idBits);
                        break;
                    case 3:
                        testing::writeOrbitClock(w, o, k, idBits);
                        break;
                    case 4:
                        // The code is kept as sent, not turned into metres: 0x3F is binary 111 111
                        // and 0x09 is 001 001, class first.
                        w.u(o.sat, idBits).u(s == 0 ? 0x3F : 0x09, 6);  // URA class 7 value 7; 1 value 1
                        break;
                    case 5:
                        // 2097151 is the largest signed 22-bit value and decodes to 209.7151 m;
                        // the negative one checks sign extension.
                        w.u(o.sat, idBits).s(s == 0 ? -10000 : 2097151, 22);
                        break;
                }
            }
            const RTCMMessage msg = parseFrame(w);
            auto r = decodeSSROrbitClockCorrection(&msg);
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->Header.GNSSID, base == 1063 ? 1 : 0);
            // IDs 3 and 5 set bits 2 and 4: 4 + 16 = 0x14.
            EXPECT_EQ(r->Header.SatelliteMask, 0x14u);
            // Both lists have one record per block even when the kind carries only one sort of
            // correction, so index s means the same satellite in either list.
            ASSERT_EQ(r->OrbitCorrections.size(), 2u);
            ASSERT_EQ(r->ClockCorrections.size(), 2u);
            const bool orbit = kind == 0 || kind == 3;
            const bool clock = kind == 1 || kind == 3;
            for (int s = 0; s < 2; ++s) {
                EXPECT_EQ(r->OrbitCorrections[s].SatID, s == 0 ? 3 : 5);
                EXPECT_EQ(r->ClockCorrections[s].SatID, s == 0 ? 3 : 5);
            }
            const SSROrbitCorrection& o = r->OrbitCorrections[0];
            EXPECT_EQ(o.IODE, orbit ? 200 : 0);
            EXPECT_DOUBLE_EQ(o.DeltaRadial, orbit ? 1.0 : 0);
            EXPECT_DOUBLE_EQ(o.DeltaAlongTrack, orbit ? -1.0 : 0);
            EXPECT_DOUBLE_EQ(o.DeltaCrossTrack, orbit ? 0.0004 : 0);
            EXPECT_DOUBLE_EQ(o.DotDeltaRadial, orbit ? -0.001 : 0);
            EXPECT_DOUBLE_EQ(o.DotDeltaAlongTrack, orbit ? 0.001 : 0);
            EXPECT_DOUBLE_EQ(o.DotDeltaCrossTrack, orbit ? -0.000004 : 0);
            // The second block's values are right only if the first block was consumed with its
            // exact length, 5-bit or 6-bit ID included.
            EXPECT_DOUBLE_EQ(r->OrbitCorrections[1].DeltaRadial, orbit ? -0.0001 : 0);
            const SSRClockCorrection& c = r->ClockCorrections[0];
            EXPECT_DOUBLE_EQ(c.DeltaClockC0, clock ? -1.0 : 0);
            EXPECT_DOUBLE_EQ(c.DeltaClockC1, clock ? 0.001 : 0);
            EXPECT_DOUBLE_EQ(c.DeltaClockC2, clock ? 0.001 : 0);
            EXPECT_DOUBLE_EQ(r->ClockCorrections[1].DeltaClockC2, clock ? -0.00000002 : 0);
            EXPECT_EQ(c.URA, kind == 4 ? 0x3F : 0);
            EXPECT_EQ(r->ClockCorrections[1].URA, kind == 4 ? 0x09 : 0);
            EXPECT_DOUBLE_EQ(c.HighRateClock, kind == 5 ? -1.0 : 0);
            EXPECT_DOUBLE_EQ(r->ClockCorrections[1].HighRateClock, kind == 5 ? 209.7151 : 0);
        }
    }

    // The block readers report where the next block starts.
    SsrHeaderFields h;
    h.type = 1057;
    h.count = 1;
    auto w = ssrHeader(h);
    testing::writeOrbit(w, orbitA);
    const RTCMMessage msg = parseFrame(w);
    // 92 is where the GPS orbit header ends, one bit later than in messages without the datum bit.
    // The single-block readers take this position from the caller.
    auto orbit = decodeSSROrbitCorrection(&msg, 92);
    ASSERT_TRUE(orbit);
    EXPECT_EQ(orbit->first.SatID, 3);
    EXPECT_EQ(orbit->second, 92 + 135);
    // Reads the orbit block's bits as if they were a clock block; only the end position is
    // meaningful here, since it depends on the system's ID width and not on the values.
    auto clock = decodeSSRClockCorrection(&msg, 92);
    ASSERT_TRUE(clock);
    EXPECT_EQ(clock->second, 92 + 76);
    EXPECT_EQ(decodeSSRClockCorrection(nullptr, 0).error().message(), "nil message");
}

// An announced count of zero is a valid message: it gives empty lists, not an error.
TEST(SsrOrbitClock, NoSatellites) {
    SsrHeaderFields none;
    none.type = 1060;
    const RTCMMessage msg = parseFrame(ssrHeader(none));
    auto r = decodeSSROrbitClockCorrection(&msg);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header.NumSatellites, 0);
    EXPECT_TRUE(r->OrbitCorrections.empty());
    EXPECT_TRUE(r->ClockCorrections.empty());
}

// Blocks vary in length with their number of biases, so each start depends on all the counts
// before it. Raw steps are 0.01 m: -150 gives -1.5 m, while 8191 and -8192 are the limits of a
// signed 14-bit field.
TEST(SsrCodeBias, BlocksOfBothSystems) {
    for (const int type : {1059, 1065}) {
        SCOPED_TRACE(type);
        const int idBits = type == 1065 ? 5 : 6;
        SsrHeaderFields h;
        h.type = type;
        h.count = 3;
        auto w = ssrHeader(h);
        // Signal 31 is the largest 5-bit signal ID, and satellite 24 below still fits the 5-bit
        // GLONASS satellite ID.
        testing::writeCodeBias(w, 7, {{1, -150}, {31, 8191}}, idBits);
        testing::writeCodeBias(w, 8, {}, idBits);  // a satellite without biases
        testing::writeCodeBias(w, 24, {{4, -8192}}, idBits);
        const RTCMMessage msg = parseFrame(w);
        auto r = decodeSSRCodeBias(&msg);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->Header.GNSSID, type == 1065 ? 1 : 0);
        EXPECT_EQ(r->Header.SatelliteMask,
                  (std::uint64_t{1} << 6) | (std::uint64_t{1} << 7) | (std::uint64_t{1} << 23));
        ASSERT_EQ(r->CodeBiases.size(), 3u);
        const SSRCodeBias& a = r->CodeBiases[0];
        EXPECT_EQ(a.SatID, 7);
        EXPECT_EQ(a.NumBiases, 2);
        EXPECT_EQ(a.SignalIDs, (std::vector<std::uint8_t>{1, 31}));
        EXPECT_DOUBLE_EQ(a.CodeBiases[0], -1.5);
        EXPECT_DOUBLE_EQ(a.CodeBiases[1], 81.91);
        EXPECT_EQ(r->CodeBiases[1].SatID, 8);
        EXPECT_EQ(r->CodeBiases[1].NumBiases, 0);
        EXPECT_TRUE(r->CodeBiases[1].CodeBiases.empty());
        EXPECT_EQ(r->CodeBiases[2].SatID, 24);  // starts right after the block without biases
        EXPECT_DOUBLE_EQ(r->CodeBiases[2].CodeBiases[0], -81.92);
    }
}

// Yaw angle comes in steps of 1/256 semicircle and yaw rate in steps of 1/8192 semicircle per
// second; phase biases come in steps of 0.0001 m.
TEST(SsrPhaseBias, BlocksWithYawInSemicircles) {
    SsrHeaderFields h;
    h.type = 1267;
    h.count = 2;
    auto w = ssrHeader(h);
    // In each bias the entries are signal ID, integer flag, wide-lane indicator, discontinuity
    // counter and raw bias. -524288 is the lowest signed 20-bit value and must come out as
    // -52.4288 m.
    testing::writePhaseBias(w, 11, 128, -10, {{2, true, 2, 9, -524288}, {5, false, 0, 0, 10000}});
    testing::writePhaseBias(w, 12, 511, 127, {{1, false, 1, 15, 1}});
    const RTCMMessage msg = parseFrame(w);
    auto r = decodeSSRPhaseBias(&msg);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Header.GNSSID, 2);
    ASSERT_EQ(r->PhaseBiases.size(), 2u);
    const SSRPhaseBias& a = r->PhaseBiases[0];
    EXPECT_EQ(a.SatID, 11);
    EXPECT_EQ(a.NumBiases, 2);
    EXPECT_DOUBLE_EQ(a.YawAngle, kPi / 2);  // 128/256 semicircle
    EXPECT_DOUBLE_EQ(a.YawRate, -10 * kPi / 8192);
    EXPECT_EQ(a.SignalIDs, (std::vector<std::uint8_t>{2, 5}));
    EXPECT_EQ(a.IntegerIndicators, (std::vector<bool>{true, false}));
    // The wide-lane field is wider than one bit but is stored as a bool: 2 here and 1 in the
    // second block both become true, 0 becomes false.
    EXPECT_EQ(a.WideLaneIntegerIndicators, (std::vector<bool>{true, false}));
    EXPECT_EQ(a.DiscontinuityCounters, (std::vector<std::uint8_t>{9, 0}));
    EXPECT_DOUBLE_EQ(a.PhaseBiases[0], -52.4288);
    EXPECT_DOUBLE_EQ(a.PhaseBiases[1], 1.0);
    const SSRPhaseBias& b = r->PhaseBiases[1];
    EXPECT_EQ(b.SatID, 12);
    // The angle is unsigned and is not wrapped to plus or minus pi: 511 steps stay just below a
    // full turn.
    EXPECT_DOUBLE_EQ(b.YawAngle, 511 * kPi / 256);
    EXPECT_DOUBLE_EQ(b.YawRate, 127 * kPi / 8192);
    EXPECT_EQ(b.WideLaneIntegerIndicators, std::vector<bool>{true});
    EXPECT_EQ(b.DiscontinuityCounters, std::vector<std::uint8_t>{15});

    // GLONASS (5-bit IDs) and QZSS (4-bit count and IDs).
    for (const auto& [type, idBits] : {std::pair{1266, 5}, std::pair{1268, 4}}) {
        SCOPED_TRACE(type);
        SsrHeaderFields g;
        g.type = type;
        g.count = 1;
        auto gw = ssrHeader(g);
        // ID 9 needs all four bits of the QZSS field, and raw -1 has every bit set, so a block
        // read from a shifted position would not give -0.0001.
        testing::writePhaseBias(gw, 9, 0, 0, {{3, false, 0, 1, -1}}, idBits);
        const RTCMMessage gm = parseFrame(gw);
        auto gr = decodeSSRPhaseBias(&gm);
        ASSERT_TRUE(gr) << gr.error().message();
        ASSERT_EQ(gr->PhaseBiases.size(), 1u);
        EXPECT_EQ(gr->PhaseBiases[0].SatID, 9);
        EXPECT_EQ(gr->PhaseBiases[0].SignalIDs, std::vector<std::uint8_t>{3});
        EXPECT_DOUBLE_EQ(gr->PhaseBiases[0].PhaseBiases[0], -0.0001);
    }
}

// A frame that ends before its last satellite block is refused whole, for every family; so is one
// that ends inside the header.
TEST(Ssr, FramesCutShortAreRefused) {
    // Picks the decoder by message number, as a caller must. It reads the error without testing
    // for success, so pass it only frames that are expected to be refused.
    auto decodeAll = [](const RTCMMessage& m) -> std::string {
        if (m.Type == 1059 || m.Type == 1065) return decodeSSRCodeBias(&m).error().message();
        if (m.Type >= 1057 && m.Type <= 1068) return decodeSSROrbitClockCorrection(&m).error().message();
        return decodeSSRPhaseBias(&m).error().message();
    };
    for (const int type : {1057, 1058, 1059, 1060, 1061, 1062, 1066, 1265}) {
        SCOPED_TRACE(type);
        SsrHeaderFields h;
        h.type = type;
        h.count = 2;
        auto w = ssrHeader(h);
        const testing::OrbitBlock orbit{1, 1, 1, 1, 1, 1, 1, 1};
        const testing::ClockBlock clock{1, 1, 1, 1};
        if (type == 1057) testing::writeOrbit(w, orbit);
        if (type == 1058) testing::writeClock(w, clock);
        if (type == 1059) testing::writeCodeBias(w, 1, {{1, 1}, {2, 2}});
        // The same block with 5-bit IDs for GLONASS and 6-bit IDs for GPS, so the length check is
        // tried with both widths.
        if (type == 1060 || type == 1066) testing::writeOrbitClock(w, orbit, clock, type == 1066 ? 5 : 6);
        if (type == 1061) w.u(1, 6).u(9, 6);
        if (type == 1062) w.u(1, 6).s(-5, 22);
        if (type == 1265) testing::writePhaseBias(w, 1, 0, 0, {{1, false, 0, 0, 1}});
        // One satellite's block where two are announced; the frame ends there.
        EXPECT_EQ(decodeAll(parseFrame(w)), "SSR satellite blocks beyond the end of the frame");
    }
    SsrHeaderFields h;
    h.type = 1060;
    auto payload = ssrHeader(h).bytes();
    // The message number sits in the first 12 payload bits and survives the cut, so the frame
    // still reaches the orbit/clock decoder and fails there on the header length.
    payload.resize(8);  // 64 of the 68 header bits
    EXPECT_EQ(decodeAll(parseFrame(testing::frame(payload))), "SSR header beyond the end of the frame");

    // Numbers outside each decoder's range, and no message.
    h.type = 1059;
    // 1059 lies between 1057 and 1068, so a plain range test in the orbit/clock decoder would let
    // it through; it has to be excluded by number.
    const RTCMMessage m1059 = parseFrame(ssrHeader(h));
    EXPECT_EQ(decodeSSROrbitClockCorrection(&m1059).error().message(),
              "invalid SSR orbit/clock message type: 1059");
    EXPECT_EQ(decodeSSRPhaseBias(&m1059).error().message(), "invalid SSR phase bias message type: 1059");
    h.type = 1063;
    const RTCMMessage m1063 = parseFrame(ssrHeader(h));
    EXPECT_EQ(decodeSSRCodeBias(&m1063).error().message(), "invalid SSR code bias message type: 1063");
    EXPECT_EQ(decodeSSRCodeBias(nullptr).error().message(), "nil message");
}

}  // namespace
}  // namespace korvane::rtcm
