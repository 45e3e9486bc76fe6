#include "internal/stream/ntripsvr.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/base/strings.h"
#include "internal/logger/logger.h"
#include "internal/platform/socket.h"
#include "internal/stream/common.h"

namespace korvane::stream {
namespace {

constexpr size_t kReplyBuffer = 4096;

// Line reader over a connection, for the NTRIP 2.0 reply head.
class LineReader {
  public:
    explicit LineReader(platform::Conn& conn) : conn_(conn) {}

    // The next line up to and including LF.
    base::Result<std::string> readLine() {
        for (;;) {
            if (size_t lf = buf_.find('\n'); lf != std::string::npos) {
                std::string line = buf_.substr(0, lf + 1);
                buf_.erase(0, lf + 1);
                return line;
            }
            if (buf_.size() >= kReplyBuffer) return base::failf("line exceeds {} bytes", kReplyBuffer);
            char tmp[kReplyBuffer];
            auto n = conn_.read(tmp, kReplyBuffer - buf_.size());
            if (!n) return base::fail(n.error());
            if (*n == 0) return base::failf("EOF");
            buf_.append(tmp, *n);
        }
    }

  private:
    platform::Conn& conn_;
    std::string buf_;
};

// Removes the connection's deadline when a login leaves, whichever way.
struct DeadlineScope {
    platform::Conn& conn;
    DeadlineScope(platform::Conn& c, std::chrono::milliseconds d) : conn(c) {
        conn.setDeadline(platform::Clock::now() + d);
    }
    ~DeadlineScope() { conn.setDeadline(platform::kNoDeadline); }
};

}  // namespace

std::string firstLine(std::string_view reply) {
    size_t end = reply.find_first_of("\r\n");
    if (end == std::string_view::npos) return std::string(reply.substr(0, 80));
    return std::string(reply.substr(0, end));
}

bool acceptV1Reply(std::string_view line) {
    std::string u = base::toUpperASCII(base::trimSpace(line));
    return u.starts_with("OK") || u == "ICY 200 OK" || (u.starts_with("HTTP/1.") && isHttp200(u));
}

std::string buildSourceRequestV1(const NtripSvrConfig& c) {
    // NTRIP 1.0 carries only the password; the user name has no place in this login.
    return fmt::format("SOURCE {} {}\r\nSource-Agent: NTRIP {}\r\nSTR: \r\n\r\n", c.password, c.mountpoint,
                       kAgent);
}

std::string buildSourceRequestV2(const NtripSvrConfig& c, std::string_view port) {
    return fmt::format(
        "POST /{} HTTP/1.1\r\n"
        "Host: {}:{}\r\n"
        "Ntrip-Version: Ntrip/2.0\r\n"
        "Ntrip-Agent: NTRIP {}\r\n"
        "Authorization: {}\r\n"
        "Content-Type: gnss/data\r\n"
        "Transfer-Encoding: chunked\r\n"
        "\r\n",
        c.mountpoint, c.host, port, kAgent, basicAuthorization(c.user, c.password));
}

base::Result<std::unique_ptr<NtripSvr>> OpenNtripSvr(NtripSvrConfig config, NtripSvrOptions options) {
    if (config.port <= 0) config.port = kDefaultPort;
    std::string port = std::to_string(config.port);
    if (config.host.empty()) return base::failf("ntripsvr: no host configured");
    if (config.mountpoint.empty()) {
        return base::failf("ntripsvr: no mountpoint configured for {}:{}", config.host, port);
    }
    if (config.port > 65535) return base::failf("ntripsvr: invalid port {}", config.port);
    // Every field ends up inside a request line; a CR, LF or blank there would end or split it.
    auto breaksLine = [](std::string_view s, bool blank) {
        return hasControlBytes(s) || (blank && s.find(' ') != std::string_view::npos);
    };
    if (breaksLine(config.host, true))
        return base::failf("ntripsvr: host contains characters a login cannot carry");
    if (breaksLine(config.mountpoint, true)) {
        return base::failf("ntripsvr: mountpoint contains characters a login cannot carry");
    }
    if (breaksLine(config.user, false) || breaksLine(config.password, false)) {
        return base::failf("ntripsvr: credentials contain characters a login cannot carry");
    }
    if (options.queueFrames == 0) options.queueFrames = 1;
    return std::unique_ptr<NtripSvr>(new NtripSvr(std::move(config), options));
}

NtripSvr::NtripSvr(NtripSvrConfig config, NtripSvrOptions options)
    : cfg_(std::move(config)), port_(std::to_string(cfg_.port)), opt_(options) {
    task_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

NtripSvr::~NtripSvr() { Close(); }

void NtripSvr::Close() {
    std::call_once(closeOnce_, [this] {
        task_.request_stop();
        {
            std::lock_guard lk(mu_);
            if (conn_) conn_->close();
        }
        cv_.notify_all();
        if (task_.joinable()) task_.join();
    });
}

int NtripSvr::State() const {
    std::lock_guard lk(mu_);
    return state_;
}

std::string NtripSvr::Msg() const {
    std::lock_guard lk(mu_);
    return msg_;
}

std::string NtripSvr::Addr() const { return fmt::format("{}:{}/{}", cfg_.host, port_, cfg_.mountpoint); }

void NtripSvr::setState(int state, std::string msg) {
    std::lock_guard lk(mu_);
    state_ = state;
    msg_ = std::move(msg);
}

size_t NtripSvr::Write(std::span<const uint8_t> frame) {
    if (frame.empty()) return 0;
    std::string copy(reinterpret_cast<const char*>(frame.data()), frame.size());
    {
        std::lock_guard lk(mu_);
        if (state_ != kSvrConnected) return 0;
        if (queue_.size() >= opt_.queueFrames) {
            queue_.pop_front();
            droppedFrames_++;
        }
        queue_.push_back(std::move(copy));
    }
    cv_.notify_one();
    return frame.size();
}

// Caller holds mu_.
void NtripSvr::dropQueued() {
    droppedFrames_ += queue_.size();
    queue_.clear();
}

base::Status NtripSvr::handshakeV1(platform::Conn& conn) {
    DeadlineScope deadline(conn, opt_.loginTimeout);
    std::string req = buildSourceRequestV1(cfg_);
    auto w = conn.writeAll(req);
    std::fill(req.begin(), req.end(), '\0');
    if (!w) return base::fail(base::wrap("ntripsvr v1: send request", w.error()));
    char buf[kReplyBuffer];
    auto n = conn.read(buf, sizeof buf);
    if (!n) return base::fail(base::wrap("ntripsvr v1: read response", n.error()));
    if (*n == 0) return base::fail(base::wrap("ntripsvr v1: read response", base::Error("EOF")));
    std::string line = firstLine(base::trimSpace(std::string_view(buf, *n)));
    if (!acceptV1Reply(line)) return base::failf("ntripsvr v1: caster rejected: {}", line);
    logger::Tracef(3, "ntripsvr v1: handshake ok — {}", line);
    return {};
}

base::Status NtripSvr::handshakeV2(platform::Conn& conn) {
    DeadlineScope deadline(conn, opt_.loginTimeout);
    std::string req = buildSourceRequestV2(cfg_, port_);
    auto w = conn.writeAll(req);
    std::fill(req.begin(), req.end(), '\0');
    if (!w) return base::fail(base::wrap("ntripsvr v2: send request", w.error()));
    LineReader reader(conn);
    auto status = reader.readLine();
    if (!status) return base::fail(base::wrap("ntripsvr v2: read status", status.error()));
    std::string line(base::trimSpace(*status));
    if (!line.starts_with("HTTP/") || !isHttp200(line))
        return base::failf("ntripsvr v2: bad status: {}", line);
    for (;;) {
        auto h = reader.readLine();
        if (!h) return base::fail(base::wrap("ntripsvr v2: read headers", h.error()));
        if (base::trimSpace(*h).empty()) break;
    }
    logger::Tracef(3, "ntripsvr v2: handshake ok — {}", line);
    return {};
}

// Connects and logs in. The connection is registered while logging in, so that Close can
// cut a login short.
base::Result<NtripSvr::ConnPtr> NtripSvr::login(const std::string& target, std::string_view dialWhat, bool v2,
                                                bool& dialed, std::stop_token stop) {
    dialed = false;
    auto c = platform::dialTCP(target, opt_.dialTimeout, [&stop] { return stop.stop_requested(); });
    if (!c) return base::fail(base::wrap(fmt::format("{} {}", dialWhat, target), c.error()));
    dialed = true;
    ConnPtr conn(std::move(*c));
    {
        std::lock_guard lk(mu_);
        if (stop.stop_requested()) return base::failf("ntripsvr: stopped");
        conn_ = conn;
    }
    auto ok = v2 ? handshakeV2(*conn) : handshakeV1(*conn);
    {
        std::lock_guard lk(mu_);
        conn_.reset();
    }
    if (!ok) {
        conn->close();
        return base::fail(ok.error());
    }
    return conn;
}

base::Result<std::pair<NtripSvr::ConnPtr, std::string>> NtripSvr::dial(std::stop_token stop) {
    const std::string target = platform::joinHostPort(cfg_.host, port_);
    using Out = std::pair<ConnPtr, std::string>;
    bool dialed = false;
    if (cfg_.proto == NtripSvrProto::V1 || cfg_.proto == NtripSvrProto::V2) {
        const bool v2 = cfg_.proto == NtripSvrProto::V2;
        auto c = login(target, "dial", v2, dialed, stop);
        if (!c) return base::fail(c.error());
        return Out{std::move(*c), v2 ? "v2" : "v1"};
    }
    auto c = login(target, "dial", true, dialed, stop);
    if (c) return Out{std::move(*c), "v2"};
    // A caster that does not take the NTRIP 2.0 login may still take the NTRIP 1.0 one on a
    // new connection; when that fails too, its error is the one reported.
    if (stop.stop_requested() || !dialed) return base::fail(c.error());
    auto c1 = login(target, "dial(v1-retry)", false, dialed, stop);
    if (!c1) return base::fail(c1.error());
    return Out{std::move(*c1), "v1"};
}

void NtripSvr::upload(platform::Conn& conn, bool chunked, std::stop_token stop) {
    for (;;) {
        std::string frame;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, stop, [this] { return !queue_.empty(); });
            if (stop.stop_requested()) return;
            frame = std::move(queue_.front());
            queue_.pop_front();
        }
        // What the login announced, the body does: one HTTP chunk per frame after an
        // NTRIP 2.0 login, the frame's bytes as they are after an NTRIP 1.0 one.
        std::string out = chunked ? fmt::format("{:X}\r\n{}\r\n", frame.size(), frame) : frame;
        conn.setWriteDeadline(platform::Clock::now() + opt_.writeTimeout);
        auto w = conn.writeAll(out);
        conn.setWriteDeadline(platform::kNoDeadline);
        if (!w) {
            droppedFrames_++;
            if (!stop.stop_requested()) logger::Tracef(2, "ntripsvr: write error: {}", w.error().message());
            return;
        }
        outBytes_ += frame.size();
    }
}

