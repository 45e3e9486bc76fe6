// bench-links: scenario
// The VRS-RTK filter's per-epoch work outside the measurement update: synthesising the base
// observations of a 30-satellite, three-frequency epoch from the scenario's L6 stream (with and
// without the broadcast set for the RTCM output), and the time update of a full state.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/epoch_timing.h"
#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/cssr/cssr_grid.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/rtkpos.h"
#include "clas/models/ephemeris.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "clas/ppprtk/ppp_rtk.h"
#include "clas/ppprtk/vrs_base_obs.h"
#include "clas/ppprtk/vrs_rtk.h"
#include "tests/scenario/l6_host.h"
#include "tests/scenario/scenario_generator.h"

namespace {

using namespace korvane::clas;
using korvane::bench::rss_bytes;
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
    use_ephemerides(host, eph);
    nav_data_t& nav = host.nav();
    const size_t k = 45;
    const auto& e = s.epochs[k];
    feed_l6_until(host, s, 0, e.time);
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

// The static scenario of the epoch benchmarks: noise and multipath, corrections held, no slips.
ScenarioConfig epoch_scenario(double duration) {
    ScenarioConfig c;
    c.start = gps_week_to_time(2400, 302400.0 + 7190.0 + 3.0);
    c.duration = duration;
    c.elevation_mask = 0.0;
    c.gps_l5_fraction = 1.0;
    c.hold_corrections = true;
    c.solid_tide = false;
    c.slips_per_hour = 0.0;
    c.clock_offset = 0.0;
    c.clock_drift = 0.0;
    c.clock_jumps = false;
    return c;
}

// Rover satellites at or above the mask in the scenario's first epoch.
int sats_above(const Scenario& s, double mask) {
    int n = 0;
    for (const auto& t : s.epochs[0].rover.truth) n += t.azel[1] >= mask;
    return n;
}

// A scenario, its files, the L6 host and a VRS-RTK filter with the reference position north_km
// north of the rover, run epoch by epoch as the host does.
class VrsRun {
  public:
    VrsRun(const ScenarioConfig& c, int frequency, double mask, double north_km = 3.0)
        : s_(korvane::scenario::generate_scenario(c)) {
        dir_ =
            std::filesystem::temp_directory_path() / ("korvane_vrsrtk_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ok_ = write_scenario_files(s_, dir_.string(), "sc").empty() &&
              read_grid_def((dir_ / "sc_grid.txt").c_str()) == 0;
        int week = 0;
        time_to_gps_week(c.start, &week);
        host_ = std::make_unique<L6Host>(week, c.start);
        eph_ = s_.ephemerides;
        use_ephemerides(*host_, eph_);
        resetsysopts();
        proc_options_t opt;
        getsysopts(&opt, nullptr, nullptr);
        opt.posmode = PMODE_VRS_RTK;
        opt.frequency = frequency;
        opt.navsys = SYS_GPS | SYS_GAL | SYS_QZS;
        opt.elmask = mask;
        opt.sateph = EPHOPT_SSRAPC;
        opt.posopt[POSOPT_SHAPIRO] = 1;
        opt.ionoopt = IONOOPT_OFF;
        opt.tropopt = TROPOPT_OFF;
        opt.armode = 3;
        opt.maxage = 30.0;
        const double base[3] = {c.rover[0] + north_km * 1000.0 / 6371000.0, c.rover[1], c.rover[2]};
        geodetic_to_ecef(base, opt.rb);
        rtk_ = std::make_unique<rtk_state_t>();
        rtkinitppprtk(rtk_.get(), &opt);
        synth_.resize(VRS_MAX_OBS);
    }
    ~VrsRun() {
        rtkfreeppprtk(rtk_.get());
        std::filesystem::remove_all(dir_);
    }
    bool ok() const { return ok_; }
    size_t epochs() const { return s_.epochs.size(); }
    const rtk_state_t& rtk() const { return *rtk_; }
    size_t rover_obs() const { return nu_; }
    // Decodes the L6 stream up to epoch k and takes its rover observations (not timed).
    void prepare(size_t k) {
        const auto& e = s_.epochs[k];
        fed_ = feed_l6_until(*host_, s_, fed_, e.time);
        host_->rover_epoch(e.time);
        obs_ = e.rover.obs;
        nu_ = obs_.size();
        obs_.reserve(obs_.size() + VRS_MAX_OBS);
    }
    // The timed part: synthesis of the base observations and rtkpos.
    void run() {
        const int nu = static_cast<int>(obs_.size());
        const int nb = gen_vrs_base_obs(obs_.data(), nu, &host_->nav(), rtk_.get(), synth_.data(), nullptr,
                                        nullptr, nullptr);
        obs_.insert(obs_.end(), synth_.begin(), synth_.begin() + nb);
        rtkpos(rtk_.get(), obs_.data(), static_cast<int>(obs_.size()), &host_->nav());
    }

    long rss_at_start() const { return rss_start_; }

  private:
    Scenario s_;
    long rss_start_ = rss_bytes();  // after the scenario, before the host and the filter
    std::filesystem::path dir_;
    bool ok_ = false;
    std::unique_ptr<L6Host> host_;
    std::vector<broadcast_eph_t> eph_;
    std::unique_ptr<rtk_state_t> rtk_;
    std::vector<obs_record_t> obs_, synth_;
    size_t fed_ = 0, nu_ = 0;
};

// Times 100 consecutive epochs after 20 of warm-up, so that the filter is fixed.
void time_epochs(benchmark::State& state, VrsRun& run) {
    if (!run.ok()) {
        state.SkipWithError("scenario files");
        return;
    }
    size_t k = 0;
    for (; k < 20; k++) {
        run.prepare(k);
        run.run();
    }
    size_t rover = 0, used = 0, fixed = 0, epochs = 0;
    korvane::bench::time_epochs(
        state, &k, run.epochs(),
        [&](size_t epoch) {
            run.prepare(epoch);
            rover += run.rover_obs();
        },
        [&] { run.run(); },
        [&](double) {
            used += static_cast<size_t>(run.rtk().sol.ns);
            fixed += run.rtk().sol.stat == SOLQ_FIX;
            epochs++;
        });
    const double n = epochs ? static_cast<double>(epochs) : 1.0;
    state.counters["rover_sats"] = static_cast<double>(rover) / n;
    state.counters["used_sats"] = static_cast<double>(used) / n;
    state.counters["fixed_share"] = static_cast<double>(fixed) / n;
}

// One whole VRS-RTK epoch as the host runs it: the base observations synthesised at a reference
// position 3 km from the rover, appended after the rover's, and rtkpos on two or three frequencies
// (the argument) with tracing off, elevation mask 10 degrees. The filter runs through consecutive
// epochs of a static scenario at 1 Hz; the L6 stream up to each epoch is decoded outside the timing.
void BM_VrsRtkEpoch(benchmark::State& state) {
    engine_state_reset();
    trace_level_set(0);
    {
        VrsRun run(epoch_scenario(140.0), static_cast<int>(state.range(0)), 10.0 * kDeg);
        time_epochs(state, run);
    }
    engine_state_reset();
}
BENCHMARK(BM_VrsRtkEpoch)->Arg(2)->Arg(3)->Iterations(100)->Unit(benchmark::kMillisecond);

// The same with the full Galileo and QZSS sets (the generator's orbits for them) and a 5-degree mask,
// starting at the first hour of the day in which at least 30 satellites stand above it. The reference
// position is 1 km from the rover: at 3 km the ionosphere's gradient, which this filter does not estimate,
// keeps the lowest satellites' ambiguities off their integers and the epochs float.
void BM_VrsRtkEpochDenseSky(benchmark::State& state) {
    engine_state_reset();
    trace_level_set(0);
    const double mask = 5.0 * kDeg;
    ScenarioConfig c = epoch_scenario(140.0);
    c.galileo_count = 36;
    c.qzss_count = 10;
    int in_view = 0;
    for (int hour = 0; hour < 24; hour++) {
        c.start = gps_week_to_time(2400, 302400.0 + 3600.0 * hour);
        ScenarioConfig probe = c;
        probe.duration = 0.0;
        probe.corrections = false;
        in_view = sats_above(korvane::scenario::generate_scenario(probe), mask + 0.5 * kDeg);
        if (in_view >= 30) break;
    }
    {
        VrsRun run(c, static_cast<int>(state.range(0)), mask, 1.0);
        time_epochs(state, run);
    }
    state.counters["sats_in_view"] = in_view;
    engine_state_reset();
}
BENCHMARK(BM_VrsRtkEpochDenseSky)->Arg(3)->Iterations(100)->Unit(benchmark::kMillisecond);

// Resident memory of the engine's side after one hour of VRS-RTK epochs at 1 Hz on three
// frequencies: the growth from before the L6 host (decoder and navigation data) and the filter were
// created to after the hour, and the engine-wide state, which the reset before has already touched.
void BM_VrsRtkHourMemory(benchmark::State& state) {
    engine_state_reset();
    trace_level_set(0);
    constexpr double kHour = 3600.0;
    double growth = 0.0, fixed = 0.0, after = 0.0;
    for (auto _ : state) {
        VrsRun run(epoch_scenario(kHour - 1.0), 3, 10.0 * kDeg);
        if (!run.ok()) {
            state.SkipWithError("scenario files");
            break;
        }
        size_t n = 0;
        for (size_t k = 0; k < run.epochs(); k++) {
            run.prepare(k);
            run.run();
            n += run.rtk().sol.stat == SOLQ_FIX;
        }
        after = static_cast<double>(rss_bytes());
        growth = after - static_cast<double>(run.rss_at_start());
        fixed = static_cast<double>(n) / static_cast<double>(run.epochs());
        state.counters["epochs"] = static_cast<double>(run.epochs());
    }
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    constexpr double kMb = 1024.0 * 1024.0;
    state.counters["engine_growth_mb"] = growth / kMb;
    state.counters["engine_state_mb"] = static_cast<double>(sizeof(EngineState)) / kMb;
    state.counters["process_rss_mb"] = after / kMb;
    state.counters["peak_rss_mb"] = static_cast<double>(use.ru_maxrss) / 1024.0;
    state.counters["fixed_share"] = fixed;
    engine_state_reset();
}
BENCHMARK(BM_VrsRtkHourMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
