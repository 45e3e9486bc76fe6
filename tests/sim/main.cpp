// korvane-sim: the simulated receiver as a process, for end-to-end tests driven from scripts.
//
//   korvane-sim --pty|--tcp [--nmea-ms N] [--rtcm-ms N] [--sky-ms N] [--nak 0x0601,...] [--record FILE]
//               [--stream-file FILE [--stream-chunk BYTES] [--stream-ms N] [--stream-loop]
//               [--stream-after-rx] [--stream-wait]]
//               [--sw-version TEXT] [--sw-version-after TEXT] [--control]
//
// Prints "SIM_ADDR=<device or host:port>" on its first line, then runs until stdin closes or it is
// killed. With --record it writes, on exit, one line per received ZOD frame ("cls id hexpayload")
// and the pass-through bytes as "PASS <hex>".
//
// --nmea-ms sends a standing demo fix (GGA, GSV, RMC, on the clock's time) every N ms, and --rtcm-ms a
// station record (1005) at the place the NMEA gives; beside --sky-ms the demo fix is left out, so
// that one receiver is heard. Message polls answer what is sent; a message set to rate r goes every
// r-th epoch, one set to 0 stops, as on the receiver (the --stream-file bytes go as they are).
// --sky-ms sends a moving sky every N ms: position, used satellites, satellites in view of five
// constellations, heading and GPS MSM4 signals, timed by the clock (tests/sim/sky.h).
// --stream-file sends the file's bytes in chunks of --stream-chunk (256) every --stream-ms (100),
// once or, with --stream-loop, over and over; a script checks the order of what arrives. With
// --stream-after-rx it starts only once the product has sent its first byte (its start-up queries),
// so that nothing is sent before the product reads; with --stream-wait it starts on the control
// command "start".
// --control reads commands from stdin instead of ignoring it, each answered on stdout:
//   frames  one line per received ZOD frame ("cls id hexpayload"), then "END"
//   pass    "PASS <hex>" with the pass-through bytes received so far
//   passlen "PASSLEN <n>": how many pass-through bytes were received so far, without them
//   fw      "FW uploads=<n> size=<bytes of the last image>"
//   start   starts the --stream-wait stream; answers "STARTED"
//   unplug  closes the pty (the receiver pulled out; the streams go on, unheard); "UNPLUGGED"
//   replug  a fresh pty, as when the receiver is plugged in again; "SIM_ADDR=<device>"
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/sim/sim.h"
#include "tests/sim/sky.h"

using namespace korvane::sim;

