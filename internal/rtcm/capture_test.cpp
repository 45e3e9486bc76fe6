// Real stations' streams (gpsd's test captures in testdata/, BSD terms in testdata/COPYING), decoded
// the way the receiver read loop decodes them: the frames found against gpsd's count of the same
// bytes, the 1004 observations against gpsd's reading of them (rtcm3.bndm.log.chk), the SSR orbit,
// clock and code-bias corrections of a caster against the decoding that gpsd's test data keeps beside
// that stream (rtcm3-1.dcd, made by another decoder), and every record and summary of the one reused Decoder
// against a fresh decoding of the same frame.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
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

// The path starts from KORVANE_SOURCE_DIR, a string macro that the build must define, so the
// captures are read from the source tree and need not be copied beside the test binary.
std::string testdata(const std::string& name) {
    return std::string(KORVANE_SOURCE_DIR) + "/internal/rtcm/testdata/" + name;
}

// The receiver's bytes: the file without its leading '#' comment lines.
std::vector<std::uint8_t> captureBytes(const std::string& name) {
    // The '#' lines have to go before framing: left in, they would reach the parser as if they
    // were received bytes.
    return testsupport::readCapture(testdata(name));
}

// Every frame of `bytes`, taken block by block as the read loop takes them.
std::vector<RTCMMessage> framesOf(const std::vector<std::uint8_t>& bytes) {
    Parser p;
    std::vector<RTCMMessage> out;
    std::span<const std::uint8_t> rest(bytes);
    while (!rest.empty()) {
        bool ready = false;
        // Take returns how many bytes it used, and exactly those are dropped from the front of the
        // span. The loop ends when nothing is left, so it counts on Take to make progress; one
        // parser serves the whole capture, which lets a frame run across two blocks.
        rest = rest.subspan(p.Take(rest, ready));
        if (!ready) continue;
        // Next is drained until it reports neither a complete frame nor an error. An error alone
        // does not end the loop, so the frames behind a rejected one are still collected, and the
        // message is tested before it is moved out because a result may carry none.
        for (auto r = p.Next(); r.complete || r.error; r = p.Next()) {
            if (r.message) out.push_back(std::move(*r.message));
        }
    }
    return out;
}