void NtripSvr::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        setState(kSvrConnecting, "connecting…");
        auto d = dial(stop);
        if (!d) {
            if (stop.stop_requested()) break;
            logger::Tracef(2, "ntripsvr: {}", d.error().message());
            setState(kSvrDisconnected, d.error().message());
            std::unique_lock lk(mu_);
            cv_.wait_for(lk, stop, opt_.redialInterval, [] { return false; });
            continue;
        }
        auto [conn, proto] = std::move(*d);
        std::string text = fmt::format("{}:{}/{} ({})", cfg_.host, port_, cfg_.mountpoint, proto);
        logger::Tracef(3, "ntripsvr: connected — {}", text);
        {
            std::lock_guard lk(mu_);
            if (stop.stop_requested()) {
                conn->close();
                break;
            }
            conn_ = conn;
            state_ = kSvrConnected;
            msg_ = std::move(text);
        }
        upload(*conn, proto == "v2", stop);
        {
            std::lock_guard lk(mu_);
            conn->close();
            conn_.reset();
            state_ = kSvrDisconnected;
            dropQueued();
        }
        if (!stop.stop_requested()) logger::Tracef(3, "ntripsvr: reconnect triggered");
    }
    std::lock_guard lk(mu_);
    if (conn_) conn_->close();
    conn_.reset();
    state_ = kSvrDisconnected;
    dropQueued();
}

}  // namespace korvane::stream
