#include "velm_ui/shell/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace korvane::shell {

namespace {

using nlohmann::json;

bool sameSecret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string cookieValue(const std::string& header, std::string_view name) {
    std::string_view h = header;
    while (!h.empty()) {
        auto end = h.find(';');
        std::string_view part = h.substr(0, end);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
            return std::string(part.substr(name.size() + 1));
        }
        if (end == std::string_view::npos) break;
        h.remove_prefix(end + 1);
    }
    return {};
}

// A path that names a file of the table: no "..", no empty or "." segments, no backslash.
bool cleanAssetPath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
    std::size_t pos = 1;
    while (pos <= path.size()) {
        auto end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(pos, end - pos);
        if (seg == ".." || seg == ".") return false;
        if (seg.empty() && end != path.size()) return false;
        pos = end + 1;
    }
    return true;
}

// Go's JSON rules for the answers: "<", ">" and "&" escaped, as every event is.
std::string encodeAnswer(const json& v) {
    base::JsonWriter w;
    w.value(v);
    if (w.failed()) return R"({"ok":false,"error":"result cannot be encoded"})";
    return w.text();
}

// The socket this process holds for the connection from `peer`:`peerPort` to `localPort` on the
// loopback address, or -1. The HTTP library does not hand its socket to a content provider; the
// event stream looks it up once, on the thread that serves the connection, while the library keeps
// it open.
int connectionSocket(int localPort, const std::string& peer, int peerPort) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (const dirent* e = ::readdir(dir)) {
        int fd = -1;
        const char* name = e->d_name;
        if (std::from_chars(name, name + std::strlen(name), fd).ec != std::errc() || fd < 0) continue;
        sockaddr_in self{}, other{};
        socklen_t n = sizeof self;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n) != 0 || n != sizeof self ||
            self.sin_family != AF_INET || ntohs(self.sin_port) != localPort)
            continue;
        n = sizeof other;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&other), &n) != 0 || n != sizeof other ||
            ntohs(other.sin_port) != peerPort)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &other.sin_addr, text, sizeof text) && peer == text) {
            found = fd;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// The event stream's own descriptor of the page's socket, closed when the stream is done with it.
// The HTTP library's calls are hidden from ThreadSanitizer (scripts/sanitizer/tsan.supp), its close
// of the socket among them: had the stream written through the library's descriptor, its writes would
// later look like a race with whatever the process opened under that number next. The duplicate is
// close-on-exec, so a child started meanwhile does not hold the connection open.
class StreamSocket {
  public:
    explicit StreamSocket(int libraryFd)
        : fd_(libraryFd >= 0 ? ::fcntl(libraryFd, F_DUPFD_CLOEXEC, 0) : -1) {}
    ~StreamSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    StreamSocket(const StreamSocket&) = delete;
    StreamSocket& operator=(const StreamSocket&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// The kernel's send buffer of an event stream (it keeps twice this, for its own accounting).
constexpr int kStreamSendBuffer = 64 << 10;

// How often a stream waiting for its page looks whether the hub has ended it.
constexpr int kStreamWakeMs = 100;

// Waits until the page's socket takes more bytes: as long as the page needs, but no longer than
// its subscription lasts. False when the subscription ended or the connection failed.
bool waitWritable(int fd, EventHub::Subscriber& sub) {
    for (;;) {
        if (EventHub::ended(sub)) return false;
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, kStreamWakeMs);
        if (r > 0) return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
        if (r < 0 && errno != EINTR) return false;
    }
}

bool writeAll(int fd, EventHub::Subscriber& sub, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitWritable(fd, sub)) return false;
        } else {
            return false;  // the page went away
        }
    }
    return true;
}

// One chunk of the event stream's body, written to the page's socket by the stream itself. The
// library would give up on a page that takes nothing for its write time-out, and a page behind a
// flood may take nothing for longer than that and still catch up: the hub decides when a page is
// given up (its reply reserve is full), and this wait ends then. The call returns only once the
// socket takes bytes again, so the library's own check before the next call passes at once.
bool writeChunk(int fd, EventHub::Subscriber& sub, std::string_view text) {
    const std::string head = fmt::format("{:x}\r\n", text.size());
    return writeAll(fd, sub, head) && writeAll(fd, sub, text) && writeAll(fd, sub, "\r\n") &&
           waitWritable(fd, sub);
}

}  // namespace

