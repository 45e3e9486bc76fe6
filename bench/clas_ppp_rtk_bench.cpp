// bench-links: scenario
// The PPP-RTK filter's whole epoch and a one-hour run, on generated scenarios through the
// correction host as the engine host runs them.
//
// BM_PppRtkEpoch/<trace level>/<channels>: rtkpos in PPP-RTK mode on consecutive 1 Hz epochs of
//   a static receiver (noise, multipath, slips, clock) seeing every GPS, Galileo and QZSS satellite
//   above 5 degrees on three frequencies, ionosphere estimated per satellite (est-stec) and the
//   zenith troposphere estimated, partial ambiguity resolution on. The L6 stream up to each epoch
//   is decoded outside the timing. "worst_ms" is the slowest epoch, "worst_par_ms" the slowest
//   epoch that ran the partial resolution (a satellite observed and counted this epoch but left
//   out of the solution), "par_epochs" their share, "mean_no_par_ms" the mean of the others;
//   "sats" the observations per epoch.
// BM_PppRtkHour/<profile>: one hour at 1 Hz, static, two correction channels of two facilities
//   merged. Profile 0 takes the ionosphere and troposphere from the corrections, profile 1
//   estimates them (est-stec, est-ztd). Reports time to first fix, the fixed share after it,
//   horizontal and vertical error percentiles of the fixed epochs against the truth, and the
//   process's resident memory before the scenario, after generating it and after the hour.
// BM_PppRtkEngineHour: the same hour (profile 0) through a whole engine context: rtk_create from
//   the shipped defaults and a PPP-RTK profile, the scenario's L6 streams decoded by the
//   correction host and handed over as the merged corrections, and each rover epoch positioned by
//   process_rover_epoch as the worker does it. "engine_MB" is the resident growth from before
//   rtk_create to after the hour (the context, the filter, the decoder and every engine-wide
//   table the hour touched), "process_MB" the whole process (the generated scenario included).
//   /1/0 is the hour at 1 Hz, /10/0 the same number of epochs at 10 Hz, one after the other; /10/1
//   a minute at 10 Hz with each epoch started at its time (the worker sleeps between epochs);
//   "epoch_median_ms", "epoch_p99_ms" and "epoch_max_ms" are process_rover_epoch's wall time per epoch,
//   "p99_of_period" its 99th percentile over the epoch period. The tail counters (report_tail) say
//   what the slowest epochs spent: CPU time, waits for the processor, page faults.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/epoch_timing.h"
#include "clas/base/trace.h"
#include "clas/host/prtk_api.h"
#include "clas/host/prtk_context.h"
#include "clas/host/rover_epoch.h"
#include "tests/scenario/ppp_rtk_run.h"

namespace {

using namespace korvane::clas;
using korvane::bench::rss_bytes;
using korvane::scenario::PppRtkRun;
using korvane::scenario::ScenarioConfig;
using Clock = std::chrono::steady_clock;

constexpr double kMask = 2.0 * kDegToRad;

ScenarioConfig receiver(double duration, bool two_channels) {
    ScenarioConfig c = korvane::scenario::receiver_scenario(duration);
    c.solid_tide = false;
    c.gps_l5_fraction = 1.0;
    c.galileo_count = 36;
    c.qzss_count = 10;
    c.correction_mask_elevation = 0.0;
    c.elevation_mask = kMask;
    if (two_channels) c.second_facility = 1;
    return c;
}

// Time to first fix, the fixed share after it and the errors of the fixed epochs against the truth.
struct FixFigures {
    int first_fix = -1;
    size_t after = 0, fixed_after = 0;  // epochs after the first FIX, and the FIX ones among them
    std::vector<double> hs, vs;         // horizontal and vertical errors of the FIX epochs (m)

    // Counts epoch k; true for a FIX, whose error in the truth's frame add_error then takes.
    bool add_epoch(size_t k, bool fix) {
        if (first_fix >= 0) {
            after++;
            fixed_after += fix;
        }
        if (!fix) return false;
        if (first_fix < 0) first_fix = static_cast<int>(k);
        return true;
    }
    void add_error(const double* enu) {
        hs.push_back(std::hypot(enu[0], enu[1]));
        vs.push_back(std::fabs(enu[2]));
    }

