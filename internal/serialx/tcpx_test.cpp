/*
 * Exercises DialTCP and the connection it returns over loopback sockets, apart from the malformed
 * addresses, which are refused before any socket is needed. The integration tests dial a local
 * listening socket, then accept the other end as a plain descriptor, so that each side can be
 * driven and closed separately. Dialling before accepting works in a single thread because the
 * kernel completes the handshake into the listen queue. Error kinds are checked with base::is()
 * and texts in full or by suffix, so a change of wording in the platform layer shows up here.
 */
#include "internal/serialx/tcpx.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace korvane::serialx {
namespace {

using namespace std::chrono_literals;

// The empty address is refused before splitHostPort() runs, so its message has no "dial tcp"
// prefix. The other three carry the prefix that DialTCP wraps around the platform's error.
TEST(DialTcpTest, RefusesMalformedAddresses) {
    struct Case {
        std::string address;
        std::string want;
    };
    const Case cases[] = {
        {"", "tcp address is required"},
        {"receiver.local", "dial tcp receiver.local: address receiver.local: missing port in address"},
        {"::1:2101", "dial tcp ::1:2101: address ::1:2101: too many colons in address"},
        {"[::1:2101", "dial tcp [::1:2101: address [::1:2101: missing ']' in address"},
    };
    for (const auto& c : cases) {
        auto conn = DialTCP(c.address, 1s);
        ASSERT_FALSE(conn) << c.address;
        EXPECT_EQ(conn.error().message(), c.want);
    }
}

// A listening socket on 127.0.0.1 with an ephemeral port.
class Listener {
  public:
    explicit Listener(int backlog = 8) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed sin_port asks bind() for any free port; getsockname() below reads back the
        // one chosen.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, backlog), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    // Blocks until a connection is queued. The caller owns the returned descriptor and has to
    // close it.
    int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 that nobody listens on.
int closedPort() {
    // Binding without listening is enough to have the kernel pick a free port; after the close a
    // connect to it is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A view of the characters of `s`, not a copy, so they must outlive the span. The string literal
// passed here does.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(DialTcpIntegrationTest, ConnectsExchangesBytesAndSeesTheEndOfStream) {
    Listener listener;
    // By name too, which goes through the resolver rather than the literal-address path.
    for (std::string host : {"127.0.0.1", "localhost"}) {
        auto conn = DialTCP(host + ":" + std::to_string(listener.port()), 2s);
        ASSERT_TRUE(conn) << conn.error().message();
        int peer = listener.accept();
        ASSERT_GE(peer, 0);

        ASSERT_TRUE((*conn)->write(bytes("$PQTMVER*58\r\n")));
        char in[64];
        // 13 is "$PQTMVER" (8) plus "*58" (3) plus CR and LF.
        ASSERT_EQ(::read(peer, in, sizeof in), 13);
        // The length is given explicitly because the second byte is NUL, where a string function
        // would stop.
        ASSERT_EQ(::write(peer, "\xD3\x00\x13", 3), 3);
        std::uint8_t buf[64];
        auto n = (*conn)->read(buf);
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(*n, 3u);

        ::close(peer);
        // The peer has read everything sent to it, so its close arrives as an orderly end of
        // stream rather than a reset. The socket then reads 0, which the link turns into
        // kEndOfStream.
        auto end = (*conn)->read(buf);
        ASSERT_FALSE(end);
        EXPECT_TRUE(base::is(end.error(), kEndOfStream)) << end.error().message();
        EXPECT_TRUE((*conn)->close());
    }
}

TEST(DialTcpIntegrationTest, ReadDeadlineIsToldApartFromData) {
    Listener listener;
    auto conn = DialTCP("127.0.0.1:" + std::to_string(listener.port()), 2s);
    ASSERT_TRUE(conn) << conn.error().message();
    int peer = listener.accept();
    ASSERT_GE(peer, 0);

    std::uint8_t buf[16];
    (*conn)->setReadDeadline(std::chrono::steady_clock::now() + 30ms);
    // Nothing has been sent yet, so only the deadline can end this read.
    auto timedOut = (*conn)->read(buf);
    ASSERT_FALSE(timedOut);
    EXPECT_TRUE(base::is(timedOut.error(), kTimeout));
    EXPECT_TRUE(timedOut.error().message().ends_with(": i/o timeout")) << timedOut.error().message();

    (*conn)->setReadDeadline(std::nullopt);
    // The byte arrives 40 ms from now, while the old deadline has already passed: the read below
    // succeeds only if nullopt really cleared it.
    std::thread later([peer] {
        std::this_thread::sleep_for(40ms);
        EXPECT_EQ(::write(peer, "x", 1), 1);
    });
    auto n = (*conn)->read(buf);
    // Joined before the assertion, since a failing ASSERT returns from the test and destroying a
    // joinable std::thread terminates the program.
    later.join();
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 1u);

