#include "velm_ui/command_gate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace korvane::velm_ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Payload parse(const char* json) { return nlohmann::json::parse(json).get<nlohmann::json::object_t>(); }

// Waits up to five seconds for `cond`; the durations under test are far shorter.
template <class F>
bool eventually(F cond) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
        if (cond()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return cond();
}

GateTimings timings(std::chrono::milliseconds pollDelay = 500ms,
                    std::chrono::milliseconds pollInterval = 1s) {
    GateTimings t;
    t.firmwarePollDelay = pollDelay;
    t.firmwarePollInterval = pollInterval;
    return t;
}

class CommandGateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "command-gate-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        files_ = std::make_unique<SelectedFiles>(root_.string());
        makeGate(GateTimings{});
    }
    void TearDown() override {
        gate_.reset();
        files_.reset();
        fs::remove_all(root_);
    }

    void makeGate(GateTimings timings) {
        gate_.reset();
        if (!timings.nowMillis) timings.nowMillis = [] { return std::int64_t{1700000000000}; };
        GateHooks hooks;
        hooks.verified = [this] { return verified_.load(); };
        hooks.authenticated = [this] {
            const bool yes = authenticated_.load();
            if (!yes) ++refused_;
            return yes;
        };
        hooks.send = [this](const uibridge::Command& c) -> base::Status {
            std::lock_guard lock(mu_);
            sent_.push_back(c);
            if (!sendError_.empty()) return base::failf("{}", sendError_);
            return {};
        };
        gate_ = std::make_unique<CommandGate>(std::move(hooks), *files_, std::move(timings));
    }

    std::vector<uibridge::Command> sent() {
        std::lock_guard lock(mu_);
        return sent_;
    }
    std::size_t countSent(std::string_view action) {
        std::lock_guard lock(mu_);
        return std::count_if(sent_.begin(), sent_.end(), [&](const auto& c) { return c.Action == action; });
    }

    std::string pick(const std::string& name, bool firmware = false) {
        fs::path p = root_ / name;
        std::ofstream(p) << "!HEX F1 D9 06 01 03 00 F0 00 00 FA 0F\n";
        OpenFileFunc dialog = [p](const OpenFileDialog&) -> base::Result<std::string> { return p.string(); };
        auto r = firmware ? files_->SelectFirmwareFile(dialog) : files_->SelectCommandFile(dialog);
        EXPECT_TRUE(r) << r.error().message();
        return p.string();
    }

    fs::path root_;
    std::unique_ptr<SelectedFiles> files_;
    std::unique_ptr<CommandGate> gate_;
    std::atomic<bool> verified_{true};
    std::atomic<bool> authenticated_{true};
    std::atomic<int> refused_{0};  // times the gate asked while unauthenticated
    std::mutex mu_;
    std::vector<uibridge::Command> sent_;
    std::string sendError_;
};

TEST_F(CommandGateTest, RefusesBeforeVerificationAndOnInvalidPayload) {
    verified_ = false;
    auto r = gate_->SendCommand("connect", {});
    EXPECT_EQ(r.status.error().message(), "bridge protocol is not verified");
    verified_ = true;
    r = gate_->SendCommand("apply_rate", parse(R"({"hz":3})"));
    EXPECT_EQ(r.status.error().message(), "hz has an unsupported value");
    EXPECT_EQ(gate_->pendingAction(), "");
    EXPECT_TRUE(sent().empty());
}

TEST_F(CommandGateTest, IdsCountOverEveryCommandOfTheProcess) {
    auto a = gate_->SendCommand("connect", parse(R"({"device":"/dev/ttyUSB0"})"));
    ASSERT_TRUE(a.status);
    EXPECT_EQ(a.id, "velm-1700000000000-1");
    auto b = gate_->sendCommand("get_snapshot");
    EXPECT_EQ(b.id, "velm-1700000000000-2");
    auto s = sent();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].ID, a.id);
    EXPECT_EQ(s[0].Action, "connect");
    EXPECT_EQ(nlohmann::json(s[0].Payload).dump(), R"({"device":"/dev/ttyUSB0"})");
    EXPECT_EQ(s[1].Action, "get_snapshot");
}

