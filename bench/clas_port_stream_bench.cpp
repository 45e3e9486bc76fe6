// Engine TCP server and serial port streams.
//
// TCP server: 1 KiB blocks written to 32 loopback clients, one of which never reads (it is
// dropped once it is a buffer behind; the others set the pace); reports the distribution of single strwrite
// times (p50, p99, p99.9, longest, calls over the 1 ms budget, heap allocations a call) and the throughput,
// to be compared with the one-client run (goal at least 0.5x). Serial: bytes paced at 921,600 baud into a
// pseudo-terminal for 10 s, the far side read as it comes; reports overflows (goal none with the 32 KB ring)
// and the writer thread's CPU time as a share of one core (goal at most 5%).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/allocation_counter.h"
#include "clas/base/engine_state.h"
#include "clas/streams/stream.h"
#include "clas/streams/stream_serial.h"
#include "clas/streams/stream_tcp.h"

namespace {

using namespace korvane::clas;
using Clock = std::chrono::steady_clock;

int connect_loopback(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
}

// Percentile q (0..1) of the samples, nearest rank; the samples are reordered.
double percentile(std::vector<float>& v, double q) {
    if (v.empty()) return 0;
    size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// The scheduler's account of the calling thread: nanoseconds spent waiting on a run queue for a
// CPU, and how many times it was given one.
struct SchedStat {
    uint64_t wait_ns = 0;
    uint64_t runs = 0;
};

SchedStat sched_stat(int fd) {
    char text[128];
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    SchedStat s;
    if (n <= 0) return s;
    text[n] = '\0';
    unsigned long long on_cpu = 0, wait = 0, runs = 0;
    if (std::sscanf(text, "%llu %llu %llu", &on_cpu, &wait, &runs) == 3) {
        s.wait_ns = wait;
        s.runs = runs;
    }
    return s;
}

double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) * 1e-3;
}

