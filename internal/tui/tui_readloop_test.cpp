#include "internal/tui/tui_readloop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "internal/base/format.h"
#include "internal/rtcm/test_frame_writer.h"
#include "internal/stream/ntripsvr.h"
#include "internal/tui/tui_read_test_support.h"
#include "internal/tui/tui_test_seam.h"
#include "tests/caster/caster.h"

namespace korvane::tui {
namespace {

using namespace readtest;

std::vector<std::string> assemble(const std::vector<std::string>& reads) {
    NmeaLineAssembler a;
    std::vector<std::string> done;
    for (const auto& r : reads) {
        for (char c : r) a.feed(static_cast<std::uint8_t>(c), done);
        a.dropOverlong();
    }
    return done;
}

TEST(NmeaLineAssembler, CutsLinesOutOfAByteStream) {
    const std::string big(4100, 'A');
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"second dollar restarts", {"$GPGGA,1234$GPRMC,1*00\r\n"}, {"$GPRMC,1*00"}},
        {"split across reads", {"$GPGGA,12", "34*00\r", "\n"}, {"$GPGGA,1234*00"}},
        {"CR LF is one end", {"$A,1\r\n$B,2\n\r"}, {"$A,1", "$B,2"}},
        {"lone dollar gives nothing", {"$\r\n"}, {}},
        {"bytes before a dollar are ignored", {"xx,1\r\n$C\r\n"}, {"$C"}},
        {"non-printable abandons until next dollar",
         {"$AB\x01"
          "CD\r\nEF\r\n$XY\r\n"},
         {"$XY"}},
        {"tab is not printable", {"$A\tB\r\n"}, {}},
        {"overlong partial dropped after the read", {"$" + big, "B\r\n$C\r\n"}, {"$C"}},
        {"overlong ended in the same read is kept", {"$" + big + "\r\n"}, {"$" + big}},
    };
    for (const auto& c : cases) EXPECT_EQ(assemble(c.reads), c.want) << c.name;
}

// A mixed capture as the receiver sends it: NMEA, an MSM4, a version reply, a GSV and a u-blox
// NAV-PVT, all in one write.
struct Capture {
    std::string gga =
        sim::nmeaSentence("GNGGA,032146.20,3541.36925,N,13941.50238,E,4,28,0.58,38.90,M,39.41,M,1.2,0012");
    std::string gsv = sim::nmeaSentence("GPGSV,1,1,02,03,07,344,45,17,20,100,,1");
    Bytes msm;
    Bytes version;
    Bytes pvt;
    Bytes all;

    Capture() {
        rtcm::testing::MsmFields m;
        m.type = 1074;
        m.sats = {{.id = 3}, {.id = 17}};
        m.signals = {2, 15};
        m.cellMask = {true, true, true, true};
        m.cells = {{.cnr = 45}, {.cnr = 18}, {.cnr = 50}, {.cnr = 47}};
        msm = sim::rtcmFrame(rtcm::testing::msmWriter(m).bytes());
        Bytes v(16, 0), hw(16, 0);
        std::string sw = "SW 1.0.0", h = "ORLO-X1";
        std::copy(sw.begin(), sw.end(), v.begin());
        std::copy(h.begin(), h.end(), hw.begin());
        v.insert(v.end(), hw.begin(), hw.end());
        version = sim::zodFrame(0x0A, 0x04, v);
        // The receiver's u-blox NAV-PVT: RTK fixed near Tokyo, 31 satellites.
        pvt = hex(
            "B5 62 01 07 5C 00 F0 CC 78 1A E8 07 05 11 03 15 2E 37 15 00 00 00 97 29 D7 17 03 83 EA 1F 48 43"
            "43 53 9B C8 45 15 E8 31 01 00 F5 97 00 00 0E 00 00 00 13 00 00 00 05 00 00 00 FD FF FF FF 02 00"
            "00 00 06 00 00 00 4E 61 BC 00 1F 00 00 00 20 AA 44 00 62 00 00 00 00 00 00 00 00 00 00 00 00 00"
            "00 00 2C 8B");
        all = cat({text(gga), msm, version, text(gsv), pvt});
    }
    static Bytes hex(std::string s) {
        std::erase(s, ' ');
        Bytes b;
        for (std::size_t i = 0; i + 1 < s.size(); i += 2)
            b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
        return b;
    }
};

