#include "internal/stream/stream.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

#include "internal/logger/logger.h"
#include "internal/stream/common.h"

namespace korvane::stream {
namespace {

// The caster's reply is looked at within this many bytes; a peer that sends more without
// any reply line is not a caster.
constexpr size_t kReplyMax = 32767;
// Stream type the session opens (a client); kept in the trace for continuity.
constexpr int kClientType = 6;

constexpr std::string_view kIcyOk = "ICY 200 OK";
constexpr std::string_view kSourceTableOk = "SOURCETABLE 200 OK";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Adds the comma-separated codings of one header value to `codings`.
void addCodings(std::string_view value, std::vector<std::string_view>& codings) {
    while (!value.empty()) {
        const size_t comma = std::min(value.find(','), value.size());
        if (std::string_view c = trimBlanks(value.substr(0, comma)); !c.empty()) codings.push_back(c);
        value.remove_prefix(std::min(comma + 1, value.size()));
    }
}

// The transfer codings that the header block of an HTTP reply (the lines after the status line,
// each ending in CR LF) names, in order, from every "Transfer-Encoding" header: a caster that
// writes the header twice, puts blanks before its colon or folds its value onto the next line
// still frames the body as all of them say.
std::vector<std::string_view> transferCodings(std::string_view headers) {
    std::vector<std::string_view> codings;
    bool folding = false;  // the last header was a Transfer-Encoding one
    while (!headers.empty()) {
        const size_t end = std::min(headers.find("\r\n"), headers.size());
        const std::string_view line = headers.substr(0, end);
        headers.remove_prefix(std::min(end + 2, headers.size()));
        if (!line.empty() && isBlank(line.front())) {
            if (folding) addCodings(line, codings);
            continue;
        }
        const size_t colon = line.find(':');
        folding = colon != std::string_view::npos &&
                  equalsIgnoringCase(trimBlanks(line.substr(0, colon)), "transfer-encoding");
        if (folding) addCodings(line.substr(colon + 1), codings);
    }
    return codings;
}

// A line of the caster's for a message: as sent when short and printable.
std::string shown(std::string_view prefix, std::string_view line) {
    if (!line.empty() && line.size() <= 64 && !hasControlBytes(line))
        return fmt::format("{}: {}", prefix, line);
    return std::string(prefix);
}

}  // namespace

base::Result<std::unique_ptr<NTrip>> OpenNtrip(NtripTarget target, NtripOptions options) {
    logger::Tracef(3, "openntrip: type={} path=[redacted]", kClientType);
    if (target.port < 0 || target.port > 65535) {
        logger::Tracef(2, "opentcp: port error port={}", target.port);
        logger::Tracef(2, "openntrip: opentcp error");
        return base::failf("port error: {}", target.port);
    }
    if (target.port == 0) target.port = kDefaultPort;
    // The host and mountpoint are written into the request line as they are.
    if (target.host.empty() || hasControlBytes(target.host) || target.host.find(' ') != std::string::npos) {
        return base::failf("address error ({})", target.host);
    }
    if (hasControlBytes(target.mountpoint) || target.mountpoint.find(' ') != std::string::npos) {
        return base::failf("invalid mountpoint");
    }
    logger::Tracef(3, "opentcpcli: path={}",
                   platform::joinHostPort(target.host, std::to_string(target.port)));
    return std::unique_ptr<NTrip>(new NTrip(std::move(target), options));
}

std::string buildNtripRequest(const NtripTarget& t) {
    std::string req = "GET /" + t.mountpoint + " HTTP/1.0\r\n";
    req += "User-Agent: NTRIP ";
    req += kAgent;
    req += "\r\n";
    if (!t.user.empty()) {
        req += "Authorization: " + basicAuthorization(t.user, t.password) + "\r\n";
    } else {
        req += "Accept: */*\r\nConnection: close\r\n";
    }
    req += "\r\n";
    return req;
}

NTrip::NTrip(NtripTarget target, NtripOptions options) : target_(std::move(target)), opt_(options) {
    tickInput_ = tickMs();
}

NTrip::~NTrip() { CloseNtrip(); }

// ---- TCP client ----

int NTrip::sockFd() const { return conn_ ? conn_->fd() : -1; }

void NTrip::setMessage(std::string msg) {
    std::lock_guard lk(lock_);
    message_ = std::move(msg);
}

std::string NTrip::message() const {
    std::lock_guard lk(lock_);
    return message_;
}

NtripCounters NTrip::counters() const {
    std::lock_guard lk(lock_);
    return counters_;
}

NtripStatus NTrip::status() const {
    std::lock_guard lk(lock_);
    return status_;
}

bool NTrip::resolve() {
    auto addrs = platform::resolveTCP(target_.host, std::to_string(target_.port));
    if (!addrs || addrs->empty()) {
        logger::Tracef(2, "gentcp: address error host={} err={}", target_.host,
                       addrs ? std::string("no address") : addrs.error().message());
        std::string msg = fmt::format("address error ({})", target_.host);
        setMessage(msg);
        endAttempt(msg);
        return false;
    }
    addrs_ = std::move(*addrs);
    return true;
}

bool NTrip::connect() {
    logger::Tracef(4, "consock: sock={}", sockFd());
    const int64_t start = tickMs();
    base::Error lastErr("no address");
    std::unique_ptr<platform::Conn> conn;
    for (const auto& a : addrs_) {
        auto left = opt_.connectTimeout - std::chrono::milliseconds(tickMs() - start);
        if (left <= std::chrono::milliseconds(0)) break;
        auto c = platform::dialTCP(a.text, left);
        if (c) {
            conn = std::move(*c);
            break;
        }
        lastErr = c.error();
    }
    if (!conn) {
        std::string msg = fmt::format("connect error ({})", lastErr.message());
        logger::Tracef(2, "consock: connect error sock={} err={}", sockFd(), lastErr.message());
        setMessage(msg);
        endAttempt(msg);
        return false;
    }
    if (!conn->setNoDelay(true)) {
        setMessage("sockopt error: nodelay");
        conn->close();
        endAttempt("sockopt error: nodelay");
        return false;
    }
    if (!conn->setReadBuffer(opt_.socketBufferBytes) || !conn->setWriteBuffer(opt_.socketBufferBytes)) {
        setMessage("sockopt error: bufsiz");  // the connection still works with other sizes
    }
    (void)conn->setKeepAlive(true, opt_.keepAlive);
    logger::Tracef(3, "consock: connected sock={} addr={}", conn->fd(), conn->remoteAddr());
    conn_ = std::move(conn);
    setMessage(target_.host);
    tcpState_ = 2;
    tact_ = tickMs();
    return true;
}

bool NTrip::waitTcp() {
    logger::Tracef(4, "waittcpcli: sock={} state={}", sockFd(), tcpState_);
    if (tcpState_ < 0) return false;
    if (tcpState_ == 0) {
        // The wait comes before the lookup, so an unresolvable name is not looked up on
        // every read.
        if (tcon_ > 0 && tickMs() - tdis_ < tcon_) return false;
        if (!resolve()) return false;
        tcpState_ = 1;
        tact_ = tickMs();
    }
    if (tcpState_ == 1 && !connect()) return false;
    if (opt_.inactivityTimeout.count() > 0 && tickMs() - tact_ > opt_.inactivityTimeout.count()) {
        logger::Tracef(2, "waittcpcli: inactive timeout sock={}", sockFd());
        setMessage("timeout");
        endAttempt("timeout");
        return false;
    }
    return true;
}

void NTrip::disconnect(std::chrono::milliseconds delay) {
    logger::Tracef(3, "discontcp: sock={} tcon={}", sockFd(), delay.count());
    if (conn_) conn_->close();
    conn_.reset();
    tcpState_ = 0;
    tcon_ = delay.count();
    tdis_ = tickMs();
}

long NTrip::readTcp(uint8_t* buf, size_t n) {
    logger::Tracef(4, "readtcpcli: sock={}", sockFd());
    if (!waitTcp()) return 0;
    conn_->setReadDeadline(platform::Clock::now() + opt_.ioWait);
    auto r = conn_->read(buf, n);
    if (r && *r > 0) {
        tact_ = tickMs();
        logger::Tracef(5, "readtcpcli: exit sock={} nr={}", sockFd(), *r);
        return static_cast<long>(*r);
    }
    if (!r && base::is(r.error(), platform::kErrTimeout)) return 0;
    std::string msg = "disconnected";
    if (!r) {
        msg = fmt::format("recv error ({})", r.error().message());
        logger::Tracef(2, "readtcpcli: recv error sock={} err={}", sockFd(), r.error().message());
    }
    setMessage(msg);
    endAttempt(msg);
    return -1;
}

bool NTrip::writeTcp(std::string_view data) {
    logger::Tracef(3, "writetcpcli: sock={} state={} n={}", sockFd(), tcpState_, data.size());
    if (!waitTcp()) return false;
    // The request is small and the connection fresh, so it fits the send buffer at once; a
    // request that cannot be sent whole ends the connection rather than being sent again on
    // it after a part already went out.
    conn_->setWriteDeadline(platform::Clock::now() + opt_.connectTimeout);
    auto r = conn_->writeAll(data);
    conn_->setWriteDeadline(platform::kNoDeadline);
    if (!r) {
        logger::Tracef(2, "writetcp: send error sock={} err={}", sockFd(), r.error().message());
        std::string msg = fmt::format("send error ({})", r.error().message());
        setMessage(msg);
        endAttempt(msg);
        return false;
    }
    tact_ = tickMs();
    logger::Tracef(5, "writetcpcli: exit sock={} ns={}", sockFd(), data.size());
    return true;
}

// ---- NTRIP client ----

void NTrip::endAttempt(const std::string& reason) {
    reply_.clear();
    pending_.clear();
    pendingPos_ = 0;
    state_ = 0;
    {
        std::lock_guard lk(lock_);
        status_.login = LoginState::NotSent;
        status_.attemptsEnded++;
        status_.reason = reason;
    }
    disconnect(opt_.reconnectInterval);
}

bool NTrip::sendRequest() {
    logger::Tracef(3, "reqntrip_c: state={}", state_);
    std::string req = buildNtripRequest(target_);
    bool ok = writeTcp(req);
    const size_t n = req.size();
    std::fill(req.begin(), req.end(), '\0');
    if (!ok) return false;
    logger::Tracef(3, "reqntrip_c: send request state={} ns={}", state_, n);
    logger::Tracef(5, "reqntrip_c: request bytes={} (credentials redacted)", n);
    state_ = 1;
    {
        std::lock_guard lk(lock_);
        status_.login = LoginState::Requested;
    }
    logger::Tracef(3, "waitntrip: state={} nb={}", state_, reply_.size());
    return true;
}

bool NTrip::checkResponse() {
    logger::Tracef(3, "rspntrip_c: state={} nb={}", state_, reply_.size());
    logger::Tracef(5, "rspntrip_c: n={} buff=\n{}", reply_.size(), reply_);
    auto accept = [&](size_t dataStart, std::string msg) {
        pending_ = reply_.substr(dataStart);
        pendingPos_ = 0;
        reply_.clear();
        state_ = 2;
        logger::Tracef(3, "rspntrip_c: response ok nb={}", pending_.size());
        std::lock_guard lk(lock_);
        message_ = std::move(msg);
        status_.login = LoginState::Accepted;
        status_.logins++;
        return true;
    };
    const std::string loggedIn = target_.host + "/" + target_.mountpoint;
    auto refuse = [&](const std::string& reason) {
        logger::Tracef(3, "rspntrip_s: {} nb={}", reason, reply_.size());
        setMessage(reason);
        endAttempt(reason);
        return false;
    };

    // Everything hangs on the status line, the reply's first: a status text met later, in a
    // header or in the data, says nothing about how the caster frames what follows.
    // The status line ends at its first LF: a caster that ends it without the CR ("ICY 200 OK\n")
    // is answered at once instead of being waited on until the reply overflows.
    const size_t lf = reply_.find('\n');
    const bool bareLf = lf != std::string::npos && (lf == 0 || reply_[lf - 1] != '\r');
    const size_t eol = lf == std::string::npos ? lf : (bareLf ? lf : lf - 1);
    const size_t afterStatus = lf == std::string::npos ? lf : lf + 1;
    if (eol == std::string::npos) {
        if (reply_.starts_with("HTTP/") && reply_.size() >= 128) return refuse(reply_.substr(0, 128));
        if (reply_.size() >= kReplyMax) {
            logger::Tracef(2, "rspntrip_s: response overflow nb={}", reply_.size());
            return refuse("response overflow");
        }
        logger::Tracef(5, "rspntrip_c: exit state={} nb={}", state_, reply_.size());
        return false;  // the status line is still arriving
    }
    const std::string status = reply_.substr(0, eol);
    if (status == kIcyOk) return accept(afterStatus, loggedIn);
    if (status == kSourceTableOk) {
        if (target_.mountpoint.empty()) return accept(afterStatus, "source table received");
        logger::Tracef(2, "rspntrip_c: no mount point nb={}", reply_.size());
        return refuse("no mountp. reconnect...");
    }
    if (!status.starts_with("HTTP/")) return refuse(shown("unexpected reply", status));
    if (!isHttp200(status)) return refuse(status);
    // Headers are read as CR LF lines; an HTTP head whose lines end in LF alone would never be
    // seen to end.
    if (bareLf) return refuse(shown("malformed reply, lines end without CR", status));
    // An HTTP caster sends its headers before the data.
    const size_t end = reply_.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (reply_.size() < kReplyMax) return false;
        return refuse("response overflow");
    }
    const std::string_view headers =
        end > eol ? std::string_view(reply_).substr(eol + 2, end - eol) : std::string_view();
    const std::vector<std::string_view> codings = transferCodings(headers);
    if (std::all_of(codings.begin(), codings.end(),
                    [](std::string_view c) { return equalsIgnoringCase(c, "identity"); })) {
        return accept(end + 4, loggedIn);
    }
    // The request is NTRIP 1.0 over HTTP/1.0, whose replies come plain: a framed body (chunk sizes
    // between the data) is refused rather than passed to the receiver as corrections.
    std::string named;
    for (std::string_view c : codings) named.append(named.empty() ? "" : ", ").append(c);
    return refuse(shown("unsupported transfer encoding", named));
}

