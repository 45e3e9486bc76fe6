/*
 * Gives non-blocking TCP sockets blocking-style calls that end on a deadline or on a close from
 * another thread. Listener::accept and dialTCP both produce a Conn; reads, writes and accepts try
 * the system call first and wait in waitFor() only when it would block. close() sets a flag, shuts
 * the socket down and signals an eventfd, while the destructor gives the descriptors back, so no
 * thread may still be inside a call when the object is destroyed. Dialing resolves names
 * asynchronously, then tries the addresses in turn under one overall deadline.
 */
#include "internal/platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>

namespace korvane::platform {
namespace {

using base::Error;
using base::Result;
using base::Status;

// How often a dial asks its cancellation predicate.
constexpr auto kDialCancelPoll = std::chrono::milliseconds(20);

Error timeoutError() { return Error("i/o timeout", std::string(kErrTimeout), ETIMEDOUT); }
Error closedError() { return Error("use of closed network connection", std::string(kErrClosed)); }

// Deadlines are kept as raw tick counts, which can be loaded and stored atomically while another
// thread is reading or writing; this turns a count back into a time.
TimePoint fromRep(TimePoint::rep r) { return TimePoint(TimePoint::duration(r)); }

// Non-blocking, so the write in signalWake() can't stall on a full counter. Failure gives -1,
// which signalWake() and waitFor() take as having no wake descriptor.
int makeWakeFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void signalWake(int fd) {
    if (fd < 0) return;
    uint64_t one = 1;
    // A full counter still leaves the eventfd readable, which is all that matters.
    [[maybe_unused]] ssize_t r = ::write(fd, &one, sizeof one);
}

enum class Wait { Ready, Timeout, Woken };

// Waits until `fd` reports `events`, the deadline passes or `wake` becomes readable.
Result<Wait> waitFor(int fd, short events, int wake, TimePoint deadline) {
    // Each round works out the time left afresh, so signals that interrupt ppoll don't stretch the
    // deadline.
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        nfds_t n = wake >= 0 ? 2 : 1;
        timespec ts{};
        timespec* tsp = nullptr;
        // Without a deadline tsp stays null and ppoll waits with no limit. Otherwise the rest is
        // split into seconds and nanoseconds: 1.5 s left gives tv_sec 1 and tv_nsec 500,000,000.
        if (deadline != kNoDeadline) {
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return Wait::Timeout;
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            tsp = &ts;
        }
        int r = ::ppoll(fds, n, tsp, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            return base::fail(base::sysError("poll", errno));
        }
        // The wake is tested first, so a close wins when the socket is ready too. Ready also
        // covers POLLERR and POLLHUP, which poll reports unasked; the caller's next call on the
        // socket brings out the actual error.
        if (n == 2 && fds[1].revents != 0) return Wait::Woken;
        if (r > 0) return Wait::Ready;
        // Time-out: loop to test the deadline against the clock once more.
    }
}

bool parsePort(std::string_view s, uint16_t& out) {
    if (s.empty()) {
        out = 0;  // "host:" means any port, as in "host:0"
        return true;
    }
    // Five characters hold at most 99999, so v can't overflow before the range test. from_chars
    // takes no sign or blank and the end check refuses a tail: "00080" passes as 80, while "80x",
    // "-1" and "http" fail.
    if (s.size() > 5) return false;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return false;
    out = static_cast<uint16_t>(v);
    return true;
}

std::string formatSockAddr(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        return joinHostPort(buf, std::to_string(ntohs(in->sin_port)));
    }
    if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
        } else {
            ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        }
        return joinHostPort(buf, std::to_string(ntohs(in6->sin6_port)));
    }
    return "?";
}

// The TCP (IPv4 and IPv6) addresses of a resolver answer.
Result<std::vector<SockAddr>> tcpAddresses(const addrinfo* list, const std::string& host) {
    std::vector<SockAddr> out;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SockAddr a;
        // Copied out of the list, so the caller can free the resolver's answer as soon as this
        // returns.
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        a.text = formatSockAddr(ai->ai_addr);
        out.push_back(std::move(a));
    }
    // An empty list is an error, which lets listenTCP() take front() and dialTCP() count on at
    // least one attempt.
    if (out.empty()) return base::failf("lookup {}: no suitable address", host);
    return out;
}

Error lookupError(const std::string& host, int rc) {
    // errno carries the cause only for EAI_SYSTEM; for other codes it may be left over from an
    // unrelated call, so 0 is stored.
    return Error(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)), {}, rc == EAI_SYSTEM ? errno : 0);
}

