// The interactive run driven as an operator would: keys and clicks go in through the screen, the
// simulated receiver sits on a pseudo-terminal behind the real link, and the screen is read back.
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>

#include "internal/base/format.h"
#include "internal/tui/tui_run_test_support.h"
#include "internal/tui/tui_test_seam.h"
#include "internal/uibridge/startup.h"
#include "tests/sim/sim.h"
#include "tests/support/worker_harness.h"

namespace korvane::tui {
namespace {

using namespace runtest;
using sim::SimReceiver;

// A command file of the given frames, one "!HEX" line each.
void writeCmdFile(const fs::path& path, const std::vector<sim::Bytes>& frames) {
    fs::create_directories(path.parent_path().empty() ? "." : path.parent_path());
    std::ofstream out(path);
    out << "# test configuration\n";
    for (const auto& f : frames) out << "!HEX " << base::hexSpaced(f) << "\n";
}

sim::Bytes cfgMsg(uint8_t cls, uint8_t rate) { return sim::zodFrame(0x06, 0x01, {0xF0, cls, rate, 0xFF}); }

class InteractiveRunIntegration : public ::testing::Test {
  protected:
    SimReceiver rx{SimReceiver::Transport::Pty};

    std::unique_ptr<RunDriver> start(AppOptions options = quick(), std::function<void()> prepare = {}) {
        const std::string appJson = deviceJson(rx.address(), 115200);
        return std::make_unique<RunDriver>(options, [appJson, prepare] {
            std::ofstream("app.json") << appJson;
            if (prepare) prepare();
        });
    }
    static void connect(RunDriver& d) {
        d.press(Key::F1);
        ASSERT_TRUE(d.waitText("Connection: connected")) << d.text();
    }
};

TEST_F(InteractiveRunIntegration, F1ConnectsAndDisconnectsAndQuitSavesTheSettings) {
    auto d = start();
    auto before = d->text();
    EXPECT_NE(before.find("Connection: disconnected"), std::string::npos) << before;
    EXPECT_NE(before.find("Connect"), std::string::npos);
    EXPECT_TRUE(d->read<bool>([&] { return AppTestSeam::view(*d->app).simpleCmdSetBtn->isDisabled(); }));

    connect(*d);
    const std::string shown = rx.address().substr(5) + " @ 115200";  // without "/dev/"
    EXPECT_TRUE(d->waitStatus(" " + shown + "[-]")) << d->status();
    auto on = d->text();
    EXPECT_NE(on.find("Disconnect"), std::string::npos) << on;
    EXPECT_NE(on.find(shown), std::string::npos) << on;
    EXPECT_FALSE(d->read<bool>([&] { return AppTestSeam::view(*d->app).simpleCmdSetBtn->isDisabled(); }));
    EXPECT_TRUE(d->read<bool>([&] { return AppTestSeam::view(*d->app).portDropDown->isDisabled(); }));
    EXPECT_TRUE(d->read<bool>([&] { return AppTestSeam::view(*d->app).quitBtn->isDisabled(); }));

    d->press(Key::F1);
    ASSERT_TRUE(d->waitText("Connection: disconnected")) << d->text();
    EXPECT_TRUE(d->waitStatus(" [red]Disconnected[-]")) << d->status();
    EXPECT_TRUE(d->read<bool>([&] { return AppTestSeam::view(*d->app).simpleCmdSetBtn->isDisabled(); }));
    // The port, baud and Quit controls come back once the link's teardown has finished.
    ASSERT_TRUE(d->waitLog("Disconnected."));
    EXPECT_TRUE(eventually([&] {
        return !d->read<bool>([&] { return AppTestSeam::view(*d->app).baudDropDown->isDisabled(); });
    }));
    EXPECT_FALSE(d->read<bool>([&] { return AppTestSeam::view(*d->app).quitBtn->isDisabled(); }));

    // The operator picks 460800 in the baud selector with the keys, then quits with "q".
    d->click(AppTestSeam::view(*d->app).baudDropDown);  // 230400 after 115200
    d->press(Key::Down);
    EXPECT_EQ(
        d->read<std::string>([&] { return AppTestSeam::view(*d->app).baudDropDown->currentOption().second; }),
        "460800");
    d->type(U'q');
    EXPECT_TRUE(d->finished());
    EXPECT_GE(d->logIndex("User pressed Quit/Esc"), 0);
    auto saved = nlohmann::json::parse(readAll(d->dir / "app.json"));
    EXPECT_EQ(saved["device"]["port"], rx.address());
    EXPECT_EQ(saved["device"]["baudrate"], 460800);
}

TEST_F(InteractiveRunIntegration, TabWalksTheEnabledControlsOfTheMainPage) {
    auto d = start();
    // The first control of the page holds the focus from the start.
    EXPECT_EQ(d->read<std::shared_ptr<termui::Box>>([&] { return d->app->widgetApp().focus(); }),
              AppTestSeam::view(*d->app).portDropDown);
    std::vector<std::shared_ptr<termui::Box>> seen;
    for (int i = 0; i < 8; ++i) {
        d->press(Key::Tab);
        seen.push_back(d->read<std::shared_ptr<termui::Box>>([&] { return d->app->widgetApp().focus(); }));
    }
    std::vector<std::shared_ptr<termui::Box>> want{
        AppTestSeam::view(*d->app).baudDropDown, AppTestSeam::view(*d->app).connectBtn,
        AppTestSeam::view(*d->app).quitBtn,      AppTestSeam::view(*d->app).baseBtn,
        AppTestSeam::view(*d->app).logBtn,       AppTestSeam::view(*d->app).dataStreamDrop,
        AppTestSeam::view(*d->app).portDropDown, AppTestSeam::view(*d->app).baudDropDown};
    EXPECT_EQ(seen, want) << "disabled receiver controls are passed over";
    // Enter on the focused Connect button connects, as F1 does.
    d->press(Key::Tab);
    d->press(Key::Enter);
    ASSERT_TRUE(d->waitText("Connection: connected")) << d->text();
}

TEST_F(InteractiveRunIntegration, FactorySetQueuesTheFrameOnlyWhileConnected) {
    auto d = start();
    // Disconnected: the button ignores the click, and the action itself sends and logs nothing.
    d->click(AppTestSeam::view(*d->app).simpleCmdSetBtn);
    d->onLoop([&] { d->app->sendSimpleCmd(); });
    EXPECT_EQ(d->logIndex("Simple cmd"), -1);
    EXPECT_EQ(d->read<std::size_t>([&] { return AppTestSeam::sendQueue(*d->app).size(); }), 0u);

    connect(*d);
    d->click(AppTestSeam::view(*d->app).simpleCmdSetBtn);
    const sim::Bytes want{0xF1, 0xD9, 0x06, 0x09, 0x08, 0x00, 0x01, 0x00,
                          0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x14, 0xF9};
    ASSERT_TRUE(rx.waitFrames([](const auto& f) { return !f.empty() && f.back().fullId() == 0x0609; }, 5s));
    EXPECT_EQ(sim::zodFrame(rx.frames().back().cls, rx.frames().back().id, rx.frames().back().payload), want);
    ASSERT_TRUE(d->waitLog("Sent command SimpleCmd/Factory Set"));
    const int logged =
        d->logIndex("Simple cmd: Factory Set — F1 D9 06 09 08 00 01 00 00 00 FF FF FF FF 14 F9");
    ASSERT_GE(logged, 0);
    EXPECT_LT(logged, d->logIndex("Sent command SimpleCmd/Factory Set"));
}

TEST_F(InteractiveRunIntegration, ApplyModeSendsTheCommandFilePacedAndReenablesTheControls) {
    const std::vector<sim::Bytes> frames{cfgMsg(0x00, 1), cfgMsg(0x02, 1), cfgMsg(0x04, 0)};
    auto d = start(quick(), [&] { writeCmdFile("conf/config_base.cmd", frames); });
    connect(*d);
    d->onLoop([&] { d->app->applyMode("Base"); });
    // The link asks for the receiver's version on its own; only the file's CFG-MSG frames count here.
    auto cfgMsgs = [](const std::vector<sim::ReceivedFrame>& all) {
        std::vector<sim::ReceivedFrame> out;
        for (const auto& f : all) {
            if (f.fullId() == 0x0601) out.push_back(f);
        }
        return out;
    };
    ASSERT_TRUE(rx.waitFrames([&](const auto& f) { return cfgMsgs(f).size() >= 3; }, 5s));
    auto got = cfgMsgs(rx.frames());
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(sim::zodFrame(got[i].cls, got[i].id, got[i].payload), frames[i]);
    // The pauses between them are the queued items' (checked exactly in ApplyModeTest); arrival times at
    // the receiver depend on when it gets to read, so they are not compared here.
    ASSERT_TRUE(d->waitStatus("[green]Active: Base Mode (Queued)[-]")) << d->status();
    for (auto label : {"Sent command 1/3", "Sent command 2/3", "Sent command 3/3"})
        EXPECT_TRUE(d->waitLog(label));
    EXPECT_GE(d->logIndex("Loading commands from conf/config_base.cmd..."), 0);
    EXPECT_GE(d->logIndex("All commands queued."), 0);
    EXPECT_TRUE(eventually([&] {
        return !d->read<bool>([&] { return AppTestSeam::view(*d->app).simpleCmdSetBtn->isDisabled(); });
    }));
    EXPECT_NE(d->text().find("Active: Base Mode (Queued)"), std::string::npos);
}

TEST_F(InteractiveRunIntegration, ApplyModeWithAReceiverThatReadsNothingReportsAFullQueue) {
    // A pseudo-terminal whose far end nobody reads: the link's writes stall once its buffer is full,
    // then the send queue fills.
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    std::vector<sim::Bytes> big;
    for (int i = 0; i < 300; ++i) big.push_back(sim::zodFrame(0x06, 0x01, sim::Bytes(1000, 0x55)));
    AppOptions o = quick();
    o.modeFrameDelay = 0ms;
    o.modeOfferTimeout = 300ms;
    auto d = std::make_unique<RunDriver>(o, [&] {
        std::ofstream("app.json") << deviceJson(name, 115200);
        writeCmdFile("conf/config_base.cmd", big);
    });
    connect(*d);
    d->onLoop([&] { d->app->applyMode("Base"); });
    EXPECT_TRUE(d->waitStatus("[yellow]Sending Base configuration...[-]", 5s)) << d->status();
    // Held disabled while the file is being queued.
    EXPECT_TRUE(d->read<bool>([&] { return AppTestSeam::view(*d->app).simpleCmdSetBtn->isDisabled(); }));
    ASSERT_TRUE(d->waitStatus("[red]Error: Send Queue Full[-]", 20s)) << d->status();
    EXPECT_TRUE(d->waitLog("Error: Send queue full, dropping command "));
    EXPECT_EQ(d->logIndex("All commands queued."), -1);
    // Still connected: the controls come back.
    EXPECT_TRUE(eventually([&] {
        return !d->read<bool>([&] { return AppTestSeam::view(*d->app).simpleCmdSetBtn->isDisabled(); });
    }));
    d->press(Key::F1);
    EXPECT_TRUE(d->waitText("Connection: disconnected", 10s)) << d->text();
    d.reset();
    ::close(master);
    ::close(slave);
}

TEST_F(InteractiveRunIntegration, ApplyRateQueuesTheRateFrameInABatch) {
    auto d = start();
    connect(*d);
    d->onLoop([&] { d->app->applyRate(5); });
    ASSERT_TRUE(rx.waitFrames(
        [](const auto& f) { return !f.empty() && f.back().fullId() == 0x0644 && !f.back().payload.empty(); },
        5s));
    const sim::Bytes want{0xF1, 0xD9, 0x06, 0x44, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x00,
                          0x00, 0x00, 0xC8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x28, 0x2E};
    auto f = rx.frames().back();
    EXPECT_EQ(sim::zodFrame(f.cls, f.id, f.payload), want);
    EXPECT_TRUE(d->waitLog("Sent command Rate 5Hz"));
    EXPECT_TRUE(d->waitStatus("[yellow]Setting rate to 5Hz...[-]")) << d->status();
    bool batch = false;
    for (auto& e : d->events())
        batch |= e.type == "command.batch" && e.payload.value("action", "") == "apply_rate";
    EXPECT_TRUE(batch);
    EXPECT_TRUE(eventually([&] {
        return !d->read<bool>([&] { return AppTestSeam::view(*d->app).simpleCmdSetBtn->isDisabled(); });
    }));
}

TEST_F(InteractiveRunIntegration, ARefusedRateReachesABridgeClient) {
    // The core's own bridge server, as the desktop process meets it, on a port of its own: the
    // default one may be taken by another program or another run's core.
    ::setenv(uibridge::kTokenVariable, std::string(testsupport::kWorkerToken).c_str(), 1);
    ::setenv(uibridge::kAddrVariable, "127.0.0.1:0", 1);
    auto d = start();
    ::unsetenv(uibridge::kAddrVariable);
    std::smatch m;
    const std::string runLog = readAll(d->dir / "run.log");
    ASSERT_TRUE(std::regex_search(runLog, m, std::regex("UI bridge listening on (\\S+)"))) << runLog;
    testsupport::BridgeSession peer(m[1].str());
    ASSERT_TRUE(peer.waitConnected());
    connect(*d);
    ASSERT_TRUE(d->app->startBridgeBatchTracking("msg_bulk_set", 1, 1s));
    d->onLoop([&] { d->app->applyRate(5); });
    auto refused = peer.wait([](const testsupport::Event& e) {
        return e.type == "command.error" && e.payload.value("action", "") == "apply_rate";
    });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->payload.value("error", ""), "receiver command msg_bulk_set is still pending");
    // No rate setting reached the receiver (the link's own rate poll carries no payload).
    EXPECT_FALSE(rx.waitFrames(
        [](const auto& f) { return !f.empty() && f.back().fullId() == 0x0644 && !f.back().payload.empty(); },
        300ms));
}

}  // namespace
}  // namespace korvane::tui
