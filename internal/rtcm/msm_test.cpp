#include "internal/rtcm/msm.h"

#include <gtest/gtest.h>

#include "internal/rtcm/signals.h"
#include "internal/rtcm/test_support.h"

namespace korvane::rtcm {
namespace {

using testing::MsmCell;
using testing::MsmFields;
using testing::MsmSat;
using testing::msmWriter;
using testing::parseFrame;

// Satellites 3 and 17, signals 2 (1C) and 9 (2P); satellite 3 has both, satellite 17 only 9.
MsmFields twoSatMsm(int type) {
    MsmFields m;
    m.type = type;
    m.station = 2003;
    m.epoch = 302400123;
    m.multiple = true;
    m.iods = 5;
    m.clockSteering = 2;
    m.externalClock = 1;
    m.smoothing = true;
    m.smoothingInterval = 6;
    m.sats = {{3, 71, 9, 512, -300}, {17, 80, 3, 1023, 8191}};
    m.signals = {2, 9};
    m.cellMask = {true, true, false, true};
    m.cells = {
        {-1234, -100000, 9, true, 0, -16384}, {16383, 2097151, 3, false, 0, 16383}, {-1, 1, 15, true, 0, -2}};
    return m;
}

TEST(Msm, HeaderCellsAndCellOrder) {
    const RTCMMessage msg = parseFrame(msmWriter(twoSatMsm(1074)));
    auto r = decodeMSMMessage(&msg, kSystemGPS);
    ASSERT_TRUE(r) << r.error().message();
    const MSMHeader& h = r->Header;
    EXPECT_EQ(h.MessageType, 1074);
    EXPECT_EQ(h.StationID, 2003);
    EXPECT_EQ(h.GNSSID, 0);
    EXPECT_EQ(h.Epoch, 302400123u);
    EXPECT_TRUE(h.MultipleMessage);
    EXPECT_EQ(h.IssueOfDataStation, 5);
    EXPECT_EQ(h.ClockSteeringIndicator, 2);
    EXPECT_EQ(h.ExternalClockIndicator, 1);
    EXPECT_TRUE(h.SmoothingIndicator);
    EXPECT_EQ(h.SmoothingInterval, 6);
    EXPECT_EQ(h.SatelliteMask, (std::uint64_t{1} << 61) | (std::uint64_t{1} << 47));
    EXPECT_EQ(h.SignalMask, (1u << 30) | (1u << 23));
    EXPECT_EQ(h.NumSatellites, 2);
    EXPECT_EQ(h.NumSignals, 2);
    EXPECT_EQ(h.NumCells, 3);
    ASSERT_EQ(h.CellMask.size(), 1u);
    EXPECT_EQ(h.CellMask[0], 0x0B);

    ASSERT_EQ(r->Satellites.size(), 2u);
    EXPECT_EQ(r->Satellites[0].ID, 3);
    EXPECT_EQ(r->Satellites[1].ID, 17);
    ASSERT_EQ(r->Signals.size(), 3u);
    EXPECT_EQ(r->Cells, (std::vector<std::int64_t>{0, 0, 0}));
    const std::pair<int, int> order[] = {{3, 2}, {3, 9}, {17, 9}};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(r->Signals[i].Type, order[i].second) << i;
    EXPECT_EQ(r->Signals[0].Code, 2);
    EXPECT_EQ(r->Signals[1].Code, 9);
}

// Every MSM number reads exactly the blocks its layout carries; the others stay 0.
TEST(Msm, BlocksOfEveryMsmNumber) {
    for (int n = 1; n <= 7; ++n) {
        SCOPED_TRACE(n);
        const bool extended = n >= 6;
        MsmFields fields = twoSatMsm(1090 + n);
        for (auto& c : fields.cells) c.cnr = extended ? 720 : 45;  // both 45 dB-Hz
        const RTCMMessage msg = parseFrame(msmWriter(fields));
        auto r = decodeMSMMessage(&msg, kSystemGalileo);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->Header.GNSSID, 2);

        const bool roughInt = n >= 4, ext = n == 5 || n == 7;
        for (std::size_t i = 0; i < 2; ++i) {
            const MsmSat& want = fields.sats[i];
            const MSMSatellite& got = r->Satellites[i];
            EXPECT_EQ(got.RangeInteger, roughInt ? want.roughInt : 0u);
            EXPECT_EQ(got.ExtendedInfo, ext ? want.extInfo : 0u);
            EXPECT_DOUBLE_EQ(got.RangeModulo, static_cast<double>(want.roughMod) / 1024.0);
            EXPECT_DOUBLE_EQ(got.PhaseRangeRate, ext ? static_cast<double>(want.roughRate) : 0.0);
        }
        EXPECT_DOUBLE_EQ(r->Satellites[0].RangeModulo, 0.5);

        const bool pr = n != 2, ph = n >= 2, cnr = n >= 4, rate = n == 5 || n == 7;
        for (std::size_t i = 0; i < 3; ++i) {
            const MsmCell& want = fields.cells[i];
            const MSMSignal& got = r->Signals[i];
            // The raw values fit the narrow fields, so every MSM number carries them unchanged.
            EXPECT_DOUBLE_EQ(got.Pseudorange, pr ? static_cast<double>(want.pr) : 0.0);
            EXPECT_DOUBLE_EQ(got.PhaseRange, ph ? static_cast<double>(want.ph) : 0.0);
            EXPECT_EQ(got.PhaseRangeLockTime, ph ? want.lock : 0u);
            EXPECT_EQ(got.HalfCycleAmbiguity, ph && want.half);
            EXPECT_DOUBLE_EQ(got.CNR, cnr ? 45.0 : 0.0);
            EXPECT_DOUBLE_EQ(got.PhaseRangeRate, rate ? static_cast<double>(want.rate) : 0.0);
        }
    }
}

TEST(Msm, GlonassEpochSkipsDayOfWeek) {
    MsmFields fields = twoSatMsm(1084);
    fields.epoch = 10000;
    fields.glonassDay = 7;
    const RTCMMessage a = parseFrame(msmWriter(fields));
    fields.glonassDay = 0;
    const RTCMMessage b = parseFrame(msmWriter(fields));
    auto ra = decodeMSMMessage(&a, kSystemGLONASS);
    auto rb = decodeMSMMessage(&b, kSystemGLONASS);
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->Header.Epoch, 10000u);
    EXPECT_EQ(rb->Header.Epoch, 10000u);
    EXPECT_EQ(ra->Header.GNSSID, 1);
}

