// bench-links: scenario
//
// The stand-alone L6 test (rtk_run) over one hour of receiver frames: the scenario generator's
// corrections from two PRNs of two facilities, each L6 message in its own receiver frame, read
// from a file without pauses. The test position lies outside the grid, so the whole file is
// parsed, assembled, reference-decoded per PRN and decoded through the merged store.
//
// BM_L6TestReceiverFramesHour/hours:1 and /hours:4: one hour, and four (whose time should be nearly
// four times the hour's: the start is not to weigh). Reported: bytes per second and "x_l6_rate",
// the file's hours against their real arrival rate (two receiver frames per second), both over the
// run's wall time: a multiple of real time is only meaningful against the clock; "minor_faults",
// the pages the run touched first (each first touch of a page costs a fault, dear on a virtual
// machine); and the memory of the 256 reference control blocks: the one zeroed piece
// ("ref_blocks_mb") and what init_rtcm adds to each ("ref_tables_mb").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/codecs/rtcm.h"
#include "clas/host/prtk_api.h"
#include "tests/scenario/receiver_frames.h"
#include "tests/scenario/scenario_generator.h"

namespace {

namespace sc = korvane::scenario;
namespace fs = std::filesystem;
using namespace korvane::clas;

struct HourFile {
    fs::path dir;
    size_t bytes = 0;
};

// The receiver frames of `hours` hours, generated once per length.
const HourFile& hour_file(int hours) {
    static std::map<int, HourFile> files;
    if (auto it = files.find(hours); it != files.end()) return it->second;
    const HourFile& f = files[hours] = [hours] {
        HourFile h;
        sc::ScenarioConfig c;
        c.start = gps_week_to_time(2400, 345600.0);
        c.duration = 3600.0 * hours;
        c.interval = 30.0;  // the observations are not read here
        c.combined_bias = true;
        c.second_facility = 1;
        const sc::Scenario s = sc::generate_scenario(c);
        h.dir = fs::temp_directory_path() /
                ("korvane_l6_test_bench_" + std::to_string(::getpid()) + "_" + std::to_string(hours));
        fs::create_directories(h.dir / "data");
        fs::copy_file(fs::path(KORVANE_SOURCE_DIR) / "data" / "prtk_defaults.conf",
                      h.dir / "data" / "prtk_defaults.conf");
        std::ofstream(h.dir / "grid.txt") << sc::grid_file_text(s.grid);
        std::ofstream(h.dir / "bench.conf") << "file-cssrgridfile  =grid.txt\n";
        const auto a = sc::l6_record_frames(s.l6, 194, 45, 1000);
        const auto b = sc::l6_record_frames(s.l6_second, 195, 44, 1000);
        const size_t n = s.l6.size() / 250, size = a.size() / n;
        std::ofstream out(h.dir / "hour.rx", std::ios::binary);
        for (size_t k = 0; k < n; ++k) {
            out.write(reinterpret_cast<const char*>(a.data() + k * size), static_cast<std::streamsize>(size));
            out.write(reinterpret_cast<const char*>(b.data() + k * size), static_cast<std::streamsize>(size));
        }
        h.bytes = 2 * a.size();
        return h;
    }();
    if (files.size() == 1) {
        std::atexit([] {
            for (const auto& [n, h] : files) fs::remove_all(h.dir);
        });
    }
    return f;
}

void BM_L6TestReceiverFramesHour(benchmark::State& state) {
    const int hours = static_cast<int>(state.range(0));
    const HourFile& f = hour_file(hours);
    const fs::path old = fs::current_path();
    fs::current_path(f.dir);
    rtk_opts_t o;
    rtk_opts_default(&o);
    o.conf_path = "bench.conf";
    o.rov_strtype = 0;
    o.corr_strtype = 2;
    o.corr_path = "hour.rx";
    o.test_llh[0] = 10.0;  // outside the grid: never complete, the whole hour is read
    o.test_llh[1] = 140.0;
    o.l6week_set = 1;
    o.l6week = 2400;
    char err[256];
    // The run's messages go to a file, so that the console does not set the pace.
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int log = ::open("run.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(log, 2);
    int rc = 0;
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    for (auto _ : state) rc = rtk_run(&o, err, sizeof err);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(log);
    fs::current_path(old);
    if (rc != 2) state.SkipWithError(("rtk_run " + std::to_string(rc) + " " + err).c_str());
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    state.counters["peak_rss_mb"] = static_cast<double>(use.ru_maxrss) / 1024.0;
    state.counters["minor_faults"] = static_cast<double>(use.ru_minflt - before.ru_minflt);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
    state.counters["x_l6_rate"] =
        benchmark::Counter(3600.0 * hours, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_L6TestReceiverFramesHour)
    ->ArgName("hours")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The 256 reference control blocks as the L6 test lays them out: one zeroed piece, then each
// block's own tables.
void BM_ReferenceBlocksMemory(benchmark::State& state) {
    double piece = 0, tables = 0;
    for (auto _ : state) {
        const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
        auto* blocks = static_cast<rtcm_ctl_t*>(std::calloc(256, sizeof(rtcm_ctl_t)));
        for (int p = 0; p < 256; ++p) init_rtcm(&blocks[p]);
        const size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
        piece = 256.0 * sizeof(rtcm_ctl_t) / 1e6;
        tables = (static_cast<double>(after - before) - 256.0 * sizeof(rtcm_ctl_t)) / 1e6;
        for (int p = 0; p < 256; ++p) free_rtcm(&blocks[p]);
        std::free(blocks);
    }
    state.counters["ref_blocks_mb"] = piece;
    state.counters["ref_tables_mb"] = tables;
}
BENCHMARK(BM_ReferenceBlocksMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
