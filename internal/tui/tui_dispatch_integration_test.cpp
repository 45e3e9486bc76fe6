// The command service as the desktop process meets it: a real core worker process, its bridge, the
// C++ bridge client, and the simulated receiver on a pseudo-terminal. The worker runs with its real
// waits (2 s slot hold, 8 s batch time-outs).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/tui/tui_payload_coerce.h"
#include "internal/zod/zod_commands.h"
#include "tests/sim/sim.h"
#include "tests/support/worker_harness.h"

namespace korvane::tui {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::BridgeSession;
using testsupport::Event;
using testsupport::readFile;
using testsupport::Worker;

TEST(CommandIntegrationTest, ReceiverCommandsOverTheBridge) {
    sim::Script script;
    script.nak = {0x0644};         // the output-rate frame of a message configuration is refused
    script.silent = {0x0612};      // survey-in start: never answered
    script.refusePoll = {0xF84D};  // the 1077 poll is refused
    script.rates = {{0xF000, 1}};  // GGA is on
    sim::SimReceiver rx(sim::SimReceiver::Transport::Pty, script);
    Worker worker;
    const std::string addr = worker.addr;
    ASSERT_FALSE(addr.empty());
    // The start-up snapshot is published after the bootstrap line; a client that connects before the
    // loop runs (a slow, instrumented worker) would see it among the answer below.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         worker.runLog().find("App RunDaemon() started") == std::string::npos;) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << worker.runLog();
        std::this_thread::sleep_for(20ms);
    }
    BridgeSession peer(addr);
    ASSERT_TRUE(peer.waitConnected());

    // A client that has just connected asks for the state.
    peer.send("get_snapshot", json(), "s1");
    ASSERT_TRUE(peer.reply("s1"));
    {
        std::vector<std::string> types;
        for (const auto& e : peer.events()) {
            if (e.type.starts_with("command.") || e.type == "snapshot.state" || e.type == "raw_log.status") {
                types.push_back(e.type);
            }
        }
        EXPECT_EQ(types,
                  (std::vector<std::string>{"command.rx", "snapshot.state", "raw_log.status", "command.ok"}));
    }
    peer.send("serial_list", json(), "s2");
    ASSERT_TRUE(peer.reply("s2"));
    EXPECT_TRUE(peer.wait([](const Event& e) { return e.type == "serial.ports"; }));

