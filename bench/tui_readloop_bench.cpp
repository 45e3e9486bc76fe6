// bench-links: tui simreceiver uibridge platform
//
// The receiver read loop as a whole: every byte through the four framers, frame and line events
// published through the core's real bridge server, NMEA position rules and data-view hand-offs to
// the daemon event loop.
//
// BM_ReadLoopThroughput/clients:1: a loopback TCP peer writes a mixed receiver capture (NMEA epoch,
// MSM7, ZOD and u-blox NAV-PVT) as fast as the loop takes it, and one authenticated bridge client
// reads every event line. Each 256 KiB block counts as done when the loop has read it and the client
// has received every event the core published for it, so nothing piles up and the rate is the
// sustained one. Reports "x_921600_baud", that rate as a ratio to a 921,600 baud serial line
// (92,160 bytes/s; goal: at least 60), "cpu_us_per_kib", the read task's CPU time per 1 KiB chunk,
// "core_cpu_us_per_kib", that of all the core's threads (bridge writer and daemon loop included; the
// bench's own peer and client left out), "events_per_kib", and "events_dropped", the events the
// client did not get (0 when it kept up).
// BM_ReadLoopThroughput/clients:0, /clients:4, /clients:16: the same with the server running and
// no client connected, or with 4 or 16 such clients (each block done when every client has every
// event). "events_dropped" is then the sum over the clients, and "core_cpu_us_per_kib_per_client"
// the core's CPU time per KiB above that of no client, divided by the number of clients: the cost
// of one more client.
// BM_ReadLoopFlood/clients:1, 4, 16: the same flood without that wait: the peer writes the next block
// as soon as the loop has read the last, as a receiver does, which never waits for the bridge's
// clients. A client a full queue behind loses the newest lines by design; "events_dropped" counts
// them, summed over the clients, once nothing more arrives.
// BM_ReadLoopPacedSixtyTimes/clients:1, 4, 16: the receiver at 60 times the line rate (paced, not
// as fast as the loop takes it) to clients that read everything; "events_dropped" should be 0, and
// "x_921600_baud" is the rate the loop achieved (from the first write to the last byte read): below
// 60 when the pacing or the loop fell behind.
// BM_PollReplyBurst: 20 message-rate replies of a msg_bulk_poll batch in one read; each posts to
// the daemon event loop and waits. Reports "longest_block_ms": how long the loop was held by the burst.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/rtcm/test_frame_writer.h"
#include "internal/serialx/tcpx.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_test_seam.h"
#include "internal/uibridge/startup.h"
#include "internal/uibridge/test_peer.h"
#include "tests/sim/sim.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr double kLineRate = 921600.0 / 10;  // bytes per second of an 8N1 line
constexpr std::string_view kToken = "bench-token-0123456789abcdef0123456789";

// A free loopback port for the bridge server (the core reports its address only on stdout).
int freePort() {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(l);
    return ntohs(a.sin_port);
}

