/*
 * Checks what happens when a firmware command runs over the port the app already holds, from
 * commands turned away at once to whole uploads and version reads. The refusal tests set app state
 * by hand through AppTestSeam and read the events as soon as the call returns. The integration
 * tests connect to a simulated receiver on a pseudo-terminal, start a command under its own id,
 * wait for the fw.done event with that id and compare what was published on the way. After an
 * operation they send a frame and a sentence over the link, because the firmware code borrows the
 * port and must hand it back working. The last test goes through a worker and its bridge instead
 * of an app in the test.
 */
#include <gtest/gtest.h>

#include <random>

#include "internal/tui/tui_link_test_support.h"
#include "internal/tui/tui_ntrip_test.h"
#include "internal/tui/tui_test_seam.h"
#include "internal/zod/zod_protocol.h"
#include "tests/caster/caster.h"
#include "tests/sim/sim.h"
#include "tests/support/worker_harness.h"

namespace korvane::tui {
namespace {

using namespace testing;
using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------------
// Refusals: nothing but the fields decide, so a core without a running loop will do.

class FirmwareRefusal : public CoreFixture {
  protected:
    // start gets false here, unlike in connectTo, so app_ exists without its loop. That suffices
    // only because a refusal is decided and published inside the call itself.
    void SetUp() override {
        CoreFixture::SetUp();
        writeAppJson(json::object());
        start({}, false);
    }
    // The events of one refused command.
    std::vector<Event> refused(const std::string& id, const json& payload = json::object()) {
        // Dropping earlier events makes the returned list belong to this command alone. Nothing
        // waits before events() is read, so this helper suits only commands that are answered
        // before the call returns.
        clearEvents();
        app_->startFirmwareViaCurrentPort(id, "fw_upgrade", payload, false);
        return events();
    }
};

// Walks a table of conditions, each of which must give exactly two events in this order:
// command.error with the text, then fw.done with succeeded false. A client waiting for fw.done is
// therefore released by a refusal too.
TEST_F(FirmwareRefusal, EachConditionGivesItsTextAndAFailedDone) {
    App& app = *app_;
    // setUp is a function and not a ready state because it has to run after reset, inside the
    // loop.
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string error;
    };
    // Puts back everything a case can change, so that each case meets one condition only. Without
    // it the running flag of the third case could still answer for the fourth.
    auto reset = [&] {
        AppTestSeam::setFirmwareRunning(app, false);
        AppTestSeam::closeBatch(app);
        AppTestSeam::holdSlot(app, "");
        AppTestSeam::setLinkDown(app);
    };
    // reset leaves the link down, yet the running, batch and slot cases expect their own texts and
    // not "device is not connected". Those three checks must therefore come before the link check,
    // and changing their order in the app breaks this table. The second case shows that the
    // connected flag alone is not enough: there must be a port as well.
    const Case cases[] = {
        {"no link", [] {}, "device is not connected"},
        {"link flag without a port", [&] { AppTestSeam::setLinkUp(app, nullptr); },
         "device is not connected"},
        {"firmware running", [&] { AppTestSeam::setFirmwareRunning(app, true); },
         "firmware update already running"},
        {"batch open", [&] { AppTestSeam::openBatch(app, "msg_bulk_set", 1, {}); },
         "receiver command msg_bulk_set is still pending"},
        {"slot held", [&] { AppTestSeam::holdSlot(app, "elev_poll"); },
         "receiver command elev_poll is still pending"},
        {"TCP link", [&] { AppTestSeam::setLinkUp(app, std::make_shared<IdleStream>()); },
         "the connected port is not a serial port"},
    };
    int n = 0;
    for (const auto& c : cases) {
        reset();
        c.setUp();
        // Ids run from f0 to f5, so an event or a stored result left by the case before cannot
        // pass for this one.
        const std::string id = "f" + std::to_string(n++);
        auto evs = refused(id);
        // An ASSERT, because the lines below index both events.
        ASSERT_EQ(evs.size(), 2u) << c.name;
        EXPECT_EQ(evs[0].type, "command.error") << c.name;
        EXPECT_EQ(evs[0].payload, (json{{"id", id}, {"action", "fw_upgrade"}, {"error", c.error}})) << c.name;
        EXPECT_EQ(evs[1].type, "fw.done") << c.name;
        EXPECT_EQ(evs[1].payload, (json{{"id", id}, {"action", "fw_upgrade"}, {"succeeded", false}}))
            << c.name;
        // A refused command still replaces the stored last result, so state read later names this
        // id as failed and not the last command that really ran.
        const auto fw = AppTestSeam::firmwareNow(app);
        EXPECT_EQ(fw.lastID, id);
        EXPECT_EQ(fw.lastAction, "fw_upgrade");
        EXPECT_FALSE(fw.lastSucceeded);
    }
}

// The refusal has to come before anything is taken over: the link's context stays uncancelled, the
// link stays connected and the in-progress flag is not left set. A takeover begun too early would
// show here even if the events were right.
TEST_F(FirmwareRefusal, ATcpLinkIsLeftRunning) {
    App& app = *app_;
    auto [linkCtx, linkCancel] = base::withCancel(base::background());
    AppTestSeam::setLinkUp(app, std::make_shared<IdleStream>(), linkCtx, linkCancel);
    refused("t1");
    EXPECT_FALSE(linkCtx->cancelled());
    EXPECT_TRUE(AppTestSeam::linkNow(app).isConnected);
    EXPECT_FALSE(AppTestSeam::firmwareNow(app).inProgress);
}

// ---------------------------------------------------------------------------------------------------
// Over a real link to the simulated receiver on a pseudo-terminal.

class FirmwareIntegration : public CoreFixture {
  protected:
    // Short pauses for runs against the simulator. A test that needs a wider window changes single
    // fields of the result before connectTo, as the upload test does with fwTakeoverPause.
    static AppOptions fast() {
        AppOptions o;
        o.fwTakeoverPause = 50ms;
        // A reference into o, so the assignments below land in the options that are returned.
        fwupdate::UpdaterTimings& t = o.fwUpdaterTimings;
        t.pollPause = 20ms;
        t.nmeaPause = 5ms;
        t.versionSettle = 20ms;
        t.startSettle = 50ms;
        t.baudCommandWait = 50ms;
        t.settle = 50ms;
        t.retryPause = 20ms;
        t.eotPause = 20ms;
        o.ntripStartWait = 60s;  // no NTRIP settings here; keep the client out of the way
        return o;
    }

