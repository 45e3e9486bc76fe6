// A serial port driven through termios: non-blocking descriptor, poll() for the read time-out,
// TIOCMBIS/TIOCMBIC for the modem lines.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "internal/serialx/fd_io.h"
#include "internal/serialx/serialx.h"

namespace korvane::serialx {
namespace {

using detail::Clock;
using detail::FdIo;

// The text passed to every begin() and wait() below, so a closed port is described alike whichever
// operation meets it.
constexpr std::string_view kPortClosed = "serial port is closed";

// Pairs a rate in bit/s with its termios constant. The constant is a code and need not equal the
// number: on Linux B9600 is 13.
struct BaudCode {
    int baud;
    speed_t code;
};

constexpr std::array kBaudCodes = {
    BaudCode{50, B50},           BaudCode{75, B75},           BaudCode{110, B110},
    BaudCode{134, B134},         BaudCode{150, B150},         BaudCode{200, B200},
    BaudCode{300, B300},         BaudCode{600, B600},         BaudCode{1200, B1200},
    BaudCode{1800, B1800},       BaudCode{2400, B2400},       BaudCode{4800, B4800},
    BaudCode{9600, B9600},       BaudCode{19200, B19200},     BaudCode{38400, B38400},
    BaudCode{57600, B57600},     BaudCode{115200, B115200},   BaudCode{230400, B230400},
    BaudCode{460800, B460800},   BaudCode{500000, B500000},   BaudCode{576000, B576000},
    BaudCode{921600, B921600},   BaudCode{1000000, B1000000}, BaudCode{1152000, B1152000},
    BaudCode{1500000, B1500000}, BaudCode{2000000, B2000000}, BaudCode{2500000, B2500000},
    BaudCode{3000000, B3000000}, BaudCode{3500000, B3500000}, BaudCode{4000000, B4000000},
};

// Only exact matches count and nothing is rounded to a neighbour: 9600 yields B9600, while 9601 is
// an error.
base::Result<speed_t> speedCode(int baud) {
    for (const auto& b : kBaudCodes) {
        if (b.baud == baud) return b.code;
    }
    return base::failf("unsupported baud rate: {}", baud);
}

// A pseudo-terminal or other device without modem lines answers the modem-line ioctls with
// ENOTTY or EINVAL; there is nothing to switch, which is not a failure.
bool noModemLines(int err) { return err == ENOTTY || err == EINVAL; }

// Each operation on the device first takes `use` from io_->begin(), keeps it until it returns and
// reaches the descriptor only through it. Settings go through apply(), which always writes the
// line mode and the flow control together; mode_ and rtscts_ remember the last pair applied, so
// that changing one keeps the other.
class TermiosPort final : public SerialPort {
  public:
    // Takes over `io`, which must not be null: the destructor and the operations use it unchecked.
    TermiosPort(std::string device, std::unique_ptr<FdIo> io)
        : device_(std::move(device)), io_(std::move(io)) {}
    ~TermiosPort() override { io_->close(); }

    const std::string& device() const override { return device_; }

    base::Status setMode(const Mode& mode) override {
        std::lock_guard lock(modeMu_);
        auto st = apply(mode, rtscts_);
        if (!st) return st;
        // Stored only after apply() succeeded. A refused mode therefore leaves the previous one in
        // place for a later setHardwareFlowControl().
        mode_ = mode;
        return {};
    }

    base::Status setReadTimeout(std::chrono::milliseconds timeout) override {
        // The descriptor is not needed here; begin() is called so that a closed port reports an
        // error like the other setters.
        auto use = io_->begin(kPortClosed);
        if (!use) return base::fail(use.error());
        // A read already waiting keeps the deadline it computed at its start; the new value counts
        // from the next read.
        readTimeout_.store(timeout.count());
        return {};
    }

    base::Status setDTR(bool on) override { return modemLine(TIOCM_DTR, on); }
    base::Status setRTS(bool on) override { return modemLine(TIOCM_RTS, on); }

    base::Status setHardwareFlowControl(bool on) override {
        std::lock_guard lock(modeMu_);
        // Reapplies the remembered mode with the new flow control. openPort() has called setMode()
        // before anyone gets the port, so mode_ is then one the device accepted.
        auto st = apply(mode_, on);
        if (!st) return st;
        rtscts_ = on;
        return {};
    }

