/*
 * One io thread runs the receiver: it polls for input, records what arrives, splits it into ZOD
 * frames and answers them from the script, while the test's thread and an optional periodic thread
 * only send or look at the records. Input flows from run() through onBytes() to onFrame(), or to
 * ymodemByte() while a firmware upload is on, and output of every kind leaves through writeOut().
 * mu_ guards the records, the rates and the upload state, and writeMu_ guards the descriptor being
 * written. Where both are held, mu_ is taken first, so code holding writeMu_ must not ask for mu_.
 * The free functions build the frames and checksums for both directions.
 */
#include "tests/sim/sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace korvane::sim {

namespace {

constexpr uint8_t kSync1 = 0xF1, kSync2 = 0xD9;
constexpr uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15;
constexpr size_t kMaxCommandPayload = 4096;

// Shifting puts the lowest byte first whatever the host's byte order: 1000 goes out as E8 03 00
// 00.
void putU32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putF64(Bytes& b, double d) {
    uint64_t v;
    std::memcpy(&v, &d, 8);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putF32(Bytes& b, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    putU32(b, v);
}
// The resize works both ways: an 8-character version gets eight zero bytes in a 16-byte field, and
// a longer one is cut to the field with no terminator left.
Bytes padded(const std::string& s, size_t n) {
    Bytes b(s.begin(), s.end());
    b.resize(n, 0);
    return b;
}

}  // namespace

// Adds eight bytes to the payload: two sync bytes, class, id, a 16-bit length with its low byte
// first, and two checksum bytes. onBytes() also calls this to check what it received, so a change
// here changes what counts as a valid frame.
Bytes zodFrame(uint8_t cls, uint8_t id, const Bytes& payload) {
    Bytes f{kSync1,
            kSync2,
            cls,
            id,
            static_cast<uint8_t>(payload.size()),
            static_cast<uint8_t>(payload.size() >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    uint8_t a = 0, b = 0;
    // The sums start at the class, leaving out the sync bytes. For 06 44 with an empty payload, a
    // runs 06, 4A, 4A, 4A and b runs 06, 50, 9A, E4, so the frame ends in 4A E4.
    for (size_t i = 2; i < f.size(); ++i) {
        a = static_cast<uint8_t>(a + f[i]);
        b = static_cast<uint8_t>(b + a);
    }
    f.push_back(a);
    f.push_back(b);
    return f;
}

// The checksum is the XOR of the body alone, without the "$" and the "*", written as two
// upper-case hex digits.
std::string nmeaSentence(const std::string& body) {
    uint8_t x = 0;
    for (char c : body) x ^= static_cast<uint8_t>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", x);
    return "$" + body + tail;
}

uint32_t crc24q(const uint8_t* data, size_t n) {
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 16;
        for (int k = 0; k < 8; ++k) {
            crc <<= 1;
            // The polynomial constant has bit 24 set itself, so the XOR also clears the bit just
            // shifted out and the value stays within 24 bits.
            if (crc & 0x1000000) crc ^= 0x1864CFB;
        }
    }
    return crc & 0xFFFFFF;
}

// The length field has ten bits, so a payload may hold at most 1023 bytes. The CRC covers the
// preamble and length as well as the payload and goes out high byte first; 19 bytes of payload
// start with D3 00 13 and make a 25-byte frame.
Bytes rtcmFrame(const Bytes& payload) {
    Bytes f{0xD3, static_cast<uint8_t>((payload.size() >> 8) & 0x03), static_cast<uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    uint32_t crc = crc24q(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(crc >> 16));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc));
    return f;
}

// Starts from zero and works from the high bit down, with no final inversion. ymodemByte() runs it
// over a block's data only, not over its header.
uint16_t crc16xmodem(const uint8_t* data, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(data[i]) << 8;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x8000) ? static_cast<uint16_t>(crc << 1 ^ 0x1021) : crc << 1;
    }
    return crc;
}

