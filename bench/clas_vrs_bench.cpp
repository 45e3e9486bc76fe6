// bench-links: scenario
// The VRS-RTK filter's per-epoch work outside the measurement update: synthesising the base
// observations of a 30-satellite, three-frequency epoch from the scenario's L6 stream (with and
// without the broadcast set for the RTCM output), and the time update of a full state.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clas/src/cssr_grid.h"
#include "clas/src/engine_state.h"
#include "clas/src/ephemeris.h"
#include "clas/src/frames.h"
#include "clas/src/geometry.h"
#include "clas/src/gnss_time.h"
#include "clas/src/options.h"
#include "clas/src/pntpos.h"
#include "clas/src/ppp_rtk.h"
#include "clas/src/rtkpos.h"
#include "clas/src/trace.h"
#include "clas/src/vrs_base_obs.h"
#include "clas/src/vrs_rtk.h"
#include "tests/scenario/l6_host.h"
#include "tests/scenario/scenario_generator.h"

namespace {

using namespace korvane::clas;
using korvane::scenario::L6Host;
using korvane::scenario::Scenario;
using korvane::scenario::ScenarioConfig;

constexpr double kDeg = 3.14159265358979323846 / 180.0;

void BM_GenVrsBaseObs(benchmark::State& state) {
    engine_state_reset();
    ScenarioConfig c;
    c.start = gps_week_to_time(2400, 302400.0 + 7190.0 + 3.0);
    c.duration = 50.0;
    c.elevation_mask = 5.0 * kDeg;
    c.gps_l5_fraction = 1.0;
    c.base = true;
    c.base_position = c.rover;
    const Scenario s = korvane::scenario::generate_scenario(c);
    const auto dir =
        std::filesystem::temp_directory_path() / ("korvane_vrs_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    if (!write_scenario_files(s, dir.string(), "sc").empty() ||
        read_grid_def((dir / "sc_grid.txt").c_str()) != 0) {
        state.SkipWithError("scenario files");
        return;
    }
    int week = 0;
    time_to_gps_week(c.start, &week);
    L6Host host(week, c.start);
    std::vector<broadcast_eph_t> eph = s.ephemerides;
    nav_data_t& nav = host.nav();
    nav.eph = eph.data();
    nav.n = nav.nmax = static_cast<int>(eph.size());
    for (int sat = 1; sat <= SAT_COUNT; sat++)
        for (int f = 0; f < FREQ_SLOTS; f++) nav.lam[sat - 1][f] = wavelength_of_freq(sat, f);
    const size_t k = 45;
    const auto& e = s.epochs[k];
    for (const auto& sf : s.subframes) {
        if (time_diff_seconds(sf.time, e.time) > 0.0) break;
        const size_t i = static_cast<size_t>(&sf - s.subframes.data());
        const size_t end = i + 1 < s.subframes.size() ? s.subframes[i + 1].offset : s.l6.size();
        host.feed(0, std::vector<uint8_t>(s.l6.begin() + static_cast<long>(sf.offset),
                                          s.l6.begin() + static_cast<long>(end)));
    }
    host.rover_epoch(e.time);

    resetsysopts();
    auto rtk = std::make_unique<rtk_state_t>();
    getsysopts(&rtk->opt, nullptr, nullptr);
    rtk->opt.posmode = PMODE_VRS_RTK;
    rtk->opt.frequency = 3;
    rtk->opt.navsys = SYS_GPS | SYS_GAL | SYS_QZS;
    rtk->opt.elmask = 5.0 * kDeg;
    rtk->opt.sateph = EPHOPT_SSRAPC;
    geodetic_to_ecef(c.base_position.data(), rtk->opt.rb);

    // Thirty satellites: the epoch's observations, repeated when fewer were seen.
    std::vector<obs_record_t> obs;
    while (obs.size() < 30) obs.insert(obs.end(), e.rover.obs.begin(), e.rover.obs.end());
    obs.resize(30);
    std::vector<obs_record_t> base(VRS_MAX_OBS), rtcm(VRS_MAX_OBS);
    const bool with_rtcm = state.range(0) != 0;
    int nb = 0, nr = 0;
    for (auto _ : state) {
        nb = gen_vrs_base_obs(obs.data(), 30, &nav, rtk.get(), base.data(), nullptr,
                              with_rtcm ? rtcm.data() : nullptr, with_rtcm ? &nr : nullptr);
        benchmark::DoNotOptimize(nb);
    }
    state.counters["base_obs"] = nb;
    state.counters["rtcm_obs"] = nr;
    state.counters["distinct_sats"] = static_cast<double>(e.rover.obs.size());
    std::filesystem::remove_all(dir);
    engine_state_reset();
}
BENCHMARK(BM_GenVrsBaseObs)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The full layout: dynamics, adaptive ionosphere, two-receiver troposphere with gradients,
// GLONASS autocalibration and three frequencies (341 states), 30 rover satellites.
void BM_Udstate(benchmark::State& state) {
    engine_state_reset();
    resetsysopts();
    auto rtk = std::make_unique<rtk_state_t>();
    proc_options_t& opt = rtk->opt;
    getsysopts(&opt, nullptr, nullptr);
    opt.posmode = PMODE_VRS_RTK;
    opt.frequency = 3;
    opt.dynamics = 1;
    opt.ionoopt = 9;
    opt.tropopt = TROPOPT_ESTG;
    opt.gloarmode = 2;
    opt.navsys = SYS_GPS | SYS_GLO | SYS_GAL | SYS_QZS;
    opt.tconstiono = 60.0;
    const vrs::Layout l = vrs::layout(opt);
    const int nx = l.nx();
    rtk->nx = nx;
    rtk->n_fix = l.nr();
    std::vector<double> x(nx), P(static_cast<size_t>(nx) * nx), Q(static_cast<size_t>(nx) * nx),
        xa(rtk->n_fix), Pa(static_cast<size_t>(rtk->n_fix) * rtk->n_fix);
    rtk->x = x.data(), rtk->P = P.data(), rtk->Q = Q.data(), rtk->x_fix = xa.data(), rtk->P_fix = Pa.data();
    rtk->sol.rr[0] = -3961904.9, rtk->sol.rr[1] = 3348993.8, rtk->sol.rr[2] = 3698211.8;
    rtk->tt = 1.0;
    auto nav = std::make_unique<nav_data_t>();
    std::vector<obs_record_t> obs(30);
    for (int i = 0; i < 30; i++) {
        obs[i].sat = static_cast<uint8_t>(i + 1);
        rtk->sat_status[i].azel[1] = 0.3 + 0.03 * i;
        for (int f = 0; f < 3; f++) {
            nav->lam[i][f] = 0.19 + 0.03 * f;
            obs[i].L[f] = 1.2e8 + 1e5 * i - 2e7 * f;
            obs[i].P[f] = 2.2e7 + 1e3 * i;
        }
    }
    vrs::udstate(rtk.get(), obs.data(), 30, nav.get());  // the first epoch initialises
    for (auto _ : state) {
        for (int i = 0; i < 30; i++) rtk->sat_status[i].outc[0] = rtk->sat_status[i].outc[1] = 0;
        vrs::udstate(rtk.get(), obs.data(), 30, nav.get());
        benchmark::DoNotOptimize(x.data());
    }
    state.counters["nx"] = nx;
    engine_state_reset();
}
BENCHMARK(BM_Udstate)->Unit(benchmark::kMicrosecond);

// One whole VRS-RTK epoch as the host runs it: the base observations synthesised at a reference
// position 3 km from the rover, appended after the rover's, and rtkpos on two or three frequencies
// (the argument) with tracing off. The filter runs through consecutive epochs of a static scenario at 1 Hz;
// the L6 stream up to each epoch is decoded outside the timing.
void BM_VrsRtkEpoch(benchmark::State& state) {
    engine_state_reset();
    trace_level_set(0);
    ScenarioConfig c;
    c.start = gps_week_to_time(2400, 302400.0 + 7190.0 + 3.0);
    c.duration = 140.0;
    c.elevation_mask = 0.0;
    c.gps_l5_fraction = 1.0;
    c.hold_corrections = true;
    c.solid_tide = false;
    c.slips_per_hour = 0.0;
    c.clock_offset = 0.0;
    c.clock_drift = 0.0;
    c.clock_jumps = false;
    const Scenario s = korvane::scenario::generate_scenario(c);
    const auto dir =
        std::filesystem::temp_directory_path() / ("korvane_vrsrtk_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    if (!write_scenario_files(s, dir.string(), "sc").empty() ||
        read_grid_def((dir / "sc_grid.txt").c_str()) != 0) {
        state.SkipWithError("scenario files");
        return;
    }
    int week = 0;
    time_to_gps_week(c.start, &week);
    L6Host host(week, c.start);
    std::vector<broadcast_eph_t> eph = s.ephemerides;
    nav_data_t& nav = host.nav();
    nav.eph = eph.data();
    nav.n = nav.nmax = static_cast<int>(eph.size());
    for (int sat = 1; sat <= SAT_COUNT; sat++)
        for (int f = 0; f < FREQ_SLOTS; f++) nav.lam[sat - 1][f] = wavelength_of_freq(sat, f);

    resetsysopts();
    proc_options_t opt;
    getsysopts(&opt, nullptr, nullptr);
    opt.posmode = PMODE_VRS_RTK;
    opt.frequency = static_cast<int>(state.range(0));
    opt.navsys = SYS_GPS | SYS_GAL | SYS_QZS;
    opt.elmask = 10.0 * kDeg;
    opt.sateph = EPHOPT_SSRAPC;
    opt.posopt[7] = 1;
    opt.ionoopt = IONOOPT_OFF;
    opt.tropopt = TROPOPT_OFF;
    opt.armode = 3;
    opt.maxage = 30.0;
    const double base[3] = {c.rover[0] + 3000.0 / 6371000.0, c.rover[1], c.rover[2]};
    geodetic_to_ecef(base, opt.rb);
    auto rtk = std::make_unique<rtk_state_t>();
    rtkinitppprtk(rtk.get(), &opt);

    size_t fed = 0, k = 0;
    std::vector<obs_record_t> obs, synth(VRS_MAX_OBS);
    size_t sats = 0, fixed = 0, epochs = 0;
    auto prepare = [&] {
        const auto& e = s.epochs[k];
        while (fed < s.subframes.size() && time_diff_seconds(s.subframes[fed].time, e.time) <= 0.0) {
            const size_t end = fed + 1 < s.subframes.size() ? s.subframes[fed + 1].offset : s.l6.size();
            host.feed(0, std::vector<uint8_t>(s.l6.begin() + static_cast<long>(s.subframes[fed].offset),
                                              s.l6.begin() + static_cast<long>(end)));
            ++fed;
        }
        host.rover_epoch(e.time);
        obs = e.rover.obs;
        obs.reserve(obs.size() + VRS_MAX_OBS);
    };
    auto run = [&] {
        const int nu = static_cast<int>(obs.size());
        const int nb =
            gen_vrs_base_obs(obs.data(), nu, &nav, rtk.get(), synth.data(), nullptr, nullptr, nullptr);
        obs.insert(obs.end(), synth.begin(), synth.begin() + nb);
        rtkpos(rtk.get(), obs.data(), static_cast<int>(obs.size()), &nav);
    };
    // Warm up to a fixed filter before timing.
    for (; k < 20; k++) {
        prepare();
        run();
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (k >= s.epochs.size()) {
            state.SkipWithError("scenario too short for the iterations");
            break;
        }
        prepare();
        sats += obs.size();
        state.ResumeTiming();
        run();
        state.PauseTiming();
        fixed += rtk->sol.stat == SOLQ_FIX;
        epochs++;
        k++;
        state.ResumeTiming();
    }
    state.counters["rover_sats"] = epochs ? static_cast<double>(sats) / static_cast<double>(epochs) : 0.0;
    state.counters["fixed_share"] = epochs ? static_cast<double>(fixed) / static_cast<double>(epochs) : 0.0;
    rtkfreeppprtk(rtk.get());
    std::filesystem::remove_all(dir);
    engine_state_reset();
}
BENCHMARK(BM_VrsRtkEpoch)->Arg(2)->Arg(3)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