TEST_F(CommandGateTest, OneReceiverCommandAtATime) {
    ASSERT_TRUE(gate_->SendCommand("cfg_save", {}).status);
    auto held = gate_->SendCommand("msg_bulk_poll", {});
    ASSERT_FALSE(held.status);
    EXPECT_EQ(held.status.error().message(), "receiver command cfg_save is still pending");
    EXPECT_EQ(held.id, "");
    // Link, port list and NTRIP actions are never held back.
    for (const char* a : {"connect", "disconnect", "serial_list", "ntrip_status", "ntrip_disconnect"}) {
        EXPECT_TRUE(gate_->SendCommand(a, {}).status) << a;
    }
    // A reply for another action releases nothing; the pending one's reply releases at once.
    gate_->relayEvent("command.ok", parse(R"({"action":"cfg_load"})"));
    gate_->relayEvent("command.ok", parse(R"({"action":7})"));
    EXPECT_EQ(gate_->pendingAction(), "cfg_save");
    gate_->relayEvent("command.error", parse(R"({"action":"cfg_save"})"));
    EXPECT_EQ(gate_->pendingAction(), "");
    EXPECT_TRUE(gate_->SendCommand("msg_bulk_poll", {}).status);
}

TEST_F(CommandGateTest, ConcurrentCallersGetOneSlotAndDistinctIds) {
    std::atomic<int> granted{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 16; ++i) {
        callers.emplace_back([&] {
            if (gate_->SendCommand("cfg_load", {}).status) ++granted;
            (void)gate_->SendCommand("serial_list", {});
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(granted.load(), 1);
    auto s = sent();
    ASSERT_EQ(s.size(), 17u);
    std::set<std::string> ids;
    for (const auto& c : s) ids.insert(c.ID);
    EXPECT_EQ(ids.size(), s.size());
}

Payload reply(const std::string& id, const std::string& action, const std::string& error = {}) {
    nlohmann::json p{{"id", id}, {"action", action}};
    if (!error.empty()) p["error"] = error;
    return p.get<nlohmann::json::object_t>();
}

// The receiver answers settings and queries after their reply, so the core holds its slot on and
// says when it has let go; this gate lets go on that word, for that command, and not before.
TEST_F(CommandGateTest, SettingsAndQueriesAreHeldUntilTheCoreReleasesThem) {
    auto poll = gate_->SendCommand("rate_poll", {});
    ASSERT_TRUE(poll.status);
    gate_->relayEvent("command.ok", reply(poll.id, "rate_poll"));
    EXPECT_EQ(gate_->pendingAction(), "rate_poll");
    EXPECT_EQ(gate_->SendCommand("cfg_save", {}).status.error().message(),
              "receiver command rate_poll is still pending");
    gate_->relayEvent("command.released", reply("velm-other", "rate_poll"));
    gate_->relayEvent("command.released", parse(R"({"action":"rate_poll"})"));
    EXPECT_EQ(gate_->pendingAction(), "rate_poll");
    gate_->relayEvent("command.released", reply(poll.id, "rate_poll"));
    EXPECT_EQ(gate_->pendingAction(), "");

    // A payload the core turned down is held as well; a command it refused because its own slot
    // was taken held nothing there, and is freed by the refusal.
    auto set = gate_->SendCommand("elev_set", parse(R"({"trk_deg":5,"navi_deg":10})"));
    ASSERT_TRUE(set.status);
    gate_->relayEvent("command.error", reply(set.id, "elev_set", "elev_set: bad value"));
    EXPECT_EQ(gate_->pendingAction(), "elev_set");
    gate_->relayEvent("command.released", reply(set.id, "elev_set"));
    auto refused = gate_->SendCommand("elev_poll", {});
    ASSERT_TRUE(refused.status);
    gate_->relayEvent("command.error",
                      reply(refused.id, "elev_poll", "receiver command navsat_set is still pending"));
    EXPECT_EQ(gate_->pendingAction(), "");

    // Every other reply frees the slot as it comes.
    auto save = gate_->SendCommand("cfg_save", {});
    ASSERT_TRUE(save.status);
    gate_->relayEvent("command.ok", parse(R"({"action":"cfg_save"})"));
    EXPECT_EQ(gate_->pendingAction(), "");
}

// The page sends its next command the moment the core's release reaches it: the slot here is free
// by then, every time.
TEST_F(CommandGateTest, TheCoresReleaseFreesTheSlotForTheNextCommand) {
    for (int i = 0; i < 50; ++i) {
        auto sent = gate_->SendCommand("cfgmsg_set", parse(R"({"group":240,"class_id":0,"period":1})"));
        ASSERT_TRUE(sent.status) << "command " << i;
        gate_->relayEvent("command.ok", reply(sent.id, "cfgmsg_set"));
        gate_->relayEvent("command.released", reply(sent.id, "cfgmsg_set"));
    }
    EXPECT_EQ(countSent("cfgmsg_set"), 50u);
}

TEST_F(CommandGateTest, LateReleaseOfAnOlderReservationDoesNothing) {
    auto first = gate_->SendCommand("rate_poll", {});
    ASSERT_TRUE(first.status);
    gate_->relayEvent("command.ok", reply(first.id, "rate_poll"));
    gate_->clearPendingAfterDisconnect();                     // the slot is freed meanwhile
    ASSERT_TRUE(gate_->SendCommand("rate_poll", {}).status);  // and taken again
    gate_->relayEvent("command.released", reply(first.id, "rate_poll"));
    EXPECT_EQ(gate_->pendingAction(), "rate_poll");
}

TEST_F(CommandGateTest, FailedSendReleasesSlotAndStillNamesTheId) {
    sendError_ = "bridge client is not ready";
    auto r = gate_->SendCommand("fw_version", {});
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), "bridge client is not ready");
    EXPECT_EQ(r.id, "velm-1700000000000-1");
    EXPECT_EQ(gate_->pendingAction(), "");
    EXPECT_FALSE(gate_->firmwareOperationPending());
}

TEST_F(CommandGateTest, CommandFileNeedsAFreshPickAndTheCoreGetsThePrivateCopy) {
    auto never =
        gate_->SendCommand("send_cmd_file", parse(R"({"file":"/etc/passwd.cmd","interval_ms":200})"));
    EXPECT_EQ(never.status.error().message(), "command file was not authorised by the native file picker");
    EXPECT_EQ(gate_->pendingAction(), "");

    std::string picked = pick("Plan.CMD");
    Payload payload{{"file", picked}, {"interval_ms", 200.0}};
    auto r = gate_->SendCommand("send_cmd_file", payload);
    ASSERT_TRUE(r.status) << r.status.error().message();
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    const std::string copy = s[0].Payload.at("file").get<std::string>();
    EXPECT_NE(copy, picked);
    EXPECT_EQ(fs::path(copy).parent_path(), fs::path(files_->tempDir()));
    EXPECT_EQ(s[0].Payload.at("interval_ms"), 200.0);
    gate_->relayEvent("command.ok", parse(R"({"action":"send_cmd_file"})"));

    // The picked file stays authorised: sent again without a new pick, as a fresh private copy.
    auto again = gate_->SendCommand("send_cmd_file", payload);
    ASSERT_TRUE(again.status) << again.status.error().message();
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(fs::path(sent()[1].Payload.at("file").get<std::string>()).parent_path(),
              fs::path(files_->tempDir()));
    gate_->relayEvent("command.ok", parse(R"({"action":"send_cmd_file"})"));

    // Only that file: a path differing in one byte is refused, and the pick still serves.
    payload["file"] = picked + " ";
    EXPECT_EQ(gate_->SendCommand("send_cmd_file", payload).status.error().message(),
              "command file was not authorised by the native file picker");
    payload["file"] = picked;
    EXPECT_TRUE(gate_->SendCommand("send_cmd_file", payload).status);
    gate_->relayEvent("command.ok", parse(R"({"action":"send_cmd_file"})"));

    // Changed after it was picked: refused until picked again.
    std::ofstream(picked, std::ios::app) << "# added later\n";
    EXPECT_FALSE(gate_->SendCommand("send_cmd_file", payload).status);
    EXPECT_EQ(gate_->pendingAction(), "");
    EXPECT_EQ(sent().size(), 3u);
}

TEST_F(CommandGateTest, FirmwareVersionPayloadIsCanonicalAndTrackedUntilDone) {
    auto verify = gate_->SendCommand("fw_version", parse(R"({"verify":true})"));
    EXPECT_EQ(verify.status.error().message(), "verify is not available in the Velm UI");

    auto r = gate_->SendCommand("fw_version", parse(R"({"baud_new":115200})"));
    ASSERT_TRUE(r.status);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(nlohmann::json(s[0].Payload).dump(), R"({"baud_new":115200.0,"debug":false,"verify":false})");
    EXPECT_TRUE(gate_->firmwareOperationPending());

    // The core's reply only says it took the command.
    gate_->relayEvent("command.ok", parse(R"({"action":"fw_version"})"));
    EXPECT_EQ(gate_->SendCommand("cfg_save", {}).status.error().message(),
              "receiver command fw_version is still pending");
    // fw.done of another id ends nothing.
    gate_->relayEvent("fw.done", parse(R"({"id":"velm-1-99","action":"fw_version"})"));
    EXPECT_TRUE(gate_->firmwareOperationPending());
    gate_->relayEvent("fw.done", Payload{{"id", r.id}, {"action", "fw_version"}});
    EXPECT_FALSE(gate_->firmwareOperationPending());
    EXPECT_TRUE(gate_->SendCommand("cfg_save", {}).status);
}

TEST_F(CommandGateTest, FirmwareUpgradeSendsCanonicalPayloadWithPrivateCopy) {
    std::string picked = pick("ORLO.BIN", true);
    auto r = gate_->SendCommand("fw_upgrade",
                                Payload{{"file", picked}, {"verify", false}, {"baud_new", 921600.0}});
    ASSERT_TRUE(r.status) << r.status.error().message();
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    const std::string copy = s[0].Payload.at("file").get<std::string>();
    EXPECT_TRUE(fs::path(copy).filename().string().starts_with("firmware-"));
    EXPECT_TRUE(copy.ends_with(".bin"));
    EXPECT_EQ(s[0].Payload.size(), 4u);
    EXPECT_EQ(s[0].Payload.at("baud_new"), 921600.0);
}

// The core reads only the private copies, and its refusals name them; the user is shown the file
// they picked instead, also where the core names the image it unpacked from a container.
TEST_F(CommandGateTest, TextsNameThePickedFileForItsPrivateCopy) {
    const std::string picked = pick("ORLO 2.cyfm", true);
    ASSERT_TRUE(gate_->SendCommand("fw_upgrade", Payload{{"file", picked}}).status);
    const std::string copy = sent().back().Payload.at("file").get<std::string>();
    const std::string stem = fs::path(copy).stem().string();
    const std::string unpacked = "/tmp/korvane-fw-Q1w2E3/" + stem + ".bin";
    struct Case {
        std::string core, shown;
    } cases[] = {
        {"file '" + copy + "' has invalid magic", "file '" + picked + "' has invalid magic"},
        {"firmware image " + unpacked + " is too short to be firmware",
         "firmware image " + picked + " is too short to be firmware"},
        {"open " + copy + ": permission denied", "open " + picked + ": permission denied"},
        {"read " + unpacked + ": not a regular file (" + copy + ").",
         "read " + picked + ": not a regular file (" + picked + ")."},
        {"firmware update failed: 3", "firmware update failed: 3"},
        {"read /tmp/other/firmware-abcdef.bin: gone", "read /tmp/other/firmware-abcdef.bin: gone"},
    };
    for (const Case& c : cases) EXPECT_EQ(gate_->withPickedNames(c.core), c.shown) << c.core;

    // A command file's copy too.
    gate_->relayEvent("command.error", parse(R"({"action":"fw_upgrade"})"));
    gate_->relayEvent("fw.done", Payload{{"id", sent().back().ID}, {"action", "fw_upgrade"}});
    const std::string plan = pick("Plan.cmd");
    ASSERT_TRUE(gate_->SendCommand("send_cmd_file", Payload{{"file", plan}, {"interval_ms", 200.0}}).status);
    const std::string planCopy = sent().back().Payload.at("file").get<std::string>();
    EXPECT_EQ(gate_->withPickedNames("read " + planCopy + ": empty"), "read " + plan + ": empty");
}

TEST_F(CommandGateTest, FirmwareTrackingSurvivesBridgeLossAndCoreRestart) {
    auto r = gate_->SendCommand("fw_upgrade", Payload{{"file", pick("fw.cyfm", true)}});
    ASSERT_TRUE(r.status);
    // The bridge drops: the upgrade goes on in the core, so the slot and the tracking stay.
    gate_->clearPendingAfterDisconnect();
    files_->clearSelectedFiles();
    EXPECT_TRUE(gate_->firmwareOperationPending());
    EXPECT_EQ(gate_->pendingAction(), "fw_upgrade");

    // A snapshot still showing it in progress keeps it; one naming it as the last operation ends it.
    Payload running{{"firmware", Payload{{"in_progress", true}, {"id", r.id}, {"action", "fw_upgrade"}}}};
    gate_->relayEvent("snapshot.state", running);
    EXPECT_TRUE(gate_->firmwareOperationPending());
    gate_->relayEvent(
        "snapshot.state",
        Payload{{"firmware",
                 Payload{{"in_progress", false}, {"last_id", "other"}, {"last_action", "fw_upgrade"}}}});
    EXPECT_TRUE(gate_->firmwareOperationPending());
    gate_->relayEvent(
        "snapshot.state",
        Payload{
            {"firmware", Payload{{"in_progress", false}, {"last_id", r.id}, {"last_action", "fw_upgrade"}}}});
    EXPECT_FALSE(gate_->firmwareOperationPending());
    EXPECT_EQ(gate_->pendingAction(), "");
}

TEST_F(CommandGateTest, SnapshotAfterReconnectAdoptsAnUpgradeInProgress) {
    // A fresh window (or one whose core restarted) learns of the upgrade only from the snapshot.
    Payload snapshot{
        {"connected", true},
        {"firmware", Payload{{"in_progress", true}, {"id", "velm-5-3"}, {"action", "fw_upgrade"}}}};
    gate_->relayEvent("snapshot.state", snapshot);
    EXPECT_TRUE(gate_->firmwareOperationPending());
    EXPECT_EQ(gate_->SendCommand("elev_poll", {}).status.error().message(),
              "receiver command fw_upgrade is still pending");
    EXPECT_TRUE(gate_->SendCommand("ntrip_status", {}).status);

    // Not a firmware action, or no id: nothing adopted.
    makeGate(GateTimings{});
    gate_->relayEvent(
        "snapshot.state",
        Payload{{"firmware", Payload{{"in_progress", true}, {"id", "x"}, {"action", "cfg_save"}}}});
    gate_->relayEvent(
        "snapshot.state",
        Payload{{"firmware", Payload{{"in_progress", true}, {"id", ""}, {"action", "fw_upgrade"}}}});
    gate_->relayEvent("snapshot.state", Payload{{"firmware", "busy"}});
    EXPECT_FALSE(gate_->firmwareOperationPending());
}

TEST_F(CommandGateTest, AdoptionNeverTakesASlotHeldByAnotherReceiverCommand) {
    ASSERT_TRUE(gate_->SendCommand("cfg_load", {}).status);
    gate_->adoptFirmwarePending("fw_upgrade");
    EXPECT_EQ(gate_->pendingAction(), "cfg_load");
}

TEST_F(CommandGateTest, OwnedCoreExitForgetsEverything) {
    ASSERT_TRUE(gate_->SendCommand("fw_version", {}).status);
    gate_->clearPendingAfterOwnedCoreExit();
    EXPECT_FALSE(gate_->firmwareOperationPending());
    EXPECT_EQ(gate_->pendingAction(), "");

    ASSERT_TRUE(gate_->SendCommand("cfg_save", {}).status);
    gate_->clearPendingAfterDisconnect();
    EXPECT_EQ(gate_->pendingAction(), "");
}

TEST_F(CommandGateTest, FirmwarePollAsksForSnapshotsUntilTheOperationEnds) {
    makeGate(timings(5ms, 5ms));
    auto window = base::withCancel(base::background());

    // Before start-up nothing polls.
    auto early = gate_->SendCommand("fw_version", {});
    ASSERT_TRUE(early.status);
    std::this_thread::sleep_for(50ms);  // ten poll intervals in which nothing may ask
    EXPECT_EQ(countSent("get_snapshot"), 0u);
    gate_->clearPendingAfterOwnedCoreExit();

    gate_->start(window.ctx);
    auto r = gate_->SendCommand("fw_version", {});
    ASSERT_TRUE(r.status);
    ASSERT_TRUE(eventually([&] { return countSent("get_snapshot") >= 2; }));

    // Unauthenticated: the poll keeps running but sends nothing. Once it has asked and been
    // refused, a request decided before has landed; then three more of its ticks send nothing.
    authenticated_ = false;
    ASSERT_TRUE(eventually([&] { return refused_ >= 1; }));
    const std::size_t quiet = countSent("get_snapshot");
    const int ticks = refused_;
    ASSERT_TRUE(eventually([&] { return refused_ >= ticks + 3; }));
    EXPECT_EQ(countSent("get_snapshot"), quiet);
    authenticated_ = true;

    gate_->relayEvent(
        "snapshot.state",
        Payload{
            {"firmware", Payload{{"in_progress", false}, {"last_id", r.id}, {"last_action", "fw_version"}}}});
    // At most the one request the poll had decided on before the end arrived; a poll that went on
    // would ask about ten times in these 50 ms.
    const std::size_t after = countSent("get_snapshot");
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(countSent("get_snapshot"), after + 1) << "the poll ends with the operation";
    const std::size_t ended = countSent("get_snapshot");

    // A new operation starts a new poll; the window's end stops it.
    ASSERT_TRUE(gate_->SendCommand("fw_version", {}).status);
    ASSERT_TRUE(eventually([&] { return countSent("get_snapshot") > ended; }));
    window.cancel();
    gate_->stop();  // joins the poll
    std::size_t stopped = countSent("get_snapshot");
    std::this_thread::sleep_for(30ms);  // six poll intervals in which nothing may ask
    EXPECT_EQ(countSent("get_snapshot"), stopped);
}

}  // namespace
}  // namespace korvane::velm_ui
