// bench-links: stream testcaster
//
// The caster upload must never hold up the receiver read loop, and a caster's largest
// allowed source table must parse in a small fraction of the 15 s fetch deadline.
//
// BM_UploadWrite/stalled:0 is the caster-reading baseline: frames go out in bursts of 128 (half
// the upload's queue), each burst written once the caster has read the one before, so every frame
// is delivered. BM_UploadWrite/stalled:1 keeps the caster from reading for at least 10 s while
// frames are written at full speed. "max_block_us" is the longest single Write (on a loaded
// machine both include scheduler preemption; "p9999_block_us", an upper bound of the 99.99th
// percentile, shows the rest); "frames_delivered" and "frames_dropped" count what the caster read
// and what the upload gave up. "x_line_rate" compares the rate frames reached the caster with a
// receiver at 115200 baud (11,520 bytes/s).
// BM_SourceTableParse parses a 4 MiB table; "x_budget" says how many such parses fit in one
// second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <thread>

#include "internal/stream/ntripsvr.h"
#include "internal/stream/sourcetable.h"
#include "tests/caster/caster.h"

namespace {

using namespace std::chrono_literals;
using korvane::stream::NtripSvr;
namespace tc = korvane::testcaster;

constexpr double kLineRateBytes = 115200.0 / 10.0;

// Until the caster has read `bytes` of the upload (it counts them even when it keeps none).
void waitReceived(tc::Caster& caster, uint64_t bytes) {
    caster.waitUntil([&](const std::vector<tc::Session>& s) { return !s.empty() && s[0].received >= bytes; },
                     10s);
}

void BM_UploadWrite(benchmark::State& state) {
    const bool stalled = state.range(0) != 0;
    tc::Caster caster;
    caster.script({{"HTTP/1.1 200 OK\r\n\r\n"}});
    caster.discardBodies(true);
    korvane::stream::NtripSvrOptions opt;
    opt.writeTimeout = 60s;  // a stalled caster must not turn into a write error here
    auto svr = korvane::stream::OpenNtripSvr({caster.host(), caster.port(), "BENCH", "u", "p"}, opt);
    if (!svr) {
        state.SkipWithError(svr.error().message().c_str());
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((*svr)->State() != korvane::stream::kSvrConnected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    if ((*svr)->State() != korvane::stream::kSvrConnected) {
        state.SkipWithError("caster login failed");
        return;
    }
    caster.pauseReading(stalled);

    std::vector<uint8_t> frame(1029, 0x5a);  // a full-size RTCM 3 frame
    frame[0] = 0xD3;
    constexpr int kBurst = 128;
    // Bytes per frame on the wire: an upload that announced chunked transfer wraps each frame in
    // one chunk ("405\r\n" ... "\r\n").
    const double wire = static_cast<double>(frame.size()) + (caster.session(0).chunked ? 7 : 0);
    uint64_t frames = 0;
    std::chrono::nanoseconds longest{0};
    std::array<uint64_t, 64> log2Hist{};  // calls by bit width of their duration in ns
    uint64_t bytes = 0;
    int inBurst = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!stalled && ++inBurst > kBurst) {
            state.PauseTiming();
            waitReceived(caster, static_cast<uint64_t>(static_cast<double>(frames) * wire));
            inBurst = 1;
            state.ResumeTiming();
        }
        auto t0 = std::chrono::steady_clock::now();
        size_t n = (*svr)->Write(frame);
        auto dt = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
        longest = std::max(longest, dt);
        log2Hist[std::bit_width(static_cast<uint64_t>(dt.count()))]++;
        bytes += n;
        frames += n > 0;
        benchmark::DoNotOptimize(n);
    }
    uint64_t calls = 0, seen = 0;
    for (uint64_t c : log2Hist) calls += c;
    double p9999 = 0;
    for (size_t b = 0; b < log2Hist.size(); ++b) {
        seen += log2Hist[b];
        if (seen * 10000 >= calls * 9999) {
            p9999 = static_cast<double>(uint64_t(1) << b) / 1000.0;
            break;
        }
    }
    if (!stalled) waitReceived(caster, static_cast<uint64_t>(static_cast<double>(frames) * wire));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double delivered = static_cast<double>(caster.session(0).received) / wire;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["max_block_us"] = std::chrono::duration<double, std::micro>(longest).count();
    state.counters["p9999_block_us"] = p9999;
    state.counters["frames_written"] = static_cast<double>(state.iterations());
    state.counters["frames_delivered"] = delivered;
    state.counters["frames_dropped"] = static_cast<double>((*svr)->DroppedFrames());
    state.counters["x_line_rate"] = delivered * static_cast<double>(frame.size()) / seconds / kLineRateBytes;
    caster.pauseReading(false);
    (*svr)->Close();
}
BENCHMARK(BM_UploadWrite)->ArgName("stalled")->Arg(0);
BENCHMARK(BM_UploadWrite)->ArgName("stalled")->Arg(1)->MinTime(10.0)->UseRealTime();

std::string bigTable() {
    std::string t = "SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    for (int i = 0; i < 4096; ++i) {
        t += "STR;MP" + std::to_string(i) +
             ";Station;RTCM 3.3;1004(1),1005(10),1077(1),1087(1),1097(1),1127(1);2;GPS+GLO+GAL+BDS;NET;DEU;"
             "50.09;8.66;1;0;sNTRIP;none;B;N;9600;misc\r\n";
    }
    const std::string cas =
        "CAS;caster.example.com;2101;Example;Example Org;0;DEU;50.12;8.68;0.0.0.0;0;http://x\r\n";
    const std::string end = "ENDSOURCETABLE\r\n";
    while (t.size() + cas.size() + end.size() <= korvane::stream::kSourceTableMaxBytes) t += cas;
    return t + end;
}

void BM_SourceTableParse(benchmark::State& state) {
    const std::string table = bigTable();
    size_t records = 0;
    for (auto _ : state) {
        size_t pos = 0;
        auto r = korvane::stream::parseSourceTableResponse(
            [&](char* buf, size_t n) -> korvane::base::Result<size_t> {
                size_t k = std::min(n, table.size() - pos);
                std::copy_n(table.data() + pos, k, buf);
                pos += k;
                return k;
            });
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            return;
        }
        records = r->size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * table.size()));
    state.counters["records"] = static_cast<double>(records);
    state.counters["x_budget"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SourceTableParse)->Unit(benchmark::kMillisecond);

void BM_SourceTableFetch(benchmark::State& state) {
    tc::Caster caster;
    caster.script({{bigTable(), {}, {}, tc::After::Close}});
    for (auto _ : state) {
        auto r = korvane::stream::FetchSourceTable(caster.host(), caster.port(), "", "", 15s);
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(r->size());
    }
    state.counters["x_budget"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SourceTableFetch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