std::string trimmed(const std::string& s) { return s.substr(0, s.size() - 2); }

// Feeds the capture through a running read loop and checks what leaves the core.
void checkMixedCapture(Core& core, const std::function<void(const Bytes&)>& write) {
    Capture cap;
    ASSERT_EQ(cap.pvt.size(), 100u);
    write(cap.all);
    const std::string sentinel = trimmed(sim::nmeaSentence("GPTXT,end of capture"));
    write(text(sentinel + "\r\n"));
    ASSERT_TRUE(core.waitLine(sentinel));
    const std::size_t total = cap.all.size() + sentinel.size() + 2;

    std::string hex;
    for (auto& e : core.of("stream.raw")) hex += e.payload["hex"].get<std::string>();
    EXPECT_EQ(hex, base::hexUpper(cat({cap.all, text(sentinel + "\r\n")})));
    EXPECT_EQ(core.app->receivedBytes(), static_cast<std::int64_t>(total));

    std::vector<std::string> kinds;
    for (auto& e : core.of("stream.line")) kinds.push_back(e.payload["kind"]);
    if (core.of("stream.raw").size() == 1) {
        // One read: every frame line comes before the read's NMEA lines, whatever the byte order.
        EXPECT_EQ(kinds, (std::vector<std::string>{"RTCM", "ZOD", "UBX", "ASCII", "ASCII", "ASCII"}));
    }
    auto lines = core.of("stream.line");
    auto rtcmLine =
        std::find_if(lines.begin(), lines.end(), [](auto& e) { return e.payload["kind"] == "RTCM"; });
    ASSERT_NE(rtcmLine, lines.end());
    EXPECT_NE(rtcmLine->payload["text"].get<std::string>().find("1074"), std::string::npos)
        << rtcmLine->payload;

    auto gsv = core.of("gsv.update");
    ASSERT_EQ(gsv.size(), 2u);
    EXPECT_EQ(gsv[0].payload["source"], "rtcm");
    EXPECT_EQ(gsv[0].payload["rtcm_type"], 1074);
    EXPECT_EQ(gsv[0].payload["sats_in_view"], 2);
    EXPECT_EQ(gsv[1].payload, nlohmann::json::parse(R"({"talker":"GP","total_messages":1,"message_number":1,
        "sats_in_view":2,"signal_id":"1","source":"nmea",
        "satellites":[{"id":"03","prn":3,"elevation":7,"azimuth":344,"snr":45,"signal_id":"1"}]})"));

    EXPECT_EQ(core.of("device.info").at(0).payload["hw"], "ORLO-X1");
    // The last word is the GGA's. When the capture came in one read, the u-blox frame was handled
    // before the GGA line (frames first), so it was taken and the GGA then kept its time text.
    auto pos = core.of("position.update");
    ASSERT_FALSE(pos.empty());
    EXPECT_EQ(pos.back().payload["source"], "NMEA");
    EXPECT_EQ(pos.back().payload["quality"], "RTK Fixed");
    EXPECT_NEAR(pos.back().payload["alt"].get<double>(), 78.31, 1e-9);
    if (pos.size() == 2) {
        EXPECT_EQ(pos[0].payload["source"], "UBX");
        EXPECT_EQ(pos[1].payload["time_utc"], "032146.4");
    } else {
        EXPECT_EQ(pos.back().payload["time_utc"], "032146.20");
    }

    // The data view gets a read's lines after their events: look until they are there.
    std::string view;
    for (int i = 0; i < 100 && view.find(sentinel) == std::string::npos; ++i) {
        if (i) std::this_thread::sleep_for(10ms);
        core.app->queueUpdate([&] { view = AppTestSeam::view(*core.app).dataView->text(); });
    }
    EXPECT_NE(view.find(trimmed(cap.gga)), std::string::npos);
    EXPECT_NE(view.find(trimmed(cap.gsv)), std::string::npos);
}

