// The engine runtime inside the desktop's bound object against the real core worker: the App starts
// `korvane --core-worker` itself, the simulated receiver streams generated RTCM 3 over loopback TCP,
// and a second bridge client with the worker's token sees what the core re-publishes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "clas/base/gnss_time.h"
#include "internal/base/textlog.h"
#include "tests/scenario/scenario_generator.h"
#include "tests/sim/sim.h"
#include "tests/support/worker_harness.h"
#include "velm_ui/app.h"

namespace korvane::velm_ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Event;

// A working directory with the engine's defaults, a test profile and its grid, entered for the
// test's length (the engine looks its files up from the working directory).
struct EngineDir {
    EngineDir() {
        std::string tmpl = (fs::temp_directory_path() / "korvane-prtk-app-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
        old = fs::current_path();
        fs::create_directories(path / "data");
        fs::copy_file(fs::path(KORVANE_SOURCE_DIR) / "data" / "prtk_defaults.conf",
                      path / "data/prtk_defaults.conf");
        std::ofstream(path / "grid.def")
            << "Compact Network ID    GRID No.  Latitude     Longitude   Ellipsoidal height\n"
               "5 1 36.00 140.00 0.0\n5 2 36.00 140.50 0.0\n5 3 36.50 140.00 0.0\n";
        std::ofstream(path / "clas_test.conf")
            << "file-cssrgridfile  =" << (path / "grid.def").string() << "\n";
        fs::current_path(path);
    }
    ~EngineDir() {
        fs::current_path(old);
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    void writeConfig(bool enabled) const {
        const json cfg = {{"plugin", {{"prtk", true}}},
                          {"prtk",
                           {{"enabled", enabled},
                            {"config_file", (path / "clas_test.conf").string()},
                            {"cycle_ms", 20},
                            {"output_1", ""}}}};
        std::ofstream(path / "app.json") << cfg.dump();
    }
    fs::path path, old;
};

// Generated rover observations as the receiver would stream them, starting now. The generator's
// sky repeats with its two-hour ephemeris interval; with only a part of the GPS constellation a
// quarter of an hour of every cycle leaves too few satellites or a geometry too weak for a single
// point fix, so the whole constellation is kept (every start of a day fixes).
std::vector<uint8_t> roverStream() {
    scenario::ScenarioConfig c;
    c.start = clas::utc_to_gpst(clas::time_now());
    c.duration = 10;
    c.galileo_count = 0;
    c.qzss_count = 2;
    c.corrections = false;
    return scenario::rtcm_stream(scenario::generate_scenario(c), 4);
}

std::string stateOf(const Event& e) { return e.payload.value("state", ""); }

TEST(AppPrtkIntegration, EngineFollowsTheReceiverLinkThroughTheRealCore) {
    const std::vector<uint8_t> stream = roverStream();
    ASSERT_FALSE(stream.empty());
    EngineDir dir;
    dir.writeConfig(true);
    sim::SimReceiver receiver(sim::SimReceiver::Transport::Tcp);

    std::mutex pageMu;
    std::vector<std::pair<std::string, json>> page;
    AppOptions o;
    o.emit = [&](std::string_view e, const json& p) {
        std::lock_guard lock(pageMu);
        page.emplace_back(std::string(e), p);
    };
    o.listenAddr = "127.0.0.1:0";
    o.configPath = (dir.path / "app.json").string();
    o.launcher.executable = std::string(KORVANE_BINARY_DIR) + "/korvane";
    o.launcher.workDir = dir.path.string();
    o.prtk = newPrtkRuntime();
    auto app = App::NewApp(std::move(o));
    app->startup(base::background());
    for (int i = 0; i < 1000 && !app->verified(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(app->verified());
    auto status = app->lastDaemonStatus();
    ASSERT_TRUE(status);
    testsupport::BridgeSession watcher(status->Address, app->launcher()->Token());
    ASSERT_TRUE(watcher.waitConnected());

    auto connected = [](const Event& e) { return e.type == "connection.state" && stateOf(e) == "connected"; };
    ASSERT_TRUE(app->sendCommand("tcp_set", {{"addr", receiver.address()}}));
    const std::size_t before = watcher.size();
    ASSERT_TRUE(app->sendCommand("connect"));
    ASSERT_TRUE(watcher.wait(connected, 10s, before));
    for (int i = 0; i < 500 && !receiver.connected(); ++i) std::this_thread::sleep_for(10ms);
    receiver.send(stream);

    // The reset pair, "starting", then the engine's own state once rover bytes arrive without
    // corrections (or "running" once it positions them).
    auto fromPrtk = [](const Event& e) {
        return e.type == "prtk.status" || ((e.type == "position.update" || e.type == "satellite.update") &&
                                           e.payload.value("source", "") == "prtk");
    };
    ASSERT_TRUE(watcher.wait(
        [&](const Event& e) {
            return e.type == "prtk.status" && (stateOf(e) == "waiting_correction" || stateOf(e) == "running");
        },
        15s, before));
    // The engine positions the rover: a single point solution near the generator's site (36 N,
    // 140 E) reaches the core.
    const auto solution = watcher.wait(
        [](const Event& e) {
            return e.type == "position.update" && e.payload.value("source", "") == "prtk" &&
                   e.payload.value("sequence", 0) > 0;
        },
        15s, before);
    ASSERT_TRUE(solution);
    EXPECT_EQ(solution->payload["valid"], true);
    EXPECT_EQ(solution->payload["quality"], "SINGLE");
    EXPECT_NEAR(solution->payload["lat"].get<double>(), 36.0, 1e-3);
    EXPECT_NEAR(solution->payload["lon"].get<double>(), 140.0, 1e-3);
    std::vector<Event> engine;
    for (auto& e : watcher.since(before)) {
        if (fromPrtk(e)) engine.push_back(e);
    }
    ASSERT_GE(engine.size(), 4u);
    EXPECT_EQ(engine[0].type, "position.update");
    EXPECT_EQ(engine[0].payload["valid"], false);
    EXPECT_EQ(engine[0].payload["solution_state"], 0);
    EXPECT_EQ(engine[1].type, "satellite.update");
    EXPECT_EQ(engine[1].payload["satellites"], json::array());
    EXPECT_EQ(engine[2].type, "prtk.status");
    EXPECT_EQ(stateOf(engine[2]), "starting");
    EXPECT_EQ(engine[2].payload["message"], "PRTK starting");
    // Positions may follow the status that was waited for; the status carries the byte counts.
    auto lastStatus =
        std::find_if(engine.rbegin(), engine.rend(), [](const Event& e) { return e.type == "prtk.status"; });
    ASSERT_NE(lastStatus, engine.rend());
    EXPECT_GT(lastStatus->payload["rov_bytes"].get<double>(), 0);
    EXPECT_TRUE(app->prtkActiveForTest());
    // Nothing the core refused.
    for (auto& e : watcher.since(before)) {
        EXPECT_FALSE(e.type == "command.error" && e.payload.value("action", "") == "prtk_publish")
            << e.payload.dump();
    }

    // Disconnect: the reset pair and "stopped".
    std::size_t mark = watcher.size();
    ASSERT_TRUE(app->sendCommand("disconnect"));
    ASSERT_TRUE(watcher.wait(
        [](const Event& e) { return e.type == "prtk.status" && stateOf(e) == "stopped"; }, 10s, mark));
    // A tick may still publish the engine's last solution before the stop; the stop itself ends
    // with the reset pair and "stopped".
    std::vector<Event> stopping;
    for (auto& e : watcher.since(mark)) {
        if (fromPrtk(e)) stopping.push_back(e);
    }
    ASSERT_GE(stopping.size(), 3u);
    const std::size_t last = stopping.size() - 1;
    EXPECT_EQ(stopping[last - 2].type, "position.update");
    EXPECT_EQ(stopping[last - 2].payload["valid"], false);
    EXPECT_EQ(stopping[last - 2].payload["solution_state"], 0);
    EXPECT_EQ(stopping[last - 1].type, "satellite.update");
    EXPECT_EQ(stopping[last - 1].payload["satellites"], json::array());
    EXPECT_EQ(stopping[last].type, "prtk.status");
    EXPECT_EQ(stateOf(stopping[last]), "stopped");
    EXPECT_FALSE(app->prtkActiveForTest());

    // "enabled" false at the next connection: the engine stays off.
    dir.writeConfig(false);
    mark = watcher.size();
    ASSERT_TRUE(app->sendCommand("connect"));
    ASSERT_TRUE(watcher.wait(connected, 10s, mark));
    receiver.send(stream);
    std::this_thread::sleep_for(500ms);  // half a second of the stream, in which the engine stays silent
    for (auto& e : watcher.since(mark)) EXPECT_FALSE(fromPrtk(e)) << e.type << " " << e.payload.dump();
    EXPECT_FALSE(app->prtkActiveForTest());

    // Shutdown with the engine running: its last events have no core to reach; they are logged, and
    // the page is not shown an error for them.
    dir.writeConfig(true);
    mark = watcher.size();
    ASSERT_TRUE(app->sendCommand("disconnect"));
    ASSERT_TRUE(app->sendCommand("connect"));
    ASSERT_TRUE(watcher.wait(
        [](const Event& e) { return e.type == "prtk.status" && stateOf(e) == "starting"; }, 10s, mark));
    std::vector<std::string> logged;
    std::mutex logMu;
    base::setSink([&](std::string_view line) {
        std::lock_guard lock(logMu);
        logged.emplace_back(line);
    });
    app->shutdown(base::background());
    base::setSink(nullptr);
    // Whether a line still got out before the socket closed is a race; what did not is logged.
    for (const std::string& l : logged) EXPECT_NE(l.find(" not sent at shutdown: "), std::string::npos) << l;
    EXPECT_FALSE(app->prtkActiveForTest());
    // The page was never shown an engine error.
    std::lock_guard lock(pageMu);
    for (auto& [e, p] : page) {
        EXPECT_FALSE(e == "prtk.status" && p.value("state", "") == "error") << p.dump();
    }
}

}  // namespace
}  // namespace korvane::velm_ui
