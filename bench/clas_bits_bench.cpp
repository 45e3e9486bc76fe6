// bench-links: rtcm
//
// Bit-field reads on the MSM hot path: the engine's bits_get_unsigned / bits_get_signed against
// the core's RTCM bit reader (internal/rtcm/bits.h) over the same fields of the same frames.
//
// The fields are those of MSM7 signal blocks (pseudorange 20 bits signed, phase 24 signed, lock
// 10, half-cycle 1, CNR 10, phase-range rate 15 signed) laid out back to back after the header,
// as a decoder reads them, over 64 random 1,029-byte frames.
//
// BM_EngineReader and BM_CoreReader report fields per second ("fields_per_s"); BM_Ratio times
// both on the same fields inside each iteration and reports "x_core", the engine's field rate
// as a multiple of the core's (goal >= 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "clas/codecs/bits.h"
#include "internal/rtcm/bits.h"

namespace {

struct Field {
    int pos;
    int width;
    bool is_signed;
};

struct Workload {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<Field> fields;
};

const Workload& workload() {
    static const Workload w = [] {
        Workload w;
        std::mt19937 rng(7);
        for (int f = 0; f < 64; ++f) {
            std::vector<uint8_t> frame(1029);
            for (auto& b : frame) b = static_cast<uint8_t>(rng());
            w.frames.push_back(std::move(frame));
        }
        const Field cell[] = {{0, 20, true}, {0, 24, true},  {0, 10, false},
                              {0, 1, false}, {0, 10, false}, {0, 15, true}};
        int pos = 24 + 169;  // frame header and MSM header
        while (true) {
            bool full = false;
            for (Field c : cell) {
                if (pos + c.width > (1029 - 3) * 8) {
                    full = true;
                    break;
                }
                c.pos = pos;
                w.fields.push_back(c);
                pos += c.width;
            }
            if (full) break;
        }
        return w;
    }();
    return w;
}

[[gnu::noinline]] int64_t engine_pass(const Workload& w) {
    int64_t sum = 0;
    for (const auto& frame : w.frames) {
        const uint8_t* p = frame.data();
        for (const Field& f : w.fields) {
            sum += f.is_signed ? korvane::clas::bits_get_signed(p, f.pos, f.width)
                               : static_cast<int64_t>(korvane::clas::bits_get_unsigned(p, f.pos, f.width));
        }
    }
    return sum;
}

[[gnu::noinline]] int64_t core_pass(const Workload& w) {
    int64_t sum = 0;
    for (const auto& frame : w.frames) {
        const std::span<const uint8_t> bytes(frame);
        for (const Field& f : w.fields) {
            sum += f.is_signed ? korvane::rtcm::GetBits(bytes, f.pos, f.width)
                               : static_cast<int64_t>(korvane::rtcm::getBitsUnsigned(bytes, f.pos, f.width));
        }
    }
    return sum;
}

double fields_per_pass() {
    const auto& w = workload();
    return static_cast<double>(w.frames.size() * w.fields.size());
}

void BM_EngineReader(benchmark::State& state) {
    const auto& w = workload();
    for (auto _ : state) benchmark::DoNotOptimize(engine_pass(w));
    state.counters["fields_per_s"] = benchmark::Counter(
        fields_per_pass() * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EngineReader);

void BM_CoreReader(benchmark::State& state) {
    const auto& w = workload();
    for (auto _ : state) benchmark::DoNotOptimize(core_pass(w));
    state.counters["fields_per_s"] = benchmark::Counter(
        fields_per_pass() * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CoreReader);

void BM_Ratio(benchmark::State& state) {
    const auto& w = workload();
    using clock = std::chrono::steady_clock;
    clock::duration engine{}, core{};
    for (auto _ : state) {
        auto t0 = clock::now();
        benchmark::DoNotOptimize(engine_pass(w));
        auto t1 = clock::now();
        benchmark::DoNotOptimize(core_pass(w));
        auto t2 = clock::now();
        engine += t1 - t0;
        core += t2 - t1;
    }
    // The engine's rate as a multiple of the core's: core time over engine time.
    state.counters["x_core"] = static_cast<double>(core.count()) / static_cast<double>(engine.count());
}
BENCHMARK(BM_Ratio);

}  // namespace

BENCHMARK_MAIN();
