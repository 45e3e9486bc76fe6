// bench-links: scenario
//
// The engine's L6 input on one hour of two correction channels, fed byte by byte as the engine
// host feeds raw L6 (the message decoder drained before every byte). Each channel carries the
// service's pattern for 30 satellites (15 GPS, 10 Galileo, 5 QZSS, three signals each): a
// subframe every 5 s; every 30 s one with the mask, orbits, code and phase biases and clocks,
// otherwise clocks and URA; orbits, clocks and biases land in the channels' correction banks.
//
// Reported: "x_signal_rate", the hour of both channels against one channel's 2 kbit/s signal
// rate (3600 s divided by the ingest time; the goal is at least 10,000), with the trace off
// (BM_L6Ingest) and at level 2 into /dev/null (BM_L6IngestTraced).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "tests/scenario/cssr_messages.h"
#include "tests/scenario/l6_host.h"

namespace {

using namespace korvane::scenario;
namespace clas = korvane::clas;
using Bytes = std::vector<uint8_t>;

constexpr int kWeek = 2400;
constexpr int kStartTow = 345600;

MaskLayout service_mask(int epoch, int iod) {
    MaskLayout m;
    m.epoch = epoch;
    m.udi = 5;
    m.iod = iod;
    m.blocks.push_back({0, 0xFFFE000000, 0x8024, false, {}});  // 15 GPS, 1C 2W 5X
    m.blocks.push_back({2, 0xFFC0000000, 0x4900, false, {}});  // 10 Galileo, 1C 5Q 7Q
    m.blocks.push_back({4, 0xF800000000, 0x8404, false, {}});  // 5 QZSS, 1C 2L 5X
    return m;
}

Bytes channel_hour(int prn, int facility) {
    Bytes out;
    L6Header h;
    h.prn = prn;
    h.facility = facility;
    MaskLayout mask;
    for (int t = 0; t < 3600; t += 5) {
        const int tow = kStartTow + t;
        CssrHead head;
        head.epoch = tow % 3600;
        head.udi = 2;
        std::vector<CssrMessage> messages;
        if (t % 30 == 0) {
            mask = service_mask(tow, (t / 30) % 16);
            head.iod = mask.iod;
            const std::vector<ListedSat> L = list_sats(mask);
            std::vector<std::vector<int>> cb;
            std::vector<std::vector<PhaseBias>> pb;
            for (const ListedSat& s : L) {
                cb.emplace_back(s.nsig, -12);
                pb.emplace_back(s.nsig, PhaseBias{345, 1});
            }
            messages.push_back(build_mask(mask));
            messages.push_back(build_orbit(head, L, std::vector<OrbitSat>(L.size(), {17, 120, -300, 45})));
            messages.push_back(build_code_bias(head, L, cb));
            messages.push_back(build_phase_bias(head, L, pb));
        }
        head.iod = mask.iod;
        messages.push_back(build_clock(head, std::vector<int>(list_sats(mask).size(), -250)));
        if (t % 30 != 0) messages.push_back(build_ura(head, std::vector<int>(list_sats(mask).size(), 9)));
        const Bytes b = l6_subframe(h, *pack_subframe(messages));
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

void ingest(benchmark::State& state, int trace_level) {
    static const Bytes ch0 = channel_hour(194, 0);
    static const Bytes ch1 = channel_hour(199, 2);
    constexpr size_t kFrame = kL6MessageBytes;
    for (auto _ : state) {
        state.PauseTiming();
        clas::engine_state_reset();
        if (trace_level > 0) {
            clas::trace_open("/dev/null");
            clas::trace_level_set(trace_level);
        }
        auto host = std::make_unique<L6Host>(kWeek, clas::gps_week_to_time(kWeek, kStartTow));
        state.ResumeTiming();
        // The two receivers' frames arrive alternately, one L6 message per second each.
        for (size_t i = 0; i < ch0.size(); i += kFrame) {
            host->feed(0, Bytes(ch0.begin() + i, ch0.begin() + i + kFrame));
            host->feed(1, Bytes(ch1.begin() + i, ch1.begin() + i + kFrame));
        }
        benchmark::DoNotOptimize(host->results().size());
        state.PauseTiming();
        host.reset();
        clas::engine_state_reset();
        state.ResumeTiming();
    }
    state.counters["x_signal_rate"] =
        benchmark::Counter(3600.0, benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(ch0.size() + ch1.size()));
}

void BM_L6Ingest(benchmark::State& state) { ingest(state, 0); }
void BM_L6IngestTraced(benchmark::State& state) { ingest(state, 2); }
BENCHMARK(BM_L6Ingest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_L6IngestTraced)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