SimReceiver::SimReceiver(Transport transport, Script script)
    : transport_(transport), script_(std::move(script)) {
    // Both ends must be non-blocking: run() drains the pipe until a read fails, and a wake-up
    // written to a full pipe must not hold up its caller.
    if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("sim: pipe");
    if (transport_ == Transport::Pty) {
        openPty();
    } else {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listenFd_, 4) != 0) {
            throw std::runtime_error("sim: listen");
        }
        // The address was bound with port 0, so the kernel picked a free port; it has to be read
        // back before address_ can name it.
        socklen_t len = sizeof sa;
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        address_ = "127.0.0.1:" + std::to_string(port_);
    }
    // The thread starts last, because run() uses the descriptors set up above without taking a
    // lock.
    io_ = std::thread([this] { run(); });
}

// The order matters. The periodic thread ends first because it writes to the client, the stop flag
// is set before the wake byte so that the woken loop sees it, and the descriptors are closed only
// once the io thread has been joined.
SimReceiver::~SimReceiver() {
    stopPeriodic();
    stopping_ = true;
    uint8_t b = 0;
    (void)!write(wakePipe_[1], &b, 1);
    if (io_.joinable()) io_.join();
    int c = clientFd_.exchange(-1);
    // On a pty the client descriptor is the master itself, which the loop below closes; closing it
    // here too would close the same number twice.
    if (c >= 0 && c != masterFd_) close(c);
    for (int fd : {masterFd_, slaveFd_, listenFd_, wakePipe_[0], wakePipe_[1]}) {
        if (fd >= 0) close(fd);
    }
}

// Called by the constructor before the io thread exists, and by replug() on the caller's thread
// while the io thread runs.
void SimReceiver::openPty() {
    int master = -1, slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("sim: openpty");
    // Raw mode on both ends before any traffic, so no byte is translated or echoed.
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // The new descriptors and the path change together under writeMu_, the lock under which
    // replug() reads the path and writeOut() picks its descriptor.
    std::lock_guard lk(writeMu_);
    masterFd_ = master;
    slaveFd_ = slave;
    address_ = name;
    // Treating the master as the client lets run() and writeOut() handle a pty and a TCP
    // connection alike. It also means that connected() is true on a pty before anyone has opened
    // the device.
    clientFd_ = masterFd_;
    connected_ = true;
}

// Clearing clientFd_ under writeMu_ lets a write in progress finish first and makes later ones
// drop their bytes. The two locks are taken one after the other, not nested, since ymodemByte()
// writes with mu_ held and the reverse order could deadlock.
void SimReceiver::closePty() {
    {
        std::lock_guard lk(writeMu_);
        clientFd_ = -1;
        connected_ = false;
        for (int* fd : {&masterFd_, &slaveFd_}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }
    {
        // The flag is cleared under mu_ so that unplug() cannot miss the change between testing it
        // and going to sleep.
        std::lock_guard lk(mu_);
        unplugRequested_ = false;
    }
    cv_.notify_all();
}

// Returns only after the io thread has closed both ends, so it must not be called on that thread.
// The wait releases mu_, which closePty() needs to clear the request.
void SimReceiver::unplug() {
    if (transport_ != Transport::Pty) return dropClient();
    // The io thread closes the pty between two polls, so that it never reads a closed number.
    std::unique_lock lk(mu_);
    unplugRequested_ = true;
    uint8_t b = 0;
    (void)!write(wakePipe_[1], &b, 1);
    cv_.wait(lk, [this] { return !unplugRequested_.load(); });
}

// Opens a new pty only when none is open, so a second call just returns the current path. The wake
// byte makes run() poll the new descriptor at once instead of after its timeout.
std::string SimReceiver::replug() {
    if (transport_ != Transport::Pty) return address_;
    if (clientFd_.load() < 0) openPty();
    uint8_t b = 0;
    (void)!write(wakePipe_[1], &b, 1);
    std::lock_guard lk(writeMu_);
    return address_;
}

void SimReceiver::run() {
    uint8_t buf[4096];
    while (!stopping_) {
        // Done before clientFd_ is loaded, so the poll set built below cannot hold a number that
        // was just closed.
        if (unplugRequested_) closePty();
        pollfd fds[3];
        int n = 0;
        fds[n++] = {wakePipe_[0], POLLIN, 0};
        int cfd = clientFd_.load();
        if (cfd >= 0) fds[n++] = {cfd, POLLIN, 0};
        // The client stands before the listener, so a client that is replaced in this pass has
        // already been read when its descriptor is closed.
        if (listenFd_ >= 0) fds[n++] = {listenFd_, POLLIN, 0};
        // The timeout in milliseconds also paces the upload prompt below: with nothing arriving, a
        // "C" can come up to about 20 ms after its interval has passed.
        int timeout = 20;
        if (poll(fds, n, timeout) < 0) continue;
        {
            // While the upload waits for its first block, ask with "C" as a receiver does.
            std::unique_lock lk(mu_);
            // The time is stamped and the lock released before writing, so a slow peer does not
            // hold up those who wait for mu_.
            if (fw_ == Fw::WaitBlock0 && Clock::now() - lastC_ >= script_.ymodemCInterval) {
                lastC_ = Clock::now();
                lk.unlock();
                writeOut(Bytes{'C'});
            }
        }
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (fds[i].fd == wakePipe_[0]) {
                uint8_t d[16];
                while (read(wakePipe_[0], d, sizeof d) > 0) {
                }
            } else if (fds[i].fd == listenFd_) {
                int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    // A new connection replaces the current one. The exchange comes before the old
                    // descriptor is closed, so writers that start from now on pick the new client.
                    int old = clientFd_.exchange(c);
                    if (old >= 0) retireClient(old);
                    connected_ = true;
                }
            } else {
                ssize_t r = read(fds[i].fd, buf, sizeof buf);
                if (r > 0) {
                    onBytes(buf, static_cast<size_t>(r));
                } else if (transport_ == Transport::Tcp &&
                           (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))) {
                    int ended = fds[i].fd;
                    // Clears the client only if it is still the one that ended. A failed exchange
                    // overwrites `ended` with the current client, which is why the descriptor to
                    // close is taken from fds.
                    if (clientFd_.compare_exchange_strong(ended, -1)) {
                        retireClient(fds[i].fd);
                        connected_ = false;
                    }
                } else if (transport_ == Transport::Pty && (r == 0 || (r < 0 && errno == EIO))) {
                    // The product closed its side; the slave we keep open lets it reopen.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
        }
    }
}

