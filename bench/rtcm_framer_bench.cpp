// links: rtcm
// bench-links: rtcm
//
// RTCM 3 framing and decoding throughput on a realistic base-station stream: per 1 s epoch a GPS
// MSM4 and MSM7s of GPS, GLONASS, Galileo and BeiDou (10-12 satellites, two signals each), a 1005
// every 10 epochs and four 1019 ephemerides per epoch.
//
// Throughput is reported in MB/s ("MB_per_s") and as a ratio to a 921,600 baud serial line
// (8N1: 92,160 bytes/s), the fastest link a receiver feeds us: "x_line_rate" is how many such
// lines one core keeps up with. The decoding runs also report heap allocations per message
// ("allocs_per_msg"), counted by the replaced global operator new of this executable.
//
// BM_FramerOnly: Parser::Feed over the stream.
// BM_FramerAndDecode: Feed, then decoding (record + summary line) of every frame the way the
// receiver read loop does it: one Decoder for the stream, each message's storage handed back to
// the framer (Parser::Recycle).
// BM_FramerAndDecodeFresh: the same with a fresh record and message per frame (DecodeRTCMMessage).
// BM_StrayPreambles: the read-loop way on the stream with a 0xD3 in front of every tenth frame,
// which makes the framer take and rescan a false frame each time (worst ordinary case of the
// rescan).
// BM_AgainstGpsdecode: the stream repeated to 12 MB, framed and decoded the read-loop way without
// summary lines (what `rtcm-decode -q` does: Decoder::DecodeRecord) and by gpsd's `gpsdecode -m` (an
// independent decoder, stdin from a file of the same bytes, stdout to /dev/null); "x_gpsdecode" is
// how many times faster ours is. Skipped when gpsdecode is missing.
// BM_RealCaptureAgainstGpsdecode/N: the same on each real station's stream of kRealCaptures (gpsd's
// test captures) repeated to 12 MB, with the heap allocations per message ("allocs_per_msg") of the
// read-loop way counted in the same run, and the share of frames that fail ("failed_share"); goal 5x
// and 0.05.
// BM_RealCaptureAllocations, BM_CasterMixAllocations: heap allocations per message, read-loop way,
// over a real recording (bench/testdata/rtcm3.log, or the file named by KORVANE_RTCM_CAPTURE) and
// over a caster's mix with undecoded numbers and receiver texts (see makeCasterMix); goal 0.05.
// With KORVANE_RTCM_STREAM_FILE set, the stream is written to that file and kept there, for running
// `rtcm-decode -q` and `gpsdecode -m` on it by hand.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/gpsdecode_run.h"
#include "internal/rtcm/decode.h"
#include "internal/rtcm/parser.h"
#include "internal/rtcm/test_frame_writer.h"