    // Starts the app and returns once the link is up and its start-up queries have reached the
    // receiver. The ASSERTs need a void function, and a failed one ends only this helper, not the
    // test that called it.
    void connectTo(sim::SimReceiver& rx, AppOptions options = fast(), const json& appJson = json::object()) {
        writeAppJson(appJson);
        App& app = start(options);
        AppTestSeam::setTarget(app, {.device = rx.address(), .baud = 115200});
        // connect is queued to the app's loop and not called from the test's thread, so its
        // outcome can only be seen by waiting for the event.
        app.queueUpdate([&] { app.connect(); });
        ASSERT_TRUE(waitEvent("connection.state", [](const json& p) { return p["state"] == "connected"; }));
        // The start-up queries have gone out; from here on the receiver's frames are ours to count.
        ASSERT_TRUE(rx.waitFrames([](const auto& f) { return f.size() >= 3; }, 5s));
    }

    // Runs one firmware command to its fw.done and returns its events from the first one on.
    std::vector<Event> run(const std::string& id, const std::string& action, const json& payload,
                           std::chrono::milliseconds timeout = 30s) {
        // Clears the connection events of the set-up and the fw.done of earlier runs, which would
        // otherwise mix with the result.
        clearEvents();
        app_->startFirmwareViaCurrentPort(id, action, payload, action == "fw_version");
        // An EXPECT, since a function that returns a value cannot use ASSERT. After a timeout the
        // caller still gets whatever events had arrived.
        EXPECT_TRUE(waitEvent(
            "fw.done", [&](const json& p) { return p["id"] == id; }, timeout))
            << id;
        std::vector<Event> out;
        for (auto& e : events()) {
            // Stream and NTRIP events come at their own pace and would make exact comparisons
            // unstable, so they are left out. connection.state is kept on purpose: a test that
            // compares the whole list also proves that no change of the link was announced.
            if (e.type.rfind("fw.", 0) == 0 || e.type.rfind("command.", 0) == 0 || e.type == "device.info" ||
                e.type == "connection.state") {
                out.push_back(e);
            }
        }
        return out;
    }

