// Engine TCP server and serial port streams.
//
// TCP server: 1 KiB blocks written to 32 loopback clients, one of which never reads (it is
// dropped once it is a buffer behind; the others set the pace); reports the longest single strwrite (budget 1
// ms) and the throughput, to be compared with the one-client run (goal at least 0.5x). Serial: bytes paced at
// 921,600 baud into a pseudo-terminal for 10 s, the far side read as it comes; reports overflows (goal none
// with the 32 KB ring) and the writer thread's CPU time as a share of one core (goal at most 5%).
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
#include <string>
#include <thread>
#include <vector>

#include "clas/src/engine_state.h"
#include "clas/src/stream.h"
#include "clas/src/stream_serial.h"
#include "clas/src/stream_tcp.h"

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

void BM_TcpServerWrite(benchmark::State& state) {
    engine_state_reset();
    const int clients = static_cast<int>(state.range(0));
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
    double longest_us = 0;
    auto* server = static_cast<tcp_server_t*>(stream.port);
    const int readers = clients > 1 ? clients - 1 : 1;
    auto behind = [&] {
        for (int i = 0; i < readers; i++)
            if (server->cli[i].state == 2 && server->cli[i].pending.size() > 8192) return true;
        return false;
    };
    for (auto _ : state) {
        // Reading clients set the pace (a faster writer would only get them dropped); the
        // stalled one is dropped once a buffer behind.
        while (behind()) strwrite(&stream, block.data(), 0);
        auto t0 = Clock::now();
        int n = strwrite(&stream, block.data(), 1024);
        longest_us =
            std::max(longest_us, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        benchmark::DoNotOptimize(n);
    }
    stop = true;
    reader.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
    state.counters["longest_write_us"] = longest_us;
    int left = 0;
    for (auto& c : server->cli) left += c.state == 2;
    state.counters["clients_left"] = left;
    strclose(&stream);
    for (int s : socks) close(s);
}
BENCHMARK(BM_TcpServerWrite)->Arg(1)->Arg(32)->UseRealTime();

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