    // Target and link.
    peer.send("serial_set", json{{"device", rx.address()}, {"baud", "115200"}}, "t1");
    auto set = peer.reply("t1");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->type, "command.ok") << set->payload.dump();
    peer.send("connect", json(), "c1");
    ASSERT_EQ(peer.reply("c1")->type, "command.ok");
    ASSERT_TRUE(peer.wait([](const Event& e) {
        return e.type == "connection.state" && e.payload.value("state", "") == "connected";
    }));

    // A query holds the receiver for 2 s after its reply, so that a late answer of the receiver is not
    // counted for the next operation: a command meanwhile is refused naming it, a refused payload too.
    peer.send("rate_poll", json(), "r1");
    ASSERT_EQ(peer.reply("r1")->type, "command.ok");
    const auto r1At = std::chrono::steady_clock::now();
    peer.send("rate_poll", json(), "r2");
    auto refused = peer.reply("r2");
    ASSERT_TRUE(refused);
    peer.send("elev_set", json{{"trk_deg", 5}}, "e1");
    auto e1 = peer.reply("e1");
    ASSERT_TRUE(e1);
    // Only a machine that stalled past the hold lets them through; their answers then say why.
    if (std::chrono::steady_clock::now() - r1At < 1500ms) {
        EXPECT_EQ(refused->payload, (json{{"id", "r2"},
                                          {"action", "rate_poll"},
                                          {"error", "receiver command rate_poll is still pending"}}));
        EXPECT_EQ(e1->payload["error"], "receiver command rate_poll is still pending");
    }
    EXPECT_TRUE(rx.waitFrames(
        [](const auto& fs) {
            for (const auto& f : fs)
                if (f.fullId() == 0x0644 && f.payload.empty()) return true;
            return false;
        },
        3s));
    EXPECT_TRUE(peer.wait([](const Event& e) { return e.type == "rate.update"; }));
    // The hold's end is published with the command's id; the next command sent on it goes through,
    // here to its own payload check.
    auto released = [&](const std::string& id) {
        return peer.wait(
            [&](const Event& e) { return e.type == "command.released" && e.payload.value("id", "") == id; });
    };
    auto r1Released = released("r1");
    ASSERT_TRUE(r1Released);
    EXPECT_EQ(r1Released->payload, (json{{"id", "r1"}, {"action", "rate_poll"}}));
    peer.send("elev_set", json{{"trk_deg", 5}}, "e2");
    EXPECT_EQ(peer.reply("e2")->payload["error"], "missing payload.trk_deg/navi_deg");
    ASSERT_TRUE(released("e2"));  // e2 holds the slot as well
    // Refused commands never held the slot: no end of theirs is published.
    EXPECT_TRUE(peer.of("command.released").size() == 2) << peer.of("command.released").size();

    // Message configuration: rate frame refused, every message frame acknowledged, 100 ms apart.
    std::size_t mark = peer.size();
    const std::size_t before = rx.frames().size();
    const auto asked = std::chrono::steady_clock::now();
    peer.send("msg_bulk_set",
              json{{"hz", 5}, {"interval_ms", 100}, {"nmea", {{"GGA", true}}}, {"rtcm", {{"1077", true}}}},
              "m1");
    auto done = peer.batchEnd("msg_bulk_set", mark);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->type, "command.ok");
    EXPECT_EQ(done->payload, (json{{"action", "msg_bulk_set"}, {"acks", 10}, {"naks", 1}, {"sent", 11}}));
    {
        auto frames = rx.frames();
        ASSERT_EQ(frames.size(), before + 11);
        EXPECT_EQ(frames[before].fullId(), 0x0644);
        EXPECT_EQ(frames[before].payload[4], 5);
        for (std::size_t i = before + 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].fullId(), 0x0601);
        // The pacing is 100 ms a frame, so the last frame is written at least ten pauses after the
        // command was sent, and read no earlier. Gaps between reads would not do: a loaded machine
        // that delays one read shrinks the gap after it.
        EXPECT_GE(frames.back().at - asked, 10 * 100ms);
    }
    // Progress came with every counted answer.
    std::size_t progress = 0;
    for (const auto& e : peer.events())
        progress += e.type == "command.batch" && e.payload["action"] == "msg_bulk_set";
    EXPECT_EQ(progress, 12u);  // the opening and 11 answers

    // Message poll: every answer counts; the refused poll marks its message unanswered.
    mark = peer.size();
    peer.send("msg_bulk_poll", json{{"rtcm", {{"1077", false}}}}, "p1");
    done = peer.batchEnd("msg_bulk_poll", mark);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->payload, (json{{"action", "msg_bulk_poll"}, {"acks", 9}, {"naks", 1}, {"sent", 10}}));
    EXPECT_TRUE(peer.wait([](const Event& e) {
        return e.type == "cfgmsg.update" && e.payload["full_id"] == 0xF84D && e.payload["rate"] == -1;
    }));
    EXPECT_TRUE(peer.wait([](const Event& e) {
        return e.type == "cfgmsg.update" && e.payload["full_id"] == 0xF000 && e.payload["rate"] == 1;
    }));

    // An empty payload names no RTCM message, so only the NMEA and NAV table entries are polled; no
    // payload polls the default RTCM messages as well.
    for (const auto& [payload, n] : {std::pair{json::object(), 9}, std::pair{json(), 20}}) {
        mark = peer.size();
        const std::size_t before = rx.frames().size();
        peer.send("msg_bulk_poll", payload, "p2");
        auto opened = peer.wait(
            [](const Event& e) {
                return e.type == "command.batch" && e.payload["action"] == "msg_bulk_poll";
            },
            5s, mark);
        ASSERT_TRUE(opened) << payload;
        EXPECT_EQ(opened->payload["sent"], n) << payload;
        done = peer.batchEnd("msg_bulk_poll", mark);
        ASSERT_TRUE(done) << payload;
        EXPECT_EQ(done->payload["sent"], n) << payload;
        auto frames = rx.frames();
        ASSERT_EQ(frames.size() - before, static_cast<std::size_t>(n)) << payload;
        for (std::size_t i = before; i < frames.size(); ++i) EXPECT_EQ(frames[i].fullId(), 0x0601);
    }

    // The output rate travels in one byte: a larger one is refused and nothing is sent; below 1 is 1 Hz.
    {
        const zod::Bytes oneHz = makeRateCommand(1);
        const zod::Bytes oneHzPayload(oneHz.begin() + 6, oneHz.end() - 2);
        // A refused rate sends nothing: the receiver gets the accepted rates' frames and no other, in
        // order, since the worker writes its frames in order.
        const std::size_t before = rx.frames().size();
        std::size_t accepted = 0;
        for (int hz : {256, 300, 0, -4}) {
            mark = peer.size();
            const std::string id = "a" + std::to_string(hz);
            peer.send("apply_rate", json{{"hz", hz}}, id);
            if (hz > 255) {
                auto refused = peer.reply(id);
                ASSERT_TRUE(refused) << hz;
                EXPECT_EQ(refused->payload["error"], "invalid payload.hz");
                continue;
            }
            ASSERT_TRUE(peer.batchEnd("apply_rate", mark)) << hz;
            auto frames = rx.frames();
            ASSERT_EQ(frames.size(), before + ++accepted) << hz;
            EXPECT_EQ(frames.back().fullId(), 0x0644);
            EXPECT_EQ(frames.back().payload, oneHzPayload) << hz;
        }
    }

    // A command file, sent frame by frame and counted like any batch.
    {
        std::ofstream(worker.dir / "setup.cmd") << "# save and navsat\n"
                                                << "F1 D9 06 09 08 00 00 00 00 00 07 00 00 00 1E 17\n"
                                                << "!HEX F1D9_060C_0400_FFFF0000_1495\n";
    }
    mark = peer.size();
    peer.send("send_cmd_file", json{{"file", (worker.dir / "setup.cmd").string()}}, "f1");
    done = peer.batchEnd("send_cmd_file", mark);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->payload, (json{{"action", "send_cmd_file"}, {"acks", 2}, {"naks", 0}, {"sent", 2}}));
    peer.send("send_cmd_file", json{{"file", "/etc/passwd"}}, "f2");
    EXPECT_EQ(peer.reply("f2")->payload["error"], "command file must be a regular .cmd or .txt file");

    // A batch the receiver never answers ends by its time-out.
    mark = peer.size();
    const auto t0 = std::chrono::steady_clock::now();
    peer.send("cfgsurvey_set", json{{"duralimi_s", 60}, {"acclim_mm", 2000}}, "v1");
    peer.send("cfg_save", json(), "v2");  // refused meanwhile, without an id
    EXPECT_TRUE(peer.wait([](const Event& e) {
        return e.type == "command.error" &&
               e.payload ==
                   json{{"action", "cfg_save"}, {"error", "receiver command cfgsurvey_set is still pending"}};
    }));
    done = peer.batchEnd("cfgsurvey_set", mark);
    ASSERT_TRUE(done);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 7900ms);
    EXPECT_EQ(
        done->payload,
        (json{{"action", "cfgsurvey_set"}, {"error", "0/1, fail 1"}, {"sent", 1}, {"done", 0}, {"fail", 1}}));

    // NTRIP settings: the password reaches app.json and nothing else.
    const std::string password = "pw-Secr3t-4711";
    peer.send(
        "ntrip_save",
        json{{"base_url", "caster.example"}, {"port", 2101}, {"mountpoint", "MP1"}, {"password", password}},
        "n1");
    ASSERT_EQ(peer.reply("n1")->type, "command.ok");

    // Shutdown: answered, app.json saved, exit 0.
    peer.send("shutdown", json(), "x1");
    EXPECT_EQ(worker.wait(15s), 0);
    auto saved = json::parse(readFile(worker.dir / "app.json"));
    EXPECT_EQ(saved["device"]["port"], rx.address());
    EXPECT_EQ(saved["device"]["baudrate"], 115200);
    EXPECT_EQ(saved["ntripclient"]["password"], password);
    for (const auto& e : peer.events())
        EXPECT_EQ(e.payload.dump().find(password), std::string::npos) << e.type;
    EXPECT_EQ(readFile(worker.dir / "run.log").find(password), std::string::npos);
    EXPECT_EQ(readFile(worker.dir / "stdout.txt").find(password), std::string::npos);
}

