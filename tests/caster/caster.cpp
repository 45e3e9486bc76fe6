/*
 * Runs a loopback TCP server for tests that records what clients send and answers with replies the
 * test chooses. The accept thread gives each connection a row in sessions_ and a worker thread in
 * serve, which reads the request head, asks the responder for a reply, sends it and then closes or
 * keeps recording. Workers change their row through update, under mu_, which wakes tests blocked
 * in waitUntil. Rows are only appended, so a connection's index stays valid. The destructor sets
 * stop_ and signals wakeFd_ to end all threads before the descriptors are closed.
 */
#include "tests/caster/caster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korvane::testcaster {
namespace {

// Checked before each read, so a head without a blank line can pass this limit by almost one
// 16384-byte buffer.
constexpr size_t kMaxHead = 64 * 1024;

bool equalFold(std::string_view a, std::string_view b) {
    // The size test comes first because std::equal reads as many characters from `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast matters: std::tolower is undefined for negative char values.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// Fills method, target, headers and chunked from s.head. It must run before any body bytes are
// added, because s.chunked decides whether they are decoded.
void parseHead(Session& s) {
    std::vector<std::string> lines = s.lines();
    if (lines.empty()) return;
    std::string_view first = lines[0];
    size_t sp = first.find(' ');
    // "GET /A HTTP/1.1" gives method "GET" and target "/A". Without a space the whole line becomes
    // the method and the target stays empty.
    s.method = std::string(first.substr(0, sp));
    if (sp != std::string_view::npos) {
        std::string_view rest = first.substr(sp + 1);
        s.target = std::string(rest.substr(0, rest.find(' ')));
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        // Splits at the first colon only, so "Host: a:80" keeps "a:80" as its value.
        s.headers.emplace_back(trim(std::string_view(lines[i]).substr(0, colon)),
                               trim(std::string_view(lines[i]).substr(colon + 1)));
    }
    // Only the single value "chunked" counts; a list such as "gzip, chunked" leaves the body
    // undecoded.
    s.chunked = equalFold(s.header("Transfer-Encoding"), "chunked");
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Removes HTTP/1.1 chunk framing as bytes arrive: complete chunks are taken off the front of
// `pending` and appended to `out`; an incomplete chunk waits for more bytes. False when the
// framing is malformed.
bool dechunk(std::string& pending, std::string& out, bool& last) {
    while (!last) {
        size_t eol = pending.find("\r\n");
        // A size line still without its line end may wait for more bytes, but 64 bytes without one
        // count as malformed.
        if (eol == std::string::npos) return pending.size() < 64;
        std::string_view sizeText = std::string_view(pending).substr(0, eol);
        // Drops a chunk extension: "5;x=1" is read as "5".
        sizeText = sizeText.substr(0, sizeText.find(';'));
        // Eight hex digits at most keep the size within 32 bits, so the sums below cannot overflow
        // a 64-bit size_t.
        if (sizeText.empty() || sizeText.size() > 8) return false;
        size_t size = 0;
        for (char c : sizeText) {
            int d = hexDigit(c);
            if (d < 0) return false;
            size = size * 16 + size_t(d);
        }
        // The zero chunk ends decoding for good; it and whatever follows, trailers included, stay
        // in `pending`.
        if (size == 0) {
            last = true;
            return true;
        }
        // For "4\r\nabcd\r\n", eol is 1 and 1+2+4+2 = 9 bytes are needed; the data starts at 3 and
        // its line end at 7. Nothing is removed until all 9 are there, so the next call reads the
        // size line again.
        if (pending.size() < eol + 2 + size + 2) return true;
        if (pending.compare(eol + 2 + size, 2, "\r\n") != 0) return false;
        out.append(pending, eol + 2, size);
        pending.erase(0, eol + 2 + size + 2);
    }
    return true;
}

}  // namespace

// The first match wins. A missing header and an empty one both give an empty string; hasHeader
// tells them apart.
std::string Session::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (equalFold(k, name)) return v;
    }
    return {};
}

bool Session::hasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return equalFold(h.first, name); });
}

std::vector<std::string> Session::lines() const {
    std::vector<std::string> out;
    std::string_view rest = head;
    while (!rest.empty()) {
        size_t eol = rest.find("\r\n");
        // A head cut off by the size limit or a closed connection still yields its last,
        // unfinished line.
        if (eol == std::string_view::npos) {
            out.emplace_back(rest);
            break;
        }
        if (eol == 0) break;
        out.emplace_back(rest.substr(0, eol));
        rest.remove_prefix(eol + 2);
    }
    return out;
}