namespace {
volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

// The demo fix at UTC time t: a receiver standing still, its time and date those of the clock, as a
// receiver's are; a fixed time would jump back at every sentence beside anything live.
Bytes demoNmea(std::chrono::system_clock::time_point t) {
    const NmeaClock clock = nmeaClock(t);
    const std::string& h = clock.hms;
    const std::string& date = clock.date;
    std::string s = nmeaSentence("GNGGA," + h + ",3540.1234,N,13945.5678,E,1,08,1.01,40.5,M,39.6,M,,");
    s += nmeaSentence("GPGSV,1,1,03,05,45,120,42,12,30,200,38,25,60,300,45,1");
    s += nmeaSentence("GNRMC," + h + ",A,3540.1234,N,13945.5678,E,0.004,," + date + ",,,A,V");
    return Bytes(s.begin(), s.end());
}

// Where the demo fix stands: 3540.1234 N, 13945.5678 E, 40.5 m above sea level with a geoid
// separation of 39.6 m.
constexpr Place kDemoPlace{35.0 + 40.1234 / 60.0, 139.0 + 45.5678 / 60.0, 40.5 + 39.6};

// Earth-centred, earth-fixed coordinates (metres) of a place on the WGS-84 ellipsoid.
struct Ecef {
    double x, y, z;
};
Ecef ecefOf(const Place& at) {
    constexpr double a = 6378137.0, f = 1.0 / 298.257223563, e2 = f * (2.0 - f);
    constexpr double rad = 3.14159265358979323846 / 180.0;
    const double lat = at.latDeg * rad, lon = at.lonDeg * rad;
    const double n = a / std::sqrt(1.0 - e2 * std::sin(lat) * std::sin(lat));
    return {(n + at.heightM) * std::cos(lat) * std::cos(lon),
            (n + at.heightM) * std::cos(lat) * std::sin(lon), (n * (1.0 - e2) + at.heightM) * std::sin(lat)};
}

// A 1005 station record: reference station 100 standing where the receiver's NMEA places it, so
// that a base built from it is the receiver heard.
Bytes stationRecord(const Place& at) {
    const Ecef e = ecefOf(at);
    // 38-bit two's complement in units of 0.1 mm.
    auto units = [](double m) { return static_cast<uint64_t>(std::llround(m * 1e4)) & ((1ULL << 38) - 1); };
    Bytes p(19, 0);
    auto put = [&p](int& bit, int width, uint64_t v) {
        for (int i = width - 1; i >= 0; --i, ++bit) {
            if (v >> i & 1) p[static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
    };
    int bit = 0;
    put(bit, 12, 1005);
    put(bit, 12, 100);
    put(bit, 6, 0);
    put(bit, 4, 0b1000);
    put(bit, 38, units(e.x));
    put(bit, 2, 0);
    put(bit, 38, units(e.y));
    put(bit, 2, 0);
    put(bit, 38, units(e.z));
    return rtcmFrame(p);
}
}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    SimReceiver::Transport transport = SimReceiver::Transport::Pty;
    int nmeaMs = 0, rtcmMs = 0, skyMs = 0;
    std::string record;
    Script script;
    std::string streamFile;
    size_t streamChunk = 256;
    int streamMs = 100;
    bool streamLoop = false;
    bool streamAfterRx = false;
    std::atomic<bool> streamGo{true};
    bool control = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--tcp")
            transport = SimReceiver::Transport::Tcp;
        else if (a == "--pty")
            transport = SimReceiver::Transport::Pty;
        else if (a == "--nmea-ms")
            nmeaMs = std::stoi(next());
        else if (a == "--rtcm-ms")
            rtcmMs = std::stoi(next());
        else if (a == "--sky-ms")
            skyMs = std::stoi(next());
        else if (a == "--record")
            record = next();
        else if (a == "--nak") {
            std::string list = next();
            for (size_t pos = 0; pos < list.size();) {
                size_t comma = list.find(',', pos);
                script.nak.insert(
                    static_cast<uint16_t>(std::stoul(list.substr(pos, comma - pos), nullptr, 16)));
                pos = comma == std::string::npos ? list.size() : comma + 1;
            }
        } else if (a == "--stream-file") {
            streamFile = next();
        } else if (a == "--stream-chunk") {
            streamChunk = std::max<size_t>(1, std::stoul(next()));
        } else if (a == "--stream-ms") {
            streamMs = std::stoi(next());
        } else if (a == "--stream-wait") {
            streamGo = false;
        } else if (a == "--stream-after-rx") {
            streamAfterRx = true;
        } else if (a == "--stream-loop") {
            streamLoop = true;
        } else if (a == "--sw-version") {
            script.softwareVersion = next();
        } else if (a == "--sw-version-after") {
            script.softwareAfterUpdate = next();
        } else if (a == "--control") {
            control = true;
        } else {
            std::fprintf(stderr, "korvane-sim: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    // The sky's epochs carry the receiver's own NMEA: a demo fix beside them would be a second
    // receiver elsewhere, so with --sky-ms the demo sends only its RTCM.
    const bool demoFix = nmeaMs > 0 && skyMs <= 0;
    if (nmeaMs > 0 && !demoFix)
        std::fprintf(stderr,
                     "korvane-sim: --nmea-ms adds nothing beside --sky-ms, whose epochs carry NMEA\n");
    // The receiver starts with rate 1 for what it sends (GGA, GSV, RMC of the demo fix; the sky's
    // outputs; 1005), so that a message poll answers what is heard; a set command changes both.
    if (demoFix) {
        for (uint16_t id : {0xF000, 0xF004, 0xF005}) script.rates[id] = 1;
    }
    if (skyMs > 0) {
        for (uint16_t id : skyOutputs()) script.rates[id] = 1;
    }
    if (rtcmMs > 0) script.rates[0xF805] = 1;
    SimReceiver sim(transport, script);
    std::printf("SIM_ADDR=%s\n", sim.address().c_str());
    std::fflush(stdout);
    const Bytes rtcm = rtcmMs > 0 ? stationRecord(skyMs > 0 ? skyPlace() : kDemoPlace) : Bytes{};
    std::jthread demoTask;
    if (demoFix || rtcmMs > 0) {
        // Beside the demo fix the station record goes with each fix; beside the sky, on its own clock.
        const auto interval = std::chrono::milliseconds(demoFix ? nmeaMs : rtcmMs);
        demoTask = std::jthread([&sim, demoFix, rtcm, interval](std::stop_token st) {
            auto next = std::chrono::steady_clock::now();
            for (int n = 0; !st.stop_requested(); ++n) {
                Bytes out = demoFix ? demoNmea(std::chrono::system_clock::now()) : Bytes{};
                out.insert(out.end(), rtcm.begin(), rtcm.end());
                sim.send(sim.due(out, n));
                next += interval;
                while (!st.stop_requested() && std::chrono::steady_clock::now() < next)
                    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                        next - std::chrono::steady_clock::now(), std::chrono::milliseconds(10)));
            }
        });
    }

    std::jthread skyTask;
    if (skyMs > 0) {
        skyTask = std::jthread([&sim, skyMs](std::stop_token st) {
            auto next = std::chrono::steady_clock::now();
            for (int n = 0; !st.stop_requested(); ++n) {
                sim.send(sim.due(skyEpoch(n, std::chrono::system_clock::now()), n));
                next += std::chrono::milliseconds(skyMs);
                while (!st.stop_requested() && std::chrono::steady_clock::now() < next)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }

    std::jthread streamer;
    if (!streamFile.empty()) {
        std::ifstream in(streamFile, std::ios::binary);
        Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        streamer = std::jthread([&sim, data = std::move(data), streamChunk, streamMs, streamLoop,
                                 streamAfterRx, &streamGo](std::stop_token st) {
            while (!streamGo && !st.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            while (streamAfterRx && !st.stop_requested() && sim.received().empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            auto next = std::chrono::steady_clock::now();
            do {
                for (size_t off = 0; off < data.size() && !st.stop_requested(); off += streamChunk) {
                    size_t n = std::min(streamChunk, data.size() - off);
                    sim.send(Bytes(data.begin() + static_cast<std::ptrdiff_t>(off),
                                   data.begin() + static_cast<std::ptrdiff_t>(off + n)));
                    next += std::chrono::milliseconds(streamMs);
                    while (!st.stop_requested() && std::chrono::steady_clock::now() < next) {
                        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                            next - std::chrono::steady_clock::now(), std::chrono::milliseconds(10)));
                    }
                }
            } while (streamLoop && !st.stop_requested() && !data.empty());
        });
    }

    char buf[64];
    std::string pending;
    while (!gStop) {
        // Ends when the driving script closes our stdin.
        pollfd pfd{0, POLLIN, 0};
        if (poll(&pfd, 1, 100) > 0) {
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) break;
            if (!control) continue;
            pending.append(buf, static_cast<size_t>(n));
            for (size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1)) {
                std::string cmd = pending.substr(0, eol);
                if (!cmd.empty() && cmd.back() == '\r') cmd.pop_back();
                if (cmd == "frames") {
                    for (const auto& fr : sim.frames()) {
                        std::printf("%02X %02X ", fr.cls, fr.id);
                        for (uint8_t b : fr.payload) std::printf("%02X", b);
                        std::printf("\n");
                    }
                    std::printf("END\n");
                } else if (cmd == "pass") {
                    std::printf("PASS ");
                    for (uint8_t b : sim.passthrough()) std::printf("%02X", b);
                    std::printf("\n");
                } else if (cmd == "passlen") {
                    std::printf("PASSLEN %zu\n", sim.passthrough().size());
                } else if (cmd == "fw") {
                    std::printf("FW uploads=%d size=%zu\n", sim.firmwareUploads(),
                                sim.firmwareImage().size());
                } else if (cmd == "unplug") {
                    sim.unplug();
                    std::printf("UNPLUGGED\n");
                } else if (cmd == "replug") {
                    std::printf("SIM_ADDR=%s\n", sim.replug().c_str());
                } else if (cmd == "start") {
                    streamGo = true;
                    std::printf("STARTED\n");
                } else {
                    std::printf("ERROR unknown command %s\n", cmd.c_str());
                }
                std::fflush(stdout);
            }
        }
    }
    if (streamer.joinable()) {
        streamer.request_stop();
        streamer.join();
    }
    if (skyTask.joinable()) {
        skyTask.request_stop();
        skyTask.join();
    }
    if (demoTask.joinable()) {
        demoTask.request_stop();
        demoTask.join();
    }
    if (!record.empty()) {
        if (FILE* f = std::fopen(record.c_str(), "w")) {
            for (const auto& fr : sim.frames()) {
                std::fprintf(f, "%02X %02X ", fr.cls, fr.id);
                for (uint8_t b : fr.payload) std::fprintf(f, "%02X", b);
                std::fprintf(f, "\n");
            }
            std::fprintf(f, "PASS ");
            for (uint8_t b : sim.passthrough()) std::fprintf(f, "%02X", b);
            std::fprintf(f, "\n");
            std::fclose(f);
        }
    }
    return 0;
}
