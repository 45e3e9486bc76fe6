// The engine's RTCM 3 output for one VRS epoch, as the engine host asks for it each cycle:
// 30 satellites of three frequencies (12 GPS, 10 Galileo, 8 QZSS), encoded and framed by
// gen_rtcm3 as 1074, 1094 and 1114 (MSM4) and 1005. The lock state carries over from epoch to
// epoch, as on the live output block.
//
// Reported: CPU microseconds per epoch ("us_per_epoch"), its share of the engine's 20 ms cycle in
// percent ("pct_of_20ms_cycle"; the goal is at most 1), the bytes sent per epoch, and heap
// allocations after init_rtcm ("allocs_after_init", counted by the replaced malloc family of
// this executable; the goal is zero).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "bench/allocation_counter.h"
#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/codecs/rtcm.h"

namespace {

using namespace korvane::clas;

constexpr double kCycleUs = 20000.0;

void add_satellite(rtcm_ctl_t* rtcm, int sat, const char* const codes[3], int k) {
    obs_record_t& r = rtcm->obs.data[rtcm->obs.n++];
    r = obs_record_t{};
    r.sat = static_cast<uint8_t>(sat);
    r.time = rtcm->time;
    const double rate = -600.0 + 40.0 * k;
    for (int f = 0; f < 3; ++f) {
        int freq = 0;
        r.code[f] = obs_code_from_text(codes[f], &freq);
        const double lambda = SPEED_OF_LIGHT / carrier_frequency(freq);
        r.P[f] = 2.05e7 + 170000.0 * k + 1.7 * f;
        r.L[f] = (r.P[f] + 0.4 * f) / lambda;
        r.D[f] = static_cast<float>(-rate / lambda);
        r.SNR[f] = static_cast<uint8_t>(4 * (38 + k % 10));
    }
}

void BM_VrsEpochOutput(benchmark::State& state) {
    engine_state_reset();
    auto* rtcm = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
    init_rtcm(rtcm);
    rtcm->time = gps_week_to_time(2448, 388800.0);
    static const char* const kGps[3] = {"1C", "2W", "5Q"};
    static const char* const kGal[3] = {"1C", "5Q", "7Q"};
    static const char* const kQzs[3] = {"1C", "2L", "5Q"};
    int k = 0;
    for (int prn = 1; prn <= 12; ++prn) add_satellite(rtcm, sat_index_from_prn(SYS_GPS, 2 * prn), kGps, k++);
    for (int prn = 1; prn <= 10; ++prn) add_satellite(rtcm, sat_index_from_prn(SYS_GAL, 3 * prn), kGal, k++);
    for (int prn = 193; prn <= 200; ++prn) add_satellite(rtcm, sat_index_from_prn(SYS_QZS, prn), kQzs, k++);
    rtcm->station.pos[0] = -3961904.9869;
    rtcm->station.pos[1] = 3348993.7646;
    rtcm->station.pos[2] = 3698211.7814;

    long bytes = 0, failures = 0;
    const long before = korvane::bench::allocations();
    timespec cpu0{}, cpu1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    for (auto _ : state) {
        // Each epoch 1 s later: the lock times grow as on a live stream.
        rtcm->time = time_add_seconds(rtcm->time, 1.0);
        for (int i = 0; i < rtcm->obs.n; ++i) rtcm->obs.data[i].time = rtcm->time;
        static const int kTypes[4] = {1074, 1094, 1114, 1005};
        for (int i = 0; i < 4; ++i) {
            if (gen_rtcm3(rtcm, kTypes[i], i < 2 ? 1 : 0)) {
                bytes += rtcm->frame_bytes;
            } else {
                ++failures;
            }
            benchmark::DoNotOptimize(rtcm->frame_buf);
        }
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    const long allocations = korvane::bench::allocations() - before;
    free_rtcm(rtcm);
    std::free(rtcm);
    const double epochs = static_cast<double>(state.iterations());
    // CPU time of this thread: the machine may be shared, and the cycle budget is CPU work.
    const double us = ((cpu1.tv_sec - cpu0.tv_sec) * 1e6 + (cpu1.tv_nsec - cpu0.tv_nsec) * 1e-3) / epochs;
    state.counters["us_per_epoch"] = us;
    state.counters["pct_of_20ms_cycle"] = us / kCycleUs * 100.0;
    state.counters["bytes_per_epoch"] = static_cast<double>(bytes) / epochs;
    state.counters["allocs_after_init"] = static_cast<double>(allocations);
    state.counters["refused"] = static_cast<double>(failures);
}
BENCHMARK(BM_VrsEpochOutput)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