double cpuOf(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double threadCpuSeconds(pthread_t t) {
    clockid_t id;
    pthread_getcpuclockid(t, &id);
    return cpuOf(id);
}

// An authenticated bridge client that reads and counts event lines on its own thread.
class BridgeReader {
  public:
    explicit BridgeReader(const std::string& addr) : peer_(korvane::uibridge::testing::TestPeer::dial(addr)) {
        if (!peer_ || !peer_->authenticate(kToken)
                           .value("payload", nlohmann::json::object())
                           .value("authenticated", false)) {
            peer_.reset();
            return;
        }
        thread_ = std::thread([this] {
            char buf[64 * 1024];
            auto& conn = peer_->conn();
            conn.setReadDeadline(korvane::platform::kNoDeadline);
            for (;;) {
                auto n = conn.read(buf, sizeof buf);
                if (!n || *n == 0) return;
                std::int64_t lines = 0;
                for (std::size_t i = 0; i < *n; ++i) lines += buf[i] == '\n';
                lines_.fetch_add(lines);
            }
        });
    }
    ~BridgeReader() {
        if (!peer_) return;
        peer_->conn().close();
        thread_.join();
    }
    bool ok() const { return peer_ != nullptr; }
    std::int64_t lines() const { return lines_.load(); }
    double cpuSeconds() { return threadCpuSeconds(thread_.native_handle()); }

  private:
    std::unique_ptr<korvane::uibridge::testing::TestPeer> peer_;
    std::atomic<std::int64_t> lines_{0};
    std::thread thread_;
};

// One core with a read loop on a loopback TCP link, for the whole run.
class Rig {
  public:
    Rig() {
        std::string tmpl = (fs::temp_directory_path() / "korvane-readbench-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        old_ = fs::current_path();
        fs::current_path(dir_);
        // The core starts its bridge server when it finds a token; it takes both variables.
        bridgeAddr_ = "127.0.0.1:" + std::to_string(freePort());
        ::setenv(korvane::uibridge::kTokenVariable, std::string(kToken).c_str(), 1);
        ::setenv(korvane::uibridge::kAddrVariable, bridgeAddr_.c_str(), 1);
        app_ = korvane::tui::NewApp();
        ::unsetenv(korvane::uibridge::kAddrVariable);
        loop_ = std::jthread([this] { (void)app_->RunDaemon(); });
        app_->queueUpdate([] {});

        int l = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(l, 1);
        socklen_t len = sizeof a;
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        auto conn = korvane::serialx::DialTCP("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 2s);
        peer_ = ::accept(l, nullptr, nullptr);
        ::close(l);
        stream_ = std::shared_ptr<korvane::serialx::Stream>(std::move(*conn));
        auto wc = korvane::base::withCancel(korvane::base::background());
        cancel_ = wc.cancel;
        reader_ = std::jthread([this, ctx = wc.ctx] { app_->readLoop(ctx, stream_); });
    }
    ~Rig() {
        cancel_();
        (void)stream_->close();
        reader_.join();
        ::close(peer_);
        app_->StopDaemon();
        loop_.join();
        fs::current_path(old_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    korvane::tui::App& app() { return *app_; }
    const std::string& bridgeAddr() const { return bridgeAddr_; }
    std::int64_t published() const { return app_->publishedEvents(); }
    // Counts command.ok events from here on. A sink gets every event as a JSON tree, which the
    // worker does not build for its bridge: the throughput runs go without one.
    void countOks() {
        app_->setEventSink([this](std::string_view type, const nlohmann::json&) {
            if (type != "command.ok") return;
            std::lock_guard lock(mu_);
            ++oks_;
            cv_.notify_all();
        });
    }
    void write(const Bytes& b) {
        std::size_t off = 0;
        while (off < b.size()) {
            ssize_t n = ::send(peer_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    void waitRead(std::int64_t total) const {
        // Polls with short sleeps: a spinning waiter would take a core from the threads measured.
        while (app_->receivedBytes() < total) std::this_thread::sleep_for(20us);
    }
    // CPU time of the read task so far.
    double readerCpuSeconds() { return threadCpuSeconds(reader_.native_handle()); }
    void waitOks(int n) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return oks_ >= n; });
    }
    int oks() {
        std::lock_guard lock(mu_);
        return oks_;
    }

  private:
    fs::path dir_, old_;
    std::string bridgeAddr_;
    std::unique_ptr<korvane::tui::App> app_;
    std::jthread loop_;
    int peer_ = -1;
    std::shared_ptr<korvane::serialx::Stream> stream_;
    korvane::base::CancelFunc cancel_;
    std::jthread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    int oks_ = 0;
};

Rig& rig() {
    static Rig r;
    return r;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One receiver epoch: GGA, RMC, GSA, GST, three GSV, an MSM7 of 12 satellites on 2 signals, the
// receiver's ZOD NAV-PVT and a u-blox NAV-PVT.
Bytes epoch() {
    Bytes out;
    auto add = [&](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
    add(text(korvane::sim::nmeaSentence(
        "GNGGA,032146.20,3541.36925,N,13941.50238,E,4,28,0.58,38.90,M,39.41,M,1.2,0012")));
    add(text(korvane::sim::nmeaSentence("GNRMC,032146.20,A,3541.36925,N,13941.50238,E,0.5,0.0,170524,,,R")));
    add(text(korvane::sim::nmeaSentence("GNGSA,A,3,03,17,22,09,,,,,,,,,1.10,0.58,0.93")));
    add(text(korvane::sim::nmeaSentence("GNGST,032146.20,0.92,0.012,0.009,47.3,0.010,0.011,0.019")));
    for (int i = 1; i <= 3; ++i) {
        add(text(korvane::sim::nmeaSentence("GPGSV,3," + std::to_string(i) +
                                            ",12,03,07,344,45,17,20,100,41,22,40,200,38,09,55,010,47,1")));
    }
    korvane::rtcm::testing::MsmFields m;
    m.type = 1077;
    for (int s = 1; s <= 12; ++s) m.sats.push_back({.id = s * 2});
    m.signals = {2, 15};
    m.cellMask.assign(24, true);
    for (int c = 0; c < 24; ++c) m.cells.push_back({.cnr = 40 * 16});
    add(korvane::sim::rtcmFrame(korvane::rtcm::testing::msmWriter(m).bytes()));
    add(korvane::sim::zodFrame(0x01, 0xC2, Bytes(77, 0)));
    Bytes ubx = korvane::sim::zodFrame(0x01, 0x07, Bytes(92, 0));
    ubx[0] = 0xB5;
    ubx[1] = 0x62;
    add(ubx);
    return out;
}

// CPU time of the core's own threads: the process's without this bench's thread (the receiver peer
// writing, the waiting) and without the bridge client's.
double coreCpuSeconds(const std::vector<std::unique_ptr<BridgeReader>>& clients) {
    double t = cpuOf(CLOCK_PROCESS_CPUTIME_ID) - cpuOf(CLOCK_THREAD_CPUTIME_ID);
    for (const auto& c : clients) t -= c->cpuSeconds();
    return t;
}

// As many bridge clients as the benchmark's argument asks for; false (the benchmark skipped) when
// one cannot authenticate.
bool connectClients(benchmark::State& state, Rig& r, std::vector<std::unique_ptr<BridgeReader>>& clients) {
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        auto& client = clients.emplace_back(std::make_unique<BridgeReader>(r.bridgeAddr()));
        if (!client->ok()) {
            state.SkipWithError("bridge client could not authenticate");
            return false;
        }
    }
    return true;
}

// Receiver epochs repeated until at least `bytes` long.
Bytes epochs(std::size_t bytes) {
    const Bytes one = epoch();
    Bytes out;
    while (out.size() < bytes) out.insert(out.end(), one.begin(), one.end());
    return out;
}

// Where counting starts: once the handshake's events and anything before them have settled, the
// core's count of published events and each client's count of lines.
struct Baseline {
    std::int64_t published = 0;
    std::vector<std::int64_t> lines;
};
Baseline settledBaseline(Rig& r, const std::vector<std::unique_ptr<BridgeReader>>& clients) {
    std::this_thread::sleep_for(200ms);
    Baseline b{r.published(), {}};
    for (const auto& c : clients) b.lines.push_back(c->lines());
    return b;
}

// The core's CPU time per KiB without a client, from the clients:0 run, for the per-client cost.
double noClientCoreCpuPerKib = 0;

void BM_ReadLoopThroughput(benchmark::State& state) {
    auto& r = rig();
    std::vector<std::unique_ptr<BridgeReader>> clients;
    if (!connectClients(state, r, clients)) return;
    const auto receivedLines = [&] {
        std::int64_t least = std::numeric_limits<std::int64_t>::max(), all = 0;
        for (const auto& c : clients) {
            least = std::min(least, c->lines());
            all += c->lines();
        }
        return std::pair(least, all);
    };
    const Bytes block = epochs(256 * 1024);
    // The client's count and the core's count of published events move together from here on.
    const auto [published0, lines0] = settledBaseline(r, clients);
    const std::int64_t allLines0 = receivedLines().second;
    const auto leastGot = [&] {
        std::int64_t least = std::numeric_limits<std::int64_t>::max();
        for (std::size_t i = 0; i < clients.size(); ++i)
            least = std::min(least, clients[i]->lines() - lines0[i]);
        return least;
    };
    std::int64_t written = r.app().receivedBytes();
    const std::int64_t start = written;
    const double cpu0 = r.readerCpuSeconds();
    const double core0 = coreCpuSeconds(clients);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        r.write(block);
        written += static_cast<std::int64_t>(block.size());
        r.waitRead(written);
        if (clients.empty()) continue;
        // Done when every client has every event published so far, or nothing came for 20 ms
        // (then the difference was dropped: a client that falls behind by a full queue loses
        // lines, by design).
        std::int64_t last = -1;
        auto quiet = std::chrono::steady_clock::now();
        for (;;) {
            const std::int64_t got = leastGot();
            if (got >= r.published() - published0) break;
            const auto now = std::chrono::steady_clock::now();
            if (got != last) {
                last = got;
                quiet = now;
            } else if (now - quiet > 20ms) {
                break;
            }
            std::this_thread::sleep_for(20us);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double bytes = static_cast<double>(written - start);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["x_921600_baud"] = bytes / seconds / kLineRate;
    state.counters["cpu_us_per_kib"] = (r.readerCpuSeconds() - cpu0) * 1e6 / (bytes / 1024);
    const double corePerKib = (coreCpuSeconds(clients) - core0) * 1e6 / (bytes / 1024);
    state.counters["core_cpu_us_per_kib"] = corePerKib;
    const std::int64_t events = r.published() - published0;
    state.counters["events_per_kib"] = static_cast<double>(events) / (bytes / 1024);
    if (clients.empty()) {
        noClientCoreCpuPerKib = corePerKib;
        return;
    }
    const auto n = static_cast<std::int64_t>(clients.size());
    state.counters["events_dropped"] = static_cast<double>(events * n - (receivedLines().second - allLines0));
    if (noClientCoreCpuPerKib > 0) {
        state.counters["core_cpu_us_per_kib_per_client"] =
            (corePerKib - noClientCoreCpuPerKib) / static_cast<double>(n);
    }
}
BENCHMARK(BM_ReadLoopThroughput)
    ->ArgName("clients")
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// Waits until every client has every event published since published0, or nothing more comes for
// 300 ms (the core publishes status events of its own now and then: they count on both sides).
// Returns the events published and those the clients did not get, summed over the clients.
std::pair<std::int64_t, std::int64_t> settle(Rig& r,
                                             const std::vector<std::unique_ptr<BridgeReader>>& clients,
                                             std::int64_t published0,
                                             const std::vector<std::int64_t>& lines0) {
    const auto n = static_cast<std::int64_t>(clients.size());
    std::int64_t events = 0, got = 0, last = -1;
    for (auto quiet = std::chrono::steady_clock::now();;) {
        events = r.published() - published0;
        got = 0;
        for (std::size_t i = 0; i < clients.size(); ++i) got += clients[i]->lines() - lines0[i];
        if (got >= events * n) break;
        if (got != last) {
            last = got;
            quiet = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quiet > 300ms) {
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    return {events, events * n - got};
}

// As fast as the loop reads, without waiting for the clients after each block.
void BM_ReadLoopFlood(benchmark::State& state) {
    auto& r = rig();
    std::vector<std::unique_ptr<BridgeReader>> clients;
    if (!connectClients(state, r, clients)) return;
    const Bytes block = epochs(256 * 1024);
    const auto [published0, lines0] = settledBaseline(r, clients);
    std::int64_t written = r.app().receivedBytes();
    const std::int64_t start = written;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        r.write(block);
        written += static_cast<std::int64_t>(block.size());
        r.waitRead(written);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double bytes = static_cast<double>(written - start);
    const auto [events, dropped] = settle(r, clients, published0, lines0);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["x_921600_baud"] = bytes / seconds / kLineRate;
    state.counters["events"] = static_cast<double>(events);
    state.counters["events_dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_ReadLoopFlood)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// The receiver's bytes at 60 times the line rate, as ten fast receivers would send them (8 KiB
// every 1.48 ms), for 3 s, to 1, 4 or 16 clients that read everything: the events a client lost
// ("events_dropped", goal 0) and the core's CPU time per KiB.
void BM_ReadLoopPacedSixtyTimes(benchmark::State& state) {
    auto& r = rig();
    std::vector<std::unique_ptr<BridgeReader>> clients;
    if (!connectClients(state, r, clients)) return;
    constexpr std::size_t kPiece = 8 * 1024;
    constexpr double kRate = 60 * kLineRate;
    Bytes stream = epochs(static_cast<std::size_t>(3 * kRate));
    stream.resize(stream.size() / kPiece * kPiece);
    const auto [published0, lines0] = settledBaseline(r, clients);
    std::int64_t written = r.app().receivedBytes();
    const double core0 = coreCpuSeconds(clients);
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t off = 0; off < stream.size(); off += kPiece) {
            std::this_thread::sleep_until(
                t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(static_cast<double>(off) / kRate)));
            r.write(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(off),
                          stream.begin() + static_cast<std::ptrdiff_t>(off + kPiece)));
        }
        written += static_cast<std::int64_t>(stream.size());
        r.waitRead(written);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const auto [events, dropped] = settle(r, clients, published0, lines0);
    const double kib = static_cast<double>(stream.size()) * static_cast<double>(state.iterations()) / 1024;
    state.counters["x_921600_baud"] = kib * 1024 / seconds / kLineRate;
    state.counters["seconds"] = seconds / static_cast<double>(state.iterations());
    state.counters["core_cpu_us_per_kib"] = (coreCpuSeconds(clients) - core0) * 1e6 / kib;
    state.counters["events"] = static_cast<double>(events);
    state.counters["events_dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_ReadLoopPacedSixtyTimes)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PollReplyBurst(benchmark::State& state) {
    auto& r = rig();
    r.countOks();
    double longest = 0;
    for (auto _ : state) {
        std::deque<std::uint16_t> ids;
        Bytes burst;
        for (std::uint16_t i = 0; i < 20; ++i) {
            const std::uint16_t id = static_cast<std::uint16_t>(0xF000 + i);
            ids.push_back(id);
            auto f = korvane::sim::zodFrame(0x06, 0x01, {0xF0, static_cast<std::uint8_t>(i), 1});
            burst.insert(burst.end(), f.begin(), f.end());
        }
        korvane::tui::AppTestSeam::openBatch(r.app(), "msg_bulk_poll", 20, {0x0601}, ids);
        const int before = r.oks();
        const auto t0 = std::chrono::steady_clock::now();
        r.write(burst);
        r.waitOks(before + 1);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        longest = std::max(longest, ms);
        state.SetIterationTime(ms / 1000);
    }
    state.counters["longest_block_ms"] = longest;
}
BENCHMARK(BM_PollReplyBurst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
