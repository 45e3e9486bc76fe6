/*
 * Pins the option records, the rate parser and the mode presets to their exact contents. The order
 * of options and preset messages counts too, as they are compared as whole lists.
 */
#include "internal/tui/uimodel/gnss_mode.h"

#include <gtest/gtest.h>

namespace korvane::uimodel {
namespace {

TEST(GnssMode, Options) {
    const OptionSpec& mode = gnssModeOption();
    EXPECT_EQ(mode.key, "gnss.mode");
    EXPECT_EQ(mode.kind, "dropdown");
    EXPECT_EQ(mode.label, "Mode");
    EXPECT_EQ(mode.defaultValue, "Custom");
    EXPECT_EQ(mode.options, (std::vector<std::string>{"Custom", "Rover", "Base"}));
    // An empty validator means that any mode text is accepted.
    EXPECT_FALSE(mode.validator);

    const OptionSpec& rate = gnssRateOption();
    EXPECT_EQ(rate.key, "gnss.rate");
    EXPECT_EQ(rate.label, "Rate");
    EXPECT_EQ(rate.defaultValue, "1Hz");
    EXPECT_EQ(rate.options, (std::vector<std::string>{"1Hz", "5Hz", "10Hz"}));
    ASSERT_TRUE(rate.validator);
    // Keeps the validator's own list in step with the options offered.
    for (const auto& o : rate.options) EXPECT_TRUE(rate.validator(o)) << o;
    // Matching is exact: case, a leading space and an empty text each cause a refusal.
    for (std::string_view bad : {"2Hz", "1hz", " 1Hz", ""}) {
        auto st = rate.validator(bad);
        ASSERT_FALSE(st) << bad;
        EXPECT_EQ(st.error().message(), "invalid rate option: " + std::string(bad));
    }
}

TEST(GnssMode, ParseHzOrDefault) {
    // The default of 7 differs from the rate, so a fallback could not pass for a parsed 1.
    EXPECT_EQ(ParseHzOrDefault("1Hz", 7), 1);
    EXPECT_EQ(ParseHzOrDefault("5Hz", 1), 5);
    EXPECT_EQ(ParseHzOrDefault("10Hz", 1), 10);
    EXPECT_EQ(ParseHzOrDefault("20Hz", 1), 1);
    EXPECT_EQ(ParseHzOrDefault("", 3), 3);
}

TEST(GnssMode, Presets) {
    auto rover = modePreset("Rover");
    ASSERT_TRUE(rover);
    // Copied into a vector because std::span has no operator==.
    EXPECT_EQ(std::vector<std::string_view>(rover->nmea.begin(), rover->nmea.end()),
              (std::vector<std::string_view>{"GGA", "GSA", "GSV", "RMC"}));
    EXPECT_TRUE(rover->rtcm.empty());
    auto base = modePreset("Base");
    ASSERT_TRUE(base);
    EXPECT_TRUE(base->nmea.empty());
    EXPECT_EQ(std::vector<std::string_view>(base->rtcm.begin(), base->rtcm.end()),
              (std::vector<std::string_view>{"1077", "1087", "1097", "1117", "1127", "1005"}));
    EXPECT_FALSE(modePreset("Custom"));
}

}  // namespace
}  // namespace korvane::uimodel
