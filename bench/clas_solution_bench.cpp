// Cost of the NMEA output of one epoch: outsols (RMC, GGA) and outsolexs (GSA, GSV) for a
// solution with 30 satellites in view, into a caller's buffer as the engine host does.
// Reports "cycle_pct", the share of the 20 ms engine cycle (goal ≤ 0.5), and "allocs", the
// heap allocations per epoch (goal 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/codecs/solution_out.h"
#include "clas/models/frames.h"

namespace {
std::atomic<long> g_allocs{0};
}

// Not inlined, so that the compiler does not pair the malloc inside with a delete at call sites.
[[gnu::noinline]] void* operator new(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace korvane::clas;

constexpr double kCycleSeconds = 0.020;

void BM_NmeaEpoch(benchmark::State& state) {
    sol_options_t opt{};
    opt.solformat = SOLF_NMEA;
    std::strcpy(opt.fieldsep, ",");
    solution_t sol{};
    const double pos[3] = {35.68 * 3.14159265358979 / 180.0, 139.77 * 3.14159265358979 / 180.0, 40.0};
    geodetic_to_ecef(pos, sol.rr);
    sol.rr[3] = 2.0;
    sol.stat = SOLQ_FIX;
    sol.ns = 30;
    sol.dop[2] = 0.7;
    const double ep[6] = {2026, 12, 14, 12, 0, 0};
    sol.time = utc_to_gpst(calendar_to_time(ep));
    std::vector<sat_status_t> ssat(SAT_COUNT);
    // 12 GPS, 12 Galileo (the most each sentence set takes) and 6 QZSS satellites.
    int k = 0;
    for (int sat = 1; sat <= SAT_COUNT && k < 30; sat++) {
        int prn;
        const int sys = sat_system_of(sat, &prn);
        if ((sys == SYS_GPS && prn > 12) || (sys == SYS_GAL && prn > 12) || (sys == SYS_QZS && prn > 198))
            continue;
        ssat[sat - 1].spp_used = 1;
        ssat[sat - 1].azel[0] = k * 0.2;
        ssat[sat - 1].azel[1] = 0.1 + k * 0.045;
        ssat[sat - 1].snr[0] = 160;
        k++;
    }
    char buff[kSolutionTextSize];
    const long allocs_before = g_allocs.load();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        sol.time.time++;
        int n = outsols(buff, sizeof buff, &sol, nullptr, &opt);
        n += outsolexs(buff + n, sizeof buff - n, &sol, ssat.data(), &opt);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buff);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["allocs"] = static_cast<double>(g_allocs.load() - allocs_before) / iterations;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["cycle_pct"] = seconds / iterations / kCycleSeconds * 100.0;
}
BENCHMARK(BM_NmeaEpoch);

}  // namespace

BENCHMARK_MAIN();