bool NTrip::waitNtrip() {
    logger::Tracef(4, "waitntrip: state={} nb={}", state_, reply_.size());
    if (state_ < 0) return false;
    if (tcpState_ < 2) state_ = 0;
    if (state_ == 0) {
        // Connect first, so that waiting out the reconnect interval neither builds the
        // request nor traces an attempt to send it on every read.
        if (!waitTcp() || !sendRequest()) return false;
    }
    if (state_ == 2) return true;
    uint8_t scratch[kReplyMax + 1];
    long n = readTcp(scratch, kReplyMax - reply_.size());
    if (n <= 0) {
        logger::Tracef(5, "waitntrip: readtcp n={}", n);
        return false;
    }
    reply_.append(reinterpret_cast<const char*>(scratch), static_cast<size_t>(n));
    return checkResponse();
}

size_t NTrip::takePending(uint8_t* buf, size_t n) {
    size_t k = std::min(n, pending_.size() - pendingPos_);
    std::memcpy(buf, pending_.data() + pendingPos_, k);
    pendingPos_ += k;
    if (pendingPos_ == pending_.size()) {
        pending_.clear();
        pendingPos_ = 0;
    }
    return k;
}

size_t NTrip::ReadNtrip(uint8_t* buf, size_t n) {
    logger::Tracef(4, "readntrip:");
    if (n == 0) return 0;
    size_t nr = 0;
    if (state_ == 2 && !pending_.empty()) {
        nr = takePending(buf, n);
    } else {
        if (!waitNtrip()) return 0;
        if (!pending_.empty()) {
            nr = takePending(buf, n);
        } else {
            long r = readTcp(buf, n);
            if (r <= 0) return 0;
            nr = static_cast<size_t>(r);
        }
    }
    const int64_t now = tickMs();
    std::lock_guard lk(lock_);
    counters_.inBytes += nr;
    if (now - tickInput_ >= 200) {
        counters_.inRate =
            bitRate(counters_.inBytes - inBytesTick_, std::chrono::milliseconds(now - tickInput_));
        tickInput_ = now;
        inBytesTick_ = counters_.inBytes;
    }
    return nr;
}

void NTrip::CloseNtrip() {
    logger::Tracef(3, "closentrip: state={}", state_);
    if (conn_) {
        logger::Tracef(3, "closetcpcli: sock={}", sockFd());
        conn_->close();
        conn_.reset();
    }
    tcpState_ = 0;
    reply_.clear();
    pending_.clear();
    pendingPos_ = 0;
    state_ = 0;
    std::lock_guard lk(lock_);
    status_.login = LoginState::NotSent;
}

}  // namespace korvane::stream
