// The scenario generator making one hour at 1 Hz: rover observations on three frequencies with
// their truth, the broadcast ephemerides and the L6 stream with the grid atmosphere of two
// networks. The constellation (32 GPS, 36 Galileo, 7 QZSS) down to the horizon gives about 30
// observed satellites per epoch at the default rover (36 N, 140 E).
//
// Reported: "sats" (observed satellites per epoch, mean), "x_goal" (the 10-second goal for the
// hour divided by the time taken: at least 1 meets it).
#include <benchmark/benchmark.h>

#include "clas/base/gnss_time.h"
#include "tests/scenario/scenario_generator.h"

namespace {

using namespace korvane::scenario;

void BM_ScenarioHour(benchmark::State& state) {
    ScenarioConfig c;
    c.start = korvane::clas::gps_week_to_time(2449, 177400.0);
    c.duration = 3599.0;
    c.gps_count = 32;
    c.galileo_count = 36;
    c.qzss_count = 7;
    c.elevation_mask = 0.0;
    c.networks = {5, 6};
    double sats = 0.0;
    for (auto _ : state) {
        const Scenario s = generate_scenario(c);
        size_t n = 0;
        for (const Epoch& e : s.epochs) n += e.rover.obs.size();
        sats = static_cast<double>(n) / static_cast<double>(s.epochs.size());
        benchmark::DoNotOptimize(s.l6.data());
    }
    state.counters["sats"] = sats;
    state.counters["x_goal"] =
        benchmark::Counter(10.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScenarioHour)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