    base::Status resetInputBuffer() override {
        auto use = io_->begin(kPortClosed);
        if (!use) return base::fail(use.error());
        // Drops bytes received but not yet read; output still queued is untouched.
        if (::tcflush(use->fd(), TCIFLUSH) != 0) return base::fail(base::sysError("tcflush", errno));
        return {};
    }

    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        auto use = io_->begin(kPortClosed);
        if (!use) return base::fail(use.error());
        if (buf.empty()) return std::size_t{0};
        // Computed once, before the loop, so that retries after EINTR or EAGAIN do not extend the
        // wait. With a time-out of 200 ms and a retry at 150 ms, 50 ms remain. Zero or a negative
        // value leaves it empty, and the read waits without limit.
        std::optional<Clock::time_point> deadline;
        if (auto ms = readTimeout_.load(); ms > 0) deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            auto ev = io_->wait(*use, POLLIN, deadline, kPortClosed);
            if (!ev) return base::fail(ev.error());
            if (*ev == 0) return std::size_t{0};  // the read time-out passed without data
            // poll() reports a bad descriptor as an event and not through errno, so the code is
            // supplied here.
            if (*ev & POLLNVAL) return base::fail(base::sysError("read", EBADF));
            // POLLHUP and POLLERR fall through to read(): buffered bytes come first, then
            // the read itself reports the hang-up or the error.
            ssize_t n = ::read(use->fd(), buf.data(), buf.size());
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0) return hungUp();
            int err = errno;
            if (err == EINTR || err == EAGAIN) {
                // Nothing is left in the buffer and the line is gone. Going round again would
                // spin, as poll() reports POLLHUP at once each time.
                if (*ev & POLLHUP) return hungUp();
                continue;
            }
            // Terminals may report a vanished other side as EIO instead of end of file; a Linux
            // pty master does so once the slave side is closed.
            if (err == EIO) return hungUp();
            return base::fail(base::sysError("read", err));
        }
    }

    // Tries the device first and waits only when it takes nothing. Partial writes are continued:
    // if 60 of 100 bytes are accepted, the next call offers the remaining 40. There is no
    // time-out, so flow control can hold the caller until close(). After an error the count of
    // bytes already accepted is not reported.
    base::Result<std::size_t> write(std::span<const std::uint8_t> data) override {
        auto use = io_->begin(kPortClosed);
        if (!use) return base::fail(use.error());
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(use->fd(), data.data() + done, data.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            // A result of 0 sets no errno, so it is treated like a full buffer instead of reading
            // a stale value.
            int err = n < 0 ? errno : EAGAIN;
            if (err == EINTR) continue;
            if (err != EAGAIN) return base::fail(base::sysError("write", err));
            // Output buffer full (or flow control holding it): wait until it drains.
            auto ev = io_->wait(*use, POLLOUT, std::nullopt, kPortClosed);
            // The events themselves are not inspected: the next ::write() reports any error on the
            // line.
            if (!ev) return base::fail(ev.error());
        }
        return done;
    }

    base::Status close() override {
        io_->close();
        return {};
    }

    // Applies mode and flow control to the open descriptor.
    base::Status apply(const Mode& mode, bool rtscts) {
        auto use = io_->begin(kPortClosed);
        if (!use) return base::fail(use.error());
        // Rate and data bits are checked before the device is touched, so an unsupported value
        // leaves its settings as they were.
        auto speed = speedCode(mode.baudRate);
        if (!speed) return base::fail(speed.error());
        tcflag_t size = 0;
        switch (mode.dataBits) {
            case 5:
                size = CS5;
                break;
            case 6:
                size = CS6;
                break;
            case 7:
                size = CS7;
                break;
            case 8:
                size = CS8;
                break;
            default:
                return base::failf("unsupported data bits: {}", mode.dataBits);
        }
        termios tio{};
        // Starts from the current settings, so that whatever is not set below keeps the device's
        // value.
        if (::tcgetattr(use->fd(), &tio) != 0) return base::fail(base::sysError("tcgetattr", errno));
        ::cfmakeraw(&tio);
        // Receiver data is binary. IXON would swallow the bytes 0x11 and 0x13 as flow control, and
        // ISTRIP would turn 0xD3 into 0x53. cfmakeraw() does not clear IXOFF, IXANY or INPCK,
        // hence the explicit list.
        tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP);
        // Cleared before anything is set, because CSIZE is a field of several bits: adding CS7 to
        // an existing CS8 would leave CS8.
        tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
        // CLOCAL ignores the carrier line, so a cable without it works; CREAD enables the
        // receiver.
        tio.c_cflag |= size | CLOCAL | CREAD;
        // Any parity other than None and Odd ends up as even, which is PARENB without PARODD.
        if (mode.parity != Parity::None) {
            tio.c_cflag |= PARENB;
            if (mode.parity == Parity::Odd) tio.c_cflag |= PARODD;
            tio.c_iflag |= INPCK;
        }
        if (mode.stopBits == StopBits::Two) tio.c_cflag |= CSTOPB;
        if (rtscts) tio.c_cflag |= CRTSCTS;
        // VMIN 1: with O_NONBLOCK an empty read is EAGAIN, so a read of 0 bytes only ever means
        // a hang-up. The read time-out is poll()'s, not VTIME's.
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        // This only fills in the structure; the device changes at tcsetattr().
        if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0) {
            return base::fail(base::sysError("cfsetspeed", errno));
        }
        if (::tcsetattr(use->fd(), TCSANOW, &tio) != 0) return base::fail(base::sysError("tcsetattr", errno));
        return {};
    }

  private:
    // TIOCMBIS and TIOCMBIC touch only the bits in the mask, so switching DTR leaves RTS alone and
    // no read-modify-write is needed.
    base::Status modemLine(int bit, bool on) {
        auto use = io_->begin(kPortClosed);
        if (!use) return base::fail(use.error());
        int bits = bit;
        if (::ioctl(use->fd(), on ? TIOCMBIS : TIOCMBIC, &bits) != 0 && !noModemLines(errno)) {
            return base::fail(base::sysError(on ? "TIOCMBIS" : "TIOCMBIC", errno));
        }
        return {};
    }

    // Uses the same kind as a TCP link's end, so callers need one check for both.
    static base::Result<std::size_t> hungUp() {
        return base::fail(base::Error("serial port hung up", std::string(kEndOfStream)));
    }

    std::string device_;
    std::unique_ptr<FdIo> io_;
    // Milliseconds, 0 for no time-out. Atomic because setReadTimeout() may run while another task
    // reads.
    std::atomic<std::int64_t> readTimeout_{0};
    // Guards mode_ and rtscts_ and is held across apply(), so two concurrent changes cannot write
    // back each other's old half.
    std::mutex modeMu_;
    Mode mode_;
    bool rtscts_ = false;
};

}  // namespace

