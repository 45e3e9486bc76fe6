// Engine trace and CRC costs.
//
// A trace call below the trace level must cost about what the caller's own level test costs:
// compare it with a bare integer compare of a level held in memory. At level 5 the RTCM reader
// traces every byte into the file, so lines per second there are compared with plain fprintf
// plus fflush of the same line. crc24q frames every RTCM 3 message: compare its throughput
// with a bit-at-a-time reference over the same bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/trace.h"
#include "clas/codecs/checksums.h"

// External, so that the compiler cannot take it for a constant.
int bench_level = 2;

namespace {

namespace fs = std::filesystem;
using namespace korvane::clas;

fs::path make_temp_dir() {
    char tmpl[] = "/tmp/korvane-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return {};
    return tmpl;
}

void BM_TraceBelowLevel(benchmark::State& state) {
    engine_state_reset();
    trace_open("/dev/null");
    trace_level_set(2);
    int i = 0;
    for (auto _ : state) {
        trace_log(5, "decode_rtcm3: byte=%02x len=%d\n", i & 0xFF, i);
        ++i;
        benchmark::ClobberMemory();
    }
    engine_state_reset();
}
BENCHMARK(BM_TraceBelowLevel);

// Baseline: the caller testing a level it keeps in memory (reloaded each time, as the
// trace's own level is).
void BM_BareLevelCompare(benchmark::State& state) {
    int hits = 0;
    int i = 0;
    for (auto _ : state) {
        if (5 <= bench_level) hits += i;
        ++i;
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_BareLevelCompare);

void BM_TraceLevel5IntoFile(benchmark::State& state) {
    engine_state_reset();
    const fs::path dir = make_temp_dir();
    trace_open((dir / "rtk.trace").c_str());
    trace_level_set(5);
    int i = 0;
    for (auto _ : state) {
        trace_log(5, "decode_rtcm3: byte=%02x len=%d\n", i & 0xFF, i);
        ++i;
    }
    engine_state_reset();
    fs::remove_all(dir);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceLevel5IntoFile)->UseRealTime();

// Baseline: the same line with fprintf and fflush.
void BM_FprintfFflush(benchmark::State& state) {
    const fs::path dir = make_temp_dir();
    FILE* fp = std::fopen((dir / "plain.trace").c_str(), "w");
    int i = 0;
    for (auto _ : state) {
        std::fprintf(fp, "5 decode_rtcm3: byte=%02x len=%d\n", i & 0xFF, i);
        std::fflush(fp);
        ++i;
    }
    std::fclose(fp);
    fs::remove_all(dir);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FprintfFflush)->UseRealTime();

std::vector<uint8_t> random_frame_bytes() {
    std::vector<uint8_t> bytes(1029);  // the longest RTCM 3 frame
    std::mt19937 rng(24);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

void BM_Crc24q(benchmark::State& state) {
    engine_state_reset();
    const std::vector<uint8_t> bytes = random_frame_bytes();
    uint32_t crc = 0;
    for (auto _ : state) {
        crc ^= crc24q(bytes.data(), static_cast<int>(bytes.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Crc24q);

// Baseline: CRC-24Q shifted through one bit at a time.
uint32_t crc24q_bitwise(const uint8_t* buff, int len) {
    uint32_t crc = 0;
    for (int i = 0; i < len; i++) {
        crc ^= static_cast<uint32_t>(buff[i]) << 16;
        for (int bit = 0; bit < 8; bit++) {
            crc <<= 1;
            if (crc & 0x1000000u) crc ^= 0x1864CFBu;
        }
    }
    return crc & 0xFFFFFFu;
}

void BM_Crc24qBitwise(benchmark::State& state) {
    const std::vector<uint8_t> bytes = random_frame_bytes();
    if (crc24q_bitwise(bytes.data(), 9) != crc24q(bytes.data(), 9))
        state.SkipWithError("reference disagrees");
    uint32_t crc = 0;
    for (auto _ : state) {
        crc ^= crc24q_bitwise(bytes.data(), static_cast<int>(bytes.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Crc24qBitwise);

}  // namespace

BENCHMARK_MAIN();
