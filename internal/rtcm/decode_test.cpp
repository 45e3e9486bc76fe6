/*
 * Checks message decoding on built and quoted frames, pinning both the one-line summary text and
 * the typed record that comes out. The test_support writers build payloads bit by bit; these are
 * framed, parsed back into an RTCMMessage and handed to DecodeRTCMMessage, which returns a record
 * or an error and writes Summary into the message itself. Many tests go through the local decode
 * helper, which gathers summary, success flag and error text from one call. The last test instead
 * streams frames through one long-lived Parser and Decoder and compares each result with a fresh
 * decoding, so that leftovers in reused storage show up.
 */
#include "internal/rtcm/decode.h"

#include <gtest/gtest.h>

#include <tuple>

#include "internal/rtcm/errors.h"
#include "internal/rtcm/test_support.h"

namespace korvane::rtcm {
namespace {

using testing::BitWriter;
using testing::MsmFields;
using testing::msmWriter;
using testing::parseFrame;

// A payload of `length` bytes that starts with the message number.
RTCMMessage messageOfLength(int type, std::size_t length) {
    // The 12-bit number fills the first byte and a half; resize pads the rest with zero bytes, so
    // counts and masks in the body read as 0. A length below 2 would cut into the number itself.
    BitWriter w;
    w.u(type, 12);
    auto payload = w.bytes();
    payload.resize(length);
    return parseFrame(testing::frame(payload));
}

// Outcome of one decoding, copied out of the message and the result. The trailing underscore keeps
// the name apart from Decoded, the variant that holds the decoded record.
struct Decoded_ {
    std::string summary;
    bool ok;
    std::string error;
};

// Takes the message by value because decoding writes Summary into it. The caller's message stays
// as parsed, so a test can decode the same one twice. The error text is empty on success.
Decoded_ decode(RTCMMessage msg) {
    auto r = DecodeRTCMMessage(&msg);
    return {msg.Summary, r.has_value(), r ? "" : r.error().message()};
}

// Nine satellites (3, 6, ... 27) times two signals give 18 mask bits, and since each is set there
// must be exactly 18 cells. The epoch is milliseconds of the week: 302400123 is three days plus
// 43200.123 s, hence 12:00:00.12 in the summary.
MsmFields gpsMsm7NineSats() {
    MsmFields m;
    m.type = 1077;
    m.epoch = 302400123;
    m.multiple = true;
    for (int s = 1; s <= 9; ++s) m.sats.push_back({s * 3, 70, 0, 100, 0});
    m.signals = {2, 10};  // 1C, 2W
    m.cellMask.assign(18, true);
    m.cells.assign(18, testing::MsmCell{1, 1, 1, false, 720, 1});
    return m;
}

TEST(RtcmSummary, ExamplesFromTheMessageLine) {
    // GPS MSM7, cut to 231 payload bytes (inside the signal data, which is not an error).
    auto msm = msmWriter(gpsMsm7NineSats()).bytes();
    // Makes sure the resize below really cuts the payload. On a shorter one it would append zeros
    // and the truncated case would go untested.
    ASSERT_GT(msm.size(), 231u);
    msm.resize(231);
    EXPECT_EQ(decode(parseFrame(testing::frame(msm))).summary,
              "RTCM 1077(231): 12:00:00.12 GPS MSM7, Sats=9, Cells=18, L1C(1C) L2W(2W), sync=1");

    // Coordinates are earth-centred and in units of 0.1 mm, so x is -3948916.6410 m. The summary
    // shows them converted to latitude, longitude and height.
    testing::StationFields st;
    st.station = 2003;
    st.x = -39489166410;
    st.y = 34178301481;
    st.z = 36491039186;
    EXPECT_EQ(decode(parseFrame(testing::stationWriter(st))).summary,
              "RTCM 1005(019): Station 2003, Lat=35.12345678, Lon=139.12345678, Alt=45.123");

    EXPECT_EQ(decode(parseFrame(testing::msg1019({}))).summary, "RTCM 1019(061): GPS Ephemeris");

    // A number with neither decoder nor description still gets a summary, with dashes for the
    // time, and the error text names the type.
    const auto unsupported = decode(messageOfLength(1230, 8));
    EXPECT_EQ(unsupported.summary, "RTCM 1230(008): --:--:--.-- Unknown (1230)");
    EXPECT_EQ(unsupported.error, "unsupported RTCM message type: type 1230");
}

// Failures here come from numbers that cannot be decoded, not from damaged bodies. The error is
// matched by identity with base::is, which has to work although the message text carries the type
// as a suffix.
TEST(RtcmSummary, UnsupportedAndUndecodedNumbers) {
    RTCMMessage m = messageOfLength(1230, 8);
    auto r = DecodeRTCMMessage(&m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), ErrUnsupportedMessageType));

