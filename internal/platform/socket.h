// TCP sockets with deadlines over BSD sockets.
//
// Every socket is non-blocking; a blocking call waits in poll() for readiness, for its deadline
// or for close() from another task, whichever comes first. That gives the three outcomes callers
// must tell apart: data, end of stream (read() returns 0) and a passed deadline (an error of kind
// kErrTimeout). close() may be called from any task at any time: it wakes every waiting call on
// the socket, which then fails with kErrClosed; the descriptor itself is released when the object
// is destroyed, so no other task can ever see it reused under its feet.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace korvane::platform {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
inline constexpr TimePoint kNoDeadline = TimePoint::max();

// Error kinds, tested with base::is().
inline constexpr std::string_view kErrTimeout = "platform.timeout";      // a deadline passed
inline constexpr std::string_view kErrClosed = "platform.closed";        // close() was called
inline constexpr std::string_view kErrCancelled = "platform.cancelled";  // a dial was cancelled

struct HostPort {
    std::string host;
    std::string port;
};

// Splits "host:port", "[v6host]:port" or ":port" as Go's net.SplitHostPort does.
base::Result<HostPort> splitHostPort(std::string_view hostport);
// Joins host and port, putting a host that holds ':' in square brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

// A resolved socket address with its printable "host:port" form.
struct SockAddr {
    sockaddr_storage storage{};
    socklen_t length = 0;
    std::string text;
    bool isLoopback() const;
};

// Resolves a host (a literal address or a name; empty means the wildcard address when `passive`)
// and a decimal port into every TCP address they stand for.
base::Result<std::vector<SockAddr>> resolveTCP(std::string_view host, std::string_view port,
                                               bool passive = false);

// True when `host` is a literal IPv4 or IPv6 loopback address: 127.0.0.0/8, ::1, or the
// IPv4-mapped form of a 127.x.x.x address.
bool isLoopbackIP(std::string_view host);

// A connected TCP stream. read() and write() may run at the same time on two tasks; close()
// and the setters may be called from any task.
class Conn {
  public:
    explicit Conn(int fd);  // takes a connected, non-blocking descriptor
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Reads up to `n` bytes; 0 means end of stream. Fails with kErrTimeout once the read
    // deadline has passed and with kErrClosed after close().
    base::Result<std::size_t> read(void* buf, std::size_t n);
    // Writes all of `data` (send with MSG_NOSIGNAL), waiting for room until the write deadline.
    // On a failure part of the data may have been sent.
    base::Status writeAll(std::string_view data);
    // Writes every part in order as one stream of bytes, handing the kernel as many parts per
    // system call as it takes (at most kMaxWriteParts), with the same deadline rule as writeAll.
    base::Status writeAllv(std::span<const std::string_view> parts);
    static constexpr std::size_t kMaxWriteParts = 64;
    // Waits until a write would take bytes (or fail at once), with the same deadline rule as
    // writeAll; for a caller that writes without waiting itself.
    base::Status waitWritable();

    // Deadlines are absolute and apply to calls that start after they are set.
    void setReadDeadline(TimePoint t);
    void setWriteDeadline(TimePoint t);
    void setDeadline(TimePoint t);

    base::Status setNoDelay(bool on);
    // Turns keep-alive probes on (after `idle` without traffic, then every `idle`) or off.
    base::Status setKeepAlive(bool on, std::chrono::seconds idle = std::chrono::seconds(15));
    base::Status setReadBuffer(int bytes);
    base::Status setWriteBuffer(int bytes);

    // Half-closes the sending direction: the peer reads end of stream; reading goes on.
    base::Status closeWrite();
    // Shuts the connection down and wakes every waiting call; idempotent, any task.
    void close();
    bool closed() const { return closed_.load(); }

    const std::string& localAddr() const { return local_; }
    const std::string& remoteAddr() const { return remote_; }
    int fd() const { return fd_; }

  private:
    base::Error opError(std::string_view op, base::Error cause) const;

    int fd_;
    int wake_;  // eventfd, readable once close() has run
    std::atomic<bool> closed_{false};
    std::atomic<TimePoint::rep> readDeadline_;
    std::atomic<TimePoint::rep> writeDeadline_;
    std::string local_;
    std::string remote_;
};

// A listening TCP socket.
class Listener {
  public:
    explicit Listener(int fd);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Waits for the next connection (TCP_NODELAY set, like every connection made here), until
    // `deadline` (kErrTimeout) or close() (kErrClosed).
    base::Result<std::unique_ptr<Conn>> accept(TimePoint deadline = kNoDeadline);
    // Stops listening and wakes a waiting accept(); idempotent, any task.
    void close();
    bool closed() const { return closed_.load(); }
    // The bound address, "127.0.0.1:40123" or "[::1]:40123".
    const std::string& addr() const { return addr_; }

  private:
    int fd_;
    int wake_;
    std::atomic<bool> closed_{false};
    std::string addr_;
};

// Listens on "host:port" (port 0: the system chooses). A name is resolved and the first IPv4
// address preferred. Errors read "listen tcp <address>: <cause>".
base::Result<std::unique_ptr<Listener>> listenTCP(std::string_view address, int backlog = 128);

// Connects to "host:port" within `timeout` overall, name lookup included: a literal address at once,
// a name through the resolver; when a name has several addresses each attempt gets a share of the
// time left (at least 2 s) before the next one is tried. `cancelled`, when given, is asked every few
// milliseconds, during the lookup too, and aborts the dial (kErrCancelled). Errors read
// "dial tcp <address>: <cause>", a passed time-out "... i/o timeout" (kErrTimeout).
base::Result<std::unique_ptr<Conn>> dialTCP(std::string_view address, std::chrono::milliseconds timeout,
                                            const std::function<bool()>& cancelled = {});

}  // namespace korvane::platform
