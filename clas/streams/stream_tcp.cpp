#include "clas/streams/stream_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"
#include "clas/streams/external_program.h"

namespace korvane::clas {

namespace {

constexpr int kMsgSize = 1024;
constexpr int kFieldSize = 256;

StreamOptions& options() { return engine_state().stream.options; }

void copy_field(char* out, const char* begin, size_t len) {
    if (!out) return;
    len = std::min(len, static_cast<size_t>(kFieldSize - 1));
    std::memcpy(out, begin, len);
    out[len] = '\0';
}

// The whole text as a port number; -1 when it is not one.
int parse_port(const char* text) {
    if (!*text) return -1;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (*end || v < 0 || v > 65535) return -1;
    return static_cast<int>(v);
}

int system_resolve(const char* host, uint32_t* addr) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int err = getaddrinfo(host, nullptr, &hints, &found);
    if (err != 0 || !found) return err ? err : EAI_NONAME;
    *addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return 0;
}

int resolve(const char* host, uint32_t* addr) {
    in_addr numeric{};
    if (inet_pton(AF_INET, host, &numeric) == 1) {
        *addr = numeric.s_addr;
        return 0;
    }
    auto* injected = engine_state().stream.resolve;
    return injected ? injected(host, addr) : system_resolve(host, addr);
}

void close_socket(int& sock) {
    if (sock >= 0) close(sock);
    sock = -1;
}

// Zero-wait readiness test: 1 ready (or errored, so that the call reports it), 0 not.
int ready(int sock, short events) {
    pollfd p{sock, events, 0};
    return poll(&p, 1, 0) > 0 ? 1 : 0;
}

int setsock(int sock, char* msg) {
    trace_log(3, "setsock: sock=%d\n", sock);
    timeval tv{};
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == -1 ||
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == -1) {
        text_print(msg, kMsgSize, "sockopt error: notimeo");
        trace_log(1, "setsock: setsockopt error 1 sock=%d err=%d\n", sock, errno);
        close(sock);
        return 0;
    }
    int bs = options().buffer_size;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bs, sizeof bs) == -1 ||
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &bs, sizeof bs) == -1) {
        text_print(msg, kMsgSize, "sockopt error: bufsiz");
        trace_log(1, "setsock: setsockopt error 2 sock=%d err=%d bs=%d\n", sock, errno, bs);
    }
    int on = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == -1) {
        text_print(msg, kMsgSize, "sockopt error: nodelay");
        trace_log(1, "setsock: setsockopt error 3 sock=%d err=%d\n", sock, errno);
    }
    // Nothing here may ever wait: connects, accepts, sends and receives all return at once.
    int flags = fcntl(sock, F_GETFL);
    fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    return 1;
}

// kind 0 server, 1 client.
int gentcp(tcp_endpoint_t* ep, int kind, char* msg) {
    trace_log(3, "gentcp: type=%d\n", kind);
    ep->sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ep->sock < 0) {
        text_print(msg, kMsgSize, "socket error (%d)", errno);
        trace_log(1, "gentcp: socket error err=%d\n", errno);
        ep->state = -1;
        return 0;
    }
    if (!setsock(ep->sock, msg)) {
        ep->sock = -1;
        ep->state = -1;
        return 0;
    }
    ep->addr = sockaddr_in{};
    ep->addr.sin_family = AF_INET;
    ep->addr.sin_port = htons(static_cast<uint16_t>(ep->port));
    if (kind == 1) {
        uint32_t a = 0;
        int err = resolve(ep->saddr, &a);
        if (err) {
            text_print(msg, kMsgSize, "address error (%s)", ep->saddr);
            trace_log(1, "gentcp: gethostbyname error addr=%s err=%d\n", ep->saddr, err);
            close_socket(ep->sock);
            // The next lookup waits like a reconnection, so a dead name server is not hammered.
            ep->state = 0;
            ep->tcon = options().tirecon;
            ep->disc_tick = tick_ms();
            return 0;
        }
        ep->addr.sin_addr.s_addr = a;
    } else {
        const char* host = ep->saddr[0] ? ep->saddr : "127.0.0.1";
        if (inet_pton(AF_INET, host, &ep->addr.sin_addr) != 1) {
            text_print(msg, kMsgSize, "address error (%s)", host);
            trace_log(1, "gentcp: address error addr=%s\n", host);
            close_socket(ep->sock);
            ep->state = -1;
            return 0;
        }
        int on = 1;
        setsockopt(ep->sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(ep->sock, reinterpret_cast<sockaddr*>(&ep->addr), sizeof ep->addr) == -1) {
            text_print(msg, kMsgSize, "bind error (%d) : %d", errno, ep->port);
            trace_log(1, "gentcp: bind error port=%d err=%d\n", ep->port, errno);
            close_socket(ep->sock);
            ep->state = -1;
            return 0;
        }
        listen(ep->sock, 5);
        socklen_t len = sizeof ep->addr;
        getsockname(ep->sock, reinterpret_cast<sockaddr*>(&ep->addr), &len);
        ep->port = ntohs(ep->addr.sin_port);
    }
    ep->state = 1;
    ep->last_active = tick_ms();
    trace_log(5, "gentcp: exit sock=%d\n", ep->sock);
    return 1;
}

