// bench-links: nmea tui simreceiver
//
// NMEA throughput the way the receiver read loop takes it: bytes cut into lines by the read loop's
// line assembler, every line checked (checksum, fields) by ParseNMEA and its sentence parsed by the
// parser the read loop uses for its type (GGA, GSA, GSV, RMC, GST, ZDA).
//
// BM_NmeaLines: one receiver epoch of a four-system receiver (GGA, RMC, GST, ZDA, four GSA, twelve
// GSV) over and over; "x_line_rate" is the rate as a ratio to a 921,600 baud line (92,160 bytes/s).
// BM_NmeaAgainstGpsdecode: the epoch repeated to 12 MB, taken the read-loop way (no output) and by
// gpsd's `gpsdecode -m` (framing and checksum of every sentence; stdin from a file of the same bytes,
// output to /dev/null); "x_gpsdecode" is how many times faster ours is, by wall and by CPU time.
// Skipped when gpsdecode is missing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/gpsdecode_run.h"
#include "internal/nmea/nmea.h"
#include "internal/nmea/sentences.h"
#include "internal/tui/tui_readloop.h"
#include "tests/sim/sim.h"

namespace {

using korvane::sim::nmeaSentence;

constexpr double kLineBytesPerSecond = 921600.0 / 10.0;

std::string epoch() {
    std::string out;
    out += nmeaSentence("GNGGA,032146.20,3540.87409,N,13946.02751,E,4,17,0.8,40.123,M,38.190,M,1.2,0001");
    out += nmeaSentence("GNRMC,032146.20,A,3540.87409,N,13946.02751,E,0.012,123.4,141226,,,R,V");
    out += nmeaSentence("GNGST,032146.20,0.012,0.010,0.008,45.0,0.009,0.011,0.018");
    out += nmeaSentence("GNZDA,032146.20,14,12,2026,00,00");
    const char* gsaSystems[] = {"1", "2", "3", "4"};
    for (const char* id : gsaSystems) {
        out += nmeaSentence(std::string("GNGSA,A,3,03,04,06,09,12,17,19,22,25,,,,1.4,0.8,1.1,") + id);
    }
    const char* talkers[] = {"GP", "GL", "GA", "GB"};
    for (const char* t : talkers) {
        for (int m = 1; m <= 3; ++m) {
            out += nmeaSentence(std::string(t) + "GSV,3," + std::to_string(m) +
                                ",11,03,45,111,44,04,15,270,38,06,61,010,47,13,06,292,31,1");
        }
    }
    return out;
}

// What the read loop does with the bytes, without publishing: returns the sentences it parsed.
long takeLikeReadLoop(const std::string& bytes) {
    korvane::tui::NmeaLineAssembler lines;
    std::vector<std::string> done;
    long parsed = 0;
    constexpr std::size_t kChunk = 1024;
    for (std::size_t off = 0; off < bytes.size(); off += kChunk) {
        done.clear();
        const std::size_t end = std::min(bytes.size(), off + kChunk);
        for (std::size_t i = off; i < end; ++i) lines.feed(static_cast<std::uint8_t>(bytes[i]), done);
        for (const auto& line : done) {
            auto sentence = korvane::nmea::ParseNMEA(line);
            if (!sentence) continue;
            const std::string& addr = sentence->Address;
            const std::string_view type = std::string_view(addr).substr(addr.size() - 3);
            bool ok = false;
            if (type == "GGA")
                ok = korvane::nmea::ParseGGA(line).has_value();
            else if (type == "RMC")
                ok = korvane::nmea::ParseRMC(line).has_value();
            else if (type == "GSA")
                ok = korvane::nmea::ParseGSA(line).has_value();
            else if (type == "GSV")
                ok = korvane::nmea::ParseGSV(line).has_value();
            else if (type == "GST")
                ok = korvane::nmea::ParseGST(line).has_value();
            else if (type == "ZDA")
                ok = korvane::nmea::ParseZDA(line).has_value();
            parsed += ok;
        }
        lines.dropOverlong();
    }
    return parsed;
}

void BM_NmeaLines(benchmark::State& state) {
    std::string bytes;
    while (bytes.size() < 256 * 1024) bytes += epoch();
    long parsed = 0;
    for (auto _ : state) parsed += takeLikeReadLoop(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["sentences"] =
        benchmark::Counter(static_cast<double>(parsed), benchmark::Counter::kIsRate);
    state.counters["x_line_rate"] =
        benchmark::Counter(static_cast<double>(bytes.size()) / kLineBytesPerSecond,
                           benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_NmeaLines)->Unit(benchmark::kMillisecond);

void BM_NmeaAgainstGpsdecode(benchmark::State& state) {
    const std::string one = epoch();
    std::string bytes;
    long sentences = 0;
    while (bytes.size() < 12'000'000) {
        bytes += one;
        sentences += 20;
    }
    const std::string path =
        (std::filesystem::temp_directory_path() / ("korvane-nmea-" + std::to_string(::getpid()) + ".txt"))
            .string();
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    double ours = 0, theirs = 0, oursCpu = 0, theirsCpu = 0;
    long parsed = 0;
    for (auto _ : state) {
        const auto t = korvane::bench::timeGpsdecode(path);
        if (t.wall < 0) {
            state.SkipWithError("gpsdecode could not run");
            break;
        }
        theirs += t.wall;
        theirsCpu += t.cpu;
        const auto start = std::chrono::steady_clock::now();
        const double cpu0 = korvane::bench::threadCpuSeconds();
        parsed += takeLikeReadLoop(bytes);
        oursCpu += korvane::bench::threadCpuSeconds() - cpu0;
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::filesystem::remove(path);
    if (parsed == 0) return;
    if (parsed != sentences * static_cast<long>(state.iterations())) state.SkipWithError("sentences lost");
    const double n = static_cast<double>(state.iterations());
    state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
    state.counters["ours_s"] = ours / n;
    state.counters["gpsdecode_s"] = theirs / n;
    state.counters["x_gpsdecode"] = theirs / ours;
    state.counters["ours_cpu_s"] = oursCpu / n;
    state.counters["gpsdecode_cpu_s"] = theirsCpu / n;
    state.counters["x_gpsdecode_cpu"] = theirsCpu / oursCpu;
}
BENCHMARK(BM_NmeaAgainstGpsdecode)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
