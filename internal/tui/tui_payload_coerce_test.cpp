/*
 * Checks how the payload readers turn loosely typed JSON values into numbers, flags, texts,
 * message selections and rate frames. Most tests are tables of an input beside the expected
 * reading, where an empty optional means the value counts as unreadable. The one-value readers get
 * their input through a small helper that wraps it in an object, while the rate and selection
 * readers get whole payloads, since they look up fixed keys. The tests share no state; the one on
 * the environment variable sets and removes its own.
 */
#include "internal/tui/tui_payload_coerce.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <limits>

#include "internal/base/format.h"

namespace korvane::tui {
namespace {

using nlohmann::json;

// One value under the key "v".
json with(json v) { return json{{"v", std::move(v)}}; }

// Texts and numbers follow different rules here: a text that does not fit is refused, while a
// number that does not fit is wrapped or becomes 0. So the text "-1" is unreadable but the number
// -1 gives 4294967295.
TEST(PayloadCoerceTest, Uint32Readings) {
    struct Case {
        json value;
        std::optional<std::uint32_t> want;
    };
    // A leading 0 alone selects octal, so "010" is 8 and "017" is 15. Numbers lose their fraction
    // first and are then cut to 32 bits: -2.9 becomes -2, whose low 32 bits are 4294967294, and
    // 4294967297 is 2^32 + 1, which leaves 1.
    const Case cases[] = {
        {"0x1F", 31u},
        {"0X1f", 31u},
        {"0b101", 5u},
        {"0o17", 15u},
        {"017", 15u},
        {"010", 8u},
        {"1_0", 10u},
        {"1_000", 1000u},
        {"0", 0u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},  // beyond 32 bits
        {" 5", std::nullopt},          // not trimmed
        {"5 ", std::nullopt},
        {"-1", std::nullopt},  // no sign
        {"+1", std::nullopt},
        {"", std::nullopt},
        {"1__0", std::nullopt},
        {"_1", std::nullopt},
        {"nan", std::nullopt},
        {"1.5", std::nullopt},
        {2.9, 2u},
        {-2.9, 4294967294u},
        {-1, 4294967295u},
        {4294967296.0, 0u},
        {std::int64_t{4294967297}, 1u},
        {std::uint64_t{18446744073709551615u}, 0u},  // beyond the signed 64-bit range
        {1e300, 0u},
        {true, std::nullopt},
        {nullptr, std::nullopt},
        {json::object(), std::nullopt},
        {json::array({1}), std::nullopt},
    };
    // The rows have no names, so a failure prints the JSON text of the value to identify its row.
    for (const auto& c : cases) {
        EXPECT_EQ(uint32FromPayload(with(c.value), "v"), c.want) << c.value.dump();
    }
    EXPECT_EQ(uint32FromPayload(json(), "v"), std::nullopt);  // no payload
    EXPECT_EQ(uint32FromPayload(json::object(), "v"), std::nullopt);
    EXPECT_EQ(uint32FromPayload(with(5), "V"), std::nullopt);  // keys are exact
}

// Booleans and null are not taken as 0 or 1. A text too large for a double, such as "1e400", is
// refused instead of becoming infinity, although infinity can be asked for by name.
TEST(PayloadCoerceTest, FloatReadings) {
    struct Case {
        json value;
        std::optional<double> want;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The hexadecimal row reads as 1.5 times 2 to the power 1, which is 3.
    const Case cases[] = {
        {"35.5", 35.5},
        {"1e3", 1000.0},
        {"-0.25", -0.25},
        {"0x1.8p1", 3.0},
        {"1_000.5", 1000.5},
        {"inf", inf},
        {"-Infinity", -inf},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1e400", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {7, 7.0},
        {-1.5, -1.5},
        {false, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(floatFromPayload(with(c.value), "v"), c.want) << c.value.dump();
    }
    // NaN never compares equal to itself, so it cannot be a row of the table and is tested by its
    // class.
    auto nan = floatFromPayload(with("NaN"), "v");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

// A number counts by being nonzero, so 0.5 and -3 are true, but a text must be one of the listed
// words: "2" and "y" are unreadable, not true.
TEST(PayloadCoerceTest, BoolReadings) {
    struct Case {
        json value;
        std::optional<bool> want;
    };
    const Case cases[] = {
        {true, true},
        {false, false},
        {" Yes ", true},
        {"OFF", false},
        {"on", true},
        {"1", true},
        {"0", false},
        {"no", false},
        {"\ttrue\n", true},
        {"2", std::nullopt},
        {"", std::nullopt},
        {"y", std::nullopt},
        {0.5, true},
        {0, false},
        {-3, true},
        {nullptr, std::nullopt},
        {json::array(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(boolFromPayload(with(c.value), "v"), c.want) << c.value.dump();
    }
}

// The text comes back with its blanks, and an empty string is a present value, distinct from an
// absent key. A number is not converted to text.
TEST(PayloadCoerceTest, TextOnlyFromStrings) {
    EXPECT_EQ(textFromPayload(with(" a "), "v"), " a ");
    EXPECT_EQ(textFromPayload(with(""), "v"), "");
    EXPECT_EQ(textFromPayload(with(5), "v"), std::nullopt);
    EXPECT_EQ(textFromPayload(json(), "v"), std::nullopt);
}

// This reader has no absent result: whatever cannot be read falls back to 1, the same value that
// readable rates below 1 are raised to. The caller therefore cannot tell "abc" from 0.
TEST(PayloadCoerceTest, ApplyRateHz) {
    struct Case {
        json payload;
        std::int64_t want;
    };
    // A braced pair that starts with a string becomes a JSON object, so these rows are payloads
    // with the single key "hz".
    const Case cases[] = {
        {json(), 1},
        {json::object(), 1},
        {json{{"hz", "abc"}}, 1},
        {json{{"hz", -4}}, 1},
        {json{{"hz", 5.9}}, 5},
        {json{{"hz", "0x5"}}, 1},  // decimal only
        {json{{"hz", "10"}}, 10},
        {json{{"hz", "+7"}}, 7},
        {json{{"hz", "-7"}}, 1},
        {json{{"hz", " 5"}}, 1},
        {json{{"hz", true}}, 1},
        {json{{"hz", 0}}, 1},
        {json{{"hz", 1e30}}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(rateHzFromPayload(c.payload), c.want) << c.payload.dump();
}

// The word list is narrower than that of boolFromPayload: " true" with a blank and "yes" are
// stored as false here, where the other reader gives true for both.
TEST(PayloadCoerceTest, FillBoolMap) {
    std::map<std::string, bool> m;
    fillBoolMap(m, json{{"GGA", "TRUE"},
                        {"GSA", " true"},
                        {"GSV", 2},
                        {"RMC", nullptr},
                        {"VTG", "1"},
                        {"ZDA", false},
                        {"GST", json::object()},
                        {"TXT", "yes"}});
    // RMC and GST are missing because null and objects are skipped, which differs from being
    // stored as false.
    const std::map<std::string, bool> want = {{"GGA", true}, {"GSA", false}, {"GSV", true},
                                              {"VTG", true}, {"ZDA", false}, {"TXT", false}};
    EXPECT_EQ(m, want);
    // A value that is not an object leaves the earlier entries in place; the map is not cleared.
    fillBoolMap(m, json("not an object"));
    EXPECT_EQ(m, want);
}

// A null payload and an empty object must stay distinct: the first selects the full default
// tables, the second selects nothing.
TEST(PayloadCoerceTest, Selection) {
    auto defaults = selectionFromPayload(json());
    EXPECT_EQ(defaults.NMEA.size(), 8u);
    EXPECT_EQ(defaults.NAV.size(), 1u);
    EXPECT_EQ(defaults.RTCM.size(), 11u);
    for (const auto* m : {&defaults.NMEA, &defaults.NAV, &defaults.RTCM}) {
        for (const auto& [name, on] : *m) EXPECT_FALSE(on) << name;
    }
    EXPECT_TRUE(defaults.RTCM.contains("1005"));
    EXPECT_TRUE(defaults.NAV.contains("NAV-PVT"));

    auto empty = selectionFromPayload(json::object());
    EXPECT_TRUE(empty.NMEA.empty() && empty.RTCM.empty() && empty.NAV.empty());

    // The flags pass through the same coercion as fillBoolMap, so the text "0" turns 1005 off and
    // the number 1 turns NAV-PVT on. The unnamed "nmea" stays empty and gets no defaults.
    auto some =
        selectionFromPayload(json{{"rtcm", {{"1077", true}, {"1005", "0"}}}, {"nav", {{"NAV-PVT", 1}}}});
    EXPECT_TRUE(some.NMEA.empty());
    EXPECT_EQ(some.RTCM, (std::map<std::string, bool>{{"1005", false}, {"1077", true}}));
    EXPECT_EQ(some.NAV, (std::map<std::string, bool>{{"NAV-PVT", true}}));
}

TEST(PayloadCoerceTest, GetenvTrim) {
    ::setenv("KORVANE_COERCE_TEST_VAR", "  value \t", 1);
    EXPECT_EQ(getenvTrim("KORVANE_COERCE_TEST_VAR"), "value");
    ::unsetenv("KORVANE_COERCE_TEST_VAR");
    // With the variable removed, the result is an empty text and not an error.
    EXPECT_EQ(getenvTrim("KORVANE_COERCE_TEST_VAR"), "");
}

// The rate and the period are stored low byte first: at 1 Hz the period is 1000 ms, 0x03E8, which
// appears as E8 03. The last two bytes of the frame change with the payload.
TEST(PayloadCoerceTest, RateCommandFrames) {
    struct Case {
        std::int64_t hz;
        std::string hex;
    };
    const Case cases[] = {
        {10,
         "F1D90644100000000100"
         "0A000000"
         "6400"
         "000000000000"
         "C94A"},
        {5,
         "F1D90644100000000100"
         "05000000"
         "C800"
         "000000000000"
         "282E"},
        {1,
         "F1D90644100000000100"
         "01000000"
         "E803"
         "000000000000"
         "4713"},
        {20,
         "F1D90644100000000100"
         "14000000"
         "3200"
         "000000000000"
         "A132"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::hexUpper(makeRateCommand(c.hz)), c.hex) << c.hz;
    // Above 255 only the low byte of the rate fits; the period still follows the full value.
    auto f = makeRateCommand(256);
    // The payload starts at index 6. For 256 the low byte of the rate is 0, and the period is 1000
    // / 256 = 3 in whole milliseconds.
    EXPECT_EQ(f[6 + 4], 0);
    EXPECT_EQ(f[6 + 8], 3);
    EXPECT_EQ(f[6 + 9], 0);
    // Above 1000 Hz the whole-number division gives a period of 0.
    EXPECT_EQ(makeRateCommand(2000)[6 + 8], 0);
}

}  // namespace
}  // namespace korvane::tui