namespace {

using namespace korvane::rtcm;
using namespace korvane::rtcm::testing;

constexpr double kLineBytesPerSecond = 921600.0 / 10.0;

std::vector<std::uint8_t> msmFrame(int type, int sats, const std::vector<int>& signals, std::uint32_t epoch,
                                   std::mt19937& rng) {
    MsmFields m;
    m.type = type;
    m.station = 2003;
    m.epoch = epoch;
    m.multiple = true;
    for (int s = 0; s < sats; ++s) {
        m.sats.push_back({1 + s * 2, 70 + rng() % 10, rng() % 16, rng() % 1024,
                          static_cast<std::int64_t>(rng() % 2000) - 1000});
    }
    m.signals = signals;
    m.cellMask.assign(static_cast<std::size_t>(sats) * signals.size(), true);
    for (std::size_t c = 0; c < m.cellMask.size(); ++c) {
        m.cells.push_back({static_cast<std::int64_t>(rng() % 20000) - 10000,
                           static_cast<std::int64_t>(rng() % 400000) - 200000, rng() % 16, false,
                           30 + rng() % 20, static_cast<std::int64_t>(rng() % 2000) - 1000});
    }
    if (type % 10 >= 6) {
        for (auto& c : m.cells) c.cnr *= 16;
    }
    return frame(msmWriter(m));
}

// The station's position message (1005), as the streams here carry it every ten epochs.
std::vector<std::uint8_t> stationFrame() {
    StationFields st;
    st.station = 2003;
    st.gps = st.glonass = st.galileo = true;
    st.x = -39619049396;
    st.y = 33489937769;
    st.z = 36982117689;
    return frame(stationWriter(st));
}

struct Stream {
    std::vector<std::uint8_t> bytes;
    long messages = 0;
};

Stream makeStream(bool strayPreambles) {
    std::mt19937 rng(1);
    Stream s;
    auto add = [&](const std::vector<std::uint8_t>& f) {
        if (strayPreambles && s.messages % 10 == 0) s.bytes.push_back(0xD3);
        s.bytes.insert(s.bytes.end(), f.begin(), f.end());
        ++s.messages;
    };
    for (int epoch = 0; epoch < 60; ++epoch) {
        const std::uint32_t tow = 302400000u + static_cast<std::uint32_t>(epoch) * 1000u;
        add(msmFrame(1074, 10, {2, 15}, tow, rng));
        add(msmFrame(1077, 10, {2, 15}, tow, rng));
        add(msmFrame(1087, 8, {2, 8}, tow % 86400000u, rng));
        add(msmFrame(1097, 9, {2, 15}, tow, rng));
        add(msmFrame(1127, 12, {2, 14}, tow, rng));
        if (epoch % 10 == 0) {
            add(stationFrame());
        }
        for (int k = 0; k < 4; ++k) {
            Eph1019 e;
            e.sat = static_cast<std::uint64_t>(1 + (epoch * 4 + k) % 32);
            e.week = 250;
            e.toc = e.toe = 0x1C20;
            e.sqrtA = 2702000000ULL;
            e.m0 = static_cast<std::int64_t>(rng()) - (1LL << 31);
            add(frame(msg1019(e)));
        }
    }
    // Bytes keep arriving after the last frame on a live link; without them the framer would
    // still be waiting to reject the last false frame.
    if (strayPreambles) s.bytes.insert(s.bytes.end(), 1100, 0x00);
    return s;
}

// `seconds`: wall time spent in the measured loop.
void report(benchmark::State& state, const Stream& s, double seconds) {
    const double bytes = static_cast<double>(s.bytes.size()) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["MB_per_s"] = bytes / seconds / 1e6;
    state.counters["x_line_rate"] = bytes / seconds / kLineBytesPerSecond;
    state.counters["msgs_per_s"] =
        static_cast<double>(s.messages) * static_cast<double>(state.iterations()) / seconds;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FramerOnly(benchmark::State& state) {
    const Stream s = makeStream(false);
    long found = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Parser p;
        for (const std::uint8_t b : s.bytes) {
            for (auto r = p.Feed(b); r.complete || r.error; r = p.Next()) found += r.complete;
        }
    }
    const double seconds = secondsSince(start);
    if (found != s.messages * static_cast<long>(state.iterations())) state.SkipWithError("frames lost");
    report(state, s, seconds);
}
BENCHMARK(BM_FramerOnly);

// Frames and decodes `bytes` as the read loop does (with summary lines unless `recordsOnly`);
// returns the frames decoded and counts in `failed` those that failed.
long decodeLikeReadLoop(const std::vector<std::uint8_t>& bytes, bool recordsOnly, long& failed) {
    Parser p;
    Decoder decoder;
    long found = 0;
    std::span<const std::uint8_t> rest(bytes);
    while (!rest.empty()) {
        bool ready = false;
        rest = rest.subspan(p.Take(rest, ready));
        if (!ready) continue;
        for (auto r = p.Next(); r.complete || r.error; r = p.Next()) {
            if (!r.message) continue;
            const bool ok =
                recordsOnly ? bool(decoder.DecodeRecord(*r.message)) : bool(decoder.Decode(*r.message));
            failed += ok ? 0 : 1;
            p.Recycle(std::move(*r.message));
            ++found;
        }
    }
    return found;
}

long decodeLikeReadLoop(const std::vector<std::uint8_t>& bytes) {
    long failed = 0;
    return decodeLikeReadLoop(bytes, false, failed);
}

long decodeFresh(const std::vector<std::uint8_t>& bytes) {
    Parser p;
    long found = 0;
    for (const std::uint8_t b : bytes) {
        for (auto r = p.Feed(b); r.complete || r.error; r = p.Next()) {
            if (!r.message) continue;
            auto decoded = DecodeRTCMMessage(&*r.message);
            benchmark::DoNotOptimize(decoded);
            ++found;
        }
    }
    return found;
}

void runDecode(benchmark::State& state, const Stream& s, long (*decode)(const std::vector<std::uint8_t>&)) {
    long found = 0;
    long allocations = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const long before = korvane::bench::allocations();
        found += decode(s.bytes);
        allocations += korvane::bench::allocations() - before;
    }
    const double seconds = secondsSince(start);
    if (found != s.messages * static_cast<long>(state.iterations())) state.SkipWithError("frames lost");
    report(state, s, seconds);
    // Includes the one-off growth of each pass's fresh framer and record.
    state.counters["allocs_per_msg"] = static_cast<double>(allocations) / static_cast<double>(found);
}

