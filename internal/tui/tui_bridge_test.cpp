#include <gtest/gtest.h>
#include <stdlib.h>

#include "internal/tui/tui.h"
#include "internal/tui/tui_link_test_support.h"

namespace korvane::tui {
namespace {

// Bridge start-up that cannot serve: the core runs on without a server, says why in the run log, and
// the token is gone from the environment all the same.
TEST(BridgeStartupTest, RefusedAddressAndShortTokenLeaveNoServerAndNoToken) {
    ::setenv("KORV_UI_BRIDGE_ADDR", " 192.168.1.10:8787 ", 1);
    ::setenv("KORVANE_BRIDGE_TOKEN", "too-short", 1);
    std::string runLog;
    {
        linktest::LinkCore core;
        EXPECT_EQ(std::getenv("KORVANE_BRIDGE_TOKEN"), nullptr);
        runLog = core.runLog();
        // Events still reach an installed sink; the missing server changes nothing for publishers.
        core.app->publishBridgeEvent("test.event", nlohmann::json{{"k", 1}});
        EXPECT_EQ(core.of("test.event").size(), 1u);
    }
    ::unsetenv("KORV_UI_BRIDGE_ADDR");
    EXPECT_NE(runLog.find("UI bridge rejected non-loopback address; using 127.0.0.1:8787"), std::string::npos)
        << runLog;
    EXPECT_NE(runLog.find("UI bridge start failed: KORVANE_BRIDGE_TOKEN must contain at least 32 characters"),
              std::string::npos)
        << runLog;
    EXPECT_EQ(runLog.find("UI bridge listening"), std::string::npos);
}

}  // namespace
}  // namespace korvane::tui