// Both sides come from the same decoding code run on the same bytes, so floating-point fields are
// compared exactly, without a tolerance. EXPECT rather than ASSERT lets one failure list all the
// differing fields.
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
    // The size check guards the indexing of want in the loop below. A failed ASSERT leaves only
    // this helper, not the test that called it, so later frames are still compared.
    ASSERT_EQ(got.Satellites.size(), want.Satellites.size());
    for (std::size_t i = 0; i < got.Satellites.size(); ++i) {
        const auto& g = got.Satellites[i];
        const auto& w = want.Satellites[i];
        // std::tie compares the fields through references, without copying them. A mismatch prints
        // both tuples in full, so the differing field has to be picked out by its position.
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

// Shared by the two expectSameSsr overloads. A field added to SSRHeader has to be added to both
// tuples, in the same position, or a difference in it goes unnoticed.
void expectSameSsrHeader(const SSRHeader& g, const SSRHeader& w) {
    EXPECT_EQ(std::tie(g.MessageType, g.GNSSID, g.Epoch, g.UpdateInterval, g.MultipleMessage,
                       g.SatelliteReferenceDatum, g.IODSSRIndicator, g.SSRProviderID, g.SolutionID,
                       g.NumSatellites, g.SatelliteMask),
              std::tie(w.MessageType, w.GNSSID, w.Epoch, w.UpdateInterval, w.MultipleMessage,
                       w.SatelliteReferenceDatum, w.IODSSRIndicator, w.SSRProviderID, w.SolutionID,
                       w.NumSatellites, w.SatelliteMask));
}

void expectSameSsr(const SSROrbitClockCorrection& got, const SSROrbitClockCorrection& want) {
    expectSameSsrHeader(got.Header, want.Header);
    ASSERT_EQ(got.OrbitCorrections.size(), want.OrbitCorrections.size());
    ASSERT_EQ(got.ClockCorrections.size(), want.ClockCorrections.size());
    // One index walks the orbit and the clock list together, since entry i of one belongs with
    // entry i of the other; both lists are expected to be equally long.
    for (std::size_t i = 0; i < got.OrbitCorrections.size(); ++i) {
        const auto& g = got.OrbitCorrections[i];
        const auto& w = want.OrbitCorrections[i];
        EXPECT_EQ(std::tie(g.SatID, g.IODE, g.DeltaRadial, g.DeltaAlongTrack, g.DeltaCrossTrack,
                           g.DotDeltaRadial, g.DotDeltaAlongTrack, g.DotDeltaCrossTrack),
                  std::tie(w.SatID, w.IODE, w.DeltaRadial, w.DeltaAlongTrack, w.DeltaCrossTrack,
                           w.DotDeltaRadial, w.DotDeltaAlongTrack, w.DotDeltaCrossTrack));
        const auto& gc = got.ClockCorrections[i];
        const auto& wc = want.ClockCorrections[i];
        EXPECT_EQ(
            std::tie(gc.SatID, gc.DeltaClockC0, gc.DeltaClockC1, gc.DeltaClockC2, gc.HighRateClock, gc.URA),
            std::tie(wc.SatID, wc.DeltaClockC0, wc.DeltaClockC1, wc.DeltaClockC2, wc.HighRateClock, wc.URA));
    }
}

void expectSameSsr(const SSRCodeBiasCorrection& got, const SSRCodeBiasCorrection& want) {
    expectSameSsrHeader(got.Header, want.Header);
    ASSERT_EQ(got.CodeBiases.size(), want.CodeBiases.size());
    for (std::size_t i = 0; i < got.CodeBiases.size(); ++i) {
        const auto& g = got.CodeBiases[i];
        const auto& w = want.CodeBiases[i];
        EXPECT_EQ(std::tie(g.SatID, g.NumBiases, g.SignalIDs, g.CodeBiases),
                  std::tie(w.SatID, w.NumBiases, w.SignalIDs, w.CodeBiases));
    }
}

TEST(RtcmRealCaptures, ReadLoopDecodingMatchesFreshDecodingOfEveryFrame) {
    // One capture file and the exact frame counts expected from it.
    struct Case {
        const char* file;
        // Frames per message number, as gpsd counts them in the same bytes.
        std::map<std::int64_t, int> frames;
    };
    // The counts include numbers that have no route in decode.cpp, such as 63, 1013, 1107, 1230
    // and 4072. Those frames are framed and counted like the others, then take the error branch of
    // the loop below. The first capture, for example, adds up to 33+8+6+33+7+1+6+6 = 100 frames.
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
        {"rtcm3-1.log", {{1059, 34}, {1060, 33}}},
        {"rtcm3-2.log", {{1004, 83}, {1006, 8}, {1008, 8}, {1012, 84}, {1013, 8}, {1033, 8}}},
        {"rtcm3-3.log", {{1004, 166}, {1006, 17}, {1008, 17}}},
    };
    // One decoder for all the streams, as on a link whose station changes its messages: records
    // of every kind follow each other in it.
    Decoder decoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto frames = framesOf(captureBytes(c.file));
        // The whole map is compared, so a frame of a number that the table does not list fails the
        // test just as a missing frame does.
        std::map<std::int64_t, int> counted;
        for (const auto& f : frames) ++counted[f.Type];
        EXPECT_EQ(counted, c.frames);

        for (std::size_t n = 0; n < frames.size(); ++n) {
            SCOPED_TRACE(n);
            // Two copies are needed because each decoding rewrites the Summary of the message it
            // is given; with a single copy the second call would overwrite the text of the first.
            RTCMMessage fresh = frames[n];
            RTCMMessage reused = frames[n];
            // The reference decoding starts from a new Decoded each time, while the shared decoder
            // fills storage kept from earlier frames. A list entry or field left over from an
            // earlier message therefore shows as a difference between the two.
            const auto want = DecodeRTCMMessage(&fresh);
            const auto got = decoder.Decode(reused);
            // Compared before the outcome is looked at, because both calls rewrite the summary
            // even when decoding fails.
            EXPECT_EQ(reused.Summary, fresh.Summary);
            ASSERT_EQ(got.has_value(), want.has_value());
            // After a failure record() holds nothing that belongs to this frame, so only the error
            // texts are compared.
            if (!want) {
                EXPECT_EQ(got.error().message(), want.error().message());
                continue;
            }
            const Decoded& record = decoder.record();
            // Equal variant indexes are what keep the std::get calls below from throwing. Kinds
            // without a branch there, such as station coordinates and ephemerides, are compared by
            // kind and summary only.
            ASSERT_EQ(record.index(), want->index());
            if (const auto* w = std::get_if<ObservationData>(&*want)) {
                expectSameObservations(std::get<ObservationData>(record), *w);
            } else if (const auto* w = std::get_if<MSMData>(&*want)) {
                expectSameMsm(std::get<MSMData>(record), *w);
            } else if (const auto* w = std::get_if<SSROrbitClockCorrection>(&*want)) {
                expectSameSsr(std::get<SSROrbitClockCorrection>(record), *w);
            } else if (const auto* w = std::get_if<SSRCodeBiasCorrection>(&*want)) {
                expectSameSsr(std::get<SSRCodeBiasCorrection>(record), *w);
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
        // The non-const operator[] yields null for a missing key, so objects of other classes are
        // passed over without an error. Stream order is kept, which is what later pairs the k-th
        // object with the k-th 1004 frame.
        if (j["class"] == "RTCM3" && j["type"] == 1004) gpsd.push_back(std::move(j));
    }
    ASSERT_EQ(gpsd.size(), 33u);

    // The distance light travels in one millisecond: 299792458 / 1000.
    constexpr double kLightMs = 299792.458;             // m
    // Frequency divided by the speed of light: about 5.255 cycles per metre on L1 and 4.095 on L2.
    constexpr double kL1 = 1575420000.0 / 299792458.0;  // cycles per metre
    constexpr double kL2 = 1227600000.0 / 299792458.0;
    Decoder decoder;
    std::size_t k = 0;
    for (auto& msg : framesOf(captureBytes("rtcm3.bndm.log"))) {
        if (msg.Type != 1004) {
            (void)decoder.Decode(msg);  // other records come between, as on the link
            continue;
        }
        // Stops before gpsd is indexed past its end if the framing gives more 1004 messages than
        // gpsd does; too few are caught after the loop.
        ASSERT_LT(k, gpsd.size());
        const auto& g = gpsd[k++];
        SCOPED_TRACE(g.dump());
        ASSERT_TRUE(decoder.Decode(msg));
        const auto& o = std::get<ObservationData>(decoder.record());
        EXPECT_EQ(o.StationID, g["station_id"].get<int>());
        ASSERT_TRUE(o.Time);
        using namespace std::chrono;
        // 6 January 1980 was a Sunday and the start of GPS time, so the remainder modulo one week
        // is the time of week in milliseconds. No leap seconds are taken off, so o.Time has to
        // stay on the GPS scale. The week number itself is not compared.
        const auto sinceGpsStart = duration_cast<milliseconds>(*o.Time - sys_days{January / 6 / 1980});
        EXPECT_EQ((sinceGpsStart % weeks{1}).count(), g["tow"].get<std::int64_t>());
        const auto& sats = g["satellites"];
        ASSERT_EQ(o.N, static_cast<std::int64_t>(sats.size()));
        for (std::size_t i = 0; i < sats.size(); ++i) {
            const auto& l1 = sats[i]["L1"];
            const auto& l2 = sats[i]["L2"];
            EXPECT_EQ(o.SatID[i], sats[i]["ident"].get<int>());
            // For example, prange 100.0 and amb 75 give 100.0 + 75 * 299792.458 = 22484534.35 m.
            const double p1 = l1["prange"].get<double>() + l1["amb"].get<double>() * kLightMs;
            EXPECT_NEAR(o.P[i][0], p1, 0.005);
            // gpsd reads the 14-bit L2-L1 pseudorange difference without its sign.
            double l2Diff = l2["prange"].get<double>();
            // 14 bits spread over 327.68 m make steps of 0.02 m, and the upper half of the range
            // stands for negative values: 327.00 read without sign is -0.68 m. The 0.005
            // tolerances on pseudoranges are a quarter of such a step, so being off by one step
            // fails.
            if (l2Diff >= 163.84) l2Diff -= 327.68;
            EXPECT_NEAR(o.P[i][1], p1 + l2Diff, 0.005);
            // Both phase differences are relative to the L1 pseudorange, so the L2 line below also
            // starts from p1 and not from the L2 pseudorange. The sum is in metres and is scaled
            // to cycles.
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

// The decoding of rtcm3-1.log that gpsd's test data keeps beside it (rtcm3-1.dcd), frame by frame. It
// was made with a decoder other than gpsd's, which gives these SSR fields only as raw bytes.
struct DcdSatellite {
    // One type serves both messages: a 1060 satellite fills the orbit and clock numbers and leaves
    // biases empty, a 1059 satellite fills only sv and biases.
    int sv = 0, iod = 0;
    double radial = 0, along = 0, cross = 0, dotRadial = 0, dotAlong = 0, dotCross = 0;
    double c0 = 0, c1 = 0, c2 = 0;
    std::vector<std::pair<int, double>> biases;  // (signal and tracking mode, bias in m)
};
// Filled step by step by readDcd; satellites is the count that the text announces, sv the entries
// actually read, and the test requires the two to agree.
struct DcdFrame {
    int type = 0;
    long tow = 0;
    int interval = 0;   // the update-interval code
    bool more = false;  // "Multiple Messages=more"
    int datum = -1;     // -1 where the message has no datum field
    int satellites = 0;
    std::vector<DcdSatellite> sv;
};

std::vector<DcdFrame> readDcd(const std::string& path) {
    std::vector<DcdFrame> out;
    std::ifstream in(path);
    // Each line is matched against the known patterns in turn. A type line opens a frame, a
    // satellite line opens a satellite in the last frame, and value lines go to the last
    // satellite, so the order of the lines carries the structure. Lines that match nothing are
    // skipped, and a file that cannot be opened gives an empty list.
    for (std::string line; std::getline(in, line);) {
        const char* l = line.c_str();
        int type = 0;
        // %*[^)] skips the text in parentheses without storing it, and suppressed conversions are
        // not counted, so a full match returns 1.
        if (line.starts_with("RTCM3 (") && std::sscanf(l, "RTCM3 (%*[^)]) Type %d:", &type) == 1) {
            out.push_back({});
            out.back().type = type;
            continue;
        }
        if (out.empty()) continue;
        DcdFrame& f = out.back();
        char more[16] = {};
        // The suppressed %*d is not counted, hence 3: time of week, interval code and word. The
        // width 15 leaves room for the terminating zero in more[16].
        if (std::sscanf(l, " tow=%lds, interval=%*ds (%d), Multiple Messages=%15[a-z]", &f.tow, &f.interval,
                        more) == 3) {
            f.more = std::string(more) != "last";
            // Lines without a datum keep the preset -1, which the test expects for 1059.
            if (const auto at = line.find("Datum="); at != std::string::npos) {
                std::sscanf(l + line.find('(', at), "(%d)", &f.datum);
            }
            std::sscanf(l + line.find("Satellites="), "Satellites=%d", &f.satellites);
            continue;
        }
        // The first pattern fits orbit lines and the second code-bias lines. On a code-bias line
        // the first stops after SV, and the second then reads the number again. count only
        // completes the match; the biases are counted from the lines that follow.
        DcdSatellite s;
        int count = 0;
        if (std::sscanf(l, " SV=%d, IOD=%d, Radial=%lfm, Along-Track=%lfm, Cross-Track=%lfm", &s.sv, &s.iod,
                        &s.radial, &s.along, &s.cross) == 5 ||
            std::sscanf(l, " SV=%d, Code Biases=%d", &s.sv, &count) == 2) {
            f.sv.push_back(s);
            continue;
        }
        // Keeps back() valid for frames that have no satellite yet.
        if (f.sv.empty()) continue;
        DcdSatellite& sat = f.sv.back();
        // A clock line fails the first pattern at the literal "Dot", before any conversion, so
        // trying it there leaves the satellite's fields untouched.
        if (std::sscanf(l, " Dot Radial=%lfm/s, Dot Along-Track=%lfm/s, Dot Cross-Track=%lfm/s",
                        &sat.dotRadial, &sat.dotAlong, &sat.dotCross) == 3 ||
            std::sscanf(l, " Delta Clock C0=%lfm, C1=%lfm/s, C2=%lfm/s2", &sat.c0, &sat.c1, &sat.c2) == 3) {
            continue;
        }
        double bias = 0;
        if (std::sscanf(l, " bias=%lfm", &bias) == 1) {
            // The signal's code is the number in the last parentheses.
            int mode = -1;
            std::sscanf(l + line.rfind('('), "(%d)", &mode);
            sat.biases.emplace_back(mode, bias);
        }
    }
    return out;
}

// The reference decoding prints metres to 4 decimals, m/s to 6, m/s^2 to 8 and code biases to 2: ours
// must round to its figures.
TEST(RtcmRealCaptures, SsrOrbitClockAndCodeBiasAgreeWithTheReferenceDecoding) {
    const auto reference = readDcd(testdata("rtcm3-1.dcd"));
    // 34 code-bias frames and 33 orbit and clock frames, the counts that the first test expects
    // for this capture.
    ASSERT_EQ(reference.size(), 67u);
    const auto frames = framesOf(captureBytes("rtcm3-1.log"));
    ASSERT_EQ(frames.size(), reference.size());
    Decoder decoder;
    int satellites = 0, biases = 0;
    for (std::size_t n = 0; n < frames.size(); ++n) {
        SCOPED_TRACE(n);
        const DcdFrame& g = reference[n];
        RTCMMessage msg = frames[n];
        ASSERT_EQ(msg.Type, g.type);
        const auto st = decoder.Decode(msg);
        ASSERT_TRUE(st) << st.error().message();
        // Time of day from time of week: 266430 % 86400 = 7230, which prints as 02:00:30.00.
        const auto seconds = g.tow % 86400;
        const std::string time =
            fmt::format("{:02d}:{:02d}:{:02d}.00", seconds / 3600, seconds / 60 % 60, seconds % 60);
        EXPECT_EQ(
            msg.Summary,
            fmt::format("RTCM {}({:03d}): {} {}, sync={}", g.type, msg.Length, time,
                        g.type == 1059 ? "SSR Code Bias" : "SSR Orbit and Clock Correction", g.more ? 1 : 0));

        // Both arms are const lvalues of the same type, so h refers into the decoder's record
        // without a copy. It stays valid only until the next Decode call.
        const SSRHeader& h = g.type == 1059 ? std::get<SSRCodeBiasCorrection>(decoder.record()).Header
                                            : std::get<SSROrbitClockCorrection>(decoder.record()).Header;
        EXPECT_EQ(h.GNSSID, 0);
        EXPECT_EQ(h.Epoch, static_cast<std::uint32_t>(g.tow));
        EXPECT_EQ(h.UpdateInterval, g.interval);
        EXPECT_EQ(h.MultipleMessage, g.more);
        EXPECT_EQ(h.SatelliteReferenceDatum, g.datum == 1);
        ASSERT_EQ(h.NumSatellites, g.satellites);
        ASSERT_EQ(g.sv.size(), static_cast<std::size_t>(g.satellites));
        std::uint64_t mask = 0;
        // Satellite n is bit n-1, so satellites 1 and 3 give binary 101 = 5. The 64-bit one keeps
        // the shift defined for numbers above 32.
        for (const auto& s : g.sv) mask |= std::uint64_t{1} << (s.sv - 1);
        EXPECT_EQ(h.SatelliteMask, mask);

        if (g.type == 1060) {
            EXPECT_EQ(g.datum, 0);
            const auto& r = std::get<SSROrbitClockCorrection>(decoder.record());
            // Entries are paired by position, so the decoder has to list satellites in the order
            // of the reference text; the SatID checks show when it does not.
            for (std::size_t i = 0; i < g.sv.size(); ++i) {
                const DcdSatellite& w = g.sv[i];
                const SSROrbitCorrection& o = r.OrbitCorrections[i];
                const SSRClockCorrection& c = r.ClockCorrections[i];
                SCOPED_TRACE(w.sv);
                EXPECT_EQ(o.SatID, w.sv);
                EXPECT_EQ(c.SatID, w.sv);
                EXPECT_EQ(o.IODE, w.iod);
                // Half a unit of the last printed decimal, plus a little for floating-point error:
                // 0.12345 may be printed as 0.1234 or 0.1235, both 0.00005 away. The rates and the
                // C2 term use the same rule with 6 and 8 decimals.
                EXPECT_NEAR(o.DeltaRadial, w.radial, 0.5e-4 + 1e-9);
                EXPECT_NEAR(o.DeltaAlongTrack, w.along, 0.5e-4 + 1e-9);
                EXPECT_NEAR(o.DeltaCrossTrack, w.cross, 0.5e-4 + 1e-9);
                EXPECT_NEAR(o.DotDeltaRadial, w.dotRadial, 0.5e-6 + 1e-12);
                EXPECT_NEAR(o.DotDeltaAlongTrack, w.dotAlong, 0.5e-6 + 1e-12);
                EXPECT_NEAR(o.DotDeltaCrossTrack, w.dotCross, 0.5e-6 + 1e-12);
                EXPECT_NEAR(c.DeltaClockC0, w.c0, 0.5e-4 + 1e-9);
                EXPECT_NEAR(c.DeltaClockC1, w.c1, 0.5e-6 + 1e-12);
                EXPECT_NEAR(c.DeltaClockC2, w.c2, 0.5e-8 + 1e-14);
                ++satellites;
            }
        } else {
            EXPECT_EQ(g.datum, -1);
            const auto& r = std::get<SSRCodeBiasCorrection>(decoder.record());
            for (std::size_t i = 0; i < g.sv.size(); ++i) {
                const DcdSatellite& w = g.sv[i];
                const SSRCodeBias& b = r.CodeBiases[i];
                SCOPED_TRACE(w.sv);
                EXPECT_EQ(b.SatID, w.sv);
                // Guards the indexing of the reference biases below; a bias line lost in reading
                // fails here.
                ASSERT_EQ(b.NumBiases, static_cast<int>(w.biases.size()));
                for (std::size_t k = 0; k < w.biases.size(); ++k) {
                    EXPECT_EQ(b.SignalIDs[k], w.biases[k].first);
                    EXPECT_NEAR(b.CodeBiases[k], w.biases[k].second, 0.005 + 1e-9);
                    ++biases;
                }
            }
        }
    }
    // What the comparison covered, so that a reading of the decoding that lost lines shows.
    EXPECT_EQ(satellites, 33 * 31);
    // 34 frames of 31 satellites with 3 biases each, 3162 in all; the orbit and clock side covers
    // 33 * 31 = 1023 satellites.
    EXPECT_EQ(biases, 34 * 31 * 3);
}

}  // namespace
}  // namespace korvane::rtcm