// The Messages page's Base then Rover, as the page sends them (every message named, incremental), and
// the same Rover on a second receiver: a message is left out only when this receiver said on this
// link that it already has the wanted rate, and the receiver's own answer to the unlock counts.
TEST(CommandIntegrationTest, IncrementalMessageSetsFollowWhatThisReceiverReported) {
    sim::SimReceiver first(sim::SimReceiver::Transport::Pty);
    sim::Script secondScript;
    secondScript.rates = {{0xF805, 1}, {0xF84D, 1}};  // left in Base by someone else: 1005 and 1077 on
    sim::SimReceiver second(sim::SimReceiver::Transport::Pty, secondScript);
    Worker worker;
    ASSERT_FALSE(worker.addr.empty());
    BridgeSession peer(worker.addr);
    ASSERT_TRUE(peer.waitConnected());

    auto link = [&](const std::string& device, const std::string& id) {
        peer.send("serial_set", json{{"device", device}, {"baud", 115200}}, id + "s");
        ASSERT_EQ(peer.reply(id + "s")->type, "command.ok");
        const std::size_t mark = peer.size();
        peer.send("connect", json(), id + "c");
        ASSERT_EQ(peer.reply(id + "c")->type, "command.ok");
        ASSERT_TRUE(peer.wait(
            [](const Event& e) {
                return e.type == "connection.state" && e.payload.value("state", "") == "connected";
            },
            10s, mark));
    };
    const json nmeaOff = {{"GGA", false}, {"GSA", false}, {"GSV", false}, {"RMC", false}};
    const json nmeaRover = {{"GGA", true}, {"GSA", true}, {"GSV", true}, {"RMC", true}};
    const json base = {{"nmea", nmeaOff},
                       {"rtcm", {{"1005", true}, {"1077", true}}},
                       {"mode", "Base"},
                       {"incremental", true},
                       {"interval_ms", 100}};
    const json rover = {{"nmea", nmeaRover},
                        {"rtcm", {{"1005", false}, {"1077", false}}},
                        {"mode", "Rover"},
                        {"incremental", true},
                        {"interval_ms", 100}};
    // Runs one batch to its end; its closing event.
    auto batch = [&](const std::string& action, const json& payload, const std::string& id) {
        const std::size_t mark = peer.size();
        peer.send(action, payload, id);
        auto end = peer.batchEnd(action, mark, 30s);
        EXPECT_TRUE(end) << id;
        return end ? *end : Event{};
    };
    // The rate each message setting sent to `rx` from frame `from` on asked for, by message.
    auto asked = [](const sim::SimReceiver& rx, std::size_t from) {
        std::map<std::uint16_t, int> rates;
        auto frames = rx.frames();
        for (std::size_t i = from; i < frames.size(); ++i) {
            const auto& f = frames[i];
            if (f.fullId() == 0x0601 && f.payload.size() >= 3)
                rates[static_cast<std::uint16_t>(f.payload[0] << 8 | f.payload[1])] = f.payload[2];
        }
        return rates;
    };

    link(first.address(), "a");
    // The receiver's rates as polled: everything off.
    EXPECT_EQ(batch("msg_bulk_poll", json{{"rtcm", {{"1005", false}, {"1077", false}}}}, "p1").type,
              "command.ok");
    Event end = batch("msg_bulk_set", base, "b1");
    EXPECT_EQ(end.type, "command.ok") << end.payload;
    std::size_t from = first.frames().size();
    end = batch("msg_bulk_set", rover, "r1");
    // Every frame answered, the unlock by its own reply.
    EXPECT_EQ(end.type, "command.ok") << end.payload;
    EXPECT_EQ(end.payload.value("acks", -1), end.payload.value("sent", -2)) << end.payload;
    EXPECT_EQ(first.frames()[from].fullId(), 0x0614);
    // 1005 and 1077 read off in the poll, but Base turned them on since.
    EXPECT_EQ(asked(first, from),
              (std::map<std::uint16_t, int>{
                  {0xF000, 1}, {0xF002, 1}, {0xF004, 1}, {0xF005, 1}, {0xF805, 0}, {0xF84D, 0}}));

    // Another receiver on a new link: what the first one reported says nothing about it.
    peer.send("disconnect", json(), "d1");
    ASSERT_EQ(peer.reply("d1")->type, "command.ok");
    ASSERT_TRUE(peer.wait(
        [](const Event& e) {
            return e.type == "connection.state" && e.payload.value("state", "") == "disconnected";
        },
        10s));
    link(second.address(), "b");
    from = second.frames().size();
    end = batch("msg_bulk_set", rover, "r2");
    EXPECT_EQ(end.type, "command.ok") << end.payload;
    auto rates = asked(second, from);
    EXPECT_EQ(rates.count(0xF805), 1u) << "1005 left on in the second receiver";
    EXPECT_EQ(rates.count(0xF84D), 1u) << "1077 left on in the second receiver";
    EXPECT_EQ(rates.size(), 11u) << "nothing is known of this receiver yet";
}