// Holds writeMu_ until the whole buffer is out, so replies, scripted sends and periodic chunks do
// not mix their bytes. The descriptor is read under the same lock under which it gets closed.
void SimReceiver::writeOut(const Bytes& bytes) {
    std::lock_guard lk(writeMu_);
    int fd = clientFd_.load();
    if (fd < 0) return;
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
        // test process. A pty master is not a socket, so send fails with ENOTSOCK there and a
        // plain write takes over.
        ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == ENOTSOCK) w = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            // On other errors the rest is dropped without a report; run() notices a lost TCP
            // client by its own read.
            return;
        }
        off += static_cast<size_t>(w);
    }
}

void SimReceiver::send(const Bytes& bytes) { writeOut(bytes); }

// Only the io thread closes a client's descriptor, so that its own read never meets a number that
// was closed (and perhaps given to the next client) under it. The connection is shut down first,
// which releases a writer blocked in send, and closed under writeMu_, so no writer uses it afterwards.
void SimReceiver::retireClient(int fd) {
    shutdown(fd, SHUT_RDWR);
    std::lock_guard lk(writeMu_);
    close(fd);
}

void SimReceiver::dropClient() {
    if (transport_ != Transport::Tcp) return;
    connected_ = false;
    // The product sees end of stream at once; the io thread then reads it too and closes the
    // descriptor. Under writeMu_ the number cannot be closed by the io thread meanwhile.
    std::lock_guard lk(writeMu_);
    int fd = clientFd_.load();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

// Complete frames are gathered under mu_ but handled after it is released, because onFrame() takes
// that lock itself and the mutex is not recursive.
void SimReceiver::onBytes(const uint8_t* data, size_t n) {
    std::vector<ReceivedFrame> complete;
    {
        std::lock_guard lk(mu_);
        received_.insert(received_.end(), data, data + n);
        for (size_t i = 0; i < n; ++i) {
            // Tested for each byte, because an upload can end in the middle of a read and what
            // follows it must be framed again. An upload command takes effect only after this
            // loop, so the blocks are expected in a later read.
            if (fw_ == Fw::WaitBlock0 || fw_ == Fw::Data || fw_ == Fw::Eot) {
                ymodemByte(data[i]);
                continue;
            }
            pending_.push_back(data[i]);
        }
        // Split what is pending into ZOD frames and pass-through bytes.
        size_t pos = 0;
        // A break means that more input is needed and leaves the tail pending. A false start gives
        // up only its first byte, so a real frame beginning inside it is still found.
        while (pos < pending_.size()) {
            if (pending_[pos] != kSync1) {
                passthrough_.push_back(pending_[pos++]);
                continue;
            }
            // A lone sync byte at the end stays pending and is not counted as pass-through until
            // the next byte decides.
            if (pending_.size() - pos < 2) break;
            if (pending_[pos + 1] != kSync2) {
                passthrough_.push_back(pending_[pos++]);
                continue;
            }
            if (pending_.size() - pos < 6) break;
            size_t len = pending_[pos + 4] | pending_[pos + 5] << 8;
            // Without this limit, two sync bytes occurring by chance in correction data could hold
            // back up to 65535 bytes while a frame that never comes is awaited.
            if (len > kMaxCommandPayload) {
                passthrough_.push_back(pending_[pos++]);
                continue;
            }
            if (pending_.size() - pos < len + 8) break;
            Bytes candidate(pending_.begin() + static_cast<long>(pos),
                            pending_.begin() + static_cast<long>(pos + len + 8));
            Bytes payload(candidate.begin() + 6, candidate.begin() + 6 + static_cast<long>(len));
            // Building the frame again from its parts and comparing it whole checks both checksum
            // bytes at once.
            if (zodFrame(candidate[2], candidate[3], payload) != candidate) {
                passthrough_.push_back(pending_[pos++]);
                continue;
            }
            ReceivedFrame f{candidate[2], candidate[3], std::move(payload), Clock::now()};
            frames_.push_back(f);
            complete.push_back(std::move(f));
            pos += len + 8;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(pos));
    }
    // Waiters are woken before the frames are answered, so waitFrames() can return while the reply
    // has not been written yet.
    cv_.notify_all();
    for (const auto& f : complete) onFrame(f);
}

void SimReceiver::reply(uint8_t cls, uint8_t id, const Bytes& payload) {
    writeOut(zodFrame(cls, id, payload));
}

// Runs on the io thread without mu_ and tells a poll from a set command by the payload length. A
// silent command gets nothing even if it is also listed as refused.
void SimReceiver::onFrame(const ReceivedFrame& f) {
    const uint16_t full = f.fullId();
    Script& s = script_;
    if (s.silent.count(full)) return;
    // A refused setting changes nothing: a later poll still answers what was there before.
    const bool refused = s.nak.count(full) != 0;
    // The answer carries the class and id of the command it is for: a refused 06 43 gives 05 00
    // with payload 06 43. Polls that return data do not come through here, so they are answered
    // even when the set is refused.
    auto ack = [&] { reply(0x05, refused ? 0x00 : 0x01, Bytes{f.cls, f.id}); };
    const size_t n = f.payload.size();
    switch (full) {
        case 0x0A04: {
            bool upd;
            {
                std::lock_guard lk(mu_);
                upd = updated_;
            }
            Bytes p = padded(upd ? s.softwareAfterUpdate : s.softwareVersion, 16);
            Bytes hw = padded(upd ? s.hardwareAfterUpdate : s.hardwareVersion, 16);
            p.insert(p.end(), hw.begin(), hw.end());
            reply(0x0A, 0x04, p);
            return;
        }
        case 0x0644:
            if (n == 0) {
                Bytes p{0, 0, 1, 0};
                putU32(p, static_cast<uint32_t>(s.outputRateHz));
                // The period in milliseconds follows from the rate: 5 Hz gives 200, 3 Hz gives
                // 333. A rate of zero or less gives 1000 and avoids the division.
                putU32(p, s.outputRateHz > 0 ? 1000u / static_cast<uint32_t>(s.outputRateHz) : 1000u);
                putU32(p, 0);
                reply(0x06, 0x44, p);
                return;
            }
            // The rate sits in bytes 4 to 7, low byte first. A shorter payload is acknowledged but
            // changes nothing.
            if (n >= 8 && !refused)
                s.outputRateHz = static_cast<int32_t>(f.payload[4] | f.payload[5] << 8 | f.payload[6] << 16 |
                                                      f.payload[7] << 24);
            ack();
            return;
        case 0x0600:
            if (n == 1) {
                Bytes p;
                putU32(p, f.payload[0]);
                putU32(p, s.baud);
                reply(0x06, 0x00, p);
                return;
            }
            ack();
            return;
        case 0x0601:
            if (n == 2) {
                // Here the class comes first, unlike the low-byte-first numbers elsewhere: F0 00
                // is message 0xF000.
                uint16_t msg = static_cast<uint16_t>(f.payload[0] << 8 | f.payload[1]);
                // Refusing a poll has its own list, because a refusal of 06 01 in nak concerns set
                // commands only.
                if (s.refusePoll.count(msg)) {
                    reply(0x05, 0x00, Bytes{f.cls, f.id});
                    return;
                }
                reply(0x06, 0x01, Bytes{f.payload[0], f.payload[1], rate(msg)});
                return;
            }
            // Only the third byte is kept as the rate, whether or not a fourth follows. The lock
            // is needed because due() and rate() may read the map from other threads.
            if (n >= 3 && s.rememberRates && !refused) {
                std::lock_guard lk(mu_);
                s.rates[static_cast<uint16_t>(f.payload[0] << 8 | f.payload[1])] = f.payload[2];
            }
            ack();
            return;
        case 0x060B:
            if (n == 0) {
                Bytes p;
                putF32(p, s.elevTrackRad);
                putF32(p, s.elevNaviRad);
                reply(0x06, 0x0B, p);
                return;
            }
            if (n >= 8 && !refused) {
                std::memcpy(&s.elevTrackRad, &f.payload[0], 4);
                std::memcpy(&s.elevNaviRad, &f.payload[4], 4);
            }
            ack();
            return;
        case 0x060C:
            if (n == 0) {
                Bytes p;
                putU32(p, s.navSatMask);
                reply(0x06, 0x0C, p);
                return;
            }
            if (n >= 4 && !refused)
                s.navSatMask = f.payload[0] | f.payload[1] << 8 | f.payload[2] << 16 |
                               static_cast<uint32_t>(f.payload[3]) << 24;
            ack();
            return;
        // A 24-byte payload stores three doubles; in every case the reply is the position now held
        // instead of an acknowledgement.
        case 0x0623: {
            if (n == 24) {
                std::memcpy(&s.fixedLat, &f.payload[0], 8);
                std::memcpy(&s.fixedLon, &f.payload[8], 8);
                std::memcpy(&s.fixedHeight, &f.payload[16], 8);
            }
            Bytes p;
            putF64(p, s.fixedLat);
            putF64(p, s.fixedLon);
            putF64(p, s.fixedHeight);
            reply(0x06, 0x23, p);
            return;
        }
        case 0x0614:
            reply(0x06, 0x24, {});
            return;
        // Gives no acknowledgement: the answer is the "C" that run() sends one interval later.
        // Everything left from an abandoned upload is cleared, but the last finished image stays.
        case 0x0650: {
            std::lock_guard lk(mu_);
            fw_ = Fw::WaitBlock0;
            fwImage_.clear();
            fwBlock_.clear();
            fwSize_ = 0;
            eots_ = 0;
            lastC_ = Clock::now();
            return;
        }
        default:
            ack();
    }
}

// One byte of a YMODEM upload (receiver side). Called with mu_ held.
void SimReceiver::ymodemByte(uint8_t b) {
    auto answer = [this](Bytes bytes) {
        // Written from the I/O thread outside the frame lock's critical path is not needed here:
        // writeOut takes only the write lock.
        writeOut(bytes);
    };
    // Control bytes count only between blocks; once a block has begun, an EOT value inside it is
    // plain data.
    if (fwBlock_.empty()) {
        // The first EOT ends the data phase and repeated ones are only counted. Neither is
        // answered; the next reply is for the closing block.
        if (b == EOT && fw_ == Fw::Data) {
            ++eots_;
            fw_ = Fw::Eot;
            return;
        }
        if (b == EOT && fw_ == Fw::Eot) {
            ++eots_;
            return;
        }
        if (b != SOH && b != STX) return;  // line noise between blocks
    }
    fwBlock_.push_back(b);
    const size_t dataLen = fwBlock_[0] == SOH ? 128 : 1024;
    // A block is complete at 133 or 1029 bytes: start byte, number, its complement, the data and
    // two CRC bytes.
    if (fwBlock_.size() < dataLen + 5) return;
    Bytes block;
    // The swap empties fwBlock_ before the checks, so the next byte starts a new block whether
    // this one is accepted or not.
    block.swap(fwBlock_);
    const uint8_t num = block[1];
    const uint8_t* data = block.data() + 3;
    const uint16_t crc = static_cast<uint16_t>(block[3 + dataLen] << 8 | block[4 + dataLen]);
    // The number and its complement must match, as 01 and FE do, and the CRC must hold, or the
    // sender is asked to repeat the block.
    if (static_cast<uint8_t>(~num) != block[2] || crc16xmodem(data, dataLen) != crc) {
        answer(Bytes{NAK});
        return;
    }
    if (fw_ == Fw::WaitBlock0 && num == 0) {
        // "firmware.bin\0<size>\0..."
        const char* name = reinterpret_cast<const char*>(data);
        size_t nameLen = strnlen(name, dataLen);
        // The decimal size starts after the zero that ends the name, and the conversion stops at
        // the first character that is not a digit.
        fwSize_ = std::strtoull(reinterpret_cast<const char*>(data) + nameLen + 1, nullptr, 10);
        fw_ = Fw::Data;
        answer(Bytes{ACK, 'C'});
        return;
    }
    if (fw_ == Fw::Data) {
        fwImage_.insert(fwImage_.end(), data, data + dataLen);
        answer(Bytes{ACK});
        return;
    }
    if (fw_ == Fw::Eot && num == 0) {
        // Cuts off the padding of the last block: 1500 bytes sent in two 1024-byte blocks arrive
        // as 2048 and are cut back to 1500. The minimum keeps a short upload from being filled up
        // with zeros.
        fwImage_.resize(std::min(fwImage_.size(), fwSize_));
        fwLastImage_ = fwImage_;
        ++fwUploads_;
        // From here on the version poll answers with the after-update strings.
        updated_ = true;
        fw_ = Fw::Off;
        answer(Bytes{ACK});
        return;
    }
    answer(Bytes{NAK});
}

// The old thread is stopped before the chunk is replaced, so two schedules never overlap.
// periodic_ itself has no lock, so starting and stopping belong to one thread at a time.
void SimReceiver::startPeriodic(Bytes chunk, std::chrono::milliseconds interval) {
    stopPeriodic();
    {
        std::lock_guard lk(periodicMu_);
        periodicChunk_ = std::move(chunk);
        periodicInterval_ = interval;
    }
    periodic_ = std::jthread([this](std::stop_token st) { periodicLoop(st); });
}

void SimReceiver::stopPeriodic() {
    if (periodic_.joinable()) {
        periodic_.request_stop();
        periodic_.join();
    }
}

void SimReceiver::periodicLoop(std::stop_token st) {
    Bytes chunk;
    std::chrono::milliseconds interval;
    {
        std::lock_guard lk(periodicMu_);
        chunk = periodicChunk_;
        interval = periodicInterval_;
    }
    auto next = Clock::now();
    while (!st.stop_requested()) {
        writeOut(chunk);
        // The next time is counted from the schedule and not from the end of the write, so delays
        // do not add up: after a 30 ms write at a 100 ms interval it waits about 70 ms. If it
        // falls behind, chunks follow at once until it has caught up.
        next += interval;
        // Sleeping in slices of at most 10 ms lets stopPeriodic() join soon, even with a long
        // interval.
        while (!st.stop_requested() && Clock::now() < next) {
            std::this_thread::sleep_for(
                std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(10)));
        }
    }
}

