/*
 * Exercises the desktop application object by feeding it bridge events, connection states and
 * config files, then checking the events it sends to the page and the state it reports. The App
 * tests mostly call relayEvent and relayState directly and read the result straight afterwards, so
 * they count on the relay emitting before it returns. The AppIntegration tests launch shell
 * scripts or the built korvane binary as the other process and wait for events with a timeout.
 * Both kinds collect events in a Page that the application's emitter points into, so the Page has
 * to outlive the application.
 */
#include "velm_ui/app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/platform/child.h"
#include "internal/platform/socket.h"
#include "tests/support/test_files.h"

namespace korvane::velm_ui {

// Reaches the bound object's command gate and picked files directly.
struct AppTestAccess {
    static void trackFirmware(App& a, std::string id, std::string action) {
        // The id given here is the one a later fw.done must carry to end the operation: with
        // velm-1-9 tracked, an fw.done for velm-1-8 leaves the slot taken.
        a.gate_.markFirmwareOperation(id, action);
    }
    // Takes the slot for `action`, whatever held it.
    static void reserve(App& a, std::string action) {
        // Clearing has to come first: the result of the reservation is discarded, so a refusal
        // because of an older holder would show only in a later check of pending().
        a.gate_.clearPendingSeq("", 0);
        (void)a.gate_.reservePending(action);
    }
    static std::string pending(App& a) { return a.gate_.pendingAction(); }
    static void settingsWindowLine(App& a, std::string_view line) { a.relaySettingsWindowLine(line); }
    // The private directory as a send makes it: one authorised file copied into it.
    static std::string makePrivateDir(App& a, const std::string& file) {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete on disk before the picker below returns its path.
        std::ofstream(file) << "!HEX 00\n";
        auto picked = a.files_.SelectCommandFile(
            [&](const OpenFileDialog&) -> base::Result<std::string> { return file; });
        auto auth = a.files_.takeCommandAuthorization();
        // If selecting, authorising or copying fails, an empty path goes back and the caller's
        // is_directory check fails, instead of the test passing because there was nothing to
        // remove.
        if (!picked || !auth || !a.files_.copyAuthorizedCommandFile(*auth)) return {};
        return a.files_.tempDir();
    }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// One event as the page received it. The time comes from the steady clock, so the differences the
// restart tests measure don't jump when the wall clock is set.
struct Recorded {
    std::string event;
    json payload;
    std::chrono::steady_clock::time_point at;
};

// Collects what the bound object sends to the page.
class Page {
  public:
    // The returned function holds a pointer to this Page, so the Page must be declared before the
    // application that uses it and destroyed after it.
    PageEmitter emitter() {
        return [this](std::string_view e, const json& p) {
            {
                std::lock_guard lock(mu_);
                events_.push_back({std::string(e), p, std::chrono::steady_clock::now()});
            }
            // Notified after the inner block has released the mutex, so a woken waiter doesn't run
            // straight into a lock still held here.
            cv_.notify_all();
        };
    }
    // Returns a copy made under the lock, so a test can walk it while other threads go on
    // emitting. A reference into the result lasts no longer than that copy, hence the uses within
    // one expression or loop.
    std::vector<Recorded> all() {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<std::string> names() {
        std::vector<std::string> n;
        for (auto& r : all()) n.push_back(r.event);
        return n;
    }
    void clear() {
        std::lock_guard lock(mu_);
        events_.clear();
    }
    // Waits for the `nth` (1-based) event that `match` accepts.
    std::optional<Recorded> waitFor(const std::function<bool(const Recorded&)>& match, int nth = 1,
                                    std::chrono::milliseconds timeout = 15s) {
        std::unique_lock lock(mu_);
        std::optional<Recorded> found;
        // Scans the whole list at each wake-up, so events recorded before the call count as well,
        // unless clear() removed them. A timeout of 0ms is thus a single check of what is already
        // there. The matcher runs with the mutex held and must not call back into this Page, which
        // would deadlock.
        cv_.wait_for(lock, timeout, [&] {
            // Counts afresh in each scan. Kept across wake-ups, the count would take in the same
            // event twice and reach nth too early.
            int n = 0;
            for (auto& r : events_) {
                // Only accepted events advance the count: with nth = 2 and matches at positions 1
                // and 4, the event at position 4 is returned.
                if (match(r) && ++n == nth) {
                    // Copied while the lock is held, since a later push_back may move the vector's
                    // elements.
                    found = r;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Recorded> events_;
};

// Builds a matcher for waitFor: the event name must be equal, and the predicate, if there is one,
// must accept the payload. Name and predicate are held by value, but whatever the predicate itself
// captured by reference must last until the wait ends.
auto named(std::string name, std::function<bool(const json&)> pred = nullptr) {
    return [name, pred](const Recorded& r) { return r.event == name && (!pred || pred(r.payload)); };
}

// A fresh directory for one test, removed with its contents at the end. mkdtemp writes the final
// name over the X characters in place, which is why the template is a named, writable string.
struct TempDir {
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "korvane-app-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The overload with an error code is used because a throw from this destructor would end
        // the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Opening the stream truncates the file, so a second call with the same name replaces the
    // contents. The tests use this to change app.json underneath a running application.
    std::string file(const std::string& name, const std::string& text) const {
        std::ofstream(path / name) << text;
        return (path / name).string();
    }
    std::string read(const std::string& name) const { return testsupport::readFile(path / name); }
    fs::path path;
};

// Builds a bridge event from JSON. Each event gets the same fixed time, which lets the relay test
// compare payloads exactly and see that no time was added to them.
bridgeclient::Event ev(std::string type, json payload = json::object()) {
    return bridgeclient::Event{std::move(type), "2024-05-01T09:30:12Z", payload.get<Payload>()};
}

// An engine runtime that records what the relay gives it.
class FakePrtk : public PrtkRuntime {
  public:
    // Succeeds whatever the configuration holds and ignores the emitter. An "error" state seen on
    // the page therefore didn't come from this call, and the prtk.status events in these tests are
    // the application's own.
    base::Status Start(const config::PrtkConfig&, Emitter) override {
        active = true;
        ++starts;
        return {};
    }
    void Stop() override { active = false; }
    bool Active() const override { return active; }
    base::Status FeedRov(std::string b) override {
        rov += b;
        return {};
    }
    base::Status FeedCorr(std::string b) override {
        corr += b;
        return {};
    }
    std::atomic<bool> active{false};
    int starts = 0;
    // Plain strings without a lock: the tests read them right after relayEvent on the same thread,
    // so the relay has to hand the bytes over before it returns.
    std::string rov, corr;
};

// An application with its page and config file, ready for direct calls. Members are destroyed in
// reverse order, so app goes first, while the page its emitter points to and the directory with
// its config still exist.
struct Fixture {
    explicit Fixture(std::unique_ptr<PrtkRuntime> prtk = nullptr, std::string appJson = "{}") {
        AppOptions o;
        o.emit = page.emitter();
        o.listenAddr = "127.0.0.1:0";
        o.configPath = dir.file("app.json", appJson);
        o.prtk = std::move(prtk);
        // Should startup launch a worker, it gets a program that exits at once and prints no
        // bridge address.
        o.launcher.executable = "/bin/true";
        o.launcher.environment = {"PATH=/usr/bin:/bin"};
        app = App::NewApp(std::move(o));
    }
    TempDir dir;
    Page page;
    std::unique_ptr<App> app;
};

TEST(App, ListenAddressAndSettingsRewrite) {
    // A missing or blank address falls back to port 0 on loopback, where the system picks a free
    // port. That lets tests run side by side without agreeing on a number.
    EXPECT_EQ(listenAddressFrom(nullptr), "127.0.0.1:0");
    EXPECT_EQ(listenAddressFrom(" \t "), "127.0.0.1:0");
    EXPECT_EQ(listenAddressFrom(" localhost:8787 "), "localhost:8787");
    EXPECT_EQ(prtkSettingsAssets("/"), "/prtk.html");
    EXPECT_EQ(prtkSettingsAssets("/index.html"), "/prtk.html");
    EXPECT_EQ(prtkSettingsAssets("/assets/main.js"), "/assets/main.js");
    // The mapping compares the whole path: "/" and "/index.html" go to the settings page, while
    // the same name with "?x" after it passes through unchanged.
    EXPECT_EQ(prtkSettingsAssets("/index.html?x"), "/index.html?x");
}

TEST(App, PrtkPluginRequirement) {
    TempDir dir;
    EXPECT_EQ(requirePrtkPlugin(dir.file("off.json", R"({"plugin":{"prtk":false}})")).error().message(),
              "PRTK plugin is unavailable");
    // A missing file reads as the plugin being off, with the same message as an explicit false. A
    // file that exists but can't be parsed gives its own error below, so a typo isn't mistaken for
    // a disabled plugin.
    EXPECT_EQ(requirePrtkPlugin((dir.path / "missing.json").string()).error().message(),
              "PRTK plugin is unavailable");
    EXPECT_TRUE(requirePrtkPlugin(dir.file("on.json", R"({"plugin":{"prtk":true}})")));
    EXPECT_NE(requirePrtkPlugin(dir.file("bad.json", "{")).error().message().find("parse app configuration"),
              std::string::npos);
}

TEST(App, RelayPassesEventsAndDropsCorrections) {
    Fixture f;
    // Carries the same payload as the stream.raw event after it, so the event type alone decides
    // that this one is kept from the page.
    f.app->relayEvent(ev("ntrip.correction.raw", {{"hex", "D300"}}));
    f.app->relayEvent(ev("stream.raw", {{"hex", "D300"}}));
    f.app->relayEvent(ev("log.append", {{"text", "hello"}}));
    auto events = f.page.all();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "stream.raw");
    EXPECT_EQ(events[0].payload, json({{"hex", "D300"}}));  // the time stamp is not passed on
    EXPECT_EQ(events[1].event, "log.append");
}

TEST(App, SessionIsVerifiedOnceAfterAuthentication) {
    Fixture f;
    // Proof of the protocol before authentication counts for nothing.
    f.app->relayEvent(ev("bridge.ready"));
    EXPECT_FALSE(f.app->verified());

    f.app->relayEvent(ev("bridge.auth", {{"authenticated", false}}));
    EXPECT_FALSE(f.app->authenticated());
    // The order matters to the index used below: the refused authentication first sends a
    // bridge.connection with the reason, then passes the bridge.auth event on itself.
    EXPECT_EQ(f.page.names(), (std::vector<std::string>{"bridge.ready", "bridge.connection", "bridge.auth"}));
    EXPECT_EQ(f.page.all()[1].payload["reason"], "Bridge authentication failed");
    EXPECT_EQ(f.page.all()[1].payload["connected"], false);

    f.page.clear();
    f.app->relayEvent(ev("bridge.auth", {{"authenticated", true}}));
    EXPECT_TRUE(f.app->authenticated());
    // Three events that could each count as proof of the protocol follow the authentication. The
    // session must be announced for one of them and not again for the others, hence the expected
    // count of 1.
    f.app->relayEvent(ev("snapshot.state", {{"connected", true}}));
    f.app->relayEvent(ev("bridge.ready"));
    f.app->relayEvent(ev("snapshot.state", {{"state", "connected"}}));
    EXPECT_TRUE(f.app->verified());
    EXPECT_TRUE(f.app->deviceConnected());
    int connected = 0;
    for (auto& r : f.page.all())
        connected += r.event == "bridge.connection" && r.payload["connected"] == true;
    EXPECT_EQ(connected, 1);

    // A drop clears the session.
    f.app->relayState({false, "127.0.0.1:1", "socket closed"});
    EXPECT_FALSE(f.app->authenticated());
    EXPECT_FALSE(f.app->verified());
    EXPECT_FALSE(f.app->deviceConnected());
    EXPECT_EQ(f.page.all().back().payload,
              json({{"connected", false}, {"address", "127.0.0.1:1"}, {"reason", "socket closed"}}));
    // A socket that is open again isn't yet a session: the page is told connected = false with a
    // verifying reason, and the earlier authentication has to be repeated.
    f.app->relayState({true, "127.0.0.1:1", ""});
    EXPECT_EQ(
        f.page.all().back().payload,
        json({{"connected", false}, {"address", "127.0.0.1:1"}, {"reason", "Verifying bridge protocol"}}));
}

TEST(App, DeviceStateFollowsConnectionEvents) {
    Fixture f;
    struct Case {
        const char* type;
        json payload;
        bool want;
    } cases[] = {
        {"connection.state", {{"state", "connected"}}, true},
        {"connection.state", {{"state", "disconnecting"}}, false},
        {"snapshot.state", {{"connected", true}, {"state", "disconnected"}}, true},
        {"snapshot.state", {{"connected", "yes"}}, false},
    };
    // All cases run on one application and the wanted values alternate true, false, true, false,
    // so a case that merely left the previous state standing would fail. The third shows the
    // boolean "connected" winning over "state"; the fourth shows that the text "yes" doesn't count
    // as true.
    for (auto& c : cases) {
        f.app->relayEvent(ev(c.type, c.payload));
        EXPECT_EQ(f.app->deviceConnected(), c.want) << c.payload.dump();
    }
}

TEST(App, ReleasesOfThePendingAction) {
    Fixture f;
    AppTestAccess::reserve(*f.app, "msg_bulk_set");
    f.app->relayEvent(ev("command.ok", {{"action", 7}}));  // not text: releases nothing
    EXPECT_EQ(AppTestAccess::pending(*f.app), "msg_bulk_set");
    // An answer to a different command must not free the slot, or a second command could start
    // while the first is still pending.
    f.app->relayEvent(ev("command.error", {{"action", "cfgmsg_poll"}}));
    EXPECT_EQ(AppTestAccess::pending(*f.app), "msg_bulk_set");
    f.app->relayEvent(ev("command.ok", {{"action", "msg_bulk_set"}}));
    EXPECT_EQ(AppTestAccess::pending(*f.app), "");

    // A firmware operation keeps its slot over a dropped bridge and ends on its matching fw.done.
    AppTestAccess::reserve(*f.app, "fw_upgrade");
    AppTestAccess::trackFirmware(*f.app, "velm-1-9", "fw_upgrade");
    // The drop comes from the bridge, not from the receiver, so the slot stays taken and closing
    // the window stays refused: beforeClose returns true to refuse.
    f.app->relayState({false, "a", "socket closed"});
    EXPECT_EQ(AppTestAccess::pending(*f.app), "fw_upgrade");
    EXPECT_TRUE(f.app->beforeClose(base::background()));
    // Right action, wrong id: the end of another operation leaves this one running.
    f.app->relayEvent(ev("fw.done", {{"id", "velm-1-8"}, {"action", "fw_upgrade"}}));
    EXPECT_EQ(AppTestAccess::pending(*f.app), "fw_upgrade");
    f.app->relayEvent(ev("fw.done", {{"id", "velm-1-9"}, {"action", "fw_upgrade"}}));
    EXPECT_EQ(AppTestAccess::pending(*f.app), "");
    EXPECT_FALSE(f.app->beforeClose(base::background()));
}

// Dialogs that remember what was shown.
class RecordingDialogs : public shell::Dialogs {
  public:
    // Title and text are joined as "title: text", so a test can compare a whole dialog with one
    // string.
    void Warning(const std::string& t, const std::string& m) override { shown.push_back(t + ": " + m); }
    base::Result<std::string> OpenFile(const std::string&, const std::vector<shell::FileFilter>&) override {
        return std::string();
    }
    base::Result<std::string> SaveFile(const std::string&, const std::string&,
                                       const std::vector<shell::FileFilter>&) override {
        return std::string();
    }
    std::vector<std::string> shown;
};

TEST(App, CloseIsRefusedWhileFirmwareRuns) {
    auto dialogs = std::make_shared<RecordingDialogs>();
    AppOptions o;
    o.dialogs = dialogs;
    o.listenAddr = "127.0.0.1:0";
    auto app = App::NewApp(std::move(o));
    EXPECT_FALSE(app->beforeClose(base::background()));
    // Marks the operation in the gate directly, so the refusal can be tested without a worker or a
    // receiver.
    AppTestAccess::trackFirmware(*app, "velm-1-1", "fw_upgrade");
    EXPECT_TRUE(app->beforeClose(base::background()));
    EXPECT_TRUE(app->beforeClose(base::background()));  // asked again: refused again
    ASSERT_EQ(dialogs->shown.size(), 2u);
    EXPECT_EQ(dialogs->shown[0],
              "Firmware Operation in Progress: The receiver firmware operation is still running. Keep the "
              "application, receiver power, and USB connection open until it finishes.");

    AppOptions so;
    so.dialogs = dialogs;
    auto settings = App::NewSettingsApp(std::move(so));
    AppTestAccess::trackFirmware(*settings, "velm-1-1", "fw_upgrade");
    // The same mark in the settings window's own gate doesn't hold that window open; the refusal
    // belongs to the main window.
    EXPECT_FALSE(settings->beforeClose(base::background()));
}

TEST(App, EngineRelayHidesTheReceiversOwnPosition) {
    auto prtk = std::make_unique<FakePrtk>();
    // Taken before the engine is moved into the fixture, as prtk is null afterwards. The pointer
    // is good for as long as the application keeps the engine, so it must not be used after f is
    // gone.
    FakePrtk* engine = prtk.get();
    Fixture f(std::move(prtk), R"({"plugin":{"prtk":true},"prtk":{"enabled":true}})");

    f.app->relayEvent(ev("connection.state", {{"state", "connecting"}}));
    // The engine already runs at "connecting", before the receiver reports "connected", so the
    // bytes sent next reach it.
    ASSERT_TRUE(engine->Active());
    f.app->relayEvent(ev("stream.raw", {{"hex", "d3000A"}}));
    f.app->relayEvent(ev("stream.raw", {{"hex", "zz"}}));  // not hexadecimal: ignored
    f.app->relayEvent(ev("ntrip.correction.raw", {{"hex", "0102"}}));
    // The length is spelled out because the second byte is zero: built from the literal alone, the
    // expected string would stop after one byte. Upper and lower case digits both decode, so
    // "d3000A" gives the three bytes d3 00 0a.
    EXPECT_EQ(engine->rov, std::string("\xd3\x00\x0a", 3));
    EXPECT_EQ(engine->corr, "\x01\x02");

    f.page.clear();
    // While the engine runs, position and satellite events that come from the receiver, or name no
    // source, are dropped. The comparison ignores case, as "PRTK" and "prtk" both pass below.
    f.app->relayEvent(ev("position.update", {{"source", "NMEA"}}));
    f.app->relayEvent(ev("position.update", json::object()));
    f.app->relayEvent(ev("gsv.update", {{"source", "nmea"}}));
    f.app->relayEvent(ev("position.update", {{"source", "PRTK"}}));
    // A snapshot can't be dropped whole, since it also carries the connection state. Its foreign
    // position is swapped for an empty, invalid one marked prtk, and "connected" stays as it was.
    f.app->relayEvent(ev("snapshot.state", {{"connected", true}, {"position", {{"source", "ZOD"}}}}));
    f.app->relayEvent(ev("snapshot.state", {{"position", {{"source", "prtk"}, {"lat", 35}}}}));
    auto events = f.page.all();
    // Six events went in and three came out: the PRTK position and the two snapshots.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].payload["source"], "PRTK");
    EXPECT_EQ(events[1].payload["position"], json({{"schema_version", 1},
                                                   {"source", "prtk"},
                                                   {"valid", false},
                                                   {"quality", "NONE"},
                                                   {"satellites", 0}}));
    EXPECT_EQ(events[1].payload["connected"], true);
    EXPECT_EQ(events[2].payload["position"]["lat"], 35);

    // Once the engine has stopped there is no solution to protect, so the receiver's own position
    // reaches the page again, as the last check shows.
    f.app->relayEvent(ev("connection.state", {{"state", "disconnected"}}));
    EXPECT_FALSE(engine->Active());
    f.page.clear();
    f.app->relayEvent(ev("position.update", {{"source", "NMEA"}}));
    EXPECT_EQ(f.page.names(), std::vector<std::string>{"position.update"});
}

// A worker that is killed sends no "disconnected": the end of its bridge ends the receiver link the
// engine was fed from.
TEST(App, EngineStopsWhenTheWorkerGoes) {
    auto prtk = std::make_unique<FakePrtk>();
    FakePrtk* engine = prtk.get();
    Fixture f(std::move(prtk), R"({"plugin":{"prtk":true},"prtk":{"enabled":true}})");
    f.app->relayEvent(ev("connection.state", {{"state", "connecting"}}));
    f.app->relayEvent(ev("connection.state", {{"state", "connected"}}));
    ASSERT_TRUE(engine->Active());
    // Drops what the connect itself sent, because waitFor also finds older events and could take
    // an earlier prtk.status for the one caused by the loss.
    f.page.clear();
    f.app->relayState({false, "127.0.0.1:1", "socket closed"});
    EXPECT_FALSE(engine->Active());
    // The page learns it from the desktop: no core is left to relay the engine's own last status.
    auto stopped = f.page.waitFor(named("prtk.status"), 1, 0ms);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->payload["state"], "stopped");
}

// Every connect tells the page whether the engine runs, so that nothing it showed of an earlier
// connect (a failure included) outlives its cause.
TEST(App, EveryConnectTellsThePageTheEngineState) {
    // Returns the first prtk.status sent during one "connecting" event, or a null JSON value if
    // there was none, which the is_object check in the loop then catches.
    auto stateOnConnect = [](Fixture& f) {
        f.page.clear();
        f.app->relayEvent(ev("connection.state", {{"state", "connecting"}}));
        auto status = f.page.waitFor(named("prtk.status"), 1, 0ms);
        return status ? status->payload : json();
    };
    struct Case {
        const char* appJson;
        bool pageToldPlugin;  // the page learnt the plugin flag before the file broke
        const char* state;
        const char* message;
    };
    const Case cases[] = {
        {R"({"plugin":{"prtk":false},"prtk":{"enabled":true}})", false, "off", "PRTK off"},
        {R"({"plugin":{"prtk":true},"prtk":{"enabled":false}})", true, "off", "PRTK off"},
        // A broken file says nothing of the plugin: one the page never showed gets no engine error.
        {"{", false, "off", "PRTK off"},
        {"{", true, "error", "PRTK error: parse app configuration"},
    };
    for (const Case& c : cases) {
        auto prtk = std::make_unique<FakePrtk>();
        FakePrtk* engine = prtk.get();
        // The application starts on a well-formed file, so FrontendReady can tell the page the
        // plugin flag. The case's text replaces the file only afterwards, which means the result
        // depends on the file being read again at connect.
        Fixture f(std::move(prtk), c.pageToldPlugin ? R"({"plugin":{"prtk":true},"prtk":{"enabled":false}})"
                                                    : R"({"plugin":{"prtk":false}})");
        ASSERT_TRUE(f.app->FrontendReady());
        f.dir.file("app.json", c.appJson);
        const json status = stateOnConnect(f);
        EXPECT_FALSE(engine->Active()) << c.appJson;
        // Holds for the error case too: with a file that can't be parsed, the failure is reported
        // without Start being called.
        EXPECT_EQ(engine->starts, 0);
        ASSERT_TRUE(status.is_object()) << c.appJson;
        EXPECT_EQ(status["state"], c.state) << c.appJson;
        // rfind with position 0 tests for a prefix. The rest of a parse error's wording comes from
        // the JSON library and isn't pinned down here.
        EXPECT_EQ(status["message"].get<std::string>().rfind(c.message, 0), 0u) << status.dump();
    }

    // The engine that failed on one connect is reported off on the next once it is switched off.
    auto prtk = std::make_unique<FakePrtk>();
    // The fake engine accepts any configuration, so the "error" expected for a cycle_ms of 0 must
    // be raised before Start is reached.
    Fixture f(std::move(prtk), R"({"plugin":{"prtk":true},"prtk":{"enabled":true,"cycle_ms":0}})");
    ASSERT_TRUE(f.app->FrontendReady());
    EXPECT_EQ(stateOnConnect(f)["state"], "error");
    f.dir.file("app.json", R"({"plugin":{"prtk":true},"prtk":{"enabled":false}})");
    EXPECT_EQ(stateOnConnect(f)["state"], "off");
}

// A page loaded after a refused save of app.json is told of it, from the core's writer or the
// settings window's alike, until a later save is taken or the operator closes that notice.
TEST(App, FrontendReadyTellsTheLastRefusedSave) {
    Fixture f;
    const json core = {{"path", "/cfg/app.json"}, {"error", "parse app configuration: bad"}};
    const json window = {{"path", "/cfg/app.json"}, {"error", "parse app configuration: worse"}};
    // Builds a line as the settings window prints it: the report prefix, then the payload as JSON
    // with the event name added under "event".
    const auto report = [](const char* event, const json& p) {
        json r = p;
        r["event"] = event;
        return std::string(kAppConfigReportPrefix) + r.dump();
    };
    // What a page loaded now is told of app.json: the refusals FrontendReady replays.
    const auto replayed = [&] {
        f.page.clear();
        EXPECT_TRUE(f.app->FrontendReady());
        std::vector<json> refusals;
        for (auto& r : f.page.all()) {
            // A save that was taken clears the remembered refusal but is not itself replayed to a
            // page that loads later.
            EXPECT_NE(r.event, "app_config.saved");
            if (r.event == "app_config.error") refusals.push_back(r.payload);
        }
        return refusals;
    };
    auto methods = f.app->boundMethods();
    const auto dismiss = [&](const json& refusal) {
        return methods["DismissSettingsNotice"](json::array({refusal}));
    };

    EXPECT_EQ(replayed(), std::vector<json>{});
    f.app->relayEvent(ev("app_config.error", core));
    EXPECT_EQ(replayed(), std::vector<json>{core});
    EXPECT_EQ(replayed(), std::vector<json>{core}) << "a second load is told too";
    // The refusal came from the core's writer and the successful save from the settings window,
    // yet it clears the notice: both writers share one remembered refusal for app.json.
    AppTestAccess::settingsWindowLine(*f.app, report("app_config.saved", {{"path", "/cfg/app.json"}}));
    EXPECT_EQ(replayed(), std::vector<json>{});

    AppTestAccess::settingsWindowLine(*f.app, report("app_config.error", window));
    EXPECT_EQ(replayed(), std::vector<json>{window});
    // Closing a notice the page showed before this refusal leaves this one standing.
    ASSERT_TRUE(dismiss(core));
    // Both refusals name the same path and differ only in the error text, so a dismissal has to
    // match more than the path to take effect.
    EXPECT_EQ(replayed(), std::vector<json>{window});
    ASSERT_TRUE(dismiss(window));
    EXPECT_EQ(replayed(), std::vector<json>{});
    // A call that doesn't say which refusal was closed is an error.
    EXPECT_FALSE(methods["DismissSettingsNotice"](json::array()));

    // A refusal after the dismissal is news again, until the core's next save is taken.
    f.app->relayEvent(ev("app_config.error", core));
    EXPECT_EQ(replayed(), std::vector<json>{core});
    f.app->relayEvent(ev("app_config.saved", {{"path", "/cfg/app.json"}}));
    EXPECT_EQ(replayed(), std::vector<json>{});
}

TEST(App, FrontendReadyBeforeAnyWorker) {
    Fixture f(nullptr, R"({"plugin":{"prtk":true,"has":true}})");
    ASSERT_TRUE(f.app->FrontendReady());
    ASSERT_EQ(f.page.names(), std::vector<std::string>{"plugin.config"});
    // All four flags are sent even though the file names two; the ones left out are false.
    EXPECT_EQ(f.page.all()[0].payload,
              json({{"prtk", true}, {"madoca", false}, {"rtk", false}, {"has", true}}));

    // A flag changed by hand is published when the page asks, without a reload.
    f.dir.file("app.json", R"({"plugin":{"prtk":false,"rtk":true}})");
    auto methods = f.app->boundMethods();
    ASSERT_EQ(methods["PublishPluginConfig"](json::array()), json(nullptr));
    // The page wasn't cleared, so the list holds the first publication and the new one. In the
    // second, "has" falls back to false because the new file no longer names it: the flags are
    // read afresh, not merged with the old ones.
    ASSERT_EQ(f.page.names(), (std::vector<std::string>{"plugin.config", "plugin.config"}));
    EXPECT_EQ(f.page.all()[1].payload,
              json({{"prtk", false}, {"madoca", false}, {"rtk", true}, {"has", false}}));
}

TEST(App, InstallsTheApplicationLauncher) {
    TempDir dir;
    AppOptions o;
    o.listenAddr = "127.0.0.1:0";
    // The dollar sign is in the name because it needs escaping inside a quoted Exec value.
    o.launcher.executable = dir.file("kor$vane", "");
    const std::string apps = (dir.path / "share" / "applications").string();
    o.applicationsDir = apps;
    auto app = App::NewApp(std::move(o));
    // Installed from a folder whose name needs the entry's escapes: the launcher starts there.
    const fs::path from = dir.path / "check\\out\nhere";
    fs::create_directories(from);
    // The working directory belongs to the whole process. It is put back before the first ASSERT,
    // which returns from the test on failure and would otherwise leave later tests in a directory
    // that is about to be deleted.
    const fs::path old = fs::current_path();
    fs::current_path(from);
    auto path = app->InstallApplicationLauncher();
    fs::current_path(old);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, apps + "/korvane.desktop");
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = testsupport::readFile(*path);
    // The literal stands for kor\\$vane in the file: quoting puts one backslash before the dollar,
    // and the entry's string escaping then doubles that backslash. canonical() resolves symbolic
    // links, which the temporary directory's path may contain.
    EXPECT_NE(text.find("Exec=\"" + fs::canonical(dir.path).string() + "/kor\\\\$vane\"\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\nName=Korvane\n", 0), 0u);
    // A Path value isn't quoted, so only string escaping applies: the backslash in the folder name
    // becomes two, and the line feed becomes a backslash followed by n.
    EXPECT_NE(text.find("\nPath=" + fs::canonical(dir.path).string() + "/check\\\\out\\nhere\n"),
              std::string::npos)
        << text;
}

TEST(App, ShutdownRemovesThePrivateDirectory) {
    TempDir dir;
    Fixture f;
    const std::string privateDir = AppTestAccess::makePrivateDir(*f.app, (dir.path / "a.cmd").string());
    // Checked before shutdown, because a directory that was never made would satisfy the final
    // check as well.
    ASSERT_TRUE(fs::is_directory(privateDir)) << privateDir;
    f.app->startup(base::background());
    f.app->shutdown(base::background());
    EXPECT_FALSE(fs::exists(privateDir));
}

// ---------------------------------------------------------------------------------------------
// The supervisor against fake workers and the real one.

std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
    std::string p = dir.file(name, "#!/bin/sh\n" + body + "\n");
    // A file written through a stream isn't executable, and the launcher has to run it as a
    // program.
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// A save in the engine settings window reaches the main window's page as the core's own saves do:
// what the window's writer reports goes through the window's real output to the main window, which
// tells its page app_config.error for a refused save and app_config.saved for the next one taken.
TEST(AppIntegration, SettingsWindowSavesReachTheMainWindowsPage) {
    TempDir dir;
    const std::string good =
        json{{"plugin", {{"prtk", true}}},
             {"prtk", {{"config_file", std::string(KORVANE_SOURCE_DIR) + "/data/clas_L1CL5.conf"}}}}
            .dump();
    const std::string path = dir.file("app.json", good);

    // The settings window's side: each save of app.json, refused or taken, is reported once; a field
    // the operator got wrong is the form's alone.
    std::vector<std::string> reports;
    AppOptions so;
    so.configPath = path;
    so.reportToMainWindow = [&](std::string_view line) { reports.emplace_back(line); };
    auto settings = App::NewSettingsApp(std::move(so));
    auto cfg = settings->LoadPrtkSettings();
    ASSERT_TRUE(cfg) << cfg.error().message();
    // The doubled comma makes the file on disk unreadable as JSON. The settings were loaded while
    // it was good, so this refusal is due to the file and gives the first report.
    dir.file("app.json", R"({"plugin":{"prtk":true},,})");
    EXPECT_FALSE(settings->SavePrtkSettings(*cfg));
    dir.file("app.json", good);
    config::PrtkConfig wrong = *cfg;
    // The file is good again and the value is the operator's mistake. The save is refused but
    // sends no report, which is why two reports are expected from three saves.
    wrong.CycleMS = -1;
    EXPECT_FALSE(settings->SavePrtkSettings(wrong));
    EXPECT_TRUE(settings->SavePrtkSettings(*cfg));
    ASSERT_EQ(reports.size(), 2u);

    // The main window's side: a window that prints those lines among others, then ends.
    std::string lines = "http://127.0.0.1:1/not-a-report\n" + reports[0] + "\n" +
                        std::string(kAppConfigReportPrefix) + "not json\n" +
                        std::string(kAppConfigReportPrefix) + R"({"event":"app_config.saved"})" + "\n" +
                        reports[1];  // its last line without a line feed
    dir.file("window.out", lines);
    Page page;
    AppOptions o;
    o.emit = page.emitter();
    o.listenAddr = "127.0.0.1:0";
    o.configPath = path;
    // $0 is the script's own path, so a script named "window" prints window.out, the file written
    // above. PATH is set below so that the shell finds cat.
    o.launcher.executable = script(dir, "window", "cat \"$0.out\"");
    o.launcher.environment = {"PATH=/usr/bin:/bin"};
    auto app = App::NewApp(std::move(o));
    ASSERT_TRUE(app->OpenPrtkSettings());
    ASSERT_TRUE(page.waitFor(named("app_config.saved")));
    // Exactly two events: the plain address, the report that isn't JSON and the saved report
    // without a path each give none. Waiting for app_config.saved first is enough, as it stands in
    // the last line printed.
    ASSERT_EQ(page.names(), (std::vector<std::string>{"app_config.error", "app_config.saved"}));
    const json refused = page.all()[0].payload;
    EXPECT_EQ(refused["path"], path);
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("parse app configuration: ")) << refused;
    EXPECT_EQ(page.all()[1].payload, (json{{"path", path}}));
}

TEST(AppIntegration, RestartsAQuicklyExitingWorkerWithGrowingWaits) {
    TempDir dir;
    // Reports an address, then exits at once: every run is short.
    std::string exe = script(dir, "worker", "echo 'KORVANE_BRIDGE={\"addr\":\"127.0.0.1:9\"}'\nsleep 0.05");
    Page page;
    AppOptions o;
    o.emit = page.emitter();
    o.listenAddr = "127.0.0.1:0";
    o.launcher.executable = exe;
    o.launcher.environment = {"PATH=/usr/bin:/bin"};
    o.timing.initialBackoff = 100ms;
    o.timing.maxBackoff = 400ms;
    o.timing.client.redialDelay = 50ms;
    auto app = App::NewApp(std::move(o));
    app->startup(base::background());
    auto started = [](const json& p) { return p["message"] == "Started Korvane bridge"; };
    // Six starts imply the five exits between them, one for each of the five waits checked below.
    ASSERT_TRUE(page.waitFor(named("daemon.status", started), 6));
    // Shut down before the events are read, so the list holds one finished run of starts and
    // exits.
    app->shutdown(base::background());

    std::vector<std::chrono::steady_clock::time_point> exits, starts;
    for (auto& r : page.all()) {
        if (r.event == "daemon.status" && r.payload["message"] == "Korvane core exited; restarting")
            exits.push_back(r.at);
        if (r.event == "daemon.status" && started(r.payload)) starts.push_back(r.at);
        // value() with a default is needed because a bridge.connection payload may have no
        // "reason". The address is the one the script printed, still named after the worker has
        // gone.
        if (r.event == "bridge.connection" && r.payload.value("reason", "") == "Core exited; restarting") {
            EXPECT_EQ(r.payload["address"], "127.0.0.1:9");
        }
    }
    ASSERT_GE(exits.size(), 5u);
    const std::chrono::milliseconds want[] = {100ms, 200ms, 400ms, 400ms, 400ms};
    for (std::size_t i = 0; i < 5; ++i) {
        // Exit i is followed by start i + 1. The wait doubles from 100 ms up to the 400 ms limit,
        // so for i = 2 the fourth start comes at least 400 ms after the third exit.
        EXPECT_GE(starts[i + 1] - exits[i], want[i]) << "wait " << i;
    }
    EXPECT_LT(starts[4] - exits[3], 2s);  // capped
}

TEST(AppIntegration, AWorkerThatRanLongEnoughRestartsAfterTheFirstWait) {
    TempDir dir;
    std::string exe = script(dir, "worker", "echo 'KORVANE_BRIDGE={\"addr\":\"127.0.0.1:9\"}'\nsleep 0.2");
    Page page;
    AppOptions o;
    o.emit = page.emitter();
    o.listenAddr = "127.0.0.1:0";
    o.launcher.executable = exe;
    o.launcher.environment = {"PATH=/usr/bin:/bin"};
    o.timing.initialBackoff = 100ms;
    // Set far above the waits expected here, so that the limit can't keep them short and hide a
    // missing reset.
    o.timing.maxBackoff = 10s;
    // The script sleeps for 200 ms, which is longer than this 150 ms, so each wait goes back to
    // the initial 100 ms.
    o.timing.resetAfter = 150ms;  // every run counts as long
    auto app = App::NewApp(std::move(o));
    app->startup(base::background());
    auto started = [](const json& p) { return p["message"] == "Started Korvane bridge"; };
    ASSERT_TRUE(page.waitFor(named("daemon.status", started), 5));
    app->shutdown(base::background());
    std::vector<std::chrono::steady_clock::time_point> exits, starts;
    for (auto& r : page.all()) {
        if (r.event == "daemon.status" && r.payload["message"] == "Korvane core exited; restarting")
            exits.push_back(r.at);
        if (r.event == "daemon.status" && started(r.payload)) starts.push_back(r.at);
    }
    ASSERT_GE(exits.size(), 4u);
    // Without the reset the fourth wait would be 800 ms.
    EXPECT_LT(starts[4] - exits[3], 700ms);
}

TEST(AppIntegration, FailedStartIsReportedAndNotRetried) {
    Page page;
    AppOptions o;
    o.emit = page.emitter();
    // Not a loopback host, so the start fails on the address itself; no executable is even
    // configured.
    o.listenAddr = "0.0.0.0:1";
    auto app = App::NewApp(std::move(o));
    app->startup(base::background());
    auto st = page.waitFor(named("daemon.status"));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->payload, json({{"running", false},
                                 {"spawned", false},
                                 {"message", "KORV_UI_BRIDGE_ADDR must use a loopback host"}}));
    app->shutdown(base::background());
    // Read after shutdown, so a second attempt made up to then would appear as a further
    // daemon.status.
    EXPECT_EQ(page.names(), std::vector<std::string>{"daemon.status"});
    // The page that loads afterwards gets the remembered status again.
    page.clear();
    ASSERT_TRUE(app->FrontendReady());
    EXPECT_EQ(page.names(), (std::vector<std::string>{"plugin.config", "daemon.status"}));
}

// Options for a session with the built worker in its own directory. The emitter points into page,
// so page and dir must outlive the application. No app.json is written here, only its path is
// given.
AppOptions realWorker(Page& page, const TempDir& dir) {
    AppOptions o;
    o.emit = page.emitter();
    o.listenAddr = "127.0.0.1:0";
    o.configPath = (dir.path / "app.json").string();
    o.launcher.executable = std::string(KORVANE_BINARY_DIR) + "/korvane";
    o.launcher.workDir = dir.path.string();
    // RealWorkerSessionAndRestartAfterKill measures against this value: a restart has to come at
    // least 200 ms after the kill.
    o.timing.initialBackoff = 200ms;
    return o;
}

bool isConnected(const json& p) { return p["connected"] == true; }

TEST(AppIntegration, RealWorkerSessionAndRestartAfterKill) {
    TempDir dir;
    Page page;
    auto app = App::NewApp(realWorker(page, dir));
    app->startup(base::background());
    ASSERT_TRUE(page.waitFor(named("bridge.connection", isConnected)))
        << ::testing::PrintToString(page.names());
    EXPECT_TRUE(app->verified());
    EXPECT_TRUE(page.waitFor(named("serial.ports")));  // asked for on authentication

    // An internal command round-trips through the real worker.
    auto id = app->sendCommand("get_snapshot");
    ASSERT_TRUE(id);
    // Matched by id, because the application sends commands of its own, such as the request for
    // the serial ports, and their answers look alike.
    EXPECT_TRUE(page.waitFor(named("command.ok", [&](const json& p) { return p["id"] == *id; })));

    pid_t first = app->launcher()->workerPid();
    ASSERT_GT(first, 0);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    auto lost = page.waitFor(named("bridge.connection", [](const json& p) {
        return p.value("reason", "") == "Core exited; restarting";
    }));
    ASSERT_TRUE(lost);
    // Asks for the second match because the connection made before the kill is still in the list
    // and would satisfy a first one at once.
    ASSERT_TRUE(page.waitFor(named("bridge.connection", isConnected), 2));
    auto restarted =
        page.waitFor(named("daemon.status", [](const json& p) { return p["running"] == true; }), 2);
    ASSERT_TRUE(restarted);
    // The restart waits 200 ms after the exit, which came after the kill. Counted from the arrival of
    // the loss instead, a late delivery of that event would shorten the wait seen.
    EXPECT_GE(restarted->at - killed, 200ms);
    pid_t second = app->launcher()->workerPid();
    EXPECT_NE(second, first);
    app->shutdown(base::background());
    // A process that has ended but hasn't been waited for keeps its entry in /proc, so a missing
    // entry proves both steps.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(second)));  // ended and reaped
}

TEST(AppIntegration, AdoptsAWorkerOnAFixedPortWithTheSharedToken) {
    TempDir dir;
    // Listening on port 0 finds a free port. The socket is closed again so that the worker can
    // bind that address, which both sides must know beforehand.
    auto probe = platform::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(probe);
    const std::string addr = (*probe)->addr();
    (*probe)->close();
    probe->reset();
    // The worker and the application get the same token through their environments; without it the
    // application couldn't authenticate to a worker it didn't start.
    const std::string token(40, 'k');
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "KORVANE_BRIDGE_TOKEN=" + token,
                                    "KORV_UI_BRIDGE_ADDR=" + addr};
    auto worker = platform::Child::spawn({.path = std::string(KORVANE_BINARY_DIR) + "/korvane",
                                          .args = {"--core-worker"},
                                          .env = env,
                                          .workDir = dir.path.string()});
    ASSERT_TRUE(worker);
    // Tries up to 200 times with 20 ms between tries, so the worker is listening before the
    // application looks for it. Running out of tries isn't an error here; the status check below
    // would then fail.
    for (int i = 0; i < 200 && !platform::dialTCP(addr, 100ms); ++i) std::this_thread::sleep_for(20ms);

    Page page;
    AppOptions o = realWorker(page, dir);
    o.listenAddr = addr;
    o.launcher.environment = {"KORVANE_BRIDGE_TOKEN=" + token};
    auto app = App::NewApp(std::move(o));
    app->startup(base::background());
    auto st = page.waitFor(named("daemon.status"));
    ASSERT_TRUE(st);
    // spawned = false with running = true tells an adopted worker from one the application
    // launched.
    EXPECT_EQ(st->payload, json({{"running", true},
                                 {"spawned", false},
                                 {"address", addr},
                                 {"message", "Using existing Korvane bridge"}}));
    EXPECT_TRUE(page.waitFor(named("bridge.connection", isConnected)));
    // The worker belongs to this test, which therefore stops it itself after checking that it is
    // still running.
    app->shutdown(base::background());
    // An adopted worker is left running.
    EXPECT_FALSE((*worker)->done()->closed());
    (*worker)->stop(3s);
}

}  // namespace
}  // namespace korvane::velm_ui
