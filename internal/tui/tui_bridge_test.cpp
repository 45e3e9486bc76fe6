#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>

#include "internal/tui/tui.h"
#include "internal/tui/tui_link_test_support.h"
#include "tests/support/worker_harness.h"

namespace korvane::tui {
namespace {

using namespace std::chrono_literals;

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

// The bridge listens before app.json is read and the widget tree is made. A command the desktop sends
// meanwhile runs once the App is built: run at once, a tcp_set would be undone by what building goes on
// to set (the stored target, or the first serial port as the default device beside the TCP target), and
// the next connect would open a serial port instead. The widget tree asks for the port list while it is
// made; the command goes out from there.
TEST(BridgeStartupIntegration, ACommandSentWhileTheCoreIsBuiltRunsOnceItIsBuilt) {
    std::unique_ptr<testsupport::BridgeSession> peer;
    bool repliedWhileBuilding = false;
    std::atomic<bool> building{true};
    AppOptions options;
    options.listPorts = [&]() -> base::Result<std::vector<std::string>> {
        if (building.exchange(false)) {
            const std::string log = linktest::readText("run.log");
            const std::string mark = "UI bridge listening on ";
            const auto at = log.find(mark);
            EXPECT_NE(at, std::string::npos) << log;
            if (at != std::string::npos) {
                const auto from = at + mark.size();
                peer = std::make_unique<testsupport::BridgeSession>(
                    log.substr(from, log.find('\n', from) - from));
                EXPECT_TRUE(peer->waitConnected());
                EXPECT_TRUE(peer->send("tcp_set", nlohmann::json{{"addr", "127.0.0.1:1"}}, "early"));
                // Building waits for no answer: none may come before it has ended.
                repliedWhileBuilding = peer->reply("early", 500ms).has_value();
            }
        }
        return std::vector<std::string>{"/dev/ttyFAKE0"};
    };
    // On a port of its own: the default one may be taken by another program or another run's core.
    linktest::LinkCore core("", options, [] {
        ::setenv("KORVANE_BRIDGE_TOKEN", std::string(testsupport::kWorkerToken).c_str(), 1);
        ::setenv("KORV_UI_BRIDGE_ADDR", "127.0.0.1:0", 1);
    });
    ::unsetenv("KORV_UI_BRIDGE_ADDR");
    ASSERT_TRUE(peer);
    EXPECT_FALSE(repliedWhileBuilding);
    auto early = peer->reply("early");
    ASSERT_TRUE(early);
    EXPECT_EQ(early->type, "command.ok") << early->payload.dump();
    std::vector<std::string> order;
    for (const auto& e : peer->events()) {
        if (e.type == "bridge.ready" || e.type == "command.rx" || e.type == "command.ok")
            order.push_back(e.type);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"bridge.ready", "command.rx", "command.ok"}));

    ASSERT_TRUE(peer->send("get_snapshot", nlohmann::json(), "s"));
    ASSERT_TRUE(peer->reply("s"));
    const auto snapshots = peer->of("snapshot.state");
    ASSERT_FALSE(snapshots.empty());
    EXPECT_EQ(snapshots.back().payload["tcp_addr"], "127.0.0.1:1");
    EXPECT_EQ(snapshots.back().payload["device"], nlohmann::json(""));
}

}  // namespace
}  // namespace korvane::tui
