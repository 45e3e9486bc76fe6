// Cost of the atmosphere models of one epoch: for 81 satellites the Niell mapping factors
// (hydrostatic and wet), the Saastamoinen slant delay and the broadcast ionosphere delay, as the
// filters compute them per satellite. Reports "cycle_pct": the time as a percentage of the 20 ms
// epoch cycle (goal ≤ 1). Nothing allocates per call.
#include <benchmark/benchmark.h>

#include <cmath>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/models/atmosphere.h"

namespace {

using namespace korvane::clas;

constexpr double kCycleSeconds = 0.020;
constexpr int kSats = 81;

void BM_AtmosphereEpoch(benchmark::State& state) {
    engine_state_reset();
    const gnss_time_t t = gps_week_to_time(2400, 302430.0);
    const double pos[3] = {0.6283, 2.4260, 65.0};
    const double ion[8] = {1.1176e-08, 7.4506e-09, -5.9605e-08, -5.9605e-08,
                           9.0112e4,   1.6384e4,   -1.9661e5,   -6.5536e4};
    double azel[2 * kSats];
    for (int i = 0; i < kSats; ++i) {
        azel[2 * i] = std::fmod(0.37 * i, 6.283);
        azel[2 * i + 1] = 0.1 + 1.4 * i / kSats;
    }
    for (auto _ : state) {
        double sum = 0.0;
        for (int i = 0; i < kSats; ++i) {
            double wet = 0.0;
            sum += tropmapf(t, pos, azel + 2 * i, &wet) + wet;
            sum += trop_delay_model(t, pos, azel + 2 * i, 0.7);
            sum += klobuchar_delay(t, ion, pos, azel + 2 * i);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["cycle_pct"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCycleSeconds / 100,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AtmosphereEpoch);

}  // namespace

BENCHMARK_MAIN();
