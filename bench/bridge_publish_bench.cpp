// links: uibridge platform
// bench-links: uibridge platform
//
// Publishing bridge events to authenticated clients, one of which may never read.
//
// BM_PublishNoClient: Publish with no client connected; nothing is encoded.
// BM_PublishOneReader: Publish (encoding included) to one client that reads everything, as fast
// as it goes: the baseline for the per-event cost below.
// BM_PublishThreeClientsOneStalled/stalled:0 and /stalled:1: 1,000 events/s of 1 KiB each to two
// reading clients, with and without a third client that never reads. 500 events per run, below the
// 512 lines a client's queue holds: the stalled client's socket buffers fill and its writer waits,
// but no line is dropped for it yet, so this times Publish and delivery while a writer is stuck,
// not the drop path. Reports the cost of Publish per event ("publish_ns", and "cost_vs_baseline"
// against BM_PublishOneReader), the readers' latency from Publish to the line's arrival ("p50_us",
// "p99_us"), and, in the stalled run, "p99_vs_no_stall": its p99 against the run without.
// BM_PacedTenThousandPerSecond: 10,000 events/s for three seconds; reports the share of events
// the two reading clients received (should be 1), whether the stalled one was dropped, and the
// cost of Publish in the last second against the first (flat: about 1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/socket.h"
#include "internal/uibridge/server.h"
#include "internal/uibridge/test_peer.h"

namespace {

using namespace std::chrono_literals;
using korvane::uibridge::testing::TestPeer;

constexpr std::string_view kToken = "bench-token-0123456789abcdef0123456789";

using Clock = std::chrono::steady_clock;

// A client that reads and counts lines on its own thread. When asked to, it also notes when each
// line arrived, by the "seq" number the line carries (payloads put it last, see payload()).
class CountingReader {
  public:
    explicit CountingReader(std::unique_ptr<TestPeer> p, std::size_t trackSeqs = 0)
        : peer_(std::move(p)), arrival_(trackSeqs) {
        thread_ = std::thread([this] {
            char buf[64 * 1024];
            std::string partial;
            auto& conn = peer_->conn();
            conn.setReadDeadline(korvane::platform::kNoDeadline);
            for (;;) {
                auto n = conn.read(buf, sizeof buf);
                if (!n || *n == 0) return;
                const auto now = Clock::now();
                std::size_t lines = 0;
                for (std::size_t i = 0; i < *n; ++i) {
                    if (buf[i] != '\n') {
                        if (!arrival_.empty()) partial.push_back(buf[i]);
                        continue;
                    }
                    ++lines;
                    if (arrival_.empty()) continue;
                    if (auto at = partial.rfind("\"seq\":"); at != std::string::npos) {
                        const long seq = std::strtol(partial.c_str() + at + 6, nullptr, 10);
                        if (seq >= 0 && static_cast<std::size_t>(seq) < arrival_.size()) arrival_[seq] = now;
                    }
                    partial.clear();
                }
                count_.fetch_add(lines);
            }
        });
    }
    ~CountingReader() {
        peer_->conn().close();
        thread_.join();
    }
    std::size_t count() const { return count_.load(); }
    // Arrival times by seq; read only after count() says every line came.
    const std::vector<Clock::time_point>& arrivals() const { return arrival_; }

  private:
    std::unique_ptr<TestPeer> peer_;
    std::atomic<std::size_t> count_{0};
    std::vector<Clock::time_point> arrival_;
    std::thread thread_;
};

struct Setup {
    std::unique_ptr<korvane::uibridge::Server> server;
    std::vector<std::unique_ptr<CountingReader>> readers;
    std::unique_ptr<TestPeer> stalled;

