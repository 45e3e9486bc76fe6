// The read side of the core as the desktop process and the receiver meet it: a real core worker, its
// bridge, the C++ bridge client, and the simulated receiver on a pseudo-terminal or TCP.
#include <gtest/gtest.h>

#include "internal/rtcm/test_frame_writer.h"
#include "tests/sim/sim.h"
#include "tests/support/worker_harness.h"

namespace korvane::tui {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::BridgeSession;
using testsupport::Event;
using testsupport::Worker;
using Bytes = std::vector<std::uint8_t>;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string line(const std::string& body) {
    auto s = sim::nmeaSentence(body);
    return s.substr(0, s.size() - 2);
}
Bytes ubxNavPvt() {
    Bytes p(92, 0);
    p[20] = 3;     // 3D
    p[21] = 0x01;  // fix OK
    p[23] = 12;
    Bytes f = sim::zodFrame(0x01, 0x07, p);
    f[0] = 0xB5;
    f[1] = 0x62;
    return f;
}
Bytes zodNavPvt() {
    Bytes p(77, 0);
    p[20] = 3;
    p[22] = 9;
    return sim::zodFrame(0x01, 0xC2, p);
}
Bytes msm4() {
    rtcm::testing::MsmFields m;
    m.type = 1074;
    m.sats = {{.id = 3}, {.id = 17}};
    m.signals = {2, 15};
    m.cellMask = {true, true, true, true};
    m.cells = {{.cnr = 45}, {.cnr = 18}, {.cnr = 50}, {.cnr = 47}};
    return sim::rtcmFrame(rtcm::testing::msmWriter(m).bytes());
}

// Connects the worker to the receiver and waits for the link.
void connectTo(BridgeSession& peer, sim::SimReceiver& rx, bool tcp) {
    if (tcp) {
        peer.send("tcp_set", json{{"addr", rx.address()}}, "t");
    } else {
        peer.send("serial_set", json{{"device", rx.address()}, {"baud", 115200}}, "t");
    }
    ASSERT_EQ(peer.reply("t")->type, "command.ok");
    peer.send("connect", json(), "c");
    ASSERT_TRUE(peer.wait(
        [](const Event& e) {
            return e.type == "connection.state" && e.payload.value("state", "") == "connected";
        },
        10s));
}

// The sources the position took, in order. The link republishes the current position every 5 s, so
// on a slow machine a republication may fall between two steps: it repeats the source before it (or
// has none before the first fix) and is not a change.
std::vector<std::string> positionSources(const std::vector<Event>& ev) {
    std::vector<std::string> out;
    for (auto& e : ev) {
        if (e.type != "position.update") continue;
        const std::string src = e.payload["source"];
        if (src.empty() || (!out.empty() && out.back() == src)) continue;
        out.push_back(src);
    }
    return out;
}

// Within one read (the events after its stream.raw), frame lines never follow the read's NMEA lines.
void expectFramesBeforeLinesPerRead(const std::vector<Event>& ev) {
    bool asciiSeen = false;
    for (auto& e : ev) {
        if (e.type == "stream.raw") asciiSeen = false;
        if (e.type != "stream.line") continue;
        if (e.payload["kind"] == "ASCII") {
            asciiSeen = true;
        } else {
            EXPECT_FALSE(asciiSeen) << "frame line after an NMEA line of the same read: " << e.payload;
        }
    }
}

void mixedCapture(bool tcp) {
    sim::SimReceiver rx(tcp ? sim::SimReceiver::Transport::Tcp : sim::SimReceiver::Transport::Pty);
    Worker worker;
    const auto addr = worker.addr;
    ASSERT_FALSE(addr.empty());
    BridgeSession peer(addr);
    ASSERT_TRUE(peer.waitConnected());
    connectTo(peer, rx, tcp);
    // The start-up queries' replies, up to the last one (the port's baud rate, which shows only as
    // its frame's line): on a slow machine it would otherwise fall among the steps below.
    auto info = peer.waitType("device.info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->payload, json({{"hw", "ORLO-X1"}}));
    ASSERT_TRUE(peer.waitType("rate.update"));
    ASSERT_TRUE(peer.wait(
        [](const Event& e) {
            return e.type == "stream.line" && e.payload.value("text", "") == "ZOD 0x0600 (8)";
        },
        10s));

    // Source priority from outside: ZOD alone, then u-blox over it, then ZOD kept out, then NMEA,
    // then u-blox kept out; each step in a read of its own.
    const std::size_t mark = peer.size();
    int step = 0;
    auto sendStep = [&](const Bytes& b) {
        const std::string sync = line("GPTXT,step " + std::to_string(++step));
        rx.send(b);
        rx.send(sync + "\r\n");
        ASSERT_TRUE(peer.waitLine(sync, mark));
    };
    sendStep(zodNavPvt());
    sendStep(ubxNavPvt());
    sendStep(zodNavPvt());
    const std::string gga =
        line("GNGGA,032146.20,3541.36925,N,13941.50238,E,4,28,0.58,38.90,M,39.41,M,1.2,0012");
    sendStep(text(gga + "\r\n"));
    sendStep(ubxNavPvt());
    auto ev = peer.since(mark);
    EXPECT_EQ(positionSources(ev), (std::vector<std::string>{"ZOD", "UBX", "NMEA"}));
    std::size_t ubxLines = 0, zodLines = 0;
    for (auto& e : ev) {
        ubxLines += e.type == "stream.line" && e.payload["kind"] == "UBX";
        zodLines += e.type == "stream.line" && e.payload["kind"] == "ZOD";
    }
    EXPECT_EQ(ubxLines, 2u);  // also for the one the position kept out
    EXPECT_EQ(zodLines, 1u);  // an ignored ZOD solution publishes nothing

    // A mixed capture in one send: raw bytes republished per read, frames before lines per read,
    // signal strengths from the MSM and from the GSV.
    const std::size_t mark2 = peer.size();
    const std::string gsv = line("GPGSV,1,1,02,03,07,344,45,17,20,100,,1");
    const std::string end = line("GPTXT,end");
    Bytes capture = text(gga + "\r\n");
    for (const Bytes& b : {msm4(), zodNavPvt(), text(gsv + "\r\n"), ubxNavPvt(), text(end + "\r\n")})
        capture.insert(capture.end(), b.begin(), b.end());
    rx.send(capture);
    ASSERT_TRUE(peer.waitLine(end, mark2));
    ev = peer.since(mark2);
    std::string hex;
    for (auto& e : ev)
        if (e.type == "stream.raw") hex += e.payload["hex"].get<std::string>();
    std::string want;
    for (std::uint8_t b : capture) want += fmt::format("{:02X}", b);
    EXPECT_EQ(hex, want);
    expectFramesBeforeLinesPerRead(peer.events());
    std::vector<std::string> sources;
    for (auto& e : ev)
        if (e.type == "gsv.update") sources.push_back(e.payload["source"]);
    EXPECT_EQ(sources, (std::vector<std::string>{"rtcm", "nmea"}));

    if (tcp) {
        // The receiver drops the connection: one loss, one reconnection.
        const std::size_t mark3 = peer.size();
        rx.dropClient();
        auto lost = peer.wait(
            [](const Event& e) { return e.type == "connection.state" && e.payload.contains("reason"); }, 5s,
            mark3);
        ASSERT_TRUE(lost);
        EXPECT_TRUE(lost->payload["reason"].get<std::string>().starts_with("tcp read lost: "));
        EXPECT_EQ(lost->payload["tcp_addr"], rx.address());
        ASSERT_TRUE(peer.wait(
            [](const Event& e) {
                return e.type == "connection.state" && e.payload.value("state", "") == "connected";
            },
            10s, mark3));
    }
    peer.send("shutdown", json(), "x");
    ASSERT_TRUE(peer.reply("x"));
}

// One receiver is unplugged from the operator's view (disconnected) and another, still without a
// position, is connected: nothing the first one reported may come back as the current position,
// neither in the state a page asks for nor in the link's periodic republication.
TEST(ReadLoopWorkerIntegration, ANewReceiverNeverShowsTheLastOnesPosition) {
    sim::SimReceiver first(sim::SimReceiver::Transport::Pty);
    sim::SimReceiver second(sim::SimReceiver::Transport::Pty);
    Worker worker;
    ASSERT_FALSE(worker.addr.empty());
    BridgeSession peer(worker.addr);
    ASSERT_TRUE(peer.waitConnected());
    auto connected = [](const Event& e) {
        return e.type == "connection.state" && e.payload.value("state", "") == "connected";
    };
    auto linkTo = [&](sim::SimReceiver& rx, const std::string& n) {
        const std::size_t from = peer.size();
        peer.send("serial_set", json{{"device", rx.address()}, {"baud", 115200}}, "t" + n);
        ASSERT_EQ(peer.reply("t" + n)->type, "command.ok");
        peer.send("connect", json(), "c" + n);
        ASSERT_TRUE(peer.wait(connected, 10s, from));
    };

    linkTo(first, "1");
    const std::size_t fixed = peer.size();
    first.send(line("GNGST,032146.20,0.8,0.5,0.4,10.0,0.3,0.4,0.5") + "\r\n");
    first.send(line("GNGGA,032146.20,3541.36925,N,13941.50238,E,4,28,0.58,38.90,M,39.41,M,1.2,0012") +
               "\r\n");
    auto fix = peer.wait(
        [](const Event& e) { return e.type == "position.update" && e.payload["lat"] != 0.0; }, 5s, fixed);
    ASSERT_TRUE(fix);
    EXPECT_EQ(fix->payload["satellites"], 28);

    const std::size_t gone = peer.size();
    peer.send("disconnect", json(), "d1");
    ASSERT_TRUE(peer.wait(
        [](const Event& e) {
            return e.type == "connection.state" && e.payload.value("state", "") == "disconnected";
        },
        10s, gone));
    // Until another link starts, the last known position stays (the pages show it as not live).
    peer.send("get_snapshot", json(), "s0");
    auto kept = peer.wait([](const Event& e) { return e.type == "snapshot.state"; }, 5s, gone);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->payload["position"]["satellites"], 28);
    EXPECT_DOUBLE_EQ(kept->payload["position"]["hacc"].get<double>(), 0.5);

    linkTo(second, "2");
    const std::size_t up = peer.size();
    auto expectNoFix = [](const json& p, const std::string& where) {
        SCOPED_TRACE(where);
        EXPECT_EQ(p["lat"], 0.0);
        EXPECT_EQ(p["lon"], 0.0);
        EXPECT_EQ(p["quality"], "");
        EXPECT_EQ(p["satellites"], 0);
        EXPECT_EQ(p["time_utc"], "");
        EXPECT_EQ(p["source"], "");
        // Nothing measured yet: no accuracy, speed or PDOP, not a 0 that reads as one (nor the first
        // receiver's GST).
        for (const char* k : {"hacc", "vacc", "speed", "pdop"}) EXPECT_TRUE(p[k].is_null()) << k;
    };
    peer.send("get_snapshot", json(), "s");
    auto snap = peer.wait([](const Event& e) { return e.type == "snapshot.state"; }, 5s, up);
    ASSERT_TRUE(snap);
    expectNoFix(snap->payload["position"], "snapshot");
    // The link republishes the position every 5 s.
    auto again = peer.wait([](const Event& e) { return e.type == "position.update"; }, 10s, up);
    ASSERT_TRUE(again);
    expectNoFix(again->payload, "republished");

    // The second receiver's own first GGA is not mixed with the first one's GST.
    second.send(line("GNGGA,032150.00,3541.00000,N,13941.00000,E,1,9,1.1,12.0,M,39.41,M,,") + "\r\n");
    auto own = peer.wait(
        [](const Event& e) { return e.type == "position.update" && e.payload["lat"] != 0.0; }, 5s, up);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->payload["satellites"], 9);
    EXPECT_TRUE(own->payload["hacc"].is_null());
    peer.send("shutdown", json(), "x");
    ASSERT_TRUE(peer.reply("x"));
}

TEST(ReadLoopWorkerIntegration, MixedCaptureOverPty) { mixedCapture(false); }
TEST(ReadLoopWorkerIntegration, MixedCaptureOverTcpAndReconnection) { mixedCapture(true); }

}  // namespace
}  // namespace korvane::tui
