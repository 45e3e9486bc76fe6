// Cost of the celestial rotation and of the Sun and Moon per epoch.
//
// eci2ecef is asked for by several models within one epoch; calls within 10 ms of the last
// full computation reuse its rotation. BM_Eci2EcefCached calls it again at the same epoch and
// reports "pct_of_full": its time as a percentage of a full computation timed in the same run
// (goal ≤ 1). BM_Eci2EcefFull calls it at epochs 1 s apart, so that every call runs the
// precession, the 106-term nutation sum and the sidereal time.
//
// BM_SunMoonPerEpoch runs sunmoonpos once per new epoch, as the filters do, and reports
// "cycle_pct": its time as a percentage of the 20 ms epoch cycle (goal ≤ 1).
#include <benchmark/benchmark.h>

#include <chrono>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"

namespace {

using namespace korvane::clas;

constexpr double kCycleSeconds = 0.020;
constexpr double kEpoch[6] = {2026, 12, 14, 12, 0, 0};
constexpr double kErp[3] = {0.15 / 206264.8, 0.3 / 206264.8, 0.02};

// Seconds per full computation, from epochs 1 s apart.
double full_seconds() {
    constexpr int kCalls = 20000;
    gnss_time_t t = calendar_to_time(kEpoch);
    double U[9], gmst;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
        t.time += 1;
        eci2ecef(t, kErp, U, &gmst);
        benchmark::DoNotOptimize(U);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kCalls;
}

void BM_Eci2EcefCached(benchmark::State& state) {
    engine_state_reset();
    const double full = full_seconds();
    const gnss_time_t t = calendar_to_time(kEpoch);
    double U[9], gmst;
    eci2ecef(t, kErp, U, &gmst);
    for (auto _ : state) {
        eci2ecef(t, kErp, U, &gmst);
        benchmark::DoNotOptimize(U);
    }
    state.counters["pct_of_full"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * full / 100,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Eci2EcefCached);

void BM_Eci2EcefFull(benchmark::State& state) {
    engine_state_reset();
    gnss_time_t t = calendar_to_time(kEpoch);
    double U[9], gmst;
    for (auto _ : state) {
        t.time += 1;
        eci2ecef(t, kErp, U, &gmst);
        benchmark::DoNotOptimize(U);
    }
}
BENCHMARK(BM_Eci2EcefFull);

void BM_SunMoonPerEpoch(benchmark::State& state) {
    engine_state_reset();
    gnss_time_t t = calendar_to_time(kEpoch);
    double sun[3], moon[3], gmst;
    for (auto _ : state) {
        t = time_add_seconds(t, kCycleSeconds);
        sunmoonpos(t, kErp, sun, moon, &gmst);
        benchmark::DoNotOptimize(sun);
        benchmark::DoNotOptimize(moon);
    }
    state.counters["cycle_pct"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCycleSeconds / 100,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SunMoonPerEpoch);

}  // namespace

BENCHMARK_MAIN();
