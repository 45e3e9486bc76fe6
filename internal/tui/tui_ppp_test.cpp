/*
 * Exercises parsePppPositionLine, which turns a line of text into a position, and pppPanelText,
 * which lays that position out for the panel. The parser keeps its samples in a deque owned by the
 * caller, so successive calls on one deque build up the spread figures, and the order and times of
 * those calls decide the results. Most times are fixed offsets from a start point, which lets the
 * tests cross the convergence and window limits without waiting.
 */
#include "internal/tui/tui_ppp.h"

#include <gtest/gtest.h>

namespace korvane::tui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A line needs seven fields, and further ones are ignored. Lines starting with % or # and short
// lines are refused silently. Of the malformed numbers here, only the latitude is logged; a bad
// longitude or a fractional week is refused without a log entry.
TEST(PppPositionLine, ReadsOrIgnoresLines) {
    const auto t0 = Clock::time_point{} + 1000h;
    const PppRmsWindow rms{t0, 0s, 60s};
    struct Case {
        std::string line;
        bool accepted;
        std::string quality;
        bool logged;
    } cases[] = {
        {"2300 345600.0 35.1 139.2 40.5 6 12", true, "PPP", false},
        {"2300 345600.0 35.1 139.2 40.5 3 12", true, "Q=3", false},
        {"2300 345600.0 35.1 139.2 40.5 4 12 extra", true, "RTK Fixed", false},
        {"2300 345600.0 35.1 139.2 40.5 6", false, "", false},
        {"% 2300 345600.0 35.1 139.2 40.5 6 12", false, "", false},
        {"#2300 345600.0 35.1 139.2 40.5 6 12", false, "", false},
        {"2300 345600.0 north 139.2 40.5 6 12", false, "", true},
        {"2300 345600.0 35.1 east 40.5 6 12", false, "", false},
        {"2300.5 345600.0 35.1 139.2 40.5 6 12", false, "", false},
    };
    for (const auto& c : cases) {
        // A fresh history per case keeps samples of one line from giving the next one an RMS.
        std::deque<PositionSample> history;
        std::vector<std::string> logs;
        auto pos =
            parsePppPositionLine(c.line, t0, history, rms, [&](const std::string& l) { logs.push_back(l); });
        EXPECT_EQ(pos.has_value(), c.accepted) << c.line;
        EXPECT_EQ(logs.size(), c.logged ? 1u : 0u) << c.line;
        if (c.logged && !logs.empty()) {
            EXPECT_NE(logs[0].find("PPP Parse Error (Lat): "), std::string::npos);
        }
        if (!pos) continue;
        EXPECT_EQ(pos->Quality, c.quality);
        EXPECT_EQ(pos->Source, "PPP");
        EXPECT_EQ(pos->Week, 2300);
        EXPECT_DOUBLE_EQ(pos->TOW, 345600.0);
        EXPECT_DOUBLE_EQ(pos->Lat, 35.1);
        EXPECT_EQ(pos->Satellites, 12);
        EXPECT_EQ(pos->LatRMS, -1);  // a single sample
    }
}

