// links: tui
// bench-links: tui
//
// Posting to the core's daemon event loop, the way every display refresh and process-log line
// reaches it: hand over an operation and wait until the loop has run it.
//
// BM_HandoffBaseline: the same round trip through a bare mutex, condition variable and thread, the
// cheapest hand-off there is; the baseline for BM_PostAndWaitIdle.
// BM_PostAndWaitIdle: one post-and-wait on an otherwise idle loop (target: well under 1 ms); reports
// its cost as a ratio to the baseline.
// BM_EightPosters: 8 tasks post 100 operations per iteration between them; reports "in_order" = 1 when
// every poster's operations ran in the order it posted them.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "internal/tui/tui.h"

namespace {

namespace fs = std::filesystem;

// One running core for the whole run, in a scratch working directory (it reads and saves app.json).
class Core {
  public:
    Core() {
        std::string tmpl = (fs::temp_directory_path() / "korvane-bench-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        old_ = fs::current_path();
        fs::current_path(dir_);
        app_ = korvane::tui::NewApp();
        loop_ = std::jthread([this] { (void)app_->RunDaemon(); });
        app_->queueUpdate([] {});  // the loop runs
    }
    ~Core() {
        app_->StopDaemon();
        loop_.join();
        fs::current_path(old_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    korvane::tui::App& app() { return *app_; }

  private:
    fs::path dir_, old_;
    std::unique_ptr<korvane::tui::App> app_;
    std::jthread loop_;
};

Core& core() {
    static Core c;
    return c;
}

double baselineNs = 0;

// A minimal executor: one thread, one queue, the poster waits for its item.
class BareLoop {
  public:
    BareLoop()
        : thread_([this](std::stop_token st) {
              std::unique_lock lock(mu_);
              while (true) {
                  cv_.wait(lock, [&] { return !items_.empty() || st.stop_requested(); });
                  if (st.stop_requested()) return;
                  auto fn = std::move(items_.front());
                  items_.pop_front();
                  fn();
              }
          }) {}
    ~BareLoop() {
        std::lock_guard lock(mu_);
        thread_.request_stop();
        cv_.notify_all();
    }
    void postAndWait() {
        std::mutex m;
        std::condition_variable done;
        bool ran = false;
        {
            std::lock_guard lock(mu_);
            items_.push_back([&] {
                std::lock_guard l(m);
                ran = true;
                done.notify_one();
            });
        }
        cv_.notify_one();
        std::unique_lock l(m);
        done.wait(l, [&] { return ran; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> items_;
    std::jthread thread_;
};

void BM_HandoffBaseline(benchmark::State& state) {
    BareLoop loop;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) loop.postAndWait();
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    baselineNs = ns / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HandoffBaseline)->UseRealTime();

void BM_PostAndWaitIdle(benchmark::State& state) {
    auto& app = core().app();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) app.queueUpdate([] {});
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
              static_cast<double>(state.iterations());
    state.counters["us_per_post"] = ns / 1000;
    if (baselineNs > 0) state.counters["vs_baseline"] = ns / baselineNs;
}
BENCHMARK(BM_PostAndWaitIdle)->UseRealTime();

// Last sequence number seen per poster, touched only on the loop.
std::map<int, long> lastSeen;
std::atomic<bool> outOfOrder{false};

void BM_EightPosters(benchmark::State& state) {
    auto& app = core().app();
    const int poster = state.thread_index();
    const int perIteration = 100 / state.threads() + (poster < 100 % state.threads() ? 1 : 0);
    if (poster == 0) {
        app.queueUpdate([] {
            lastSeen.clear();
            outOfOrder = false;
        });
    }
    long seq = 0;
    for (auto _ : state) {
        for (int i = 0; i < perIteration; ++i) {
            long mine = ++seq;
            app.queueUpdate([poster, mine] {
                auto [it, fresh] = lastSeen.try_emplace(poster, mine);
                if (!fresh) {
                    if (it->second >= mine) outOfOrder = true;
                    it->second = mine;
                }
            });
        }
    }
    if (poster == 0) state.counters["in_order"] = outOfOrder ? 0 : 1;
    state.SetItemsProcessed(state.iterations() * perIteration);
}
BENCHMARK(BM_EightPosters)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
