// What the engine's epoch benchmarks share: the process's resident memory, and the loop that
// times consecutive epochs of a scenario, one epoch per iteration, with each epoch's preparation
// (the correction stream decoded up to it) and its figures kept outside the timing.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>

namespace korvane::bench {

// The process's resident memory (bytes).
inline long rss_bytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// Times one epoch per iteration, on consecutive epochs from *k on: prepare(k) outside the timing,
// run() timed, then done(ms) outside the timing with run's wall time in milliseconds. Stops with
// an error when the scenario's epochs (count in all) run out before the iterations; *k is left at
// the next epoch.
template <class Prepare, class Run, class Done>
void time_epochs(benchmark::State& state, size_t* k, size_t count, Prepare&& prepare, Run&& run,
                 Done&& done) {
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        state.PauseTiming();
        if (*k >= count) {
            state.SkipWithError("scenario too short for the iterations");
            break;
        }
        prepare(*k);
        state.ResumeTiming();
        const Clock::time_point t0 = Clock::now();
        run();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        state.PauseTiming();
        done(ms);
        ++*k;
        state.ResumeTiming();
    }
}

}  // namespace korvane::bench
