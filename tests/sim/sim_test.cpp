#include "tests/sim/sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
}  // namespace korvane::sim
