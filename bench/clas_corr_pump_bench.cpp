// bench-links: scenario
// The correction pump on the receiver's relayed L6 records.
//
// BM_PumpHourOfTwoPrns: one hour of two PRNs (194 and 195, different delivery patterns) relaying
//   the generator's compact SSR corrections, one 272-byte record per PRN and second, through
//   poll_corr in 4 KiB chunks from the feed ring: parsing, statistics, bank choice, assembly and
//   decoding on both channels. "MB_per_s" is the pump's throughput, "x_l6_rate" the hour over the
//   wall time (the live rate is 2 x 272 bytes per second), "allocs_per_byte" the heap allocations
//   from the second minute on over the bytes pumped (the pump allocates nothing; the decoder sets
//   up its tables at their first use).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/allocation_counter.h"
#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/codecs/rtcm.h"
#include "clas/cssr/cssr.h"
#include "clas/host/corr_pump.h"
#include "clas/host/prtk_api.h"
#include "tests/scenario/receiver_frames.h"
#include "tests/scenario/scenario_generator.h"

namespace {

using namespace korvane::clas;
namespace sc = korvane::scenario;
using Bytes = std::vector<uint8_t>;

constexpr double kHour = 3600.0;
constexpr double kLiveBytesPerSecond = 2 * 272.0;
constexpr int kRecord = 272;

int64_t g_clock_ms = 0;
int64_t bench_clock_ms() { return g_clock_ms; }

// An hour of records: the generator's minute of corrections, repeated, from two satellites.
Bytes hour_of_records() {
    sc::ScenarioConfig c;
    c.start = gps_week_to_time(2400, 302400.0 + 7190.0);
    c.duration = 60.0;
    c.second_facility = 1;
    const sc::Scenario s = sc::generate_scenario(c);
    Bytes second = s.l6_second;
    for (size_t at = 0; at + 250 <= second.size(); at += 250)
        second[at + 5] = static_cast<uint8_t>((second[at + 5] & ~6) | 2 << 1);
    const Bytes a = sc::l6_record_frames(s.l6, 194, 47), b = sc::l6_record_frames(second, 195, 46);
    Bytes minute;
    for (size_t at = 0; at + kRecord <= a.size() && at + kRecord <= b.size(); at += kRecord) {
        minute.insert(minute.end(), a.begin() + static_cast<long>(at),
                      a.begin() + static_cast<long>(at + kRecord));
        minute.insert(minute.end(), b.begin() + static_cast<long>(at),
                      b.begin() + static_cast<long>(at + kRecord));
    }
    Bytes hour;
    const size_t per_hour = static_cast<size_t>(kHour * kLiveBytesPerSecond);
    while (hour.size() < per_hour) hour.insert(hour.end(), minute.begin(), minute.end());
    hour.resize(per_hour / kRecord * kRecord);
    return hour;
}

app_ctx_t* pump_context() {
    auto* ctx = new app_ctx_t{};
    strinit(&ctx->corr_stream);
    ctx->strtype[2] = STR_NONE;
    for (rtcm_ctl_t* b : {&ctx->cssr_merged, &ctx->cssr_ch[0], &ctx->cssr_ch[1]}) {
        init_rtcm(b);
        for (int k = 0; k < CSSR_SUBTYPES; ++k) b->week[k] = 2400;
        b->corr_mode = b->nav.corr_mode = CORR_MODE_CSSR;
    }
    corr_pump_reset(ctx);
    set_cssr_channel(0);
    return ctx;
}

void free_context(app_ctx_t* ctx) {
    for (rtcm_ctl_t* b : {&ctx->cssr_merged, &ctx->cssr_ch[0], &ctx->cssr_ch[1]}) free_rtcm(b);
    delete ctx;
}

void BM_PumpHourOfTwoPrns(benchmark::State& state) {
    const Bytes hour = hour_of_records();
    long allocs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        engine_state_reset();
        g_clock_ms = 1797249600000LL;
        engine_state().time.clock_ms = bench_clock_ms;
        app_ctx_t* ctx = pump_context();
        state.ResumeTiming();
        long before = korvane::bench::allocations();
        // Each second's records arrive together, as the live feed delivers them.
        for (size_t at = 0, second = 0; at < hour.size(); at += 2 * kRecord, ++second) {
            // The decoder's tables are set up at their first use after a reset: counted from the
            // second minute on.
            if (second == 60) before = korvane::bench::allocations();
            rtk_feed_corr(ctx, hour.data() + at, 2 * kRecord);
            poll_corr(ctx);
            g_clock_ms += 1000;
        }
        allocs += korvane::bench::allocations() - before;
        state.PauseTiming();
        if (ctx->pump.bank_prn[0] != 194 || ctx->pump.bank_prn[1] != 195)
            state.SkipWithError("banks not chosen");
        free_context(ctx);
        state.ResumeTiming();
    }
    const double bytes = static_cast<double>(hour.size()) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
    state.counters["x_l6_rate"] =
        benchmark::Counter(kHour * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocs_per_byte"] = static_cast<double>(allocs) / bytes;
}
BENCHMARK(BM_PumpHourOfTwoPrns)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