TEST(ReadLoopIntegration, MixedCaptureOverPty) {
    Core core;
    PtyLink link;
    LoopRun loop(*core.app, link.stream);
    checkMixedCapture(core, [&](const Bytes& b) { link.write(b); });
}

TEST(ReadLoopIntegration, MixedCaptureOverTcp) {
    Core core;
    TcpLink link;
    link.dial();
    LoopRun loop(*core.app, link.stream);
    checkMixedCapture(core, [&](const Bytes& b) { link.write(b); });
}

// A real u-blox NEO-M9N's NMEA (gpsd's recording) up to the end of its epoch 22:38:03, where it
// reports 0.033 kn; it sends RMC before GGA. With `ggaFirst` every epoch's GGA is moved in front of
// its RMC, as receivers that lead with GGA send them.
std::string m9nUntilSlowEpoch(bool ggaFirst) {
    const std::string all = readText(std::filesystem::path(KORVANE_SOURCE_DIR) /
                                     "internal/tui/testdata/captures/ublox-neo-m9n-nmea.log");
    std::vector<std::string> lines;
    std::istringstream in(all);
    for (std::string l; std::getline(in, l);) {
        if (l.starts_with("$GNRMC,223804.00")) break;
        if (!l.starts_with("#")) lines.push_back(l);
    }
    if (ggaFirst) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!lines[i].starts_with("$GNRMC")) continue;
            for (std::size_t j = i + 1; j < lines.size() && !lines[j].starts_with("$GNRMC"); ++j) {
                if (!lines[j].starts_with("$GNGGA")) continue;
                std::rotate(lines.begin() + static_cast<std::ptrdiff_t>(i),
                            lines.begin() + static_cast<std::ptrdiff_t>(j),
                            lines.begin() + static_cast<std::ptrdiff_t>(j) + 1);
                ++i;
                break;
            }
        }
    }
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

TEST(ReadLoopIntegration, RealNmeaReceiversSpeedReachesThePositionInEitherSentenceOrder) {
    for (const bool ggaFirst : {false, true}) {
        SCOPED_TRACE(ggaFirst ? "GGA before RMC" : "RMC before GGA (as recorded)");
        Core core;
        PtyLink link;
        LoopRun loop(*core.app, link.stream);
        const std::string nmea = m9nUntilSlowEpoch(ggaFirst);
        ASSERT_NE(nmea.find(ggaFirst ? "$GNGGA,223803.00" : "$GNRMC,223803.00"), std::string::npos);
        EXPECT_LT(nmea.find(ggaFirst ? "$GNGGA,223803.00" : "$GNRMC,223803.00"),
                  nmea.find(ggaFirst ? "$GNRMC,223803.00" : "$GNGGA,223803.00"));
        link.write(nmea);
        const std::string sentinel = trimmed(sim::nmeaSentence("GPTXT,end of recording"));
        link.write(sentinel + "\r\n");
        ASSERT_TRUE(core.waitLine(sentinel, 10s));
        auto pos = core.of("position.update");
        ASSERT_FALSE(pos.empty());
        const auto& last = pos.back().payload;
        EXPECT_EQ(last["source"], "NMEA");
        EXPECT_EQ(last["time_utc"], "223803.00");
        EXPECT_EQ(last["quality"], "DGPS");
        // 0.033 kn; the page shows it as 0.017 m/s.
        EXPECT_EQ(fmt::format("{:.3f}", last["speed"].get<double>()), "0.017");
        // Every epoch of the recording moves a little: no update after an epoch's RMC and GGA both
        // arrived may read standing still.
        std::size_t moving = 0;
        for (const auto& e : pos)
            moving += e.payload["speed"].is_number() && e.payload["speed"].get<double>() > 0;
        EXPECT_GT(moving, pos.size() / 2);
    }
}

