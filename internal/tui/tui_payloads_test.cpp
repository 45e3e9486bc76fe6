/*
 * Checks the signal samples and device payloads, both from real frames and from hand-filled
 * records. The frame tests write an RTCM message, pass it bytewise through the parser and decode
 * it, so masks and scaled values arrive as the decoder delivers them. The hand-filled records
 * reach states that are awkward to frame, such as a cell mask that is too short or fewer values
 * than present cells. The GSV test starts from sentence text and ends at the JSON array.
 */
#include "internal/tui/tui_payloads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/nmea/sentences.h"
#include "internal/rtcm/parser.h"
#include "internal/rtcm/test_frame_writer.h"
#include "tests/sim/sim.h"

namespace korvane::tui {
namespace {

// Frames the payload, runs it through the framer and decodes it, as the read loop does.
rtcm::Decoded decodeFrame(const std::vector<std::uint8_t>& payload, std::int64_t* type = nullptr) {
    rtcm::Parser parser;
    std::optional<rtcm::RTCMMessage> msg;
    // The parser takes one byte at a time and hands over the message with the byte that completes
    // it, so the result is kept when that happens.
    for (std::uint8_t b : sim::rtcmFrame(payload)) {
        auto r = parser.Feed(b);
        if (r.complete) msg = std::move(r.message);
    }
    EXPECT_TRUE(msg.has_value());
    if (type) *type = msg->Type;
    auto decoded = rtcm::DecodeRTCMMessage(&*msg);
    EXPECT_TRUE(decoded) << msg->Summary;
    return *decoded;
}

// An MSM4 of GPS satellites 3 and 17 on signals 2 and 15, all four cells present.
std::vector<std::uint8_t> gpsMsm4(const std::vector<std::uint64_t>& cnr) {
    rtcm::testing::MsmFields m;
    m.type = 1074;
    // The strengths are given satellite by satellite: {45, 18, 50, 47} means 45 and 18 for
    // satellite 3 on signals 2 and 15, then 50 and 47 for satellite 17.
    m.sats = {{.id = 3}, {.id = 17}};
    m.signals = {2, 15};
    m.cellMask = {true, true, true, true};
    for (auto c : cnr) m.cells.push_back({.cnr = c});
    return rtcm::testing::msmWriter(m).bytes();
}

// The rows on both sides of each limit show the order of the steps: 99.99 passes the upper check
// and then rounds to 100, while 100 itself is refused.
TEST(NormalizeSNR, RoundsHalvesAwayAndRefusesOutOfRange) {
    struct Case {
        double in;
        std::optional<int> want;
    };
    const Case cases[] = {
        {19.4, std::nullopt},
        {19.5, 20},
        {44.5, 45},
        {99.6, 100},
        {99.99, 100},
        {100, std::nullopt},
        {0, std::nullopt},
        {-3, std::nullopt},
        {std::nan(""), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeSNR(c.in), c.want) << c.in;
}

TEST(DeviceRTCMSNRPayload, MSM4KeepsStrongSignalsOfTwoSatellites) {
    std::int64_t type = 0;
    auto decoded = decodeFrame(gpsMsm4({45, 18, 50, 47}), &type);
    ASSERT_EQ(type, 1074);
    auto payload = buildDeviceRTCMSNRPayload(type, decoded);
    ASSERT_TRUE(payload);
    // The value 18 is dropped, so satellite 3 keeps one signal and satellite 17 keeps two. Three
    // samples thus count two satellites in view, and signal 15 is written as "F".
    const auto want = nlohmann::json::parse(R"({
        "talker": "GP", "sats_in_view": 2, "source": "rtcm", "rtcm_type": 1074,
        "satellites": [
            {"talker": "GP", "prn": 3, "signal_id": "2", "snr": 45},
            {"talker": "GP", "prn": 17, "signal_id": "2", "snr": 50},
            {"talker": "GP", "prn": 17, "signal_id": "F", "snr": 47}]})");
    EXPECT_EQ(*payload, want);
}

TEST(DeviceRTCMSNRPayload, NoPayloadWithoutStrongSignalOrForOtherRecords) {
    // All four strengths lie below 20, so no sample is left and there is no payload, rather than
    // one with an empty list.
    auto weak = decodeFrame(gpsMsm4({10, 18, 19, 0}));
    EXPECT_FALSE(buildDeviceRTCMSNRPayload(1074, weak));
    // A station record carries no signals.
    EXPECT_FALSE(buildDeviceRTCMSNRPayload(1005, rtcm::Decoded{rtcm::StationCoordinates{}}));
}

// The same one-cell message is built under seven system numbers, so only the system can decide
// whether a sample comes out.
TEST(MSMSNRSamples, SystemsWithoutATalkerGiveNothing) {
    rtcm::MSMData msm;
    msm.Header.SatelliteMask = std::uint64_t{1} << 63;  // satellite 1
    msm.Header.SignalMask = std::uint32_t{1} << 31;     // signal 1
    msm.Header.NumSatellites = msm.Header.NumSignals = msm.Header.NumCells = 1;
    msm.Header.CellMask = {0x01};
    msm.Signals = {{.CNR = 40}};
    for (std::int64_t gnss : {0, 1, 2, 3, 4, 5, 6}) {
        msm.Header.GNSSID = gnss;
        const bool shown = gnss != 3 && gnss != 6;  // SBAS and NavIC have no place on the pages
        EXPECT_EQ(buildMSMSNRSamples(msm).size(), shown ? 1u : 0u) << gnss;
    }
}

// Cell 1 is absent and uses no value, so the second value, 31, belongs to satellite 2 and not to
// signal 2 of satellite 1.
TEST(MSMSNRSamples, AbsentCellsAreSkippedAndShortValuesStopTheWalk) {
    rtcm::MSMData msm;
    msm.Header.GNSSID = 2;
    msm.Header.SatelliteMask = (std::uint64_t{1} << 63) | (std::uint64_t{1} << 62);  // 1 and 2
    msm.Header.SignalMask = (std::uint32_t{1} << 31) | (std::uint32_t{1} << 30);     // 1 and 2
    msm.Header.NumSatellites = msm.Header.NumSignals = 2;
    msm.Header.NumCells = 3;
    msm.Header.CellMask = {0b1101};  // cells 0, 2, 3: satellite 1 signal 1, satellite 2 signals 1, 2
    msm.Signals = {{.CNR = 30}, {.CNR = 31}, {.CNR = 32}};
    // Bits are read from the low end: 0b1101 has bits 0, 2 and 3 set.
    EXPECT_EQ(buildMSMSNRSamples(msm),
              (std::vector<SNRSample>{{"GA", 1, "1", 30}, {"GA", 2, "1", 31}, {"GA", 2, "2", 32}}));
    msm.Signals.pop_back();  // fewer values than present cells: what was built so far
    EXPECT_EQ(buildMSMSNRSamples(msm), (std::vector<SNRSample>{{"GA", 1, "1", 30}, {"GA", 2, "1", 31}}));
    msm.Header.CellMask.clear();  // a cell beyond the stored mask is absent
    EXPECT_TRUE(buildMSMSNRSamples(msm).empty());
}

// The label comes from the first satellite alone: with 41 first, satellite 5 is also labelled
// "GL", and with 5 first the label is "GP".
TEST(LegacySNRSamples, TalkerFollowsTheFirstSatellite) {
    rtcm::ObservationData obs;
    obs.SatID = {41, 5};
    // 19.0 and 0 fall below the limit, which leaves one signal for each satellite.
    obs.SNR = {{45.2, 19.0}, {30.0, 0}};
    EXPECT_EQ(buildLegacySNRSamples(obs), (std::vector<SNRSample>{{"GL", 41, "1", 45}, {"GL", 5, "1", 30}}));
    obs.SatID = {5, 41};
    EXPECT_EQ(buildLegacySNRSamples(obs).front().talker, "GP");
    // Satellites without strength rows give an empty list.
    obs.SNR.clear();
    EXPECT_TRUE(buildLegacySNRSamples(obs).empty());
}

TEST(LegacySNRSamples, Decoded1004GivesAPayload) {
    // The fields hold quarter units, so 180 stands for 45 dB-Hz and 152 for 38.
    rtcm::testing::Obs1004 o{.id = 12, .l1Cnr = 4 * 45, .l2Cnr = 4 * 38};  // 0.25 dB-Hz units
    std::int64_t type = 0;
    auto decoded = decodeFrame(rtcm::testing::msg1004(0, 1000, {o}).bytes(), &type);
    auto payload = buildDeviceRTCMSNRPayload(type, decoded);
    ASSERT_TRUE(payload);
    EXPECT_EQ((*payload)["talker"], "GP");
    // Two signals of one satellite give two samples but count as one satellite in view.
    EXPECT_EQ((*payload)["sats_in_view"], 1);
    EXPECT_EQ((*payload)["satellites"].size(), 2u);
    EXPECT_EQ((*payload)["satellites"][1]["signal_id"], "2");
}

TEST(GSVSatSamples, KeepsSatellitesOfAtLeast20) {
    // The four satellites have strengths 00, 19, 20 and an empty field. Only 20 reaches the limit,
    // so the array holds satellite 03 alone.
    const std::string s =
        sim::nmeaSentence("GPGSV,1,1,04,01,40,083,00,02,17,308,19,03,07,344,20,G4,13,152,,1");
    auto gsv = nmea::ParseGSV(s.substr(0, s.size() - 2));
    ASSERT_TRUE(gsv) << gsv.error().message();
    ASSERT_EQ(gsv->Satellites.size(), 4u);
    // The id keeps its leading zero as text, while prn is the number 3.
    const auto got = buildGSVSatSamples(gsv->Satellites, "GP", gsv->SignalID);
    EXPECT_EQ(got, nlohmann::json::parse(
                       R"([{"id":"03","prn":3,"elevation":7,"azimuth":344,"snr":20,"signal_id":"1"}])"));
    // A satellite id that is not a number gives prn 0.
    std::vector<nmea::GSVSat> odd{{.ID = "G4", .Elevation = 1, .Azimuth = 2, .SNR = 33}};
    EXPECT_EQ(buildGSVSatSamples(odd, "GP", "")[0]["prn"], 0);
}

}  // namespace
}  // namespace korvane::tui