    // The link is up and both of its loops run: a frame goes out and a sentence comes in.
    void expectLinkWorks(sim::SimReceiver& rx) {
        const Bytes rate = zod::GenerateZODPacket(0x0644);
        // Counted before the send, so that only a frame arriving after this point can satisfy the
        // wait below, even if an earlier poll had the same id.
        const std::size_t before = rx.frames().size();
        ASSERT_TRUE(AppTestSeam::sendQueue(*app_).send(WriteRequest{rate, 0ms, "rate.poll", true}, 2s));
        EXPECT_TRUE(rx.waitFrames(
            [&](const auto& f) { return f.size() > before && f.back().fullId() == 0x0644; }, 5s));
        // Forgets stream.raw events from before, so that the wait cannot be met by old input.
        clearEvents();
        rx.send(sim::nmeaSentence("GPTXT,01,01,02,link check"));
        EXPECT_TRUE(waitEvent("stream.raw", {}, 5s));
        EXPECT_TRUE(AppTestSeam::linkNow(*app_).isConnected);
        EXPECT_FALSE(AppTestSeam::firmwareNow(*app_).inProgress);
    }

    // Overwrites the same image.bin on each call, so a test has one image at a time. A size of 0
    // gives an empty file.
    fs::path writeImage(std::size_t size) {
        Bytes image(size);
        // The fixed seed gives the same bytes on every run, so a failed comparison can be
        // repeated.
        std::mt19937 gen(7);
        for (auto& b : image) b = static_cast<std::uint8_t>(gen());
        fs::path p = dir_ / "image.bin";
        // The stream is a temporary and closes at the end of this statement, so the bytes are in
        // the file before the path is returned.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        return p;
    }
};

// Turns events into short strings that can be compared as one list. Log events carry their text,
// and a run of progress events counts as one: progress, progress, log "x" becomes "fw.progress",
// "fw.log x". Expected lists thus do not depend on the number of blocks sent.
std::vector<std::string> typesOf(const std::vector<Event>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) {
        if (e.type == "fw.progress") {
            // Only neighbours are merged; progress that starts again after another event gets an
            // entry of its own.
            if (out.empty() || out.back() != "fw.progress") out.push_back(e.type);
        } else if (e.type == "fw.log") {
            out.push_back("fw.log " + e.payload["text"].get<std::string>());
        } else {
            out.push_back(e.type);
        }
    }
    return out;
}