Caster::Caster() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("testcaster: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back into port_.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listenFd_);
        throw std::runtime_error(std::string("testcaster: bind failed: ") + std::strerror(errno));
    }
    port_ = ntohs(addr.sin_port);
    // Nothing reads this counter, so one write leaves it readable and wakes every thread that
    // polls it, not just one.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        ::close(listenFd_);
        throw std::runtime_error("testcaster: eventfd failed");
    }
    responder_ = [](const Session&, size_t) { return Reply{"ICY 200 OK\r\n", {}, {}, After::Hold}; };
    // Started last, since acceptLoop and the workers use both descriptors and responder_.
    acceptor_ = std::jthread([this] { acceptLoop(); });
}

Caster::~Caster() {
    stop_ = true;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    {
        std::lock_guard lk(mu_);
        // Shutdown frees workers blocked in send or recv; closing the descriptor stays with serve,
        // which owns it.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    // The acceptor must end first, because it appends to workers_. mu_ is not held here, since
    // finishing workers need it.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& w : workers_) {
        if (w.joinable()) w.join();
    }
    ::close(listenFd_);
    ::close(wakeFd_);
}

// serve copies the responder after reading the head, so a change reaches connections that have not
// got that far.
void Caster::setResponder(Responder r) {
    std::lock_guard lk(mu_);
    responder_ = std::move(r);
}

void Caster::script(std::vector<Reply> replies) {
    setResponder([replies = std::move(replies)](const Session&, size_t index) {
        if (replies.empty()) return Reply{};
        // The last reply repeats: with two replies, connections 0, 1 and 2 get replies 0, 1 and 1.
        // The empty case is handled above because size() - 1 would wrap around.
        return replies[std::min(index, replies.size() - 1)];
    });
}

// Holds back reads of the head as well as the body, so unread data piles up in the kernel's
// buffers and the client's sends can stall.
void Caster::pauseReading(bool paused) { paused_ = paused; }

void Caster::setReceiveBuffer(int bytes) {
    // Accepted connections take the listener's buffer, and their first window follows from it.
    ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// While set, `received` still counts bytes but neither body is stored, so waitBody does not see
// them.
void Caster::discardBodies(bool discard) { discard_ = discard; }

// Counts every connection accepted so far, closed ones included.
size_t Caster::connections() const {
    std::lock_guard lk(mu_);
    return sessions_.size();
}

std::vector<Session> Caster::sessions() const {
    std::lock_guard lk(mu_);
    return sessions_;
}

Session Caster::session(size_t index) const {
    std::lock_guard lk(mu_);
    return index < sessions_.size() ? sessions_[index] : Session{};
}

bool Caster::waitUntil(const std::function<bool(const std::vector<Session>&)>& pred,
                       std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // The predicate runs with mu_ held, so it must use the sessions it is given and not call
    // methods that lock mu_. On timeout the result is its final value.
    return cv_.wait_for(lk, timeout, [&] { return pred(sessions_); });
}

bool Caster::waitConnections(size_t n, std::chrono::milliseconds timeout) {
    return waitUntil([n](const std::vector<Session>& s) { return s.size() >= n; }, timeout);
}

bool Caster::waitBody(size_t index, size_t bytes, std::chrono::milliseconds timeout) {
    // Counts decoded bytes: for a chunked request the framing is left out.
    return waitUntil(
        [&](const std::vector<Session>& s) { return index < s.size() && s[index].body.size() >= bytes; },
        timeout);
}

void Caster::update(size_t index, const std::function<void(Session&)>& f) {
    {
        std::lock_guard lk(mu_);
        f(sessions_[index]);
    }
    // Notifies after the lock is released, so a woken waiter does not block on it straight away.
    cv_.notify_all();
}

void Caster::acceptLoop() {
    while (!stop_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stop_ || (fds[1].revents & POLLIN)) return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Held until the worker is stored, so the new thread cannot touch its row before the row
        // and descriptor are registered.
        std::lock_guard lk(mu_);
        // Checked again under the lock: a connection registered after the destructor's shutdown
        // pass would be missed by it.
        if (stop_) {
            ::close(fd);
            return;
        }
        size_t index = sessions_.size();
        sessions_.emplace_back();
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd, index] { serve(fd, index); });
        cv_.notify_all();
    }
}

bool Caster::sendAll(int fd, std::string_view data) {
    while (!data.empty() && !stop_) {
        // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
        // error instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(size_t(n));
    }
    return data.empty();
}

