// bench-links: rtcm
//
// The engine's RTCM 3 reader on a realistic rover stream, fed byte by byte as the engine host
// does: per 0.1 s epoch MSM7 of GPS (10 satellites, 3 signals), Galileo (8, 3) and QZSS (4, 3);
// per second two 1019 and one 1046 ephemeris; and the receiver's other binary output relayed in
// the same stream, here two 262-byte frames per second carrying L6 data, whose random bytes hold
// 0xD3 values that start false frames (the reader rescans after each).
//
// Reported: MB/s ("MB_per_s"), the ratio to a 921,600 baud line (8N1: 92,160 bytes/s,
// "x_line_rate"), and heap allocations after init_rtcm ("allocs_after_init", counted by the
// replaced malloc family of this executable; the goal is zero).
// BM_EngineReader: input_rtcm3 over the stream.
// BM_CoreFramerAndDecoder: the core's Parser::Feed plus DecodeRTCMMessage on the same bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/allocation_counter.h"
#include "clas/base/engine_state.h"
#include "clas/codecs/rtcm.h"
#include "internal/rtcm/decode.h"
#include "internal/rtcm/parser.h"
#include "internal/rtcm/test_frame_writer.h"

namespace {

using namespace korvane::rtcm::testing;
using Bytes = std::vector<uint8_t>;

constexpr double kLineBytesPerSecond = 921600.0 / 10.0;

Bytes msm7(int type, int sats, uint32_t epoch, bool multiple, std::mt19937& rng) {
    MsmFields m;
    m.type = type;
    m.station = 2003;
    m.epoch = epoch;
    m.multiple = multiple;
    for (int s = 0; s < sats; ++s) {
        MsmSat sat;
        sat.id = 1 + s * 2;
        sat.roughInt = 70 + rng() % 10;
        sat.roughMod = rng() % 1024;
        sat.roughRate = static_cast<int>(rng() % 1000) - 500;
        m.sats.push_back(sat);
    }
    m.signals = type == 1097 ? std::vector<int>{2, 15, 23} : std::vector<int>{2, 16, 23};
    m.cellMask.assign(m.sats.size() * 3, true);
    for (size_t k = 0; k < m.cellMask.size(); ++k) {
        MsmCell c;
        c.pr = static_cast<int>(rng() % 100000) - 50000;
        c.ph = static_cast<int>(rng() % 1000000) - 500000;
        c.lock = 500;
        c.cnr = 600 + rng() % 200;
        c.rate = static_cast<int>(rng() % 2000) - 1000;
        m.cells.push_back(c);
    }
    return frame(msmWriter(m));
}

// Ten seconds of the receiver's output.
const Bytes& rover_stream() {
    static const Bytes stream = [] {
        std::mt19937 rng(2026);
        Bytes out;
        auto add = [&out](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
        const uint32_t tow0 = 129600000;
        for (int epoch = 0; epoch < 100; ++epoch) {
            const uint32_t tow = tow0 + 100 * epoch;
            add(msm7(1077, 10, tow, true, rng));
            add(msm7(1097, 8, tow, true, rng));
            add(msm7(1117, 4, tow, false, rng));
            if (epoch % 10 == 0) {
                for (int k = 0; k < 2; ++k) {
                    Eph1019 e;
                    e.sat = 1 + (epoch / 10 * 2 + k) % 32;
                    e.iode = epoch;
                    e.sqrtA = 2702000000u;
                    add(frame(msg1019(e)));
                }
                Eph1046 g{};
                g.sat = 1 + epoch / 10;
                g.iodNav = epoch;
                add(frame(msg1046(g)));
                for (int k = 0; k < 2; ++k) {
                    Bytes l6(262);
                    l6[0] = 0xB5;  // the receiver's own binary framing, not RTCM
                    for (size_t i = 1; i < l6.size(); ++i) l6[i] = static_cast<uint8_t>(rng());
                    add(l6);
                }
            }
        }
        return out;
    }();
    return stream;
}

int64_t fixed_clock_ms() { return 1797249600000LL; }

void BM_EngineReader(benchmark::State& state) {
    using namespace korvane::clas;
    const Bytes& stream = rover_stream();
    engine_state().time.clock_ms = fixed_clock_ms;
    auto* rtcm = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
    init_rtcm(rtcm);
    long epochs = 0;
    const long before = korvane::bench::allocations();
    for (auto _ : state) {
        for (const uint8_t b : stream) epochs += input_rtcm3(rtcm, b) == 1;
        benchmark::DoNotOptimize(rtcm->obs.n);
    }
    const long allocations = korvane::bench::allocations() - before;
    free_rtcm(rtcm);
    std::free(rtcm);
    const double bytes = static_cast<double>(stream.size()) * static_cast<double>(state.iterations());
    state.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
    state.counters["x_line_rate"] =
        benchmark::Counter(bytes / kLineBytesPerSecond, benchmark::Counter::kIsRate);
    state.counters["allocs_after_init"] = static_cast<double>(allocations);
    state.counters["epochs_per_pass"] = static_cast<double>(epochs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EngineReader)->Unit(benchmark::kMillisecond);

void BM_CoreFramerAndDecoder(benchmark::State& state) {
    const Bytes& stream = rover_stream();
    korvane::rtcm::Parser parser;
    long frames = 0;
    for (auto _ : state) {
        for (const uint8_t b : stream) {
            for (auto r = parser.Feed(b); r.complete || r.error; r = parser.Next()) {
                if (!r.complete) continue;
                benchmark::DoNotOptimize(korvane::rtcm::DecodeRTCMMessage(&*r.message));
                ++frames;
            }
        }
    }
    const double bytes = static_cast<double>(stream.size()) * static_cast<double>(state.iterations());
    state.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
    state.counters["x_line_rate"] =
        benchmark::Counter(bytes / kLineBytesPerSecond, benchmark::Counter::kIsRate);
    state.counters["frames_per_pass"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CoreFramerAndDecoder)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