// Takes mu_, so it must not be called by code that already holds it.
uint8_t SimReceiver::rate(uint16_t fullId) const {
    std::lock_guard lk(mu_);
    auto it = script_.rates.find(fullId);
    return it == script_.rates.end() ? script_.defaultRate : it->second;
}

namespace {

// The message id that switches an NMEA sentence ("$GNGGA,..."), by its name after the talker.
std::optional<uint16_t> sentenceId(const Bytes& epoch, size_t at, size_t end) {
    static const std::map<std::string, uint8_t> kNmea = {{"GGA", 0x00}, {"GSA", 0x02}, {"GSV", 0x04},
                                                         {"RMC", 0x05}, {"VTG", 0x06}, {"ZDA", 0x07},
                                                         {"GST", 0x08}, {"TXT", 0x20}};
    // Seven characters are the least that hold "$", the talker, the name and a comma, as in
    // "$GNGGA,". A "P" after the dollar marks a proprietary sentence, which has no id.
    if (end - at < 7 || epoch[at + 1] == 'P') return std::nullopt;
    const auto it = kNmea.find(std::string(epoch.begin() + static_cast<long>(at + 3),
                                           epoch.begin() + static_cast<long>(at + 6)));
    if (it == kNmea.end()) return std::nullopt;
    return static_cast<uint16_t>(0xF000 | it->second);
}

// The message id that switches an RTCM 3 message: group F8, the number less 1000 (1046 is 2D).
std::optional<uint16_t> rtcmId(int number) {
    // 1046 must be caught first, since the rule below would give it F82E. By that rule 1005 is
    // F805 and 1074 is F84A, and the upper limit of 1255 keeps the offset within one byte.
    if (number == 1046) return 0xF82D;
    if (number < 1000 || number > 1255) return std::nullopt;
    return static_cast<uint16_t>(0xF800 + (number - 1000));
}

}  // namespace

