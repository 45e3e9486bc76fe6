/*
 * Covers three things: the command builders, the way back from a full id to a shown message, and
 * the signal mask table. Builder results are compared with frames made by the same zod functions,
 * so these tests settle which messages are sent, in what order and at what rate, not the bytes
 * inside a frame. With no RTCM labels a selection has nine targets: eight NMEA sentences and
 * NAV-PVT.
 */
#include "internal/tui/uimodel/msg_config.h"

#include <gtest/gtest.h>

#include <bit>
#include <set>

#include "internal/tui/uimodel/msg_match.h"
#include "internal/tui/uimodel/signal_defs.h"
#include "internal/zod/zod_commands.h"

namespace korvane::uimodel {
namespace {

using zod::ConfigMessage;

TEST(MsgConfig, BuildConfigCommands) {
    // "999" parses but has no id and "abc" does not parse, so neither yields a frame. "1005" is
    // off yet still gets one, with rate 0. The total is 1 rate frame, 8 NMEA, 2 RTCM and 1 NAV.
    const MessageSelection sel{
        .NMEA = {{"GGA", true}},
        .RTCM = {{"1077", true}, {"1005", false}, {"999", true}, {"abc", true}},
        .NAV = {},
    };
    const std::vector<Frame> want{
        zod::ConfigOutputRate(1),       ConfigMessage(0xF000, 1, 0xFF),  // GGA
        ConfigMessage(0xF002, 0, 0xFF),                                  // GSA
        ConfigMessage(0xF004, 0, 0xFF),                                  // GSV
        ConfigMessage(0xF007, 0, 0xFF),                                  // ZDA
        ConfigMessage(0xF006, 0, 0xFF),                                  // VTG
        ConfigMessage(0xF005, 0, 0xFF),                                  // RMC
        ConfigMessage(0xF008, 0, 0xFF),                                  // GST
        ConfigMessage(0xF020, 0, 0xFF),                                  // TXT
        ConfigMessage(0xF805, 0, 0xFF),                                  // 1005
        ConfigMessage(0xF84D, 1, 0xFF),                                  // 1077
        ConfigMessage(0x01C2, 0, 0xFF),                                  // NAV-PVT
    };
    EXPECT_EQ(BuildConfigCommands(1, sel), want);
}

TEST(MsgConfig, RateBelowOneIsOne) {
    const MessageSelection empty;
    for (int hz : {0, -5, 1})
        EXPECT_EQ(BuildConfigCommands(hz, empty).front(), zod::ConfigOutputRate(1)) << hz;
    EXPECT_EQ(BuildConfigCommands(10, empty).front(), zod::ConfigOutputRate(10));
    // One rate frame and the nine fixed targets.
    EXPECT_EQ(BuildConfigCommands(10, empty).size(), 10u);
}

TEST(MsgConfig, RTCM1046UsesItsOwnId) {
    const MessageSelection sel{.NMEA = {}, .RTCM = {{"1046", true}}, .NAV = {}};
    const auto frames = BuildConfigCommands(1, sel);
    ASSERT_EQ(frames.size(), 11u);
    // Index 0 is the rate frame and 1 to 8 are NMEA, so the RTCM message is at 9. The poll ids
    // have no rate entry, hence index 8 below.
    EXPECT_EQ(frames[9], ConfigMessage(0xF82D, 1, 0xFF));
    EXPECT_EQ(BuildPollIDs(sel)[8], 0xF82D);
}

TEST(MsgConfig, BuildDiffConfigCommands) {
    const MessageSelection sel{.NMEA = {{"GGA", true}}, .RTCM = {}, .NAV = {{"NAV-PVT", true}}};

    // GGA is wanted on and known as 1, GSA is wanted off and known as 0, so both drop out. Seven
    // of the nine targets remain behind the rate frame.
    auto same = BuildDiffConfigCommands(1, sel, {{0xF000, 1}, {0xF002, 0}});
    EXPECT_EQ(same.skipped, 2);
    ASSERT_EQ(same.frames.size(), 8u);  // rate, six NMEA, NAV-PVT
    EXPECT_EQ(same.frames[0], zod::ConfigOutputRate(1));
    EXPECT_EQ(same.frames[1], ConfigMessage(0xF004, 0, 0xFF));
    EXPECT_EQ(same.frames.back(), ConfigMessage(0x01C2, 1, 0xFF));

    // A known rate of 5 does not count as on; the message is sent again to bring it to 1.
    auto other = BuildDiffConfigCommands(1, sel, {{0xF000, 5}});
    EXPECT_EQ(other.skipped, 0);
    EXPECT_EQ(other.frames, BuildConfigCommands(1, sel));

    // Everything already as wanted: only the rate frame goes out.
    std::map<std::uint16_t, std::uint8_t> all;
    // Mirrors the selection above: GGA and NAV-PVT on, all other sentences off.
    for (const auto& m : nmeaMessageIDs) all[m.fullId] = m.name == "GGA" ? 1 : 0;
    all[0x01C2] = 1;
    auto none = BuildDiffConfigCommands(5, sel, all);
    EXPECT_EQ(none.skipped, 9);
    EXPECT_EQ(none.frames, std::vector<Frame>{zod::ConfigOutputRate(5)});
}

TEST(MsgConfig, BuildPollCommands) {
    const MessageSelection empty;
    const std::vector<std::uint16_t> want{0xF000, 0xF002, 0xF004, 0xF007, 0xF006,
                                          0xF005, 0xF008, 0xF020, 0x01C2};
    EXPECT_EQ(BuildPollIDs(empty), want);
    const auto frames = BuildPollCommands(empty);
    ASSERT_EQ(frames.size(), 9u);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(frames[i], zod::PollMsgConfig(want[i]));

    // Off or on, every known RTCM label is polled, in text order.
    const MessageSelection rtcm{
        .NMEA = {{"GGA", false}}, .RTCM = {{"1127", false}, {"1019", true}, {"x", true}}, .NAV = {}};
    // Eight NMEA ids come first, then 1019 and 1127, then NAV-PVT; "x" adds nothing.
    const auto ids = BuildPollIDs(rtcm);
    ASSERT_EQ(ids.size(), 11u);
    EXPECT_EQ(ids[8], 0xF813);
    EXPECT_EQ(ids[9], 0xF87F);
    EXPECT_EQ(ids[10], 0x01C2);
}

TEST(MsgConfig, RTCMIdsFollowTheNumberingRule) {
    for (const auto& m : rtcmMessageIDs) {
        // For 1077 the rule gives 0xF800 + 77 = 0xF84D. For 1046 it would give 0xF82E, one above
        // the id in the table.
        const int expected = m.number == 1046 ? 0xF82D : 0xF800 + (m.number - 1000);
        EXPECT_EQ(m.fullId, expected) << m.number;
    }
    EXPECT_EQ(RTCMProtoID(1046), 0xF82D);
    EXPECT_EQ(RTCMProtoID(999), std::nullopt);
    EXPECT_EQ(RTCMProtoIDsForDecimal(1077), std::vector<std::uint16_t>{0xF84D});
    EXPECT_TRUE(RTCMProtoIDsForDecimal(1078).empty());
    EXPECT_EQ(ParseRTCMLabelDecimal("1077"), 1077);
    EXPECT_EQ(ParseRTCMLabelDecimal("abc"), std::nullopt);
    EXPECT_EQ(ParseRTCMLabelDecimal(""), std::nullopt);

    // Every RTCM message a page offers has an id.
    for (const auto& [eph, msm] : rtcmMessagePairs) {
        // Dereferencing is fine only while each label in the pair table is a decimal number.
        EXPECT_TRUE(RTCMProtoID(*ParseRTCMLabelDecimal(eph)));
        EXPECT_TRUE(RTCMProtoID(*ParseRTCMLabelDecimal(msm)));
    }
}

TEST(MsgMatch, ResolveMessageTarget) {
    // 0xF82E must stay unresolved even with "1046" shown. An RTCM id with no labels is not found,
    // and "01077" matches by value but comes back as written.
    const std::vector<std::string> labels{"1046"};
    struct Case {
        std::uint16_t id;
        std::vector<std::string> labels;
        MessageTarget want;
    } cases[] = {
        {0xF82D, labels, {"rtcm", "1046", true}},
        {0xF82E, labels, {"", "", false}},
        {0xF84D, {}, {"", "", false}},
        {0xF84D, {"bad", "01077"}, {"rtcm", "01077", true}},
        {0x01C2, {}, {"nav", "NAV-PVT", true}},
        {0xF004, {}, {"nmea", "GSV", true}},
        {0xF020, labels, {"nmea", "TXT", true}},
    };
    for (const auto& c : cases) {
        const MessageTarget got = ResolveMessageTarget(c.id, c.labels);
        // A failure prints the id in decimal, so 0xF82D appears as 63533.
        EXPECT_EQ(got.group, c.want.group) << c.id;
        EXPECT_EQ(got.name, c.want.name) << c.id;
        EXPECT_EQ(got.found, c.want.found) << c.id;
    }
}

TEST(SignalDefs, OneDistinctBitPerRow) {
    std::uint32_t all = 0;
    std::set<std::string> keys;
    for (const auto& s : signalDefs) {
        EXPECT_EQ(std::popcount(s.mask), 1) << s.system << " " << s.signal;
        // Tested before the bit joins the union, or each row would clash with itself.
        EXPECT_EQ(all & s.mask, 0u) << s.system << " " << s.signal;
        all |= s.mask;
        // The system is part of the key because signal names repeat: both GPS and QZSS have an L1.
        keys.insert(std::string(s.system) + "_" + std::string(s.signal));
    }
    EXPECT_EQ(keys.size(), signalDefs.size());
    // Bits 3, 6, 7, 11, 12, 19, 23 and 28 to 31 name no signal.
    EXPECT_EQ(all, ~std::uint32_t{(1u << 3) | (1u << 6) | (1u << 7) | (1u << 11) | (1u << 12) | (1u << 19) |
                                  (1u << 23) | 0xF0000000u});
}

}  // namespace
}  // namespace korvane::uimodel
