// The receiver's replies as the desktop process sees them: a real core worker with its bridge, the
// simulated receiver on a pseudo-terminal answering (or not) the commands it gets.
#include <gtest/gtest.h>

#include "internal/tui/uimodel/msg_config.h"
#include "tests/sim/sim.h"
#include "tests/support/worker_harness.h"

namespace korvane::tui {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::BridgeSession;
using testsupport::Event;
using testsupport::Worker;

struct Rig {
    explicit Rig(sim::Script script) : rx(sim::SimReceiver::Transport::Pty, std::move(script)) {
        const auto addr = worker.addr;
        EXPECT_FALSE(addr.empty());
        peer = std::make_unique<BridgeSession>(addr);
        EXPECT_TRUE(peer->waitConnected());
        peer->send("serial_set", json{{"device", rx.address()}, {"baud", 115200}}, "t");
        EXPECT_EQ(peer->reply("t")->type, "command.ok");
        peer->send("connect", json(), "c");
        EXPECT_TRUE(peer->wait(
            [](const Event& e) {
                return e.type == "connection.state" && e.payload.value("state", "") == "connected";
            },
            10s));
    }
    ~Rig() {
        peer->send("shutdown", json(), "x");
        peer->reply("x");
    }
    sim::SimReceiver rx;
    Worker worker;
    std::unique_ptr<BridgeSession> peer;
};

std::vector<Event> ofType(const std::vector<Event>& ev, const std::string& type) {
    std::vector<Event> out;
    for (auto& e : ev)
        if (e.type == type) out.push_back(e);
    return out;
}

TEST(RepliesWorkerIntegration, SettingRepliesPollsAndIncrementalSet) {
    sim::Script script;
    script.rates = {{0xF000, 1}, {0xF84D, 1}};  // GGA and 1077 on
    Rig rig(script);
    auto& peer = *rig.peer;

    // Version and rate come from the start-up queries.
    ASSERT_TRUE(peer.waitType("device.info"));
    EXPECT_EQ(peer.waitType("rate.update")->payload, json({{"hz", 1}}));

    // Setting polls: each holds the receiver after its reply, until the core releases it.
    auto released = [&](const std::string& id) {
        return peer.waitEvent("command.released", {{"id", id}}, 10s);
    };
    peer.send("elev_poll", json(), "e");
    auto elev = peer.waitType("elev.update");
    ASSERT_TRUE(elev);
    EXPECT_NEAR(elev->payload["trk_deg"].get<double>(), 10.0, 1e-4);
    EXPECT_NEAR(elev->payload["navi_deg"].get<double>(), 10.0, 1e-4);
    ASSERT_TRUE(released("e"));
    peer.send("navsat_poll", json(), "n");
    auto navsat = peer.waitType("navsat.update");
    ASSERT_TRUE(navsat);
    EXPECT_EQ(navsat->payload, json({{"mask", 0xFFFF}}));
    ASSERT_TRUE(released("n"));
    std::size_t mark = peer.size();
    peer.send("cfgfixedllax_poll", json(), "f");
    auto fixed = peer.waitType("fixedllax.update", mark);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->payload, json({{"lat", 35.0}, {"lon", 139.0}, {"h", 50.0}}));
    auto fixedEnd = peer.batchEnd("cfgfixedllax_poll", mark);
    ASSERT_TRUE(fixedEnd);
    EXPECT_EQ(fixedEnd->payload,
              json({{"action", "cfgfixedllax_poll"}, {"acks", 1}, {"naks", 0}, {"sent", 1}}));

    // Poll every message: each answer updates its box, then reports its rate; the batch ends when all
    // have answered.
    mark = peer.size();
    peer.send("msg_bulk_poll", json(), "p");
    auto pollEnd = peer.batchEnd("msg_bulk_poll", mark);
    ASSERT_TRUE(pollEnd);
    ASSERT_EQ(pollEnd->type, "command.ok");
    auto ev = peer.since(mark);
    auto updates = ofType(ev, "cfgmsg.update");
    const auto n = pollEnd->payload["sent"].get<int>();
    EXPECT_EQ(pollEnd->payload, json({{"action", "msg_bulk_poll"}, {"acks", n}, {"naks", 0}, {"sent", n}}));
    EXPECT_EQ(updates.size(), static_cast<std::size_t>(n));
    int boxesBefore = 0;
    for (auto& e : ev) {
        if (e.type == "msg.checkbox") ++boxesBefore;
        if (e.type == "cfgmsg.update" && e.payload["full_id"] == 0xF000) {
            EXPECT_EQ(e.payload["rate"], 1);
            EXPECT_GE(boxesBefore, 1);  // the GGA box went first
        }
    }

    // An incremental configuration sends only what differs from the rates just learned: GGA stays on
    // and 1077 off is a change, RMC on is a change; the rate frame always goes.
    const auto before = rig.rx.frames().size();
    mark = peer.size();
    peer.send("msg_bulk_set", json{{"incremental", true},
                                   {"interval_ms", 20},
                                   {"nmea", {{"GGA", true}, {"RMC", true}}},
                                   {"rtcm", {{"1077", false}}}});
    auto setEnd = peer.batchEnd("msg_bulk_set", mark);
    ASSERT_TRUE(setEnd);
    EXPECT_EQ(setEnd->payload, json({{"action", "msg_bulk_set"}, {"acks", 3}, {"naks", 0}, {"sent", 3}}));
    auto frames = rig.rx.frames();
    std::vector<std::uint16_t> sent;
    for (std::size_t i = before; i < frames.size(); ++i) {
        if (frames[i].fullId() == 0x0601)
            sent.push_back(static_cast<std::uint16_t>(frames[i].payload[0] << 8 | frames[i].payload[1]));
        else
            EXPECT_EQ(frames[i].fullId(), 0x0644);
    }
    EXPECT_EQ(sent, (std::vector<std::uint16_t>{*uimodel::nmeaMessageID("RMC"), 0xF84D}));
    auto progress = ofType(peer.since(mark), "command.batch");
    ASSERT_EQ(progress.size(), 4u);  // the opening and one per answer
    EXPECT_EQ(progress.back().payload["done"], 3);
}

TEST(RepliesWorkerIntegration, UnansweredPollsAreMarkedAtTheTimeOut) {
    sim::Script script;
    script.silent = {0x0601};  // no message-rate poll is answered
    Rig rig(script);
    auto& peer = *rig.peer;
    const std::size_t mark = peer.size();
    const auto t0 = std::chrono::steady_clock::now();
    peer.send("msg_bulk_poll", json{{"rtcm", {{"1077", false}}}});
    auto end = peer.batchEnd("msg_bulk_poll", mark, 15s);
    ASSERT_TRUE(end);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 5400ms);  // 10 polls x 50 ms + 5 s
    EXPECT_EQ(end->payload, json({{"action", "msg_bulk_poll"}, {"acks", 0}, {"naks", 10}, {"sent", 10}}));
    auto updates = ofType(peer.since(mark), "cfgmsg.update");
    ASSERT_EQ(updates.size(), 10u);
    for (auto& u : updates) EXPECT_EQ(u.payload["rate"], -1);
    EXPECT_EQ(updates[0].payload,
              json({{"group", 0xF0}, {"class_id", 0}, {"rate", -1}, {"full_id", 0xF000}}));
    EXPECT_EQ(updates[8].payload["full_id"], 0xF84D);
    EXPECT_EQ(updates[9].payload["full_id"], 0x01C2);
    EXPECT_EQ(ofType(peer.since(mark), "msg.checkbox").size(), 10u);
}

}  // namespace
}  // namespace korvane::tui