    // Two bytes would be enough for a 12-bit number (0x123 = 291), yet the parser reports -1 for
    // this payload. The decoder must then treat -1 like any other unsupported type.
    RTCMMessage shortOne = parseFrame(testing::frame(std::vector<std::uint8_t>{0x12, 0x34}));
    ASSERT_EQ(shortOne.Type, -1);
    EXPECT_EQ(decode(shortOne).summary, "RTCM -1(002): --:--:--.-- Unknown (-1)");
    EXPECT_EQ(decode(shortOne).error, "unsupported RTCM message type: type -1");

    // Both numbers have a description but decoding them fails, so the summary is built from the
    // description alone. The time placeholder depends on the type: 1044 prints none, 1045 prints
    // dashes.
    const auto qzss = decode(messageOfLength(1044, 60));
    EXPECT_FALSE(qzss.ok);
    EXPECT_EQ(qzss.summary, "RTCM 1044(060): QZSS Ephemeris");
    const auto fnav = decode(messageOfLength(1045, 62));
    EXPECT_FALSE(fnav.ok);
    EXPECT_EQ(fnav.summary, "RTCM 1045(062): --:--:--.-- Galileo F/NAV Ephemeris");

    EXPECT_EQ(DecodeRTCMMessage(nullptr).error().message(), "nil message");

    // Lengths of 1000 bytes and more print four digits.
    EXPECT_EQ(decode(messageOfLength(4000, 1023)).summary, "RTCM 4000(1023): --:--:--.-- Unknown (4000)");
}

// When a decoder fails, the summary falls back to number, length and description. Fields that were
// read before the failure must not leak into it.
TEST(RtcmSummary, DecoderFailuresKeepThePlainSummary) {
    MsmFields fields;
    fields.type = 1074;
    for (int s = 1; s <= 5; ++s) fields.sats.push_back({s});
    fields.signals = {2, 3, 4, 8, 9, 10};
    fields.cellMask.assign(30, true);
    fields.cells.resize(30);
    auto payload = msmWriter(fields).bytes();
    // 24 bytes are 192 bits, while the MSM header with its 5 x 6 = 30 mask bits needs 169 + 30 =
    // 199. The cut therefore falls inside the cell mask, which is an error, unlike a cut inside
    // the signal data.
    payload.resize(24);
    const auto cut = decode(parseFrame(testing::frame(payload)));
    EXPECT_FALSE(cut.ok);
    EXPECT_EQ(cut.summary, "RTCM 1074(024): --:--:--.-- GPS MSM4");

    // Number and station ID alone make 24 bits, so the type is known but the coordinates are
    // absent. 1005 and 1006 differ in the fallback too: only the second of them prints the time
    // placeholder.
    const auto shortStation = decode(parseFrame(BitWriter().u(1005, 12).u(1, 12)));
    EXPECT_EQ(shortStation.summary, "RTCM 1005(003): Station Coordinates XYZ");
    const auto shortStationH = decode(parseFrame(BitWriter().u(1006, 12).u(1, 12)));
    EXPECT_EQ(shortStationH.summary, "RTCM 1006(003): --:--:--.-- Station Coordinates XYZ with Height");

    // The header itself is complete, and the same 8 bytes with the default count decode with a
    // time in SsrTimeAndSync. Announcing one satellite without sending it fails the whole message,
    // so even the readable time is dropped.
    testing::SsrHeaderFields h;
    h.type = 1065;
    h.multiple = true;
    h.count = 1;  // and no satellite block
    const auto ssr = decode(parseFrame(testing::ssrHeader(h)));
    EXPECT_EQ(ssr.summary, "RTCM 1065(008): --:--:--.-- SSR Code Bias");  // no time, no sync
}

