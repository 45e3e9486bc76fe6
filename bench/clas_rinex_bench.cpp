// Reading a daily RINEX 3.04 observation file: 2,880 epochs at 30 s of 30 satellites (GPS,
// Galileo, QZSS) with three signals each, plus one GLONASS and one BeiDou satellite that the
// reader passes over. The file comes from the test writer tests/engine/rinex_writer.py.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "clas/base/engine_state.h"
#include "clas/files/rinex_read.h"

namespace {

using namespace korvane::clas;

const std::string& daily_file() {
    static std::string path;
    if (path.empty()) {
        path = "/tmp/korvane_rinex_bench_" + std::to_string(getpid()) + ".obs";
        const std::string cmd = "/usr/bin/python3 " KORVANE_SOURCE_DIR
                                "/tests/engine/rinex_writer.py obs304 " +
                                path + " 2880 30 30";
        if (std::system(cmd.c_str()) != 0) std::abort();
        std::atexit([] { std::remove(path.c_str()); });
    }
    return path;
}

long peak_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void BM_ReadDailyObservationFile(benchmark::State& state) {
    engine_state_reset();
    const std::string& path = daily_file();
    const long rss_before = peak_rss_kb();
    auto nav = std::make_unique<nav_data_t>();
    int records = 0;
    for (auto _ : state) {
        obs_set_t obs{};
        station_info_t sta{};
        if (readrnx(path.c_str(), 1, "", &obs, nav.get(), &sta) != 1) state.SkipWithError("read failed");
        records = obs.n;
        benchmark::DoNotOptimize(obs.data);
        std::free(obs.data);
        std::free(sta.phase_shift.data);
    }
    state.counters["records"] = records;
    state.counters["epochs_per_s"] =
        benchmark::Counter(2880.0, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_growth_MB"] = static_cast<double>(peak_rss_kb() - rss_before) / 1024.0;
}
BENCHMARK(BM_ReadDailyObservationFile)->Unit(benchmark::kMillisecond)->Iterations(3);

// The six signal indexes the epoch reader builds for every epoch of that file, to show what
// share of the read time keeping them between epochs could save.
void BM_SignalIndexesOfOneEpoch(benchmark::State& state) {
    engine_state_reset();
    FILE* fp = std::fopen(daily_file().c_str(), "r");
    rinex_obs_types_t tobs = {};
    double ver;
    char type;
    int sys, tsys;
    auto nav = std::make_unique<nav_data_t>();
    if (!fp || !readrnxh(fp, &ver, &type, &sys, &tsys, tobs, nav.get(), nullptr))
        state.SkipWithError("header");
    if (fp) std::fclose(fp);
    const int slots[RNX_SYSTEMS] = {SYS_GPS, SYS_GLO, SYS_GAL, SYS_QZS, SYS_SBAS, SYS_CMP};
    signal_index_t index[RNX_SYSTEMS];
    for (auto _ : state) {
        for (int s = 0; s < RNX_SYSTEMS; s++) build_signal_index(slots[s], "", tobs[s], &index[s]);
        benchmark::DoNotOptimize(index);
    }
}
BENCHMARK(BM_SignalIndexesOfOneEpoch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
