// Real stations' streams (gpsd's test captures in testdata/, BSD terms in testdata/COPYING), decoded
// the way the receiver read loop decodes them: the frames found against gpsd's count of the same
// bytes, the 1004 observations against gpsd's reading of them (rtcm3.bndm.log.chk), and every record
// and summary of the one reused Decoder against a fresh decoding of the same frame.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/rtcm/decode.h"
#include "internal/rtcm/parser.h"
#include "tests/support/test_files.h"

namespace korvane::rtcm {
namespace {

std::string testdata(const std::string& name) {
    return std::string(KORVANE_SOURCE_DIR) + "/internal/rtcm/testdata/" + name;
}

// The receiver's bytes: the file without its leading '#' comment lines.
std::vector<std::uint8_t> captureBytes(const std::string& name) {
    return testsupport::readCapture(testdata(name));
}

// Every frame of `bytes`, taken block by block as the read loop takes them.
std::vector<RTCMMessage> framesOf(const std::vector<std::uint8_t>& bytes) {
    Parser p;
    std::vector<RTCMMessage> out;
    std::span<const std::uint8_t> rest(bytes);
    while (!rest.empty()) {
        bool ready = false;
        rest = rest.subspan(p.Take(rest, ready));
        if (!ready) continue;
        for (auto r = p.Next(); r.complete || r.error; r = p.Next()) {
            if (r.message) out.push_back(std::move(*r.message));
        }
    }
    return out;
}

void expectSameObservations(const ObservationData& got, const ObservationData& want) {
    EXPECT_EQ(got.Time, want.Time);
    EXPECT_EQ(got.StationID, want.StationID);
    EXPECT_EQ(got.N, want.N);
    EXPECT_EQ(got.SatID, want.SatID);
    EXPECT_EQ(got.Code, want.Code);
    EXPECT_EQ(got.L, want.L);
    EXPECT_EQ(got.P, want.P);
    EXPECT_EQ(got.D, want.D);
    EXPECT_EQ(got.SNR, want.SNR);
    EXPECT_EQ(got.LLI, want.LLI);
}

void expectSameMsm(const MSMData& got, const MSMData& want) {
    EXPECT_EQ(got.Header.StationID, want.Header.StationID);
    EXPECT_EQ(got.Header.Epoch, want.Header.Epoch);
    EXPECT_EQ(got.Header.SatelliteMask, want.Header.SatelliteMask);
    EXPECT_EQ(got.Header.SignalMask, want.Header.SignalMask);
    EXPECT_EQ(got.Header.CellMask, want.Header.CellMask);
    EXPECT_EQ(got.Header.NumCells, want.Header.NumCells);
    EXPECT_EQ(got.Cells, want.Cells);
    ASSERT_EQ(got.Satellites.size(), want.Satellites.size());
    for (std::size_t i = 0; i < got.Satellites.size(); ++i) {
        const auto& g = got.Satellites[i];
        const auto& w = want.Satellites[i];
        EXPECT_EQ(std::tie(g.ID, g.RangeInteger, g.ExtendedInfo, g.RangeModulo, g.PhaseRangeRate),
                  std::tie(w.ID, w.RangeInteger, w.ExtendedInfo, w.RangeModulo, w.PhaseRangeRate));
    }
    ASSERT_EQ(got.Signals.size(), want.Signals.size());
    for (std::size_t i = 0; i < got.Signals.size(); ++i) {
        const auto& g = got.Signals[i];
        const auto& w = want.Signals[i];
        EXPECT_EQ(std::tie(g.Type, g.Code, g.Pseudorange, g.PhaseRange, g.PhaseRangeLockTime,
                           g.HalfCycleAmbiguity, g.CNR, g.PhaseRangeRate),
                  std::tie(w.Type, w.Code, w.Pseudorange, w.PhaseRange, w.PhaseRangeLockTime,
                           w.HalfCycleAmbiguity, w.CNR, w.PhaseRangeRate));
    }
}

TEST(RtcmRealCaptures, ReadLoopDecodingMatchesFreshDecodingOfEveryFrame) {
    struct Case {
        const char* file;
        // Frames per message number, as gpsd counts them in the same bytes.
        std::map<std::int64_t, int> frames;
    };
    const Case cases[] = {
        {"rtcm3.bndm.log",
         {{1004, 33}, {1006, 8}, {1008, 6}, {1012, 33}, {1013, 7}, {1029, 1}, {1033, 6}, {1230, 6}}},
        {"rtcm3.2.log",
         {{63, 13},
          {1007, 3},
          {1008, 3},
          {1019, 32},
          {1020, 24},
          {1033, 3},
          {1044, 1},
          {1045, 9},
          {1046, 9},
          {1077, 23},
          {1087, 24},
          {1097, 24},
          {1107, 24}}},
        {"ublox-zed-f9t-rtcm3.log",
         {{1005, 26}, {1077, 26}, {1087, 26}, {1097, 26}, {1127, 26}, {1230, 26}, {4072, 26}}},
    };
    // One decoder for all three streams, as on a link whose station changes its messages: records
    // of every kind follow each other in it.
    Decoder decoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto frames = framesOf(captureBytes(c.file));
        std::map<std::int64_t, int> counted;
        for (const auto& f : frames) ++counted[f.Type];
        EXPECT_EQ(counted, c.frames);

        for (std::size_t n = 0; n < frames.size(); ++n) {
            SCOPED_TRACE(n);
            RTCMMessage fresh = frames[n];
            RTCMMessage reused = frames[n];
            const auto want = DecodeRTCMMessage(&fresh);
            const auto got = decoder.Decode(reused);
            EXPECT_EQ(reused.Summary, fresh.Summary);
            ASSERT_EQ(got.has_value(), want.has_value());
            if (!want) {
                EXPECT_EQ(got.error().message(), want.error().message());
                continue;
            }
            const Decoded& record = decoder.record();
            ASSERT_EQ(record.index(), want->index());
            if (const auto* w = std::get_if<ObservationData>(&*want)) {
                expectSameObservations(std::get<ObservationData>(record), *w);
            } else if (const auto* w = std::get_if<MSMData>(&*want)) {
                expectSameMsm(std::get<MSMData>(record), *w);
            }
        }
    }
}

// gpsd prints the raw fields of each satellite: pseudorange without the whole light-milliseconds
// ("amb"), phase ranges as differences from it, CNR in dB-Hz.
TEST(RtcmRealCaptures, Gps1004AgreesWithGpsd) {
    std::vector<nlohmann::json> gpsd;
    std::ifstream chk(testdata("rtcm3.bndm.log.chk"));
    for (std::string line; std::getline(chk, line);) {
        auto j = nlohmann::json::parse(line);
        if (j["class"] == "RTCM3" && j["type"] == 1004) gpsd.push_back(std::move(j));
    }
    ASSERT_EQ(gpsd.size(), 33u);

    constexpr double kLightMs = 299792.458;             // m
    constexpr double kL1 = 1575420000.0 / 299792458.0;  // cycles per metre
    constexpr double kL2 = 1227600000.0 / 299792458.0;
    Decoder decoder;
    std::size_t k = 0;
    for (auto& msg : framesOf(captureBytes("rtcm3.bndm.log"))) {
        if (msg.Type != 1004) {
            (void)decoder.Decode(msg);  // other records come between, as on the link
            continue;
        }
        ASSERT_LT(k, gpsd.size());
        const auto& g = gpsd[k++];
        SCOPED_TRACE(g.dump());
        ASSERT_TRUE(decoder.Decode(msg));
        const auto& o = std::get<ObservationData>(decoder.record());
        EXPECT_EQ(o.StationID, g["station_id"].get<int>());
        ASSERT_TRUE(o.Time);
        using namespace std::chrono;
        const auto sinceGpsStart = duration_cast<milliseconds>(*o.Time - sys_days{January / 6 / 1980});
        EXPECT_EQ((sinceGpsStart % weeks{1}).count(), g["tow"].get<std::int64_t>());
        const auto& sats = g["satellites"];
        ASSERT_EQ(o.N, static_cast<std::int64_t>(sats.size()));
        for (std::size_t i = 0; i < sats.size(); ++i) {
            const auto& l1 = sats[i]["L1"];
            const auto& l2 = sats[i]["L2"];
            EXPECT_EQ(o.SatID[i], sats[i]["ident"].get<int>());
            const double p1 = l1["prange"].get<double>() + l1["amb"].get<double>() * kLightMs;
            EXPECT_NEAR(o.P[i][0], p1, 0.005);
            // gpsd reads the 14-bit L2-L1 pseudorange difference without its sign.
            double l2Diff = l2["prange"].get<double>();
            if (l2Diff >= 163.84) l2Diff -= 327.68;
            EXPECT_NEAR(o.P[i][1], p1 + l2Diff, 0.005);
            EXPECT_NEAR(o.L[i][0], (p1 + l1["delta"].get<double>()) * kL1, 0.005);
            EXPECT_NEAR(o.L[i][1], (p1 + l2["delta"].get<double>()) * kL2, 0.005);
            EXPECT_EQ(o.SNR[i][0], l1["CNR"].get<double>());
            EXPECT_EQ(o.SNR[i][1], l2["CNR"].get<double>());
            EXPECT_EQ(o.Code[i][0], l1["ind"].get<int>() == 1 ? 2 : 1);
            EXPECT_EQ(o.LLI[i][0], l1["lockt"].get<int>() != 0 ? 1 : 0);
            EXPECT_EQ(o.LLI[i][1], l2["lockt"].get<int>() != 0 ? 1 : 0);
        }
    }
    EXPECT_EQ(k, gpsd.size());
}

}  // namespace
}  // namespace korvane::rtcm