TEST_F(FirmwareIntegration, UpgradeUploadsTheImageAndTheLinkResumes) {
    sim::Script script;
    // A YMODEM receiver repeats the character C until the sender begins, so a short interval lets
    // the transfer start sooner.
    script.ymodemCInterval = 20ms;
    sim::SimReceiver rx(sim::SimReceiver::Transport::Pty, script);
    AppOptions options = fast();
    // The frames below are queued once the link's loops have gone and before the takeover drains the
    // queue, which it does after this pause.
    options.fwTakeoverPause = 1s;
    connectTo(rx, options);
    // 5000 bytes make four full blocks of 1024 and a fifth with 904 bytes. The received image must
    // equal the file exactly, so filler from the last block may not end up in it.
    const fs::path image = writeImage(5000);
    const Bytes want = [&] {
        std::ifstream in(image, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }();

    clearEvents();
    // The path is wrapped in spaces to show that the command trims it. The call is made directly
    // and not through run(), because the test has to act between the end of the link's loops and
    // the takeover.
    app_->startFirmwareViaCurrentPort("u1", "fw_upgrade", json{{"file", " " + image.string() + " "}}, false);
    // Queued after the link's writer has gone: dropped, never sent.
    ASSERT_TRUE(app_->waitLinkLoopsEnded(10s));
    // The id 0x0699 is used nowhere else in this test, so it can be looked for among the
    // receiver's frames afterwards. The count of three returns in the "dropped 3" log line.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(AppTestSeam::sendQueue(*app_).trySend(
            WriteRequest{zod::GenerateZODPacket(0x0699), 0ms, "x", true}));
    ASSERT_TRUE(waitEvent(
        "fw.done", [](const json& p) { return p["id"] == "u1"; }, 30s));
    std::vector<Event> evs;
    for (auto& e : events()) {
        if (e.type.rfind("fw.", 0) == 0 || e.type.rfind("command.", 0) == 0 || e.type == "connection.state") {
            evs.push_back(e);
        }
    }
    // The whole list is compared, so a connection.state event would fail it: a successful upgrade
    // takes the port and gives it back without announcing a disconnect. Without the verify option
    // the success line says "(unverified)".
    EXPECT_EQ(typesOf(evs),
              (std::vector<std::string>{
                  "fw.log firmware: dropped 3 pending TX frame(s) before takeover\n",
                  "fw.log firmware: start\n", "fw.progress", "fw.log Firmware update success (unverified)\n",
                  "fw.log Reset command sent (CFG-SIMPLERST mode=0x00)\n", "command.ok", "fw.done"}));
    EXPECT_EQ(evs.back().payload, (json{{"id", "u1"}, {"action", "fw_upgrade"}, {"succeeded", true}}));
    // One progress event per 1024-byte block (5 blocks), ending at 100.
    std::vector<int> percents;
    for (const auto& e : evs) {
        if (e.type == "fw.progress") percents.push_back(e.payload["percent"]);
    }
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    // Equal neighbours pass, a step backwards does not.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));

    EXPECT_EQ(rx.firmwareUploads(), 1);
    EXPECT_EQ(rx.firmwareImage(), want);
    // The receiver may take in the reset frame a little after fw.done is published, hence a wait
    // and not a plain look. The payload 0x00 is the mode named in the log line.
    ASSERT_TRUE(rx.waitFrames(
        [](const auto& f) {
            return std::any_of(f.begin(), f.end(), [](const auto& x) {
                return x.fullId() == 0x0640 && x.payload == Bytes{0x00};
            });
        },
        5s));
    // The reset frame has arrived by now, so a dropped frame written ahead of it would already be
    // in this list.
    for (const auto& f : rx.frames()) EXPECT_NE(f.fullId(), 0x0699);
    expectLinkWorks(rx);

    // A second upgrade over the resumed link, checked against the version it should bring.
    auto second = run("u2", "fw_upgrade",
                      json{{"file", image.string()}, {"verify", "true"}, {"target_sw", "SW 2.0.0"}});
    auto types = typesOf(second);
    // With verify given, here as the text "true", the success line loses its "(unverified)" and
    // the version read back is logged.
    EXPECT_NE(std::find(types.begin(), types.end(), "fw.log Firmware update success\n"), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), "fw.log Updated Version: ORLO-X1\n"), types.end());
    EXPECT_EQ(second.back().payload["succeeded"], true);
    EXPECT_EQ(rx.firmwareUploads(), 2);
    expectLinkWorks(rx);
    const auto fw = AppTestSeam::firmwareNow(*app_);
    EXPECT_EQ(fw.lastID, "u2");
    EXPECT_TRUE(fw.lastSucceeded);
    // The link must still carry the rate it was opened with after two uploads.
    EXPECT_EQ(AppTestSeam::linkNow(*app_).baud, 115200);
}