base::Result<std::unique_ptr<SerialPort>> openPort(const std::string& device, const Mode& mode) {
    // O_NOCTTY keeps the port from becoming the controlling terminal. O_NONBLOCK keeps open() from
    // waiting for a carrier and makes read() and write() return EAGAIN, on which their loops rely.
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return base::fail(base::sysError("open " + device, errno));
    if (!::isatty(fd)) {
        ::close(fd);
        return base::fail(base::sysError("open " + device, ENOTTY));
    }
    // One owner per port, as the receiver link expects; a second opener gets EBUSY.
    if (::ioctl(fd, TIOCEXCL) != 0 && !noModemLines(errno)) {
        // Saved first, since ::close() may overwrite errno.
        int err = errno;
        ::close(fd);
        return base::fail(base::sysError("open " + device, err));
    }
    // The descriptor is handed over here, and the paths below no longer close it themselves.
    auto io = FdIo::adopt(fd);
    if (!io) return base::fail(io.error());
    auto port = std::make_unique<TermiosPort>(device, std::move(*io));
    // On failure `port` goes out of scope and its destructor closes the device.
    if (auto st = port->setMode(mode); !st) return base::fail(st.error());
    return std::unique_ptr<SerialPort>(std::move(port));
}

}  // namespace korvane::serialx
