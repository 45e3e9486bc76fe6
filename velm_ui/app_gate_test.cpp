// The bound object's gate methods as the page calls them: JSON arguments in, the gate's texts out,
// and the relay's events driving the firmware tracking that keeps the window open.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/sim/sim.h"
#include "velm_ui/app.h"

namespace korvane::velm_ui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Exercises the bound object at two depths. AppGateTest never starts its App, so there is no
// bridge client: events are injected through relayEvent and relayState, and a command that passes
// every gate check ends in "bridge client is not ready". The integration tests start a real worker
// through WorkerSession and wait on PageEvents for its answers, which arrive while the test runs
// on. RecordingDialogs serves both, answering a file dialog with a preset path and keeping the
// titles and warnings for the checks.
class RecordingDialogs : public shell::Dialogs {
  public:
    void Warning(const std::string& title, const std::string& message) override {
        std::lock_guard lock(mu);
        warnings.emplace_back(title, message);
    }
    base::Result<std::string> OpenFile(const std::string& title,
                                       const std::vector<shell::FileFilter>& filters) override {
        std::lock_guard lock(mu);
        openTitle = title;
        openFilters = filters;
        return pick;
    }
    base::Result<std::string> SaveFile(const std::string&, const std::string&,
                                       const std::vector<shell::FileFilter>&) override {
        return std::string();
    }

    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> warnings;
    // What the next OpenFile returns; empty plays a cancelled dialog.
    std::string pick;
    std::string openTitle;
    std::vector<shell::FileFilter> openFilters;
};

class AppGateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "app-gate-test-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, which
        // then holds the real path.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        dialogs_ = std::make_shared<RecordingDialogs>();
        AppOptions opts;
        opts.dialogs = dialogs_;
        opts.configPath = (root_ / "app.json").string();
        // Private copies land below the test's own directory, so TearDown removes whatever is left
        // of them.
        opts.privateDirRoot = root_.string();
        opts.emit = [this](std::string_view event, const json& payload) {
            std::lock_guard lock(mu_);
            events_.emplace_back(std::string(event), payload);
        };
        app_ = App::NewApp(std::move(opts));
        // The bound closures hold a plain pointer to the App, so they may be called only while
        // app_ lives.
        methods_ = app_->boundMethods();
    }
    void TearDown() override {
        // Reset by hand because members die in reverse order: mu_ and events_ would be gone before
        // app_, and an event emitted while the App ends would reach destroyed objects.
        app_.reset();
        fs::remove_all(root_);
    }

    // at() throws for a name that is not bound, so a missing method fails the test instead of
    // adding an empty entry.
    base::Result<json> call(const std::string& name, json args) { return methods_.at(name)(args); }
    // A call that succeeds yields "no error: " and its reply, so a failed comparison shows what
    // came back.
    std::string callError(const std::string& name, json args) {
        auto r = call(name, std::move(args));
        return r ? "no error: " + r->dump() : r.error().message();
    }
    void relay(const std::string& type, const json& payload) {
        app_->relayEvent(bridgeclient::Event{type, "", payload.get<Payload>()});
    }
    // The session as the core's first events make it: authenticated, then verified.
    void verify() {
        relay("bridge.auth", {{"authenticated", true}});
        relay("bridge.ready", json::object());
        ASSERT_TRUE(app_->verified());
    }

    fs::path root_;
    std::shared_ptr<RecordingDialogs> dialogs_;
    std::unique_ptr<App> app_;
    std::map<std::string, shell::BoundMethod> methods_;
    std::mutex mu_;
    std::vector<std::pair<std::string, json>> events_;
};

