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

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sim/sky.h"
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

Bytes f32s(float a, float b) {
    Bytes p(8);
    std::memcpy(p.data(), &a, 4);
    std::memcpy(p.data() + 4, &b, 4);
    return p;
}

Bytes le32(uint32_t v) {
    return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                 static_cast<uint8_t>(v >> 24)};
}

// A setting is answered to the next poll as it was set; a refused one leaves the earlier answer.
TEST(SimReceiverIntegrationTest, PollsAnswerWhatWasSet) {
    const auto rad = [](double deg) { return static_cast<float>(deg * M_PI / 180); };
    const float deg10 = rad(10), deg15 = rad(15);
    const Script before;
    Bytes rate5{0, 0, 1, 0};
    for (uint32_t v : {5u, 200u, 0u}) {
        const Bytes b = le32(v);
        rate5.insert(rate5.end(), b.begin(), b.end());
    }
    struct Case {
        const char* name;
        uint16_t refused;  // 0: the set is acknowledged
        Bytes set;         // the set command's frame
        Bytes poll;        // the poll's frame
        Bytes answer;      // the poll's answer
    };
    const std::vector<Case> cases = {
        {"elevation masks 10/15", 0, zodFrame(0x06, 0x0B, f32s(deg10, deg15)), zodFrame(0x06, 0x0B, {}),
         zodFrame(0x06, 0x0B, f32s(deg10, deg15))},
        {"elevation masks refused", 0x060B, zodFrame(0x06, 0x0B, f32s(0, deg15)), zodFrame(0x06, 0x0B, {}),
         zodFrame(0x06, 0x0B, f32s(before.elevTrackRad, before.elevNaviRad))},
        {"GST on", 0, zodFrame(0x06, 0x01, {0xF0, 0x08, 1, 0xFF}), zodFrame(0x06, 0x01, {0xF0, 0x08}),
         zodFrame(0x06, 0x01, {0xF0, 0x08, 1})},
        {"GGA off", 0, zodFrame(0x06, 0x01, {0xF0, 0x00, 0, 0xFF}), zodFrame(0x06, 0x01, {0xF0, 0x00}),
         zodFrame(0x06, 0x01, {0xF0, 0x00, 0})},
        {"GGA off refused", 0x0601, zodFrame(0x06, 0x01, {0xF0, 0x00, 0, 0xFF}),
         zodFrame(0x06, 0x01, {0xF0, 0x00}), zodFrame(0x06, 0x01, {0xF0, 0x00, 1})},
        {"output rate 5 Hz", 0, zodFrame(0x06, 0x44, rate5), zodFrame(0x06, 0x44, {}),
         zodFrame(0x06, 0x44, rate5)},
        {"output rate refused", 0x0644, zodFrame(0x06, 0x44, rate5), zodFrame(0x06, 0x44, {}),
         zodFrame(0x06, 0x44, {0, 0, 1, 0, 1, 0, 0, 0, 0xE8, 0x03, 0, 0, 0, 0, 0, 0})},
        {"signal mask", 0, zodFrame(0x06, 0x0C, le32(0x00010005)), zodFrame(0x06, 0x0C, {}),
         zodFrame(0x06, 0x0C, le32(0x00010005))},
        {"signal mask refused", 0x060C, zodFrame(0x06, 0x0C, le32(0x00010005)), zodFrame(0x06, 0x0C, {}),
         zodFrame(0x06, 0x0C, le32(before.navSatMask))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.rates[0xF000] = 1;
        if (c.refused) script.nak.insert(c.refused);
        SimReceiver sim(SimReceiver::Transport::Pty, script);
        int fd = open(sim.address().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Bytes out = c.set;
        out.insert(out.end(), c.poll.begin(), c.poll.end());
        ASSERT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
        Bytes want = zodFrame(0x05, c.refused ? 0x00 : 0x01, {c.set[2], c.set[3]});
        want.insert(want.end(), c.answer.begin(), c.answer.end());
        EXPECT_EQ(readFor(fd, 2s, want.size()), want);
        close(fd);
    }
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
    // Reads until `done(everything heard)` holds or `limit` passes; returns what was heard.
    Bytes hearUntil(const std::function<bool(const Bytes&)>& done, std::chrono::milliseconds limit) {
        Bytes all;
        for (auto end = Clock::now() + limit; !done(all) && Clock::now() < end;) {
            const Bytes b = readFor(fd_, 50ms, SIZE_MAX);
            all.insert(all.end(), b.begin(), b.end());
        }
        return all;
    }
    bool say(const Bytes& b) { return write(fd_, b.data(), b.size()) == static_cast<ssize_t>(b.size()); }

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

// The outputs heard in `stream`, with how many of each: NMEA sentences by name without their talker
// ("GGA") and RTCM 3 messages by number ("1005"), the latter only from frames whose CRC holds.
std::map<std::string, int> outputsIn(const Bytes& stream) {
    std::map<std::string, int> out;
    for (size_t i = 0; i < stream.size(); ++i) {
        if (stream[i] == '$' && i + 6 < stream.size() && stream[i + 1] == 'G') {
            ++out[std::string(stream.begin() + static_cast<long>(i + 3),
                              stream.begin() + static_cast<long>(i + 6))];
        } else if (stream[i] == 0xD3 && i + 6 <= stream.size()) {
            const size_t len = (stream[i + 1] & 0x03u) << 8 | stream[i + 2];
            if (i + 6 + len > stream.size() || len < 2) continue;
            const uint32_t crc = stream[i + 3 + len] << 16 | stream[i + 4 + len] << 8 | stream[i + 5 + len];
            if (crc24q(stream.data() + i, 3 + len) != crc) continue;
            ++out[std::to_string(stream[i + 3] << 4 | stream[i + 4] >> 4)];
            i += 5 + len;
        }
    }
    return out;
}

// The rate answered in `stream` to a message poll of `id` (06 01 with three bytes), if any.
std::optional<int> rateIn(const Bytes& stream, uint16_t id) {
    const Bytes head{
        0xF1, 0xD9, 0x06, 0x01, 0x03, 0x00, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    const auto at = std::search(stream.begin(), stream.end(), head.begin(), head.end());
    if (stream.end() - at < 11) return std::nullopt;
    const Bytes frame(at, at + 11);
    if (zodFrame(0x06, 0x01, {frame[6], frame[7], frame[8]}) != frame) return std::nullopt;
    return frame[8];
}

// How many fixes (GGA sentences) `b` holds.
size_t fixesHeard(const Bytes& b) {
    const std::string text(b.begin(), b.end());
    size_t n = 0;
    for (size_t at = 0; (at = text.find("GGA,", at)) != std::string::npos; ++at) ++n;
    return n;
}

// Before any set command, the receiver's message polls answer on for exactly the outputs it sends.
TEST(SimProcessTest, MessagePollsAnswerWhatItSends) {
    // The receiver's outputs by full id: the NMEA sentences and RTCM messages of the pages, and MSM4.
    const std::vector<std::pair<std::string, uint16_t>> outputs = {
        {"GGA", 0xF000},  {"GSA", 0xF002},  {"GSV", 0xF004},  {"RMC", 0xF005},  {"VTG", 0xF006},
        {"ZDA", 0xF007},  {"GST", 0xF008},  {"TXT", 0xF020},  {"1005", 0xF805}, {"1019", 0xF813},
        {"1020", 0xF814}, {"1042", 0xF82A}, {"1044", 0xF82C}, {"1046", 0xF82D}, {"1074", 0xF84A},
        {"1077", 0xF84D}, {"1087", 0xF857}, {"1097", 0xF861}, {"1117", 0xF875}, {"1127", 0xF87F},
    };
    const std::vector<std::vector<std::string>> cases = {
        {"--nmea-ms", "100"},
        {"--nmea-ms", "100", "--rtcm-ms", "100"},
        {"--sky-ms", "100"},
        {"--sky-ms", "100", "--rtcm-ms", "100"},
        {"--nmea-ms", "100", "--sky-ms", "100", "--rtcm-ms", "300"},
    };
    for (const auto& args : cases) {
        std::string name;
        for (const auto& a : args) name += a + " ";
        SCOPED_TRACE(name);
        SimProcess sim(args);
        ASSERT_TRUE(sim.connect());
        // Ten fixes, a second of them: three whole periods of the slowest output at least.
        const std::map<std::string, int> heard =
            outputsIn(sim.hearUntil([](const Bytes& b) { return fixesHeard(b) >= 10; }, 10s));
        ASSERT_TRUE(heard.count("GGA")) << "no fix heard";
        Bytes polls;
        for (const auto& [label, id] : outputs) {
            const Bytes p = zodFrame(0x06, 0x01, {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
            polls.insert(polls.end(), p.begin(), p.end());
        }
        ASSERT_TRUE(sim.say(polls));
        const Bytes answers =
            sim.hearUntil([&](const Bytes& b) { return rateIn(b, outputs.back().second).has_value(); }, 10s);
        for (const auto& [label, id] : outputs) {
            EXPECT_EQ(rateIn(answers, id), std::optional<int>(heard.count(label) ? 1 : 0)) << label;
        }
    }
}

// What is set is what is sent: a message set off stops, one set to rate 2 goes every other epoch, one
// set on again comes back; the polls answer the same rates.
TEST(SimProcessTest, SendsWhatItIsSet) {
    SimProcess sim({"--sky-ms", "50", "--rtcm-ms", "50"});
    ASSERT_TRUE(sim.connect());
    const auto before = outputsIn(sim.hearUntil([](const Bytes& b) { return fixesHeard(b) >= 4; }, 10s));
    for (const char* label : {"GGA", "GSV", "1005", "1074"}) ASSERT_TRUE(before.count(label)) << label;

    struct Step {
        const char* name;
        std::vector<Bytes> payloads;           // CFG-MSG sets, then the polls of their ids
        std::map<std::string, double> perFix;  // outputs heard for each fix: 0 none, 0.5 every other, 1 each
    };
    const std::vector<Step> steps = {
        {"GSV and 1005 off, 1074 at rate 2",
         {{0xF0, 0x04, 0}, {0xF8, 0x05, 0, 0xFF}, {0xF8, 0x4A, 2}},
         {{"GSV", 0}, {"1005", 0}, {"1074", 0.5}, {"RMC", 1}}},
        {"GSV on again", {{0xF0, 0x04, 1}}, {{"GSV", 1}, {"1005", 0}, {"1074", 0.5}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Bytes out;
        for (const Bytes& p : step.payloads) {
            const Bytes f = zodFrame(0x06, 0x01, p);
            out.insert(out.end(), f.begin(), f.end());
        }
        for (const Bytes& p : step.payloads) {
            const Bytes f = zodFrame(0x06, 0x01, {p[0], p[1]});
            out.insert(out.end(), f.begin(), f.end());
        }
        ASSERT_TRUE(sim.say(out));
        const uint16_t last = static_cast<uint16_t>(step.payloads.back()[0] << 8 | step.payloads.back()[1]);
        const Bytes answers = sim.hearUntil([&](const Bytes& b) { return rateIn(b, last).has_value(); }, 10s);
        for (const Bytes& p : step.payloads) {
            EXPECT_EQ(rateIn(answers, static_cast<uint16_t>(p[0] << 8 | p[1])), std::optional<int>(p[2]));
        }
        // An epoch made before the set may still be on its way: the count starts a fix later.
        Bytes heard = sim.hearUntil([](const Bytes& b) { return fixesHeard(b) >= 22; }, 20s);
        const std::string text(heard.begin(), heard.end());
        const size_t second = text.find("GGA,", text.find("GGA,") + 1);
        ASSERT_NE(second, std::string::npos);
        const size_t start = text.rfind('$', second);
        heard.erase(heard.begin(), heard.begin() + static_cast<long>(start));
        auto counts = outputsIn(heard);
        const int fixes = counts["GGA"];
        ASSERT_GE(fixes, 20);
        for (const auto& [label, perFix] : step.perFix) {
            const int n = counts[label];
            // The last epoch heard may be cut short after its fix.
            if (perFix == 0) {
                EXPECT_EQ(n, 0) << label;
            } else if (perFix == 0.5) {
                EXPECT_NEAR(n, fixes / 2.0, 1.5) << label << " in " << fixes << " fixes";
            } else {
                EXPECT_GE(n, fixes - 1) << label << " in " << fixes << " fixes";
            }
        }
    }
}

// The sky's epochs as a product reads them: the fix counts the satellites its GSA sentences list,
// every one of them in view and the GPS satellites of the MSM4 among them; each system's GSA
// sentences come in one run, every one full but the last.
TEST(SkyTest, FixCountsTheSatellitesItsGsaListsAllInView) {
    const std::map<std::string, std::string> gsaSystem = {
        {"GP", "1"}, {"GL", "2"}, {"GA", "3"}, {"GB", "4"}, {"GQ", "5"}};
    const auto start = std::chrono::system_clock::now();
    for (int n = 0; n < 10; ++n) {
        SCOPED_TRACE("epoch " + std::to_string(n));
        const Bytes epoch = skyEpoch(n, start + std::chrono::seconds(n));
        const auto frameAt = std::find(epoch.begin(), epoch.end(), uint8_t{0xD3});
        std::istringstream text(std::string(epoch.begin(), frameAt));
        std::optional<int> fixCount;
        std::set<std::pair<std::string, int>> used, inView;
        std::vector<std::pair<std::string, int>> gsas;  // system id and how many it lists, in order
        for (std::string line; std::getline(text, line);) {
            if (line.empty() || line[0] != '$') continue;
            const std::string body = line.substr(1, line.find('*') - 1);
            std::vector<std::string> f;
            std::istringstream fields(body);
            for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
            if (body.ends_with(',')) f.emplace_back();
            const std::string type = f[0].substr(2);
            if (type == "GGA") {
                fixCount = std::stoi(f.at(7));
            } else if (type == "GSA") {
                ASSERT_EQ(f.size(), 19u) << line;  // twelve slots, the DOPs and the system id
                int listed = 0;
                for (size_t i = 3; i < 15; ++i) {
                    if (f[i].empty()) continue;
                    ++listed;
                    EXPECT_TRUE(used.insert({f[18], std::stoi(f[i])}).second) << "listed twice: " << line;
                }
                gsas.emplace_back(f[18], listed);
            } else if (type == "GSV") {
                for (size_t i = 4; i + 3 < f.size(); i += 4)
                    inView.insert({gsaSystem.at(f[0].substr(0, 2)), std::stoi(f[i])});
            }
        }
        // One run of sentences per system, each full but its last.
        std::set<std::string> runs;
        for (size_t i = 0; i < gsas.size(); ++i) {
            if (i > 0 && gsas[i].first == gsas[i - 1].first) {
                EXPECT_EQ(gsas[i - 1].second, 12)
                    << "system " << gsas[i].first << " continued after a short GSA";
            } else {
                EXPECT_TRUE(runs.insert(gsas[i].first).second)
                    << "system " << gsas[i].first << " listed apart";
            }
        }
        EXPECT_EQ(runs.size(), gsaSystem.size());
        ASSERT_TRUE(fixCount.has_value());
        EXPECT_EQ(*fixCount, static_cast<int>(used.size()));
        for (const auto& u : used)
            EXPECT_TRUE(inView.count(u)) << "system " << u.first << " satellite " << u.second;

        // The MSM4's satellite mask: 64 bits after the 73 of its header.
        ASSERT_GT(epoch.end() - frameAt, 3 + 18);
        const uint8_t* payload = &*frameAt + 3;
        auto bit = [&](int i) { return payload[i / 8] >> (7 - i % 8) & 1; };
        int type = 0;
        for (int i = 0; i < 12; ++i) type = type << 1 | bit(i);
        ASSERT_EQ(type, 1074);
        int msmSatellites = 0;
        for (int prn = 1; prn <= 64; ++prn) {
            if (!bit(73 + prn - 1)) continue;
            ++msmSatellites;
            EXPECT_TRUE(used.count({"1", prn})) << "GPS " << prn << " sends signals but is not used";
        }
        EXPECT_GT(msmSatellites, 0);
    }
}

}  // namespace
}  // namespace korvane::sim
