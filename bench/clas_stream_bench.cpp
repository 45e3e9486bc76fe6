// Engine file output with time tags.
//
// Every write to a tagged file stream appends the data, flushes it, and appends and flushes a
// 12-byte tag record: compare its throughput with plain fwrite plus fflush of the same blocks
// into one file (goal: at least half of it), for blocks of an RTCM 3 epoch's size and larger.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/streams/stream.h"

namespace {

namespace fs = std::filesystem;
using namespace korvane::clas;

fs::path make_temp_dir() {
    char tmpl[] = "/tmp/korvane-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return {};
    return tmpl;
}

void BM_TaggedFileStream(benchmark::State& state) {
    engine_state_reset();
    const fs::path dir = make_temp_dir();
    std::vector<uint8_t> block(static_cast<size_t>(state.range(0)), 0xD3);
    stream_ctl_t stream;
    strinit(&stream);
    stropen(&stream, STR_FILE, STR_MODE_W, (dir / "out.rtcm3::T").c_str());
    for (auto _ : state) {
        benchmark::DoNotOptimize(strwrite(&stream, block.data(), static_cast<int>(block.size())));
    }
    strclose(&stream);
    fs::remove_all(dir);
    engine_state_reset();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TaggedFileStream)->Arg(256)->Arg(4096)->UseRealTime();

// Baseline: the same blocks with fwrite and fflush.
void BM_FwriteFflush(benchmark::State& state) {
    const fs::path dir = make_temp_dir();
    std::vector<uint8_t> block(static_cast<size_t>(state.range(0)), 0xD3);
    FILE* fp = std::fopen((dir / "out.rtcm3").c_str(), "wb");
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::fwrite(block.data(), 1, block.size(), fp));
        std::fflush(fp);
    }
    std::fclose(fp);
    fs::remove_all(dir);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FwriteFflush)->Arg(256)->Arg(4096)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
