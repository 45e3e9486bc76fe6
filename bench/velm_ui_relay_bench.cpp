// Core event to page: the bound object's relay, the web shell's event encoding and its
// Server-Sent Events stream, read by an HTTP client as a page reads it. The receiver's raw bytes at
// 921,600 baud arrive as 1,000 "stream.raw" events per second of 92 bytes each (184 hex digits);
// each carries its sequence number, so the reader measures the latency of every event. The desktop
// side's CPU is the process's CPU time less the reading client's own thread.
//
// bench-links: velm_ui shell
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "velm_ui/app.h"
#include "velm_ui/shell/server.h"

namespace {

using namespace korvane;
using Clock = std::chrono::steady_clock;

// Works for either clock used here: the process clock sums the time of its threads, while the
// thread clock covers only the caller, so the reader has to take its own readings.
double cpuSeconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Sends three seconds of numbered events at the given rate while a second thread reads the stream.
// Both sides store steady-clock times under the sequence number, and the latencies are worked out
// after the reader has ended.
void BM_RelayStreamRawToPage(benchmark::State& state) {
    const int perSecond = int(state.range(0));
    const int seconds = 3;
    const int total = perSecond * seconds;
    const std::string hex(184, 'A');

    shell::Server server(shell::ServerOptions{});
    if (!server.start()) {
        state.SkipWithError("server did not start");
        return;
    }
    velm_ui::AppOptions o;
    o.listenAddr = "127.0.0.1:0";
    o.emit = [&server](std::string_view e, const nlohmann::json& p) {
        korvane::base::JsonWriter w;
        w.value(p);
        server.emit(e, w.text());
    };
    auto app = velm_ui::App::NewApp(std::move(o));

    for (auto _ : state) {
        // An entry of got left at the default time point marks an event that never arrived.
        std::vector<Clock::time_point> sent(total), got(total);
        std::atomic<int> received{0};
        std::atomic<double> clientCpu{0};
        httplib::Client client("127.0.0.1", server.port());
        client.set_read_timeout(10, 0);
        std::jthread reader([&] {
            std::string buf;
            const double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            client.Get("/events", {{"Cookie", server.cookieName() + "=" + server.secret()}},
                       [&](const char* d, std::size_t n) {
                           const auto now = Clock::now();
                           buf.append(d, n);
                           std::size_t at;
                           // One chunk may hold several events, which then share one arrival time.
                           // Erasing through the key makes the next search find the following
                           // event.
                           while ((at = buf.find("\"seq\":")) != std::string::npos) {
                               int seq = std::atoi(buf.c_str() + at + 6);
                               if (seq >= 0 && seq < total) got[seq] = now;
                               buf.erase(0, at + 6);
                               ++received;
                           }
                           // The tail stays because a key may be split between two chunks.
                           if (buf.size() > 4096) buf.erase(0, buf.size() - 64);
                           // Returning false ends the request once the expected count is reached.
                           return received.load() < total;
                       });
            clientCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
        });
        while (server.hub().subscribers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const auto t0 = Clock::now();
        for (int i = 0; i < total; ++i) {
            // Deadlines count from t0, so a late send does not delay the ones after it: at 1000 a
            // second, event 1500 is due at 1.5 s.
            std::this_thread::sleep_until(t0 + std::chrono::microseconds(1000000LL * i / perSecond));
            // Stamped before the relay call so that the latency includes the relay and the
            // encoding.
            sent[i] = Clock::now();
            app->relayEvent({"stream.raw", "", {{"hex", hex}, {"seq", i}}});
        }
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (received.load() < total && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        // Ends a request still waiting for lost events; without it the join could wait on the
        // stream.
        client.stop();
        // The join comes before got and clientCpu are used, since the reader fills both.
        reader.join();
        const double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - clientCpu.load();

        std::vector<double> lat;
        for (int i = 0; i < total; ++i) {
            if (got[i] != Clock::time_point{})
                lat.push_back(std::chrono::duration<double, std::micro>(got[i] - sent[i]).count());
        }
        std::sort(lat.begin(), lat.end());
        auto pct = [&](double q) {
            // The index is cut to a whole number and capped at the last entry: with 3000 samples,
            // p50 reads entry 1500.
            return lat.empty() ? 0 : lat[std::min(lat.size() - 1, std::size_t(q * lat.size()))];
        };
        state.counters["p50_us"] = pct(0.50);
        state.counters["p99_us"] = pct(0.99);
        state.counters["max_us"] = lat.empty() ? 0 : lat.back();
        state.counters["delivered_pct"] = 100.0 * double(lat.size()) / total;
        state.counters["desktop_cpu_pct"] = 100.0 * cpu / wall;
        // An estimate, not a count: 184 digits plus 60 bytes of framing make 244 bytes an event.
        state.counters["page_bytes_per_s"] = double(lat.size()) * (hex.size() + 60) / seconds;
    }
    // The app goes first because its emit callback holds a reference to the server.
    app.reset();
    server.stop();
}
BENCHMARK(BM_RelayStreamRawToPage)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
