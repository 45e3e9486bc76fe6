// Cost of the per-epoch models of the positioning filters.
//
// BM_PointPositioning fixes one epoch of 30 GPS and Galileo satellites with three frequencies
// each (pseudoranges and Doppler synthesised from the engine's own models by the test scene):
// satellite positions, the iterated least squares with its chi-square and GDOP checks, and the
// Doppler velocity; goal at most 0.5 ms. BM_TideDisplacement computes the solid tide, the station
// ocean loading and the pole tide of one site; goal at most 20 us. Each reports "cycle_pct", its
// time as a percentage of the 20 ms epoch cycle.
#include <benchmark/benchmark.h>

#include <vector>

#include "clas/base/gnss_time.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/spp_test_fixture.h"
#include "clas/models/tides.h"

namespace {

using namespace korvane::clas;

constexpr double kCycleSeconds = 0.020;

void BM_PointPositioning(benchmark::State& state) {
    testing::SppScene scene(2350, 345600.0 + 1800.0, 0.0, 139.7, 60.0, true);
    resetsysopts();
    proc_options_t opt;
    getsysopts(&opt, nullptr, nullptr);
    opt.elmask = 0.0;
    opt.ionoopt = IONOOPT_BRDC;
    opt.tropopt = TROPOPT_SAAS;
    std::vector<obs_record_t> obs = scene.observe_all(1.0 * kDegToRad);
    if (obs.size() < 30) {
        state.SkipWithError("fewer than 30 satellites in view");
        return;
    }
    obs.resize(30);
    std::vector<sat_status_t> ssat(SAT_COUNT);
    char msg[PNTPOS_MSG_SIZE];
    for (auto _ : state) {
        solution_t sol{};
        const int stat = pntpos(obs.data(), static_cast<int>(obs.size()), scene.nav(), &opt, &sol, nullptr,
                                ssat.data(), msg);
        benchmark::DoNotOptimize(stat);
        if (!stat) {
            state.SkipWithError(msg);
            return;
        }
    }
    state.counters["cycle_pct"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCycleSeconds / 100,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PointPositioning)->Unit(benchmark::kMicrosecond);

void BM_TideDisplacement(benchmark::State& state) {
    const double ep[6] = {2024, 3, 10, 7, 30, 0};
    const double rr[3] = {-3961904.9, 3348993.8, 3698211.8};
    double odisp[66];
    for (int i = 0; i < 66; i++) odisp[i] = (i % 6) < 3 ? 0.01 : 30.0 * i;
    gnss_time_t t = calendar_to_time(ep);
    double dr[3];
    for (auto _ : state) {
        tidedisp(t, rr, TIDE_SOLID_OTL_POLE, nullptr, odisp, nullptr, 0, 0, nullptr, nullptr, nullptr,
                 nullptr, dr);
        benchmark::DoNotOptimize(dr);
        t = time_add_seconds(t, 0.02);  // past the 10 ms reuse of the celestial rotation
    }
    state.counters["cycle_pct"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCycleSeconds / 100,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TideDisplacement)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