TEST(PppPositionLine, RmsOnlyAfterConvergenceOverTheWindow) {
    const auto t0 = Clock::time_point{} + 1000h;
    const PppRmsWindow rms{t0, 10s, 60s};
    std::deque<PositionSample> history;
    auto at = [&](std::chrono::seconds dt, const char* line) {
        return parsePppPositionLine(line, t0 + dt, history, rms, {});
    };
    EXPECT_EQ(at(1s, "1 1 35.0 139.0 0 6 9")->LatRMS, -1);
    EXPECT_EQ(at(2s, "1 2 35.00001 139.0 0 6 9")->LatRMS, -1);  // still converging
    // The samples taken while converging still count: 35.0, 35.00001 and 35.0 have a standard
    // deviation (divisor n - 1) of 5.7735e-6 degrees, about 0.6416 m at some 111.13 km per degree.
    auto p = at(11s, "1 3 35.0 139.0 0 6 9");
    EXPECT_NEAR(p->LatRMS, 0.64163, 1e-4);
    // The earlier samples leave the window: only 35.0 and 35.00001 remain.
    history.clear();
    at(100s, "1 4 35.0 139.0 0 6 9");
    p = at(101s, "1 5 35.00001 139.0 0 6 9");
    // Two samples 1e-5 degrees apart deviate by 1e-5 / sqrt(2) = 7.071e-6 degrees, which is 0.7858
    // m.
    EXPECT_NEAR(p->LatRMS, 0.78582, 1e-5);
    // Equal longitudes give a real spread of 0, unlike -1, which means that there is no figure.
    EXPECT_EQ(p->LonRMS, 0);
    p = at(200s, "1 6 35.0 139.0 0 6 9");
    // At 200 s the samples of 100 s and 101 s are older than the 60 s window, so the call removes
    // them from the caller's deque and one sample is left.
    EXPECT_EQ(history.size(), 1u);
    EXPECT_EQ(p->LatRMS, -1);
}

TEST(PppPositionLine, BadLatitudeIsLoggedWithTheFieldEscaped) {
    const PppRmsWindow rms{Clock::time_point{}, 0s, 60s};
    std::deque<PositionSample> history;
    std::vector<std::string> logs;
    auto log = [&](const std::string& l) { logs.push_back(l); };
    EXPECT_FALSE(parsePppPositionLine("1 2 north 139 0 6 9", Clock::now(), history, rms, log));
    EXPECT_FALSE(parsePppPositionLine("1 2 [red]x 139 0 6 9", Clock::now(), history, rms, log));
    // Not a number a position can be made of, though the parser reads it.
    EXPECT_FALSE(parsePppPositionLine("1 2 NaN 139 0 6 9", Clock::now(), history, rms, log));
    EXPECT_TRUE(history.empty());
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0], "PPP Parse Error (Lat): strconv.ParseFloat: parsing \"north\": invalid syntax for field 'north'");
    EXPECT_EQ(logs[1].find("[red]"), std::string::npos) << logs[1];
    // The closing bracket is written as "[]", so the text no longer contains "[red]" as it was
    // given.
    EXPECT_NE(logs[1].find("for field '[red[]x'"), std::string::npos) << logs[1];
    EXPECT_EQ(logs[2], "PPP Parse Error (Lat): value is not finite for field 'NaN'");
}

TEST(PppPositionPanel, ShowsConvergenceLeftThenTheRms) {
    const auto start = Clock::time_point{} + 1000h;
    PositionState pos;
    pos.Source = "PPP";
    pos.Quality = "PPP";
    pos.Satellites = 12;
    pos.Lat = 35.0;
    pos.Lon = 139.0;
    pos.Alt = 40.5;
    pos.Week = 2300;
    pos.TOW = 345600.5;
    pos.LatRMS = -1;
    // 95 s into the session gives 1m35s, and 10 min less that leaves 8m25s of convergence.
    const PppPanelClock clock{start, 10min, 4min, start + 95s};
    EXPECT_EQ(pppPanelText(pos, clock),
              " Source: PPP  Quality: PPP  Sats: 12\n Lat: 35.00000000  Lon: 139.00000000  Alt: 40.500 m\n"
              " Week: 2300  TOW: 345600.500  Session: 1m35s\n Converging: 8m25s left");
    pos.LatRMS = 0.78582;
    pos.LonRMS = 0.25;
    // After 11 min the 10 min convergence is over, so the RMS line replaces the countdown; 4 min
    // 30 s is shown as 4.5 min.
    const std::string text = pppPanelText(pos, {start, 10min, 4min + 30s, start + 11min});
    EXPECT_TRUE(text.ends_with(" Session: 11m0s\n LatRMS: 0.786 m  LonRMS: 0.250 m  (last 4.5 min)")) << text;
}

}  // namespace
}  // namespace korvane::tui