void BM_FramerAndDecode(benchmark::State& state) { runDecode(state, makeStream(false), decodeLikeReadLoop); }
BENCHMARK(BM_FramerAndDecode);

void BM_FramerAndDecodeFresh(benchmark::State& state) { runDecode(state, makeStream(false), decodeFresh); }
BENCHMARK(BM_FramerAndDecodeFresh);

void BM_StrayPreambles(benchmark::State& state) { runDecode(state, makeStream(true), decodeLikeReadLoop); }
BENCHMARK(BM_StrayPreambles);

// Decodes `bytes` the read-loop way and runs `gpsdecode -m` on a file of the same bytes, once per
// iteration, and reports how many times faster ours is; `messages`: the frames in `bytes`.
void runAgainstGpsdecode(benchmark::State& state, const std::vector<std::uint8_t>& bytes, long messages,
                         const char* keep) {
    const std::string path = keep != nullptr ? std::string(keep)
                                             : (std::filesystem::temp_directory_path() /
                                                ("korvane-rtcm-" + std::to_string(::getpid()) + ".bin"))
                                                   .string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    double ours = 0, theirs = 0, oursCpu = 0, theirsCpu = 0;
    long allocations = 0, found = 0, failed = 0;
    for (auto _ : state) {
        const auto t = korvane::bench::timeGpsdecode(path);
        if (t.wall < 0) {
            state.SkipWithError("gpsdecode could not run");
            break;
        }
        theirs += t.wall;
        theirsCpu += t.cpu;
        const long before = korvane::bench::allocations();
        const auto start = std::chrono::steady_clock::now();
        const double cpu0 = korvane::bench::threadCpuSeconds();
        found += decodeLikeReadLoop(bytes, true, failed);
        oursCpu += korvane::bench::threadCpuSeconds() - cpu0;
        ours += secondsSince(start);
        allocations += korvane::bench::allocations() - before;
    }
    if (keep == nullptr) std::filesystem::remove(path);
    if (found == 0) return;
    if (found != messages * static_cast<long>(state.iterations())) state.SkipWithError("frames lost");
    const double n = static_cast<double>(state.iterations());
    state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
    state.counters["msgs"] = static_cast<double>(messages);
    state.counters["ours_s"] = ours / n;
    state.counters["gpsdecode_s"] = theirs / n;
    state.counters["x_gpsdecode"] = theirs / ours;
    // On a shared machine the CPU times are the steadier comparison.
    state.counters["ours_cpu_s"] = oursCpu / n;
    state.counters["gpsdecode_cpu_s"] = theirsCpu / n;
    state.counters["x_gpsdecode_cpu"] = theirsCpu / oursCpu;
    // A fresh framer and decoder each pass: their one-off growth is included.
    state.counters["allocs_per_msg"] = static_cast<double>(allocations) / static_cast<double>(found);
    state.counters["failed_share"] = static_cast<double>(failed) / static_cast<double>(found);
}