base::Result<std::string> randomHex32() {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) return base::failf("secure random source failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

Server::Server(ServerOptions opts)
    : opts_(std::move(opts)), hub_(opts_.maxQueuedEventBytes, opts_.maxQueuedEvents, opts_.stateEvents) {}

Server::~Server() { stop(); }

std::string Server::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Server::cookieName() const { return std::string(kSecretCookiePrefix) + std::to_string(port_); }

std::string Server::startURL() const { return origin() + std::string(kStartPath) + "?code=" + startCode_; }

base::Status Server::start() {
    auto secret = randomHex32();
    auto code = randomHex32();
    if (!secret || !code) return base::failf("web shell: secure random source failed");
    secret_ = *secret;
    startCode_ = *code;

    http_ = std::make_unique<httplib::Server>();
    httplib::Server& s = *http_;
    s.set_tcp_nodelay(true);
    s.set_keep_alive_timeout(1);
    const auto writeTimeout = std::chrono::duration_cast<std::chrono::microseconds>(opts_.writeTimeout);
    s.set_write_timeout(static_cast<time_t>(writeTimeout.count() / 1000000),
                        static_cast<time_t>(writeTimeout.count() % 1000000));
    s.new_task_queue = [] { return new httplib::ThreadPool(16); };
    route(s);
    return listen();
}

void Server::route(httplib::Server& s) {
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                               : httplib::Server::HandlerResponse::Handled;
    });
    s.Get(std::string(kStartPath),
          [this](const httplib::Request& req, httplib::Response& res) { serveStart(req, res); });
    // Registered before the catch-all asset route, which would otherwise take it.
    s.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { serveEvents(req, res); });
    s.Post("/api/call", [this](const httplib::Request& req, httplib::Response& res) { serveCall(req, res); });
    s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serveAsset(req, res); });
}

base::Status Server::listen() {
    port_ = http_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return base::failf("web shell: cannot listen on 127.0.0.1");
    thread_ = std::thread([this] { http_->listen_after_bind(); });
    // The listener accepts as soon as it runs; wait for that so the first request is served.
    for (int i = 0; i < 5000 && !http_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
}

// Every request names our own address in Host and carries the secret in its cookie; only the
// one-time start address may come without it (it hands the secret over as that cookie). The
// secret is never taken from the address itself, where it would reach history and logs. A
// request that names an origin must name ours, whatever its method: a foreign page that got
// the cookie sent along (an event stream opened with credentials, a form) is refused.
bool Server::admit(const httplib::Request& req, httplib::Response& res) const {
    const std::string host = req.get_header_value("Host");
    const bool foreignOrigin = req.has_header("Origin") && req.get_header_value("Origin") != origin();
    if (host != "127.0.0.1:" + std::to_string(port_) || foreignOrigin) {
        res.status = 403;
        res.set_content("forbidden\n", "text/plain");
        return false;
    }
    if (req.method == "GET" && req.path == kStartPath) return true;
    const std::string given = cookieValue(req.get_header_value("Cookie"), cookieName());
    if (!sameSecret(given, secret_)) {
        res.status = 403;
        res.set_content("forbidden\n", "text/plain");
        return false;
    }
    return true;
}

void Server::serveStart(const httplib::Request& req, httplib::Response& res) {
    const std::string code = req.has_param("code") ? req.get_param_value("code") : std::string();
    bool expected = false;
    if (!sameSecret(code, startCode_) || !startUsed_.compare_exchange_strong(expected, true)) {
        res.status = 403;
        res.set_content("forbidden\n", "text/plain");
        return;
    }
    res.set_header("Set-Cookie", cookieName() + "=" + secret_ + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_redirect("/", 303);
}

void Server::serveEvents(const httplib::Request& req, httplib::Response& res) {
    auto sub = hub_.subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub, peer = req.remote_addr, peerPort = req.remote_port,
         socket = std::shared_ptr<StreamSocket>(),
         first = true](std::size_t, httplib::DataSink& sink) mutable {
            if (!socket) {
                socket = std::make_shared<StreamSocket>(connectionSocket(port_, peer, peerPort));
                // What the kernel holds for the page comes before any reply waiting in the hub, and
                // on loopback it would grow to megabytes: minutes for a slow page to read. The hub's
                // bounded queue is where events wait.
                if (socket->get() >= 0)
                    ::setsockopt(socket->get(), SOL_SOCKET, SO_SNDBUF, &kStreamSendBuffer,
                                 sizeof kStreamSendBuffer);
            }
            const int fd = socket->get();
            std::string out;
            if (first) {
                first = false;
                out = "retry: 1000\n\n";
            } else if (!hub_.next(*sub, opts_.keepAliveComment, out)) {
                // Cut off or closing: end the stream properly if the page can take the end now; a
                // page that stopped reading is not waited for.
                pollfd p{fd, POLLOUT, 0};
                if (fd >= 0 && (::poll(&p, 1, 0) != 1 || (p.revents & (POLLERR | POLLHUP)) != 0))
                    return false;
                sink.done();
                return true;
            } else if (out.empty()) {
                out = ": keep-alive\n\n";
            }
            if (fd < 0) return sink.write(out.data(), out.size());
            return writeChunk(fd, *sub, out);
        },
        [this, sub](bool) { hub_.unsubscribe(sub); });
}