TEST_F(AppGateTest, FirmwareOperationFromSnapshotKeepsTheWindowOpenUntilReportedDone) {
    const json inProgress = {
        {"connected", true},
        {"firmware", {{"in_progress", true}, {"id", "velm-1-7"}, {"action", "fw_upgrade"}}}};
    // No command was sent before this: the gate has to take up the operation from the snapshot
    // alone, as after a start in the middle of an upgrade.
    relay("snapshot.state", inProgress);
    EXPECT_TRUE(app_->beforeClose(base::background()));
    ASSERT_EQ(dialogs_->warnings.size(), 1u);
    EXPECT_EQ(dialogs_->warnings[0].first, "Firmware Operation in Progress");
    EXPECT_EQ(
        dialogs_->warnings[0].second,
        "The receiver firmware operation is still running. Keep the application, receiver power, and USB "
        "connection open until it finishes.");

    // Without a verified session the next send would be refused for that reason, and the pending
    // operation would not be what answers.
    verify();
    EXPECT_EQ(callError("SendCommand", {"cfg_save", json::object()}),
              "receiver command fw_upgrade is still pending");
    // A dropped bridge does not end it either.
    app_->relayState(bridgeclient::ConnectionState{false, "127.0.0.1:1", "connection reset"});
    EXPECT_TRUE(app_->beforeClose(base::background()));

    // Ends the tracking: nothing is in progress, and last_id and last_action name the operation
    // taken up above.
    relay("snapshot.state",
          {{"connected", true},
           {"firmware", {{"in_progress", false}, {"last_id", "velm-1-7"}, {"last_action", "fw_upgrade"}}}});
    EXPECT_FALSE(app_->beforeClose(base::background()));
    // Two refused closes gave two warnings; the close that was let through adds none.
    EXPECT_EQ(dialogs_->warnings.size(), 2u);
}

TEST_F(AppGateTest, SendCommandArgumentsAndRefusals) {
    // Sent before verify() on purpose: even connect has to wait for the verified session.
    EXPECT_EQ(callError("SendCommand", {"connect", json::object()}), "bridge protocol is not verified");
    verify();
    EXPECT_EQ(callError("SendCommand", {7, json::object()}),
              "SendCommand takes an action text and a payload object");
    // The braces build the array ["shutdown"]. Its missing payload passes the argument check, so
    // the refusal comes from the gate.
    EXPECT_EQ(callError("SendCommand", {"shutdown"}),
              "action \"shutdown\" is not available in the configuration UI");
    // 0 lies just below the lower limit of 1, and the error has to name the field that is out of
    // range.
    EXPECT_EQ(callError("SendCommand", {"cfgsurvey_set", {{"duralimi_s", 60}, {"acclim_mm", 0}}}),
              "acclim_mm must be between 1 and 1e+08");
    // No bridge client in this test: the send fails and the reservation goes with it.
    EXPECT_EQ(callError("SendCommand", {"cfg_save", nullptr}), "bridge client is not ready");
    // Another action is used so that a reservation left over from cfg_save would show, as
    // "receiver command cfg_save is still pending".
    EXPECT_EQ(callError("SendCommand", {"cfg_load", json::object()}), "bridge client is not ready");
}

TEST_F(AppGateTest, PickedFileGoesThroughTheWindowDialogAndIsConsumedBySend) {
    // The ending is in upper case while the dialog's pattern is *.txt, so the pick must be
    // accepted regardless of case.
    const fs::path picked = root_ / "Survey.TXT";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is picked.
    std::ofstream(picked) << "!HEX F1 D9 06 01 03 00 F0 00 00 FA 0F\n";

    dialogs_->pick = "";
    // A cancelled pick is a success with an empty text, not an error the page would have to show.
    auto cancelled = call("SelectCommandFile", json::array());
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, "");

    dialogs_->pick = picked.string();
    auto path = call("SelectCommandFile", json::array());
    ASSERT_TRUE(path) << path.error().message();
    // The page gets the path the operator chose, and names the file by that same path in
    // send_cmd_file.
    EXPECT_EQ(*path, picked.string());
    EXPECT_EQ(dialogs_->openTitle, "Select Commands File");
    ASSERT_EQ(dialogs_->openFilters.size(), 1u);
    EXPECT_EQ(dialogs_->openFilters[0].DisplayName, "Command files (*.cmd, *.txt)");
    EXPECT_EQ(dialogs_->openFilters[0].Patterns, (std::vector<std::string>{"*.cmd", "*.txt"}));

    verify();
    const json args = {"send_cmd_file", {{"file", picked.string()}, {"interval_ms", 100}}};
    // The bridge error is the good outcome here: it shows that the file check has accepted the
    // path.
    EXPECT_EQ(callError("SendCommand", args), "bridge client is not ready");
    // Tried again after the failed send: the pick still stands.
    EXPECT_EQ(callError("SendCommand", args), "bridge client is not ready");

    // A bridge drop forgets the pick.
    ASSERT_TRUE(call("SelectCommandFile", json::array()));
    app_->relayState(bridgeclient::ConnectionState{false, "127.0.0.1:1", "connection reset"});
    // Verified again, so that the file check and not the session check gives the refusal below.
    verify();
    EXPECT_EQ(callError("SendCommand", args), "command file was not authorised by the native file picker");

    dialogs_->pick = (root_ / "fw.BIN").string();
    std::ofstream(dialogs_->pick) << "image";
    ASSERT_TRUE(call("SelectFirmwareFile", json::array()));
    EXPECT_EQ(dialogs_->openTitle, "Select Firmware File");
    EXPECT_EQ(dialogs_->openFilters.size(), 3u);
}