TEST_F(FirmwareIntegration, VersionIsReadAndTheLinkResumes) {
    sim::Script script;
    script.hardwareVersion = "ORLO-X7";
    sim::SimReceiver rx(sim::SimReceiver::Transport::Pty, script);
    connectTo(rx);
    auto evs = run("v1", "fw_version", json::object());
    // device.info comes before command.ok, and no connection.state appears although the port
    // changed hands. The index 2 used below relies on this order.
    EXPECT_EQ(typesOf(evs),
              (std::vector<std::string>{"fw.log firmware: start\n", "fw.log Current Version: ORLO-X7\n",
                                        "device.info", "command.ok", "fw.done"}));
    EXPECT_EQ(evs[2].payload, (json{{"hw", "ORLO-X7"}}));
    EXPECT_EQ(evs.back().payload["succeeded"], true);
    expectLinkWorks(rx);
}

TEST_F(FirmwareIntegration, AFailedVersionQueryKeepsTheLink) {
    sim::Script script;
    // The simulator does not answer this id, so the version query runs into its timeout.
    script.silent = {0x0A04};
    sim::SimReceiver rx(sim::SimReceiver::Transport::Pty, script);
    connectTo(rx);
    auto evs = run("v1", "fw_version", json::object());
    // A failed version query keeps the link, where a failed upgrade drops it; the missing
    // connection.state is the point of this comparison.
    EXPECT_EQ(typesOf(evs),
              (std::vector<std::string>{"fw.log firmware: start\n", "command.error", "fw.done"}));
    EXPECT_EQ(evs[1].payload["error"], "failed to get version info");
    EXPECT_EQ(evs.back().payload["succeeded"], false);
    expectLinkWorks(rx);
}

// Each failure, whether in the payload or in the file, must report an error, drop the link with a
// reason and finish with fw.done. The operator has to be able to connect again afterwards.
TEST_F(FirmwareIntegration, AFailedUpgradeDropsTheLinkWithTheReason) {
    sim::SimReceiver rx(sim::SimReceiver::Transport::Pty);
    connectTo(rx);
    std::ofstream(dir_ / "bad.cyfm") << "not a container";
    // An empty second value means that the text is not fixed and only has to be non-empty. A
    // number or a path of blanks counts as no file at all.
    const std::pair<json, std::string> cases[] = {
        {json::object(), "missing payload.file"},
        {json{{"file", 5}}, "missing payload.file"},
        {json{{"file", "   "}}, "missing payload.file"},
        {json{{"file", (dir_ / "absent.bin").string()}}, ""},
        {json{{"file", (dir_ / "bad.cyfm").string()}}, ""},
    };
    int n = 0;
    for (const auto& [payload, error] : cases) {
        SCOPED_TRACE(payload.dump());
        const std::string id = "e" + std::to_string(n++);
        auto evs = run(id, "fw_upgrade", payload);
        auto types = typesOf(evs);
        // The last three events are addressed from the end, because the log lines before them may
        // vary. Requiring four makes sure that at least one event came before them.
        ASSERT_GE(evs.size(), 4u);
        EXPECT_EQ(types[types.size() - 3], "command.error");
        if (!error.empty()) {
            EXPECT_EQ(evs[evs.size() - 3].payload["error"], error);
        }
        EXPECT_FALSE(evs[evs.size() - 3].payload["error"].get<std::string>().empty());
        // The disconnect is published between the error and fw.done, so whoever waits for fw.done
        // has already been told that the link is gone.
        EXPECT_EQ(evs[evs.size() - 2].payload,
                  (json{{"state", "disconnected"},
                        {"device", rx.address()},
                        {"baud", 115200},
                        {"reason", "firmware operation failed; reconnect required"}}));
        EXPECT_EQ(evs.back().payload, (json{{"id", id}, {"action", "fw_upgrade"}, {"succeeded", false}}));
        const auto link = AppTestSeam::linkNow(*app_);
        EXPECT_FALSE(link.isConnected);
        EXPECT_EQ(link.port, nullptr);
        EXPECT_FALSE(AppTestSeam::firmwareNow(*app_).inProgress);
        EXPECT_FALSE(AppTestSeam::stateNow(*app_).IsConnected);
        // The operator connects again and the link works.
        clearEvents();
        // The next case needs this too: without a link its command would be refused with "device
        // is not connected" before the payload was looked at.
        app_->queueUpdate([this] { app_->connect(); });
        ASSERT_TRUE(waitEvent("connection.state", [](const json& p) { return p["state"] == "connected"; }));
        expectLinkWorks(rx);
    }
}

