// korvane-sim: the simulated receiver as a process, for end-to-end tests driven from scripts.
//
//   korvane-sim --pty|--tcp [--nmea-ms N] [--rtcm-ms N] [--nak 0x0601,...] [--record FILE]
//
// Prints "SIM_ADDR=<device or host:port>" on its first line, then runs until stdin closes or it is
// killed. With --record it writes, on exit, one line per received ZOD frame ("cls id hexpayload")
// and the pass-through bytes as "PASS <hex>".
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/sim/sim.h"

using namespace korvane::sim;

namespace {
volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

Bytes demoNmea() {
    std::string s = nmeaSentence("GNGGA,092725.00,3540.1234,N,13945.5678,E,1,08,1.01,40.5,M,39.6,M,,");
    s += nmeaSentence("GPGSV,1,1,03,05,45,120,42,12,30,200,38,25,60,300,45,1");
    s += nmeaSentence("GNRMC,092725.00,A,3540.1234,N,13945.5678,E,0.004,,141226,,,A,V");
    return Bytes(s.begin(), s.end());
}

// A 1005 station record: reference station 100 at a fixed ECEF position.
Bytes demoRtcm() {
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
    put(bit, 38, static_cast<uint64_t>(-39575000000LL) & ((1ULL << 38) - 1));
    put(bit, 2, 0);
    put(bit, 38, 33201000000ULL);
    put(bit, 2, 0);
    put(bit, 38, 37080000000ULL);
    return rtcmFrame(p);
}
}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    SimReceiver::Transport transport = SimReceiver::Transport::Pty;
    int nmeaMs = 0, rtcmMs = 0;
    std::string record;
    Script script;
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
        } else {
            std::fprintf(stderr, "korvane-sim: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    SimReceiver sim(transport, script);
    std::printf("SIM_ADDR=%s\n", sim.address().c_str());
    std::fflush(stdout);
    Bytes stream;
    if (nmeaMs > 0) {
        Bytes n = demoNmea();
        stream.insert(stream.end(), n.begin(), n.end());
    }
    if (rtcmMs > 0) {
        Bytes r = demoRtcm();
        stream.insert(stream.end(), r.begin(), r.end());
    }
    int interval = nmeaMs > 0 ? nmeaMs : rtcmMs;
    if (!stream.empty()) sim.startPeriodic(stream, std::chrono::milliseconds(interval));

    char buf[64];
    while (!gStop) {
        // Ends when the driving script closes our stdin.
        pollfd pfd{0, POLLIN, 0};
        if (poll(&pfd, 1, 100) > 0) {
            if (read(0, buf, sizeof buf) <= 0) break;
        }
    }
    sim.stopPeriodic();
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
