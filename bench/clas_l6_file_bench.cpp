// bench-links: scenario
//
// The offline L6 file input with every CSV dump open: one hour of the scenario generator's
// L6 stream from two PRNs of the same facility (their subframes alternating in one file, as a
// receiver relaying both satellites would log them; the second PRN repeats the first's messages), read by
// decode_l6_file into the current channel while every message decoder writes its dump rows.
//
// Reported: bytes per second of L6 input and "x_signal_rate", the hour of both PRNs against
// the 2 kbit/s signal rate of one (file bytes per second divided by 250).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/cssr/cssr_offline.h"
#include "tests/scenario/scenario_generator.h"

namespace {

namespace sc = korvane::scenario;
using namespace korvane::clas;

struct HourFile {
    std::filesystem::path dir;
    std::string l6, grid;
    size_t bytes = 0;
};

const HourFile& hour_file() {
    static const HourFile f = [] {
        HourFile h;
        sc::ScenarioConfig c;
        c.start = gps_week_to_time(2400, 345600.0);
        c.duration = 3600.0;
        c.interval = 30.0;  // the observations are not read here
        c.l6_prn = 194;
        const sc::Scenario s = sc::generate_scenario(c);
        // The second PRN sends the same messages: the stream again with its PRN byte changed.
        std::vector<uint8_t> second = s.l6;
        for (size_t at = 4; at < second.size(); at += 250) second[at] = 195;
        h.dir =
            std::filesystem::temp_directory_path() / ("korvane_l6_file_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(h.dir);
        h.l6 = (h.dir / "hour.l6").string();
        h.grid = (h.dir / "grid.txt").string();
        std::ofstream(h.grid) << sc::grid_file_text(s.grid);
        std::ofstream out(h.l6, std::ios::binary);
        for (size_t i = 0; i < s.subframes.size(); ++i) {
            const size_t at = s.subframes[i].offset;
            const size_t end = i + 1 < s.subframes.size() ? s.subframes[i + 1].offset : s.l6.size();
            out.write(reinterpret_cast<const char*>(s.l6.data() + at),
                      static_cast<std::streamsize>(end - at));
            out.write(reinterpret_cast<const char*>(second.data() + at),
                      static_cast<std::streamsize>(end - at));
            h.bytes += 2 * (end - at);
        }
        std::atexit([] { std::filesystem::remove_all(hour_file().dir); });
        return h;
    }();
    return f;
}

void BM_DecodeL6FileWithDumps(benchmark::State& state) {
    const HourFile& f = hour_file();
    file_options_t fopt{};
    std::snprintf(fopt.cssrgridfile, sizeof fopt.cssrgridfile, "%s", f.grid.c_str());
    const char* inputs[] = {f.l6.c_str()};
    for (auto _ : state) {
        state.PauseTiming();
        engine_state_reset();
        reset_cssr_channel(0);
        set_cssr_dump_base((f.dir / "parse_cssr").c_str());
        cssr_dump_set_t dump{};
        if (open_cssr_dump_files(&dump) != 0) state.SkipWithError("dump files");
        state.ResumeTiming();
        if (decode_l6_file(inputs, 1, &dump, &fopt) != 0) state.SkipWithError("decode_l6_file");
        close_cssr_dump_files(&dump);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
    state.counters["x_signal_rate"] = benchmark::Counter(static_cast<double>(f.bytes) / 250.0,
                                                         benchmark::Counter::kIsIterationInvariantRate);
    state.counters["dump_mb"] =
        static_cast<double>(std::filesystem::file_size(f.dir / "parse_cssr_type3.csv") +
                            std::filesystem::file_size(f.dir / "parse_cssr_type11.csv") +
                            std::filesystem::file_size(f.dir / "parse_cssr_type12_grid.csv")) /
        1e6;
}
BENCHMARK(BM_DecodeL6FileWithDumps)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