TEST(ReadLoopIntegration, BadInputNeitherStopsNorConfusesTheLoop) {
    Core core;
    PtyLink link;
    LoopRun loop(*core.app, link.stream);

    std::mt19937 rng(7);
    Bytes noise(64 * 1024);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    link.write(noise);
    link.write("\r\n");
    const std::string afterNoise = trimmed(sim::nmeaSentence("GPTXT,after noise"));
    link.write(afterNoise + "\r\n");
    ASSERT_TRUE(core.waitLine(afterNoise, 10s));

    // Stray frame starts between sentences: each parser's false start swallows bytes, but the
    // sentences and a real frame after them still come through.
    Capture cap;
    const std::string rmc =
        sim::nmeaSentence("GNRMC,032147.20,A,3541.36925,N,13941.50238,E,0.5,0.0,170524,,,R");
    link.write(cat(
        {Bytes{0xD3, 0x00}, text(cap.gga), Bytes{0xF1, 0xD9}, text(rmc), Bytes{0xB5, 0x62}, text(cap.gsv)}));
    link.write(cap.msm);
    // An overlong line, a line with a control byte, and a '$' restarting a line.
    // A line still open past 4096 bytes at the end of some read (reads are at most 1 KiB) is dropped.
    link.write("$" + std::string(6000, 'A') + "\r\n");
    link.write("$GPXYZ,1\x07,2\r\n$GPABC,partial$GPDEF,whole\r\n");
    const std::string sentinel = trimmed(sim::nmeaSentence("GPTXT,sentinel"));
    link.write(sentinel + "\r\n");
    ASSERT_TRUE(core.waitLine(sentinel));

    std::vector<std::string> ascii;
    bool msmLine = false, seenGga = false;
    for (auto& e : core.of("stream.line")) {
        const std::string t = e.payload["text"];
        if (e.payload["kind"] == "RTCM" && t.find("1074") != std::string::npos) msmLine = true;
        if (t == trimmed(cap.gga)) seenGga = true;
        if (seenGga && e.payload["kind"] == "ASCII") ascii.push_back(t);
        EXPECT_LE(t.size(), kMaxNMEALine + 1024);
    }
    EXPECT_TRUE(msmLine);  // found again after the false starts
    EXPECT_EQ(ascii, (std::vector<std::string>{trimmed(cap.gga), trimmed(rmc), trimmed(cap.gsv),
                                               "$GPDEF,whole", sentinel}));
    // The RMC (status A, new epoch) took the position over from the GGA.
    auto pos = core.of("position.update");
    ASSERT_FALSE(pos.empty());
    EXPECT_EQ(pos.back().payload["date"], "170524");
    EXPECT_EQ(pos.back().payload["time_utc"], "032147.20");
}

TEST(ReadLoopIntegration, ZodPayloadWithDollarGivesASpuriousLineOnly) {
    Core core;
    PtyLink link;
    LoopRun loop(*core.app, link.stream);
    link.write(sim::zodFrame(0x06, 0x43, text("$AB,C\r")));
    ASSERT_TRUE(core.waitLine("$AB,C"));
    auto lines = core.of("stream.line");
    ASSERT_EQ(lines.size(), 2u);
    // Frames of a read come before its lines, although the false line ended inside the frame.
    EXPECT_EQ(lines[0].payload, nlohmann::json({{"kind", "ZOD"}, {"text", "ZOD 0x0643 (6)"}}));
    EXPECT_EQ(lines[1].payload, nlohmann::json({{"kind", "ASCII"}, {"text", "$AB,C"}}));
    for (auto& e : core.events()) {
        EXPECT_TRUE(e.type == "stream.raw" || e.type == "stream.line" || e.type == "log.append") << e.type;
    }
}

