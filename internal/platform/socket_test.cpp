/*
 * Exercises address splitting and loopback detection with plain tables, and the TCP classes with
 * real connections over the loopback interface. The connection tests start from a helper that
 * listens on a system-chosen port, dials it and accepts, so both ends sit in one process and no
 * fixed port is needed. Blocking calls that must overlap run on a second thread through
 * std::async, and the main thread waits for them with a time limit. Outcomes are told apart by
 * error kind, by errno or by the exact message text, so rewording an error breaks these tests.
 */
#include "internal/platform/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace korvane::platform {
namespace {

using namespace std::chrono_literals;

// An empty err marks a row that must split; otherwise host and port are unused and the whole
// message must match.
TEST(SplitHostPortTest, Table) {
    struct Case {
        std::string in;
        std::string host, port, err;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:8787", "127.0.0.1", "8787", ""},
        {"[::1]:9000", "::1", "9000", ""},
        {"LOCALHOST:9000", "LOCALHOST", "9000", ""},
        {":8787", "", "8787", ""},
        {"127.0.0.1:", "127.0.0.1", "", ""},
        {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
        {"::1:80", "", "", "address ::1:80: too many colons in address"},
        {"[::1]", "", "", "address [::1]: missing port in address"},
        {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
        {"[::1]]:80", "", "", "address [::1]]:80: missing port in address"},
        {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
    };
    for (const auto& c : cases) {
        auto r = splitHostPort(c.in);
        if (c.err.empty()) {
            ASSERT_TRUE(r) << c.in << ": " << r.error().message();
            EXPECT_EQ(r->host, c.host) << c.in;
            EXPECT_EQ(r->port, c.port) << c.in;
            // Joining must restore the input exactly: "[::1]:9000" splits into "::1" and "9000",
            // and the brackets come back because the host holds ':'. A row such as "[host]:80"
            // could not pass here, since brackets around a colon-free host are not restored.
            EXPECT_EQ(joinHostPort(r->host, r->port), c.in);
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().message(), c.err);
        }
    }
}

TEST(LoopbackTest, LiteralAddressesOnly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"0:0:0:0:0:0:0:1", true},
        {"0.0.0.0", false},
        {"192.168.1.10", false},
        {"::", false},
        {"::ffff:10.0.0.1", false},
        {"localhost", false},
        {"", false},
        {"128.0.0.1", false},
    };
    for (const auto& [host, want] : cases) EXPECT_EQ(isLoopbackIP(host), want) << host;
}

// A listener on 127.0.0.1 port 0 and one connection through it, both ends in hand.
struct Pair {
    std::unique_ptr<Listener> ln;
    std::unique_ptr<Conn> client;
    std::unique_ptr<Conn> server;
};

// Dialing before accepting works on one thread because the kernel completes the handshake and
// queues the connection in the listener's backlog. The checks are EXPECT because gtest's ASSERT
// macros need a function returning void; callers therefore assert on p.server themselves.
Pair connectPair() {
    Pair p;
    auto ln = listenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().message();
    p.ln = std::move(*ln);
    auto c = dialTCP(p.ln->addr(), 2000ms);
    EXPECT_TRUE(c) << c.error().message();
    p.client = std::move(*c);
    auto s = p.ln->accept(Clock::now() + 2s);
    EXPECT_TRUE(s) << s.error().message();
    p.server = std::move(*s);
    return p;
}

// Does a single read of at most 256 bytes and folds the three outcomes into one string: the data,
// "" for end of stream, or "ERR " and the message.
std::string readSome(Conn& c) {
    char buf[256];
    auto n = c.read(buf, sizeof buf);
    if (!n) return "ERR " + n.error().message();
    return std::string(buf, *n);
}

TEST(SocketIntegration, ListenReportsChosenPortAndAddresses) {
    auto p = connectPair();
    ASSERT_TRUE(p.server);
    EXPECT_NE(p.ln->addr(), "127.0.0.1:0");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(p.ln->addr().rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(p.client->remoteAddr(), p.ln->addr());
    EXPECT_EQ(p.server->localAddr(), p.ln->addr());
    EXPECT_EQ(p.server->remoteAddr(), p.client->localAddr());

    int v = 0;
    socklen_t len = sizeof v;
    ASSERT_EQ(getsockopt(p.client->fd(), IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
    EXPECT_EQ(v, 1);
    // Seven seconds differs from the default of 15, so reading back 7 proves that the argument
    // reached the socket.
    ASSERT_TRUE(p.client->setKeepAlive(true, 7s));
    ASSERT_EQ(getsockopt(p.client->fd(), IPPROTO_TCP, TCP_KEEPIDLE, &v, &len), 0);
    EXPECT_EQ(v, 7);

    // Hosts without IPv6 on the loopback interface cannot take part in this last check.
    auto ln6 = listenTCP("[::1]:0");
    // Only these two errno values end the test early; another failure to listen on ::1 still fails
    // it below.
    int err = ln6 ? 0 : base::errnoOf(ln6.error());
    if (err == EADDRNOTAVAIL || err == EAFNOSUPPORT) return;
    ASSERT_TRUE(ln6) << ln6.error().message();
    EXPECT_EQ((*ln6)->addr().rfind("[::1]:", 0), 0u);
}

TEST(SocketIntegration, ReadDeadlineIsNotEndOfStream) {
    auto p = connectPair();
    ASSERT_TRUE(p.server);

    // Nothing has been sent yet, so the deadline is the only thing that can end this read.
    p.server->setReadDeadline(Clock::now() + 30ms);
    char buf[16];
    auto r = p.server->read(buf, sizeof buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), kErrTimeout)) << r.error().message();
    EXPECT_NE(r.error().message().find("i/o timeout"), std::string::npos);

    // The connection survives a passed deadline.
    p.server->setReadDeadline(kNoDeadline);
    ASSERT_TRUE(p.client->writeAll("hello"));
    EXPECT_EQ(readSome(*p.server), "hello");

    // The peer's half-close reads as end of stream: 0 bytes, no error.
    ASSERT_TRUE(p.client->closeWrite());
    auto eof = p.server->read(buf, sizeof buf);
    ASSERT_TRUE(eof) << eof.error().message();
    EXPECT_EQ(*eof, 0u);
    // ... while the other direction still works.
    ASSERT_TRUE(p.server->writeAll("back"));
    EXPECT_EQ(readSome(*p.client), "back");
}

TEST(SocketIntegration, CloseFromAnotherTaskWakesReaderAndAccept) {
    auto p = connectPair();
    ASSERT_TRUE(p.server);

    // launch::async forces a real thread; a deferred task would not start until get(). Both
    // futures are declared after p, so they are destroyed first, and their destructors wait for
    // the tasks that still refer to p.
    auto reader = std::async(std::launch::async, [&] { return readSome(*p.server); });
    auto acceptor = std::async(std::launch::async, [&] {
        auto c = p.ln->accept();
        return c ? std::string("accepted") : c.error().message();
    });
    // Time to block first; a call that starts after the close fails the same way, so a slow
    // machine tests the wake-up less often but never fails.
    std::this_thread::sleep_for(30ms);
    p.server->close();
    p.ln->close();
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    ASSERT_EQ(acceptor.wait_for(2s), std::future_status::ready);
    EXPECT_NE(reader.get().find("use of closed network connection"), std::string::npos);
    EXPECT_NE(acceptor.get().find("use of closed network connection"), std::string::npos);
    // The peer sees the connection end.
    EXPECT_EQ(readSome(*p.client), "");
    // Later calls fail at once, and close() is idempotent.
    p.server->close();
    EXPECT_FALSE(p.server->writeAll("x"));
}

// Asks for 4096-byte buffers on both sides and then writes 1 MiB, far more than they can absorb,
// so writeAll has to wait for room that never comes. The 2 s bound is loose for slow machines but
// still shows that the 100 ms deadline ended the call.
TEST(SocketIntegration, WriteDeadlineWhenPeerNeverReads) {
    auto p = connectPair();
    ASSERT_TRUE(p.server);
    ASSERT_TRUE(p.server->setWriteBuffer(4096));
    ASSERT_TRUE(p.client->setReadBuffer(4096));

    p.server->setWriteDeadline(Clock::now() + 100ms);
    std::string chunk(1 << 20, 'x');
    auto start = Clock::now();
    auto st = p.server->writeAll(chunk);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::is(st.error(), kErrTimeout)) << st.error().message();
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST(SocketIntegration, WriteAllvSendsEveryPartInOrder) {
    auto p = connectPair();
    ASSERT_TRUE(p.server);
    // More parts than one system call takes, empty ones among them, and more bytes than the
    // small socket buffers hold, so that calls end part-way through a part.
    ASSERT_TRUE(p.server->setWriteBuffer(4096));
    std::vector<std::string> texts;
    std::string want;
    // With kMaxWriteParts at 64 this makes 197 parts, and the empty one added after the loop makes
    // 198, so at least four system calls are needed. Every seventh part is empty (i = 3, 10, ...),
    // and the longest, at i = 196, has 100 + 196 * 37 = 7352 bytes. Neighbouring parts use
    // different letters, so a swap or a repeat shows up in the result.
    for (int i = 0; i < 3 * static_cast<int>(Conn::kMaxWriteParts) + 5; ++i) {
        texts.push_back(i % 7 == 3 ? std::string()
                                   : std::string(100 + i * 37, static_cast<char>('a' + i % 26)));
        want += texts.back();
    }
    texts.emplace_back();
    // The views point into the strings of texts, so they are made only after the last element is
    // added; growing the vector later could move the strings and leave the views dangling.
    std::vector<std::string_view> parts(texts.begin(), texts.end());
    // Has to drain the client while writeAllv runs, otherwise the writer would fill the buffers
    // and wait until its deadline. It stops by byte count because the server stays open and no end
    // of stream arrives.
    auto reader = std::async(std::launch::async, [&] {
        std::string got;
        char buf[8192];
        while (got.size() < want.size()) {
            auto n = p.client->read(buf, sizeof buf);
            if (!n || *n == 0) break;
            got.append(buf, *n);
        }
        return got;
    });
    p.server->setWriteDeadline(Clock::now() + 5s);
    ASSERT_TRUE(p.server->writeAllv(parts));
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    // A plain comparison keeps a mismatch from printing both strings, which are over 600,000 bytes
    // long.
    EXPECT_TRUE(reader.get() == want);
    // An empty list of parts counts as success.
    EXPECT_TRUE(p.server->writeAllv({}));
}

TEST(SocketIntegration, WriteToClosedPeerFailsWithoutSignal) {
    auto p = connectPair();
    ASSERT_TRUE(p.server);
    p.client.reset();  // the peer goes away without reading
    std::string chunk(64 * 1024, 'y');
    base::Status st;
    // The first writes may succeed, because the kernel accepts bytes before it learns that the
    // peer is gone. The loop therefore repeats up to 100 times and stops at the first failure; it
    // relies on a default-constructed Status meaning success.
    for (int i = 0; i < 100 && st; ++i) st = p.server->writeAll(chunk);
    ASSERT_FALSE(st);  // still alive: MSG_NOSIGNAL kept SIGPIPE away
    EXPECT_NE(base::errnoOf(st.error()), 0);
}

TEST(SocketIntegration, DialFailures) {
    // A port nobody listens on: take one from a listener and close it.
    std::string addr;
    {
        // The listener lives only in this inner block, so its port is free again when the dial
        // below uses the copied address.
        auto ln = listenTCP("127.0.0.1:0");
        ASSERT_TRUE(ln);
        addr = (*ln)->addr();
    }
    auto refused = dialTCP(addr, 1000ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "dial tcp " + addr + ": connect: Connection refused");
    EXPECT_FALSE(base::is(refused.error(), kErrTimeout));

    auto noPort = dialTCP("127.0.0.1", 1000ms);
    ASSERT_FALSE(noPort);
    // No address follows "dial tcp" here, as the splitting error already names it.
    EXPECT_EQ(noPort.error().message(), "dial tcp: address 127.0.0.1: missing port in address");

    // A listener whose backlog is full and never accepts leaves later SYNs unanswered.
    auto ln = listenTCP("127.0.0.1:0", 0);
    ASSERT_TRUE(ln);
    // Keeps successful connections open while the loop fills the backlog.
    std::vector<std::unique_ptr<Conn>> held;
    base::Error timedOut;
    bool sawTimeout = false;
    // How many dials get through before the backlog is full is up to the kernel, so up to eight
    // are tried and the first timeout ends the loop.
    for (int i = 0; i < 8 && !sawTimeout; ++i) {
        auto c = dialTCP((*ln)->addr(), 100ms);
        if (c) {
            held.push_back(std::move(*c));
        } else {
            sawTimeout = base::is(c.error(), kErrTimeout);
            timedOut = c.error();
        }
    }
    ASSERT_TRUE(sawTimeout);
    EXPECT_EQ(timedOut.message(), "dial tcp " + (*ln)->addr() + ": i/o timeout");

    // The same stuck dial, cancelled from outside.
    std::atomic<bool> stop{false};
    // The 10 s limit is well beyond the 2 s wait below, so a dial that ends in time was ended by
    // the stop flag and not by its own timeout.
    auto dialer = std::async(std::launch::async,
                             [&] { return dialTCP((*ln)->addr(), 10s, [&] { return stop.load(); }); });
    std::this_thread::sleep_for(50ms);  // under way first; a stop seen at once ends it the same way
    stop = true;
    ASSERT_EQ(dialer.wait_for(2s), std::future_status::ready);
    auto cancelled = dialer.get();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(base::is(cancelled.error(), kErrCancelled)) << cancelled.error().message();
}

TEST(SocketIntegration, ListenErrors) {
    auto busy = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(busy);
    // busy is still listening, so its exact address cannot be bound a second time.
    auto again = listenTCP((*busy)->addr());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "listen tcp " + (*busy)->addr() + ": bind: Address already in use");
    // Ports end at 65535, so this is rejected as a bad number, with no "bind:" in the message.
    auto badPort = listenTCP("127.0.0.1:70000");
    ASSERT_FALSE(badPort);
    EXPECT_EQ(badPort.error().message(), "listen tcp 127.0.0.1:70000: invalid port \"70000\"");
}

}  // namespace
}  // namespace korvane::platform