// Covers records whose summary is not tied to an epoch. Station messages print their values,
// whereas descriptor and ephemeris messages print just the description, so descriptor texts affect
// the length and nothing else.
TEST(RtcmSummary, RecordBodies) {
    testing::StationFields st;
    st.type = 1006;
    st.station = 9;
    st.x = -39489166410;
    st.y = 34178301481;
    st.z = 36491039186;
    // Also in units of 0.1 mm: 15000 is 1.500 m. The extra 16 bits explain the 21 payload bytes
    // against 19 for 1005.
    st.antennaHeight = 15000;
    EXPECT_EQ(
        decode(parseFrame(testing::stationWriter(st))).summary,
        "RTCM 1006(021): --:--:--.-- Station 9, Lat=35.12345678, Lon=139.12345678, Alt=45.123, AntH=1.500");

    EXPECT_EQ(decode(parseFrame(testing::antennaWriter(1007, 1, "AB", 0, ""))).summary,
              "RTCM 1007(007): --:--:--.-- Antenna Descriptor");
    EXPECT_EQ(decode(parseFrame(testing::antennaWriter(1008, 1, "AB", 0, "S"))).summary,
              "RTCM 1008(009): --:--:--.-- Antenna Descriptor and Serial Number");
    EXPECT_EQ(decode(parseFrame(testing::receiverInfoWriter(1, "", 0, "", "X", "1.0", ""))).summary,
              "RTCM 1033(013): --:--:--.-- Receiver and Antenna Descriptor");
    EXPECT_EQ(decode(parseFrame(testing::msg1020({}))).summary, "RTCM 1020(045): GLONASS Ephemeris");
    EXPECT_EQ(decode(parseFrame(testing::msg1042({}))).summary, "RTCM 1042(064): BeiDou Ephemeris");
    EXPECT_EQ(decode(parseFrame(testing::msg1046({}))).summary, "RTCM 1046(063): Galileo Ephemeris");
}

// Checks the time shift and signal names of each satellite system, with both values of the sync
// flag.
TEST(RtcmSummary, MsmBodies) {
    struct Case {
        int type;
        std::uint32_t epoch;
        std::vector<int> signals;
        bool multiple;
        const char* want;
    };
    // Times are shown on the GPS scale. GLONASS 10000 ms is 10 s; less three hours and plus 18
    // leap seconds gives -10772 s, which wraps by a day to 75628 s, or 21:00:28. BeiDou gains 14
    // s; the GPS, Galileo and QZSS rows are unshifted.
    const Case cases[] = {
        {1074,
         302400123,
         {2, 10},
         false,
         "RTCM 1074(%03d): 12:00:00.12 GPS MSM4, Sats=2, Cells=4, L1C(1C) L2W(2W), sync=0"},
        {1084,
         10000,
         {2, 9},
         true,
         "RTCM 1084(%03d): 21:00:28.00 GLONASS MSM4, Sats=2, Cells=4, G1C(1C) G2P(2P), sync=1"},
        {1124,
         0,
         {2, 14},
         false,
         "RTCM 1124(%03d): 00:00:14.00 BeiDou MSM4, Sats=2, Cells=4, B1I(2I) B2I(7I), sync=0"},
        {1097,
         3600000,
         {2, 22},
         false,
         "RTCM 1097(%03d): 01:00:00.00 Galileo MSM7, Sats=2, Cells=4, E1C(1C) E5aI(5I), sync=0"},
        {1117,
         0,
         {2, 9, 30},
         false,
         "RTCM 1117(%03d): 00:00:00.00 QZSS MSM7, Sats=2, Cells=6, L1C(1C) L6S(6S) L1S(1S), sync=0"},
        // Signals without a code for the system: no name list.
        {1071, 1000, {1, 5}, true, "RTCM 1071(%03d): 00:00:01.00 GPS MSM1, Sats=2, Cells=4, sync=1"},
    };
    for (const Case& c : cases) {
        MsmFields m;
        m.type = c.type;
        m.epoch = c.epoch;
        m.multiple = c.multiple;
        m.sats = {{1}, {2}};
        m.signals = c.signals;
        // One mask bit per satellite and signal pair, all set, so the cell list must have the same
        // size: two satellites with three signals give Cells=6.
        m.cellMask.assign(2 * c.signals.size(), true);
        m.cells.resize(2 * c.signals.size());
        const RTCMMessage msg = parseFrame(msmWriter(m));
        std::string want = c.want;
        // The payload length varies with MSM type and cell count, so it is taken from the parsed
        // message. The 4 is the length of the placeholder text being replaced.
        want.replace(want.find("%03d"), 4, fmt::format("{:03d}", msg.Length));
        EXPECT_EQ(decode(msg).summary, want);
    }

    // A satellite and a signal are announced but their one mask bit is clear. That is valid: 169 +
    // 1 + 36 bits for header, mask and satellite round up to 26 bytes. The signal is still named,
    // because the names do not depend on cells being present.
    MsmFields empty;
    empty.type = 1075;
    empty.sats = {{1}};
    empty.signals = {2};
    empty.cellMask = {false};
    EXPECT_EQ(decode(parseFrame(msmWriter(empty))).summary,
              "RTCM 1075(026): 00:00:00.00 GPS MSM5, Sats=1, Cells=0, L1C(1C), sync=0");
}