// The longest key a page may give a call.
constexpr std::size_t kMaxCallKey = 128;

void Server::serveCall(const httplib::Request& req, httplib::Response& res) {
    json call = json::parse(req.body, nullptr, false);
    const json* key = call.is_object() && call.contains("key") ? &call["key"] : nullptr;
    if (call.is_discarded() || !call.is_object() ||
        (key && (!key->is_string() || key->get_ref<const std::string&>().empty() ||
                 key->get_ref<const std::string&>().size() > kMaxCallKey))) {
        res.status = 400;
        res.set_content(encodeAnswer({{"ok", false}, {"error", "invalid call"}}), "application/json");
        return;
    }
    res.set_header("Cache-Control", "no-store");
    if (!key) {
        res.set_content(runCall(call), "application/json");
        return;
    }
    res.set_content(calls_.answer(key->get<std::string>(), [&] { return runCall(call); }), "application/json");
}

std::string Server::runCall(const json& call) const {
    json answer;
    answer["id"] = call.contains("id") ? call["id"] : json(nullptr);
    const json method = call.value("method", json());
    json args = call.value("args", json::array());
    if (!args.is_array()) args = json::array({args});
    auto it = method.is_string() ? opts_.methods.find(method.get<std::string>()) : opts_.methods.end();
    if (it == opts_.methods.end()) {
        answer["ok"] = false;
        answer["error"] =
            "unknown method " + (method.is_string() ? method.get<std::string>() : method.dump());
    } else {
        base::Result<json> r = base::failf("method failed");
        try {
            r = it->second(args);
        } catch (const std::exception& e) {
            r = base::failf("{}", e.what());
        }
        answer["ok"] = r.has_value();
        if (r) {
            answer["result"] = *r;
        } else {
            answer["error"] = r.error().message();
        }
    }
    return encodeAnswer(answer);
}

std::string CallLedger::answer(const std::string& key, const std::function<std::string()>& run) {
    std::shared_ptr<Entry> entry;
    bool first = false;
    {
        std::lock_guard lock(mu_);
        auto [it, added] = byKey_.try_emplace(key);
        if (added) {
            it->second = std::make_shared<Entry>();
            order_.push_back(key);
            first = true;
        }
        entry = it->second;
    }
    if (!first) {
        std::unique_lock lock(mu_);
        answered_.wait(lock, [&] { return entry->done; });
        return entry->text;
    }
    std::string text;
    try {
        text = run();
    } catch (...) {
        text = R"({"ok":false,"error":"call failed"})";
    }
    std::lock_guard lock(mu_);
    entry->text = text;
    entry->done = true;
    bytes_ += text.size();
    trim();
    answered_.notify_all();
    return text;
}

void CallLedger::trim() {
    // A call still running stays; its repeat may be on its way.
    for (auto it = order_.begin(); it != order_.end() && (order_.size() > kMaxAnswers || bytes_ > kMaxBytes);) {
        auto found = byKey_.find(*it);
        if (!found->second->done) {
            ++it;
            continue;
        }
        bytes_ -= found->second->text.size();
        byKey_.erase(found);
        it = order_.erase(it);
    }
}

void Server::serveAsset(const httplib::Request& req, httplib::Response& res) const {
    std::string path = opts_.rewrite ? opts_.rewrite(req.path) : req.path;
    if (path == "/") path = "/index.html";
    const Asset* a = cleanAssetPath(path) ? findAsset(opts_.assets, path) : nullptr;
    if (!a) {
        res.status = 404;
        res.set_content("not found\n", "text/plain");
        return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(std::string(a->data), std::string(mimeType(path)).c_str());
}

void Server::stop() {
    std::lock_guard lock(stopMu_);
    if (!http_) return;
    hub_.close();
    http_->stop();
    if (thread_.joinable()) thread_.join();
    http_.reset();
}

const Asset* findAsset(std::span<const Asset> table, std::string_view path) {
    auto it = std::lower_bound(table.begin(), table.end(), path,
                               [](const Asset& a, std::string_view p) { return a.path < p; });
    return it != table.end() && it->path == path ? &*it : nullptr;
}

std::string_view mimeType(std::string_view path) {
    auto dot = path.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
    if (ext == "html") return "text/html; charset=utf-8";
    if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "json" || ext == "map") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "ico") return "image/x-icon";
    if (ext == "woff2") return "font/woff2";
    return "application/octet-stream";
}

}  // namespace korvane::shell