    // "ttff_s", "fixed_share", "h<p>_m" and "v<p>_m" for each percentile p, "hmax_m" and "vmax_m".
    void report(benchmark::State& state, double interval, std::initializer_list<int> percents) const {
        using korvane::scenario::percentile;
        state.counters["ttff_s"] = first_fix < 0 ? -1.0 : first_fix * interval;
        state.counters["fixed_share"] =
            after ? static_cast<double>(fixed_after) / static_cast<double>(after) : 0.0;
        for (const int p : percents) {
            state.counters["h" + std::to_string(p) + "_m"] = percentile(hs, p / 100.0);
            state.counters["v" + std::to_string(p) + "_m"] = percentile(vs, p / 100.0);
        }
        state.counters["hmax_m"] = percentile(hs, 1.0);
        state.counters["vmax_m"] = percentile(vs, 1.0);
    }
};

void BM_PppRtkEpoch(benchmark::State& state) {
    const int level = static_cast<int>(state.range(0));
    const bool two = state.range(1) == 2;
    constexpr size_t kWarmUp = 20;
    PppRtkRun run;
    if (std::string err = run.load(receiver(kWarmUp + 250.0, two)); !err.empty()) {
        state.SkipWithError(err.c_str());
        return;
    }
    run.init([two](proc_options_t& o) {
        o.frequency = 3;
        o.elmask = kMask;
        o.ionoopt = IONOOPT_EST;
        o.tropopt = TROPOPT_EST;
        o.posopt[POSOPT_PARTIAL_AR] = 1;
        o.l6mrg = two ? 1 : 0;
    });
    const std::string trace = (run.dir() / "trace.txt").string();
    if (level > 0) trace_open(trace.c_str());
    trace_level_set(level);
    size_t k = 0;
    for (; k < kWarmUp; k++) run.step(k);

    rtk_state_t& rtk = run.rtk();
    double total = 0.0, total_plain = 0.0, worst = 0.0, worst_par = 0.0;
    size_t sats = 0, epochs = 0, par = 0, fixed = 0;
    int lock[SAT_COUNT];
    int n = 0;
    korvane::bench::time_epochs(
        state, &k, run.scenario().epochs.size(),
        [&](size_t epoch) {
            run.prepare(epoch);
            for (int s = 0; s < SAT_COUNT; s++) lock[s] = rtk.sat_status[s].lock[0];
        },
        [&] { n = run.position(); },
        [&](double ms) {
            // The partial resolution leaves a satellite that this epoch's update counted without any
            // valid signal.
            bool dropped = false;
            for (int s = 0; s < SAT_COUNT && !dropped; s++) {
                const sat_status_t& ss = rtk.sat_status[s];
                dropped = ss.lock[0] > lock[s] && !ss.vsat[0] && !ss.vsat[1] && !ss.vsat[2];
            }
            total += ms;
            worst = std::max(worst, ms);
            if (dropped) {
                par++;
                worst_par = std::max(worst_par, ms);
            } else {
                total_plain += ms;
            }
            fixed += rtk.sol.stat == SOLQ_FIX;
            sats += static_cast<size_t>(n);
            epochs++;
        });
    if (level > 0) trace_close();
    trace_level_set(0);
    const double e = epochs ? static_cast<double>(epochs) : 1.0;
    state.counters["sats"] = static_cast<double>(sats) / e;
    state.counters["mean_ms"] = total / e;
    state.counters["mean_no_par_ms"] = epochs > par ? total_plain / static_cast<double>(epochs - par) : 0.0;
    state.counters["worst_ms"] = worst;
    state.counters["worst_par_ms"] = worst_par;
    state.counters["par_epochs"] = static_cast<double>(par) / e;
    state.counters["fixed_share"] = static_cast<double>(fixed) / e;
    state.counters["nx"] = rtk.nx;
}
BENCHMARK(BM_PppRtkEpoch)
    ->Args({0, 1})
    ->Args({2, 1})
    ->Args({0, 2})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

void BM_PppRtkHour(benchmark::State& state) {
    const bool estimate = state.range(0) == 1;
    for (auto _ : state) {
        const long rss0 = rss_bytes();
        PppRtkRun run;
        if (std::string err = run.load(receiver(3600.0, true)); !err.empty()) {
            state.SkipWithError(err.c_str());
            return;
        }
        const long rss1 = rss_bytes();
        run.init([estimate](proc_options_t& o) {
            o.l6mrg = 1;
            if (estimate) {
                o.ionoopt = IONOOPT_EST;
                o.tropopt = TROPOPT_EST;
            }
        });
        const auto& epochs = run.scenario().epochs;
        FixFigures fix;
        double cpu = 0.0;
        for (size_t k = 0; k < epochs.size(); k++) {
            run.prepare(k);
            const Clock::time_point t0 = Clock::now();
            run.position();
            cpu += std::chrono::duration<double>(Clock::now() - t0).count();
            if (!fix.add_epoch(k, run.rtk().sol.stat == SOLQ_FIX)) continue;
            double enu[3];
            run.error_enu(k, enu);
            fix.add_error(enu);
        }
        const long rss2 = rss_bytes();
        fix.report(state, run.scenario().config.interval, {50, 95, 99});
        state.counters["rtkpos_ms"] = cpu / static_cast<double>(epochs.size()) * 1e3;
        state.counters["rss_start_MB"] = static_cast<double>(rss0) / 1e6;
        state.counters["rss_scenario_MB"] = static_cast<double>(rss1) / 1e6;
        state.counters["rss_after_hour_MB"] = static_cast<double>(rss2) / 1e6;
    }
}
BENCHMARK(BM_PppRtkHour)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// A working directory with the shipped defaults, the scenario's grid and a PPP-RTK profile, the
// current directory while it lives (the engine reads its defaults relative to it).
struct EngineDir {
    explicit EngineDir(const std::filesystem::path& grid) {
        char name[] = "/tmp/korvane-ppprtk-benchXXXXXX";
        dir = mkdtemp(name);
        old = std::filesystem::current_path();
        std::filesystem::create_directories(dir / "data");
        std::filesystem::copy_file(std::filesystem::path(KORVANE_SOURCE_DIR) / "data" / "prtk_defaults.conf",
                                   dir / "data/prtk_defaults.conf");
        std::ofstream(dir / "ppprtk.conf") << "pos1-posmode       =ppp-rtk\n"
                                              "pos1-frequency     =l1+l2\n"
                                              "pos1-elmask        =15\n"
                                              "pos1-navsys        =25\n"
                                              "pos1-sateph        =brdc+ssrapc\n"
                                              "pos1-posopt8       =on\n"
                                              "pos2-armode        =fix-and-hold\n"
                                              "pos2-l6mrg         =1\n"
                                              "file-cssrgridfile  ="
                                           << grid.string() << "\n";
        std::filesystem::current_path(dir);
    }
    ~EngineDir() {
        std::filesystem::current_path(old);
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir, old;
};

// What one epoch cost its thread: wall and CPU time, the times the scheduler took the processor
// away (involuntary switches) or the thread waited (voluntary: locks, I/O), and page faults.
struct EpochCost {
    double wall_ms = 0, cpu_ms = 0;
    long involuntary = 0, voluntary = 0, minor_faults = 0, major_faults = 0;

