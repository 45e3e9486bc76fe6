// The desktop engine runtime's two hot paths.
//
// Feeding: receiver bytes at 921,600 baud reach the desktop as about 1,000 events a second of 92
// bytes (184 hex digits). Each goes through the bound object's relay: hex decoding into a block
// that the queue then owns (moved, not copied again), the runtime's queue, the polling task and the
// engine's feed. Measured with the correction event, which only feeds, as a ratio to line rate,
// with the heap allocations per event.
//
// One tick: a full engine table of 81 satellites x 3 signals through the binding's conversion, the
// three payload builders and the bridge encoding of the three prtk_publish lines, against the
// 100 ms tick, and the satellite.update line's bytes against the 64 KiB bridge line.
//
// bench-links: velm_ui prtk_runtime uibridge
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/allocation_counter.h"
#include "internal/uibridge/records.h"
#include "velm_ui/app.h"
#include "velm_ui/prtk_runtime/prtk_runtime.h"

namespace {

using namespace korvane;
using Clock = std::chrono::steady_clock;

constexpr double kLineBytesPerSecond = 92160.0;  // 921,600 baud, 10 bits a byte

// Takes every byte at once.
class SinkEngine final : public prtk_runtime::prtkEngine {
  public:
    explicit SinkEngine(std::atomic<std::uint64_t>& taken) : taken_(taken) {}
    void Destroy() override {}
    base::Result<int> FeedCorr(std::span<const std::uint8_t> d) override { return take(d); }
    base::Result<int> FeedRov(std::span<const std::uint8_t> d) override { return take(d); }
    base::Result<std::vector<clas::rtk::Satellite>> Satellites() override {
        return std::vector<clas::rtk::Satellite>{};
    }
    base::Status Start() override { return {}; }
    base::Result<clas::rtk::Status> Status() override {
        return clas::rtk::Status{.Running = true, .State = 1};
    }

  private:
    int take(std::span<const std::uint8_t> d) {
        taken_ += d.size();
        return static_cast<int>(d.size());
    }
    std::atomic<std::uint64_t>& taken_;
};

void BM_PrtkFeedHexEvents(benchmark::State& state) {
    char tmpl[] = "/tmp/korvane-prtk-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    std::ofstream(dir / "app.json")
        << R"({"plugin":{"prtk":true},"prtk":{"enabled":true,"config_file":"x.conf"}})";
    std::atomic<std::uint64_t> taken{0};
    prtk_runtime::RuntimeOptions ro;
    ro.factory = [&taken](const clas::rtk::Opts&) -> base::Result<std::shared_ptr<prtk_runtime::prtkEngine>> {
        return std::shared_ptr<prtk_runtime::prtkEngine>(std::make_shared<SinkEngine>(taken));
    };
    velm_ui::AppOptions o;
    o.listenAddr = "127.0.0.1:0";
    o.configPath = (dir / "app.json").string();
    o.prtk = velm_ui::newPrtkRuntime(std::move(ro));
    auto app = velm_ui::App::NewApp(std::move(o));
    app->relayEvent({"connection.state", "", {{"state", "connecting"}}});

    std::string hex;
    for (int i = 0; i < 92; ++i) {
        static const char digits[] = "0123456789ABCDEF";
        const int b = (i * 37 + 0xD3) & 0xFF;
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    const bridgeclient::Event ev{"ntrip.correction.raw", "", {{"hex", hex}}};
    const int perIteration = 10000;
    long allocations = 0;
    double seconds = 0;
    for (auto _ : state) {
        const std::uint64_t target = taken.load() + 92ull * perIteration;
        const long a0 = bench::allocations();
        const auto t0 = Clock::now();
        for (int i = 0; i < perIteration; ++i) app->relayEvent(ev);
        while (taken.load() < target) std::this_thread::yield();
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        allocations += bench::allocations() - a0;
    }
    const double events = double(state.iterations()) * perIteration;
    state.counters["x_line_rate"] = events * 92 / seconds / kLineBytesPerSecond;
    state.counters["allocs_per_event"] = double(allocations) / events;
    state.counters["us_per_event"] = seconds / events * 1e6;
    app->relayEvent({"connection.state", "", {{"state", "disconnected"}}});
    app.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PrtkFeedHexEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PrtkTickFullTable(benchmark::State& state) {
    rtk_sat_t rows[81];
    std::memset(rows, 0, sizeof rows);
    for (int i = 0; i < 81; ++i) {
        rtk_sat_t& r = rows[i];
        const char sys = i < 32 ? 'G' : i < 68 ? 'E' : 'J';
        const int prn = i < 32 ? i + 1 : i < 68 ? i - 31 : i - 67;
        std::snprintf(r.id, sizeof r.id, "%c%02d", sys, prn);
        r.system[0] = sys;
        r.prn = prn;
        r.elevation = 12.345678901234 + i * 0.9;
        r.azimuth = 123.45678901234 + i * 2.7;
        r.used = i % 3 != 0;
        r.valid = 1;
        r.nsig = 3;
        const char* codes[] = {"1C", "2L", "5Q"};
        const char* bands[] = {"L1", "L2", "L5"};
        for (int k = 0; k < 3; ++k) {
            std::snprintf(r.signals[k].code, sizeof r.signals[k].code, "%s", codes[k]);
            std::snprintf(r.signals[k].band, sizeof r.signals[k].band, "%s", bands[k]);
            r.signals[k].snr = 35.25 + k + i * 0.1;
            r.signals[k].used = k != 2;
        }
    }
    rtk_status_t raw{};
    raw.running = 1;
    raw.state = 2;
    raw.epochs = raw.sols = 3600;
    raw.sol_stat = 1;
    raw.sol_ns = 40;
    raw.sol_nobs = 110;
    raw.sol_ratio = 12.5f;
    raw.sol_age = 4.2f;
    raw.week = 2400;
    raw.tow = 345678.9;
    raw.rr[0] = -3961904.9;
    raw.rr[1] = 3348993.8;
    raw.rr[2] = 3698211.7;
    raw.llh[0] = 0.6283185307179586;
    raw.llh[1] = 2.443460952792061;
    raw.llh[2] = 60.1;
    raw.hacc = 0.012;
    raw.vacc = 0.02;
    std::size_t satBytes = 0, lineBytes = 0;
    for (auto _ : state) {
        const clas::rtk::Status s = clas::rtk::convertStatus(raw);
        const auto sats = clas::rtk::convertSatellites(rows);
        const std::pair<const char*, prtk_runtime::Payload> events[] = {
            {"prtk.status", prtk_runtime::prtkStatusPayload(s)},
            {"position.update", prtk_runtime::prtkPositionPayload(s)},
            {"satellite.update", prtk_runtime::prtkSatellitePayload(sats, s)},
        };
        lineBytes = 0;
        for (const auto& [type, payload] : events) {
            auto line = uibridge::encodeCommandLine(
                {"42", "prtk_publish", {{"event_type", type}, {"event_payload", payload}}});
            if (!line) state.SkipWithError("encoding failed");
            lineBytes += line->size();
            satBytes = line->size();  // the last is satellite.update
        }
        benchmark::DoNotOptimize(lineBytes);
    }
    state.counters["satellite_line_bytes"] = double(satBytes);
    state.counters["satellite_line_pct_of_64KiB"] = 100.0 * double(satBytes) / 65536.0;
    state.counters["three_lines_bytes"] = double(lineBytes);
}
BENCHMARK(BM_PrtkTickFullTable)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