TEST(Msm, Errors) {
    // 3-byte payload: a frame of 9 bytes.
    const RTCMMessage tiny = parseFrame(testing::BitWriter().u(1074, 12).u(0, 12));
    ASSERT_EQ(tiny.Data.size(), 9u);
    EXPECT_EQ(decodeMSMMessage(&tiny, kSystemGPS).error().message(), "message too short for MSM header");

    const RTCMMessage notMsm = parseFrame(testing::BitWriter().u(1078, 12).u(0, 60));
    EXPECT_EQ(decodeMSMMessage(&notMsm, kSystemGPS).error().message(), "not an MSM message: type 1078");
    EXPECT_EQ(decodeMSMMessage(nullptr, kSystemGPS).error().message(), "nil message");
}

// A frame cut inside the cell mask reports the first frame bit that is missing.
TEST(Msm, CutInsideCellMask) {
    MsmFields fields;
    fields.type = 1074;
    for (int s = 1; s <= 5; ++s) fields.sats.push_back({s});
    fields.signals = {2, 3, 4, 8, 9, 10};
    fields.cellMask.assign(30, true);
    fields.cells.resize(30);
    auto payload = msmWriter(fields).bytes();
    payload.resize(24);  // frame bits 0..215 remain; the mask runs from 193 to 222
    const RTCMMessage msg = parseFrame(testing::frame(payload));
    EXPECT_EQ(decodeMSMMessage(&msg, kSystemGPS).error().message(),
              "message too short for cell mask at bit 216");
}

// A frame cut inside the header (past the 10-byte check) reads the missing masks as 0.
TEST(Msm, CutInsideHeaderMasksReadAsZero) {
    auto payload = msmWriter(twoSatMsm(1077)).bytes();
    payload.resize(15);  // ends inside the satellite mask
    const RTCMMessage msg = parseFrame(testing::frame(payload));
    auto r = decodeMSMMessage(&msg, kSystemGPS);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header.Epoch, 302400123u);
    EXPECT_EQ(r->Header.NumSatellites, 0);
    EXPECT_TRUE(r->Signals.empty());
}