// These numbers have a decoder but no description, so a successful decoding still prints Unknown.
// 345600000 ms is exactly four days, which must come out as midnight.
TEST(RtcmSummary, LegacyObservations) {
    const auto tow = decode(parseFrame(testing::msg1004(0, 345600000, {})));
    EXPECT_TRUE(tow.ok);
    EXPECT_EQ(tow.summary, "RTCM 1004(008): 00:00:00.00 Unknown (1004)");
    // Fractions are truncated to two digits, from a millisecond time of week without drift.
    EXPECT_EQ(decode(parseFrame(testing::msg1004(0, 345600120, {}))).summary,
              "RTCM 1004(008): 00:00:00.12 Unknown (1004)");
    // 45296789 ms is 12:34:56.789. Truncation gives .78 where rounding would give .79, so this
    // case tells the two apart.
    EXPECT_EQ(decode(parseFrame(testing::msg1004(0, 45296789, {}))).summary,
              "RTCM 1004(008): 12:34:56.78 Unknown (1004)");
    EXPECT_EQ(decode(parseFrame(testing::msg1001(0, 1000, {1}))).summary,
              "RTCM 1001(016): 00:00:01.00 Unknown (1001)");
    // An observation header with no satellites decodes successfully yet prints dashes, although a
    // time of 1000 was passed. Success therefore does not imply a time in the summary.
    const auto empty = decode(parseFrame(testing::gpsObsHeader(1012, 0, 1000, false, 0)));
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.summary, "RTCM 1012(008): --:--:--.-- Unknown (1012)");
}

TEST(RtcmSummary, SsrTimeAndSync) {
    struct Case {
        int type;
        std::uint32_t epoch;
        bool multiple;
        const char* want;
    };
    // SSR epochs are in seconds, not milliseconds. For the GLONASS numbers 1065 and 1266, 10000 s
    // is 02:46:40; less three hours and plus 18 s it becomes 23:46:58 of the day before. 1267 has
    // the same epoch without the shift, and 86400 wraps to midnight.
    const Case cases[] = {
        {1057, 43200, true, "RTCM 1057(009): 12:00:00.00 SSR Orbit and Clock Correction, sync=1"},
        {1059, 43200, false, "RTCM 1059(009): 12:00:00.00 SSR Code Bias, sync=0"},
        {1065, 10000, true, "RTCM 1065(008): 23:46:58.00 SSR Code Bias, sync=1"},
        {1068, 0, false, "RTCM 1068(008): 21:00:18.00 SSR Orbit and Clock Correction, sync=0"},
        {1265, 86400, false, "RTCM 1265(009): 00:00:00.00 SSR Phase Bias, sync=0"},
        {1266, 10000, false, "RTCM 1266(009): 23:46:58.00 SSR Phase Bias, sync=0"},
        {1267, 10000, false, "RTCM 1267(009): 02:46:40.00 SSR Phase Bias, sync=0"},
    };
    for (const Case& c : cases) {
        testing::SsrHeaderFields h;
        h.type = c.type;
        h.epoch = c.epoch;
        h.multiple = c.multiple;
        EXPECT_EQ(decode(parseFrame(testing::ssrHeader(h))).summary, c.want);
    }
}