std::string localName(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
    return formatSockAddr(reinterpret_cast<sockaddr*>(&ss));
}

std::string peerName(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
    return formatSockAddr(reinterpret_cast<sockaddr*>(&ss));
}

Status setIntOption(int fd, int level, int name, int value, std::string_view what) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
        return base::fail(base::sysError(fmt::format("setsockopt {}", what), errno));
    }
    return {};
}

bool sockAddrIsLoopback(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (ss.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

}  // namespace

// ---- addresses ----

Result<HostPort> splitHostPort(std::string_view hp) {
    auto addrErr = [&](std::string_view why) {
        return base::fail(Error(fmt::format("address {}: {}", hp, why)));
    };
    // The last colon separates the port, so an unbracketed IPv6 address can't pass by accident:
    // "::1:80" would give the host "::1", which the colon check below refuses.
    auto i = hp.rfind(':');
    if (i == std::string_view::npos) return addrErr("missing port in address");
    std::string_view host;
    // j and k mark where the search for stray brackets starts, so that the legitimate pair is
    // passed over. For "[::1]:80" the closing bracket is at 4 and the last colon at 5, the host is
    // "::1", j becomes 1 and k becomes 5. Without brackets both stay 0 and the whole text is
    // searched.
    std::size_t j = 0, k = 0;
    if (!hp.empty() && hp[0] == '[') {
        auto end = hp.find(']');
        if (end == std::string_view::npos) return addrErr("missing ']' in address");
        if (end + 1 == hp.size()) return addrErr("missing port in address");
        // The last colon must directly follow the bracket. "[::1]:80:90" has a colon there but not
        // the last one, hence too many colons; "[::1]80:90" has something else there, hence a
        // missing port.
        if (end + 1 != i) {
            if (hp[end + 1] == ':') return addrErr("too many colons in address");
            return addrErr("missing port in address");
        }
        host = hp.substr(1, end - 1);
        j = 1;
        k = end + 1;
    } else {
        host = hp.substr(0, i);
        if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
    }
    if (hp.substr(j).find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
    if (hp.substr(k).find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
    return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    // A colon in the host means an IPv6 literal, which needs brackets to keep its colons apart
    // from the port's; splitHostPort() takes them off again.
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

bool SockAddr::isLoopback() const { return sockAddrIsLoopback(storage); }

bool isLoopbackIP(std::string_view host) {
    if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return false;
    std::string h(host);
    sockaddr_storage ss{};
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    if (::inet_pton(AF_INET, h.c_str(), &in->sin_addr) == 1) {
        ss.ss_family = AF_INET;
        return sockAddrIsLoopback(ss);
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET6, h.c_str(), &in6->sin6_addr) == 1) {
        ss.ss_family = AF_INET6;
        return sockAddrIsLoopback(ss);
    }
    return false;
}

Result<std::vector<SockAddr>> resolveTCP(std::string_view host, std::string_view port, bool passive) {
    uint16_t portNum = 0;
    if (!parsePort(port, portNum)) {
        return base::failf("invalid port \"{}\"", port);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // With AI_PASSIVE and an empty host, passed on as null, the answer is the wildcard address,
    // which listenTCP() needs to bind to all interfaces. Without it a null host means loopback.
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    std::string h(host);
    std::string p = std::to_string(portNum);
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &res);
    if (rc != 0) return base::fail(lookupError(h, rc));
    auto out = tcpAddresses(res, h);
    ::freeaddrinfo(res);
    return out;
}

// ---- Conn ----

Conn::Conn(int fd)
    : fd_(fd),
      wake_(makeWakeFd()),
      readDeadline_(kNoDeadline.time_since_epoch().count()),
      writeDeadline_(kNoDeadline.time_since_epoch().count()),
      local_(localName(fd)),
      remote_(peerName(fd)) {}

// The descriptors are released here and not in close(). Until then their numbers can't be reused,
// so a thread still returning from a wait never touches a stranger's file.
Conn::~Conn() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
}

Error Conn::opError(std::string_view op, Error cause) const {
    return base::wrap(fmt::format("{} tcp {}->{}", op, local_, remote_), std::move(cause));
}

Result<std::size_t> Conn::read(void* buf, std::size_t n) {
    // Answered before the socket is asked, because 0 from a non-empty read means end of stream.
    if (n == 0) return std::size_t{0};
    // Each round loads the closed flag and the deadline again, so a new deadline counts from the
    // next round on. A deadline that has passed fails the read even if data is already queued.
    for (;;) {
        if (closed_.load()) return base::fail(opError("read", closedError()));
        TimePoint deadline = fromRep(readDeadline_.load());
        if (deadline != kNoDeadline && Clock::now() >= deadline) {
            return base::fail(opError("read", timeoutError()));
        }
        ssize_t r = ::recv(fd_, buf, n, 0);
        if (r > 0) return static_cast<std::size_t>(r);
        if (r == 0) {
            // close() shuts the socket down, which reads as end of stream; report it as closed.
            if (closed_.load()) return base::fail(opError("read", closedError()));
            return std::size_t{0};
        }
        int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            if (closed_.load()) return base::fail(opError("read", closedError()));
            return base::fail(opError("read", base::sysError(err)));
        }
        auto w = waitFor(fd_, POLLIN, wake_, deadline);
        if (!w) return base::fail(opError("read", w.error()));
        if (*w == Wait::Timeout) return base::fail(opError("read", timeoutError()));
        // Woken: the loop reports the close.
    }
}

Status Conn::writeAll(std::string_view data) {
    return writeAllv(std::span<const std::string_view>(&data, 1));
}

Status Conn::writeAllv(std::span<const std::string_view> parts) {
    // An error return doesn't say how much went out, so the caller can't resume the message;
    // earlier parts may already have reached the peer.
    std::size_t next = 0;  // first part not yet handed to the kernel in full
    std::size_t done = 0;  // bytes of parts[next] already sent
    // Skips leading empty parts. The loop after sendmsg does the same further on, so parts[next]
    // has unsent bytes at each send, and a list with nothing but empty parts succeeds without a
    // system call.
    while (next < parts.size() && parts[next].size() == done) {
        ++next;
        done = 0;
    }
    iovec iov[kMaxWriteParts];
    while (next < parts.size()) {
        if (closed_.load()) return base::fail(opError("write", closedError()));
        TimePoint deadline = fromRep(writeDeadline_.load());
        if (deadline != kNoDeadline && Clock::now() >= deadline) {
            return base::fail(opError("write", timeoutError()));
        }
        std::size_t n = 0;
        for (std::size_t i = next; i < parts.size() && n < kMaxWriteParts; ++i) {
            // Only the first part of a batch can be partly sent. Parts beyond kMaxWriteParts wait
            // for a later round, since next moves past the finished ones.
            const std::size_t skip = i == next ? done : 0;
            iov[n].iov_base = const_cast<char*>(parts[i].data() + skip);
            iov[n].iov_len = parts[i].size() - skip;
            ++n;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = n;
        // MSG_NOSIGNAL turns a write to a connection the peer has closed into an EPIPE error
        // instead of a SIGPIPE, which by default ends the process.
        ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (r >= 0) {
            auto sent = static_cast<std::size_t>(r);
            // Walks the sent count across the parts. With "abc", "" and "de", 4 bytes sent use up
            // "abc", step over the empty part and leave 1, so next is 2, done is 1 and the
            // following send starts at "e".
            while (next < parts.size() && sent >= parts[next].size() - done) {
                sent -= parts[next].size() - done;
                ++next;
                done = 0;
            }
            done += sent;
            continue;
        }
        int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            if (closed_.load()) return base::fail(opError("write", closedError()));
            return base::fail(opError("write", base::sysError(err)));
        }
        if (auto st = waitWritable(); !st) return st;
    }
    return {};
}

Status Conn::waitWritable() {
    if (closed_.load()) return base::fail(opError("write", closedError()));
    const TimePoint deadline = fromRep(writeDeadline_.load());
    auto w = waitFor(fd_, POLLOUT, wake_, deadline);
    if (!w) return base::fail(opError("write", w.error()));
    if (*w == Wait::Timeout) return base::fail(opError("write", timeoutError()));
    // A wake can be reported as closed straight away, because close() is what signals wake_.
    // Nothing drains the eventfd, so it stays readable for later waits and for other threads.
    if (*w == Wait::Woken || closed_.load()) return base::fail(opError("write", closedError()));
    return {};
}

void Conn::setReadDeadline(TimePoint t) { readDeadline_.store(t.time_since_epoch().count()); }
void Conn::setWriteDeadline(TimePoint t) { writeDeadline_.store(t.time_since_epoch().count()); }
void Conn::setDeadline(TimePoint t) {
    setReadDeadline(t);
    setWriteDeadline(t);
}

Status Conn::setNoDelay(bool on) {
    return setIntOption(fd_, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "TCP_NODELAY");
}

Status Conn::setKeepAlive(bool on, std::chrono::seconds idle) {
    auto st = setIntOption(fd_, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0, "SO_KEEPALIVE");
    if (!st || !on) return st;
    // Kept within 1 to 32767 before narrowing to int: an idle time of 0 becomes 1 second and 40000
    // becomes 32767. The same value then serves as the pause between probes.
    int secs = static_cast<int>(std::clamp<std::chrono::seconds::rep>(idle.count(), 1, 32767));
    st = setIntOption(fd_, IPPROTO_TCP, TCP_KEEPIDLE, secs, "TCP_KEEPIDLE");
    if (!st) return st;
    return setIntOption(fd_, IPPROTO_TCP, TCP_KEEPINTVL, secs, "TCP_KEEPINTVL");
}

Status Conn::setReadBuffer(int bytes) { return setIntOption(fd_, SOL_SOCKET, SO_RCVBUF, bytes, "SO_RCVBUF"); }
Status Conn::setWriteBuffer(int bytes) {
    return setIntOption(fd_, SOL_SOCKET, SO_SNDBUF, bytes, "SO_SNDBUF");
}

Status Conn::closeWrite() {
    if (closed_.load()) return base::fail(opError("close", closedError()));
    // Ends only our sending side: the peer reads end of stream after the data already sent, while
    // read() here goes on working.
    if (::shutdown(fd_, SHUT_WR) != 0) return base::fail(opError("close", base::sysError(errno)));
    return {};
}

void Conn::close() {
    // The flag is set before the shutdown and the wake, so a thread roused by either finds closed_
    // true and reports the close, not a plain end of stream. The exchange lets one caller through
    // and makes further calls do nothing.
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    signalWake(wake_);
}

// ---- Listener ----

Listener::Listener(int fd) : fd_(fd), wake_(makeWakeFd()), addr_(localName(fd)) {}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
}

