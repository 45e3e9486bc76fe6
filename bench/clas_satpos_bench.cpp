// Cost of the satellite positions of one epoch.
//
// BM_SatpossBroadcast computes 100 observations from broadcast ephemerides (ten observations
// of each of ten satellites, as rover and base observations of a busy epoch give); BM_SsrSis
// runs the signal-in-space bookkeeping for all 81 satellite indexes on both correction
// channels, as the PPP-RTK filter does each epoch. Each reports "cycle_pct": its time as a
// percentage of the 20 ms epoch cycle (goal ≤ 2). Neither allocates per call.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/cssr/ssr_position.h"
#include "clas/models/ephemeris.h"

namespace {

using namespace korvane::clas;

constexpr double kCycleSeconds = 0.020;
constexpr int kWeek = 2400;
constexpr double kToe = 302400.0;
constexpr int kSats = 10;

// Navigation data with a broadcast ephemeris and SSR corrections of both channels for the
// first kSats satellites.
struct Fixture {
    std::unique_ptr<nav_data_t> nav = std::make_unique<nav_data_t>();
    std::vector<broadcast_eph_t> slots = std::vector<broadcast_eph_t>(SAT_COUNT);
    std::unique_ptr<proc_options_t> opt = std::make_unique<proc_options_t>();
    Fixture() {
        nav->eph = slots.data();
        nav->n = SAT_COUNT;
        const gnss_time_t toe = gps_week_to_time(kWeek, kToe);
        for (int i = 0; i < SAT_COUNT; ++i) {
            slots[i].iode = -1;
            if (i >= kSats) continue;
            broadcast_eph_t& e = slots[i];
            e.sat = i + 1;
            e.iode = 5;
            e.toe = e.toc = toe;
            e.toes = kToe;
            e.A = 5153.655 * 5153.655;
            e.e = 0.0121;
            e.i0 = 0.961;
            e.OMG0 = -2.215 + 0.6 * i;
            e.omg = 0.8712;
            e.M0 = 1.3011 + 0.5 * i;
            e.f0 = -1.23e-4;
            for (auto& channel : nav->ssr_ch) {
                ssr_sat_t& s = channel[i];
                s.iode = 5;
                s.t0[SSR_ORBIT] = s.t0[SSR_CLOCK] = toe;
                s.deph[0] = 0.5;
                s.dclk[0] = 0.75;
            }
        }
    }
};

void BM_SatpossBroadcast(benchmark::State& state) {
    engine_state_reset();
    Fixture f;
    constexpr int n = 100;
    std::vector<obs_record_t> obs(n);
    const gnss_time_t t = gps_week_to_time(kWeek, kToe + 30.0);
    for (int i = 0; i < n; ++i) {
        obs[i].time = t;
        obs[i].sat = static_cast<uint8_t>(i % kSats + 1);
        obs[i].P[0] = 2.2e7;
    }
    std::vector<double> rs(6 * n), dts(2 * n), var(n);
    std::vector<int> svh(n);
    for (auto _ : state) {
        satposs(t, obs.data(), n, f.nav.get(), EPHOPT_BRDC, rs.data(), dts.data(), var.data(), svh.data());
        benchmark::DoNotOptimize(rs.data());
    }
    state.counters["cycle_pct"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCycleSeconds / 100,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SatpossBroadcast);

void BM_SsrSis(benchmark::State& state) {
    engine_state_reset();
    Fixture f;
    const double rr[3] = {-3961904.0, 3348993.0, 3698211.0};
    saveposition(rr);
    const gnss_time_t t = gps_week_to_time(kWeek, kToe + 30.0);
    for (auto _ : state) {
        int done = 0;
        for (int ch = 0; ch < CORR_CHANNELS; ++ch) {
            for (int sat = 1; sat <= SAT_COUNT; ++sat)
                done += satpos_ssr_sis(t, t, sat, f.opt.get(), f.nav.get(), ch);
        }
        benchmark::DoNotOptimize(done);
    }
    state.counters["cycle_pct"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCycleSeconds / 100,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SsrSis);

}  // namespace

BENCHMARK_MAIN();