TEST(RtcmTimeText, SecondsOfDay) {
    // Rounding to hundredths has to happen before the split into hours, minutes and seconds, so
    // that 59.996 carries into the minute instead of printing 60.00. Input outside one day wraps:
    // -10 becomes 86390 s. The tiny negative value must print as midnight, not as 24:00:00.00.
    const std::pair<double, const char*> cases[] = {
        {0, "00:00:00.00"},        {59.996, "00:01:00.00"},   {86399.996, "00:00:00.00"},
        {-10, "23:59:50.00"},      {3599.996, "01:00:00.00"}, {43200.123, "12:00:00.12"},
        {172800.5, "00:00:00.50"}, {-1e-13, "00:00:00.00"},   {12.344, "00:00:12.34"},
        {12.345, "00:00:12.35"},
    };
    for (const auto& [s, want] : cases) EXPECT_EQ(formatFromSecondsFloat(s), want) << s;

    // The first argument selects the system's time shift. The values for 1 and 5 agree with the
    // 1084 and 1124 rows in MsmBodies.
    EXPECT_EQ(formatMSMEpoch(0, 302400123), "12:00:00.12");
    EXPECT_EQ(formatMSMEpoch(1, 10000), "21:00:28.00");
    EXPECT_EQ(formatMSMEpoch(5, 0), "00:00:14.00");
    EXPECT_EQ(formatMSMEpoch(2, 604799999), "00:00:00.00");  // 23:59:59.999 rounds into the next day
}

TEST(RtcmDescriptions, Table) {
    // Besides the named types, the list probes the edges of the ranges: 1070 and 1078 lie just
    // outside GPS MSM, and 1271 just after the last phase bias number. 1001 and 1004 stay Unknown
    // even though they can be decoded.
    const std::pair<std::int64_t, const char*> cases[] = {
        {1005, "Station Coordinates XYZ"},
        {1006, "Station Coordinates XYZ with Height"},
        {1007, "Antenna Descriptor"},
        {1008, "Antenna Descriptor and Serial Number"},
        {1019, "GPS Ephemeris"},
        {1020, "GLONASS Ephemeris"},
        {1033, "Receiver and Antenna Descriptor"},
        {1042, "BeiDou Ephemeris"},
        {1044, "QZSS Ephemeris"},
        {1045, "Galileo F/NAV Ephemeris"},
        {1046, "Galileo Ephemeris"},
        {1057, "SSR Orbit and Clock Correction"},
        {1059, "SSR Code Bias"},
        {1062, "SSR Orbit and Clock Correction"},
        {1063, "SSR Orbit and Clock Correction"},
        {1065, "SSR Code Bias"},
        {1068, "SSR Orbit and Clock Correction"},
        {1071, "GPS MSM1"},
        {1077, "GPS MSM7"},
        {1081, "GLONASS MSM1"},
        {1097, "Galileo MSM7"},
        {1111, "QZSS MSM1"},
        {1127, "BeiDou MSM7"},
        {1265, "SSR Phase Bias"},
        {1270, "SSR Phase Bias"},
        {1001, "Unknown (1001)"},
        {1004, "Unknown (1004)"},
        {1070, "Unknown (1070)"},
        {1078, "Unknown (1078)"},
        {1101, "Unknown (1101)"},
        {1131, "Unknown (1131)"},
        {1271, "Unknown (1271)"},
        {-1, "Unknown (-1)"},
    };
    for (const auto& [type, want] : cases) EXPECT_EQ(GetMessageTypeDescription(type), want) << type;
}

