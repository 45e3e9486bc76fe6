// korvane-caster: the test caster as a process, for end-to-end tests driven from scripts.
//
//   korvane-caster [--port N] [--stream-file FILE] [--chunk BYTES] [--gap-ms N]
//                  [--timed-file FILE] [--live]
//                  [--refuse "STATUS LINE"] [--refuse-v2] [--source-table "RECORD"]...
//
// Prints "CASTER_PORT=<port>" on its first line. Clients that ask for a mountpoint get
// "ICY 200 OK" followed by the stream file cut into chunks, one every gap. A timed file instead
// holds pieces with their send times: records of a little-endian u32 offset in ms from the start,
// a u32 length and the bytes; each piece goes out in the gap its time falls in (a timed file takes
// the place of --stream-file). With --live the stream runs on the caster's clock like a real
// service, from the first client's login on: a client that logs in T after that gets the stream
// from T on (what it missed is gone), not from the beginning. A source-table
// request (GET /) gets the records; an upload (SOURCE, or POST unless --refuse-v2) is accepted
// and recorded. With --refuse every client login gets that status line and is closed.
//
// Commands on stdin, one per line, each answered by one line on stdout:
//   sessions        {"sessions":[{"method","target","head","received","body" (hex),"closed"}...]}
//   refuse LINE     later client logins are refused with LINE       -> {"ok":true}
//   accept          later client logins are accepted again          -> {"ok":true}
//   login USER:PASS later client logins need these credentials (HTTP Basic); others are refused
//                   with "HTTP/1.1 401 Unauthorized"; "login" alone drops the check -> {"ok":true}
//   drop SECONDS    every client connection is reset now, and connections made during the next
//                   SECONDS are reset as soon as they are accepted (a caster that fell over and
//                   comes back)                                       -> {"ok":true}
//   quit            ends the process (as does the end of stdin)
//
// --port binds a fixed port (SO_REUSEADDR), so that a caster that was killed can come back where
// it was. The caster library always takes an ephemeral port, so this front end listens itself
// and relays each connection to it byte for byte; a reset on one side is passed on as a reset.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/caster/caster.h"

using namespace korvane::testcaster;

namespace {

std::atomic<bool> gStop{false};
// Raised by "drop": relays started before it reset their client.
std::atomic<unsigned> gDropGeneration{0};
// Until this steady-clock time (ns since its epoch) new connections are reset at once.
std::atomic<int64_t> gDownUntil{0};

int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

int listenOn(uint16_t port, uint16_t& bound) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    bound = ntohs(addr.sin_port);
    return fd;
}

int dialLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void resetAndClose(int fd) {
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
}

// Copies bytes both ways until both directions have ended; an error on one side resets the other.
void relay(int outer, int inner, unsigned generation) {
    int fds[2] = {outer, inner};
    bool readOpen[2] = {true, true};
    char buf[16384];
    while (!gStop && (readOpen[0] || readOpen[1])) {
        if (gDropGeneration.load() != generation) {
            resetAndClose(outer);
            ::close(inner);
            return;
        }
        pollfd p[2] = {{readOpen[0] ? fds[0] : -1, POLLIN, 0}, {readOpen[1] ? fds[1] : -1, POLLIN, 0}};
        if (::poll(p, 2, 100) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int side = 0; side < 2; ++side) {
            if (!readOpen[side] || !(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(fds[side], buf, sizeof buf, 0);
            int other = fds[1 - side];
            if (n > 0) {
                for (ssize_t off = 0; off < n;) {
                    ssize_t w = ::send(other, buf + off, size_t(n - off), MSG_NOSIGNAL);
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        resetAndClose(fds[side]);
                        ::close(other);
                        return;
                    }
                    off += w;
                }
            } else if (n == 0) {
                readOpen[side] = false;
                ::shutdown(other, SHUT_WR);
            } else if (errno != EINTR && errno != EAGAIN) {
                resetAndClose(other);
                ::close(fds[side]);
                return;
            }
        }
    }
    ::close(outer);
    ::close(inner);
}

// RFC 4648 base64, as an HTTP Basic login carries the credentials.
std::string base64(std::string_view in) {
    static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        const size_t n = std::min<size_t>(3, in.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? uint8_t(in[i + k]) : 0);
        for (size_t k = 0; k < 4; ++k) out.push_back(k <= n ? abc[(v >> (18 - 6 * k)) & 63] : '=');
    }
    return out;
}

struct Options {
    uint16_t port = 0;
    std::string stream;
    size_t chunk = 256;
    int gapMs = 100;
    std::string refuse;
    bool refuseV2 = false;
    std::vector<std::string> records;
    std::string timed;
    bool live = false;
};

