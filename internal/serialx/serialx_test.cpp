#include "internal/serialx/serialx.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace korvane::serialx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SerialOpenTest, RefusesBadArgumentsBeforeTouchingAnyPort) {
    struct Case {
        std::string device;
        int baud;
        std::string want;
    };
    const Case cases[] = {
        {"", 115200, "device is required"},
        {"", 0, "device is required"},
        {"/dev/does-not-matter", 0, "invalid baud rate: 0"},
        {"/dev/does-not-matter", -9600, "invalid baud rate: -9600"},
    };
    for (const auto& c : cases) {
        auto port = Open(c.device, c.baud, false, false, false, 100ms);
        ASSERT_FALSE(port) << c.device << " " << c.baud;
        EXPECT_EQ(port.error().message(), c.want);
    }
}

TEST(SerialOpenTest, MissingDeviceNamesTheCause) {
    auto port = Open("/dev/korvane-no-such-port", 115200, false, false, false, 100ms);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().message(),
              "open serial port: open /dev/korvane-no-such-port: No such file or directory");
    EXPECT_EQ(base::errnoOf(port.error()), ENOENT);
}

TEST(SerialOpenTest, RefusesAFileThatIsNotATerminal) {
    auto port = Open("/dev/null", 115200, false, false, false, 100ms);
    ASSERT_FALSE(port);
    EXPECT_TRUE(port.error().message().starts_with("open serial port: open /dev/null: "))
        << port.error().message();
}

class ListPortsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "serialx-ports-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "dev");
        fs::create_directories(root_ / "sys");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A node in the fake /dev, with or without a device behind it in the fake sysfs.
    void node(const std::string& name, bool withDevice) {
        std::ofstream(root_ / "dev" / name).put('\0');
        fs::create_directories(root_ / "sys" / name);
        if (withDevice) fs::create_directories(root_ / "sys" / name / "device");
    }
    std::string dev(const std::string& name) const { return (root_ / "dev" / name).string(); }

    fs::path root_;
};

TEST_F(ListPortsTest, OffersSerialNodesWithADeviceInNaturalOrder) {
    node("ttyUSB1", true);
    node("ttyUSB0", true);
    node("ttyS10", true);
    node("ttyS2", true);
    node("ttyS3", false);  // legacy node without hardware
    node("ttyACM0", true);
    node("tty0", true);                                  // a console, not a serial port
    node("ttyUSB", true);                                // no number
    node("ttyUSBx1", true);                              // not a port name
    node("ttyprintk", true);                             // shares the "tty" prefix only
    std::ofstream(root_ / "dev" / "ttyUSB7").put('\0');  // no sysfs entry at all

    auto ports = listPortsIn((root_ / "dev").string(), (root_ / "sys").string());
    ASSERT_TRUE(ports) << ports.error().message();
    EXPECT_EQ(*ports, (std::vector<std::string>{dev("ttyACM0"), dev("ttyS2"), dev("ttyS10"), dev("ttyUSB0"),
                                                dev("ttyUSB1")}));
}

// A Bluetooth receiver's serial port is a virtual tty: listed while it is bound (its sysfs entry
// exists), though no device stands behind it.
TEST_F(ListPortsTest, OffersBoundBluetoothSerialPorts) {
    node("rfcomm1", false);
    node("rfcomm0", false);
    node("ttyUSB0", true);
    std::ofstream(root_ / "dev" / "rfcomm2").put('\0');  // a stale node, no longer bound
    node("rfcommx", false);                              // not a port name

    auto ports = listPortsIn((root_ / "dev").string(), (root_ / "sys").string());
    ASSERT_TRUE(ports) << ports.error().message();
    EXPECT_EQ(*ports, (std::vector<std::string>{dev("rfcomm0"), dev("rfcomm1"), dev("ttyUSB0")}));
}

TEST_F(ListPortsTest, EmptyAndMissingRoots) {
    auto none = listPortsIn((root_ / "dev").string(), (root_ / "sys").string());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    auto missing = listPortsIn((root_ / "nope").string(), (root_ / "sys").string());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("nope"), std::string::npos);
}

// A pseudo-terminal pair standing in for a receiver on a serial adapter: the port under test
// opens the slave side by name, the test plays the receiver on the master side.
class SerialPtyIntegrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[128];
        ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        name_ = name;
        // Raw before any traffic, so that nothing is echoed or translated.
        termios tio{};
        ASSERT_EQ(::tcgetattr(slave_, &tio), 0);
        ::cfmakeraw(&tio);
        ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &tio), 0);
    }
    void TearDown() override {
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }

    std::unique_ptr<SerialPort> open(std::chrono::milliseconds timeout, bool dtr = false, bool rts = false,
                                     bool rtscts = false, int baud = 115200) {
        auto port = Open(name_, baud, dtr, rts, rtscts, timeout);
        EXPECT_TRUE(port) << port.error().message();
        return port ? std::move(*port) : nullptr;
    }

    void masterWrite(std::string_view s) {
        ASSERT_EQ(::write(master_, s.data(), s.size()), ssize_t(s.size()));
    }

    std::string masterRead(std::size_t n) {
        std::string out;
        while (out.size() < n) {
            char buf[256];
            ssize_t k = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (k <= 0) break;
            out.append(buf, static_cast<std::size_t>(k));
        }
        return out;
    }

    // Until n bytes sent from the master side have reached the port's input queue.
    void waitPending(int n) {
        for (int i = 0; i < 500; ++i) {
            int pending = 0;
            ::ioctl(slave_, FIONREAD, &pending);
            if (pending >= n) return;
            std::this_thread::sleep_for(1ms);
        }
        FAIL() << "bytes did not arrive";
    }

    termios slaveSettings() {
        termios tio{};
        EXPECT_EQ(::tcgetattr(slave_, &tio), 0);
        return tio;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string name_;
};