Result<std::unique_ptr<Conn>> Listener::accept(TimePoint deadline) {
    auto opErr = [&](Error cause) {
        return base::wrap(fmt::format("accept tcp {}", addr_), std::move(cause));
    };
    // The deadline is looked at only in waitFor(), so a connection already queued is handed out
    // even after it has passed. A wake just goes round again and meets the closed flag at the top.
    for (;;) {
        if (closed_.load()) return base::fail(opErr(closedError()));
        // accept4 doesn't pass the listener's non-blocking mode on to the new socket, so it is
        // asked for here; without it recv and sendmsg in Conn would block and ignore their
        // deadlines.
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            auto c = std::make_unique<Conn>(fd);
            (void)c->setNoDelay(true);
            return c;
        }
        int err = errno;
        // A connection that was reset while still queued is not worth reporting.
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            if (closed_.load()) return base::fail(opErr(closedError()));
            return base::fail(opErr(base::sysError(err)));
        }
        auto w = waitFor(fd_, POLLIN, wake_, deadline);
        if (!w) return base::fail(opErr(w.error()));
        if (*w == Wait::Timeout) return base::fail(opErr(timeoutError()));
    }
}

void Listener::close() {
    if (closed_.exchange(true)) return;
    // On Linux shutting a listening socket down stops it listening; the wake covers the rest.
    ::shutdown(fd_, SHUT_RDWR);
    signalWake(wake_);
}