// Takes addr and port from the path into the endpoint; 0 with "port error" when the port
// is not a number.
int decode_target(tcp_endpoint_t* ep, const char* path, const char* who, char* msg) {
    char port[kFieldSize];
    decodetcpepath(path, ep->saddr, port, nullptr, nullptr, nullptr, nullptr);
    ep->port = parse_port(port);
    if (ep->port < 0) {
        text_print(msg, kMsgSize, "port error: %s", port);
        trace_log(1, "%s: port error port=%s\n", who, port);
        return 0;
    }
    return 1;
}

void consock(tcp_client_t* cli, char* msg) {
    tcp_endpoint_t* ep = &cli->svr;
    trace_log(3, "consock: sock=%d\n", ep->sock);
    if (ep->tcon < 0) return;
    if (ep->tcon > 0 && tick_diff_ms(tick_ms(), ep->disc_tick) < ep->tcon) return;
    int rc = connect(ep->sock, reinterpret_cast<sockaddr*>(&ep->addr), sizeof ep->addr);
    if (rc == -1 && errno != EISCONN) {
        int err = errno;
        if (err == EWOULDBLOCK || err == EINPROGRESS || err == EALREADY || err == EINVAL) {
            text_print(msg, kMsgSize, "connecting...");
            return;
        }
        text_print(msg, kMsgSize, "connect error (%d)", err);
        trace_log(1, "consock: connect error sock=%d err=%d\n", ep->sock, err);
        close_socket(ep->sock);
        ep->state = 0;
        // A refused connection waits like any other disconnection before the next try.
        ep->tcon = cli->tirecon;
        ep->disc_tick = tick_ms();
        return;
    }
    text_print(msg, kMsgSize, "%s", ep->saddr);
    trace_log(2, "consock: connected sock=%d addr=%s\n", ep->sock, ep->saddr);
    ep->state = 2;
    ep->last_active = tick_ms();
}

int waittcpcli(tcp_client_t* cli, char* msg) {
    tcp_endpoint_t* ep = &cli->svr;
    trace_log(4, "waittcpcli: sock=%d state=%d\n", ep->sock, ep->state);
    if (ep->state < 0) return 0;
    if (ep->state == 0) {
        if (ep->tcon > 0 && tick_diff_ms(tick_ms(), ep->disc_tick) < ep->tcon) return 0;
        if (!gentcp(ep, 1, msg)) return 0;
    }
    if (ep->state == 1) consock(cli, msg);
    if (ep->state == 2 && cli->toinact > 0 && tick_diff_ms(tick_ms(), ep->last_active) > cli->toinact) {
        text_print(msg, kMsgSize, "timeout");
        trace_log(2, "waittcpcli: inactive timeout sock=%d\n", ep->sock);
        discontcp(ep, cli->tirecon);
        return 0;
    }
    return ep->state == 2;
}

