// The engine context: feeding and decoding a rover stream through the programming interface, the
// idle worker's cost, how long rtk_stop waits, and the memory of one context.
//
// BM_FeedHourOf10HzRover: one hour of a 10 Hz rover (MSM4 of 12 GPS satellites per epoch, one
//   1019 ephemeris per second, from the engine's own encoder) fed with rtk_feed_rov in 4 KiB
//   blocks while the worker drains and decodes it; "x_real_time" is the hour over the wall time,
//   "x_line_rate" the bytes per second over a 921,600 baud line (8N1: 92,160 bytes/s).
// BM_IdleContext: a started context with nothing to do for one second at cycle_ms 20:
//   "wakeups_per_s" (voluntary context switches of the worker thread), "cpu_share" (process CPU
//   time over wall time).
// BM_StopLatency/<cycle_ms>: rtk_stop of a running idle context, in wall time.
// BM_ContextMemory: "context_bytes" (the record), "rss_growth_bytes" after rtk_create.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/epoch_timing.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/codecs/rtcm.h"
#include "clas/host/prtk_api.h"
#include "clas/host/prtk_context.h"

namespace {

namespace fs = std::filesystem;
using namespace korvane::clas;
using korvane::bench::rss_bytes;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr double kLineBytesPerSecond = 921600.0 / 10.0;

// A working directory with the defaults file and a grid definition, as the engine expects.
struct EngineDir {
    // Files are written through temporary streams that close at the end of each statement, so
    // their contents are on disk before a context is created. The grid definition holds its
    // heading line and no grid points.
    EngineDir() {
        // mkdtemp overwrites the X characters in place, so the name has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/korvane-prtk-benchXXXXXX";
        dir = mkdtemp(name);
        old = fs::current_path();
        fs::create_directories(dir / "data");
        fs::copy_file(fs::path(KORVANE_SOURCE_DIR) / "data" / "prtk_defaults.conf",
                      dir / "data/prtk_defaults.conf");
        std::ofstream(dir / "grid.def")
            << "Compact Network ID    GRID No.  Latitude     Longitude   Ellipsoidal height\n";
        std::ofstream(dir / "clas_bench.conf") << "file-cssrgridfile  =grid.def\n";
        // The configuration and grid files are named by relative paths, so the process has to run
        // inside this directory. The working directory belongs to the whole process, so two of
        // these objects may only be nested, never interleaved.
        fs::current_path(dir);
    }
    ~EngineDir() {
        // Goes back to the old directory first, so the process is not left in a directory that no
        // longer exists.
        fs::current_path(old);
        fs::remove_all(dir);
    }
    // Returns a context that the caller owns and must pass to rtk_destroy while this directory
    // still exists. On failure the reason goes to the error stream and the result is null.
    app_ctx_t* create(int cycle_ms) const {
        rtk_opts_t o;
        rtk_opts_default(&o);
        o.conf_path = "clas_bench.conf";
        o.rov_strtype = o.corr_strtype = 0;
        o.out_strtype[0] = 0;
        o.cycle_ms = cycle_ms;
        char err[256];
        app_ctx_t* ctx = rtk_create(&o, err, sizeof err);
        if (ctx == nullptr) std::fprintf(stderr, "rtk_create: %s\n", err);
        return ctx;
    }
    fs::path dir, old;
};

// Encodes 36,000 epochs 0.1 s apart into one byte string. Each gen_rtcm3 call leaves its frame in
// frame_buf, which the next call reuses, so the frame is appended to the output straight away.
Bytes hour_of_rover() {
    rtcm_ctl_t* rtcm = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
    init_rtcm(rtcm);
    const gnss_time_t start = utc_to_gpst(time_now());
    Bytes out;
    for (int k = 0; k < 36000; ++k) {
        // Computed from the start for each epoch and not by repeated addition, so rounding errors
        // do not build up over the hour.
        rtcm->time = time_add_seconds(start, 0.1 * k);
        rtcm->obs.n = 0;
        for (int s = 0; s < 12; ++s) {
            obs_record_t& r = rtcm->obs.data[rtcm->obs.n++];
            r = obs_record_t{};
            r.time = rtcm->time;
            r.sat = static_cast<uint8_t>(1 + 2 * s);
            r.code[0] = obs_code_from_text("1C", nullptr);
            // Each satellite is 1 km farther than the one before, and each range grows by 1 m per
            // epoch, or 10 m/s. The phase is the same range divided by the GPS L1 wavelength, so
            // the two stay consistent throughout.
            r.P[0] = 2.1e7 + 1000.0 * s + k;
            r.L[0] = r.P[0] / 0.19029367279836487;
            r.SNR[0] = 180;
        }
        gen_rtcm3(rtcm, 1074, 0);
        out.insert(out.end(), rtcm->frame_buf, rtcm->frame_buf + rtcm->frame_bytes);
        if (k % 10 == 0) {
            // Walks through the same 12 odd satellite numbers as the observations: epoch 0 gives
            // 1, epoch 10 gives 3, epoch 110 gives 23 and epoch 120 gives 1 again, so each
            // ephemeris repeats every 12 s.
            const int sat = 1 + 2 * ((k / 10) % 12);
            broadcast_eph_t& e = rtcm->nav.eph[sat - 1];
            e = broadcast_eph_t{};
            e.sat = sat;
            // The semi-major axis in metres, about 26,560 km. It is written as a square because
            // message 1019 carries the square root.
            e.A = 5153.6 * 5153.6;
            rtcm->eph_sat = sat;
            gen_rtcm3(rtcm, 1019, 0);
            out.insert(out.end(), rtcm->frame_buf, rtcm->frame_buf + rtcm->frame_bytes);
        }
    }
    free_rtcm(rtcm);
    std::free(rtcm);
    return out;
}

void BM_FeedHourOf10HzRover(benchmark::State& state) {
    EngineDir dir;
    // Built once and kept, since encoding an hour of data is not part of what is measured.
    static const Bytes stream = hour_of_rover();
    double seconds = 0;
    for (auto _ : state) {
        app_ctx_t* ctx = dir.create(1);
        rtk_start(ctx);
        // The counters use this clock, which leaves out creating, starting and destroying the
        // context; the time the library reports for an iteration includes them.
        const auto t0 = Clock::now();
        for (size_t at = 0; at < stream.size();) {
            const int n = static_cast<int>(std::min<size_t>(4096, stream.size() - at));
            // The call may accept fewer bytes than offered, so the position moves on by the
            // accepted count. On zero the thread yields, which gives the worker a chance to make
            // room.
            const int took = rtk_feed_rov(ctx, stream.data() + at, n);
            if (took == 0) std::this_thread::yield();
            at += static_cast<size_t>(took);
        }
        rtk_status_t s{};
        // Accepted bytes may still be waiting for the worker, so the clock runs on until its byte
        // count reaches the whole stream.
        do {
            rtk_get_status(ctx, &s);
        } while (s.rov_bytes < stream.size());
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        rtk_destroy(ctx);
    }
    // Two runs taking 1.8 s together give 0.9 s per run, and so an "x_real_time" of 3600 / 0.9 =
    // 4000.
    const double per_run = seconds / static_cast<double>(state.iterations());
    state.counters["x_real_time"] = 3600.0 / per_run;
    state.counters["x_line_rate"] = static_cast<double>(stream.size()) / per_run / kLineBytesPerSecond;
    state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
}
BENCHMARK(BM_FeedHourOf10HzRover)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Linux lists one entry per thread of the process here, named by its thread id.
std::set<std::string> task_ids() {
    std::set<std::string> ids;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) ids.insert(e.path().filename().string());
    return ids;
}

