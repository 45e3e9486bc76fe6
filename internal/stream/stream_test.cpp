#include "internal/stream/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/caster/caster.h"

namespace korvane::stream {
namespace {

using namespace std::chrono_literals;
namespace tc = korvane::testcaster;

NtripOptions fast() {
    NtripOptions o;
    o.reconnectInterval = 50ms;
    return o;
}

std::unique_ptr<NTrip> open(const tc::Caster& caster, std::string user = "", std::string password = "",
                            NtripOptions o = fast(), std::string mountpoint = "MP") {
    auto s = OpenNtrip(
        {caster.host(), caster.port(), std::move(mountpoint), std::move(user), std::move(password)}, o);
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
}

// Reads as the session does until `done` holds or `timeout` passes; returns everything read.
struct Pump {
    NTrip& s;
    size_t n = 4096;
    std::string data{};
    std::vector<size_t> sizes{};

    bool until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        std::vector<uint8_t> buf(n);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            size_t r = s.ReadNtrip(buf.data(), n);
            if (r == 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            sizes.push_back(r);
            data.append(reinterpret_cast<const char*>(buf.data()), r);
        }
        return true;
    }
};

std::string bytes(size_t n, uint8_t seed = 0) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + seed) & 0xff);
    return out;
}

TEST(NtripRequestTest, ExactLines) {
    struct Case {
        std::string user, password, want;
    };
    const std::string start = "GET /MP HTTP/1.0\r\nUser-Agent: NTRIP PRTK/0.0.1\r\n";
    for (const Case& c : {
             // The Base64 texts are coreutils output: printf '%s' 'user:pass' | base64
             Case{"user", "pass", start + "Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
             Case{"rover", "p@ss:w0rd/x", start + "Authorization: Basic cm92ZXI6cEBzczp3MHJkL3g=\r\n\r\n"},
             Case{"", "", start + "Accept: */*\r\nConnection: close\r\n\r\n"},
             Case{"", "secret", start + "Accept: */*\r\nConnection: close\r\n\r\n"},
         }) {
        EXPECT_EQ(buildNtripRequest({"caster", 2101, "MP", c.user, c.password}), c.want);
    }
}

TEST(NtripRequestTest, OpenRefusesBadTargets) {
    struct Case {
        NtripTarget t;
        std::string error;
    };
    for (const Case& c : {
             Case{{"h", 65536, "MP", "", ""}, "port error: 65536"},
             Case{{"h", -1, "MP", "", ""}, "port error: -1"},
             Case{{"", 2101, "MP", "", ""}, "address error ()"},
             Case{{"h", 2101, "M P", "", ""}, "invalid mountpoint"},
             Case{{"h", 2101, "MP\r\nX: y", "", ""}, "invalid mountpoint"},
         }) {
        auto s = OpenNtrip(c.t);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().message(), c.error);
    }
}

TEST(NtripClientIntegration, SendsRequestAndLogsIn) {
    tc::Caster caster;
    caster.script({{"ICY 200 OK\r\n", {"corrections"}, 10ms}});
    auto s = open(caster, "rover", "p@ss:w0rd/x");
    Pump p{*s};
    ASSERT_TRUE(p.until([&] { return p.data == "corrections"; }));
    EXPECT_EQ(caster.session(0).head,
              "GET /MP HTTP/1.0\r\nUser-Agent: NTRIP PRTK/0.0.1\r\n"
              "Authorization: Basic cm92ZXI6cEBzczp3MHJkL3g=\r\n\r\n");
    NtripStatus st = s->status();
    EXPECT_EQ(st.login, LoginState::Accepted);
    EXPECT_EQ(st.logins, 1u);
    EXPECT_EQ(st.attemptsEnded, 0u);
    EXPECT_EQ(s->message(), "127.0.0.1/MP");
    EXPECT_EQ(s->counters().inBytes, 11u);
}

// Data that comes in the same packet as the reply line is delivered first and whole,
// however small the caller's buffer.
TEST(NtripClientIntegration, ReplyDataComesFirstAndWhole) {
    struct Case {
        size_t withReply, readSize;
    };
    for (const Case& c : {Case{100, 4096}, Case{5000, 4096}, Case{5000, 7}}) {
        SCOPED_TRACE(testing::Message() << c.withReply << " bytes, reads of " << c.readSize);
        tc::Caster caster;
        const std::string first = bytes(c.withReply, 1), later = bytes(300, 2);
        caster.script({{"ICY 200 OK\r\n" + first, {later}, 100ms}});
        auto s = open(caster);
        Pump p{*s, c.readSize};
        ASSERT_TRUE(p.until([&] { return p.data.size() >= first.size() + later.size(); }));
        EXPECT_EQ(p.data, first + later);
        ASSERT_FALSE(p.sizes.empty());
        EXPECT_EQ(p.sizes[0], std::min(c.withReply, c.readSize));
    }
}