    // `readers` reading clients, plus one that never reads when `withStalled`; `smallWindow` gives
    // that one a small receive buffer, so that the server's writer for it is stuck early.
    explicit Setup(int nReaders, bool withStalled = true, std::size_t trackSeqs = 0,
                   bool smallWindow = false) {
        server = korvane::uibridge::NewServer("127.0.0.1:0", std::string(kToken));
        if (!server->Start()) return;
        for (int i = 0; i < nReaders; ++i) {
            auto p = TestPeer::dial(server->Addr());
            p->authenticate(kToken);
            readers.push_back(std::make_unique<CountingReader>(std::move(p), trackSeqs));
        }
        if (!withStalled) return;
        stalled = TestPeer::dial(server->Addr());
        if (smallWindow) (void)stalled->conn().setReadBuffer(4096);
        stalled->authenticate(kToken);
    }
    // Waits until every reader has `n` lines or nothing arrives for a while.
    bool delivered(std::size_t n) {
        auto until = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < until) {
            bool all = true;
            for (auto& r : readers) all = all && r->count() >= n;
            if (all) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
};

// Keys are written in byte order, so "seq" comes last.
nlohmann::json payload(std::int64_t seq, std::size_t pad) {
    return {{"line", std::string(pad, 'x')}, {"seq", seq}};
}

double g_baselineNs = 0;
double g_p99NoStallUs = 0;

void BM_PublishNoClient(benchmark::State& state) {
    Setup s(0, false);
    std::int64_t seq = 0;
    for (auto _ : state) s.server->Publish("log.append", payload(seq++, 100));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishNoClient);

void BM_PublishOneReader(benchmark::State& state) {
    Setup s(1, false);
    std::int64_t seq = 0;
    const auto start = Clock::now();
    for (auto _ : state) s.server->Publish("log.append", payload(seq++, 100));
    const auto ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    g_baselineNs = ns / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishOneReader);

void BM_PublishThreeClientsOneStalled(benchmark::State& state) {
    constexpr int kRate = 1'000, kEvents = 500;  // below the 512 lines of a client's queue
    constexpr std::size_t kPad = 1024;
    const bool withStalled = state.range(0) != 0;
    std::vector<double> latenciesUs;
    double publishNs = 0;
    for (auto _ : state) {
        Setup s(2, withStalled, kEvents, true);
        std::vector<Clock::time_point> sent(kEvents);
        auto next = Clock::now();
        for (int i = 0; i < kEvents; ++i) {
            std::this_thread::sleep_until(next);
            next += std::chrono::microseconds(1'000'000 / kRate);
            auto p = payload(i, kPad);
            sent[i] = Clock::now();
            s.server->Publish("log.append", p);
            publishNs += std::chrono::duration<double, std::nano>(Clock::now() - sent[i]).count();
        }
        if (!s.delivered(kEvents)) {
            state.SkipWithError("a reading client missed events");
            return;
        }
        for (auto& r : s.readers) {
            for (int i = 0; i < kEvents; ++i) {
                latenciesUs.push_back(
                    std::chrono::duration<double, std::micro>(r->arrivals()[i] - sent[i]).count());
            }
        }
    }
    std::sort(latenciesUs.begin(), latenciesUs.end());
    auto pct = [&](double q) { return latenciesUs[static_cast<std::size_t>(q * (latenciesUs.size() - 1))]; };
    const double events = static_cast<double>(state.iterations()) * kEvents;
    state.counters["publish_ns"] = publishNs / events;
    if (g_baselineNs > 0) state.counters["cost_vs_baseline"] = publishNs / events / g_baselineNs;
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    if (!withStalled) g_p99NoStallUs = pct(0.99);
    if (withStalled && g_p99NoStallUs > 0) state.counters["p99_vs_no_stall"] = pct(0.99) / g_p99NoStallUs;
}
BENCHMARK(BM_PublishThreeClientsOneStalled)
    ->ArgName("stalled")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PacedTenThousandPerSecond(benchmark::State& state) {
    constexpr int kRate = 10'000, kSeconds = 3;
    constexpr std::size_t kPad = 1024;  // enough bytes to fill the stalled client's buffers in time
    for (auto _ : state) {
        Setup s(2);
        const std::size_t before = s.readers[0]->count();
        std::int64_t seq = 0;
        double firstSecondNs = 0, lastSecondNs = 0;
        auto next = std::chrono::steady_clock::now();
        for (int sec = 0; sec < kSeconds; ++sec) {
            double spent = 0;
            for (int i = 0; i < kRate; ++i) {
                std::this_thread::sleep_until(next);
                next += std::chrono::microseconds(1'000'000 / kRate);
                auto p = payload(seq++, kPad);
                auto t0 = std::chrono::steady_clock::now();
                s.server->Publish("log.append", p);
                spent +=
                    std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
            }
            if (sec == 0) firstSecondNs = spent;
            if (sec == kSeconds - 1) lastSecondNs = spent;
        }
        const std::size_t total = before + static_cast<std::size_t>(kRate) * kSeconds;
        s.delivered(total);
        double share = 1;
        for (auto& r : s.readers) {
            share = std::min(share, static_cast<double>(r->count() - before) / (kRate * kSeconds));
        }
        state.counters["reader_share"] = share;
        state.counters["stalled_dropped"] = s.stalled->closedWithin(3s) ? 1 : 0;
        state.counters["last_vs_first_second"] = firstSecondNs > 0 ? lastSecondNs / firstSecondNs : 0;
        state.counters["publish_ns"] = (firstSecondNs + lastSecondNs) / (2.0 * kRate);
    }
}
BENCHMARK(BM_PacedTenThousandPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