TEST(CommandIntegrationTest, RelayEndsWhenItsConnectionCloses) {
    Worker worker;
    const std::string addr = worker.addr;
    ASSERT_FALSE(addr.empty());
    BridgeSession watcher(addr);
    ASSERT_TRUE(watcher.waitConnected());
    const json position = {{"source", "prtk"}, {"schema_version", 1}, {"sequence", 1},
                           {"valid", true},    {"solution_state", 1}, {"quality", "FIX"},
                           {"lat", 35.0},      {"lon", 139.0},        {"alt", 3.0}};
    auto snapshot = [&](const std::string& id) {
        watcher.send("get_snapshot", json(), id);
        EXPECT_TRUE(watcher.reply(id));
        json last;
        for (const auto& e : watcher.events())
            if (e.type == "snapshot.state") last = e.payload;
        return last;
    };
    {
        BridgeSession engine(addr);
        ASSERT_TRUE(engine.waitConnected());
        engine.send("prtk_publish", json{{"event_type", "position.update"}, {"event_payload", position}},
                    "e1");
        // Relayed to every client, with no reply of its own.
        auto relayed = watcher.wait([](const Event& e) { return e.type == "position.update"; });
        ASSERT_TRUE(relayed);
        EXPECT_EQ(relayed->payload, position);
        // The connection's commands run in order: once a later one is answered, e1's answer would
        // have come.
        engine.send("get_snapshot", json(), "e2");
        ASSERT_TRUE(engine.reply("e2"));
        for (const auto& e : engine.events())
            EXPECT_FALSE(e.payload.is_object() && e.payload.value("id", "") == "e1") << e.type;
        auto s = snapshot("q1");
        EXPECT_TRUE(s.contains("prtk"));
        EXPECT_EQ(s["position"]["solution_state"], 1);
    }
    // The engine's connection is gone: the receiver's own results count again once the worker has
    // seen it close.
    const auto until = std::chrono::steady_clock::now() + 20s;
    json s = snapshot("q2");
    for (int i = 3; s.contains("prtk") && std::chrono::steady_clock::now() < until; ++i) {
        std::this_thread::sleep_for(10ms);
        s = snapshot("q" + std::to_string(i));
    }
    EXPECT_FALSE(s.contains("prtk"));
    EXPECT_EQ(s["position"]["source"], "");
    ::kill(worker.pid, SIGTERM);
    EXPECT_EQ(worker.wait(10s), 0);
}

}  // namespace
}  // namespace korvane::tui