// Args: clients, and whether each call is also split by the scheduler's account (four system calls
// a call, so the throughput of those runs is not the figure to quote): its CPU time, and its own
// time, the wall time less what the thread spent waiting on a run queue for a CPU. A call over
// budget on the wall but not in its own time was paused by the scheduler; one over budget in its
// own time is a slow path in the code or in the kernel work done inside it (loopback delivers
// each send to the reader within the sender's call).
void BM_TcpServerWrite(benchmark::State& state) {
    engine_state_reset();
    const int clients = static_cast<int>(state.range(0));
    const bool cpu_split = state.range(1) != 0;
    stream_ctl_t stream;
    strinit(&stream);
    if (!stropen(&stream, STR_TCPSVR, STR_MODE_RW, "127.0.0.1:0")) {
        state.SkipWithError(stream.message);
        return;
    }
    int port = static_cast<tcp_server_t*>(stream.port)->svr.port;
    std::vector<int> socks;
    uint8_t none[1];
    // One at a time, so that the listen backlog never holds them back.
    for (int i = 0; i < clients; i++) {
        socks.push_back(connect_loopback(port));
        while (static_cast<tcp_server_t*>(stream.port)->cli[i].state != 2) strread(&stream, none, 0);
    }
    // Every client but the last is drained by a reader thread; the last one never reads.
    std::atomic<bool> stop{false};
    std::jthread reader([&] {
        std::vector<pollfd> fds;
        for (int i = 0; i < clients - (clients > 1 ? 1 : 0); i++)
            fds.push_back({socks[static_cast<size_t>(i)], POLLIN, 0});
        char buf[65536];
        while (!stop) {
            if (poll(fds.data(), fds.size(), 10) <= 0) continue;
            for (auto& p : fds)
                if (p.revents & POLLIN) (void)!recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        }
    });
    std::vector<uint8_t> block(1024, 0xD3);
    auto* server = static_cast<tcp_server_t*>(stream.port);
    const int readers = clients > 1 ? clients - 1 : 1;
    auto behind = [&] {
        for (int i = 0; i < readers; i++)
            if (server->cli[i].state == 2 && server->cli[i].pending.size() > 8192) return true;
        return false;
    };
    // Bytes the reading clients hold back: a call made with some sends them too.
    auto backlog = [&] {
        size_t n = 0;
        for (int i = 0; i < readers; i++)
            if (server->cli[i].state == 2) n += server->cli[i].pending.size();
        return n;
    };
    auto connected = [&] {
        int n = 0;
        for (auto& c : server->cli) n += c.state == 2;
        return n;
    };
    // Every call, and apart those made while no reader held bytes back.
    std::vector<float> wall_us, cpu_us, own_us, clean_wall_us, clean_cpu_us;
    const int sched_fd = cpu_split ? open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC) : -1;
    wall_us.reserve(1 << 21);
    clean_wall_us.reserve(1 << 21);
    if (cpu_split) {
        cpu_us.reserve(1 << 21);
        own_us.reserve(1 << 21);
        clean_cpu_us.reserve(1 << 21);
    }
    double drop_wall_us = 0, drop_cpu_us = 0, drop_own_us = 0, longest_cpu_of_longest = 0;
    float longest = 0;
    long allocations = 0;
    int over_1ms_switched = 0;
    for (auto _ : state) {
        // Reading clients set the pace (a faster writer would only get them dropped); the
        // stalled one is dropped once a buffer behind.
        while (behind()) strwrite(&stream, block.data(), 0);
        const int before = clients > 1 ? connected() : 0;
        const bool clean = backlog() == 0;
        const long a0 = korvane::bench::allocations();
        const SchedStat s0 = cpu_split ? sched_stat(sched_fd) : SchedStat{};
        const double c0 = cpu_split ? thread_cpu_us() : 0;
        auto t0 = Clock::now();
        int n = strwrite(&stream, block.data(), 1024);
        auto t1 = Clock::now();
        const double c1 = cpu_split ? thread_cpu_us() : 0;
        const SchedStat s1 = cpu_split ? sched_stat(sched_fd) : SchedStat{};
        allocations += korvane::bench::allocations() - a0;
        benchmark::DoNotOptimize(n);
        const auto w = static_cast<float>(std::chrono::duration<double, std::micro>(t1 - t0).count());
        wall_us.push_back(w);
        if (clean) clean_wall_us.push_back(w);
        if (cpu_split) {
            cpu_us.push_back(static_cast<float>(c1 - c0));
            if (clean) clean_cpu_us.push_back(static_cast<float>(c1 - c0));
            const auto own = w - static_cast<float>(s1.wait_ns - s0.wait_ns) * 1e-3f;
            own_us.push_back(own);
            if (w > 1000 && s1.runs > s0.runs) over_1ms_switched++;
        }
        if (w > longest) {
            longest = w;
            longest_cpu_of_longest = c1 - c0;
        }
        if (clients > 1 && connected() < before) {
            drop_wall_us = w;
            drop_cpu_us = c1 - c0;
            drop_own_us = cpu_split ? own_us.back() : 0;
        }
    }
    stop = true;
    reader.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
    state.counters["calls"] = static_cast<double>(wall_us.size());
    state.counters["over_1ms"] =
        static_cast<double>(std::count_if(wall_us.begin(), wall_us.end(), [](float v) { return v > 1000; }));
    state.counters["max_us"] = longest;
    state.counters["p50_us"] = percentile(wall_us, 0.5);
    state.counters["p99_us"] = percentile(wall_us, 0.99);
    state.counters["p999_us"] = percentile(wall_us, 0.999);
    state.counters["share_with_backlog"] = wall_us.empty() ? 0
                                                           : 1.0 - static_cast<double>(clean_wall_us.size()) /
                                                                       static_cast<double>(wall_us.size());
    state.counters["p999_us_no_backlog"] = percentile(clean_wall_us, 0.999);
    state.counters["allocs_per_write"] =
        wall_us.empty() ? 0 : static_cast<double>(allocations) / static_cast<double>(wall_us.size());
    if (clients > 1) state.counters["drop_write_us"] = drop_wall_us;
    if (cpu_split) {
        state.counters["max_cpu_us"] = *std::max_element(cpu_us.begin(), cpu_us.end());
        state.counters["over_1ms_cpu"] = static_cast<double>(
            std::count_if(cpu_us.begin(), cpu_us.end(), [](float v) { return v > 1000; }));
        state.counters["over_1ms_switched_out"] = over_1ms_switched;
        state.counters["p50_cpu_us"] = percentile(cpu_us, 0.5);
        state.counters["p99_cpu_us"] = percentile(cpu_us, 0.99);
        state.counters["p999_cpu_us"] = percentile(cpu_us, 0.999);
        state.counters["p99_cpu_us_no_backlog"] = percentile(clean_cpu_us, 0.99);
        state.counters["p999_cpu_us_no_backlog"] = percentile(clean_cpu_us, 0.999);
        state.counters["max_us_cpu_part"] = longest_cpu_of_longest;
        state.counters["over_1ms_own"] = static_cast<double>(
            std::count_if(own_us.begin(), own_us.end(), [](float v) { return v > 1000; }));
        state.counters["max_own_us"] = *std::max_element(own_us.begin(), own_us.end());
        state.counters["p99_own_us"] = percentile(own_us, 0.99);
        state.counters["p999_own_us"] = percentile(own_us, 0.999);
        if (clients > 1) {
            state.counters["drop_write_cpu_us"] = drop_cpu_us;
            state.counters["drop_write_own_us"] = drop_own_us;
        }
    }
    state.counters["clients_left"] = connected();
    if (sched_fd >= 0) close(sched_fd);
    strclose(&stream);
    for (int s : socks) close(s);
}
BENCHMARK(BM_TcpServerWrite)
    ->ArgNames({"clients", "cpu_split"})
    ->Args({1, 0})
    ->Args({32, 0})
    ->Args({1, 1})
    ->Args({32, 1})
    ->UseRealTime();

