/*
 * Runs the whole core without a real terminal or receiver: how it builds its widgets, takes its
 * settings from app.json, runs its loop and shuts down. The fixture gives each test its own
 * directory, because the core finds its files relative to the working directory. Tests that need
 * the loop run it on a second thread through Daemon and post work to it with queueUpdate. Results
 * are read from the widgets, the collected events, app.json and the run log. A test that starts
 * the loop has to make it stop before it leaves, or joining the thread would block.
 */
#include "internal/tui/tui.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "internal/base/textlog.h"
#include "internal/logger/logger.h"
#include "internal/serialx/serialx.h"
#include "internal/tui/tui_test_seam.h"
#include "tests/support/test_files.h"

namespace korvane::tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::readFile;

// Each test runs in a fresh working directory (where the core reads and saves app.json and keeps its
// run log) and collects what the core publishes.
class AppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a string of our own
        // that can be changed.
        std::string tmpl = (fs::temp_directory_path() / "korvane-tui-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        oldDir_ = fs::current_path();
        fs::current_path(dir_);
        // Comes after the change of directory, so that run.log is created in the test's own
        // directory.
        ASSERT_TRUE(logger::Init("."));
    }
    // Closes the log and leaves the directory before deleting it. The error code overload keeps a
    // failed removal from throwing out of the teardown.
    void TearDown() override {
        logger::Close();
        base::resetToStdout();
        fs::current_path(oldDir_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Creates a core whose events are collected in events_. The sink is set after construction, so
    // anything published while the core is being built is not seen. It holds a pointer to the
    // fixture, which outlives the app because the app is a local of the test body.
    std::unique_ptr<App> newApp(AppOptions options = {}) {
        auto app = NewApp(options);
        app->setEventSink([this](std::string_view type, const nlohmann::json& payload) {
            // Events are published from the loop and from other threads, so the list needs its own
            // lock.
            std::lock_guard lock(eventsMu_);
            events_.emplace_back(std::string(type), payload);
        });
        return app;
    }

    // Returns a copy, so a test can walk through it while further events are being added.
    std::vector<std::pair<std::string, nlohmann::json>> events() {
        std::lock_guard lock(eventsMu_);
        return events_;
    }

    // Closes the logger so that the file is complete when it is read, then opens it again for the
    // rest of the test and for TearDown.
    std::string runLog() {
        logger::Close();
        std::string text = readFile(dir_ / "run.log");
        EXPECT_TRUE(logger::Init("."));
        return text;
    }

    fs::path dir_;
    fs::path oldDir_;
    std::mutex eventsMu_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// Runs the core's daemon loop on a task of its own.
struct Daemon {
    App& app;
    // Declared before the task, which uses it from the moment it starts. Members are destroyed in
    // reverse order, so the thread is joined before the promise goes away.
    std::promise<base::Status> result;
    std::jthread task;
    explicit Daemon(App& a) : app(a), task([this] { result.set_value(app.RunDaemon()); }) {}
    // Can be called once only, since a promise hands out its future a single time.
    base::Status wait() {
        auto f = result.get_future();
        if (f.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the daemon did not stop";
            // Returning would not help: the jthread destructor would wait for ever for a loop that
            // does not end. Aborting turns the hang into a visible failure.
            std::abort();
        }
        return f.get();
    }
};

TEST_F(AppTest, NewAppBuildsTheTreeTheCoreWritesTo) {
    auto app = newApp();
    auto& a = *app;
    EXPECT_EQ(AppTestSeam::view(a).pages->frontPage(), "main");
    EXPECT_FALSE(AppTestSeam::view(a).pages->isVisible("ntrip_config"));
    EXPECT_FALSE(AppTestSeam::view(a).pages->isVisible("gnss_mode_config"));
    EXPECT_EQ(a.currentDataStreamMode(), 0);
    EXPECT_EQ(AppTestSeam::linkNow(a).baud, 230400);

    // The default device is the first listed port, else "/dev/ttyUSB0".
    auto ports = serialx::ListPorts();
    // Follows the same rule as the core, so the test holds on machines with and without serial
    // ports.
    std::string first = ports && !ports->empty() ? ports->front() : "/dev/ttyUSB0";
    EXPECT_EQ(AppTestSeam::linkNow(a).device, first);
    EXPECT_EQ(AppTestSeam::view(a).portDropDown->currentOption().first, 0);
    EXPECT_EQ(AppTestSeam::view(a).baudDropDown->currentOption().second, "230400");
    EXPECT_EQ(AppTestSeam::view(a).topBar->title(), " Connection: [red]disconnected[-] ");

    std::vector<std::string> rtcm;
    for (const auto& [name, box] : AppTestSeam::view(a).rtcmCheckboxes) rtcm.push_back(name);
    // The names come out in sorted order, not in the order of the panel, where the station message
    // 1005 is added last.
    EXPECT_EQ(rtcm, (std::vector<std::string>{"1005", "1019", "1020", "1042", "1044", "1046", "1077", "1087",
                                              "1097", "1117", "1127"}));
    EXPECT_EQ(AppTestSeam::view(a).nmeaCheckboxes.size(), 8u);
    EXPECT_TRUE(AppTestSeam::view(a).navCheckboxes.count("NAV-PVT"));
    EXPECT_EQ(AppTestSeam::view(a).elevTrkInput->text(), "0.0");
    EXPECT_EQ(AppTestSeam::view(a).elevNaviInput->text(), "0.0");
    EXPECT_EQ(AppTestSeam::view(a).elevStatus->text(), " Press [yellow]Poll[-] to query elevation mask...");
    EXPECT_EQ(AppTestSeam::view(a).navSatStatus->text(),
              " Press [yellow]Poll[-] to query satellite config...");
    EXPECT_TRUE(AppTestSeam::view(a).navSatCheckboxes.empty());
    EXPECT_EQ(AppTestSeam::view(a).cfgMsgClassInput->text(), "00");
    EXPECT_EQ(AppTestSeam::view(a).cfgMsgPeriodInput->text(), "1");

    // Disconnected at start: every receiver control is off.
    EXPECT_FALSE(AppTestSeam::stateNow(a).IsConnected);
    for (const auto& b :
         {AppTestSeam::view(a).pollBtn, AppTestSeam::view(a).navSatSetBtn, AppTestSeam::view(a).elevPollBtn,
          AppTestSeam::view(a).elevSetBtn, AppTestSeam::view(a).cfgMsgPollBtn,
          AppTestSeam::view(a).cfgMsgSetBtn, AppTestSeam::view(a).gnssConfigBtn,
          AppTestSeam::view(a).applyModeBtn, AppTestSeam::view(a).applyRateBtn,
          AppTestSeam::view(a).simpleCmdSetBtn, AppTestSeam::view(a).applyBaudBtn}) {
        EXPECT_TRUE(b->isDisabled()) << b->label();
    }
    for (const auto& d : {AppTestSeam::view(a).modeDropDown, AppTestSeam::view(a).rateDropDown,
                          AppTestSeam::view(a).baudConfigDropDown, AppTestSeam::view(a).simpleCmdDropDown}) {
        EXPECT_TRUE(d->isDisabled());
        EXPECT_EQ(d->fieldBackgroundColor(), termui::colors::DarkGrey);
    }
    EXPECT_EQ(AppTestSeam::view(a).modeDropDown->currentOption().second,
              "Custom");  // the mode page's dropdown

    // Switches the controls as a connection would, though no link is open; the connected flag
    // changes with them.
    a.setControlsState(true);
    EXPECT_TRUE(AppTestSeam::stateNow(a).IsConnected);
    EXPECT_FALSE(AppTestSeam::view(a).elevPollBtn->isDisabled());
    EXPECT_EQ(AppTestSeam::view(a).elevPollBtn->backgroundColor(), termui::colors::Teal);
    EXPECT_EQ(AppTestSeam::view(a).gnssConfigBtn->backgroundColor(), termui::colors::DarkBlue);
    EXPECT_FALSE(AppTestSeam::view(a).rateDropDown->isDisabled());
    EXPECT_TRUE(AppTestSeam::view(a).applyModeBtn->isDisabled());  // never enabled
    EXPECT_TRUE(AppTestSeam::view(a).applyRateBtn->isDisabled());
}

TEST_F(AppTest, TargetFromAppJsonKeptWhenNotListed) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the core reads it.
    std::ofstream("app.json")
        << R"({"device": {"port": "/dev/ttyNOPE7", "baudrate": 57600}, "log": {"trace_level": 9}})";
    auto app = newApp();
    EXPECT_EQ(AppTestSeam::linkNow(*app).device, "/dev/ttyNOPE7");
    EXPECT_EQ(AppTestSeam::linkNow(*app).baud, 57600);
    // Neither saved value is offered by its dropdown, so both stay on their defaults while the
    // link keeps what app.json says: 57600 is used although 230400 is shown.
    EXPECT_EQ(AppTestSeam::view(*app).portDropDown->currentOption().first, 0);
    EXPECT_EQ(AppTestSeam::view(*app).baudDropDown->currentOption().second, "230400");
    EXPECT_TRUE(logger::TraceEnabled(5));  // clamped to 5
    // The trace level belongs to the logger and not to this app, so it is set back for the tests
    // that follow.
    logger::SetTraceLevel(1);

    std::ofstream("app.json") << R"({"device": {"baudrate": 115200}})";
    auto other = newApp();
    // 115200 is one of the offered rates, so this time the dropdown follows the file.
    EXPECT_EQ(AppTestSeam::view(*other).baudDropDown->currentOption().first, 1);
}

// A machine without serial ports (or whose scan fails) still offers two names, the first being the
// default device, and a device app.json names as one of them is shown as chosen.
TEST_F(AppTest, NoListedPortOffersTwoNames) {
    using Listing = base::Result<std::vector<std::string>>;
    // One row is a scan result and an app.json, with the device and the dropdown entry they should
    // lead to.
    struct Case {
        const char* name;
        Listing listing;
        const char* appJson;
        std::string device;
        int chosen;
    };
    const Case cases[] = {
        {"no port", std::vector<std::string>{}, "{}", "/dev/ttyUSB0", 0},
        {"scan failed", base::fail(base::Error("read /dev: denied")), "{}", "/dev/ttyUSB0", 0},
        {"second name chosen", std::vector<std::string>{}, R"({"device": {"port": "COM1"}})", "COM1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream("app.json") << c.appJson;
        AppOptions o;
        // Captures the case by reference, which is sound because the app is destroyed at the end
        // of each pass, before the case changes.
        o.listPorts = [&] { return c.listing; };
        auto app = newApp(o);
        EXPECT_EQ(AppTestSeam::linkNow(*app).device, c.device);
        // The dropdown shows the short name, while the link holds the full path /dev/ttyUSB0.
        EXPECT_EQ(AppTestSeam::view(*app).portDropDown->options(),
                  (std::vector<std::string>{"ttyUSB0", "COM1"}));
        EXPECT_EQ(AppTestSeam::view(*app).portDropDown->currentOption().first, c.chosen);
    }
}

// Follows one full run of the loop. The calls to queueUpdate return only after the posted function
// has run, which is why order can be read here without a lock. Stopping is tried twice during the
// run and once after it, and a post after the end is refused without being run.
TEST_F(AppTest, DaemonRunsPostsPublishesLogLinesAndStopsOnce) {
    auto app = newApp();
    Daemon daemon(*app);

    std::vector<int> order;
    EXPECT_TRUE(app->queueUpdate([&] { order.push_back(1); }));
    EXPECT_TRUE(app->queueUpdateDraw([&] {
        order.push_back(2);
        // A line logged on the loop is appended at once.
        base::plog("from the loop");
        EXPECT_NE(AppTestSeam::view(*app).logView->text().find("from the loop"), std::string::npos);
    }));
    base::plog("from a task");
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // The banner comes from a task of its own; let it reach the log view before stopping.
    for (int i = 0;
         i < 500 && AppTestSeam::view(*app).logView->text().find("daemon mode") == std::string::npos; ++i) {
        // At most 500 rounds of 10 ms, so about 5 seconds. If the banner never comes, the check on
        // the published lines fails later on.
        std::this_thread::sleep_for(10ms);
    }

    app->StopDaemon();
    app->StopDaemon();
    EXPECT_TRUE(daemon.wait());
    app->StopDaemon();  // after the end: nothing happens, nothing waits
    EXPECT_FALSE(app->queueUpdate([&] { order.push_back(3); }));
    // Still two entries: the refused function did not run.
    EXPECT_EQ(order.size(), 2u);

    std::vector<std::string> lines;
    for (const auto& [type, payload] : events()) {
        EXPECT_EQ(type, "log.append");
        lines.push_back(payload.at("text").get<std::string>());
    }
    // The dot does not match a line break, so a full match also proves that each event carries
    // exactly one line, ended by its newline.
    const std::regex stamped(R"(\d\d:\d\d:\d\d .*\n)");
    // The lines come from different threads, so the test asks only that each one appears, not in
    // which order.
    bool banner = false, loop = false, task = false;
    for (const auto& l : lines) {
        EXPECT_TRUE(std::regex_match(l, stamped)) << l;
        banner |=
            l.find(" Korvane 0.1.1 (builddate: ") != std::string::npos && l.ends_with(") daemon mode\n");
        loop |= l.ends_with(" from the loop\n");
        task |= l.ends_with(" from a task\n");
    }
    EXPECT_TRUE(banner && loop && task) << ::testing::PrintToString(lines);
    EXPECT_NE(AppTestSeam::view(*app).logView->text().find("from a task"), std::string::npos);
    EXPECT_TRUE(fs::exists("app.json"));
    EXPECT_NE(runLog().find("App RunDaemon() started"), std::string::npos);
}

TEST_F(AppTest, StopBeforeTheLoopRunsStillRunsWhatWasQueued) {
    auto app = newApp();
    std::promise<bool> ran;
    // Posting blocks until the loop has run the function, and the loop starts only further down,
    // so it needs a thread of its own. The promise is declared first so that it outlives that
    // thread.
    std::jthread poster([&] {
        ran.set_value(app->queueUpdate([&] { AppTestSeam::view(*app).logView->write("queued early\n"); }));
    });
    while (app->widgetApp().queued() == 0) std::this_thread::sleep_for(1ms);
    // Reached only once the queue is no longer empty, so the loop starts with both a waiting
    // function and a stop request.
    app->StopDaemon();
    EXPECT_TRUE(app->RunDaemon());
    // True means the function was run and not merely dropped at the stop, which the log text below
    // confirms.
    EXPECT_TRUE(ran.get_future().get());
    EXPECT_NE(AppTestSeam::view(*app).logView->text().find("queued early"), std::string::npos);
    EXPECT_NE(readFile("app.json").find("\"device\""), std::string::npos);
}

// An exception in a posted function ends the loop but not the process. The poster is released with
// true, the daemon returns without an error, later posts are refused, and app.json is still saved.
// The cause is left in the run log with a stack.
TEST_F(AppTest, AnOperationThatThrowsStopsTheCoreInOrder) {
    auto app = newApp();
    Daemon daemon(*app);
    EXPECT_TRUE(app->queueUpdate([] { throw std::runtime_error("boom"); }));  // released, not stuck
    EXPECT_TRUE(daemon.wait());                                               // no error: exit code 0
    EXPECT_FALSE(app->queueUpdate([] {}));
    EXPECT_TRUE(fs::exists("app.json"));
    std::string log = runLog();
    EXPECT_NE(log.find("PANIC in RunDaemon(): boom\nStack: "), std::string::npos) << log;
}

TEST_F(AppTest, ScreenThatCannotStartFailsAfterCleanup) {
    auto app = newApp(AppOptions{"ISO-8859-1"});
    // Called directly on the test's thread: the screen fails to start, so the call returns without
    // a stop request.
    auto st = app->RunDaemon();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "simulated screen: unsupported character set \"ISO-8859-1\"");
    // The settings are saved on this path too, although the loop never ran.
    EXPECT_TRUE(fs::exists("app.json"));
}

TEST(BuildDateTest, HasTheBannerForm) {
    // The whole text has to match: six digits, a space, then two digits on each side of a colon.
    // Whether they form a real date is not checked.
    EXPECT_TRUE(std::regex_match(buildDate(), std::regex(R"(\d{6} \d\d:\d\d)"))) << buildDate();
}

}  // namespace
}  // namespace korvane::tui
