// bench-links: scenario
// Positioning of one rover epoch on the worker, as process_rover_epoch does it.
//
// BM_Epoch: one generated epoch of every satellite above the horizon (21 in the generator's sky:
//   GPS, Galileo, QZSS) with three signals each, in single point mode, on a context set up in
//   memory with the broadcast records in the rover's navigation data. "epoch_us" is the whole
//   epoch; "rtkpos_us" the filter alone on the same records (timed in the same run); "host_us"
//   the difference, the host's own work (records, corrections and grid status of both channels,
//   snapshot, table and outputs), against a budget of 1 ms ("host_budget_share"); "x_10hz" is
//   the 100 ms of a 10 Hz rover over the whole epoch.
// BM_PublishHold: the step under the context mutex alone (snapshot, satellite table, state), the
//   time rtk_get_status and rtk_get_satellites may have to wait ("hold_us").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/codecs/rtcm.h"
#include "clas/cssr/cssr.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/rtkpos.h"
#include "clas/host/rover_epoch.h"
#include "clas/models/geometry.h"
#include "tests/scenario/scenario_generator.h"

namespace {

using namespace korvane::clas;
namespace sc = korvane::scenario;
using Clock = std::chrono::steady_clock;

struct Setup {
    app_ctx_t* ctx = nullptr;
    std::unique_ptr<rover_epoch_t> epoch = std::make_unique<rover_epoch_t>();

    Setup() {
        engine_state_reset();
        sc::ScenarioConfig c;
        c.start = gps_week_to_time(2400, 302400.0 + 7190.0);
        c.duration = 1.0;
        c.corrections = false;
        c.gps_l5_fraction = 1.0;
        c.elevation_mask = 0.0;  // every satellite above the horizon
        const sc::Scenario s = sc::generate_scenario(c);
        const sc::ScenarioModel m(c);
        ctx = new app_ctx_t{};
        resetsysopts();
        getsysopts(&ctx->popt, &ctx->sopt, &ctx->fopt);
        ctx->popt.posmode = PMODE_SINGLE;
        ctx->popt.tropopt = TROPOPT_SAAS;
        ctx->popt.elmask = 0.0;
        for (rtcm_ctl_t* b : {&ctx->rov_rtcm, &ctx->cssr_merged}) init_rtcm(b);
        filter_init(ctx);
        ctx->antenna_models_loaded = 1;
        const sc::Epoch& e = s.epochs.front();
        for (int sat = 1; sat <= SAT_COUNT; ++sat) {
            if (const broadcast_eph_t* b = m.broadcast(sat, e.time)) ctx->rov_rtcm.nav.eph[sat - 1] = *b;
            for (int f = 0; f < FREQ_SLOTS; ++f)
                ctx->rov_rtcm.nav.lam[sat - 1][f] = wavelength_of_freq(sat, f);
        }
        epoch->n = static_cast<int>(e.rover.obs.size());
        std::copy(e.rover.obs.begin(), e.rover.obs.end(), epoch->obs);
    }
    ~Setup() {
        filter_free(ctx);
        for (rtcm_ctl_t* b : {&ctx->rov_rtcm, &ctx->cssr_merged}) free_rtcm(b);
        delete ctx;
    }
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_Epoch(benchmark::State& state) {
    Setup s;
    double epoch_s = 0.0, rtkpos_s = 0.0;
    for (auto _ : state) {
        Clock::time_point t = Clock::now();
        process_rover_epoch(s.ctx, s.epoch.get());
        epoch_s += seconds_since(t);
        t = Clock::now();
        benchmark::DoNotOptimize(rtkpos(&s.ctx->rtk, s.ctx->proc_obs, s.epoch->n, &s.ctx->rov_rtcm.nav));
        rtkpos_s += seconds_since(t);
    }
    if (s.ctx->snapshot.sol_stat != SOLQ_SINGLE) state.SkipWithError("no single point solution");
    const double n = static_cast<double>(state.iterations());
    const double host_us = (epoch_s - rtkpos_s) / n * 1e6;
    state.counters["satellites"] = s.epoch->n;
    state.counters["epoch_us"] = epoch_s / n * 1e6;
    state.counters["rtkpos_us"] = rtkpos_s / n * 1e6;
    state.counters["host_us"] = host_us;
    state.counters["host_budget_share"] = host_us / 1000.0;
    state.counters["x_10hz"] = 0.1 / (epoch_s / n);
}
BENCHMARK(BM_Epoch)->Unit(benchmark::kMicrosecond);

void BM_PublishHold(benchmark::State& state) {
    Setup s;
    process_rover_epoch(s.ctx, s.epoch.get());
    const gnss_time_t t = s.epoch->obs[0].time;
    const Clock::time_point start = Clock::now();
    for (auto _ : state) publish_epoch(s.ctx, s.epoch->n, t);
    state.counters["hold_us"] = seconds_since(start) / static_cast<double>(state.iterations()) * 1e6;
}
BENCHMARK(BM_PublishHold)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