// Moves occupied slots down over empty ones, keeping their order, and sets the state.
void updatetcpsvr(tcp_server_t* server, char* msg) {
    trace_log(3, "updatetcpsvr: state=%d\n", server->svr.state);
    if (server->svr.state == 0) return;
    int n = 0;
    for (int i = 0; i < kMaxTcpClients; i++) {
        if (server->cli[i].state != 2) continue;
        if (i != n) {
            server->cli[n] = std::move(server->cli[i]);
            server->cli[i] = tcp_endpoint_t{};
        }
        n++;
    }
    if (n == 0) {
        server->svr.state = 1;
        text_print(msg, kMsgSize, "waiting...");
    } else if (n == 1) {
        server->svr.state = 2;
        text_print(msg, kMsgSize, "%s", server->cli[0].saddr);
    } else {
        server->svr.state = 2;
        text_print(msg, kMsgSize, "%d clients", n);
    }
}

void free_slot(tcp_endpoint_t* ep) {
    close_socket(ep->sock);
    *ep = tcp_endpoint_t{};
}

// Takes waiting connections into free slots; listener_ready says whether the last poll saw
// one waiting (or an error, which accept then reports).
void accsock(tcp_server_t* server, bool listener_ready, char* msg) {
    trace_log(3, "accsock: sock=%d\n", server->svr.sock);
    if (!listener_ready) return;
    for (;;) {
        int slot = 0;
        while (slot < kMaxTcpClients && server->cli[slot].state == 2) slot++;
        if (slot >= kMaxTcpClients) return;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // The listener does not block: once its queue is empty this says so at once.
        int sock = accept4(server->svr.sock, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (sock < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) return;
            text_print(msg, kMsgSize, "accept error (%d)", errno);
            trace_log(1, "accsock: accept error sock=%d err=%d\n", server->svr.sock, errno);
            close_socket(server->svr.sock);
            server->svr.state = 0;
            return;
        }
        if (!setsock(sock, msg)) return;
        tcp_endpoint_t& ep = server->cli[slot];
        ep = tcp_endpoint_t{};
        ep.sock = sock;
        ep.addr = peer;
        ep.port = ntohs(peer.sin_port);
        inet_ntop(AF_INET, &peer.sin_addr, ep.saddr, sizeof ep.saddr);
        ep.state = 2;
        ep.last_active = tick_ms();
        text_print(msg, kMsgSize, "%s", ep.saddr);
        trace_log(2, "accsock: connected sock=%d addr=%s\n", sock, ep.saddr);
    }
}

// One zero-wait poll over every client and the listener, so that a wait costs one system call
// however many clients there are. Frees the slots of clients whose peer has closed or reset,
// whether or not they are read; slot 0 is the one that is read, and what it sent before
// closing is read first. Returns whether the listener has a connection waiting.
bool poll_clients(tcp_server_t* server) {
    pollfd fds[kMaxTcpClients + 1];
    tcp_endpoint_t* polled[kMaxTcpClients];
    nfds_t n = 0;
    for (auto& ep : server->cli) {
        if (ep.state != 2) continue;
        polled[n] = &ep;
        fds[n++] = pollfd{ep.sock, POLLRDHUP, 0};
    }
    fds[n] = pollfd{server->svr.sock, POLLIN, 0};
    if (poll(fds, n + 1, 0) <= 0) return false;
    for (nfds_t i = 0; i < n; i++) {
        const short events = fds[i].revents;
        if (!events) continue;
        tcp_endpoint_t& ep = *polled[i];
        int unread = 0;
        if (&ep == &server->cli[0]) ioctl(ep.sock, FIONREAD, &unread);
        if ((events & (POLLHUP | POLLERR)) || ((events & POLLRDHUP) && unread == 0)) {
            trace_log(2, "waittcpsvr: peer closed sock=%d addr=%s\n", ep.sock, ep.saddr);
            free_slot(&ep);
        }
    }
    return fds[n].revents != 0;
}

int waittcpsvr(tcp_server_t* server, char* msg) {
    trace_log(4, "waittcpsvr: sock=%d state=%d\n", server->svr.sock, server->svr.state);
    if (server->svr.state <= 0) return 0;
    accsock(server, poll_clients(server), msg);
    updatetcpsvr(server, msg);
    return server->svr.state == 2;
}