// A frame cut inside the signal data decodes without error: cells before the cut keep the cut
// field, and neither the cut field of later cells nor any later field picks up stray bits.
TEST(Msm, CutInsideSignalData) {
    MsmFields fields = twoSatMsm(1074);
    for (auto& c : fields.cells) c.cnr = 45;
    auto w = msmWriter(fields);
    // MSM4: mask ends at 197; satellites 2 x 18 bits -> 233; pseudoranges 3 x 15 -> 278;
    // keep the first two phase-ranges (233 + 45 + 44 = 322 bits) and cut in the third.
    auto payload = w.bytes();
    payload.resize((322 + 8 - 24) / 8);  // 38 bytes: frame bits up to 327
    const RTCMMessage msg = parseFrame(testing::frame(payload));
    auto r = decodeMSMMessage(&msg, kSystemGPS);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->Signals.size(), 3u);
    EXPECT_EQ(r->Signals[2].Pseudorange, -1);
    EXPECT_EQ(r->Signals[0].PhaseRange, -100000);
    EXPECT_EQ(r->Signals[1].PhaseRange, 2097151);
    EXPECT_EQ(r->Signals[2].PhaseRange, 0);
    for (const auto& s : r->Signals) {
        EXPECT_EQ(s.PhaseRangeLockTime, 0);
        EXPECT_FALSE(s.HalfCycleAmbiguity);
        EXPECT_EQ(s.CNR, 0);
    }
}

TEST(Msm, EmptyCellMaskAndMaximumCells) {
    MsmFields empty = twoSatMsm(1075);
    empty.cellMask = {false, false, false, false};
    empty.cells.clear();
    const RTCMMessage e = parseFrame(msmWriter(empty));
    auto re = decodeMSMMessage(&e, kSystemGPS);
    ASSERT_TRUE(re);
    EXPECT_EQ(re->Header.NumCells, 0);
    EXPECT_TRUE(re->Signals.empty());

    // 64 satellites x 32 signals, every cell set: 2048 cells, far more signal data than fits in
    // the longest frame. Decoding stays inside the frame and sizes every list once.
    MsmFields full;
    full.type = 1077;
    for (int s = 1; s <= 64; ++s) full.sats.push_back({s, 1, 1, 1, 1});
    for (int g = 1; g <= 32; ++g) full.signals.push_back(g);
    full.cellMask.assign(2048, true);
    full.cells.assign(2048, MsmCell{1, 1, 1, true, 1, 1});
    auto payload = msmWriter(full).bytes();
    payload.resize(1023);
    const RTCMMessage msg = parseFrame(testing::frame(payload));
    auto r = decodeMSMMessage(&msg, kSystemGPS);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header.NumCells, 2048);
    EXPECT_EQ(r->Signals.size(), 2048u);
    EXPECT_EQ(r->Header.CellMask.size(), 256u);
    EXPECT_EQ(r->Signals[0].Pseudorange, 1);
    EXPECT_EQ(r->Signals[2047].Pseudorange, 0);  // beyond the frame
    EXPECT_EQ(r->Signals[2047].Type, 32);
}

TEST(SignalTables, CodesAndNames) {
    EXPECT_EQ(getSignalCode(0, 16), 0);  // GPS 17 "2X": a code text but Code 0
    EXPECT_EQ(signalName(0, 17), "L2X(2X)");
    EXPECT_EQ(getSignalCode(0, 0), 1);  // GPS 1: Code 1 but no name
    EXPECT_EQ(signalName(0, 1), "");
    EXPECT_EQ(getSignalCode(0, 15), 16);
    EXPECT_EQ(getSignalCode(1, 5), 6);
    EXPECT_EQ(getSignalCode(1, 6), 0);
    EXPECT_EQ(getSignalCode(5, 19), 20);
    EXPECT_EQ(getSignalCode(6, 4), 5);
    EXPECT_EQ(getSignalCode(7, 0), 0);
    EXPECT_EQ(signalName(0, 15), "L2CM(2S)");

    auto mask = [](std::initializer_list<int> ids) {
        std::uint32_t m = 0;
        for (const int id : ids) m |= 1u << (32 - id);
        return m;
    };
    EXPECT_EQ(msmSignalNames(4, mask({2, 9, 30})),
              (std::vector<std::string>{"L1C(1C)", "L6S(6S)", "L1S(1S)"}));
    EXPECT_EQ(msmSignalNames(3, mask({2, 22})), (std::vector<std::string>{"1C", "5I"}));
    EXPECT_EQ(msmSignalNames(5, mask({4, 23})), (std::vector<std::string>{"B1I+Q(2X)", "B2a(5P)"}));
    EXPECT_EQ(msmSignalNames(6, mask({22})), (std::vector<std::string>{"L5A(5A)"}));
    EXPECT_TRUE(msmSignalNames(7, mask({2})).empty());
    EXPECT_TRUE(msmSignalNames(0, mask({1, 5, 6})).empty());
}

}  // namespace
}  // namespace korvane::rtcm