TEST_F(SerialPtyIntegrationTest, OpensEightNOneWithTheLinkSettings) {
    struct Case {
        bool dtr, rts, rtscts;
        int baud;
        speed_t speed;
    };
    // A pseudo-terminal has no modem lines: DTR and RTS requests must not fail the open.
    const Case cases[] = {
        {false, false, false, 115200, B115200},
        {true, true, false, 9600, B9600},
        {false, false, true, 460800, B460800},
    };
    for (const auto& c : cases) {
        auto port = open(100ms, c.dtr, c.rts, c.rtscts, c.baud);
        ASSERT_NE(port, nullptr);
        termios tio = slaveSettings();
        EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
        EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
        EXPECT_EQ(tio.c_cflag & CRTSCTS, c.rtscts ? tcflag_t(CRTSCTS) : 0u) << c.baud;
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
        EXPECT_EQ(::cfgetospeed(&tio), c.speed);
        EXPECT_EQ(port->device(), name_);
        EXPECT_TRUE(port->close());
    }
}

TEST_F(SerialPtyIntegrationTest, UnsupportedBaudRateIsAnOpenError) {
    auto port = Open(name_, 12345, false, false, false, 100ms);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().message(), "open serial port: unsupported baud rate: 12345");
}

TEST_F(SerialPtyIntegrationTest, BytesFlowBothWays) {
    auto port = open(1000ms);
    ASSERT_NE(port, nullptr);
    masterWrite("\xF1\xD9\x0A\x04");
    std::uint8_t buf[16];
    auto n = port->read(buf);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "\xF1\xD9\x0A\x04");

    const std::string big(5000, 'x');  // more than one pty buffer chunk
    std::thread reader([&] { EXPECT_EQ(masterRead(big.size()), big); });
    auto w = port->write(std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()));
    reader.join();
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(*w, big.size());
}

TEST_F(SerialPtyIntegrationTest, ReadTimeoutReturnsNoBytesAndHangUpIsAnError) {
    auto port = open(30ms);
    ASSERT_NE(port, nullptr);
    std::uint8_t buf[16];
    auto start = std::chrono::steady_clock::now();
    auto n = port->read(buf);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

    // After the far side hangs up, reads end in an end-of-stream error, never in an endless run
    // of empty reads. (Linux still delivers bytes that were queued before the hang-up; other
    // kernels drop them.)
    masterWrite("ab");
    waitPending(2);
    ::close(master_);
    master_ = -1;
    std::string got;
    base::Result<std::size_t> r = 0;
    for (int i = 0; i < 5 && r; ++i) {
        r = port->read(buf);
        if (r) got.append(reinterpret_cast<char*>(buf), *r);
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), kEndOfStream)) << r.error().message();
    EXPECT_TRUE(std::string_view("ab").starts_with(got)) << got;
}

TEST_F(SerialPtyIntegrationTest, BlockingReadWaitsForDataAndCloseWakesIt) {
    auto port = open(0ms);
    ASSERT_NE(port, nullptr);
    std::atomic<bool> returned = false;
    std::string got;
    std::thread reader([&] {
        std::uint8_t buf[8];
        auto n = port->read(buf);
        if (n) got.assign(reinterpret_cast<char*>(buf), *n);
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned) << "a read without time-out returned without data";
    masterWrite("z");
    reader.join();
    EXPECT_EQ(got, "z");

    base::Result<std::size_t> last = 0;
    std::thread blocked([&] {
        std::uint8_t buf[8];
        last = port->read(buf);
    });
    std::this_thread::sleep_for(20ms);  // blocked first; a read after the close fails the same way
    EXPECT_TRUE(port->close());
    blocked.join();
    ASSERT_FALSE(last);
    EXPECT_TRUE(base::is(last.error(), kClosed));

    std::uint8_t buf[1] = {0};
    auto after = port->write(buf);
    ASSERT_FALSE(after);
    EXPECT_TRUE(base::is(after.error(), kClosed));
    EXPECT_TRUE(port->close());  // a second close is harmless
}

TEST_F(SerialPtyIntegrationTest, ModeChangesKeepFlowControlAndInputCanBeDiscarded) {
    auto port = open(50ms, false, false, true);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(port->setMode(Mode{.baudRate = 460800}));
    termios tio = slaveSettings();
    EXPECT_EQ(::cfgetispeed(&tio), speed_t(B460800));
    EXPECT_EQ(tio.c_cflag & CRTSCTS, tcflag_t(CRTSCTS));

    masterWrite("stale");
    waitPending(5);
    ASSERT_TRUE(port->resetInputBuffer());
    masterWrite("C");
    std::uint8_t buf[16];
    auto n = port->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "C");
}

}  // namespace
}  // namespace korvane::serialx
