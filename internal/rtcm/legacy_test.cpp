/*
 * Tests the legacy observation decoders, the message-number dispatch in front of them, and the
 * time and satellite-number helpers they use. Messages are built from raw field integers, parsed
 * as frames and decoded, then the per-satellite lists are compared entry by entry. Special inputs
 * are the invalid bit patterns, satellite IDs out of range, frames that end inside a block and
 * numbers without a decoder. One test depends on the computer's clock, because a message carries
 * the time of week but no week.
 */
#include "internal/rtcm/legacy.h"

#include <gtest/gtest.h>

#include "internal/rtcm/test_support.h"

namespace korvane::rtcm {
namespace {

using testing::msg1001;
using testing::msg1004;
using testing::Obs1004;
using testing::parseFrame;

TEST(Legacy1004, DecodesObservations) {
    Obs1004 a;
    a.id = 5;
    a.l1P = true;
    a.l1Pr = 1000000;
    a.ambiguity = 70;
    a.l1Phase = 2000;
    a.l1Lock = 3;
    a.l1Cnr = 180;
    a.l2Code = 2;
    a.l2Diff = 100;
    a.l2Phase = -3000;
    a.l2Lock = 0;
    a.l2Cnr = 161;
    Obs1004 b;
    b.id = 12;
    b.l1Pr = 1000000;
    b.ambiguity = 70;
    b.l1Phase = -524288;  // invalid phase pattern
    b.l2Code = 3;
    b.l2Diff = -8192;  // invalid difference pattern
    b.l2Phase = -524288;
    b.l1Cnr = 4;

    // Two satellites exercise both read paths of add1004. The payload is 40 bytes, so 43 are
    // readable; the first block's last load ends at byte 33 and takes LoadCursor, while the
    // second's would end at 49 and falls back to BitCursor.
    const RTCMMessage msg = parseFrame(msg1004(77, 1000, {a, b}));
    auto r = decodeType1004(&msg);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->StationID, 77);
    EXPECT_EQ(r->N, 2);
    EXPECT_EQ(r->SatID, (std::vector<std::int64_t>{5, 12}));
    ASSERT_EQ(r->P.size(), 2u);

    // P1 = 1,000,000 x 0.02 + 70 x 299,792.458 = 21,005,472.06 m
    EXPECT_DOUBLE_EQ(r->P[0][0], 21005472.06);
    EXPECT_DOUBLE_EQ(r->P[0][1], 21005474.06);          // + 100 x 0.02
    // Compared with a tolerance because neighbouring doubles near 1.1e8 are already 1.5e-8 apart
    // and the multiply and divide each round.
    EXPECT_NEAR(r->L[0][0], 110384505.96440686, 1e-6);  // (P1 + 1.0) x f1 / c
    EXPECT_NEAR(r->L[0][1], 86013890.5144038, 1e-6);    // (P1 - 1.5) x f2 / c
    EXPECT_EQ(r->Code[0], (std::array<std::uint8_t, 2>{2, 7}));
    EXPECT_EQ(r->SNR[0], (std::array<double, 2>{45.0, 40.25}));
    // LLI only says whether the lock field is non-zero: 3 gives 1, 0 gives 0.
    EXPECT_EQ(r->LLI[0], (std::array<std::uint8_t, 2>{1, 0}));
    EXPECT_EQ(r->D[0], (std::array<double, 2>{0, 0}));

    EXPECT_DOUBLE_EQ(r->P[1][0], 21005472.06);
    // An invalid pattern blanks its own value alone; the L1 pseudorange above survives.
    EXPECT_EQ(r->P[1][1], 0);
    EXPECT_EQ(r->L[1], (std::array<double, 2>{0, 0}));
    EXPECT_EQ(r->Code[1], (std::array<std::uint8_t, 2>{1, 5}));
    EXPECT_EQ(r->SNR[1][0], 1.0);
}

TEST(Legacy1004, L2CodeIndicatorsAndMissingPseudorange) {
    std::vector<Obs1004> sats;
    for (int i = 0; i < 4; ++i) {
        Obs1004 o;
        o.id = i + 1;
        o.l2Code = static_cast<std::uint64_t>(i);
        // If used, it would give 10 x 0.0005 m x f1 / c, about 0.026 cycles, instead of 0.
        o.l1Phase = 10;  // ignored: no L1 pseudorange
        sats.push_back(o);
    }
    const RTCMMessage msg = parseFrame(msg1004(0, 0, sats));
    auto r = decodeType1004(&msg);
    ASSERT_TRUE(r);
    const std::uint8_t want[] = {6, 4, 7, 5};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r->Code[i][1], want[i]);
        EXPECT_EQ(r->P[i], (std::array<double, 2>{0, 0}));
        EXPECT_EQ(r->L[i], (std::array<double, 2>{0, 0}));
    }
}

// A skipped block still takes up its 125 bits, so the valid satellite behind two bad ones must be
// read from the right place.
TEST(Legacy1004, InvalidSatelliteIDsMakeNoEntry) {
    Obs1004 zero, forty, ok;
    forty.id = 40;
    ok.id = 9;
    ok.l1Cnr = 100;
    const RTCMMessage msg = parseFrame(msg1004(0, 0, {zero, forty, ok}));
    auto r = decodeType1004(&msg);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->SatID, std::vector<std::int64_t>{9});
    EXPECT_EQ(r->SNR[0][0], 25.0);  // read 250 bits after the first block
}