// A caster that ends its status line with LF alone is answered at that line: ICY and the source
// table are taken, and the data that follows is the caster's first bytes.
TEST(NtripClientIntegration, AStatusLineEndingInLfAloneIsTakenAtOnce) {
    tc::Caster caster;
    caster.script({{"ICY 200 OK\nDATA"}});
    auto s = open(caster);
    Pump p{*s};
    ASSERT_TRUE(p.until([&] { return p.data.size() >= 4; }));
    EXPECT_EQ(p.data, "DATA");
    EXPECT_EQ(s->status().login, LoginState::Accepted);
}

TEST(NtripClientIntegration, HttpOkLogsInAfterHeaders) {
    for (const std::string head :
         {"HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n",
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\ntransfer-encoding : IDENTITY\r\n\r\n"}) {
        SCOPED_TRACE(head);
        tc::Caster caster;
        caster.script({{head + "DATA"}});
        auto s = open(caster, "u", "p");
        Pump p{*s};
        ASSERT_TRUE(p.until([&] { return p.data.size() >= 4; }));
        EXPECT_EQ(p.data, "DATA");
        EXPECT_EQ(s->status().login, LoginState::Accepted);
    }
}

// Every refusal or failure ends the attempt with a reason, and the next attempt logs in.
TEST(NtripClientIntegration, FailedAttemptsGiveReasonAndRetry) {
    struct Case {
        std::string name;
        tc::Reply bad;
        std::string reason;  // exact, or a prefix when it ends in "("
    };
    const std::vector<Case> cases = {
        {"401",
         {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n"},
         "HTTP/1.1 401 Unauthorized"},
        {"source table for a mountpoint",
         {tc::sourceTableReply({"STR;X;X"}), {}, {}, tc::After::Close},
         "no mountp. reconnect..."},
        {"junk", {std::string(32767, 'j')}, "response overflow"},
        // A framed body would reach the receiver with its chunk-size lines as corrections.
        {"chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nabc\r\nFFFFFFFFFFFFFFFFFFFF\r\n-5\r\n"},
         "unsupported transfer encoding: chunked"},
        {"chunked, however written",
         {"HTTP/1.1 200 OK\r\nServer: x\r\ntransfer-ENCODING:\t gzip, chunked \r\n\r\n5\r\nhello\r\n"},
         "unsupported transfer encoding: gzip, chunked"},
        // Every Transfer-Encoding header counts, however it is written.
        {"chunked after identity",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: "
          "chunked\r\n\r\n5\r\nhello\r\n"},
         "unsupported transfer encoding: identity, chunked"},
        {"blank before the colon",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n5\r\nhello\r\n"},
         "unsupported transfer encoding: chunked"},
        {"chunked on a folded line",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity,\r\n\tchunked\r\n\r\n5\r\nhello\r\n"},
         "unsupported transfer encoding: identity, chunked"},
        // A status text counts only as the status line.
        {"ICY in a header",
         {"HTTP/1.1 200 OK\r\nX-Note: ICY 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
         "unsupported transfer encoding: chunked"},
        {"ICY in a refusal",
         {"HTTP/1.1 403 Forbidden\r\nX-Note: ICY 200 OK\r\n\r\n"},
         "HTTP/1.1 403 Forbidden"},
        {"ICY after another line",
         {"ERROR - Bad Password\r\nICY 200 OK\r\nxyz"},
         "unexpected reply: ERROR - Bad Password"},
        // Lines ending in LF alone: refused at the status line, not after the reply overflows.
        {"HTTP head without CR",
         {"HTTP/1.1 200 OK\nContent-Type: gnss/data\n\nDATA"},
         "malformed reply, lines end without CR: HTTP/1.1 200 OK"},
        {"refusal without CR", {"ERROR - Bad Password\n"}, "unexpected reply: ERROR - Bad Password"},
        {"closed without reply", {"", {}, {}, tc::After::Close}, "disconnected"},
        {"reset", {"", {}, {}, tc::After::Reset}, "recv error ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tc::Caster caster;
        caster.script({c.bad, {"ICY 200 OK\r\nok"}});
        auto s = open(caster, "user", "hunter2@:x");
        Pump p{*s};
        ASSERT_TRUE(p.until([&] { return s->status().attemptsEnded >= 1; }));
        NtripStatus st = s->status();
        if (c.reason.ends_with("(")) {
            EXPECT_TRUE(st.reason.starts_with(c.reason)) << st.reason;
        } else {
            EXPECT_EQ(st.reason, c.reason);
        }
        EXPECT_NE(st.login, LoginState::Accepted);
        EXPECT_EQ(st.reason.find("hunter2"), std::string::npos);
        ASSERT_TRUE(p.until([&] { return p.data == "ok"; }));
        EXPECT_EQ(s->status().logins, 1u);
        EXPECT_EQ(caster.connections(), 2u);
        EXPECT_EQ(s->message().find("hunter2"), std::string::npos);
    }
}

TEST(NtripClientIntegration, RetryWaitsForTheReconnectInterval) {
    // The caster's own clock: it chooses the refusal before the client can read it, and the second
    // reply only once the redial's request has come, so the gap between the two is at least the
    // client's wait. (Timed from when the test saw the refusal, a busy machine made it look short.)
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> chosen;
    tc::Caster caster;  // after what its responder uses, so that it stops first
    caster.setResponder([&](const tc::Session&, size_t index) -> tc::Reply {
        std::lock_guard lock(mu);
        chosen.push_back(std::chrono::steady_clock::now());
        return index == 0 ? tc::Reply{"HTTP/1.1 401 Unauthorized\r\n\r\n"} : tc::Reply{"ICY 200 OK\r\n"};
    });
    NtripOptions o = fast();
    o.reconnectInterval = 300ms;
    auto s = open(caster, "u", "p", o);
    Pump p{*s};
    ASSERT_TRUE(p.until([&] { return s->status().login == LoginState::Accepted; }));
    EXPECT_EQ(s->status().attemptsEnded, 1u);
    std::lock_guard lock(mu);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_GE(chosen[1] - chosen[0], 299ms);  // the client's clock counts whole milliseconds
}

TEST(NtripClientIntegration, SilentCasterIsDroppedAndRedialled) {
    tc::Caster caster;
    caster.script({{"ICY 200 OK\r\n"}, {"ICY 200 OK\r\nback"}});
    NtripOptions o = fast();
    o.inactivityTimeout = 200ms;
    auto s = open(caster, "", "", o);
    Pump p{*s};
    ASSERT_TRUE(p.until([&] { return p.data == "back"; }));
    EXPECT_EQ(s->status().reason, "timeout");
    EXPECT_EQ(s->status().attemptsEnded, 1u);
    EXPECT_EQ(s->status().logins, 2u);
}

TEST(NtripClientIntegration, UnresolvableHostIsNotLookedUpOnEveryRead) {
    NtripOptions o;  // the real 10 s reconnect interval
    auto s = OpenNtrip({"no-such-host.invalid", 2101, "MP", "user", "pass"}, o);
    ASSERT_TRUE(s.has_value());
    uint8_t buf[64];
    for (int i = 0; i < 20; ++i) EXPECT_EQ((*s)->ReadNtrip(buf, sizeof buf), 0u);
    EXPECT_EQ((*s)->status().attemptsEnded, 1u);
    EXPECT_EQ((*s)->status().reason, "address error (no-such-host.invalid)");
}

TEST(NtripClientIntegration, RefusedConnection) {
    uint16_t port;
    {
        tc::Caster gone;
        port = gone.port();
    }
    auto s = OpenNtrip({"127.0.0.1", port, "MP", "", ""}, fast());
    ASSERT_TRUE(s.has_value());
    Pump p{**s};
    ASSERT_TRUE(p.until([&] { return (*s)->status().attemptsEnded >= 1; }));
    EXPECT_TRUE((*s)->status().reason.starts_with("connect error (")) << (*s)->status().reason;
}

TEST(NtripClientIntegration, CountsBytesAndRate) {
    tc::Caster caster;
    caster.script({{"ICY 200 OK\r\n", {bytes(1000), bytes(1000)}, 250ms}});
    auto s = open(caster);
    Pump p{*s};
    ASSERT_TRUE(p.until([&] { return p.data.size() == 2000; }));
    NtripCounters c = s->counters();
    EXPECT_EQ(c.inBytes, 2000u);
    EXPECT_GT(c.inRate, 0u);
    EXPECT_EQ(c.outBytes, 0u);
}

}  // namespace
}  // namespace korvane::stream