TEST(ReadLoopIntegration, RtcmFramesGoToTheCasterUploadDecodedOrNot) {
    testcaster::Caster caster;
    caster.script({testcaster::Reply{.bytes = "ICY 200 OK\r\n"}});
    auto svr = stream::OpenNtripSvr({.host = caster.host(),
                                     .port = caster.port(),
                                     .mountpoint = "MP",
                                     .user = "",
                                     .password = "pw",
                                     .proto = stream::NtripSvrProto::V1});
    ASSERT_TRUE(svr);
    for (int i = 0; i < 200 && (*svr)->State() != stream::kSvrConnected; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ((*svr)->State(), stream::kSvrConnected);

    Core core;
    AppTestSeam::setNtripSvr(*core.app, std::shared_ptr<stream::NtripSvr>(std::move(*svr)));
    PtyLink link;
    LoopRun loop(*core.app, link.stream);
    Capture cap;
    // 4094 has no decoder: it still goes up and still gets its line, but no gsv.update.
    const Bytes unknown = sim::rtcmFrame(rtcm::testing::BitWriter().u(4094, 12).u(1, 12).bytes());
    link.write(cat({unknown, cap.msm}));
    ASSERT_TRUE(core.waitCount("stream.line", 2));
    ASSERT_TRUE(caster.waitBody(0, unknown.size() + cap.msm.size(), 5s));
    EXPECT_EQ(caster.session(0).body,
              std::string(unknown.begin(), unknown.end()) + std::string(cap.msm.begin(), cap.msm.end()));
    auto gsv = core.of("gsv.update");
    ASSERT_EQ(gsv.size(), 1u);
    EXPECT_EQ(gsv[0].payload["rtcm_type"], 1074);
    EXPECT_EQ(core.of("stream.line").at(0).payload["kind"], "RTCM");
    AppTestSeam::setNtripSvr(*core.app, nullptr);
}

TEST(ReadLoopIntegration, RawLogKeepsBytesAndAFailedWriteSwitchesItOff) {
    Core core;
    ASSERT_TRUE(AppTestSeam::rawLog(*core.app).setEnabled(true, true, std::chrono::system_clock::now()));
    const std::string path = AppTestSeam::rawLog(*core.app).state().path;
    ASSERT_FALSE(path.empty());
    PtyLink link;
    LoopRun loop(*core.app, link.stream);
    const std::string first = trimmed(sim::nmeaSentence("GPTXT,first"));
    link.write(first + "\r\n");
    ASSERT_TRUE(core.waitLine(first));
    EXPECT_EQ(readText(path), first + "\r\n");

    AppTestSeam::rawLog(*core.app).setWriteFuncForTest(
        [](int, std::span<const std::uint8_t>) -> base::Status {
            return base::fail(base::Error("disk full"));
        });
    const std::string second = trimmed(sim::nmeaSentence("GPTXT,second"));
    link.write(second + "\r\n");
    ASSERT_TRUE(core.waitLine(second));
    ASSERT_TRUE(core.waitFor([](auto& ev) {
        for (auto& e : ev)
            if (e.type == "raw_log.status" && e.payload.contains("error")) return true;
        return false;
    }));
    EXPECT_NE(core.processLog().find("Error writing receiver raw log: "), std::string::npos);
    EXPECT_FALSE(AppTestSeam::configNow(*core.app).Log.ToFile);
    EXPECT_NE(readText("app.json").find("\"to-file\": false"), std::string::npos);

    // The log closed itself: later chunks neither write nor report again.
    const std::string third = trimmed(sim::nmeaSentence("GPTXT,third"));
    link.write(third + "\r\n");
    ASSERT_TRUE(core.waitLine(third));
    std::size_t reports = 0;
    for (auto& e : core.of("raw_log.status")) reports += e.payload.contains("error");
    EXPECT_EQ(reports, 1u);
}

TEST(ReadLoopIntegration, SerialHangUpEndsTheLoopQuietly) {
    Core core;
    PtyLink link;
    LoopRun loop(*core.app, link.stream);
    const std::string line = trimmed(sim::nmeaSentence("GPTXT,bye"));
    link.write(line + "\r\n");
    ASSERT_TRUE(core.waitLine(line));
    link.closeFarEnd();
    EXPECT_TRUE(loop.ended(5s));
    EXPECT_EQ(core.processLog().find("Read error"), std::string::npos);
    EXPECT_TRUE(core.of("connection.state").empty());  // no link of the App's own was up
}

// The link the App opens itself (connect), lost in the three ways a TCP link can be.
TEST(ReadLoopIntegration, TcpLossGivesOneReconnectionEach) {
    TcpLink peer;
    Core core(R"({"tcp_client": {"inactive_timeout_ms": 1000, "reconnect_interval_ms": 1000}})");
    auto& app = *core.app;
    AppTestSeam::setTarget(app, {.tcpAddr = peer.address()});
    // Counted over a list of events, so that they also serve inside waitFor.
    auto connectedIn = [](const std::vector<Event>& ev) {
        std::size_t n = 0;
        for (auto& e : ev) n += e.type == "connection.state" && e.payload["state"] == "connected";
        return n;
    };
    auto reasonsIn = [](const std::vector<Event>& ev) {
        std::vector<std::string> r;
        for (auto& e : ev)
            if (e.type == "connection.state" && e.payload.contains("reason"))
                r.push_back(e.payload["reason"]);
        return r;
    };
    auto connectedCount = [&] { return connectedIn(core.events()); };
    auto lossReasons = [&] { return reasonsIn(core.events()); };
    ASSERT_TRUE(app.queueUpdate([&] { app.connect(); }));
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(core.waitFor([&](auto& ev) { return connectedIn(ev) == 1; }));

    // 1. The peer closes: one loss, no "Read error", one reconnection after the interval.
    peer.closePeer();
    ASSERT_TRUE(core.waitFor([&](auto& ev) { return reasonsIn(ev).size() == 1; }));
    EXPECT_TRUE(lossReasons()[0].starts_with("tcp read lost: ")) << lossReasons()[0];
    ASSERT_TRUE(peer.accept(5s));
    ASSERT_TRUE(core.waitFor([&](auto& ev) { return connectedIn(ev) == 2; }));
    EXPECT_EQ(core.processLog().find("Read error"), std::string::npos);
    EXPECT_NE(core.processLog().find("TCP client read lost ("), std::string::npos);
    EXPECT_NE(core.processLog().find("reconnecting in 1000 ms: " + peer.address()), std::string::npos);
    for (auto& e : core.of("connection.state")) {
        if (e.payload.contains("reason")) {
            EXPECT_EQ(e.payload["tcp_addr"], peer.address());
        }
    }

    // 2. The peer stays silent past the inactive time-out.
    ASSERT_TRUE(core.waitFor([&](auto& ev) { return reasonsIn(ev).size() == 2; }, 5s));
    EXPECT_EQ(lossReasons()[1], "tcp read lost: no data timeout");
    ASSERT_TRUE(peer.accept(5s));
    ASSERT_TRUE(core.waitFor([&](auto& ev) { return connectedIn(ev) == 3; }));

    // 3. The operator disconnects: no loss is reported and nobody dials again.
    peer.write(trimmed(sim::nmeaSentence("GPTXT,alive")) + "\r\n");
    auto teardownsIn = [](const std::vector<Event>& ev) {
        std::size_t n = 0;
        for (auto& e : ev)
            n += e.type == "connection.state" && e.payload == nlohmann::json{{"state", "disconnected"}};
        return n;
    };
    const std::size_t before = teardownsIn(core.events());
    ASSERT_TRUE(app.queueUpdate([&] { app.disconnect(); }));
    ASSERT_TRUE(core.waitFor([&](auto& ev) { return teardownsIn(ev) == before + 1; }));
    EXPECT_FALSE(peer.accept(2500ms));
    EXPECT_EQ(lossReasons().size(), 2u);
    EXPECT_EQ(connectedCount(), 3u);
}

}  // namespace
}  // namespace korvane::tui