TEST_F(AppGateTest, GenerateCommandFileTakesThePageOptions) {
    const fs::path old = fs::current_path();
    // The generator writes to "cmds" below the working directory, hence the move into the test's
    // own directory.
    fs::current_path(root_);
    // The outer braces are the argument list, the next pair the options: [{"enabledMessages":
    // ["GGA", "1005"], "configSave": true}].
    auto written =
        call("GenerateCommandFile", {{{"enabledMessages", {"GGA", "1005"}}, {"configSave", true}}});
    auto refused = call("GenerateCommandFile", {{{"enabledMessages", {"NOPE"}}}});
    // Restored before the first ASSERT, which returns on failure: the whole process would
    // otherwise stay in a directory that TearDown deletes.
    fs::current_path(old);

    ASSERT_TRUE(written) << written.error().message();
    const fs::path p = written->get<std::string>();
    // canonical resolves symbolic links, as the temporary directory may be reached through one and
    // the written path may hold the resolved form.
    EXPECT_EQ(p.parent_path(), fs::canonical(root_) / "cmds");
    EXPECT_TRUE(fs::is_regular_file(p));
    ASSERT_FALSE(refused);
    cmdgen::Options bad;
    bad.EnabledMessages = {"NOPE"};
    // The expected text is taken from the generator itself, so the test checks that it reaches the
    // page unchanged without fixing its wording.
    EXPECT_EQ(refused.error().message(), cmdgen::Generate(bad, base::SysTime{}).error().message());
}

