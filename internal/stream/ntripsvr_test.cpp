#include "internal/stream/ntripsvr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/caster/caster.h"

namespace korvane::stream {
namespace {

using namespace std::chrono_literals;
namespace tc = korvane::testcaster;

const tc::Reply kHttpOk{"HTTP/1.1 200 OK\r\nServer: test\r\n\r\n"};

// A frame-like record carrying its sequence number, so that order and gaps show.
std::string frame(uint32_t seq, size_t size = 64) {
    std::string f(size, '\0');
    f[0] = static_cast<char>(0xD3);
    for (int i = 0; i < 4; ++i) f[1 + i] = static_cast<char>(seq >> (8 * i));
    for (size_t i = 5; i < size; ++i) f[i] = static_cast<char>((seq + i) & 0xff);
    return f;
}

uint32_t seqOf(std::string_view f) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(f[1 + i]);
    return v;
}

size_t write(NtripSvr& s, const std::string& f) {
    return s.Write(std::span(reinterpret_cast<const uint8_t*>(f.data()), f.size()));
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

NtripSvrOptions fast() {
    NtripSvrOptions o;
    o.redialInterval = 50ms;
    o.dialTimeout = 2s;
    o.loginTimeout = 2s;
    return o;
}

std::unique_ptr<NtripSvr> open(const tc::Caster& c, NtripSvrProto proto = NtripSvrProto::Auto,
                               NtripSvrOptions o = fast()) {
    auto s = OpenNtripSvr({c.host(), c.port(), "MP", "user", "p@ss:word", proto}, o);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
}

TEST(NtripSvrTest, OpenRefusesBadSettings) {
    struct Case {
        NtripSvrConfig c;
        std::string error;
    };
    for (const Case& c : {
             Case{{"", 2101, "MP", "", ""}, "ntripsvr: no host configured"},
             Case{{"caster", 0, "", "", ""}, "ntripsvr: no mountpoint configured for caster:2101"},
             Case{{"caster", 70000, "MP", "", ""}, "ntripsvr: invalid port 70000"},
             Case{{"caster", 2101, "MP", "u", "pw\r\nX: y"},
                  "ntripsvr: credentials contain characters a login cannot carry"},
             Case{{"caster", 2101, "M P", "", ""},
                  "ntripsvr: mountpoint contains characters a login cannot carry"},
         }) {
        auto s = OpenNtripSvr(c.c, fast());
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().message(), c.error);
    }
}

TEST(NtripSvrTest, LoginRequests) {
    NtripSvrConfig c{"caster.example", 2101, "MP", "user", "pass"};
    EXPECT_EQ(buildSourceRequestV1(c), "SOURCE pass MP\r\nSource-Agent: NTRIP PRTK/0.0.1\r\nSTR: \r\n\r\n");
    EXPECT_EQ(buildSourceRequestV2(c, "2101"),
              "POST /MP HTTP/1.1\r\nHost: caster.example:2101\r\nNtrip-Version: Ntrip/2.0\r\n"
              "Ntrip-Agent: NTRIP PRTK/0.0.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"
              "Content-Type: gnss/data\r\nTransfer-Encoding: chunked\r\n\r\n");
}

TEST(NtripSvrTest, AcceptV1Reply) {
    for (std::string_view ok : {"OK", "ok", "OK\r\n", "ICY 200 OK", "HTTP/1.1 200 OK", "HTTP/1.0 200"}) {
        EXPECT_TRUE(acceptV1Reply(firstLine(ok))) << ok;
    }
    for (std::string_view bad : {"ERROR - Bad Password", "ERROR 200", "HTTP/1.1 401 Unauthorized",
                                 "HTTP/2 200", "SOURCETABLE 200 OK", "", "NOT OK 200"}) {
        EXPECT_FALSE(acceptV1Reply(firstLine(bad))) << bad;
    }
    EXPECT_EQ(firstLine("ERROR - Bad Password\r\nmore"), "ERROR - Bad Password");
    EXPECT_EQ(firstLine(std::string(100, 'x')), std::string(80, 'x'));
}

TEST(NtripSvrIntegration, V2UploadsChunkedFramesInOrder) {
    tc::Caster caster;
    caster.script({kHttpOk});
    auto s = open(caster);
    ASSERT_TRUE(waitFor([&] { return s->State() == kSvrConnected; }));
    EXPECT_EQ(s->Msg(), fmt::format("127.0.0.1:{}/MP (v2)", caster.port()));
    std::string sent;
    for (uint32_t i = 0; i < 100; ++i) {
        std::string f = frame(i, 20 + i * 10);
        EXPECT_EQ(write(*s, f), f.size());
        sent += f;
    }
    ASSERT_TRUE(caster.waitBody(0, sent.size(), 5s));
    tc::Session got = caster.session(0);
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.lines()[0], "POST /MP HTTP/1.1");
    EXPECT_EQ(got.header("Authorization"), "Basic dXNlcjpwQHNzOndvcmQ=");
    EXPECT_TRUE(got.chunked);
    EXPECT_FALSE(got.chunkError);
    EXPECT_EQ(got.body, sent);
    ASSERT_TRUE(waitFor([&] { return s->OutBytes() == sent.size(); }));
    EXPECT_EQ(s->DroppedFrames(), 0u);
}