    static EpochCost now() {
        EpochCost c;
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        c.cpu_ms = static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
        rusage u{};
        getrusage(RUSAGE_THREAD, &u);
        c.involuntary = u.ru_nivcsw;
        c.voluntary = u.ru_nvcsw;
        c.minor_faults = u.ru_minflt;
        c.major_faults = u.ru_majflt;
        return c;
    }
    EpochCost operator-(const EpochCost& o) const {
        EpochCost c;
        c.cpu_ms = cpu_ms - o.cpu_ms;
        c.involuntary = involuntary - o.involuntary;
        c.voluntary = voluntary - o.voluntary;
        c.minor_faults = minor_faults - o.minor_faults;
        c.major_faults = major_faults - o.major_faults;
        return c;
    }
};

// The tail of the epochs: CPU time per epoch (p99, max) beside the wall time, and for the slowest
// 1 % of the epochs by wall time what they spent: their CPU share of the wall time ("tail_cpu_share":
// 1 when the epoch computed all along, low when it waited for the processor), involuntary
// switches, voluntary switches and minor page faults per epoch; the same for all epochs.
void report_tail(benchmark::State& state, std::vector<EpochCost> costs) {
    using korvane::scenario::percentile;
    if (costs.empty()) return;
    std::vector<double> cpu;
    for (const auto& c : costs) cpu.push_back(c.cpu_ms);
    state.counters["epoch_cpu_p99_ms"] = percentile(cpu, 0.99);
    state.counters["epoch_cpu_max_ms"] = percentile(cpu, 1.0);
    std::sort(costs.begin(), costs.end(),
              [](const EpochCost& a, const EpochCost& b) { return a.wall_ms > b.wall_ms; });
    const auto sums = [](auto first, auto last) {
        EpochCost s;
        for (auto it = first; it != last; ++it) {
            s.wall_ms += it->wall_ms;
            s.cpu_ms += it->cpu_ms;
            s.involuntary += it->involuntary;
            s.voluntary += it->voluntary;
            s.minor_faults += it->minor_faults;
        }
        return s;
    };
    const size_t tail = std::max<size_t>(1, costs.size() / 100);
    const EpochCost t = sums(costs.begin(), costs.begin() + static_cast<std::ptrdiff_t>(tail));
    const EpochCost a = sums(costs.begin(), costs.end());
    const double nt = static_cast<double>(tail), na = static_cast<double>(costs.size());
    state.counters["tail_cpu_share"] = t.cpu_ms / t.wall_ms;
    state.counters["tail_cpu_ms"] = t.cpu_ms / nt;
    state.counters["tail_invol_per_epoch"] = static_cast<double>(t.involuntary) / nt;
    state.counters["tail_vol_per_epoch"] = static_cast<double>(t.voluntary) / nt;
    state.counters["tail_minflt_per_epoch"] = static_cast<double>(t.minor_faults) / nt;
    state.counters["all_cpu_share"] = a.cpu_ms / a.wall_ms;
    state.counters["all_invol_per_epoch"] = static_cast<double>(a.involuntary) / na;
    state.counters["all_minflt_per_epoch"] = static_cast<double>(a.minor_faults) / na;
    state.counters["slowest_cpu_ms"] = costs.front().cpu_ms;
    state.counters["slowest_invol"] = static_cast<double>(costs.front().involuntary);
}

void BM_PppRtkEngineHour(benchmark::State& state) {
    // At 10 Hz a tenth of the hour: as many epochs as the hour at 1 Hz.
    const int hz = static_cast<int>(state.range(0));
    // Paced: a minute of epochs, each started at its time like the worker's, which sleeps between
    // epochs; otherwise the epochs follow each other without pause.
    const bool paced = state.range(1) != 0;
    ScenarioConfig config = receiver(paced ? 60.0 : 3600.0 / hz, true);
    config.interval = 1.0 / hz;
    for (auto _ : state) {
        PppRtkRun run;
        if (std::string err = run.load(config); !err.empty()) {
            state.SkipWithError(err.c_str());
            return;
        }
        const korvane::scenario::ScenarioModel model(run.scenario().config);
        const long rss0 = rss_bytes();
        EngineDir dir(run.dir() / "sc_grid.txt");
        rtk_opts_t o;
        rtk_opts_default(&o);
        o.conf_path = "ppprtk.conf";
        o.rov_strtype = o.corr_strtype = 0;
        o.out_strtype[0] = 0;
        char err[256];
        app_ctx_t* ctx = rtk_create(&o, err, sizeof err);
        if (ctx == nullptr) {
            state.SkipWithError(err);
            return;
        }
        ctx->antenna_models_loaded = 1;
        nav_data_t& nav = ctx->rov_rtcm.nav;
        for (int sat = 1; sat <= SAT_COUNT; sat++)
            for (int f = 0; f < FREQ_SLOTS; f++) nav.lam[sat - 1][f] = wavelength_of_freq(sat, f);
        auto epoch = std::make_unique<rover_epoch_t>();
        const auto& epochs = run.scenario().epochs;
        FixFigures fix;
        std::vector<double> epoch_ms;
        std::vector<EpochCost> costs;
        costs.reserve(epochs.size());
        const auto start = Clock::now();
        const std::chrono::duration<double> period(1.0 / hz);
        for (size_t k = 0; k < epochs.size(); k++) {
            const auto& e = epochs[k];
            run.prepare(k);
            std::memcpy(ctx->cssr_merged.nav.ssr_ch, run.host().merged().nav.ssr_ch,
                        sizeof ctx->cssr_merged.nav.ssr_ch);
            for (int sat = 1; sat <= SAT_COUNT; sat++) {
                if (const broadcast_eph_t* b = model.broadcast(sat, e.time)) nav.eph[sat - 1] = *b;
            }
            epoch->n = static_cast<int>(e.rover.obs.size());
            std::copy(e.rover.obs.begin(), e.rover.obs.end(), epoch->obs);
            if (paced)
                std::this_thread::sleep_until(start +
                                              std::chrono::duration_cast<Clock::duration>(k * period));
            const EpochCost c0 = EpochCost::now();
            const auto t0 = Clock::now();
            process_rover_epoch(ctx, epoch.get());
            epoch_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            EpochCost c = EpochCost::now() - c0;
            c.wall_ms = epoch_ms.back();
            costs.push_back(c);
            if (!fix.add_epoch(k, ctx->rtk.sol.stat == SOLQ_FIX)) continue;
            const double* t = e.rover.position;
            double pos[3], d[3], enu[3];
            ecef_to_geodetic(t, pos);
            for (int i = 0; i < 3; i++) d[i] = ctx->rtk.sol.rr[i] - t[i];
            ecef_to_local(pos, d, enu);
            fix.add_error(enu);
        }
        const long rss1 = rss_bytes();
        rtk_destroy(ctx);
        using korvane::scenario::percentile;
        fix.report(state, run.scenario().config.interval, {95});
        // process_rover_epoch's wall time per epoch against the epoch period (1 s or 100 ms).
        state.counters["epoch_median_ms"] = percentile(epoch_ms, 0.5);
        state.counters["epoch_p99_ms"] = percentile(epoch_ms, 0.99);
        state.counters["epoch_max_ms"] = percentile(epoch_ms, 1.0);
        state.counters["p99_of_period"] = percentile(epoch_ms, 0.99) * hz / 1000.0;
        report_tail(state, costs);
        state.counters["engine_MB"] = static_cast<double>(rss1 - rss0) / 1e6;
        state.counters["process_MB"] = static_cast<double>(rss1) / 1e6;
    }
}
BENCHMARK(BM_PppRtkEngineHour)
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