// The events a page receives, for waiting on one.
class PageEvents {
  public:
    // The closure holds a plain pointer to this object, which must therefore outlive the App that
    // emits through it.
    PageEmitter emitter() {
        return [this](std::string_view event, const json& payload) {
            std::lock_guard lock(mu_);
            events_.emplace_back(std::string(event), payload);
            cv_.notify_all();
        };
    }
    // The first event named `name` whose payload matches, within `timeout`.
    std::optional<json> waitFor(const std::string& name, const std::function<bool(const json&)>& match,
                                std::chrono::seconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        std::optional<json> found;
        // Events are kept and searched from the start on each wake, so one that came before the
        // call counts too. `match` runs with mu_ held and must not call back into this object.
        cv_.wait_for(lock, timeout, [&] {
            for (const auto& [n, p] : events_) {
                // The name is compared first, so `match` sees only payloads of its own event;
                // json's value() throws on anything but an object.
                if (n == name && match(p)) found = p;
            }
            return found.has_value();
        });
        return found;
    }
    // Pass the id of a command that was sent: an empty one would match an event that carries no
    // id.
    std::optional<json> reply(const std::string& name, const std::string& id) {
        return waitFor(name, [&](const json& p) { return p.value("id", "") == id; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, json>> events_;
};

// A main-window bound object with a real core worker, verified and ready for commands.
struct WorkerSession {
    fs::path root;
    std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
    PageEvents page;
    // Declared last so that it is destroyed before `page` and `dialogs`, which it uses to its end.
    std::unique_ptr<App> app;

    // Returns void because ASSERT needs it. A failure here only leaves this function, so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    void start() {
        std::string tmpl = (fs::temp_directory_path() / "app-gate-worker-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        AppOptions o;
        o.emit = page.emitter();
        o.dialogs = dialogs;
        // Port 0 lets the system choose a free one, so runs side by side do not collide. Being
        // set, it also keeps KORV_UI_BRIDGE_ADDR out of the test.
        o.listenAddr = "127.0.0.1:0";
        o.configPath = (root / "app.json").string();
        o.launcher.executable = std::string(KORVANE_BINARY_DIR) + "/korvane";
        o.launcher.workDir = root.string();
        o.privateDirRoot = root.string();
        app = App::NewApp(std::move(o));
        app->startup(base::background());
        // Up to 1000 waits of 10 ms, so about ten seconds for the worker to start, connect and be
        // verified.
        for (int i = 0; i < 1000 && !app->verified(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(app->verified());
    }
    ~WorkerSession() {
        app.reset();  // shuts down, ending the worker it started
        // root stays empty when mkdtemp failed, and then there is nothing to remove.
        if (!root.empty()) fs::remove_all(root);
    }
};

// The whole path: the page's call, the gate, the real core worker over the bridge, a simulated
// receiver on TCP, and the replies coming back through the relay to release the gate.
TEST(AppGateIntegration, CommandsThroughTheRealWorkerToASimulatedReceiver) {
    WorkerSession s;
    ASSERT_NO_FATAL_FAILURE(s.start());
    sim::SimReceiver rx(sim::SimReceiver::Transport::Tcp);
    const fs::path& root = s.root;
    auto& dialogs = s.dialogs;
    auto& page = s.page;
    auto& app = s.app;

    SendResult target = app->SendCommand("tcp_set", {{"addr", rx.address()}});
    ASSERT_TRUE(target.status) << target.status.error().message();
    ASSERT_TRUE(page.reply("command.ok", target.id));
    // Success here means only that the command went out; that the link is up is known from the
    // connection.state event awaited next.
    ASSERT_TRUE(app->SendCommand("connect", {}).status);
    ASSERT_TRUE(
        page.waitFor("connection.state", [](const json& p) { return p.value("state", "") == "connected"; }));

    // The receiver acknowledges; the reply frees the slot for the next command at once.
    SendResult save = app->SendCommand("cfg_save", {});
    ASSERT_TRUE(save.status) << save.status.error().message();
    EXPECT_EQ(app->SendCommand("cfg_load", {}).status.error().message(),
              "receiver command cfg_save is still pending");
    ASSERT_TRUE(
        page.waitFor("command.ok", [](const json& p) { return p.value("action", "") == "cfg_save"; }));
    // Sent once, without a retry: the test counts on the gate being released before the page is
    // given command.ok.
    SendResult load = app->SendCommand("cfg_load", {});
    ASSERT_TRUE(load.status) << load.status.error().message();
    ASSERT_TRUE(
        page.waitFor("command.ok", [](const json& p) { return p.value("action", "") == "cfg_load"; }));

    // A query: the core holds the receiver on after its reply, and so does the gate, until the core
    // says its hold has ended. The first command the gate lets through after it is taken by the core.
    SendResult poll = app->SendCommand("rate_poll", {});
    ASSERT_TRUE(poll.status) << poll.status.error().message();
    ASSERT_TRUE(page.reply("command.ok", poll.id));
    SendResult again;
    // Leaves the loop on the first accepted send. Any refusal other than the pending rate_poll
    // fails at once, and ten seconds without a release fails too.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
        again = app->SendCommand("elev_poll", {});
        if (again.status) break;
        ASSERT_EQ(again.status.error().message(), "receiver command rate_poll is still pending");
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the gate never let go";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(page.reply("command.released", poll.id));
    ASSERT_TRUE(page.reply("command.ok", again.id)) << "the core refused what the gate let through";
    // Waits for this query's hold to end as well, or send_cmd_file below could be refused as
    // pending.
    ASSERT_TRUE(page.reply("command.released", again.id));

    // A picked command file: the core reads the private copy and the receiver gets its frame.
    const fs::path picked = root / "Plan.CMD";
    {
        // GST on at 1 Hz, written as the receiver's own frame by the simulator's independent encoder.
        std::ofstream out(picked);
        out << "!HEX";
        // Each byte becomes a space and two upper-case digits: 0x06 is written as " 06".
        for (std::uint8_t b : sim::zodFrame(0x06, 0x01, {0xF0, 0x08, 0x01})) out << fmt::format(" {:02X}", b);
        out << "\n";
    }
    dialogs->pick = picked.string();
    ASSERT_TRUE(app->SelectCommandFile());
    // The receiver has already had frames from the earlier commands, so only the growth by one
    // shows what the file sent.
    const std::size_t before = rx.frames().size();
    SendResult file = app->SendCommand("send_cmd_file", {{"file", picked.string()}, {"interval_ms", 100}});
    ASSERT_TRUE(file.status) << file.status.error().message();
    ASSERT_TRUE(
        page.waitFor("command.ok", [](const json& p) { return p.value("action", "") == "send_cmd_file"; }));
    auto frames = rx.frames();
    ASSERT_EQ(frames.size(), before + 1);
    // Class 0x06 and id 0x01, as given to zodFrame above, read together as 0x0601.
    EXPECT_EQ(frames.back().fullId(), 0x0601);
    EXPECT_EQ(frames.back().payload, (sim::Bytes{0xF0, 0x08, 0x01}));

    // A firmware query on a TCP link is refused by the core; its fw.done with our id ends the
    // tracking, and the window may close again.
    SendResult fw = app->SendCommand("fw_version", {{"baud_new", 115200}});
    ASSERT_TRUE(fw.status) << fw.status.error().message();
    auto done = page.reply("fw.done", fw.id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->value("action", ""), "fw_version");
    EXPECT_FALSE(app->beforeClose(base::background()));
    EXPECT_TRUE(dialogs->warnings.empty());
    // The receiver slot is free as well, not just the window: a command is accepted again straight
    // after fw.done.
    EXPECT_TRUE(app->SendCommand("cfg_save", {}).status);

    std::vector<fs::path> privateDirs;
    for (const auto& e : fs::directory_iterator(root)) {
        if (e.path().filename().string().starts_with("korvane-velm-")) privateDirs.push_back(e.path());
    }
    // Exactly one private directory serves the whole session, and it still holds the copy after
    // the send.
    ASSERT_EQ(privateDirs.size(), 1u);
    EXPECT_FALSE(fs::is_empty(privateDirs[0]));
    // Called by hand because ~WorkerSession deletes the whole root, which would hide whether the
    // App removes its private directory itself.
    app->shutdown(base::background());
    EXPECT_FALSE(fs::exists(privateDirs[0]));
}

TEST(AppGateIntegration, FirmwareUpgradeKeepsTheWindowOpenUntilTheCoreReportsItDone) {
    WorkerSession s;
    ASSERT_NO_FATAL_FAILURE(s.start());
    // A pseudo-terminal plays the serial port, since the core refuses firmware work on a TCP link.
    sim::SimReceiver rx(sim::SimReceiver::Transport::Pty);
    ASSERT_TRUE(s.app->SendCommand("serial_set", {{"device", rx.address()}, {"baud", 115200}}).status);
    ASSERT_TRUE(s.app->SendCommand("connect", {}).status);
    ASSERT_TRUE(s.page.waitFor("connection.state",
                               [](const json& p) { return p.value("state", "") == "connected"; }));

    std::string image(5000, '\0');
    // The values step by 37 modulo 256 (11, 48, 85, and at i = 7 270 becomes 14), so neighbours
    // differ and a lost or shifted byte breaks the comparison below.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 37 + 11);
    const fs::path picked = s.root / "ORLO_2.BIN";
    std::ofstream(picked, std::ios::binary) << image;
    s.dialogs->pick = picked.string();
    ASSERT_TRUE(s.app->SelectFirmwareFile());

    SendResult fw = s.app->SendCommand("fw_upgrade", {{"file", picked.string()}});
    ASSERT_TRUE(fw.status) << fw.status.error().message();
    // This refused close is the source of the single warning counted at the end.
    EXPECT_TRUE(s.app->beforeClose(base::background()));
    EXPECT_EQ(s.app->SendCommand("elev_poll", {}).status.error().message(),
              "receiver command fw_upgrade is still pending");
    // The firmware poll asks the core, whose snapshot names the operation in progress.
    EXPECT_TRUE(s.page.waitFor("snapshot.state", [&](const json& p) {
        // contains() has to come first: operator[] on a const json must not be used with a key
        // that is absent.
        return p.contains("firmware") && p["firmware"].value("in_progress", false) &&
               p["firmware"].value("id", "") == fw.id;
    }));

    // The transfer takes longer than a plain reply, hence 60 seconds in place of the default 10.
    auto done = s.page.waitFor(
        "fw.done", [&](const json& p) { return p.value("id", "") == fw.id; }, std::chrono::seconds(60));
    ASSERT_TRUE(done);
    // fw.done also reports operations that failed or were refused, so its arrival alone proves
    // nothing.
    EXPECT_EQ(done->value("succeeded", false), true);
    EXPECT_EQ(rx.firmwareImage(), sim::Bytes(image.begin(), image.end()));
    // Asked without a wait: the tracking has to be over by the time the page has fw.done.
    EXPECT_FALSE(s.app->beforeClose(base::background()));
    ASSERT_EQ(s.dialogs->warnings.size(), 1u);
    EXPECT_EQ(s.dialogs->warnings[0].first, "Firmware Operation in Progress");
}

}  // namespace
}  // namespace korvane::velm_ui