TEST(NtripSvrIntegration, FallsBackToV1WhenV2IsRefused) {
    tc::Caster caster;
    caster.script({{"HTTP/1.1 401 Unauthorized\r\n\r\n", {}, {}, tc::After::Close}, {"ICY 200 OK\r\n"}});
    auto s = open(caster);
    ASSERT_TRUE(waitFor([&] { return s->State() == kSvrConnected; }));
    EXPECT_EQ(s->Msg(), fmt::format("127.0.0.1:{}/MP (v1)", caster.port()));
    ASSERT_EQ(caster.connections(), 2u);
    tc::Session v1 = caster.session(1);
    EXPECT_EQ(v1.head, "SOURCE p@ss:word MP\r\nSource-Agent: NTRIP PRTK/0.0.1\r\nSTR: \r\n\r\n");
    std::string sent = frame(1) + frame(2) + frame(3);
    for (uint32_t i = 1; i <= 3; ++i) write(*s, frame(i));
    ASSERT_TRUE(caster.waitBody(1, sent.size(), 5s));
    EXPECT_FALSE(caster.session(1).chunked);
    EXPECT_EQ(caster.session(1).body, sent);
}

TEST(NtripSvrIntegration, RefusedLoginIsRetriedAfterTheInterval) {
    struct Case {
        NtripSvrProto proto;
        tc::Reply reply;
        std::string msg;
    };
    for (const Case& c : {
             Case{NtripSvrProto::V1,
                  {"ERROR - Bad Password\r\n"},
                  "ntripsvr v1: caster rejected: ERROR - Bad Password"},
             Case{NtripSvrProto::V1, {"ERROR 200\r\n"}, "ntripsvr v1: caster rejected: ERROR 200"},
             Case{NtripSvrProto::V2,
                  {"HTTP/1.1 404 Not Found\r\n\r\n"},
                  "ntripsvr v2: bad status: HTTP/1.1 404 Not Found"},
         }) {
        SCOPED_TRACE(c.msg);
        tc::Caster caster;
        caster.script({c.reply, kHttpOk});
        NtripSvrOptions o = fast();
        o.redialInterval = 300ms;
        auto s = open(caster, c.proto, o);
        ASSERT_TRUE(waitFor([&] { return s->Msg() == c.msg; }));
        auto refused = std::chrono::steady_clock::now();
        EXPECT_EQ(s->State(), kSvrDisconnected);
        EXPECT_EQ(write(*s, frame(0)), 0u);  // nothing is queued for a caster that is not there
        ASSERT_TRUE(caster.waitConnections(2, 5s));
        EXPECT_GE(std::chrono::steady_clock::now() - refused, 250ms);
    }
}

TEST(NtripSvrIntegration, CasterDownIsRedialled) {
    uint16_t port;
    {
        tc::Caster gone;
        port = gone.port();
    }
    auto s = OpenNtripSvr({"127.0.0.1", port, "MP", "", ""}, fast());
    ASSERT_TRUE(s.has_value());
    const std::string prefix = fmt::format("dial 127.0.0.1:{}: ", port);
    ASSERT_TRUE(waitFor([&] { return (*s)->Msg().starts_with(prefix); })) << (*s)->Msg();
    EXPECT_EQ((*s)->OutBytes(), 0u);
}