Result<std::unique_ptr<Listener>> listenTCP(std::string_view address, int backlog) {
    auto fail = [&](Error cause) {
        return base::fail(base::wrap(fmt::format("listen tcp {}", address), std::move(cause)));
    };
    auto hp = splitHostPort(address);
    if (!hp) return fail(hp.error());
    auto addrs = resolveTCP(hp->host, hp->port, hp->host.empty());
    if (!addrs) return fail(addrs.error());
    // Prefer IPv4, as "localhost" usually means 127.0.0.1 to the peers that dial us.
    const SockAddr* pick = &addrs->front();
    for (const auto& a : *addrs) {
        if (a.storage.ss_family == AF_INET) {
            pick = &a;
            break;
        }
    }
    int fd = ::socket(pick->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return fail(base::sysError("socket", errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&pick->storage), pick->length) != 0) {
        // Saved first, because ::close may overwrite errno and the report would then name the
        // wrong cause.
        int err = errno;
        ::close(fd);
        return fail(base::sysError("bind", err));
    }
    if (::listen(fd, backlog) != 0) {
        int err = errno;
        ::close(fd);
        return fail(base::sysError("listen", err));
    }
    return std::make_unique<Listener>(fd);
}

// ---- dial ----

namespace {

// When a name has several addresses, each attempt gets a share of the time left, but at least this.
constexpr auto kMinAttempt = std::chrono::seconds(2);

Error cancelledError() { return Error("operation was canceled", std::string(kErrCancelled)); }

// How long to wait before asking `cancelled` again, or until the deadline without one.
TimePoint nextSlice(TimePoint deadline, const std::function<bool()>& cancelled) {
    // Without a predicate there is nothing to ask, so the wait runs to the deadline in one piece.
    // With one, a cancel is noticed about 20 ms later at the latest, apart from the time the
    // predicate itself takes.
    return cancelled ? std::min(deadline, Clock::now() + kDialCancelPoll) : deadline;
}

// An asynchronous lookup shared by the waiting dialer and the resolver's completion callback.
// Whichever of the two lets go last frees it, so a dialer that gave up (time-out or cancel) does not
// wait for a slow resolver.
struct AsyncLookup {
    std::string host;
    std::string port;
    // The request points into host, port and hints, so they live in this heap object and must stay
    // unchanged while the resolver may read them.
    addrinfo hints{};
    gaicb cb{};
    int doneFd = -1;
    std::atomic<int> refs{2};
};

void releaseLookup(AsyncLookup* l) {
    // fetch_sub returns the count before the subtraction, so 1 marks the last holder. From 2, the
    // first release sees 2 and returns, and the second sees 1 and frees the answer, the eventfd
    // and the object.
    if (l->refs.fetch_sub(1) != 1) return;
    if (l->cb.ar_result != nullptr) ::freeaddrinfo(l->cb.ar_result);
    if (l->doneFd >= 0) ::close(l->doneFd);
    delete l;
}

void lookupDone(sigval v) {
    auto* l = static_cast<AsyncLookup*>(v.sival_ptr);
    // Signals before letting go, since after the release the dialer may already have freed l and
    // closed doneFd. This runs on a thread of the resolver's, because of SIGEV_THREAD.
    signalWake(l->doneFd);
    releaseLookup(l);
}

// The TCP addresses of a host and a decimal port for a dial: a literal address at once, a name
// through the resolver, waiting at most until `deadline` (kErrTimeout) and no longer than
// `cancelled` allows (kErrCancelled).
Result<std::vector<SockAddr>> lookupForDial(const std::string& host, std::string_view port,
                                            TimePoint deadline, const std::function<bool()>& cancelled) {
    uint16_t portNum = 0;
    if (!parsePort(port, portNum)) return base::failf("invalid port \"{}\"", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    const std::string service = std::to_string(portNum);
    {
        addrinfo numeric = hints;
        // AI_NUMERICHOST keeps this from asking any name server, so it returns at once; a name
        // fails here and goes on to the resolver. AI_ADDRCONFIG is left out so that a literal
        // isn't judged by the address families this machine has configured.
        numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* list = nullptr;
        if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &list) == 0) {
            auto out = tcpAddresses(list, host);
            ::freeaddrinfo(list);
            return out;
        }
    }