// With auto_connect off, a client the operator started runs again once the upgrade hands the port
// back; one the operator stopped stays stopped, and a link's loop still waiting when the port was taken
// decides again as a new link's would (skipped).
TEST_F(FirmwareIntegration, NtripClientRunsAgainAfterAnUpgradeOnlyWhenItRanBefore) {
    // How the NTRIP client stands when the upgrade takes the port: started by the operator,
    // started and then stopped, or with the link's own loop still in its start wait.
    enum class Before { Running, Stopped, LoopWaiting };
    const struct {
        const char* name;
        Before before;
    } cases[] = {
        {"running", Before::Running}, {"stopped", Before::Stopped}, {"loop waiting", Before::LoopWaiting}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new caster for each case, so the connection count starts afresh.
        testcaster::Caster caster;
        caster.script({testcaster::Reply{"ICY 200 OK\r\n"}});
        // With enabled set and auto_connect off, the link's own loop reports "skipped" and only an
        // operator's action dials the caster.
        const json appJson = {{"ntripclient",
                               {{"enabled", true},
                                {"auto_connect", false},
                                {"base_url", caster.host()},
                                {"port", caster.port()},
                                {"mountpoint", "MP"},
                                {"sendGGA", false},
                                {"ntrip_ver", "v1"}}}};
        sim::Script script;
        script.ymodemCInterval = 20ms;
        sim::SimReceiver rx(sim::SimReceiver::Transport::Pty, script);
        AppOptions options = fast();
        // 1500 ms keeps the loop waiting when the upgrade starts; 50 ms lets it decide quickly in
        // the other two cases.
        options.ntripStartWait = c.before == Before::LoopWaiting ? 1500ms : 50ms;
        connectTo(rx, options, appJson);
        if (c.before == Before::LoopWaiting) {
            ASSERT_TRUE(AppTestSeam::hasNtripClient(*app_));
        } else {
            // The link's loop has to have made its decision first, so that the client which
            // connects next is surely the operator's.
            ASSERT_TRUE(waitStatus("skipped"));
            app_->ntripConnectAction("n1", "ntrip_connect");
            ASSERT_TRUE(waitStatus("connected"));
            if (c.before == Before::Stopped) {
                app_->ntripDisconnectAction("n2", "ntrip_disconnect");
                ASSERT_TRUE(waitStatus("disconnected"));
                // The status can be published before the client object is gone, so this polls up
                // to 500 times 10 ms, about 5 s. Starting the upgrade earlier could find a client
                // that was still closing.
                for (int i = 0; i < 500 && AppTestSeam::hasNtripClient(*app_); ++i)
                    std::this_thread::sleep_for(10ms);
                ASSERT_FALSE(AppTestSeam::hasNtripClient(*app_));
            }
        }
        // The baseline for the checks below: a client that ran before must add exactly one
        // connection, a stopped one none.
        const std::size_t dialled = caster.connections();

        auto evs = run("u1", "fw_upgrade", json{{"file", writeImage(2000).string()}});
        ASSERT_EQ(evs.back().payload["succeeded"], true);
        if (c.before == Before::Running) {
            ASSERT_TRUE(waitStatus("connected"));
            EXPECT_EQ(caster.connections(), dialled + 1);
            EXPECT_TRUE(AppTestSeam::stateNow(*app_).IsNtripConnected);
        } else if (c.before == Before::LoopWaiting) {
            auto st = waitStatus("skipped");
            ASSERT_TRUE(st);
            // The reason shows that the loop decided anew from the settings after the port came
            // back, and did not start a client merely because one had been waiting.
            EXPECT_EQ(st->payload["reason"], "auto_connect disabled");
            EXPECT_EQ(caster.connections(), 0u);
        } else {
            // Nothing would announce a client that stays stopped: give one the time it would need.
            std::this_thread::sleep_for(options.ntripStartWait + 300ms);
            // run() cleared the events before the upgrade, so an empty list covers the upgrade
            // itself as well as the pause after it.
            EXPECT_TRUE(events("ntrip.status").empty());
            EXPECT_EQ(caster.connections(), dialled);
        }
        expectLinkWorks(rx);
        // The app stops while the caster and the receiver of this round still exist; both are
        // destroyed at the end of the loop body. The next round starts a new app with its own
        // settings.
        stop();
        clearEvents();
    }
}