void BM_SerialPacedOutput(benchmark::State& state) {
    engine_state_reset();
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        state.SkipWithError("openpty");
        return;
    }
    std::string name = ttyname(slave);
    close(slave);
    stream_ctl_t stream;
    strinit(&stream);
    if (!stropen(&stream, STR_SERIAL, STR_MODE_W, (name + ":921600").c_str())) {
        state.SkipWithError(stream.message);
        return;
    }
    auto* serial = static_cast<serial_port_t*>(stream.port);
    std::atomic<bool> stop{false};
    std::jthread reader([&] {
        char buf[65536];
        while (!stop) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) (void)!read(master, buf, sizeof buf);
        }
    });
    clockid_t cpu;
    pthread_getcpuclockid(serial->thread.native_handle(), &cpu);
    const int bytes_per_ms = 921600 / 10 / 1000;  // 10 bits a byte on the line
    std::vector<uint8_t> block(static_cast<size_t>(bytes_per_ms) * 10, 0xD3);
    int64_t written = 0;
    for (auto _ : state) {
        timespec c0{}, c1{};
        clock_gettime(cpu, &c0);
        auto start = Clock::now();
        auto next = start;
        while (Clock::now() - start < std::chrono::seconds(10)) {
            written += strwrite(&stream, block.data(), static_cast<int>(block.size()));
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
        clock_gettime(cpu, &c1);
        double cpu_s =
            static_cast<double>(c1.tv_sec - c0.tv_sec) + static_cast<double>(c1.tv_nsec - c0.tv_nsec) * 1e-9;
        state.counters["writer_cpu_share"] =
            cpu_s / std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["overflow"] = strstat(&stream, nullptr) == -1 ? 1 : 0;
    state.SetBytesProcessed(written);
    strclose(&stream);
    stop = true;
    reader.join();
    close(master);
}
BENCHMARK(BM_SerialPacedOutput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
