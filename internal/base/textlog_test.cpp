/*
 * Checks the text that reaches the sink: stamp, prefix, line feed and nested logging. The
 * fixture's sink stores each call as one element, so the size of the vector also shows that a line
 * arrives in one piece.
 */
#include "internal/base/textlog.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace korvane::base {
namespace {

// Captures process-log lines and restores the initial form afterwards.
class TextLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setSink([this](std::string_view line) { lines.emplace_back(line); });
    }
    // The log settings are process-wide, and the sink points into this fixture, so they must be
    // reset before it is destroyed.
    void TearDown() override {
        resetToStderr();
        setPrefix("");
        setStamp(LogStamp::dateTime);
    }
    std::vector<std::string> lines;
};

TEST_F(TextLogTest, InitialStampIsDateAndTime) {
    plogf("Failed to init run.log: {}", "permission denied");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to init run\.log: permission denied\n)")))
        << lines[0];
}

TEST_F(TextLogTest, EachLineWholeWithOneLineFeed) {
    setStamp(LogStamp::none);
    plog("Korvane Core Worker commit=abc");
    plog("already ends\n");
    plog("");
    // The percent signs are plain text to fmt, and inserted text is not formatted again.
    plogf("{}%d {}", 100, "%s");
    EXPECT_EQ(lines, (std::vector<std::string>{"Korvane Core Worker commit=abc\n", "already ends\n", "\n",
                                               "100%d %s\n"}));
}

TEST_F(TextLogTest, TimeOfDayStampAndPrefix) {
    setStamp(LogStamp::timeOfDay);
    setPrefix("core: ");
    plog("Disconnected.");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(core: \d\d:\d\d:\d\d Disconnected\.\n)")))
        << lines[0];
}

TEST_F(TextLogTest, SinkMayLogWithoutDeadlock) {
    setStamp(LogStamp::none);
    bool nested = false;
    setSink([&](std::string_view line) {
        lines.emplace_back(line);
        // The flag limits the nesting to one level; without it the sink would call itself
        // endlessly.
        if (!nested) {
            nested = true;
            plog("from inside the sink");
        }
    });
    // If plog kept its mutex during the sink call, the inner plog would block on it for good.
    plog("outer");
    EXPECT_EQ(lines, (std::vector<std::string>{"outer\n", "from inside the sink\n"}));
}

}  // namespace
}  // namespace korvane::base
