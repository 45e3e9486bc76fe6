// Run-log costs: Logf flushes every line to disk (fdatasync) before returning, so
// its rate is bounded by the disk; compare it with a bare write+fdatasync of the
// same line in the same run. Tracef below the current level must cost no more
// than the level test; compare it with a bare atomic load.
// bench-links: base
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "internal/logger/logger.h"

namespace {

namespace fs = std::filesystem;
using namespace korvane;

fs::path makeTempDir() {
    char tmpl[] = "/tmp/korvane-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return {};
    return tmpl;
}

void BM_LogfFlushedLines(benchmark::State& state) {
    const fs::path dir = makeTempDir();
    if (!logger::Init(dir.string())) {
        state.SkipWithError("cannot open run.log");
        return;
    }
    std::int64_t n = 0;
    for (auto _ : state) {
        logger::Logf("Sent command {} ({} bytes)", "CFG-MSG", ++n);
    }
    logger::Close();
    fs::remove_all(dir);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogfFlushedLines)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: the same kind of line written and flushed without the logger.
void BM_RawWriteFdatasync(benchmark::State& state) {
    const fs::path dir = makeTempDir();
    const int fd = ::open((dir / "raw.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const std::string line = "[12:00:00.000] Sent command CFG-MSG (12345 bytes)\n";
    for (auto _ : state) {
        if (::write(fd, line.data(), line.size()) < 0) state.SkipWithError("write failed");
        ::fdatasync(fd);
    }
    ::close(fd);
    fs::remove_all(dir);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWriteFdatasync)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TracefBelowLevel(benchmark::State& state) {
    logger::SetTraceLevel(1);
    const std::string payload(64, 'x');
    int i = 0;
    for (auto _ : state) {
        logger::Tracef(5, "rx {} bytes: {}", ++i, payload);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TracefBelowLevel);

// Baseline: one atomic load, which is all a filtered Tracef should cost.
void BM_AtomicLoadBaseline(benchmark::State& state) {
    std::atomic<int> level{1};
    int sum = 0;
    for (auto _ : state) {
        sum += level.load(std::memory_order_acquire);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_AtomicLoadBaseline);

}  // namespace

BENCHMARK_MAIN();