// An image that cannot be firmware is refused before the receiver hears a byte of the operation: no
// update-mode command, no transfer, no reset.
TEST_F(FirmwareIntegration, AnEmptyOrOneByteImageIsRefusedWithNothingSent) {
    sim::SimReceiver rx(sim::SimReceiver::Transport::Pty);
    connectTo(rx);
    const std::pair<std::size_t, std::string> cases[] = {{0, "is empty"}, {1, "is too short to be firmware"}};
    int n = 0;
    for (const auto& [size, refusal] : cases) {
        SCOPED_TRACE(size);
        const fs::path image = writeImage(size);
        ASSERT_EQ(fs::file_size(image), size);
        // The first round uses the link made by connectTo; only later rounds need to connect
        // again.
        if (n > 0) {
            // The refusal ended the link as every failed upgrade does; the operator connects again.
            clearEvents();
            app_->queueUpdate([this] { app_->connect(); });
            ASSERT_TRUE(
                waitEvent("connection.state", [](const json& p) { return p["state"] == "connected"; }));
            const std::size_t frames = rx.frames().size();
            ASSERT_TRUE(rx.waitFrames([&](const auto& f) { return f.size() >= frames + 3; }, 5s));
        }
        // Counts raw bytes and not frames, so even a fragment that never forms a frame would be
        // noticed.
        const std::size_t before = rx.received().size();
        const std::string id = "z" + std::to_string(n++);
        auto evs = run(id, "fw_upgrade", json{{"file", image.string()}});
        auto types = typesOf(evs);
        ASSERT_GE(evs.size(), 3u);
        EXPECT_EQ(std::find(types.begin(), types.end(), "fw.progress"), types.end());
        EXPECT_EQ(types[types.size() - 3], "command.error");
        // The message names the full path followed by the reason, so an image of size 0 gives
        // "firmware image", its path, then "is empty".
        EXPECT_EQ(evs[evs.size() - 3].payload["error"], "firmware image " + image.string() + " " + refusal);
        EXPECT_EQ(evs.back().payload, (json{{"id", id}, {"action", "fw_upgrade"}, {"succeeded", false}}));
        // Log texts are part of these strings, so the two loops also catch a success or reset line
        // written to the log.
        for (const auto& t : types) EXPECT_EQ(t.find("success"), std::string::npos) << t;
        for (const auto& t : types) EXPECT_EQ(t.find("Reset"), std::string::npos) << t;
        EXPECT_EQ(rx.received().size(), before) << "bytes reached the receiver";
        EXPECT_EQ(rx.firmwareUploads(), 0);
    }
}

// The real core worker over its bridge, with the updater's real pauses.
class FirmwareWorkerIntegration : public FirmwareIntegration {};