long voluntary_switches(const std::string& tid) {
    std::ifstream in("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The match must be at the start of the line, otherwise the "nonvoluntary_ctxt_switches:"
        // line would also fit. The label is 24 characters long, and stol skips the blank space
        // after it. With no such line, or no such thread, the result is 0.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
    return 0;
}

// Counts the CPU time of all threads together, so the measuring thread has to sleep while the idle
// context is observed.
double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

void BM_IdleContext(benchmark::State& state) {
    EngineDir dir;
    double wakeups = 0, cpu = 0, wall = 0;
    for (auto _ : state) {
        app_ctx_t* ctx = dir.create(20);
        // Taken after creation and before the start, so the worker is found as the thread id that
        // appears only afterwards.
        const std::set<std::string> before = task_ids();
        rtk_start(ctx);
        // Lets the worker come up and settle, so that its start is not counted as idle activity.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string worker;
        for (const std::string& id : task_ids()) {
            if (!before.count(id)) worker = id;
        }
        const long s0 = voluntary_switches(worker);
        const double c0 = process_cpu_seconds();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double w = std::chrono::duration<double>(Clock::now() - t0).count();
        // Divided by the measured time because a sleep can last longer than asked: 51 switches in
        // 1.02 s count as 50 per second, which is one per 20 ms cycle.
        wakeups += static_cast<double>(voluntary_switches(worker) - s0) / w;
        cpu += (process_cpu_seconds() - c0) / w;
        wall += w;
        rtk_destroy(ctx);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["wakeups_per_s"] = wakeups / n;
    state.counters["cpu_share"] = cpu / n;
}
BENCHMARK(BM_IdleContext)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A single context is started and stopped again in each iteration. Starting it and the 7 ms wait
// are kept out of the timing; for the 20 and 100 ms cycles that wait is shorter than one cycle.
void BM_StopLatency(benchmark::State& state) {
    EngineDir dir;
    app_ctx_t* ctx = dir.create(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        rtk_start(ctx);
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
        state.ResumeTiming();
        rtk_stop(ctx);
    }
    rtk_destroy(ctx);
}
BENCHMARK(BM_StopLatency)->Arg(1)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ContextMemory(benchmark::State& state) {
    EngineDir dir;
    double growth = 0;
    for (auto _ : state) {
        const long before = rss_bytes();
        app_ctx_t* ctx = dir.create(20);
        // Read before the context is destroyed. Only pages in memory count, so the growth can be
        // smaller than sizeof when parts of the record are untouched or when the allocator reuses
        // memory from an earlier iteration.
        growth += static_cast<double>(rss_bytes() - before);
        rtk_destroy(ctx);
    }
    state.counters["context_bytes"] = static_cast<double>(sizeof(app_ctx_t));
    state.counters["rss_growth_bytes"] = growth / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ContextMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