    // Closing from another task wakes a blocked read.
    base::Result<std::size_t> last = 0;
    // `last` is written by this thread and looked at only after join(), so it needs no lock.
    std::thread reader([&] { last = (*conn)->read(buf); });
    std::this_thread::sleep_for(20ms);  // blocked first; a read after the close fails the same way
    EXPECT_TRUE((*conn)->close());
    reader.join();
    ASSERT_FALSE(last);
    EXPECT_TRUE(base::is(last.error(), kClosed));
    ::close(peer);
}

TEST(DialTcpIntegrationTest, RefusedPortNamesTheAddress) {
    const std::string address = "127.0.0.1:" + std::to_string(closedPort());
    auto conn = DialTCP(address, 2s);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), "dial tcp " + address + ": connect: Connection refused");
    // The errno must survive the wrapping, so that callers can tell a refusal apart without
    // parsing the text.
    EXPECT_EQ(base::errnoOf(conn.error()), ECONNREFUSED);
}

// Fills the accept queue of a listener that never accepts, so that the next connection attempt
// stays unanswered. Returns the sockets (to be closed) or an empty list when the system answers
// anyway, as some network stacks do.
std::vector<int> fillBacklog(const Listener& listener) {
    std::vector<int> fds;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(listener.port()));
    for (int i = 0; i < 64; ++i) {
        // Non-blocking, so that connect() returns at once and poll() decides whether the attempt
        // was answered.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // Stored before the outcome is known: the hanging socket belongs to the returned list too
        // and must stay open with the rest to keep the queue full.
        fds.push_back(fd);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 200) == 0) return fds;  // this one hangs: the queue is full
    }
    // All 64 attempts were answered, so the queue cannot be filled here; the empty list makes the
    // test skip itself.
    for (int fd : fds) ::close(fd);
    return {};
}

TEST(DialTcpIntegrationTest, UnansweredConnectTimesOutOrIsCanceled) {
    // The smallest backlog, so that few connections fill the queue.
    Listener listener(0);
    auto held = fillBacklog(listener);
    if (held.empty()) GTEST_SKIP() << "this network stack accepts past a full backlog";
    const std::string address = "127.0.0.1:" + std::to_string(listener.port());

    auto conn = DialTCP(address, 100ms);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), "dial tcp " + address + ": i/o timeout");
    EXPECT_TRUE(base::is(conn.error(), kTimeout));

    auto [ctx, cancel] = base::withCancel(base::background());
    std::thread canceller([cancel] {
        std::this_thread::sleep_for(50ms);  // dialling first; a dial already cancelled ends the same way
        cancel();
    });
    // The 30 s limit is far beyond the 50 ms of the canceller, so the dial has to end through the
    // context and not through its own time-out.
    auto canceled = DialTCP(address, 30s, ctx);
    canceller.join();
    ASSERT_FALSE(canceled);
    EXPECT_TRUE(base::is(canceled.error(), kCanceled)) << canceled.error().message();
    EXPECT_EQ(canceled.error().message(), "dial tcp " + address + ": operation was canceled");
    // Closed only now, because both dials above depend on the queue staying full.
    for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace korvane::serialx
