// links: uibridge platform
// bench-links: uibridge platform
//
// Publishing bridge events to three authenticated clients, one of which never reads.
//
// BM_PublishBaseline: Publish with no client at all (encoding only), the baseline for
// BM_PublishThreeClientsOneStalled, which reports its cost per event as a ratio to it.
// BM_PacedTenThousandPerSecond: 10,000 events/s for three seconds; reports the share of events
// the two reading clients received (should be 1), whether the stalled one was dropped, and the
// cost of Publish in the last second against the first (flat: about 1).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "internal/platform/socket.h"
#include "internal/uibridge/server.h"
#include "internal/uibridge/test_peer.h"

namespace {

using namespace std::chrono_literals;
using korvane::uibridge::testing::TestPeer;

constexpr std::string_view kToken = "bench-token-0123456789abcdef0123456789";

// A client that reads and counts lines on its own thread.
class CountingReader {
  public:
    explicit CountingReader(std::unique_ptr<TestPeer> p) : peer_(std::move(p)) {
        thread_ = std::thread([this] {
            char buf[64 * 1024];
            auto& conn = peer_->conn();
            conn.setReadDeadline(korvane::platform::kNoDeadline);
            for (;;) {
                auto n = conn.read(buf, sizeof buf);
                if (!n || *n == 0) return;
                std::size_t lines = 0;
                for (std::size_t i = 0; i < *n; ++i) lines += buf[i] == '\n';
                count_.fetch_add(lines);
            }
        });
    }
    ~CountingReader() {
        peer_->conn().close();
        thread_.join();
    }
    std::size_t count() const { return count_.load(); }

  private:
    std::unique_ptr<TestPeer> peer_;
    std::atomic<std::size_t> count_{0};
    std::thread thread_;
};

struct Setup {
    std::unique_ptr<korvane::uibridge::Server> server;
    std::vector<std::unique_ptr<CountingReader>> readers;
    std::unique_ptr<TestPeer> stalled;

    explicit Setup(bool withClients) {
        server = korvane::uibridge::NewServer("127.0.0.1:0", std::string(kToken));
        if (!server->Start()) return;
        if (!withClients) return;
        for (int i = 0; i < 2; ++i) {
            auto p = TestPeer::dial(server->Addr());
            p->authenticate(kToken);
            readers.push_back(std::make_unique<CountingReader>(std::move(p)));
        }
        stalled = TestPeer::dial(server->Addr());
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

nlohmann::json payload(std::int64_t seq, std::size_t pad) {
    return {{"line", std::string(pad, 'x')}, {"seq", seq}};
}

double g_baselineNs = 0;

void BM_PublishBaseline(benchmark::State& state) {
    Setup s(false);
    std::int64_t seq = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) s.server->Publish("log.append", payload(seq++, 100));
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    g_baselineNs = ns / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishBaseline);

void BM_PublishThreeClientsOneStalled(benchmark::State& state) {
    Setup s(true);
    std::int64_t seq = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) s.server->Publish("log.append", payload(seq++, 100));
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(state.iterations());
    if (g_baselineNs > 0)
        state.counters["cost_vs_baseline"] = ns / static_cast<double>(state.iterations()) / g_baselineNs;
}
BENCHMARK(BM_PublishThreeClientsOneStalled);

void BM_PacedTenThousandPerSecond(benchmark::State& state) {
    constexpr int kRate = 10'000, kSeconds = 3;
    constexpr std::size_t kPad = 1024;  // enough bytes to fill the stalled client's buffers in time
    for (auto _ : state) {
        Setup s(true);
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