TEST(Legacy1004, BlocksBeyondTheFrame) {
    Obs1004 o;
    o.id = 3;
    o.l1Cnr = 200;
    auto payload = msg1004(0, 0, {o, o}).bytes();
    // The header still announces two satellites. Readable data ends at frame bit 168, while the
    // second block would start at 88 + 125 = 213.
    payload.resize(8 + 10);  // header and the first 80 bits of the first block
    const RTCMMessage msg = parseFrame(testing::frame(payload));
    auto r = decodeType1004(&msg);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->SatID, std::vector<std::int64_t>{3});  // the second block reads ID 0
    EXPECT_EQ(r->SNR[0][0], 50.0);                      // CNR at block bits 66-73 is present
    EXPECT_EQ(r->SNR[0][1], 0.0);                       // L2 CNR is cut off
}

// 1001 fills only the ID list; the others stay empty, so they must not be indexed by satellite. ID
// 32 is the last one accepted.
TEST(Legacy1001, SatelliteListOnly) {
    const RTCMMessage msg = parseFrame(msg1001(4, 0, {2, 0, 31, 32}));
    auto r = decodeLegacyRTCMMessage(&msg);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->SatID, (std::vector<std::int64_t>{2, 31, 32}));
    EXPECT_EQ(r->N, 3);
    EXPECT_EQ(r->StationID, 4);
    EXPECT_TRUE(r->SNR.empty());
    EXPECT_TRUE(r->P.empty());
}

TEST(Legacy, OtherNumbersGiveEmptyRecords) {
    for (const int type : {1002, 1003, 1009, 1010, 1011, 1012}) {
        // Station 1 and a time are sent on purpose: the record must stay empty because these
        // numbers are answered without reading the header.
        const RTCMMessage msg = parseFrame(testing::gpsObsHeader(type, 1, 1000, false, 0));
        auto r = decodeLegacyRTCMMessage(&msg);
        ASSERT_TRUE(r) << type;
        EXPECT_FALSE(r->Time);
        EXPECT_EQ(r->N, 0);
        EXPECT_EQ(r->StationID, 0);
    }
}

TEST(Legacy, Errors) {
    RTCMMessage tiny = parseFrame(testing::frame(std::vector<std::uint8_t>{0x3E}));
    ASSERT_EQ(tiny.Data.size(), 7u);
    // Set by hand, since a payload under 3 bytes is given type -1 and would not reach the 1004
    // decoder.
    tiny.Type = 1004;
    EXPECT_EQ(decodeType1004(&tiny).error().message(), "message too short for GPS header");
    EXPECT_EQ(decodeLegacyRTCMMessage(&tiny).error().message(), "message too short for GPS header");
    // The dispatch rejects the number before any length check, so the same 7 bytes now give a
    // different error.
    tiny.Type = 1005;
    EXPECT_EQ(decodeLegacyRTCMMessage(&tiny).error().message(), "unsupported RTCM message type: type 1005");
    EXPECT_EQ(decodeLegacyRTCMMessage(nullptr).error().message(), "nil message");
}

TEST(Legacy, TimeIsTheComputerClocksGpsWeekPlusTimeOfWeek) {
    using namespace std::chrono;
    // 345600000 ms is exactly 4 days, which from a Sunday week start lands on Thursday midnight.
    const RTCMMessage msg = parseFrame(msg1004(0, 345600000, {}));
    // If the GPS week turned between the time the decoder uses and this reading, the two weeks
    // would differ and the test would fail.
    const auto now = system_clock::now();
    auto r = decodeType1004(&msg);
    ASSERT_TRUE(r && r->Time);
    // Thursday 00:00:00 (UTC rendering, no leap seconds) of the week that holds `now`.
    const sys_days gpsStart = sys_days{year{1980} / January / 6};
    const auto week = floor<days>(now - gpsStart).count() / 7;
    const sys_days thursday = gpsStart + days{week * 7 + 4};
    EXPECT_EQ(weekday{thursday}, Thursday);
    EXPECT_EQ(*r->Time, thursday);
}

TEST(Legacy, SatNo) {
    struct Case {
        int system, prn, want;
    };
    // Each system is tried at both ends of its range and just outside it. The last two rows are a
    // system bit with no numbering and a value with two bits set; both give 0.
    const Case cases[] = {
        {1, 1, 1},     {1, 32, 32}, {1, 33, 0},     {1, 0, 0},      {1, -3, 0},   {2, 1, 33},
        {2, 27, 59},   {2, 28, 0},  {4, 1, 60},     {4, 36, 95},    {4, 37, 0},   {8, 193, 96},
        {8, 202, 105}, {8, 192, 0}, {16, 120, 169}, {16, 158, 207}, {16, 159, 0}, {32, 1, 106},
        {32, 63, 168}, {32, 64, 0}, {64, 1, 0},     {3, 1, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(SatNo(c.system, c.prn), c.want) << c.system << "/" << c.prn;
}

}  // namespace
}  // namespace korvane::rtcm
