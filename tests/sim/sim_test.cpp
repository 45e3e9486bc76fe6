#include "tests/sim/sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_paths.h"

namespace korvane::sim {
namespace {

using namespace std::chrono_literals;

Bytes readFor(int fd, std::chrono::milliseconds total, size_t want) {
    Bytes out;
    auto end = Clock::now() + total;
    while (out.size() < want && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            uint8_t b[512];
            ssize_t r = read(fd, b, sizeof b);
            if (r <= 0) break;
            out.insert(out.end(), b, b + r);
        }
    }
    return out;
}

TEST(SimFramingTest, KnownVectors) {
    EXPECT_EQ(zodFrame(0x06, 0x44, {}), (Bytes{0xF1, 0xD9, 0x06, 0x44, 0x00, 0x00, 0x4A, 0xE4}));
    EXPECT_EQ(zodFrame(0x06, 0x00, {0x00}), (Bytes{0xF1, 0xD9, 0x06, 0x00, 0x01, 0x00, 0x00, 0x07, 0x21}));
    const char* digits = "123456789";
    EXPECT_EQ(crc16xmodem(reinterpret_cast<const uint8_t*>(digits), 9), 0x31C3);
    EXPECT_EQ(crc24q(reinterpret_cast<const uint8_t*>(digits), 9), 0xCDE703u);
    EXPECT_EQ(nmeaSentence("GPGGA,,,,,,0,00,,,M,,M,,"), "$GPGGA,,,,,,0,00,,,M,,M,,*66\r\n");
}

TEST(SimReceiverIntegrationTest, AnswersPollsOverPty) {
    Script script;
    script.rates[0xF000] = 1;
    script.nak.insert(0x0643);
    SimReceiver sim(SimReceiver::Transport::Pty, script);
    int fd = open(sim.address().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Bytes poll = zodFrame(0x06, 0x01, {0xF0, 0x00});
    Bytes nmeaVersion = zodFrame(0x06, 0x43, {0x04});
    Bytes out = poll;
    out.insert(out.end(), nmeaVersion.begin(), nmeaVersion.end());
    out.push_back(0xD3);  // a correction byte passed through
    ASSERT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    Bytes want = zodFrame(0x06, 0x01, {0xF0, 0x00, 0x01});
    Bytes nak = zodFrame(0x05, 0x00, {0x06, 0x43});
    want.insert(want.end(), nak.begin(), nak.end());
    EXPECT_EQ(readFor(fd, 2s, want.size()), want);
    ASSERT_TRUE(sim.waitPassthrough(1, 2s));
    EXPECT_EQ(sim.passthrough(), Bytes{0xD3});
    ASSERT_EQ(sim.frames().size(), 2u);
    EXPECT_EQ(sim.frames()[1].fullId(), 0x0643);
    close(fd);
}

// Pulled out, the product's side of the pty fails as a vanished serial device does; plugged in again,
// a new device answers while the old one stays dead.
TEST(SimReceiverIntegrationTest, UnplugAndReplugPty) {
    SimReceiver sim(SimReceiver::Transport::Pty);
    const std::string first = sim.address();
    int fd = open(first.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    sim.unplug();
    EXPECT_FALSE(sim.connected());
    sim.send(Bytes{1, 2, 3});  // nobody hears it
    uint8_t b[16];
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_TRUE(p.revents & (POLLHUP | POLLERR));
    EXPECT_LE(read(fd, b, sizeof b), 0);
    close(fd);

    const std::string second = sim.replug();
    EXPECT_EQ(second, sim.address());
    EXPECT_TRUE(sim.connected());
    fd = open(second.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Bytes poll = zodFrame(0x0A, 0x04, {});
    ASSERT_EQ(write(fd, poll.data(), poll.size()), static_cast<ssize_t>(poll.size()));
    Bytes got = readFor(fd, 2s, 8);
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[2], 0x0A);
    EXPECT_EQ(got[3], 0x04);
    close(fd);
}

TEST(SimReceiverIntegrationTest, AcknowledgesOverTcpAndStreams) {
    SimReceiver sim(SimReceiver::Transport::Tcp);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(sim.port());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    Bytes save = zodFrame(0x06, 0x09, {0, 0, 0, 0, 7, 0, 0, 0});
    ASSERT_EQ(write(fd, save.data(), save.size()), static_cast<ssize_t>(save.size()));
    Bytes ack = zodFrame(0x05, 0x01, {0x06, 0x09});
    EXPECT_EQ(readFor(fd, 2s, ack.size()), ack);

    std::string gga = nmeaSentence("GNGGA,092725.00,3540.1234,N,13945.5678,E,1,08,1.01,40.5,M,39.6,M,,");
    sim.startPeriodic(Bytes(gga.begin(), gga.end()), 10ms);
    Bytes got = readFor(fd, 2s, gga.size() * 3);
    sim.stopPeriodic();
    ASSERT_GE(got.size(), gga.size() * 3);
    EXPECT_EQ(std::string(got.begin(), got.begin() + static_cast<long>(gga.size())), gga);
    close(fd);
}

// ---------------------------------------------------------------------------------------------------
// The simulator as a process: what a product hears from it over TCP.

// korvane-sim with `args` and --tcp, connected to; ended (stdin closed, then killed by its pid) when
// the object goes.
class SimProcess {
  public:
    explicit SimProcess(std::vector<std::string> args) {
        args.insert(args.begin(), {std::string(KORVANE_BINARY_DIR) + "/korvane-sim", "--tcp"});
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~SimProcess() {
        if (fd_ >= 0) close(fd_);
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        if (stdout_ >= 0) close(stdout_);
    }
    // Connects to the address the process prints first.
    bool connect() {
        if (pid_ <= 0) return false;
        std::string first;
        for (auto end = Clock::now() + 5s; first.find('\n') == std::string::npos && Clock::now() < end;) {
            Bytes b = readFor(stdout_, 100ms, 1);
            first.append(b.begin(), b.end());
        }
        const auto colon = first.rfind(':');
        if (first.rfind("SIM_ADDR=127.0.0.1:", 0) != 0 || colon == std::string::npos) return false;
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(std::stoi(first.substr(colon + 1))));
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    std::string hear(std::chrono::milliseconds total) {
        Bytes b = readFor(fd_, total, SIZE_MAX);
        return std::string(b.begin(), b.end());
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, fd_ = -1;
};

// One GGA or RMC as the product reads it: time of day (s), latitude (deg), and the RMC's date.
struct Fix {
    std::string talker;
    double secondOfDay;
    double lat;
    std::string date;
};

std::vector<Fix> fixesIn(const std::string& text) {
    std::vector<Fix> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto dollar = line.find('$');
        if (dollar == std::string::npos) continue;
        std::vector<std::string> f;
        std::istringstream fields(line.substr(dollar + 1));
        for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
        const bool gga = f.size() > 4 && f[0].ends_with("GGA");
        const bool rmc = f.size() > 9 && f[0].ends_with("RMC");
        if (!gga && !rmc) continue;
        const std::string& t = f[1];
        const std::string& lat = gga ? f[2] : f[3];
        if (t.size() < 6 || lat.size() < 4) continue;
        out.push_back(
            {f[0], std::stoi(t.substr(0, 2)) * 3600 + std::stoi(t.substr(2, 2)) * 60 + std::stod(t.substr(4)),
             std::stoi(lat.substr(0, 2)) + std::stod(lat.substr(2)) / 60.0, rmc ? f[9] : ""});
    }
    return out;
}

// Whatever the options, the product hears one receiver: every fix on the clock's time of day and
// date, time never going back, and every position within a few metres of the others.
TEST(SimProcessTest, SoundsLikeOneReceiverOnTheClock) {
    const std::vector<std::vector<std::string>> cases = {
        {"--nmea-ms", "100"},
        {"--sky-ms", "100"},
        {"--nmea-ms", "100", "--sky-ms", "100"},
        {"--nmea-ms", "100", "--rtcm-ms", "100", "--sky-ms", "100"},
    };
    for (const auto& args : cases) {
        std::string name;
        for (const auto& a : args) name += a + " ";
        SCOPED_TRACE(name);
        SimProcess sim(args);
        ASSERT_TRUE(sim.connect());
        const auto fixes = fixesIn(sim.hear(1500ms));
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        const double clock = utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec;
        char today[40];
        std::snprintf(today, sizeof today, "%02d%02d%02d", utc.tm_mday, utc.tm_mon + 1, utc.tm_year % 100);
        ASSERT_GE(fixes.size(), 4u);
        std::optional<double> lastTime;
        for (const Fix& f : fixes) {
            SCOPED_TRACE(f.talker);
            // A minute's slack covers a loaded machine; a demo hour is far outside it (midnight aside).
            const double off = std::fabs(std::remainder(f.secondOfDay - clock, 86400.0));
            EXPECT_LT(off, 60.0) << "time of day " << f.secondOfDay << " against the clock's " << clock;
            if (!f.date.empty() && off < 60.0 && clock > 120 && clock < 86280) {
                EXPECT_EQ(f.date, today);
            }
            if (lastTime) {
                EXPECT_GE(std::remainder(f.secondOfDay - *lastTime, 86400.0), 0.0) << "time went back";
            }
            lastTime = f.secondOfDay;
            EXPECT_NEAR(f.lat, fixes.front().lat, 1e-4) << "a second position";  // about 11 m
        }
    }
}

}  // namespace
}  // namespace korvane::sim
