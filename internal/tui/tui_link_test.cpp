#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>

#include "internal/base/format.h"
#include "internal/termui/color.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_link_test_support.h"
#include "internal/tui/tui_test_seam.h"
#include "tests/sim/sim.h"
#include "tests/support/worker_harness.h"

namespace korvane::tui {
namespace {

using namespace std::chrono_literals;
using linktest::LinkCore;
using nlohmann::json;
using sim::SimReceiver;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

TEST(SplitHostPortTest, StandardFormsAndFallbacks) {
    const struct {
        const char* in;
        const char* host;
        int port;
    } cases[] = {
        {"caster.example.net:2101", "caster.example.net", 2101},
        {"192.168.1.5:5000", "192.168.1.5", 5000},
        {"[::1]:2101", "::1", 2101},
        {":2101", "", 2101},
        {"receiver.local", "receiver.local", 0},  // no port
        {"host:", "host", 0},                     // empty port
        {"host:abc", "host", 0},                  // not a number
        {"fe80::1:2101", "fe80::1", 2101},        // bare IPv6: the last colon
        {":", "", 0},
        {"", "", 0},
    };
    for (const auto& c : cases) {
        auto [host, port] = splitHostPort(c.in);
        EXPECT_EQ(host, c.host) << c.in;
        EXPECT_EQ(port, c.port) << c.in;
    }
}

// The simulated receiver stays quiet on the start-up queries, so that everything the App receives
// is what a test sends.
sim::Script quietScript() {
    sim::Script s;
    s.silent = {0x0A04, 0x0644, 0x0600};
    return s;
}

std::uint16_t fullId(const sim::ReceivedFrame& f) { return f.fullId(); }

// A local port nobody listens on.
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A listener whose accept queue is full and never drained: a connect to it hangs until its time-out.
class BlackholeListener {
  public:
    BlackholeListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < 3; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
        }
        // The first one takes the only place in the accept queue once its handshake is done; the
        // others are never answered.
        pollfd first{fillers_[0], POLLOUT, 0};
        ::poll(&first, 1, 5000);
    }
    ~BlackholeListener() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

const char* transportName(SimReceiver::Transport t) {
    return t == SimReceiver::Transport::Pty ? "pty" : "tcp";
}

void setTarget(LinkCore& core, const SimReceiver& rx, SimReceiver::Transport t) {
    if (t == SimReceiver::Transport::Pty) {
        core.setSerial(rx.address(), 115200);
    } else {
        core.setTcp(rx.address());
    }
}

TEST(LinkIntegrationTest, ConnectQueryLogAndDisconnectOverPtyAndTcp) {
    for (auto transport : {SimReceiver::Transport::Pty, SimReceiver::Transport::Tcp}) {
        SCOPED_TRACE(transportName(transport));
        SimReceiver rx(transport, quietScript());
        AppOptions options;
        options.positionRefreshInterval = 100ms;
        LinkCore core(R"({"log": {"to-file": true}})", options);
        setTarget(core, rx, transport);
        core.connect();
        ASSERT_TRUE(core.waitState("connected")) << core.runLog();
        const auto connectedAt = core.of("connection.state").back().at;

        auto states = core.of("connection.state");
        ASSERT_EQ(states.size(), 2u);
        const auto& connecting = states[0].payload;
        EXPECT_EQ(connecting["state"], "connecting");
        if (transport == SimReceiver::Transport::Pty) {
            EXPECT_EQ(connecting["device"], rx.address());
            EXPECT_EQ(connecting["tcp_addr"], "");
            EXPECT_EQ(connecting["baud"], 115200);
        } else {
            EXPECT_EQ(connecting["device"], "");
            EXPECT_EQ(connecting["tcp_addr"], rx.address());
        }
        EXPECT_EQ(connecting["rtscts"], false);
        EXPECT_EQ(states[1].payload, [&] {
            auto p = connecting;
            p["state"] = "connected";
            return p;
        }());
        auto rawStatus = core.of("raw_log.status");
        ASSERT_FALSE(rawStatus.empty());
        EXPECT_EQ(rawStatus.back().payload["active"], true);
        EXPECT_FALSE(rawStatus.back().payload.contains("error"));
        const std::string rawPath = rawStatus.back().payload["path"];
        EXPECT_TRUE(rawPath.starts_with("logs/rov_")) << rawPath;

        // The start-up queries, in order, 200 ms after the query task started and 100 ms after each
        // other. "connected" is published before the task starts and a frame arrives after it was
        // written, so each frame comes at least its pause after the one before, counted from
        // "connected": a bound that a slow machine only widens. Gaps between arrivals would not
        // do, since a late first frame narrows the gap to the second.
        ASSERT_TRUE(rx.waitFrames([](const auto& f) { return f.size() >= 3; }, 10s));
        auto frames = rx.frames();
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(fullId(frames[0]), 0x0A04);
        EXPECT_EQ(fullId(frames[1]), 0x0644);
        EXPECT_EQ(fullId(frames[2]), 0x0600);
        EXPECT_EQ(frames[2].payload, Bytes{0x00});
        EXPECT_GE(frames[0].at - connectedAt, 200ms);
        EXPECT_GE(frames[1].at - connectedAt, 300ms);
        EXPECT_GE(frames[2].at - connectedAt, 400ms);

        // Everything received goes to the raw log unchanged.
        Bytes sent;
        for (int i = 0; i < 5; ++i) {
            Bytes chunk = sim::zodFrame(0x01, 0x07, Bytes(20, static_cast<std::uint8_t>(i)));
            std::string line = sim::nmeaSentence("GPTXT,01,01,02,chunk " + std::to_string(i));
            chunk.insert(chunk.end(), line.begin(), line.end());
            chunk.push_back(0x00);
            rx.send(chunk);
            sent.insert(sent.end(), chunk.begin(), chunk.end());
            // Each chunk read before the next is sent.
            auto until = Clock::now() + 5s;
            while (core.app->receivedBytes() < static_cast<std::int64_t>(sent.size()) &&
                   Clock::now() < until) {
                std::this_thread::sleep_for(5ms);
            }
            ASSERT_EQ(core.app->receivedBytes(), static_cast<std::int64_t>(sent.size()));
        }

        // The position refresher runs while the link is up.
        ASSERT_TRUE(core.waitCount("position.update", 2, 2s));

        core.clear();
        core.disconnect();
        ASSERT_TRUE(core.waitState("disconnected"));
        std::vector<std::string> order;
        for (const auto& e : core.events()) {
            if (e.type == "raw_log.status" || e.type == "connection.state") {
                order.push_back(e.type + ":" + e.payload.value("state", ""));
            }
        }
        EXPECT_EQ(order, (std::vector<std::string>{"raw_log.status:", "connection.state:disconnecting",
                                                   "connection.state:disconnected"}));
        EXPECT_EQ(core.of("connection.state").back().payload, nlohmann::json({{"state", "disconnected"}}));
        EXPECT_EQ(core.of("raw_log.status").front().payload["active"], false);
        ASSERT_TRUE(core.waitLog("Disconnected."));
        // The refresher has stopped: nothing more comes in three of its periods.
        const auto updates = core.of("position.update").size();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(core.of("position.update").size(), updates);

        const std::string raw = linktest::readText(core.dir / rawPath);
        EXPECT_EQ(Bytes(raw.begin(), raw.end()), sent);

        if (transport == SimReceiver::Transport::Tcp) {
            auto saved = nlohmann::json::parse(linktest::readText(core.dir / "app.json"));
            EXPECT_EQ(saved["tcp_client"]["last_host"], "127.0.0.1");
            EXPECT_EQ(saved["tcp_client"]["last_port"], rx.port());
        }
        const std::string runLog = core.runLog();
        EXPECT_NE(runLog.find("Device connect completed: receiver session started"), std::string::npos);
        EXPECT_NE(runLog.find("Port closed successfully."), std::string::npos) << runLog;
    }
}

TEST(LinkIntegrationTest, ConnectTwiceAndStrayDisconnectsDoNothing) {
    SimReceiver rx(SimReceiver::Transport::Pty, quietScript());
    LinkCore core;
    core.disconnect();  // nothing to disconnect
    core.setSerial(rx.address(), 115200);
    ASSERT_TRUE(core.app->queueUpdate([&] {
        core.app->connect();
        core.app->connect();
    }));
    ASSERT_TRUE(core.waitState("connected"));
    core.connect();
    // Nothing may follow: a second dial or teardown would show in this while.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(core.states(), (std::vector<std::string>{"connecting", "connected"}));
    EXPECT_EQ(core.of("raw_log.status").size(), 1u);
    core.disconnect();
    ASSERT_TRUE(core.waitState("disconnected"));
    core.disconnect();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(core.states(),
              (std::vector<std::string>{"connecting", "connected", "disconnecting", "disconnected"}));
}

// The top bar and the corrections panel say by their colours what the link allows: the button that
// ends the link in dark red, the target and the buttons that need no link greyed out while it is up.
TEST(LinkIntegrationTest, TargetControlsTakeTheColoursOfTheLinkState) {
    namespace colors = termui::colors;
    using Look = std::map<std::string, std::string>;
    auto name = [](termui::Color c) {
        return c.kind() == termui::Color::Kind::Palette ? fmt::format("palette {}", c.value())
                                                        : fmt::format("#{:06X}", c.value());
    };
    auto state = [&](termui::Color c, bool disabled) { return name(c) + (disabled ? " off" : " on"); };
    SimReceiver rx(SimReceiver::Transport::Pty, quietScript());
    LinkCore core;
    App& app = *core.app;
    auto look = [&] {
        Look l;
        EXPECT_TRUE(app.queueUpdate([&] {
            l = {{"Connect", AppTestSeam::view(app).connectBtn->label() + " " +
                                 name(AppTestSeam::view(app).connectBtn->backgroundColor())},
                 {"port", state(AppTestSeam::view(app).portDropDown->fieldBackgroundColor(),
                                AppTestSeam::view(app).portDropDown->isDisabled())},
                 {"baud", state(AppTestSeam::view(app).baudDropDown->fieldBackgroundColor(),
                                AppTestSeam::view(app).baudDropDown->isDisabled())},
                 {"Quit", state(AppTestSeam::view(app).quitBtn->backgroundColor(),
                                AppTestSeam::view(app).quitBtn->isDisabled())},
                 {"NTRIP Client", state(AppTestSeam::view(app).baseBtn->backgroundColor(),
                                        AppTestSeam::view(app).baseBtn->isDisabled())},
                 {"Log", state(AppTestSeam::view(app).logBtn->backgroundColor(),
                               AppTestSeam::view(app).logBtn->isDisabled())}};
        }));
        return l;
    };
    const std::string grey = state(colors::Grey, true);
    const Look up{{"Connect", "Disconnect " + name(colors::DarkRed)},
                  {"port", state(colors::DarkGrey, true)},
                  {"baud", state(colors::DarkGrey, true)},
                  {"Quit", grey},
                  {"NTRIP Client", grey},
                  {"Log", grey}};
    const Look down{
        {"Connect", "Connect " + name(colors::DarkCyan)}, {"port", state(colors::DarkSlateGrey, false)},
        {"baud", state(colors::DarkSlateGrey, false)},    {"Quit", state(colors::DarkRed, false)},
        {"NTRIP Client", state(colors::DarkCyan, false)}, {"Log", state(colors::DarkGrey, false)}};
    core.setSerial(rx.address(), 115200);
    core.connect();
    ASSERT_TRUE(core.waitState("connected"));
    EXPECT_EQ(look(), up);
    core.disconnect();
    ASSERT_TRUE(core.waitState("disconnected"));
    EXPECT_EQ(look(), down);
}

TEST(LinkIntegrationTest, BadTargetsEndDisconnectedWithTheOpenError) {
    SimReceiver rx(SimReceiver::Transport::Pty, quietScript());
    LinkCore core;
    const int refused = closedPort();
    const struct {
        std::string device;
        int baud;
        std::string tcp;
        std::string errorStart;
    } cases[] = {
        {"", 115200, "", "device is required"},
        {rx.address(), 0, "", "invalid baud rate: 0"},
        {"/dev/ttyKORVANE-missing", 115200, "", "open serial port: "},
        {"", 0, "127.0.0.1:" + std::to_string(refused),
         "dial tcp 127.0.0.1:" + std::to_string(refused) + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errorStart);
        core.clear();
        if (c.tcp.empty()) {
            core.setSerial(c.device, c.baud);
        } else {
            core.setTcp(c.tcp);
        }
        core.connect();
        ASSERT_TRUE(core.waitState("disconnected"));
        EXPECT_EQ(core.states(), (std::vector<std::string>{"connecting", "disconnected"}));
        const auto p = core.of("connection.state").back().payload;
        ASSERT_TRUE(p.contains("error"));
        EXPECT_TRUE(p["error"].get<std::string>().starts_with(c.errorStart)) << p.dump();
        EXPECT_EQ(p["device"], c.tcp.empty() ? c.device : "");
        EXPECT_EQ(p["tcp_addr"], c.tcp);
        // Not retried: nothing further happens, and the next request is taken.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(core.states().size(), 2u);
        const auto link = AppTestSeam::linkNow(*core.app);
        EXPECT_FALSE(link.isConnecting);
        EXPECT_FALSE(link.isConnected);
    }
    EXPECT_TRUE(rx.frames().empty());
}

TEST(LinkIntegrationTest, DialTimeOutAndDisconnectDuringTheDial) {
    BlackholeListener hole;
    {
        // The dial ends with its timeout, the shortest one taken: not before it, and not at ten times it.
        // Both are measured from before the dial is asked for; a loaded machine only adds to the
        // time, and the upper bound leaves it five seconds for that while a timeout ten times too
        // long still overruns it by four.
        constexpr auto timeout = 1000ms;  // the setting below
        LinkCore core(R"({"tcp_client": {"dial_timeout_ms": 1000}})");
        core.setTcp(hole.addr());
        const auto start = Clock::now();
        core.connect();
        ASSERT_TRUE(core.waitState("disconnected", 1, 60s));
        const auto took = Clock::now() - start;
        EXPECT_GE(took, timeout - 100ms);
        EXPECT_LT(took, 6 * timeout);
        EXPECT_EQ(core.states(), (std::vector<std::string>{"connecting", "disconnected"}));
        EXPECT_TRUE(core.of("connection.state").back().payload.contains("error"));
    }  // one core at a time: the screen's theme is the process's own

    // A disconnect while the dial waits ends it at once, reported as a disconnect: with a dial
    // timeout of ten minutes, nothing else ends it within the test's limit.
    LinkCore patient(R"({"tcp_client": {"dial_timeout_ms": 600000}})");
    patient.setTcp(hole.addr());
    patient.connect();
    ASSERT_TRUE(patient.waitState("connecting"));
    // Let the dialer reach its wait for the unanswered handshake.
    std::this_thread::sleep_for(100ms);
    patient.disconnect();
    ASSERT_TRUE(patient.waitState("disconnected", 1, 60s));
    EXPECT_EQ(patient.states(), (std::vector<std::string>{"connecting", "disconnecting", "disconnected"}));
    EXPECT_EQ(patient.of("connection.state").back().payload, nlohmann::json({{"state", "disconnected"}}));
    const auto link = AppTestSeam::linkNow(*patient.app);
    EXPECT_FALSE(link.isConnecting);
    EXPECT_FALSE(link.isConnected);
}

TEST(LinkIntegrationTest, QueuedFramesNeverReachALaterLink) {
    SimReceiver rx(SimReceiver::Transport::Pty, quietScript());
    LinkCore core;
    App& app = *core.app;
    const Bytes stale = sim::zodFrame(0x06, 0x99, {0x01});

    // Queued with no link: dropped when the link opens.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(AppTestSeam::sendQueue(app).trySend(WriteRequest{stale, 0ms, "stale", true}));
    core.setSerial(rx.address(), 115200);
    core.connect();
    ASSERT_TRUE(core.waitState("connected"));
    ASSERT_TRUE(core.waitLog("connect: dropped 3 TX frame(s) queued while no link was open"));
    ASSERT_TRUE(rx.waitFrames([](const auto& f) { return f.size() >= 3; }, 30s));

    // A command with a long pause holds the writer; the queue fills and a producer waits for room.
    ASSERT_TRUE(
        AppTestSeam::sendQueue(app).send(WriteRequest{sim::zodFrame(0x06, 0x98, {}), 600s, "hold", true}));
    ASSERT_TRUE(rx.waitFrames([](const auto& f) { return f.size() >= 4; }, 30s));
    for (std::size_t i = 0; i < kSendQueueCapacity; ++i) {
        ASSERT_TRUE(AppTestSeam::sendQueue(app).trySend(WriteRequest{stale, 0ms, "queued", true}));
    }
    std::promise<bool> offered;
    std::jthread producer([&] {
        offered.set_value(AppTestSeam::sendQueue(app).send(WriteRequest{stale, 0ms, "late", true}, 120s));
    });
    auto offeredResult = offered.get_future();
    EXPECT_EQ(offeredResult.wait_for(200ms), std::future_status::timeout);

    // disconnect empties the queue at once, which lets the waiting producer in; without it the
    // producer would wait for the hold's ten minutes.
    core.disconnect();
    ASSERT_EQ(offeredResult.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(offeredResult.get());
    ASSERT_TRUE(core.waitState("disconnected"));
    EXPECT_NE(core.processLog().find("disconnect: dropped 100 pending TX frame(s)"), std::string::npos);

    // The producer's frame, queued after the link ended, is dropped by the next link as well.
    core.connect();
    ASSERT_TRUE(core.waitState("connected", 2));
    ASSERT_TRUE(core.waitLog("connect: dropped 1 TX frame(s) queued while no link was open"));
    ASSERT_TRUE(rx.waitFrames([](const auto& f) { return f.size() >= 7; }, 30s));
    // A stale frame written after the start-up queries would arrive in this while.
    std::this_thread::sleep_for(100ms);
    for (const auto& f : rx.frames()) EXPECT_NE(fullId(f), 0x0699);
}

TEST(LinkIntegrationTest, LogsAsARegularFileLeavesTheLinkUpWithoutRawLog) {
    SimReceiver rx(SimReceiver::Transport::Pty, quietScript());
    LinkCore core(R"({"log": {"to-file": true}})", {}, [] { std::ofstream("logs") << "not a directory"; });
    core.setSerial(rx.address(), 115200);
    core.connect();
    ASSERT_TRUE(core.waitState("connected"));
    auto status = core.of("raw_log.status");
    ASSERT_FALSE(status.empty());
    const auto& p = status.back().payload;
    ASSERT_TRUE(p.contains("error"));
    EXPECT_TRUE(p["error"].get<std::string>().starts_with("create logs directory: ")) << p.dump();
    EXPECT_EQ(p["enabled"], false);
    EXPECT_EQ(p["active"], false);
    EXPECT_TRUE(core.waitLog("App config saved to"));
    auto saved = nlohmann::json::parse(linktest::readText(core.dir / "app.json"));
    EXPECT_EQ(saved["log"]["to-file"], false);
    EXPECT_NE(core.runLog().find("receiver raw logging failed: create logs directory: "), std::string::npos);
}

TEST(LinkIntegrationTest, AnUnpluggedSerialAdapterEndsTheLink) {
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    ::close(slave);

    LinkCore core;
    core.setSerial(name, 115200);
    core.connect();
    ASSERT_TRUE(core.waitState("connected"));
    ::close(master);  // the adapter is gone: the port hangs up

    ASSERT_TRUE(core.waitState("disconnected"));
    auto lost = core.of("connection.state")[2].payload;
    EXPECT_EQ(lost["state"], "disconnected");
    EXPECT_EQ(lost["device"], name);
    EXPECT_TRUE(lost["reason"].get<std::string>().starts_with("serial read lost: ")) << lost.dump();
    ASSERT_TRUE(core.waitState("disconnected", 2));
    EXPECT_EQ(core.states(), (std::vector<std::string>{"connecting", "connected", "disconnected",
                                                       "disconnecting", "disconnected"}));
    // No reconnection follows.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(core.states().size(), 5u);
    const auto link = AppTestSeam::linkNow(*core.app);
    EXPECT_FALSE(link.isConnected);
    EXPECT_EQ(link.port, nullptr);
}

TEST(LinkIntegrationTest, NtripClientStartsAfterTheWaitOnlyWhenConfigured) {
    const struct {
        const char* appJson;
        const char* reason;  // nullptr: cancelled during the wait
    } cases[] = {
        {R"({})", "app.json ntrip config not found"},
        {R"({"ntripclient": {"enabled": false, "auto_connect": true}})", "disabled in config"},
        {R"({"ntripclient": {"enabled": true, "auto_connect": false}})", "auto_connect disabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appJson);
        SimReceiver rx(SimReceiver::Transport::Pty, quietScript());
        AppOptions options;
        options.ntripStartWait = 100ms;
        LinkCore core(c.appJson, options);
        core.setSerial(rx.address(), 115200);
        const auto start = Clock::now();
        core.connect();
        ASSERT_TRUE(core.waitCount("ntrip.status", 1));
        EXPECT_GE(Clock::now() - start, 100ms);
        auto status = core.of("ntrip.status").front().payload;
        EXPECT_EQ(status["state"], "skipped");
        EXPECT_EQ(status["reason"], c.reason);
        EXPECT_NE(core.processLog().find("NTRIP: startNtripLoop started, waiting 100ms..."),
                  std::string::npos);
    }
    {
        SimReceiver rx(SimReceiver::Transport::Pty, quietScript());
        AppOptions options;
        options.ntripStartWait = 2s;
        LinkCore core(R"({"ntripclient": {"enabled": true, "auto_connect": true}})", options);
        core.setSerial(rx.address(), 115200);
        core.connect();
        ASSERT_TRUE(core.waitLog("NTRIP: startNtripLoop started"));
        core.disconnect();
        ASSERT_TRUE(core.waitLog("NTRIP: startNtripLoop cancelled during wait", 1s));
        EXPECT_TRUE(core.of("ntrip.status").empty());
    }
}

TEST(LinkIntegrationTest, CasterUploadFollowsTheLinkWithoutShowingCredentials) {
    SimReceiver rx(SimReceiver::Transport::Pty, quietScript());
    const int port = closedPort();
    const std::string appJson = R"({"ntripserver": {"enabled": true, "host": "127.0.0.1", "port": )" +
                                std::to_string(port) +
                                R"(, "mountpoint": "ROVER1", "user": "uploader", "password": "s3cr3t-pw"}})";
    {
        LinkCore core(appJson);
        core.setSerial(rx.address(), 115200);
        core.connect();
        ASSERT_TRUE(
            core.waitLog("ntripsvr: started — uploading to 127.0.0.1:" + std::to_string(port) + "/ROVER1"));
        EXPECT_TRUE(AppTestSeam::hasNtripSvr(*core.app));
        core.disconnect();
        ASSERT_TRUE(core.waitLog("ntripsvr: stopped (outBytes=0)"));
        ASSERT_TRUE(core.waitState("disconnected"));
        EXPECT_FALSE(AppTestSeam::hasNtripSvr(*core.app));
        for (const auto& e : core.events()) {
            EXPECT_EQ(e.payload.dump().find("s3cr3t-pw"), std::string::npos) << e.type;
        }
        EXPECT_EQ(core.runLog().find("s3cr3t-pw"), std::string::npos);
    }
    // Enabled without a host or mountpoint: one line, no upload.
    LinkCore incomplete(R"({"ntripserver": {"enabled": true, "host": "127.0.0.1"}})");
    incomplete.setSerial(rx.address(), 115200);
    incomplete.connect();
    ASSERT_TRUE(incomplete.waitLog("ntripsvr: enabled but host or mountpoint not configured"));
    EXPECT_FALSE(AppTestSeam::hasNtripSvr(*incomplete.app));
}

std::size_t countOf(const std::vector<testsupport::Event>& ev, std::string_view type) {
    std::size_t n = 0;
    for (const auto& e : ev) n += e.type == type;
    return n;
}

// The whole path from outside: the real worker, commands over the bridge, events back.
TEST(LinkWorkerIntegrationTest, ConnectsThroughTheBridgeOverTcpAndPty) {
    std::string tmpl = (fs::temp_directory_path() / "korvane-linkworker-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};
    std::ofstream(dir / "app.json") << R"({"log": {"to-file": true}})";

    const auto workerStarted = std::chrono::steady_clock::now();
    testsupport::Worker worker(dir);
    ASSERT_FALSE(worker.addr.empty());
    // The token's value was wiped from the process environment once the server had it.
    const std::string environ = linktest::readText("/proc/" + std::to_string(worker.pid) + "/environ");
    EXPECT_EQ(environ.find(testsupport::kWorkerToken), std::string::npos);
    testsupport::BridgeSession bridge(worker.addr);
    ASSERT_TRUE(bridge.send("get_snapshot", json(), "1"));
    ASSERT_TRUE(bridge.waitEvent("snapshot.state", {{"connected", false}}));
    // From here on the session receives every io.bytes report the worker publishes.
    const auto subscribed = std::chrono::steady_clock::now();

    std::map<std::string, Bytes> expectedRaw;  // per raw log file: a second link in the same minute appends
    int n = 0;
    int tcpPort = 0;
    std::size_t sentTotal = 0;  // what the receivers sent over both links
    for (auto transport : {SimReceiver::Transport::Tcp, SimReceiver::Transport::Pty}) {
        SCOPED_TRACE(transportName(transport));
        SimReceiver rx(transport, quietScript());
        const std::string id = std::to_string(++n);
        if (transport == SimReceiver::Transport::Tcp) {
            tcpPort = rx.port();
            ASSERT_TRUE(bridge.send("tcp_set", json{{"addr", rx.address()}}, id + "a"));
        } else {
            ASSERT_TRUE(
                bridge.send("serial_set", json{{"device", rx.address()}, {"baud", 115200}}, id + "a"));
        }
        ASSERT_TRUE(bridge.waitEvent("command.ok", {{"id", id + "a"}}));
        const std::size_t before = bridge.of("connection.state").size();
        ASSERT_TRUE(bridge.send("connect", json(), id + "b"));
        ASSERT_TRUE(bridge.waitEvent("command.ok", {{"id", id + "b"}, {"action", "connect"}}));
        ASSERT_TRUE(
            bridge.waitFor([&](const auto& ev) { return countOf(ev, "connection.state") >= before + 2; }));
        auto states = bridge.of("connection.state");
        EXPECT_EQ(states[before].payload["state"], "connecting");
        EXPECT_EQ(states[before + 1].payload["state"], "connected");
        const std::string target = transport == SimReceiver::Transport::Tcp ? "tcp_addr" : "device";
        EXPECT_EQ(states[before + 1].payload[target], rx.address());

        ASSERT_TRUE(rx.waitFrames([](const auto& f) { return f.size() >= 3; }, 30s));
        auto frames = rx.frames();
        EXPECT_EQ(fullId(frames[0]), 0x0A04);
        EXPECT_EQ(fullId(frames[1]), 0x0644);
        EXPECT_EQ(fullId(frames[2]), 0x0600);
        // Their pauses are checked in the link test above; when a frame arrives depends on when the
        // receiver gets to read, and a late first frame narrows the gap to the second.

        const std::string rawPath = bridge.of("raw_log.status").back().payload.value("path", "");
        ASSERT_FALSE(rawPath.empty());
        Bytes sent;
        for (int i = 0; i < 3; ++i) {
            std::string line = sim::nmeaSentence("GPTXT,01,01,02,worker " + std::to_string(i));
            Bytes chunk(line.begin(), line.end());
            chunk.push_back(static_cast<std::uint8_t>(0x80 + i));
            rx.send(chunk);
            sent.insert(sent.end(), chunk.begin(), chunk.end());
        }
        auto& expected = expectedRaw[rawPath];
        expected.insert(expected.end(), sent.begin(), sent.end());
        sentTotal += sent.size();

        // io.bytes keeps coming, once a second, and soon counts what the receiver sent. The worker's
        // ticker publishes its n-th report n seconds after it started at the earliest, and a report
        // arrives after it was published, so the n-th one received (fewer were, if the session
        // missed the first) comes no earlier: a bound a loaded machine only widens.
        const std::size_t ticks = bridge.of("io.bytes").size();
        ASSERT_TRUE(bridge.waitFor(
            [&](const auto& ev) {
                std::size_t n = 0;
                bool counted = false;
                for (const auto& e : ev) {
                    if (e.type != "io.bytes") continue;
                    counted = counted || e.payload.value("rx", std::int64_t{0}) >=
                                             static_cast<std::int64_t>(sentTotal);
                    ++n;
                }
                return n >= ticks + 2 && counted;
            },
            60s));
        const auto io = bridge.of("io.bytes");
        for (std::size_t i = 0; i < io.size(); ++i)
            EXPECT_GE(io[i].at - workerStarted, (i + 1) * 1s) << "report " << i;

        ASSERT_TRUE(bridge.send("disconnect", json(), id + "c"));
        ASSERT_TRUE(
            bridge.waitFor([&](const auto& ev) { return countOf(ev, "connection.state") >= before + 4; }));
        states = bridge.of("connection.state");
        EXPECT_EQ(states[before + 2].payload["state"], "disconnecting");
        EXPECT_EQ(states[before + 3].payload["state"], "disconnected");
    }
    // Nor is a late report allowed to pass: the ticker keeps to its own schedule, so the n-th report
    // after the session was in comes within n seconds of it on time. A loaded machine's delay holds up
    // one report, not the ones after it (a tick more than a second late is skipped, and each costs a
    // second); by the 10th report it has six seconds, while a ticker at half its rate is two seconds
    // past the bound there.
    constexpr std::size_t kReports = 10;
    const auto after = [&](const std::vector<testsupport::Event>& ev) {
        std::vector<testsupport::Event> out;
        for (const auto& e : ev)
            if (e.type == "io.bytes" && e.at >= subscribed) out.push_back(e);
        return out;
    };
    ASSERT_TRUE(bridge.waitFor([&](const auto& ev) { return after(ev).size() >= kReports; }, 60s));
    const auto io = after(bridge.events());
    for (std::size_t i = 0; i < kReports; ++i)
        EXPECT_LT(io[i].at - subscribed, (i + 1) * 1500ms + 1s) << "report " << i;

    for (const auto& [path, bytes] : expectedRaw) {
        const std::string raw = linktest::readText(dir / path);
        EXPECT_EQ(Bytes(raw.begin(), raw.end()), bytes) << path;
    }
    auto saved = nlohmann::json::parse(linktest::readText(dir / "app.json"));
    EXPECT_EQ(saved["tcp_client"]["last_host"], "127.0.0.1");
    EXPECT_EQ(saved["tcp_client"]["last_port"], tcpPort);

    ASSERT_TRUE(bridge.send("shutdown", json(), "9"));
    EXPECT_EQ(worker.wait(10s), 0);
    const std::string out = worker.stdoutText();
    const auto first = out.find("KORVANE_BRIDGE=");
    EXPECT_EQ(out.find("KORVANE_BRIDGE=", first + 1), std::string::npos) << out;
}

}  // namespace
}  // namespace korvane::tui
