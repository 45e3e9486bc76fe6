#include "internal/tui/tui_ppp.h"

#include <gtest/gtest.h>

namespace korvane::tui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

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
    auto p = at(11s, "1 3 35.0 139.0 0 6 9");
    EXPECT_NEAR(p->LatRMS, 0.64163, 1e-4);
    // The earlier samples leave the window: only 35.0 and 35.00001 remain.
    history.clear();
    at(100s, "1 4 35.0 139.0 0 6 9");
    p = at(101s, "1 5 35.00001 139.0 0 6 9");
    EXPECT_NEAR(p->LatRMS, 0.78582, 1e-5);
    EXPECT_EQ(p->LonRMS, 0);
    p = at(200s, "1 6 35.0 139.0 0 6 9");
    EXPECT_EQ(history.size(), 1u);
    EXPECT_EQ(p->LatRMS, -1);
}

}  // namespace
}  // namespace korvane::tui