// Every number with a decoder reaches it, and the record kind matches the number.
TEST(RtcmDispatch, RoutesEveryNumber) {
    // A range of message numbers, both ends included, that must produce the same alternative. The
    // index pins the order of types in the variant, so inserting or moving an alternative there
    // means updating this table.
    struct Case {
        std::int64_t first, last;
        std::size_t index;  // alternative of Decoded
    };
    const Case cases[] = {
        {1001, 1004, 0},  {1009, 1012, 0},  {1057, 1058, 10}, {1059, 1059, 11},
        {1060, 1064, 10}, {1065, 1065, 11}, {1066, 1068, 10}, {1071, 1077, 12},
        {1081, 1087, 12}, {1091, 1097, 12}, {1111, 1117, 12}, {1121, 1127, 12},
    };
    for (const Case& c : cases) {
        for (std::int64_t t = c.first; t <= c.last; ++t) {
            // 40 bytes are long enough for each header in the table, and the zero body announces
            // no satellites. The decoders thus succeed with empty records, leaving just the
            // routing under test.
            RTCMMessage m = messageOfLength(static_cast<int>(t), 40);
            auto r = DecodeRTCMMessage(&m);
            ASSERT_TRUE(r) << t << ": " << r.error().message();
            EXPECT_EQ(r->index(), c.index) << t;
        }
    }
    // The remaining kinds are checked by type instead of by index. Each message needs a named
    // variable because the decoder takes a pointer and writes the summary through it.
    testing::SsrHeaderFields h;
    h.type = 1065;
    RTCMMessage ssrCode = parseFrame(testing::ssrHeader(h));
    EXPECT_TRUE(std::holds_alternative<SSRCodeBiasCorrection>(*DecodeRTCMMessage(&ssrCode)));
    h.type = 1269;
    RTCMMessage ssrPhase = parseFrame(testing::ssrHeader(h));
    EXPECT_TRUE(std::holds_alternative<SSRPhaseBiasCorrection>(*DecodeRTCMMessage(&ssrPhase)));
    testing::StationFields fields;
    fields.type = 1006;
    RTCMMessage st = parseFrame(testing::stationWriter(fields));
    EXPECT_TRUE(std::holds_alternative<StationCoordinatesAlt>(*DecodeRTCMMessage(&st)));
    fields.type = 1005;
    RTCMMessage st5 = parseFrame(testing::stationWriter(fields));
    EXPECT_TRUE(std::holds_alternative<StationCoordinates>(*DecodeRTCMMessage(&st5)));
    RTCMMessage eph = parseFrame(testing::msg1020({}));
    EXPECT_TRUE(std::holds_alternative<GLONASSEphemeris>(*DecodeRTCMMessage(&eph)));
}

}  // namespace
}  // namespace korvane::rtcm

