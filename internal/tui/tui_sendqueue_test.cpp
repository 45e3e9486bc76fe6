#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "internal/base/textlog.h"
#include "internal/serialx/serialx.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_link_test_support.h"

namespace korvane::tui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

TEST(FormatBytesTest, PicksTheUnitBeforeRounding) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {-5, "-5 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741824, "1.0 GB"},
        {INT64_C(1) << 40, "1.0 TB"},
        {INT64_C(1) << 50, "1.0 PB"},
        {INT64_MAX, "8.0 EB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(formatBytes(n), text) << n;
}

// A sink that takes at most `step` bytes per write and then answers from a script.
class ScriptedSink : public serialx::Stream {
  public:
    std::deque<std::optional<std::size_t>> script;  // nothing: fail; a count: accept that many at most
    Bytes got;
    base::Result<std::size_t> read(std::span<std::uint8_t>) override { return 0; }
    base::Result<std::size_t> write(std::span<const std::uint8_t> data) override {
        if (script.empty()) return base::fail(base::Error("script ended"));
        auto next = script.front();
        script.pop_front();
        if (!next) return base::fail(base::Error("device gone"));
        std::size_t n = std::min(*next, data.size());
        got.insert(got.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    base::Status close() override { return {}; }
};

TEST(WriteAllTest, CountsPartialWritesAndStopsOnErrorOrNothingWritten) {
    const Bytes data{1, 2, 3, 4, 5, 6, 7};
    struct Case {
        const char* name;
        std::deque<std::optional<std::size_t>> script;
        std::size_t written;
        const char* error;  // nullptr: none
    };
    const Case cases[] = {
        {"whole at once", {7}, 7, nullptr},
        {"in pieces", {3, 1, 3}, 7, nullptr},
        {"error midway", {4, std::nullopt}, 4, "device gone"},
        {"nothing accepted", {2, 0}, 2, "short write"},
    };
    for (const auto& c : cases) {
        ScriptedSink sink;
        sink.script = c.script;
        auto [n, st] = writeAll(sink, data);
        EXPECT_EQ(n, c.written) << c.name;
        EXPECT_EQ(sink.got, Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.written)))
            << c.name;
        if (c.error) {
            ASSERT_FALSE(st) << c.name;
            EXPECT_EQ(st.error().message(), c.error) << c.name;
        } else {
            EXPECT_TRUE(st) << c.name;
        }
    }
    ScriptedSink untouched;
    auto [n, st] = writeAll(untouched, {});
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(st);
}

// The write loop on a real pseudo-terminal: what the far end reads, and when.
class WriteLoopIntegrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[128] = {};
        ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        termios tio{};
        ::tcgetattr(slave_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave_, TCSANOW, &tio);
        auto port = serialx::Open(name, 115200, false, false, false, 100ms);
        ASSERT_TRUE(port) << port.error().message();
        port_ = std::move(*port);
        reader_ = std::jthread([this](std::stop_token st) {
            std::uint8_t buf[256];
            while (!st.stop_requested()) {
                pollfd p{master_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                ssize_t n = ::read(master_, buf, sizeof buf);
                if (n <= 0) continue;
                std::lock_guard lock(mu_);
                for (ssize_t i = 0; i < n; ++i) got_.push_back({buf[i], Clock::now()});
            }
        });
    }
    void TearDown() override {
        reader_ = {};
        if (port_) (void)port_->close();
        ::close(slave_);
        ::close(master_);
    }
    // Bytes read by the far end with the time each arrived.
    std::vector<std::pair<std::uint8_t, Clock::time_point>> got() {
        std::lock_guard lock(mu_);
        return got_;
    }
    bool waitBytes(std::size_t n, std::chrono::milliseconds limit = 30s) {
        auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (got().size() >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    int master_ = -1, slave_ = -1;
    std::shared_ptr<serialx::Stream> port_;
    std::mutex mu_;
    std::vector<std::pair<std::uint8_t, Clock::time_point>> got_;
    std::jthread reader_;
};

TEST_F(WriteLoopIntegrationTest, PacesCommandsOnlyAndLogsWhatWasSent) {
    linktest::LinkCore core;
    App& app = *core.app;
    auto [ctx, cancel] = base::withCancel(base::background());
    std::jthread loop([&] { app.writeLoop(ctx, port_); });
    const std::int64_t txBefore = app.sentBytes();

    const auto queued = Clock::now();
    ASSERT_TRUE(AppTestSeam::sendQueue(app).send(WriteRequest{{0x01}, 250ms, "first", true}));
    ASSERT_TRUE(
        AppTestSeam::sendQueue(app).send(WriteRequest{{}, 60s, "empty", true}));  // ignored, no pause
    ASSERT_TRUE(
        AppTestSeam::sendQueue(app).send(WriteRequest{{0x02, 0x03}, 0ms, "", true}));  // no "Sent command"
    ASSERT_TRUE(
        AppTestSeam::sendQueue(app).send(WriteRequest{{0x04}, 60s, "ntrip.rtcm", false}));  // never paced
    ASSERT_TRUE(AppTestSeam::sendQueue(app).send(WriteRequest{{0x05}, 0ms, "last", true}));
    ASSERT_TRUE(waitBytes(5));
    auto bytes = got();
    ASSERT_EQ(bytes.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(bytes[i].first, i + 1);
    // The command's delay, from before the first byte was queued: the far end's reader may take the
    // first byte late, which would shorten a gap measured between the two arrivals.
    EXPECT_GE(bytes[1].second - queued, 250ms);
    // No pause for the empty or pass-through items: theirs are long enough that no loaded machine is
    // taken for one.
    EXPECT_LT(bytes[4].second - bytes[1].second, 30s);
    EXPECT_EQ(app.sentBytes() - txBefore, 5);

    ASSERT_TRUE(core.waitLog("Sent command last"));
    const std::string log = core.processLog();
    EXPECT_NE(log.find("Sent command first\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sent command empty"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sent command ntrip.rtcm"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sent command \n"), std::string::npos) << log;
    cancel();
}

TEST_F(WriteLoopIntegrationTest, CancelDuringADelayEndsAtOnceAndLeavesTheRestQueued) {
    linktest::LinkCore core;
    App& app = *core.app;
    auto [ctx, cancel] = base::withCancel(base::background());
    std::promise<void> ended;
    std::jthread loop([&] {
        app.writeLoop(ctx, port_);
        ended.set_value();
    });
    ASSERT_TRUE(AppTestSeam::sendQueue(app).send(WriteRequest{{0x10}, 10s, "slow", true}));
    ASSERT_TRUE(AppTestSeam::sendQueue(app).send(WriteRequest{{0x11}, 0ms, "after", true}));
    ASSERT_TRUE(waitBytes(1));
    cancel();
    EXPECT_EQ(ended.get_future().wait_for(1s), std::future_status::ready);
    EXPECT_EQ(app.drainSendQueue(), 1);
    EXPECT_EQ(got().size(), 1u);
    EXPECT_NE(core.runLog().find("writeLoop exiting"), std::string::npos);
}

TEST_F(WriteLoopIntegrationTest, AFailedWriteIsLoggedAndTheLoopGoesOn) {
    linktest::LinkCore core;
    App& app = *core.app;
    auto sink = std::make_shared<ScriptedSink>();
    sink->script = {std::nullopt, 1};
    auto [ctx, cancel] = base::withCancel(base::background());
    std::jthread loop([&] { app.writeLoop(ctx, sink); });
    ASSERT_TRUE(AppTestSeam::sendQueue(app).send(WriteRequest{{0x20}, 0ms, "lost", true}));
    ASSERT_TRUE(AppTestSeam::sendQueue(app).send(WriteRequest{{0x21}, 0ms, "kept", true}));
    ASSERT_TRUE(core.waitLog("Sent command kept"));
    EXPECT_NE(core.processLog().find("Write error: device gone\n"), std::string::npos) << core.processLog();
    EXPECT_EQ(core.processLog().find("Sent command lost"), std::string::npos);
    cancel();
}

TEST(IoBytesIntegrationTest, PublishedEveryIntervalWithRatesAndTexts) {
    AppOptions options;
    options.statsInterval = 100ms;
    const auto started = std::chrono::steady_clock::now();
    linktest::LinkCore core("", options);
    App& app = *core.app;
    ASSERT_TRUE(core.waitCount("io.bytes", 2));
    // No link: the counters do not move, the rates are 0.
    auto first = core.of("io.bytes");
    EXPECT_EQ(first[1].payload["rx_rate"], 0);
    EXPECT_EQ(first[1].payload["tx_rate"], 0);
    EXPECT_EQ(first[1].payload["rx_rate_text"], "0 B");

    const std::size_t seen = first.size();
    AppTestSeam::countTraffic(app, 1536, 10);
    // The first report with a rate covers the additions; the one after it is back to 0.
    auto moved = [&](const std::vector<linktest::Event>& ev) {
        std::size_t i = 0;
        for (const auto& e : ev) {
            if (e.type != "io.bytes") continue;
            if (i++ >= seen && e.payload["rx_rate"] != 0) return true;
        }
        return false;
    };
    ASSERT_TRUE(core.waitFor(moved));
    auto all = core.of("io.bytes");
    std::size_t at = seen;
    while (all[at].payload["rx_rate"] == 0) ++at;
    ASSERT_TRUE(core.waitCount("io.bytes", at + 2));
    all = core.of("io.bytes");
    const auto& grown = all[at];
    EXPECT_EQ(grown.payload["rx"], app.receivedBytes());
    EXPECT_EQ(grown.payload["rx_text"], formatBytes(app.receivedBytes()));
    EXPECT_EQ(grown.payload["rx_rate"], 1536);
    EXPECT_EQ(grown.payload["rx_rate_text"], "1.5 KB");
    EXPECT_EQ(grown.payload["tx_rate"], 10);
    EXPECT_EQ(grown.payload["tx_rate_text"], "10 B");
    EXPECT_EQ(all[at + 1].payload["rx_rate"], 0);
    const auto keys = std::vector<std::string>{"rx", "rx_rate", "rx_rate_text", "rx_text",
                                               "tx", "tx_rate", "tx_rate_text", "tx_text"};
    std::vector<std::string> got;
    for (auto& [k, v] : grown.payload.items()) got.push_back(k);
    EXPECT_EQ(got, keys);

    // The ticker publishes its n-th report n intervals after it started at the earliest, and a report
    // arrives after it was published: a bound a loaded machine only widens. Gaps between arrivals
    // would not do, since a late report narrows the gap to the next.
    //
    // Nor is a late report allowed to pass: the n-th must be in within one and a half intervals per
    // report, plus a second for the core's start, of the same moment before the ticker started. The
    // ticker keeps to its own schedule, so a loaded machine's delays do not add up; by the 40th report
    // they have three seconds, while a ticker at half its rate is a second past the bound there.
    constexpr std::size_t kReports = 40;
    ASSERT_TRUE(core.waitCount("io.bytes", kReports, 60s));
    all = core.of("io.bytes");
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_GE(all[i].at - started, (i + 1) * 100ms) << i;
        if (i < kReports) {
            EXPECT_LT(all[i].at - started, (i + 1) * 150ms + 1s) << i;
        }
    }
}

}  // namespace
}  // namespace korvane::tui