// The timed file's pieces laid out on slots of `gap`: slot i holds what is due in [i gap, (i+1) gap).
bool timedSlots(const std::string& file, int gapMs, std::vector<std::string>& slots) {
    auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(file[at])) | uint32_t(uint8_t(file[at + 1])) << 8 |
               uint32_t(uint8_t(file[at + 2])) << 16 | uint32_t(uint8_t(file[at + 3])) << 24;
    };
    for (size_t at = 0; at < file.size();) {
        if (file.size() - at < 8) return false;
        const uint32_t ms = u32(at), n = u32(at + 4);
        if (file.size() - at - 8 < n) return false;
        const size_t slot = ms / size_t(std::max(gapMs, 1));
        if (slots.size() <= slot) slots.resize(slot + 1);
        slots[slot].append(file, at + 8, n);
        at += 8 + n;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--port") {
            opt.port = static_cast<uint16_t>(std::stoul(next()));
        } else if (a == "--stream-file") {
            std::ifstream in(next(), std::ios::binary);
            opt.stream.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else if (a == "--chunk") {
            opt.chunk = std::max<size_t>(1, std::stoul(next()));
        } else if (a == "--gap-ms") {
            opt.gapMs = std::stoi(next());
        } else if (a == "--refuse") {
            opt.refuse = next();
        } else if (a == "--refuse-v2") {
            opt.refuseV2 = true;
        } else if (a == "--source-table") {
            opt.records.push_back(next());
        } else if (a == "--timed-file") {
            std::ifstream in(next(), std::ios::binary);
            opt.timed.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else if (a == "--live") {
            opt.live = true;
        } else {
            std::fprintf(stderr, "korvane-caster: unknown argument %s\n", a.c_str());
            return 2;
        }
    }

    std::vector<std::string> parts;
    for (size_t off = 0; off < opt.stream.size(); off += opt.chunk)
        parts.push_back(opt.stream.substr(off, opt.chunk));
    if (!opt.timed.empty()) parts.clear();
    if (!opt.timed.empty() && !timedSlots(opt.timed, opt.gapMs, parts)) {
        std::fprintf(stderr, "korvane-caster: the timed file is cut short\n");
        return 2;
    }
    std::optional<std::chrono::steady_clock::time_point> started;  // the first login (--live)

    std::mutex modeMu;
    std::string refuse = opt.refuse;
    std::string login;  // "Basic <base64>" that a client login must carry; empty: any
    Caster caster;
    caster.setResponder([&](const Session& s, size_t) {
        if (s.method == "SOURCE") return Reply{"ICY 200 OK\r\n", {}, {}, After::Hold};
        if (s.method == "POST") {
            if (opt.refuseV2) return Reply{"HTTP/1.1 401 Unauthorized\r\n\r\n", {}, {}, After::Close};
            return Reply{"HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\n\r\n", {}, {}, After::Hold};
        }
        if (s.target == "/" || s.target.empty())
            return Reply{sourceTableReply(opt.records), {}, {}, After::Close};
        std::string refused;
        {
            std::lock_guard lk(modeMu);
            refused = refuse;
            if (refused.empty() && !login.empty() && s.header("Authorization") != login) {
                refused = "HTTP/1.1 401 Unauthorized";
            }
        }
        if (!refused.empty()) return Reply{refused + "\r\n\r\n", {}, {}, After::Close};
        if (!opt.live)
            return Reply{"ICY 200 OK\r\n", parts, std::chrono::milliseconds(opt.gapMs), After::Hold};
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lk(modeMu);
            if (!started) started = now;
        }
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - *started);
        const size_t from = std::min(parts.size(), size_t(since.count() / std::max(opt.gapMs, 1)));
        return Reply{"ICY 200 OK\r\n",
                     std::vector<std::string>(parts.begin() + long(from), parts.end()),
                     std::chrono::milliseconds(opt.gapMs),
                     After::Hold,
                     {},
                     *started + std::chrono::milliseconds(opt.gapMs) * static_cast<int64_t>(from)};
    });

    uint16_t bound = 0;
    int listenFd = listenOn(opt.port, bound);
    if (listenFd < 0) {
        std::fprintf(stderr, "korvane-caster: cannot listen on port %u: %s\n", opt.port,
                     std::strerror(errno));
        return 1;
    }
    std::printf("CASTER_PORT=%u\n", bound);
    std::fflush(stdout);

    std::list<std::jthread> relays;
    std::jthread acceptor([&] {
        while (!gStop) {
            pollfd p{listenFd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int outer = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (outer < 0) continue;
            if (steadyNow() < gDownUntil.load()) {
                resetAndClose(outer);
                continue;
            }
            int inner = dialLoopback(caster.port());
            if (inner < 0) {
                resetAndClose(outer);
                continue;
            }
            relays.emplace_back([outer, inner, g = gDropGeneration.load()] { relay(outer, inner, g); });
        }
    });

    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "quit") break;
        if (line == "sessions") {
            std::string out = "{\"sessions\":[";
            bool first = true;
            for (const Session& s : caster.sessions()) {
                if (!first) out += ",";
                first = false;
                out += "{\"method\":" + jsonString(s.method) + ",\"target\":" + jsonString(s.target) +
                       ",\"head\":" + jsonString(s.head) + ",\"received\":" + std::to_string(s.received) +
                       ",\"chunked\":" + (s.chunked ? "true" : "false") +
                       ",\"chunk_error\":" + (s.chunkError ? "true" : "false") + ",\"body\":\"" +
                       hex(s.body) + "\",\"closed\":" + (s.peerClosed ? "true" : "false") + "}";
            }
            out += "]}";
            std::printf("%s\n", out.c_str());
        } else if (line.rfind("refuse ", 0) == 0) {
            std::lock_guard lk(modeMu);
            refuse = line.substr(7);
            std::printf("{\"ok\":true}\n");
        } else if (line.rfind("drop ", 0) == 0) {
            const double seconds = std::atof(line.c_str() + 5);
            gDownUntil = steadyNow() + int64_t(seconds * 1e9);
            ++gDropGeneration;
            std::printf("{\"ok\":true}\n");
        } else if (line == "login" || line.rfind("login ", 0) == 0) {
            std::lock_guard lk(modeMu);
            login = line == "login" ? std::string() : "Basic " + base64(line.substr(6));
            std::printf("{\"ok\":true}\n");
        } else if (line == "accept") {
            std::lock_guard lk(modeMu);
            refuse.clear();
            std::printf("{\"ok\":true}\n");
        } else {
            std::printf("{\"error\":%s}\n", jsonString("unknown command: " + line).c_str());
        }
        std::fflush(stdout);
    }
    gStop = true;
    acceptor.join();
    relays.clear();
    ::close(listenFd);
    return 0;
}
