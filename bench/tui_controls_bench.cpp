// bench-links: tui
//
// The interactive run's costs.
//
// BM_FullRedraw200x60: one full drawing of the core's widget tree (main page) on a 200 by 60
// simulated screen; reports cells drawn per second.
// BM_ButtonDuringLogBurst: 10,000 process-log lines go through Write (each waits for the event loop,
// as every log line does) while the driver clicks a button through the screen's input path, pausing
// 0.2 ms after each click. Reports the delay from the click to the button's action running (click_p50_us,
// click_p99_us), the same for a plain post to the loop made at the same moments (post_p50_us,
// post_p99_us, the daemon-post baseline), their ratio at p50, and log lines per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "internal/base/textlog.h"
#include "internal/termui/screen.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_test_seam.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct ScratchDir {
    fs::path dir, old;
    ScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "korvane-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        old = fs::current_path();
        fs::current_path(dir);
    }
    ~ScratchDir() {
        fs::current_path(old);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_FullRedraw200x60(benchmark::State& state) {
    ScratchDir scratch;
    auto app = korvane::tui::NewApp();
    korvane::termui::Screen screen(200, 60);
    (void)screen.init("UTF-8");
    for (auto _ : state) {
        screen.clear({});
        korvane::tui::AppTestSeam::view(*app).pages->setRect({0, 0, 200, 60});
        korvane::tui::AppTestSeam::view(*app).pages->draw(screen);
        benchmark::DoNotOptimize(screen.cell(199, 59));
    }
    state.counters["cells_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 200 * 60, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullRedraw200x60)->Unit(benchmark::kMicrosecond);

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_ButtonDuringLogBurst(benchmark::State& state) {
    constexpr int kLines = 10000;
    for (auto _ : state) {
        ScratchDir scratch;
        auto app = korvane::tui::NewApp();
        auto owned = std::make_unique<korvane::termui::Screen>(200, 60);
        auto* screen = owned.get();
        std::promise<void> ended;
        std::jthread run([&, s = std::move(owned)]() mutable {
            (void)app->Run(std::move(s));
            ended.set_value();
        });
        app->queueUpdate([] {});
        std::atomic<Clock::time_point> pressedAt{};
        std::vector<double> clickUs, postUs;
        korvane::tui::AppTestSeam::view(*app).logBtn->setSelectedFunc([&] {
            clickUs.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - pressedAt.load()).count());
        });
        korvane::termui::Rect r;
        app->queueUpdate([&] { r = korvane::tui::AppTestSeam::view(*app).logBtn->rect(); });

        std::atomic<bool> done{false};
        std::jthread driver([&] {
            while (!done.load()) {
                pressedAt.store(Clock::now());
                screen->injectClick(r.x + r.width / 2, r.y);
                auto t0 = Clock::now();
                app->queueUpdate([&] {
                    postUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                });
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        auto start = Clock::now();
        for (int i = 0; i < kLines; ++i) {
            korvane::base::plogf("burst line {} of the log view with some text to wrap", i);
        }
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        done.store(true);
        driver.join();
        app->queueUpdate([&] { app->widgetApp().stop(); });
        ended.get_future().wait();
        run.join();

        state.counters["lines_per_s"] = kLines / secs;
        state.counters["click_p50_us"] = percentile(clickUs, 0.5);
        state.counters["click_p99_us"] = percentile(clickUs, 0.99);
        state.counters["post_p50_us"] = percentile(postUs, 0.5);
        state.counters["post_p99_us"] = percentile(postUs, 0.99);
        double base = percentile(postUs, 0.5);
        state.counters["click_vs_post_p50"] = base > 0 ? percentile(clickUs, 0.5) / base : 0;
        state.counters["clicks"] = static_cast<double>(clickUs.size());
    }
}
BENCHMARK(BM_ButtonDuringLogBurst)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
