// The engine's u-blox raw reader on a receiver stream fed byte by byte: ten seconds at 10 Hz of
// RXM-RAWX with 40 measurements (GPS, Galileo and QZSS), and per second eight RXM-SFRBX
// navigation pages (GPS LNAV subframes 1-5 of changing satellites).
//
// Reported: MB/s ("MB_per_s"), the ratio to a 921,600 baud line (8N1: 92,160 bytes/s,
// "x_line_rate"), and heap allocations after init_raw ("allocs_after_init", counted by the
// replaced malloc family of this executable; the goal is zero).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/codecs/raw.h"

extern "C" {
// glibc's own allocator entry points. The replacements below forward to these because calling
// malloc from inside malloc would recurse.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
// Process-wide and constant-initialised, so allocations made before main are counted too. Relaxed
// increments are enough, as only the total is read.
std::atomic<long> gAllocations{0};
}

extern "C" void* malloc(size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
// Counts one per call, even if the block is resized in place.
extern "C" void* realloc(void* p, size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }

namespace {

using Bytes = std::vector<uint8_t>;
constexpr double kLineBytesPerSecond = 921600.0 / 10.0;

// Appends the low n bytes of v, least significant first: 2300 (0x08FC) with n = 2 gives FC 08. n
// must not exceed 8, or the shift would reach the width of v.
void le(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void le_f64(Bytes& b, double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    le(b, u, 8);
}

// The length field holds 16 bits, so the payload must stay below 65,536 bytes.
Bytes frame(int cls, int id, const Bytes& payload) {
    Bytes f = {0xB5, 0x62, static_cast<uint8_t>(cls), static_cast<uint8_t>(id)};
    le(f, payload.size(), 2);
    f.insert(f.end(), payload.begin(), payload.end());
    uint8_t a = 0, b = 0;
    // The checksum skips the two sync bytes and covers class, id, length and payload. Both sums
    // wrap at 256, and they are appended only after the loop so they do not sum themselves.
    for (size_t i = 2; i < f.size(); i++) {
        a = static_cast<uint8_t>(a + f[i]);
        b = static_cast<uint8_t>(b + a);
    }
    f.push_back(a);
    f.push_back(b);
    return f;
}

Bytes rawx(double tow, std::mt19937& rng) {
    Bytes p;
    le_f64(p, tow);
    le(p, 2300, 2);
    p.push_back(18);
    // Must equal the loop count below: 16 header bytes plus 40 blocks of 32 make a 1,296-byte
    // payload.
    p.push_back(40);
    le(p, 0x0101, 2);
    le(p, 0, 2);
    const int systems[3][2] = {{0, 1}, {2, 1}, {5, 1}};
    for (int m = 0; m < 40; m++) {
        const int* sys = systems[m % 3];
        le_f64(p, 2.0e7 + rng() % 5000000);
        le_f64(p, 1.0e8 + rng() % 20000000);
        le(p, rng(), 4);
        p.push_back(static_cast<uint8_t>(sys[0]));
        p.push_back(static_cast<uint8_t>(sys[0] == 5 ? 1 + m % 5 : 1 + m % 30));
        p.push_back(0);
        p.push_back(0);
        le(p, 64500, 2);
        p.push_back(static_cast<uint8_t>(30 + rng() % 20));
        p.push_back(3);
        p.push_back(2);
        p.push_back(1);
        p.push_back(0x0F);
        p.push_back(0);
    }
    return frame(0x02, 0x15, p);
}

Bytes lnav_page(int sv, int id, std::mt19937& rng) {
    Bytes p = {0, static_cast<uint8_t>(sv), 0, 0, 10, 0, 2, 0};
    for (int w = 0; w < 10; w++) {
        uint32_t data = rng() & 0xFFFFFF;
        if (w == 0) data = 0x8B0000;
        // Clears bits 2 to 4 and puts the subframe number there; id 5 becomes 0x14. id must fit
        // three bits.
        if (w == 1) data = (data & ~0x1Cu) | static_cast<uint32_t>(id) << 2;
        // Moves the 24 data bits above six parity bits, which stay zero.
        le(p, data << 6, 4);
    }
    return frame(0x02, 0x13, p);
}

const Bytes& receiver_stream() {
    static const Bytes stream = [] {
        // The fixed seed gives the same bytes in every run.
        std::mt19937 rng(64);
        Bytes out;
        auto add = [&out](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
        for (int epoch = 0; epoch < 100; epoch++) {
            add(rawx(345600.0 + 0.1 * epoch, rng));
            if (epoch % 10 == 0) {
                // Satellite numbers wrap after 32: epoch 30 sends 31, 32, then 1 to 6.
                for (int k = 0; k < 8; k++) add(lnav_page(1 + (epoch + k) % 32, 1 + k % 5, rng));
            }
        }
        return out;
    }();
    return stream;
}

int64_t fixed_clock_ms() { return 1797249600000LL; }

void BM_UbxReader(benchmark::State& state) {
    using namespace korvane::clas;
    const Bytes& stream = receiver_stream();
    engine_state().time.clock_ms = fixed_clock_ms;
    auto raw = std::make_unique<raw_ctl_t>();
    init_raw(raw.get());
    long epochs = 0;
    // Read after the stream and reader exist, so their setup is not counted.
    const long before = gAllocations.load();
    for (auto _ : state) {
        // The reader keeps its state between iterations, so each replay takes receiver time back
        // to the start.
        for (const uint8_t b : stream) epochs += input_ubx(raw.get(), b) == 1;
        benchmark::DoNotOptimize(raw->epoch_obs.n);
    }
    // Taken before the counters are filled in, since those insertions can allocate.
    const long allocations = gAllocations.load() - before;
    free_raw(raw.get());
    const double bytes = static_cast<double>(stream.size()) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
    // Bytes over line rate is the seconds the line would need; kIsRate divides that by the
    // measured time.
    state.counters["x_line_rate"] =
        benchmark::Counter(bytes / kLineBytesPerSecond, benchmark::Counter::kIsRate);
    // A total over all iterations, not a per-iteration figure.
    state.counters["allocs_after_init"] = static_cast<double>(allocations);
    state.counters["epochs"] = static_cast<double>(epochs);
}
BENCHMARK(BM_UbxReader)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