void BM_AgainstGpsdecode(benchmark::State& state) {
    const Stream one = makeStream(false);
    std::vector<std::uint8_t> bytes;
    long messages = 0;
    while (bytes.size() < 12'000'000) {
        bytes.insert(bytes.end(), one.bytes.begin(), one.bytes.end());
        messages += one.messages;
    }
    runAgainstGpsdecode(state, bytes, messages, std::getenv("KORVANE_RTCM_STREAM_FILE"));
}
BENCHMARK(BM_AgainstGpsdecode)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The receiver bytes of a recording: the file without its leading '#' comment lines.
std::vector<std::uint8_t> captureBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    while (at < all.size() && all[at] == '#') {
        const auto lf = all.find('\n', at);
        at = lf == std::string::npos ? all.size() : lf + 1;
    }
    return {all.begin() + static_cast<std::ptrdiff_t>(at), all.end()};
}

// A live caster's mix: the MSMs and station messages decoded here beside frames of numbers that are
// not (63, 1044, 1045, 1107, about a third of the frames) and a receiver description (1033) with
// texts longer than a short string.
Stream makeCasterMix() {
    std::mt19937 rng(2);
    Stream s;
    auto add = [&](const std::vector<std::uint8_t>& f) {
        s.bytes.insert(s.bytes.end(), f.begin(), f.end());
        ++s.messages;
    };
    auto undecoded = [&](int type, int bytes) {
        BitWriter w;
        w.u(static_cast<std::uint64_t>(type), 12);
        for (int i = 0; i < bytes; ++i) w.u(rng() & 0xFF, 8);
        add(frame(w));
    };
    for (int epoch = 0; epoch < 60; ++epoch) {
        const std::uint32_t tow = 302400000u + static_cast<std::uint32_t>(epoch) * 1000u;
        add(msmFrame(1077, 10, {2, 15}, tow, rng));
        add(msmFrame(1097, 9, {2, 15}, tow, rng));
        add(msmFrame(1117, 4, {2, 15}, tow, rng));
        undecoded(1107, 90);
        if (epoch % 2 == 0) undecoded(1045, 60);
        if (epoch % 5 == 0) undecoded(1044, 60);
        if (epoch % 5 == 1) undecoded(63, 40);
        if (epoch % 10 == 0) {
            add(stationFrame());
            add(frame(receiverInfoWriter(2003, "TRM59800.00     SCIS", 0, "5000112233", "SEPT POLARX5",
                                         "5.5.0", "3047123")));
        }
    }
    return s;
}

// Heap allocations per message of the read-loop way of decoding (one framer and one record for the
// stream, warmed by one pass) over a real receiver's recording repeated, and over the caster mix
// above. With KORVANE_RTCM_CAPTURE set, that recording is used instead of bench/testdata/rtcm3.log.
void runSteadyAllocations(benchmark::State& state, const std::vector<std::uint8_t>& one) {
    std::vector<std::uint8_t> bytes;
    while (bytes.size() < 1'000'000) bytes.insert(bytes.end(), one.begin(), one.end());
    Parser p;
    Decoder decoder;
    long found = 0, failed = 0;
    const auto pass = [&] {
        std::span<const std::uint8_t> rest(bytes);
        while (!rest.empty()) {
            bool ready = false;
            rest = rest.subspan(p.Take(rest, ready));
            if (!ready) continue;
            for (auto r = p.Next(); r.complete || r.error; r = p.Next()) {
                if (!r.message) continue;
                if (!decoder.Decode(*r.message)) ++failed;
                p.Recycle(std::move(*r.message));
                ++found;
            }
        }
    };
    pass();  // storage grows to its size once
    found = failed = 0;
    long allocations = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const long before = korvane::bench::allocations();
        pass();
        allocations += korvane::bench::allocations() - before;
    }
    const double seconds = secondsSince(start);
    if (found == 0) {
        state.SkipWithError("no frame found");
        return;
    }
    const double total = static_cast<double>(bytes.size()) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    state.counters["x_line_rate"] = total / seconds / kLineBytesPerSecond;
    state.counters["msgs"] = static_cast<double>(found);
    state.counters["failed_share"] = static_cast<double>(failed) / static_cast<double>(found);
    state.counters["allocs_per_msg"] = static_cast<double>(allocations) / static_cast<double>(found);
}