    auto* l = new AsyncLookup;
    l->host = host;
    l->port = service;
    l->hints = hints;
    l->cb.ar_name = l->host.c_str();
    l->cb.ar_service = l->port.c_str();
    l->cb.ar_request = &l->hints;
    l->doneFd = makeWakeFd();
    if (l->doneFd < 0) {
        int err = errno;
        delete l;
        return base::fail(base::sysError("eventfd", err));
    }
    sigevent sev{};
    sev.sigev_notify = SIGEV_THREAD;
    sev.sigev_value.sival_ptr = l;
    sev.sigev_notify_function = lookupDone;
    gaicb* list[] = {&l->cb};
    if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &sev); rc != 0) {
        ::close(l->doneFd);
        delete l;
        return base::fail(lookupError(host, rc));
    }

    Error giveUp = timeoutError();
    for (;;) {
        // Asked before the deadline is checked, so a dial that is both cancelled and late reports
        // the cancel. A slice that merely ran out comes back as Timeout and leads here again.
        if (cancelled && cancelled()) {
            giveUp = cancelledError();
            break;
        }
        if (Clock::now() >= deadline) break;
        auto w = waitFor(l->doneFd, POLLIN, -1, nextSlice(deadline, cancelled));
        if (!w) {
            giveUp = w.error();
            break;
        }
        if (*w != Wait::Ready) continue;
        int rc = ::gai_error(&l->cb);
        if (rc == EAI_INPROGRESS) continue;
        // Built before the release, which may free ar_result; the addresses in it are copies.
        Result<std::vector<SockAddr>> out =
            rc == 0 ? tcpAddresses(l->cb.ar_result, host) : base::fail(lookupError(host, rc));
        releaseLookup(l);
        return out;
    }
    // Giving up. A request still queued is removed and never calls back; a running or finished one
    // calls back (or already has) and lets go of its share then.
    if (::gai_cancel(&l->cb) == EAI_CANCELED) releaseLookup(l);
    releaseLookup(l);
    return base::fail(std::move(giveUp));
}