// How a block waits when the peer does not take all of it at once.
enum class Backlog {
    // Behind whatever is held, up to the limit: each client of a server, which may fall behind
    // for a while and catch up.
    kQueue,
    // Only the unsent tail of a block that went out in part; a block that finds an earlier tail
    // not yet gone is dropped whole. A client's one connection: under back-pressure blocks are
    // lost whole, never cut.
    kTailOnly,
};

struct SendOutcome {
    bool error = false;    // the send failed; errno says why
    bool dropped = false;  // the block was not started and is not kept
    size_t held = 0;       // bytes held for the next send; over the limit: none kept
};

// Sends the endpoint's held bytes and then the new block in one gathered send, so that blocks
// go out whole and in order, and keeps what the peer did not take as backlog allows.
SendOutcome send_block(tcp_endpoint_t* ep, const uint8_t* buff, size_t n, size_t limit, Backlog backlog) {
    iovec iov[3];
    int count = ep->pending.spans(iov);
    if (n > 0) iov[count++] = iovec{const_cast<uint8_t*>(buff), n};
    const size_t held = ep->pending.size();
    size_t sent = 0;
    if (count > 0) {
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = static_cast<size_t>(count);
        auto* injected = engine_state().stream.send;
        // The socket does not block: a full send buffer says so at once.
        ssize_t r = injected ? injected(ep->sock, &mh, MSG_NOSIGNAL) : sendmsg(ep->sock, &mh, MSG_NOSIGNAL);
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return {.error = true};
        if (r > 0) {
            sent = static_cast<size_t>(r);
            ep->last_active = tick_ms();
        }
    }
    ep->pending.consume(std::min(sent, held));
    const size_t from = sent > held ? sent - held : 0;  // of the new block
    if (from == n) return {.held = ep->pending.size()};
    if (backlog == Backlog::kTailOnly && from == 0) return {.dropped = true, .held = ep->pending.size()};
    const size_t rest = ep->pending.size() + n - from;
    if (rest > limit) return {.held = rest};  // the caller ends this connection
    ep->pending.reserve(limit);
    ep->pending.append(buff + from, n - from);
    return {.held = rest};
}

}  // namespace

void PendingBytes::reserve(size_t n) {
    if (n <= capacity_) return;
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(n);
    iovec parts[2];
    size_t at = 0;
    for (int i = 0, count = spans(parts); i < count; i++) {
        std::memcpy(bigger.get() + at, parts[i].iov_base, parts[i].iov_len);
        at += parts[i].iov_len;
    }
    ring_ = std::move(bigger);
    capacity_ = n;
    head_ = 0;
}

void PendingBytes::append(const uint8_t* data, size_t n) {
    if (n == 0) return;
    size_t tail = (head_ + size_) % capacity_;
    size_t first = std::min(n, capacity_ - tail);
    std::memcpy(ring_.get() + tail, data, first);
    std::memcpy(ring_.get(), data + first, n - first);
    size_ += n;
}

int PendingBytes::spans(iovec out[2]) const {
    if (size_ == 0) return 0;
    size_t first = std::min(size_, capacity_ - head_);
    out[0] = iovec{ring_.get() + head_, first};
    if (first == size_) return 1;
    out[1] = iovec{ring_.get(), size_ - first};
    return 2;
}

void PendingBytes::consume(size_t n) {
    size_ -= n;
    head_ = size_ == 0 ? 0 : (head_ + n) % capacity_;
}

void decodetcpepath(const char* path, char* addr, char* port, char* user, char* passwd, char* mntpnt,
                    char* str) {
    char shown[1024];
    redact_credentials(path, shown, sizeof shown);
    trace_log(4, "decodetcpepath: path=%s\n", shown);
    for (char* out : {addr, port, user, passwd, mntpnt, str}) {
        if (out) out[0] = '\0';
    }
    std::string_view p(path);
    size_t at = p.rfind('@');
    size_t host_begin = at == std::string_view::npos ? 0 : at + 1;
    size_t slash = p.find('/', host_begin);
    std::string_view host =
        p.substr(host_begin, slash == std::string_view::npos ? p.npos : slash - host_begin);
    if (slash != std::string_view::npos) {
        std::string_view mount = p.substr(slash + 1);
        size_t colon = mount.find(':');
        copy_field(mntpnt, mount.data(), std::min(colon, mount.size()));
        if (colon != std::string_view::npos)
            copy_field(str, mount.data() + colon + 1, mount.size() - colon - 1);
    }
    if (at != std::string_view::npos) {
        std::string_view cred = p.substr(0, at);
        size_t colon = cred.find(':');
        copy_field(user, cred.data(), std::min(colon, cred.size()));
        if (colon != std::string_view::npos)
            copy_field(passwd, cred.data() + colon + 1, cred.size() - colon - 1);
    }
    size_t colon = host.find(':');
    copy_field(addr, host.data(), std::min(colon, host.size()));
    if (colon != std::string_view::npos) copy_field(port, host.data() + colon + 1, host.size() - colon - 1);
}