TEST(NtripSvrIntegration, WriteErrorRedialsAtOnce) {
    tc::Caster caster;
    // The first connection is reset a moment after the login was accepted.
    caster.script({{"HTTP/1.1 200 OK\r\n\r\n", {""}, 200ms, tc::After::Reset}, kHttpOk});
    NtripSvrOptions o = fast();
    o.redialInterval = 30s;  // a redial before this passes is the immediate one
    auto s = open(caster, NtripSvrProto::V2, o);
    ASSERT_TRUE(waitFor([&] { return s->State() == kSvrConnected; }));
    ASSERT_TRUE(waitFor([&] {
        write(*s, frame(0));
        return caster.connections() == 2;
    }));
    ASSERT_TRUE(waitFor([&] { return s->State() == kSvrConnected; }));
    const uint64_t before = s->OutBytes();
    write(*s, frame(7));
    // The new connection carries frame 7, after any frame 0 queued once it was up.
    ASSERT_TRUE(caster.waitUntil(
        [](const std::vector<tc::Session>& s) { return s.size() == 2 && s[1].body.ends_with(frame(7)); },
        5s));
    std::string body = caster.session(1).body;
    for (size_t at = 0; at + 64 < body.size(); at += 64) EXPECT_EQ(body.substr(at, 64), frame(0));
    ASSERT_TRUE(waitFor([&] { return s->OutBytes() >= before + 64; }));
    EXPECT_GT(s->DroppedFrames(), 0u);  // at least the frame whose write failed
}

// A caster that stops reading never holds up Write: the queue gives up its oldest frames,
// and what reaches the caster is an ordered run that ends with the newest frame.
TEST(NtripSvrIntegration, FullQueueDropsOldestFrames) {
    tc::Caster caster;
    caster.script({kHttpOk});
    NtripSvrOptions o = fast();
    o.queueFrames = 16;
    o.writeTimeout = 30s;
    auto s = open(caster, NtripSvrProto::V2, o);
    ASSERT_TRUE(waitFor([&] { return s->State() == kSvrConnected; }));
    caster.pauseReading(true);
    const uint32_t total = 20000;  // 20 MB: more than loopback buffers hold
    for (uint32_t i = 0; i < total; ++i) ASSERT_EQ(write(*s, frame(i, 1000)), 1000u);
    EXPECT_GT(s->DroppedFrames(), 0u);
    caster.pauseReading(false);
    const uint64_t expect = (total - s->DroppedFrames()) * 1000;
    ASSERT_TRUE(caster.waitBody(0, expect, 20s));
    ASSERT_TRUE(waitFor([&] { return s->OutBytes() == expect; }));
    std::string body = caster.session(0).body;
    ASSERT_EQ(body.size(), expect);
    uint32_t last = 0;
    for (size_t at = 0; at < body.size(); at += 1000) {
        std::string_view f(body.data() + at, 1000);
        ASSERT_EQ(f, frame(seqOf(f), 1000));
        if (at > 0) {
            ASSERT_GT(seqOf(f), last);
        }
        last = seqOf(f);
    }
    EXPECT_EQ(last, total - 1);
    EXPECT_EQ(s->DroppedFrames() + body.size() / 1000, total);
}

TEST(NtripSvrIntegration, CloseCutsALoginShortAndIsIdempotent) {
    tc::Caster caster;
    caster.script({{""}});  // never answers the login
    NtripSvrOptions o = fast();
    o.loginTimeout = 30s;
    auto s = open(caster, NtripSvrProto::V2, o);
    ASSERT_TRUE(caster.waitConnections(1, 5s));
    auto start = std::chrono::steady_clock::now();
    s->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    s->Close();
    EXPECT_EQ(s->State(), kSvrDisconnected);
    EXPECT_EQ(caster.connections(), 1u);
}

TEST(NtripSvrIntegration, DefaultPortAndAddr) {
    auto s = OpenNtripSvr({"127.0.0.1", 0, "MP", "", ""}, fast());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)->Addr(), "127.0.0.1:2101/MP");
}

}  // namespace
}  // namespace korvane::stream
