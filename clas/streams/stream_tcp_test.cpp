/*
 * Exercises TCP path splitting, the pending-byte ring, and server and client streams against real
 * loopback sockets. The streams do their accepting, connecting and sending inside strread and
 * strwrite, so tests keep calling these, often with zero bytes, until the wanted state shows. The
 * fixture holds one stream, its peers and, for client tests, a listener. Idle and reconnect waits
 * are passed by moving the clock with advance_ms, while socket events are awaited with eventually
 * or poll. The tests with slow peers shrink buffers or cap each send, then compare the bytes
 * received with those counted as written.
 */
#include "clas/streams/stream_tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "clas/streams/stream.h"
#include "clas/streams/stream_test_fixture.h"

namespace korvane::clas {
namespace {

using namespace stream_test;

// The last at sign ends the credentials and the first colon inside them ends the user, so
// "u:p@ss@host:2101/MP" gives user "u", password "p@ss" and address "host". After the first slash,
// a further slash belongs to the mount point ("a/b"), while a colon starts the last part ("MP" and
// "STR;x").
TEST(TcpPath, SplitsAtTheLastAtAndTheFirstSlash) {
    struct Case {
        const char* path;
        const char* addr;
        const char* port;
        const char* user;
        const char* passwd;
        const char* mntpnt;
        const char* str;
    } cases[] = {
        {"127.0.0.1:2101", "127.0.0.1", "2101", "", "", "", ""},
        {"host", "host", "", "", "", "", ""},
        {"u:p@host:80/MP:STR;x", "host", "80", "u", "p", "MP", "STR;x"},
        {"user@host:2101/MP", "host", "2101", "user", "", "MP", ""},
        {"u:p@ss@host:2101/MP", "host", "2101", "u", "p@ss", "MP", ""},
        {"u:a:b@host/", "host", "", "u", "a:b", "", ""},
        {":2101", "", "2101", "", "", "", ""},
        {"host:21/a/b", "host", "21", "", "", "a/b", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The arrays start uninitialised, so a part missing from the path passes only if the call
        // writes an empty string for it.
        char addr[256], port[256], user[256], passwd[256], mntpnt[256], str[256];
        decodetcpepath(c.path, addr, port, user, passwd, mntpnt, str);
        EXPECT_STREQ(addr, c.addr);
        EXPECT_STREQ(port, c.port);
        EXPECT_STREQ(user, c.user);
        EXPECT_STREQ(passwd, c.passwd);
        EXPECT_STREQ(mntpnt, c.mntpnt);
        EXPECT_STREQ(str, c.str);
    }
}

// The held bytes, oldest first, as one string.
std::string held(const PendingBytes& p) {
    // A ring wraps at most once, so two spans cover whatever is held. When it is empty the loop
    // does not run and parts stays unread.
    iovec parts[2];
    std::string out;
    for (int i = 0, n = p.spans(parts); i < n; i++)
        out.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
    return out;
}

// With 8 bytes of storage, dropping "abc" leaves "de" at positions 3 and 4. The next five bytes
// fill positions 5 to 7 and then 0 and 1, so the spans are "defgh" and "ij".
TEST(PendingBytes, KeepsOrderAcrossTheWrapAndWhenGrown) {
    auto bytes = [](const char* s) { return reinterpret_cast<const uint8_t*>(s); };
    PendingBytes p;
    p.reserve(8);
    p.append(bytes("abcde"), 5);
    p.consume(3);
    p.append(bytes("fghij"), 5);  // runs over the end of the storage
    iovec parts[2];
    EXPECT_EQ(p.spans(parts), 2);
    EXPECT_EQ(held(p), "defghij");
    p.reserve(16);  // grown while wrapped
    EXPECT_EQ(p.spans(parts), 1);
    EXPECT_EQ(held(p), "defghij");
    // Ten bytes are now held; consuming seven removes exactly "defghij", so the boundary between
    // old and newly appended bytes must have survived the growth.
    p.append(bytes("klm"), 3);
    p.consume(7);
    EXPECT_EQ(held(p), "klm");
    p.consume(3);
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(p.spans(parts), 0);

    // The move hands over the storage together with its capacity, which is why the append below
    // needs no new reserve. The source is read afterwards on purpose: the move assignment sets its
    // counters to zero, so it must report empty.
    PendingBytes moved = std::move(p);
    moved.append(bytes("xy"), 2);
    EXPECT_EQ(held(moved), "xy");
    EXPECT_TRUE(p.empty());
}

// The connect blocks only until the kernel has finished the handshake, which can happen before the
// server calls accept. Success therefore does not mean that the server has a slot for this peer.
// The caller owns the returned socket; on failure it is closed here and -1 is returned.
int connect_to(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Reads exactly n bytes (or what comes within two seconds).
std::string read_n(int sock, size_t n) {
    std::string got;
    char buf[65536];
    while (got.size() < n) {
        pollfd p{sock, POLLIN, 2000};
        // The timeout starts again at each wait, so it limits the silence between pieces, not the
        // whole read. A closed or failed connection also ends the loop, and what came before it is
        // still returned.
        if (poll(&p, 1, 2000) <= 0) break;
        // Asking for no more than the missing bytes leaves anything beyond n in the socket for the
        // next call.
        ssize_t r = recv(sock, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

// Lingering with a zero timeout makes close drop the connection with a reset instead of the normal
// ending, so the other side meets an error rather than an orderly end of data.
void reset_close(int sock) {
    linger l{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(sock);
}

// Owns every descriptor in peers_ and closes those still open at the end. A test that closes a
// peer itself must set its entry to -1; otherwise TearDown would close the same number twice, and
// by then it could belong to another socket.
class TcpIntegration : public StreamFixture {
  protected:
    void SetUp() override {
        StreamFixture::SetUp();
        strinit(&stream_);
    }
    void TearDown() override {
        strclose(&stream_);
        for (int s : peers_)
            if (s >= 0) close(s);
        if (listen_ >= 0) close(listen_);
        StreamFixture::TearDown();
    }
    int open_server(const char* path = "127.0.0.1:0") {
        EXPECT_EQ(stropen(&stream_, STR_TCPSVR, STR_MODE_RW, path), 1) << stream_.message;
        // The default path asks for port 0, which lets the kernel choose a free one. Peers need
        // the port really bound, so it is read back from the server's endpoint.
        return static_cast<tcp_server_t*>(stream_.port)->svr.port;
    }
    tcp_server_t* server() { return static_cast<tcp_server_t*>(stream_.port); }
    // Connects a peer and waits until the server has taken it.
    int add_peer(int port, int want_clients) {
        int s = connect_to(port);
        peers_.push_back(s);
        EXPECT_TRUE(eventually([&] {
            // A zero-length read gives the server a chance to accept without taking data that the
            // test wants to check later.
            uint8_t b[16];
            strread(&stream_, b, 0);
            return clients() == want_clients;
        }));
        return s;
    }
    int clients() {
        int n = 0;
        for (auto& c : server()->cli) n += c.state == 2;
        return n;
    }
    // A loopback listener for client tests; a receive buffer of rcvbuf bytes (0: the system's)
    // for the connections it accepts.
    int listen_port(int rcvbuf = 0) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Accepted sockets inherit this size from the listener. It is set before listen so that it
        // already holds when a connection is set up.
        if (rcvbuf > 0) setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_, 5);
        // The port in the address was left at 0, so bind picked one; getsockname is what tells the
        // tests which.
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    // Opens a TCP client stream with 4096-byte socket buffers and a 1 s reconnect wait to a
    // loopback listener (rcvbuf as for listen_port) and returns the peer it accepted.
    int open_client(int rcvbuf = 0) {
        // In order: idle limit, reconnect wait and rate window in milliseconds, buffer size in
        // bytes, and swap margin. The buffer of 4096 is the smallest strsetopt accepts.
        int opt[8] = {10000, 1000, 1000, 4096, 30, 0, 0, 0};
        strsetopt(opt);
        std::string path = "127.0.0.1:" + std::to_string(listen_port(rcvbuf));
        EXPECT_EQ(stropen(&stream_, STR_TCPCLI, STR_MODE_RW, path.c_str()), 1);
        EXPECT_TRUE(write_until_connected());
        return accept_peer();
    }
    bool write_until_connected() {
        uint8_t none = 0;
        return eventually([&] {
            strwrite(&stream_, &none, 0);
            // State 2 is connected and 3 is connected with recent traffic, so both count. The
            // connect does not block, and each empty write moves it one step on.
            return strstat(&stream_, nullptr) >= 2;
        });
    }
    int accept_peer() {
        // The listener is a blocking socket, so accept is called only once a connection is
        // waiting. After two seconds without one the result is -1 and nothing is added to peers_.
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return -1;
        int s = accept(listen_, nullptr, nullptr);
        peers_.push_back(s);
        return s;
    }
    stream_ctl_t stream_;
    std::vector<int> peers_;
    int listen_ = -1;
};

TEST_F(TcpIntegration, ServerBindsLoopbackAndTakesAtMost32Clients) {
    // An empty address must bind to loopback, not to all interfaces. The stored address is in
    // network byte order, hence the conversion before comparing.
    int port = open_server(":0");
    EXPECT_EQ(ntohl(server()->svr.addr.sin_addr.s_addr), INADDR_LOOPBACK);
    char msg[1024];
    EXPECT_EQ(strstat(&stream_, msg), 1);
    for (int i = 1; i <= kMaxTcpClients; i++) add_peer(port, i);
    EXPECT_STREQ(stream_.message, "32 clients");
    int extra = connect_to(port);  // the kernel queues it; the server must not take it
    peers_.push_back(extra);
    uint8_t b[4];
    // Each read is another chance to accept the queued connection, so a full server is shown to
    // refuse it repeatedly, not just once.
    for (int i = 0; i < 20; i++) strread(&stream_, b, sizeof b);
    EXPECT_EQ(clients(), kMaxTcpClients);

    // One leaves: its slot is freed, the rest move down, and the waiting one gets in.
    close(peers_[3]);
    peers_[3] = -1;
    EXPECT_TRUE(eventually([&] {
        strread(&stream_, b, sizeof b);
        return clients() == kMaxTcpClients && server()->cli[31].port != 0;
    }));
}

TEST_F(TcpIntegration, ServerReadsOnlyTheFirstClient) {
    int port = open_server();
    int first = add_peer(port, 1);
    int second = add_peer(port, 2);
    // The second client sends first, so its bytes are already waiting when the server reads. They
    // must stay in its socket while slot 0 is occupied by the other client.
    ASSERT_EQ(send(second, "BBBB", 4, 0), 4);
    ASSERT_EQ(send(first, "AA", 2, 0), 2);
    std::string got;
    uint8_t b[64];
    EXPECT_TRUE(eventually([&] {
        int n = strread(&stream_, b, sizeof b);
        // A negative count would become a huge size_t, so it is raised to 0 before the append.
        got.append(reinterpret_cast<char*>(b), static_cast<size_t>(std::max(n, 0)));
        return got.size() >= 2;
    }));
    EXPECT_EQ(got, "AA");
    for (int i = 0; i < 10; i++) EXPECT_EQ(strread(&stream_, b, sizeof b), 0);

    // The first leaves: the second moves to slot 0 and is read from then on.
    close(first);
    peers_[0] = -1;
    got.clear();
    EXPECT_TRUE(eventually([&] {
        int n = strread(&stream_, b, sizeof b);
        got.append(reinterpret_cast<char*>(b), static_cast<size_t>(std::max(n, 0)));
        return got.size() >= 4;
    }));
    EXPECT_EQ(got, "BBBB");
    EXPECT_EQ(clients(), 1);

    // Its last words before closing are read, then its slot is freed.
    ASSERT_EQ(send(second, "bye", 3, 0), 3);
    close(second);
    peers_[1] = -1;
    got.clear();
    // Waits for the slot to empty rather than for three bytes, so the same loop has to see both
    // the data and the close that follows it.
    EXPECT_TRUE(eventually([&] {
        int n = strread(&stream_, b, sizeof b);
        got.append(reinterpret_cast<char*>(b), static_cast<size_t>(std::max(n, 0)));
        return clients() == 0;
    }));
    EXPECT_EQ(got, "bye");
    EXPECT_EQ(strstat(&stream_, nullptr), 1);
}

TEST_F(TcpIntegration, OneFailingClientDoesNotStopTheOthers) {
    int port = open_server();
    int a = add_peer(port, 1);
    int b = add_peer(port, 2);
    int c = add_peer(port, 3);
    reset_close(b);
    peers_[1] = -1;
    const uint8_t block[] = "block-1";
    // This one write meets the reset connection between two healthy ones. It must still report all
    // 7 bytes, reach the clients on both sides and remove the failed one in the same call.
    EXPECT_EQ(strwrite(&stream_, block, 7), 7);
    EXPECT_EQ(read_n(a, 7), "block-1");
    EXPECT_EQ(read_n(c, 7), "block-1");
    EXPECT_EQ(clients(), 2);
    EXPECT_STREQ(stream_.message, "2 clients");
    (void)c;
}

TEST_F(TcpIntegration, ASlowClientGetsWholeBlocksLaterAndAStalledOneIsDropped) {
    int opt[8] = {10000, 10000, 1000, 4096, 30, 0, 0, 0};
    strsetopt(opt);
    int port = open_server();
    int fast = add_peer(port, 1);
    int slow = add_peer(port, 2);
    // The small receive buffer makes the kernel stop taking data early, so the server has to start
    // holding bytes after fewer blocks.
    int rcv = 1024;
    setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    // Blocks numbered in every byte, so that a lost or split block shows.
    std::string sent_fast, got_fast;
    int blocks = 0;
    std::vector<uint8_t> block(1000);
    // Fill until the slow client's socket and pending bytes are over the limit.
    while (clients() == 2 && blocks < 2000) {
        std::fill(block.begin(), block.end(), static_cast<uint8_t>('a' + blocks % 26));
        ASSERT_EQ(strwrite(&stream_, block.data(), 1000), 1000);
        sent_fast.append(block.begin(), block.end());
        // Draining the fast client in each round keeps it from falling behind as well, so the drop
        // can only hit the slow one.
        got_fast += read_n(fast, 1000);
        blocks++;
    }
    EXPECT_EQ(clients(), 1);
    EXPECT_EQ(got_fast, sent_fast);
    // What the dropped client did receive is a run of whole blocks.
    std::string got_slow = read_n(slow, sent_fast.size());
    // The read asked for everything the fast client got, more than the dropped one can have, so it
    // ended with the connection or the timeout. An empty result would let the two checks below
    // pass without proving anything.
    ASSERT_FALSE(got_slow.empty());
    EXPECT_EQ(got_slow.size() % 1000, 0u);
    EXPECT_EQ(got_slow, sent_fast.substr(0, got_slow.size()));

    // A client that reads late but within the limit gets everything.
    int late = add_peer(port, 2);
    setsockopt(late, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    std::string sent;
    for (int i = 0; i < 6; i++) {
        std::fill(block.begin(), block.end(), static_cast<uint8_t>('A' + i));
        ASSERT_EQ(strwrite(&stream_, block.data(), 1000), 1000);
        sent.append(block.begin(), block.end());
        read_n(fast, 1000);
    }
    std::string got;
    EXPECT_TRUE(eventually([&] {
        // An empty write adds no data but sends held bytes first, so it drains the backlog while
        // the client reads.
        strwrite(&stream_, block.data(), 0);
        char buf[8192];
        ssize_t r = recv(late, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) got.append(buf, static_cast<size_t>(r));
        return got.size() >= sent.size();
    }));
    EXPECT_EQ(got, sent);
}

TEST_F(TcpIntegration, AClientThatLagsAndCatchesUpGetsEveryByteInOrder) {
    int opt[8] = {10000, 10000, 1000, 4096, 30, 0, 0, 0};
    strsetopt(opt);
    int port = open_server();
    int lagging = add_peer(port, 1);
    // Each round writes 700-byte blocks, unread, until the socket buffers are full and the server
    // holds back at least 2000 bytes for the client; then the client reads, and the next blocks
    // go out in one send with the held bytes before them.
    std::string sent, got;
    std::vector<uint8_t> block(700);
    auto write_block = [&] {
        // The value depends on the position in the whole stream, not in the block: byte 0 of the
        // first block is 0, and of the second 700 * 7 % 251 = 131. The pattern repeats every 251
        // bytes, which does not divide 700, so a lost or swapped block changes what follows.
        for (size_t i = 0; i < block.size(); i++)
            block[i] = static_cast<uint8_t>((sent.size() + i) * 7 % 251);
        sent.append(block.begin(), block.end());
        return strwrite(&stream_, block.data(), static_cast<int>(block.size()));
    };
    for (int round = 0; round < 40; round++) {
        // A write adds at most 700 held bytes, so the loop ends with 2000 to 2699. The limit of
        // 1000 writes keeps the test from running on if the client never falls behind.
        for (int b = 0; server()->cli[0].pending.size() < 2000; b++) {
            ASSERT_LT(b, 1000);
            ASSERT_EQ(write_block(), 700);
        }
        // While it reads, two more blocks go out behind the held bytes, then only those.
        int more = 2;
        ASSERT_TRUE(eventually([&] {
            char buf[65536];
            ssize_t r;
            while ((r = recv(lagging, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                got.append(buf, static_cast<size_t>(r));
            if (more > 0) {
                more--;
                EXPECT_EQ(write_block(), 700);
            } else {
                strwrite(&stream_, block.data(), 0);
            }
            return more == 0 && got.size() == sent.size();
        })) << "round "
            << round << ": " << got.size() << " of " << sent.size() << " bytes";
    }
    EXPECT_EQ(clients(), 1);
    // Compared as a plain condition, so that a mismatch does not print two very long strings.
    EXPECT_TRUE(got == sent);
}

TEST_F(TcpIntegration, ClientTimesOutWhenIdleAndReconnectsAfterTheWait) {
    int port = listen_port();
    std::string path = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(stropen(&stream_, STR_TCPCLI, STR_MODE_RW, path.c_str()), 1);
    // An idle limit of 1000 ms and a reconnect wait of 3000 ms, for this stream only.
    strsettimeout(&stream_, 1000, 3000);
    uint8_t b[16];
    EXPECT_TRUE(eventually([&] {
        strread(&stream_, b, sizeof b);
        return strstat(&stream_, nullptr) >= 2;
    }));
    int peer = accept_peer();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(send(peer, "xyz", 3, 0), 3);
    EXPECT_TRUE(eventually([&] { return strread(&stream_, b, sizeof b) == 3; }));

    advance_ms(1001);
    EXPECT_EQ(strread(&stream_, b, sizeof b), 0);
    char msg[1024];
    EXPECT_EQ(strstat(&stream_, msg), 0);
    EXPECT_STREQ(msg, "timeout");
    // The old connection is gone; no new one before the reconnect wait.
    EXPECT_EQ(read_n(peer, 1), "");
    advance_ms(2900);
    for (int i = 0; i < 20; i++) strread(&stream_, b, sizeof b);
    // A waiting connection makes the listener readable even before it is accepted, so polling it
    // shows an early reconnect that the stream's own state might hide.
    pollfd p{listen_, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0);
    // Now 3100 ms have passed since the timeout, over the wait of 3000; the check above was made
    // at 2900.
    advance_ms(200);
    EXPECT_TRUE(eventually([&] {
        strread(&stream_, b, sizeof b);
        return strstat(&stream_, nullptr) >= 2;
    }));
    EXPECT_GE(accept_peer(), 0);
}

TEST_F(TcpIntegration, ClientReconnectsAfterThePeerCloses) {
    int port = listen_port();
    std::string path = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(stropen(&stream_, STR_TCPCLI, STR_MODE_RW, path.c_str()), 1);
    strsettimeout(&stream_, 0, 1000);
    uint8_t b[16];
    EXPECT_TRUE(eventually([&] {
        strwrite(&stream_, b, 0);
        return strstat(&stream_, nullptr) >= 2;
    }));
    int peer = accept_peer();
    close(peer);
    peers_.back() = -1;
    // The clock has not been moved yet, so the closed state must come from the peer's close and
    // not from a timeout.
    EXPECT_TRUE(eventually([&] {
        strread(&stream_, b, sizeof b);
        return strstat(&stream_, nullptr) == 0;
    }));
    // Exactly the configured wait: reaching it is enough, it need not be exceeded.
    advance_ms(1000);
    EXPECT_TRUE(eventually([&] {
        strread(&stream_, b, sizeof b);
        return strstat(&stream_, nullptr) >= 2;
    }));
    int again = accept_peer();
    ASSERT_GE(again, 0);
    const uint8_t hello[] = "hello";
    EXPECT_EQ(strwrite(&stream_, hello, 5), 5);
    EXPECT_EQ(read_n(again, 5), "hello");
}

TEST_F(TcpIntegration, ClientUnderBackPressureDeliversFramesWholeOrNotAtAll) {
    int peer = open_client(2048);
    ASSERT_GE(peer, 0);
    bool reading = false;
    std::string got;
    start_trace(3);
    // Until the first callback sets reading, the second leaves the socket alone, so the peer's
    // receive buffer and the stream's send buffer fill up. From then on it drains whatever is
    // there and returns all bytes so far.
    CongestedRun run = write_through_congestion(
        &stream_, static_cast<tcp_client_t*>(stream_.port)->svr, [&] { reading = true; },
        [&] {
            char buf[65536];
            ssize_t r;
            while (reading && (r = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                got.append(buf, static_cast<size_t>(r));
            return got;
        });
    expect_whole_frames(run);
    // Shows that the link really was congested; without a dropped block the frame check would say
    // little.
    EXPECT_NE(trace_text().find("writetcpcli: send buffer full, block dropped"), std::string::npos);
}

TEST_F(TcpIntegration, ClientHoldsOnlyATailAndDropsTheBlocksBehindItWhole) {
    int peer = open_client();
    ASSERT_GE(peer, 0);
    uint8_t none = 0;
    const tcp_endpoint_t& link = static_cast<tcp_client_t*>(stream_.port)->svr;

    // Each send takes 20 bytes of a 50-byte frame: the first leaves a 30-byte tail, which takes
    // the next two sends; a frame offered meanwhile is dropped whole, and so is one that finds
    // the link busy with the end of that tail.
    g_send_cap = 20;
    engine_state().stream.send = capped_send;
    // Bytes held after each write: frame 0 leaves 30; frame 1 is dropped, 10 left; frame 2 shares
    // its send with those 10, so 40 of it remain; frame 3 is dropped, 20 left; the send for frame
    // 4 only empties the tail, so it is dropped too. Frame 5 starts the cycle again.
    const int pattern[] = {50, 0, 50, 0, 0};
    std::vector<uint32_t> taken;
    for (uint32_t seq = 0; seq < 8; seq++) {
        // A payload of 44 bytes, with the 3-byte header and 3-byte checksum of an RTCM 3 frame,
        // makes 50.
        std::vector<uint8_t> f = rtcm3_frame(seq, 44);
        EXPECT_EQ(strwrite(&stream_, f.data(), 50), pattern[seq % 5]) << "frame " << seq;
        if (pattern[seq % 5]) taken.push_back(seq);
    }
    // Frame 7 is in the place of frame 2, hence 40 held. Frames 0, 2, 5 and 7 count in full as
    // written, 200 bytes, although the last is not yet sent.
    EXPECT_EQ(link.pending.size(), 40u);
    EXPECT_EQ(stream_.out_bytes, 200u);
    while (!link.pending.empty()) strwrite(&stream_, &none, 0);
    std::vector<uint32_t> seqs;
    std::string got = read_n(peer, taken.size() * 50);
    EXPECT_EQ(read_frames(got, &seqs), got.size());
    EXPECT_EQ(seqs, taken);

    // A tail still held when the connection ends is not sent on the next one.
    std::vector<uint8_t> f = rtcm3_frame(100, 44);
    ASSERT_EQ(strwrite(&stream_, f.data(), 50), 50);
    ASSERT_FALSE(link.pending.empty());
    close(peer);
    peers_.back() = -1;
    ASSERT_TRUE(eventually([&] {
        strread(&stream_, f.data(), 1);
        return strstat(&stream_, nullptr) == 0;
    }));
    EXPECT_TRUE(link.pending.empty());
    // Lifted before reconnecting, so that frame 101 goes out in one piece. Had the rest of frame
    // 100 been kept, it would arrive first and upset the framing.
    g_send_cap = SIZE_MAX;
    advance_ms(1000);
    ASSERT_TRUE(write_until_connected());
    int again = accept_peer();
    ASSERT_GE(again, 0);
    f = rtcm3_frame(101, 44);
    ASSERT_EQ(strwrite(&stream_, f.data(), 50), 50);
    got = read_n(again, 50);
    EXPECT_EQ(read_frames(got, &seqs), 50u);
    EXPECT_EQ(seqs, std::vector<uint32_t>{101});

    // A block larger than the buffer whose rest cannot be held ends the connection instead.
    g_send_cap = 20;
    std::vector<uint8_t> big(5000, 0x55);
    // The first send takes 20 bytes, and the remaining 4980 do not fit in 4096. The peer already
    // has the start of the block, so dropping it whole is no longer possible.
    EXPECT_EQ(strwrite(&stream_, big.data(), 5000), 0);
    char msg[1024];
    EXPECT_EQ(strstat(&stream_, msg), 0);
    EXPECT_STREQ(msg, "send buffer overflow");
}

// Fails every lookup with a nonzero result and leaves the address unwritten.
int failing_resolver(const char*, uint32_t*) { return 2; }

TEST_F(TcpIntegration, BadPathsAndFailedLookups) {
    struct Case {
        int type;
        const char* path;
        const char* message;
    } cases[] = {
        {STR_TCPCLI, "127.0.0.1", "port error: "},
        {STR_TCPCLI, "127.0.0.1:21x1", "port error: 21x1"},
        {STR_TCPSVR, ":http", "port error: http"},
        {STR_TCPSVR, "nowhere.invalid:0", "address error (nowhere.invalid)"},
    };
    // The port must be a number to its last character, so "21x1" is refused, and a missing port
    // leaves the message with nothing after the colon. The last case has a valid port and fails on
    // the lookup, which a server makes while opening.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(stropen(&stream_, c.type, STR_MODE_RW, c.path), 0);
        EXPECT_STREQ(stream_.message, c.message);
        strclose(&stream_);
    }

    // A name that does not resolve: "address error", and no new lookup before the wait.
    int calls = 0;
    // A lambda can use a static without capturing it, and so still converts to a plain function
    // pointer.
    static int* counter = nullptr;
    counter = &calls;
    engine_state().stream.resolve = [](const char* host, uint32_t* addr) {
        ++*counter;
        return failing_resolver(host, addr);
    };
    // A client opens successfully even though its name cannot be resolved: the lookup is made by
    // the later reads, and only the state and message show the failure.
    ASSERT_EQ(stropen(&stream_, STR_TCPCLI, STR_MODE_RW, "caster.example:2101"), 1);
    uint8_t b[8];
    for (int i = 0; i < 5; i++) strread(&stream_, b, sizeof b);
    char msg[1024];
    EXPECT_EQ(strstat(&stream_, msg), 0);
    EXPECT_STREQ(msg, "address error (caster.example)");
    EXPECT_EQ(calls, 1);
    advance_ms(engine_state().stream.options.tirecon);
    strread(&stream_, b, sizeof b);
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace korvane::clas