// Repeats the upgrade and the version read through a worker, with commands sent and events
// received over the bridge. app_ is not started here; the worker runs on dir_, so app.json is
// written before it.
TEST_F(FirmwareWorkerIntegration, UpgradeAndVersionOverTheBridge) {
    writeAppJson(json::object());
    sim::Script script;
    script.hardwareVersion = "ORLO-X9";
    sim::SimReceiver rx(sim::SimReceiver::Transport::Pty, script);
    const fs::path image = writeImage(3000);
    testsupport::Worker worker(dir_);
    testsupport::BridgeSession bridge(worker.addr);

    ASSERT_TRUE(bridge.send("serial_set", json{{"device", rx.address()}, {"baud", 115200}}, "1"));
    ASSERT_TRUE(bridge.send("connect", json(), "2"));
    ASSERT_TRUE(bridge.waitEvent("connection.state", {{"state", "connected"}}));
    ASSERT_TRUE(rx.waitFrames([](const auto& f) { return f.size() >= 3; }, 5s));

    ASSERT_TRUE(bridge.send("fw_upgrade", json{{"file", image.string()}}, "u1"));
    // Longer than the 30 s used elsewhere, because the updater's pauses are not shortened here.
    ASSERT_TRUE(bridge.waitEvent("fw.done", {{"id", "u1"}}, 60s));
    std::vector<Event> evs;
    for (const auto& e : bridge.events()) {
        if (e.type.rfind("fw.", 0) == 0 || e.type.rfind("command.", 0) == 0)
            evs.push_back({e.type, e.payload});
    }
    // Cuts off the events of serial_set and connect by position, starting at the first event with
    // id u1. Events without an id yield an empty string here and are kept if they come later.
    auto rx1 = std::find_if(evs.begin(), evs.end(),
                            [](const Event& e) { return e.payload.value("id", "") == "u1"; });
    ASSERT_NE(rx1, evs.end());
    // The list matches that of the core alone except for the leading command.rx. No dropped-frames
    // line is expected, since nothing was queued during the takeover.
    EXPECT_EQ(typesOf(std::vector<Event>(rx1, evs.end())),
              (std::vector<std::string>{"command.rx", "fw.log firmware: start\n", "fw.progress",
                                        "fw.log Firmware update success (unverified)\n",
                                        "fw.log Reset command sent (CFG-SIMPLERST mode=0x00)\n", "command.ok",
                                        "fw.done"}));
    EXPECT_EQ(evs.back().payload["succeeded"], true);
    EXPECT_EQ(rx.firmwareImage(), [&] {
        std::ifstream in(image, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }());
    // The updater's console went to the worker's standard output, not to the bridge.
    EXPECT_NE(worker.stdoutText().find("enter firmware update mode"), std::string::npos);

    // The link resumed: a receiver command goes out and its answer comes back.
    ASSERT_TRUE(bridge.send("fw_version", json(), "3"));
    ASSERT_TRUE(bridge.waitEvent("fw.done", {{"id", "3"}, {"succeeded", true}}, 30s));
    EXPECT_TRUE(bridge.waitEvent("device.info", {{"hw", "ORLO-X9"}}));
    ASSERT_TRUE(bridge.send("rate_poll", json(), "4"));
    EXPECT_TRUE(rx.waitFrames([](const auto& f) { return f.back().fullId() == 0x0644; }, 5s));
    EXPECT_TRUE(bridge.waitEvent("command.ok", {{"id", "4"}}));
    ASSERT_TRUE(bridge.send("get_snapshot", json(), "5"));
    ASSERT_TRUE(bridge.waitEvent("snapshot.state", {{"connected", true}}));
    auto snap = bridge.of("snapshot.state").back().payload;
    // Still 3, although command 4 has finished since: a rate poll is no firmware operation and
    // leaves the stored result alone.
    EXPECT_EQ(snap["firmware"]["last_id"], "3");
    EXPECT_EQ(snap["firmware"]["in_progress"], false);
    EXPECT_EQ(snap["firmware"]["last_succeeded"], true);
}

}  // namespace
}  // namespace korvane::tui