void Caster::serve(int fd, size_t index) {
    auto finish = [&](After how) {
        if (how == After::Reset) {
            // Lingering for zero seconds makes close send a reset instead of an orderly end.
            linger lg{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        {
            std::lock_guard lk(mu_);
            // Taken off the list before the close; otherwise the destructor could shut down an
            // unrelated descriptor that has reused the number.
            openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
        }
        ::close(fd);
    };

    // Waits for input or the caster's end; false when stopping.
    auto waitReadable = [&]() {
        while (!stop_) {
            if (paused_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            // The 50 ms limit lets a quiet connection notice a change of paused_.
            int r = ::poll(fds, 2, 50);
            if (r < 0 && errno != EINTR) return false;
            if (fds[1].revents & POLLIN) return false;
            // Hang-ups and errors count as readable too, so the following recv reports them.
            if (r > 0 && fds[0].revents) return true;
        }
        return false;
    };

    std::string pending;
    char buf[16384];
    bool closed = false;
    while (pending.find("\r\n\r\n") == std::string::npos && pending.size() < kMaxHead) {
        // Stopping before the head is complete leaves the session's row empty and sends no reply.
        if (!waitReadable()) return finish(After::Close);
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            closed = true;
            break;
        }
        pending.append(buf, size_t(n));
    }
    size_t end = pending.find("\r\n\r\n");
    // Includes the blank line: "GET / HTTP/1.1\r\n\r\n" has end 14 and headLen 18. Without a blank
    // line everything read is head.
    size_t headLen = end == std::string::npos ? pending.size() : end + 4;
    std::string undecoded;  // chunk framing not yet complete
    bool lastChunk = false;
    auto addBody = [&](Session& s, std::string_view bytes) {
        s.received += bytes.size();
        if (discard_) return;
        s.rawBody.append(bytes);
        if (!s.chunked) {
            s.body.append(bytes);
            return;
        }
        undecoded.append(bytes);
        // After a framing error decoding stops for this connection, while rawBody keeps growing.
        if (!s.chunkError && !dechunk(undecoded, s.body, lastChunk)) s.chunkError = true;
    };
    Session snapshot;
    update(index, [&](Session& s) {
        s.head = pending.substr(0, headLen);
        parseHead(s);
        // Body bytes can arrive in the same read as the head and would be lost if not added here.
        addBody(s, std::string_view(pending).substr(headLen));
        s.peerClosed = closed;
        snapshot = s;
    });
    Responder respond;
    {
        std::lock_guard lk(mu_);
        respond = responder_;
    }
    // Runs on copies without mu_, so a slow responder does not hold up other connections and may
    // call the caster's own methods.
    Reply reply = respond(snapshot, index);
    if (!sendAll(fd, reply.bytes)) return finish(After::Close);
    // The wake descriptor becomes readable when the caster stops, ending the wait at once.
    auto sleepUntil = [&](std::chrono::steady_clock::time_point due) {
        for (;;) {
            if (stop_) return false;
            const auto left = due - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return true;
            // Rounded up: 0.3 ms left would otherwise become a zero timeout and a busy loop. The
            // cap of 1000 keeps the value within int, and the loop waits again for the rest.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            pollfd wake{wakeFd_, POLLIN, 0};
            if (::poll(&wake, 1, int(std::min<int64_t>(ms, 1000))) > 0) return false;
        }
    };
    const auto origin = reply.origin.value_or(std::chrono::steady_clock::now());
    // A test that paces the data on its own clock also releases each piece.
    auto send = [&](size_t k) {
        // `released` is a count: at 2, pieces 0 and 1 may go and piece 2 waits.
        while (reply.released && *reply.released <= k) {
            if (stop_) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return sendAll(fd, reply.later[k]);
    };
    if (!sendOnSchedule(reply.later.size(), origin, reply.gap, sleepUntil, send)) return finish(After::Close);
    // A client that has already closed is not held; finish treats Hold as a plain close.
    if (reply.after != After::Hold || closed) return finish(reply.after);

    while (waitReadable()) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A read error is recorded as a closed peer too.
        if (n <= 0) {
            update(index, [](Session& s) { s.peerClosed = true; });
            break;
        }
        update(index, [&](Session& s) { addBody(s, std::string_view(buf, size_t(n))); });
    }
    finish(After::Close);
}

bool sendOnSchedule(size_t count, std::chrono::steady_clock::time_point origin, std::chrono::milliseconds gap,
                    const std::function<bool(std::chrono::steady_clock::time_point)>& sleepUntil,
                    const std::function<bool(size_t)>& send) {
    for (size_t k = 0; k < count; ++k) {
        // Piece k is due at origin + gap * (k + 1): with a 100 ms gap, at 100, 200 and 300 ms.
        // Counting from the origin keeps delays from adding up, and an overdue piece goes out
        // without a wait.
        if (!sleepUntil(origin + gap * static_cast<int64_t>(k + 1))) return false;
        if (!send(k)) return false;
    }
    return true;
}

std::string sourceTableReply(const std::vector<std::string>& records) {
    std::string body;
    for (const std::string& r : records) body += r + "\r\n";
    // Added before the length is taken, so Content-Length covers it; with no records it is 16.
    body += "ENDSOURCETABLE\r\n";
    return "SOURCETABLE 200 OK\r\nServer: testcaster/1.0\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace korvane::testcaster