void discontcp(tcp_endpoint_t* ep, int tcon) {
    trace_log(3, "discontcp: sock=%d tcon=%d\n", ep->sock, tcon);
    close_socket(ep->sock);
    // A held tail belongs to the connection it was cut on: the next one starts at a block.
    ep->pending.consume(ep->pending.size());
    ep->state = 0;
    ep->tcon = tcon;
    ep->disc_tick = tick_ms();
}

tcp_server_t* opentcpsvr(const char* path, char* msg) {
    char shown[1024];
    redact_credentials(path, shown, sizeof shown);
    trace_log(3, "opentcpsvr: path=%s\n", shown);
    auto* server = new tcp_server_t;
    if (!decode_target(&server->svr, path, "opentcpsvr", msg) || !gentcp(&server->svr, 0, msg)) {
        delete server;
        return nullptr;
    }
    server->svr.tcon = 0;
    return server;
}

void closetcpsvr(tcp_server_t* server) {
    trace_log(3, "closetcpsvr:\n");
    for (auto& ep : server->cli) close_socket(ep.sock);
    close_socket(server->svr.sock);
    delete server;
}

int readtcpsvr(tcp_server_t* server, uint8_t* buff, int n, char* msg) {
    trace_log(4, "readtcpsvr: state=%d n=%d\n", server->svr.state, n);
    if (!waittcpsvr(server, msg)) return 0;
    tcp_endpoint_t& ep = server->cli[0];
    if (ep.state != 2) return 0;
    // The socket does not block: with nothing to read this says so at once.
    ssize_t nr = recv(ep.sock, buff, static_cast<size_t>(n), 0);
    if (nr < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (nr <= 0) {
        if (nr < 0) {
            int err = errno;
            trace_log(1, "readtcpsvr: recv error sock=%d err=%d\n", ep.sock, err);
            text_print(msg, kMsgSize, "recv error (%d)", err);
        } else {
            trace_log(2, "readtcpsvr: peer closed sock=%d addr=%s\n", ep.sock, ep.saddr);
        }
        free_slot(&ep);
        updatetcpsvr(server, msg);
        return 0;
    }
    ep.last_active = tick_ms();
    trace_log(5, "readtcpsvr: exit sock=%d nr=%d\n", ep.sock, static_cast<int>(nr));
    return static_cast<int>(nr);
}

int writetcpsvr(tcp_server_t* server, const uint8_t* buff, int n, char* msg) {
    trace_log(3, "writetcpsvr: state=%d n=%d\n", server->svr.state, n);
    if (!waittcpsvr(server, msg)) return 0;
    const size_t limit = static_cast<size_t>(options().buffer_size);
    int served = 0;
    for (int i = 0; i < kMaxTcpClients; i++) {
        tcp_endpoint_t& ep = server->cli[i];
        if (ep.state != 2) continue;
        SendOutcome out = send_block(&ep, buff, static_cast<size_t>(n), limit, Backlog::kQueue);
        if (out.error) {
            int err = errno;
            trace_log(1, "writetcpsvr: send error i=%d sock=%d err=%d\n", i, ep.sock, err);
            text_print(msg, kMsgSize, "send error (%d)", err);
            free_slot(&ep);
            continue;
        }
        if (out.held > limit) {
            trace_log(2, "writetcpsvr: client too far behind i=%d addr=%s pending=%d\n", i, ep.saddr,
                      static_cast<int>(out.held));
            text_print(msg, kMsgSize, "client too far behind: %s", ep.saddr);
            free_slot(&ep);
            continue;
        }
        trace_log(5, "writetcpsvr: send i=%d pending=%d\n", i, static_cast<int>(out.held));
        served++;
    }
    updatetcpsvr(server, msg);
    return served > 0 ? n : 0;
}

int statetcpsvr(const tcp_server_t* server) { return server->svr.state; }

tcp_client_t* opentcpcli(const char* path, char* msg) {
    char shown[1024];
    redact_credentials(path, shown, sizeof shown);
    trace_log(3, "opentcpcli: path=%s\n", shown);
    auto* client = new tcp_client_t;
    if (!decode_target(&client->svr, path, "opentcp", msg)) {
        delete client;
        return nullptr;
    }
    client->svr.state = 0;
    client->svr.tcon = 0;
    client->toinact = options().toinact;
    client->tirecon = options().tirecon;
    return client;
}

void closetcpcli(tcp_client_t* client) {
    trace_log(3, "closetcpcli: sock=%d\n", client->svr.sock);
    close_socket(client->svr.sock);
    delete client;
}

int readtcpcli(tcp_client_t* client, uint8_t* buff, int n, char* msg) {
    tcp_endpoint_t* ep = &client->svr;
    trace_log(4, "readtcpcli: sock=%d state=%d n=%d\n", ep->sock, ep->state, n);
    if (!waittcpcli(client, msg) || !ready(ep->sock, POLLIN)) return 0;
    ssize_t nr = recv(ep->sock, buff, static_cast<size_t>(n), 0);
    if (nr < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (nr < 0) {
        int err = errno;
        trace_log(1, "readtcpcli: recv error sock=%d err=%d\n", ep->sock, err);
        text_print(msg, kMsgSize, "recv error (%d)", err);
        discontcp(ep, client->tirecon);
        return 0;
    }
    if (nr == 0) {
        // The peer closed: connect again after the reconnect wait.
        text_print(msg, kMsgSize, "disconnected");
        trace_log(2, "readtcpcli: peer closed sock=%d\n", ep->sock);
        discontcp(ep, client->tirecon);
        return 0;
    }
    ep->last_active = tick_ms();
    trace_log(5, "readtcpcli: exit sock=%d nr=%d\n", ep->sock, static_cast<int>(nr));
    return static_cast<int>(nr);
}

// A block the peer takes only in part has its unsent tail held and sent first by the next
// write; it counts as written in full. While a tail is held and does not go out completely,
// new blocks are dropped whole, so that the peer never sees a cut block followed by another.
int writetcpcli(tcp_client_t* client, const uint8_t* buff, int n, char* msg) {
    tcp_endpoint_t* ep = &client->svr;
    trace_log(3, "writetcpcli: sock=%d state=%d n=%d\n", ep->sock, ep->state, n);
    if (!waittcpcli(client, msg)) return 0;
    const size_t limit = static_cast<size_t>(options().buffer_size);
    SendOutcome out = send_block(ep, buff, static_cast<size_t>(n), limit, Backlog::kTailOnly);
    if (out.error) {
        int err = errno;
        trace_log(1, "writetcp: send error sock=%d err=%d\n", ep->sock, err);
        text_print(msg, kMsgSize, "send error (%d)", err);
        discontcp(ep, client->tirecon);
        return 0;
    }
    if (out.held > limit) {
        // A block larger than the buffer went out in part and its tail cannot be held: end the
        // connection rather than let the next block follow the cut one.
        trace_log(2, "writetcpcli: block over buffer size sock=%d n=%d rest=%d\n", ep->sock, n,
                  static_cast<int>(out.held));
        text_print(msg, kMsgSize, "send buffer overflow");
        discontcp(ep, client->tirecon);
        return 0;
    }
    if (out.dropped) {
        trace_log(3, "writetcpcli: send buffer full, block dropped sock=%d n=%d held=%d\n", ep->sock, n,
                  static_cast<int>(out.held));
        return 0;
    }
    trace_log(5, "writetcpcli: exit sock=%d ns=%d held=%d\n", ep->sock, n, static_cast<int>(out.held));
    return n;
}

int statetcpcli(const tcp_client_t* client) { return client->svr.state; }

}  // namespace korvane::clas