void BM_RealCaptureAllocations(benchmark::State& state) {
    const char* path = std::getenv("KORVANE_RTCM_CAPTURE");
    const auto one = captureBytes(path != nullptr ? path : KORVANE_SOURCE_DIR "/bench/testdata/rtcm3.log");
    if (one.empty()) {
        state.SkipWithError("capture not found");
        return;
    }
    runSteadyAllocations(state, one);
}
BENCHMARK(BM_RealCaptureAllocations);

void BM_CasterMixAllocations(benchmark::State& state) { runSteadyAllocations(state, makeCasterMix().bytes); }
BENCHMARK(BM_CasterMixAllocations);

// Real stations' streams: gpsd's test captures (internal/rtcm/testdata, see COPYING there) and
// bench/testdata/rtcm3.log.
struct RealCapture {
    const char* name;
    const char* path;
};
constexpr RealCapture kRealCaptures[] = {
    // 1004 and 1012 (legacy GPS and GLONASS observations), 1006, 1008, 1013, 1033, 1230.
    {"rtcm3.bndm", KORVANE_SOURCE_DIR "/internal/rtcm/testdata/rtcm3.bndm.log"},
    // MSM7 of GPS, GLONASS, Galileo and SBAS, ephemerides, 1007, 1008, 1033 and numbers without a
    // decoder here (SBAS MSM, 1044, 1045, 63).
    {"rtcm3.2", KORVANE_SOURCE_DIR "/internal/rtcm/testdata/rtcm3.2.log"},
    // A receiver's MSM7 of four systems, 1005, 1230 and 4072.
    {"ublox-zed-f9t-rtcm3", KORVANE_SOURCE_DIR "/internal/rtcm/testdata/ublox-zed-f9t-rtcm3.log"},
    // 1029 (no decoder here) and 1005.
    {"rtcm3", KORVANE_SOURCE_DIR "/bench/testdata/rtcm3.log"},
    // A caster's SSR: GPS code biases (1059) and orbit and clock corrections (1060), 31 satellites.
    {"rtcm3-1", KORVANE_SOURCE_DIR "/internal/rtcm/testdata/rtcm3-1.log"},
    // Legacy GPS and GLONASS observations (1004, 1012), 1006, 1008, 1013, 1033.
    {"rtcm3-2", KORVANE_SOURCE_DIR "/internal/rtcm/testdata/rtcm3-2.log"},
    // 1004, 1006, 1008.
    {"rtcm3-3", KORVANE_SOURCE_DIR "/internal/rtcm/testdata/rtcm3-3.log"},
};

// One real capture repeated to 12 MB: ours the read-loop way against `gpsdecode -m`, and our heap
// allocations per message, in the same run.
void BM_RealCaptureAgainstGpsdecode(benchmark::State& state) {
    const RealCapture& capture = kRealCaptures[state.range(0)];
    state.SetLabel(capture.name);
    const auto one = captureBytes(capture.path);
    const long perCopy = one.empty() ? 0 : decodeLikeReadLoop(one);
    if (perCopy == 0) {
        state.SkipWithError("capture not found");
        return;
    }
    std::vector<std::uint8_t> bytes;
    long messages = 0;
    while (bytes.size() < 12'000'000) {
        bytes.insert(bytes.end(), one.begin(), one.end());
        messages += perCopy;
    }
    runAgainstGpsdecode(state, bytes, messages, nullptr);
}
BENCHMARK(BM_RealCaptureAgainstGpsdecode)
    ->DenseRange(0, std::size(kRealCaptures) - 1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
