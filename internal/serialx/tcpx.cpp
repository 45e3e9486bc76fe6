#include "internal/serialx/tcpx.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

#include "internal/serialx/fd_io.h"
#include "internal/serialx/resolve.h"

namespace korvane::serialx {
namespace {

using detail::FdIo;
using Clock = std::chrono::steady_clock;

constexpr auto kDefaultDialTimeout = std::chrono::seconds(10);
// When a name has several addresses, each attempt gets a share of the time but at least this.
constexpr auto kMinAttempt = std::chrono::seconds(2);
constexpr std::string_view kConnClosed = "use of closed network connection";
constexpr std::int64_t kNoDeadline = INT64_MIN;

base::Error timeoutError() { return base::Error("i/o timeout", std::string(kTimeout)); }

class SocketConn final : public TcpConn {
  public:
    explicit SocketConn(std::unique_ptr<FdIo> io) : io_(std::move(io)) {}
    ~SocketConn() override { io_->close(); }

    void setReadDeadline(std::optional<Clock::time_point> deadline) override {
        readDeadline_.store(deadline ? deadline->time_since_epoch().count() : kNoDeadline);
    }

    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        auto use = io_->begin(kConnClosed);
        if (!use) return base::fail(use.error());
        if (buf.empty()) return std::size_t{0};
        for (;;) {
            std::optional<Clock::time_point> deadline;
            if (auto d = readDeadline_.load(); d != kNoDeadline)
                deadline = Clock::time_point(Clock::duration(d));
            auto ev = io_->wait(*use, POLLIN, deadline, kConnClosed);
            if (!ev) return base::fail(ev.error());
            if (*ev == 0) return base::fail(timeoutError());
            ssize_t n = ::recv(use->fd(), buf.data(), buf.size(), 0);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0) return base::fail(base::Error("EOF", std::string(kEndOfStream)));
            if (errno == EINTR || errno == EAGAIN) continue;
            return base::fail(base::sysError("read", errno));
        }
    }

    base::Result<std::size_t> write(std::span<const std::uint8_t> data) override {
        auto use = io_->begin(kConnClosed);
        if (!use) return base::fail(use.error());
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(use->fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return base::fail(base::sysError("write", errno));
            auto ev = io_->wait(*use, POLLOUT, std::nullopt, kConnClosed);
            if (!ev) return base::fail(ev.error());
        }
        return done;
    }

    base::Status close() override {
        io_->close();
        return {};
    }

  private:
    std::unique_ptr<FdIo> io_;
    std::atomic<std::int64_t> readDeadline_{kNoDeadline};
};

// The "host:port" split of the address, with IPv6 hosts in square brackets.
base::Status splitAddress(std::string_view address, std::string& host, std::string& port) {
    auto bad = [&](std::string_view why) { return base::failf("address {}: {}", address, why); };
    std::size_t colon;
    if (address.starts_with('[')) {
        auto close = address.find(']');
        if (close == std::string_view::npos) return bad("missing ']' in address");
        if (close + 1 == address.size()) return bad("missing port in address");
        if (address[close + 1] != ':') return bad("unexpected ']' in address");
        host = address.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = address.rfind(':');
        if (colon == std::string_view::npos) return bad("missing port in address");
        host = address.substr(0, colon);
        if (host.find(':') != std::string::npos) return bad("too many colons in address");
        if (host.find_first_of("[]") != std::string::npos) return bad("unexpected '[' in address");
    }
    port = address.substr(colon + 1);
    if (port.empty()) port = "0";
    return {};
}

// An eventfd that the caller's context makes readable when it is done, so that poll() sees it.
class StopFd {
  public:
    StopFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~StopFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    StopFd(const StopFd&) = delete;
    StopFd& operator=(const StopFd&) = delete;
    int fd() const { return fd_; }
    void signal() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(fd_, &one, sizeof one);
    }

  private:
    int fd_;
};

// One connection attempt; returns the connected socket.
base::Result<int> connectOne(const detail::SockAddr& a, Clock::time_point deadline, int stopFd) {
    int fd = ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return base::fail(base::sysError("socket", errno));
    auto failWith = [fd](base::Error e) {
        ::close(fd);
        return base::fail(std::move(e));
    };
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return failWith(base::sysError("connect", errno));
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return failWith(timeoutError());
            pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
            int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
            if (n < 0) {
                if (errno == EINTR) continue;
                return failWith(base::sysError("poll", errno));
            }
            if (n == 0) continue;
            if (fds[1].revents != 0) {
                return failWith(base::Error("operation was canceled", std::string(kCanceled)));
            }
            break;
        }
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
        if (soErr != 0) return failWith(base::sysError("connect", soErr));
    }
    // Small command frames go out at once, as on a serial line.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

base::Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view address, std::chrono::nanoseconds timeout,
                                               const base::ContextPtr& ctx) {
    if (address.empty()) return base::failf("tcp address is required");
    if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultDialTimeout;
    auto dialError = [&](base::Error cause) {
        return base::fail(base::wrap(fmt::format("dial tcp {}", address), std::move(cause)));
    };

    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    std::string host, port;
    if (auto st = splitAddress(address, host, port); !st) return dialError(st.error());

    StopFd stopFd;
    if (stopFd.fd() < 0) return dialError(base::sysError("eventfd", errno));
    base::Context::CallbackId onDone = 0;
    if (ctx) onDone = ctx->onDone([&stopFd] { stopFd.signal(); });
    struct Unregister {
        const base::ContextPtr& ctx;
        base::Context::CallbackId id;
        ~Unregister() {
            if (ctx && id != 0) ctx->removeCallback(id);
        }
    } unregister{ctx, onDone};

    auto addrs = detail::resolveTcp(host, port, deadline, stopFd.fd());
    if (!addrs) return dialError(addrs.error());
    if (addrs->empty()) return dialError(base::errorf("lookup {}: no suitable address found", host));

    std::optional<base::Error> first;
    for (std::size_t i = 0; i < addrs->size(); ++i) {
        auto now = Clock::now();
        if (now >= deadline) {
            if (!first) first = timeoutError();
            break;
        }
        auto remaining = deadline - now;
        auto share = remaining / static_cast<long>(addrs->size() - i);
        if (share < kMinAttempt) share = std::min<Clock::duration>(kMinAttempt, remaining);
        auto fd = connectOne((*addrs)[i], now + share, stopFd.fd());
        if (fd) {
            auto io = FdIo::adopt(*fd);
            if (!io) return dialError(io.error());
            return std::unique_ptr<TcpConn>(std::make_unique<SocketConn>(std::move(*io)));
        }
        if (base::is(fd.error(), kCanceled)) return dialError(fd.error());
        if (!first) first = fd.error();
    }
    return dialError(*first);
}

}  // namespace korvane::serialx
