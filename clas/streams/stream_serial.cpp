#include "clas/streams/stream_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "clas/base/engine_state.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"

namespace korvane::clas {

namespace {

constexpr int kMsgSize = 1024;
constexpr int kBlock = 128;
constexpr int kCycleMs = 10;
// How long close lets a device that takes nothing hold up the rest of the ring.
constexpr int kDrainLimitMs = 10000;

speed_t speed_of(int baud) {
    switch (baud) {
        case 300:
            return B300;
        case 600:
            return B600;
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 921600:
            return B921600;
        default:
            return B0;
    }
}

// Line settings for the path's values; 0 when one of them is not supported.
int buildconfig(termios* tio, int baud, int bits, char parity, int stop, bool rts) {
    speed_t speed = speed_of(baud);
    if (speed == B0) return 0;
    tcflag_t size;
    switch (bits) {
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
            return 0;
    }
    // A binary stream: every input, output and local flag that an earlier program left on the
    // port is cleared, not only those a raw mode names. Inherited software flow control would
    // take the 0x11 and 0x13 of RTCM 3 and L6 frames for XON/XOFF (a USB adapter does it in
    // its chip), and case mapping or line processing would change other bytes.
    tio->c_iflag = 0;
    tio->c_oflag = 0;
    tio->c_lflag = 0;
    cfsetispeed(tio, speed);
    cfsetospeed(tio, speed);
    tio->c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    tio->c_cflag |= size | CLOCAL | CREAD;
    switch (parity) {
        case 'N':
            break;
        case 'E':
            tio->c_cflag |= PARENB;
            break;
        case 'O':
            tio->c_cflag |= PARENB | PARODD;
            break;
        case 'M':
            tio->c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case 'S':
            tio->c_cflag |= PARENB | CMSPAR;
            break;
        default:
            return 0;
    }
    if (stop == 2)
        tio->c_cflag |= CSTOPB;
    else if (stop != 1)
        return 0;
    if (rts) tio->c_cflag |= CRTSCTS;
    tio->c_cc[VMIN] = 0;
    tio->c_cc[VTIME] = 0;
    return 1;
}

// Writes one block, waiting for the device in short polls so that a stop is seen; the bytes
// not written when the device stayed busy past the limit are returned as lost.
void write_block(serial_port_t* serial, const uint8_t* data, int n, const std::stop_token& stop,
                 int& busy_ms) {
    int done = 0;
    while (done < n) {
        ssize_t w = write(serial->dev, data + done, static_cast<size_t>(n - done));
        if (w > 0) {
            done += static_cast<int>(w);
            busy_ms = 0;
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            trace_log(2, "serialthread: write error dev=%d err=%d\n", serial->dev, errno);
            serial->error = 1;
            return;
        }
        if (stop.stop_requested() && busy_ms >= kDrainLimitMs) {
            trace_log(2, "serialthread: device busy at close, %d bytes dropped dev=%d\n", n - done,
                      serial->dev);
            return;
        }
        pollfd p{serial->dev, POLLOUT, 0};
        poll(&p, 1, kCycleMs);
        if (stop.stop_requested()) busy_ms += kCycleMs;
    }
}

void serialthread(std::stop_token stop, serial_port_t* serial) {
    trace_log(3, "serialthread:\n");
    uint8_t block[kBlock];
    int busy_ms = 0;
    for (;;) {
        auto cycle = std::chrono::steady_clock::now();
        for (;;) {
            int n = 0;
            {
                std::lock_guard<std::mutex> guard(serial->lock);
                while (n < kBlock && serial->rp != serial->wp) {
                    block[n++] = serial->ring[static_cast<size_t>(serial->rp)];
                    serial->rp = (serial->rp + 1) % serial->ring_size;
                }
                trace_log(5, "readseribuff: ns=%d rp=%d wp=%d\n", n, serial->rp, serial->wp);
            }
            if (n == 0) break;
            write_block(serial, block, n, stop, busy_ms);
            if (stop.stop_requested() && busy_ms >= kDrainLimitMs) {
                std::lock_guard<std::mutex> guard(serial->lock);
                serial->rp = serial->wp;
            }
        }
        if (stop.stop_requested()) return;
        std::this_thread::sleep_until(cycle + std::chrono::milliseconds(kCycleMs));
    }
}

// The exclusive mark belongs to the terminal, not to this descriptor: a pseudo-terminal whose
// other side stays open would keep refusing every later open without this.
void release(int fd) {
    ioctl(fd, TIOCNXCL);
    close(fd);
}

}  // namespace

serial_port_t* openserial(const char* path, int mode, char* msg) {
    trace_log(3, "openserial: path=%s mode=%d\n", path, mode);
    std::string p(path);
    std::string port = p.substr(0, p.find(':'));
    int baud = 9600, bits = 8, stop = 1;
    char parity = 'N', flow[64] = "";
    if (p.find(':') != std::string::npos) {
        std::sscanf(p.c_str() + port.size(), ":%d:%d:%c:%d:%63s", &baud, &bits, &parity, &stop, flow);
    }
    parity = static_cast<char>(std::toupper(static_cast<unsigned char>(parity)));
    std::string dev = port.starts_with("/") ? port : "/dev/" + port;

    int flags = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    flags |= (mode & 3) == 3 ? O_RDWR : (mode & 2) ? O_WRONLY : O_RDONLY;
    int fd = open(dev.c_str(), flags);
    if (fd < 0) {
        text_print(msg, kMsgSize, "device open error (%d)", errno);
        trace_log(1, "openserial: %s path=%s\n", msg, path);
        return nullptr;
    }
    auto fail = [&](const char* format, int err) -> serial_port_t* {
        text_print(msg, kMsgSize, format, err);
        trace_log(1, "openserial: %s\n", msg);
        release(fd);
        return nullptr;
    };
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return fail("getconfig error (%d)", errno);
    // Exclusive: no second open of the line while this stream has it.
    if (ioctl(fd, TIOCEXCL) != 0) return fail("device open error (%d)", errno);
    if (!buildconfig(&tio, baud, bits, parity, stop, std::strcmp(flow, "rts") == 0)) {
        return fail("buiddcb error (%d)", EINVAL);
    }
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return fail("setconfig error (%d)", errno);
    tcflush(fd, TCIOFLUSH);

    auto* serial = new serial_port_t;
    serial->dev = fd;
    serial->ring_size = engine_state().stream.options.buffer_size;
    serial->ring.assign(static_cast<size_t>(serial->ring_size), 0);
    try {
        serial->thread = std::jthread(serialthread, serial);
    } catch (const std::system_error& e) {
        delete serial;
        return fail("serial thread error (%d)", e.code().value());
    }
    return serial;
}

void closeserial(serial_port_t* serial) {
    trace_log(3, "closeserial: dev=%d\n", serial->dev);
    // The writer drains the ring first (within its limit), then ends; only then is anything freed.
    serial->thread.request_stop();
    serial->thread.join();
    release(serial->dev);
    delete serial;
}

int readserial(serial_port_t* serial, uint8_t* buff, int n, char*) {
    trace_log(4, "readserial: dev=%d n=%d\n", serial->dev, n);
    ssize_t nr = read(serial->dev, buff, static_cast<size_t>(n));
    if (nr <= 0) return 0;
    trace_log(5, "readserial: exit dev=%d nr=%d\n", serial->dev, static_cast<int>(nr));
    return static_cast<int>(nr);
}

int writeserial(serial_port_t* serial, const uint8_t* buff, int n, char*) {
    trace_log(3, "writeserial: dev=%d n=%d\n", serial->dev, n);
    trace_log(5, "writeseribuff: dev=%d n=%d\n", serial->dev, n);
    std::lock_guard<std::mutex> guard(serial->lock);
    int ns = 0;
    for (; ns < n; ns++) {
        int next = (serial->wp + 1) % serial->ring_size;
        if (next == serial->rp) {
            trace_log(2, "serial buffer overflow: size=%d\n", serial->ring_size);
            serial->error = 1;
            break;
        }
        serial->ring[static_cast<size_t>(serial->wp)] = buff[ns];
        serial->wp = next;
    }
    trace_log(5, "writeseribuff: ns=%d rp=%d wp=%d\n", ns, serial->rp, serial->wp);
    trace_log(5, "writeserial: exit dev=%d ns=%d\n", serial->dev, ns);
    return ns;
}

int stateserial(const serial_port_t* serial) { return serial->error ? -1 : 2; }

}  // namespace korvane::clas