Bytes SimReceiver::due(const Bytes& epoch, int n) const {
    auto goes = [&](std::optional<uint16_t> id) {
        if (!id) return true;
        const uint8_t r = rate(*id);
        // The test for zero comes first and guards the remainder. At rate 2, epochs 0, 2 and 4
        // carry the message.
        return r != 0 && n % r == 0;
    };
    Bytes out;
    // Each branch sets `end` past i, so the walk always moves on, and each piece is kept or left
    // out whole.
    for (size_t i = 0; i < epoch.size();) {
        size_t end = epoch.size();
        std::optional<uint16_t> id;
        if (epoch[i] == '$') {
            const auto lf = std::find(epoch.begin() + static_cast<long>(i), epoch.end(), '\n');
            end = lf == epoch.end() ? epoch.size() : static_cast<size_t>(lf - epoch.begin()) + 1;
            id = sentenceId(epoch, i, end);
        } else if (epoch[i] == 0xD3 && epoch.size() - i >= 8) {
            // Six bytes surround the payload, three of header and three of CRC, so a length of 19
            // spans 25 bytes; a frame cut short ends with the epoch.
            end = std::min(epoch.size(), i + 6 + ((epoch[i + 1] & 0x03u) << 8 | epoch[i + 2]));
            // The message number is the first twelve bits of the payload: 3E and a high half of D
            // give 0x3ED, which is 1005.
            id = rtcmId(epoch[i + 3] << 4 | epoch[i + 4] >> 4);
        } else {
            end = i + 1;  // a stray byte goes as it is
        }
        if (goes(id)) out.insert(out.end(), epoch.begin() + static_cast<long>(i), epoch.begin() + static_cast<long>(end));
        i = end;
    }
    return out;
}

// Like the getters below, returns a copy made under the lock, so the caller can look through it
// while the io thread goes on recording.
Bytes SimReceiver::received() const {
    std::lock_guard lk(mu_);
    return received_;
}
std::vector<ReceivedFrame> SimReceiver::frames() const {
    std::lock_guard lk(mu_);
    return frames_;
}
Bytes SimReceiver::passthrough() const {
    std::lock_guard lk(mu_);
    return passthrough_;
}
Bytes SimReceiver::firmwareImage() const {
    std::lock_guard lk(mu_);
    return fwLastImage_;
}
int SimReceiver::firmwareUploads() const {
    std::lock_guard lk(mu_);
    return fwUploads_;
}

// The predicate runs with mu_ held, so it must not call frames(), rate() or other methods that
// lock it. It sees every frame since construction, and on a timeout the result is what it says at
// that moment.
bool SimReceiver::waitFrames(const std::function<bool(const std::vector<ReceivedFrame>&)>& pred,
                             std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return pred(frames_); });
}

// Counts from construction, not from this call, and leaves out bytes still held back as the
// possible start of a frame.
bool SimReceiver::waitPassthrough(size_t bytes, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return passthrough_.size() >= bytes; });
}

}  // namespace korvane::sim