// Connects one address, waiting at most until `deadline`.
Result<int> connectOne(const SockAddr& a, TimePoint deadline, const std::function<bool()>& cancelled) {
    // On success the caller owns the bare descriptor and must wrap or close it; each failure after
    // this point closes it through failClose.
    int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return base::fail(base::sysError("socket", errno));
    auto failClose = [fd](Error e) {
        ::close(fd);
        return base::fail(std::move(e));
    };
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0) return fd;
    // Both codes mean the connection is still being set up: a connect interrupted by a signal
    // carries on in the background, so calling it again would be wrong and the wait below covers
    // both.
    if (errno != EINPROGRESS && errno != EINTR) return failClose(base::sysError("connect", errno));
    for (;;) {
        if (cancelled && cancelled()) return failClose(cancelledError());
        if (Clock::now() >= deadline) return failClose(timeoutError());
        auto w = waitFor(fd, POLLOUT, -1, nextSlice(deadline, cancelled));
        if (!w) return failClose(w.error());
        if (*w == Wait::Ready) break;
    }
    // Writable means only that the attempt is over, not that it worked. SO_ERROR holds the
    // outcome, 0 for connected or a code such as ECONNREFUSED.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) {
        return failClose(base::sysError("getsockopt", errno));
    }
    if (soErr != 0) return failClose(base::sysError("connect", soErr));
    return fd;
}

}  // namespace

Result<std::unique_ptr<Conn>> dialTCP(std::string_view address, std::chrono::milliseconds timeout,
                                      const std::function<bool()>& cancelled) {
    // One deadline for the lookup and all attempts together, so a slow lookup leaves less time for
    // connecting.
    const TimePoint deadline = Clock::now() + timeout;
    auto hp = splitHostPort(address);
    // No address in this prefix, because the text from splitHostPort() already names it.
    if (!hp) return base::fail(base::wrap("dial tcp", hp.error()));
    auto fail = [&](Error cause) {
        return base::fail(base::wrap(fmt::format("dial tcp {}", address), std::move(cause)));
    };
    auto addrs = lookupForDial(hp->host.empty() ? "127.0.0.1" : hp->host, hp->port, deadline, cancelled);
    if (!addrs) return fail(addrs.error());
    std::optional<Error> first;
    for (std::size_t i = 0; i < addrs->size(); ++i) {
        const TimePoint now = Clock::now();
        if (now >= deadline) {
            if (!first) first = timeoutError();
            break;
        }
        // A name with several addresses shares the time among them, as one address that does not
        // answer must leave the next one a chance.
        auto share = (deadline - now) / static_cast<long>(addrs->size() - i);
        // With 10 s left and three addresses the first gets about 3.3 s, and whatever it doesn't
        // use goes to the rest. With 3 s left the equal share of 1 s is raised to 2 s, the second
        // address gets the last 1 s, and the third isn't tried if both use up their time.
        if (share < kMinAttempt) share = std::min<Clock::duration>(kMinAttempt, deadline - now);
        auto fd = connectOne((*addrs)[i], now + share, cancelled);
        if (fd) {
            auto c = std::make_unique<Conn>(*fd);
            (void)c->setNoDelay(true);
            return c;
        }
        // A cancel ends the whole dial, whereas other failures move on to the next address.
        if (base::is(fd.error(), kErrCancelled)) return fail(fd.error());
        if (!first) first = fd.error();
    }
    // The first failure is the one reported, as later ones may only reflect the time that was
    // left. It is set by now: the list isn't empty, and each round that doesn't return fills it.
    return fail(*first);
}

}  // namespace korvane::platform
