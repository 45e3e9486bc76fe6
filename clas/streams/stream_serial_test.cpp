/*
 * Tests serial streams through the general stream calls, against a real pseudo-terminal whose
 * other side the test reads and writes as the device. The fixture makes a fresh pair for each
 * test, and the stream reopens the terminal side by name, so path parsing, line settings and the
 * writer thread run as they would on a port. Data written to the stream passes through its ring
 * and is collected by read_master; data written to the master comes back through strread. The
 * tests share one stream and one master descriptor, and a test that opens the stream repeatedly
 * closes it between opens.
 */
#include "clas/streams/stream_serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "clas/streams/stream.h"
#include "clas/streams/stream_test_fixture.h"

namespace korvane::clas {
namespace {

using namespace stream_test;

// A real pseudo-terminal: the stream opens the terminal side, the test plays the device on
// the other.
class SerialIntegration : public StreamFixture {
  protected:
    void SetUp() override {
        StreamFixture::SetUp();
        int slave = -1;
        ASSERT_EQ(openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
        // The name can be asked only while the terminal side is open. That descriptor is then
        // closed, so the stream becomes the one holder of the port.
        name_ = ttyname(slave);
        close(slave);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        strinit(&stream_);
    }
    void TearDown() override {
        // The stream goes first, while the master is still open, because closing it writes out
        // what the ring still holds. Tests that have already closed the stream come here too, so a
        // second strclose must do no harm.
        strclose(&stream_);
        close(master_);
        StreamFixture::TearDown();
    }
    // The device name as a path names it: "pts/N", taken under /dev.
    std::string port() { return name_.substr(5); }
    // Gathers at least n bytes, and can return more, as one read takes up to 4096. It gives up
    // early when the line is silent for timeout_ms, which is counted afresh for each wait, or when
    // the read fails, as it does once the terminal side is closed and drained. Callers therefore
    // see lost bytes as a short string, not as a hang.
    std::string read_master(size_t n, int timeout_ms = 2000) {
        std::string got;
        char buf[4096];
        while (got.size() < n) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) break;
            ssize_t r = read(master_, buf, sizeof buf);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }
    static std::string pattern(size_t n) {
        std::string s(n, '\0');
        // The i / 251 term keeps the sequence from repeating every 256 bytes: byte 0 is 0 but byte
        // 256 is (1792 + 1) & 0xFF = 1. A lost or doubled run of 256 bytes thus shows up in a
        // comparison.
        for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        return s;
    }
    int master_ = -1;
    std::string name_;
    stream_ctl_t stream_;
};

// In each case, set holds the control flags that must be on and clear those that must be off. A
// bare name must give 9600 baud, 8 bits, no parity, one stop bit and no flow control. Mark parity
// is PARENB, PARODD and CMSPAR together; space parity is the same without PARODD. The parity
// letter is taken in either case.
TEST_F(SerialIntegration, PathsSetTheLine) {
    struct Case {
        std::string suffix;
        speed_t speed;
        tcflag_t set, clear;
    } cases[] = {
        {"", B9600, CS8 | CLOCAL | CREAD, PARENB | CSTOPB | CRTSCTS},
        {":115200:8:e:1:rts", B115200, CS8 | PARENB | CRTSCTS, PARODD | CSTOPB | CMSPAR},
        {":921600:7:o:2", B921600, CS7 | PARENB | PARODD | CSTOPB, CRTSCTS | CMSPAR},
        {":4800:8:M:1", B4800, CS8 | PARENB | PARODD | CMSPAR, CSTOPB},
        {":4800:8:s:1:none", B4800, CS8 | PARENB | CMSPAR, PARODD | CRTSCTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix);
        ASSERT_EQ(stropen(&stream_, STR_SERIAL, STR_MODE_RW, (port() + c.suffix).c_str()), 1)
            << stream_.message;
        termios tio{};
        // On a pseudo-terminal the master reports the settings of the terminal side, so this sees
        // what the stream has set.
        ASSERT_EQ(tcgetattr(master_, &tio), 0);
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        // A pseudo-terminal drops the parity-enable bit of what it is given; the rest it keeps.
        EXPECT_EQ(tio.c_cflag & c.set, c.set & ~static_cast<tcflag_t>(PARENB));
        EXPECT_EQ(tio.c_cflag & c.clear, 0u);
        // With both VMIN and VTIME at zero, a device read returns at once with whatever is there,
        // even nothing.
        EXPECT_EQ(tio.c_cc[VMIN], 0);
        EXPECT_EQ(tio.c_cc[VTIME], 0);
        strclose(&stream_);
    }
}

// The number in each message is the errno value: 25 is ENOTTY, from a plain file that opens but
// has no line settings, 2 is ENOENT and 22 is EINVAL for a rate, size or parity that is not
// accepted. Messages are compared letter by letter, so their spelling counts.
TEST_F(SerialIntegration, BadPathsFailWithTheReason) {
    std::string file = (dir_ / "plain").string();
    write_bytes(file, {1, 2, 3});
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {file, "getconfig error (25)"},
        {"korvane-no-such-port", "device open error (2)"},
        {port() + ":12345", "buiddcb error (22)"},
        {port() + ":9600:9", "buiddcb error (22)"},
        {port() + ":9600:8:x", "buiddcb error (22)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(stropen(&stream_, STR_SERIAL, STR_MODE_RW, c.path.c_str()), 0);
        EXPECT_EQ(stream_.message, c.message);
        EXPECT_EQ(strstat(&stream_, nullptr), -1);
        strclose(&stream_);
    }
}

TEST_F(SerialIntegration, APortHeldByAStreamCannotBeOpenedAgain) {
    ASSERT_EQ(stropen(&stream_, STR_SERIAL, STR_MODE_RW, port().c_str()), 1) << stream_.message;
    // Exclusive use is enforced for every user but the superuser.
    if (geteuid() == 0) GTEST_SKIP() << "the superuser may open an exclusive terminal";
    stream_ctl_t second;
    strinit(&second);
    EXPECT_EQ(stropen(&second, STR_SERIAL, STR_MODE_RW, port().c_str()), 0);
    EXPECT_STREQ(second.message, "device open error (16)");
    // TearDown closes only stream_, so this local one is closed here.
    strclose(&second);
}

TEST_F(SerialIntegration, BytesArriveWholeBothWays) {
    for (const char* rate : {":115200", ":921600"}) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(stropen(&stream_, STR_SERIAL, STR_MODE_RW, (port() + rate).c_str()), 1) << stream_.message;
        std::string sent = pattern(20000);
        std::string got;
        for (size_t at = 0; at < sent.size(); at += 1000) {
            ASSERT_EQ(strwrite(&stream_, reinterpret_cast<const uint8_t*>(sent.data() + at), 1000), 1000);
            got += read_master(0);
        }
        got += read_master(sent.size() - got.size());
        EXPECT_EQ(got, sent);
        EXPECT_EQ(strstat(&stream_, nullptr), 3);

        ASSERT_EQ(write(master_, "$GPGGA\r\n", 8), 8);
        std::string in;
        uint8_t b[64];
        // A read does not wait and may bring nothing or only part of the text, so the pieces are
        // joined until all 8 bytes are in.
        eventually([&] {
            int n = strread(&stream_, b, sizeof b);
            in.append(reinterpret_cast<char*>(b), static_cast<size_t>(n));
            return in.size() >= 8;
        });
        EXPECT_EQ(in, "$GPGGA\r\n");
        strclose(&stream_);
    }
}

// An earlier program (a terminal, a vendor's tool) may leave the port with software flow control
// and line processing on. The stream clears them all: every byte value crosses both ways, XON and
// XOFF among them, and nothing is left that a driver would act on (a USB adapter takes XON/XOFF
// in its chip when either IXON or IXOFF is set).
TEST_F(SerialIntegration, InheritedFlowControlAndLineProcessingAreCleared) {
    termios before{};
    // The pair keeps its settings while the master is open, so the stream will find on opening
    // what is set here.
    ASSERT_EQ(tcgetattr(master_, &before), 0);
    before.c_iflag |= IXON | IXOFF | IXANY | ICRNL | INLCR | IUCLC | ISTRIP | IMAXBEL;
    before.c_oflag |= OPOST | ONLCR | OCRNL | OLCUC;
    before.c_lflag |= ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ISIG | IEXTEN | TOSTOP | FLUSHO;
    ASSERT_EQ(tcsetattr(master_, TCSANOW, &before), 0);

    ASSERT_EQ(stropen(&stream_, STR_SERIAL, STR_MODE_RW, (port() + ":115200").c_str()), 1) << stream_.message;
    termios after{};
    ASSERT_EQ(tcgetattr(master_, &after), 0);
    EXPECT_EQ(after.c_iflag & (IXON | IXOFF | IXANY), 0u) << "software flow control";
    EXPECT_EQ(after.c_iflag, 0u);
    EXPECT_EQ(after.c_oflag, 0u);
    EXPECT_EQ(after.c_lflag, 0u);

    std::string every;
    for (int round = 0; round < 4; ++round) {
        for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
        // These are the bytes line processing would act on: XOFF twice, XON, Ctrl-C, Ctrl-Z, CR
        // and LF. Four rounds of 256 + 7 make 1052 bytes, more than two reads of 512 can return.
        every += "\x13\x13\x11\x03\x1a\r\n";
    }
    ASSERT_EQ(
        strwrite(&stream_, reinterpret_cast<const uint8_t*>(every.data()), static_cast<int>(every.size())),
        static_cast<int>(every.size()));
    EXPECT_EQ(read_master(every.size()), every);
    ASSERT_EQ(write(master_, every.data(), every.size()), static_cast<ssize_t>(every.size()));
    std::string in;
    uint8_t b[512];
    eventually([&] {
        const int n = strread(&stream_, b, sizeof b);
        in.append(reinterpret_cast<char*>(b), static_cast<size_t>(n));
        return in.size() >= every.size();
    });
    EXPECT_EQ(in, every);
}

TEST_F(SerialIntegration, AFullRingTakesWhatFitsAndReportsTheOverflow) {
    int opt[8] = {10000, 10000, 1000, 4096, 30, 0, 0, 0};
    strsetopt(opt);
    start_trace(2);
    ASSERT_EQ(stropen(&stream_, STR_SERIAL, STR_MODE_RW, port().c_str()), 1) << stream_.message;
    std::string sent = pattern(5000);
    // Of a 4096-byte ring 4095 bytes can be filled, so the last 905 of the 5000 are refused. The
    // count is exact only if the writer thread takes nothing out while the block is being put in.
    EXPECT_EQ(strwrite(&stream_, reinterpret_cast<const uint8_t*>(sent.data()), 5000), 4095);
    EXPECT_EQ(strstat(&stream_, nullptr), -1);
    // The error does not discard what was accepted: those bytes still reach the device in order.
    EXPECT_EQ(read_master(4095), sent.substr(0, 4095));
    EXPECT_EQ(strstat(&stream_, nullptr), -1);  // stays until the stream is closed
    strclose(&stream_);
    EXPECT_NE(trace_text().find("serial buffer overflow: size=4096"), std::string::npos);
}

TEST_F(SerialIntegration, CloseDrainsTheRing) {
    ASSERT_EQ(stropen(&stream_, STR_SERIAL, STR_MODE_W, port().c_str()), 1) << stream_.message;
    std::string sent = pattern(30000);
    ASSERT_EQ(strwrite(&stream_, reinterpret_cast<const uint8_t*>(sent.data()), 30000), 30000);
    std::string got;
    // The device takes the bytes only as they are read, so the reader runs during the close.
    std::thread reader([&] { got = read_master(sent.size()); });
    strclose(&stream_);
    // The reader thread writes got, so it must have ended before the comparison.
    reader.join();
    EXPECT_EQ(got, sent);
}

// Two pseudo-terminals joined by socat, as a device and a far end joined by a cable.
TEST_F(SerialIntegration, BytesCrossASocatLinkWhole) {
    std::string a = (dir_ / "a").string(), b = (dir_ / "b").string();
    std::string ends[2] = {"pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b};
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl("/usr/bin/socat", "socat", ends[0].c_str(), ends[1].c_str(), static_cast<char*>(nullptr));
        // If socat cannot be started, the child must end here and not go on running the tests as a
        // second process. The links then never appear and the wait below fails.
        _exit(127);
    }
    // A failed ASSERT returns from the test at once; the destructor still stops socat and collects
    // its exit status.
    struct Reap {
        pid_t pid;
        ~Reap() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    ASSERT_TRUE(eventually([&] { return fs::exists(a) && fs::exists(b); }));
    int far = open(b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(far, 0);
    std::swap(far, master_);  // the far end is read like the pseudo-terminal's other side
    for (const char* rate : {":115200", ":921600"}) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(stropen(&stream_, STR_SERIAL, STR_MODE_RW, (a + rate).c_str()), 1) << stream_.message;
        std::string sent = pattern(8192);
        ASSERT_EQ(strwrite(&stream_, reinterpret_cast<const uint8_t*>(sent.data()), 8192), 8192);
        EXPECT_EQ(read_master(sent.size()), sent);
        strclose(&stream_);
    }
    // Gives the fixture its own master back for TearDown, leaving the far end to be closed here.
    std::swap(far, master_);
    close(far);
}

}  // namespace
}  // namespace korvane::clas