namespace korvane::rtcm {
namespace {

std::vector<std::uint8_t> hex(std::string_view s) {
    std::vector<std::uint8_t> out;
    // Each step covers two digits and one separator. The bound i + 1 < size accepts a last pair
    // without a trailing space: for five characters, i takes 0 and 3. String pieces joined across
    // source lines must therefore keep the space between them.
    for (std::size_t i = 0; i + 1 < s.size(); i += 3) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The sample frames quoted above the decoders decode to the texts quoted with them.
TEST(RtcmSamples, FramesQuotedInTheDecoders) {
    // The strings are complete frames with header and checksum, so they go straight to parseFrame
    // without testing::frame. The number in parentheses counts the payload, six bytes fewer than
    // the frame.
    const std::pair<const char*, const char*> cases[] = {
        {"D3 00 1E 43 20 00 48 19 08 00 00 00 10 00 00 00 00 00 00 00 20 00 00 00 "
         "53 20 0F 65 DF F6 3C 7A D0 E1 08 33",
         "RTCM 1074(030): 12:00:00.00 GPS MSM4, Sats=1, Cells=1, L1C(1C), sync=0"},
        {"D3 00 18 3E C0 00 52 65 C0 00 10 14 1E 84 80 00 FA 00 D1 AD 00 19 3F D1 "
         "20 1D 08 A4 E3 4C",
         "RTCM 1004(024): 00:00:00.00 Unknown (1004)"},
        {"D3 00 13 3E D7 D3 03 B6 C6 85 48 4C 07 CC 27 E5 69 08 9C 4E 55 39 82 EE "
         "E8",
         "RTCM 1005(019): Station 2003, Lat=35.66633443, Lon=139.79220098, Alt=59.770"},
        {"D3 00 3D 3F B1 C6 40 00 00 00 1C 20 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 00 00 00 00 00 00 00 A1 0D 3F 80 1C 20 00 00 00 00 00 00 00 "
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FE 8A D8",
         "RTCM 1019(061): GPS Ephemeris"},
        {"D3 00 1C 42 20 A8 C0 00 00 00 00 41 FF B1 E0 00 00 00 00 00 00 28 01 38 "
         "80 00 00 00 00 00 00 59 CD B9",
         "RTCM 1058(028): 12:00:00.00 SSR Orbit and Clock Correction, sync=0"},
        {"D3 00 0D 40 90 05 00 00 00 01 58 03 31 2E 30 00 C9 7C 32",
         "RTCM 1033(013): --:--:--.-- Receiver and Antenna Descriptor"},
    };
    for (const auto& [frameHex, summary] : cases) {
        RTCMMessage m = testing::parseFrame(hex(frameHex));
        auto r = DecodeRTCMMessage(&m);
        EXPECT_TRUE(r) << summary;
        EXPECT_EQ(m.Summary, summary);
    }
}

// The read loop decodes frame after frame into one record and hands each message back to the framer;
// nothing of one message may show in the next. Each result is compared with a fresh decoding of the
// same frame.
TEST(RtcmDecodeInto, ReusedRecordAndMessageMatchFreshDecoding) {
    // The extended info and rough rate are set to nonzero values so that anything left behind in a
    // reused satellite entry becomes visible when a smaller message follows.
    MsmFields many = gpsMsm7NineSats();
    for (auto& sat : many.sats) {
        sat.extInfo = 3;
        sat.roughRate = -7;
    }
    MsmFields few;
    few.type = 1074;  // no extended info, no rates: fields MSM7 set must read as 0 here
    few.epoch = 1000;
    few.sats = {{5, 70, 0, 3, 0}};
    few.signals = {2};
    few.cellMask = {true};
    few.cells = {{-5, 6, 7, false, 40, 0}};
    MsmFields glonass = many;
    glonass.type = 1085;
    testing::Eph1019 eph;
    eph.sat = 7;
    eph.week = 250;

    // The order matters. A large MSM is followed by a small one, then by another record kind and
    // back, and failures sit between successes, so both shrinking and switching the reused record
    // are exercised.
    std::vector<std::vector<std::uint8_t>> frames = {
        testing::frame(msmWriter(many)),
        testing::frame(msmWriter(few)),
        testing::frame(testing::msg1019(eph)),
        testing::frame(msmWriter(glonass)),
        testing::frame(std::vector<std::uint8_t>{0x43, 0x50, 0x00}),  // a 1077 cut short: fails
        testing::frame(msmWriter(few)),
        // Receiver texts longer than a short string, then shorter ones after other records.
        testing::frame(testing::receiverInfoWriter(5, "TRM57971.00     NONE", 1, "1440924567",
                                                   "SEPT POLARX5TR", "5.4.0", "")),
        testing::frame(testing::BitWriter().u(1107, 12).u(0, 52)),  // no decoder: fails
        testing::frame(msmWriter(many)),
        testing::frame(testing::receiverInfoWriter(5, "AT", 7, "AS", "RT", "FW", "RS")),
        testing::frame(testing::BitWriter().u(63, 12).u(0, 4)),  // no decoder: fails
        testing::frame(testing::receiverInfoWriter(6, "LEIAR25.R4      LEIT", 0, "", "", "", "")),
    };
    std::vector<std::uint8_t> stream;
    for (const auto& f : frames) stream.insert(stream.end(), f.begin(), f.end());

    // One parser and one decoder serve the whole stream. Creating them inside the loop would
    // defeat the test, since nothing would be reused.
    Parser p;
    Decoder decoder;
    std::size_t n = 0;
    for (const std::uint8_t b : stream) {
        // One byte may yield more than one result, so after Feed the parser is drained with Next
        // until it reports neither a message nor an error.
        for (auto r = p.Feed(b); r.complete || r.error; r = p.Next()) {
            ASSERT_TRUE(r.message);
            RTCMMessage& msg = *r.message;
            ASSERT_LT(n, frames.size());
            SCOPED_TRACE(n);
            EXPECT_EQ(msg.Data, frames[n]);
            // The previous message was handed back with its summary filled in, so an empty one
            // here shows that recycling clears it.
            EXPECT_TRUE(msg.Summary.empty());
            // The reference is built from the original frame bytes, independent of the shared
            // parser and decoder.
            RTCMMessage fresh = parseFrame(frames[n]);
            auto want = DecodeRTCMMessage(&fresh);
            // The return value is used for success or error; the decoded data is read from
            // decoder.record(), which the next Decode call overwrites.
            auto got = decoder.Decode(msg);
            const Decoded& reused = decoder.record();
            EXPECT_EQ(msg.Summary, fresh.Summary);
            ASSERT_EQ(got.has_value(), want.has_value());
            if (!want) {
                EXPECT_EQ(got.error().message(), want.error().message());
            }
            // The pointer is null when the reference failed or holds another kind, which skips the
            // block. If the reused record held a different alternative, std::get would throw and
            // fail the test.
            if (const auto* w = want ? std::get_if<ReceiverInfo>(&*want) : nullptr) {
                const auto& g = std::get<ReceiverInfo>(reused);
                EXPECT_EQ(g.StationID, w->StationID);
                EXPECT_EQ(g.AntennaSetupID, w->AntennaSetupID);
                EXPECT_EQ(std::tie(g.AntennaType, g.AntennaSerial, g.ReceiverType, g.ReceiverFirmware,
                                   g.ReceiverSerial),
                          std::tie(w->AntennaType, w->AntennaSerial, w->ReceiverType, w->ReceiverFirmware,
                                   w->ReceiverSerial));
            }
            if (want) {
                // Comparing the index first guarantees that std::get below finds the same
                // alternative as the reference.
                ASSERT_EQ(reused.index(), want->index());
                if (const auto* w = std::get_if<MSMData>(&*want)) {
                    const auto& g = std::get<MSMData>(reused);
                    EXPECT_EQ(g.Header.CellMask, w->Header.CellMask);
                    EXPECT_EQ(g.Header.NumCells, w->Header.NumCells);
                    EXPECT_EQ(g.Header.Epoch, w->Header.Epoch);
                    EXPECT_EQ(g.Cells, w->Cells);
                    // Sizes are asserted before the loop because it indexes both vectors.
                    // Satellites left over from a larger message would already show here.
                    ASSERT_EQ(g.Satellites.size(), w->Satellites.size());
                    for (std::size_t i = 0; i < g.Satellites.size(); ++i) {
                        EXPECT_EQ(g.Satellites[i].ID, w->Satellites[i].ID);
                        EXPECT_EQ(g.Satellites[i].ExtendedInfo, w->Satellites[i].ExtendedInfo);
                        EXPECT_EQ(g.Satellites[i].PhaseRangeRate, w->Satellites[i].PhaseRangeRate);
                        EXPECT_EQ(g.Satellites[i].RangeModulo, w->Satellites[i].RangeModulo);
                    }
                    ASSERT_EQ(g.Signals.size(), w->Signals.size());
                    for (std::size_t i = 0; i < g.Signals.size(); ++i) {
                        EXPECT_EQ(g.Signals[i].Code, w->Signals[i].Code);
                        EXPECT_EQ(g.Signals[i].Pseudorange, w->Signals[i].Pseudorange);
                        EXPECT_EQ(g.Signals[i].PhaseRangeRate, w->Signals[i].PhaseRangeRate);
                        EXPECT_EQ(g.Signals[i].CNR, w->Signals[i].CNR);
                    }
                }
            }
            // Has to come after the comparisons: msg refers to the message inside r, and its
            // contents are moved out here. Giving it back before the next parser call is what lets
            // its storage be reused.
            p.Recycle(std::move(msg));
            ++n;
        }
    }
    // Without this count, a parser that dropped frames or returned nothing would pass, because the
    // checks above run just for messages that arrive.
    EXPECT_EQ(n, frames.size());
}

}  // namespace
}  // namespace korvane::rtcm
