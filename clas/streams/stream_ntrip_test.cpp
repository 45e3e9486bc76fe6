/*
 * Checks the Base64 encoder alone, then whole NTRIP sessions through the generic stream calls
 * against a scripted local caster. A test scripts the replies first, opens stream_, and calls
 * drive until the expected state, message or data shows up, because the login advances just when
 * the stream is read or written. Afterwards it compares what the caster recorded with what the
 * stream reported. Time for the reconnect test is moved by advance_ms, while delayed replies and
 * waitBody use real durations.
 */
#include "clas/streams/stream_ntrip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "clas/streams/stream.h"
#include "clas/streams/stream_test_fixture.h"
#include "tests/caster/caster.h"

namespace korvane::clas {
namespace {

using namespace stream_test;
using testcaster::After;
using testcaster::Caster;
using testcaster::Reply;
using namespace std::chrono_literals;

// The inputs cover nothing at all, both padding lengths and full groups with no padding. The
// returned length has to agree with the terminated text.
TEST(NtripBase64, EncodesWithPadding) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"user:pass", "dXNlcjpwYXNz"}};
    for (const Case& c : cases) {
        char out[64];
        int n = encbase64(out, reinterpret_cast<const uint8_t*>(c.in), static_cast<int>(std::strlen(c.in)));
        EXPECT_STREQ(out, c.out);
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.out)));
    }
}

// Each test gets its own caster and stream. The stream is closed before the base fixture is torn
// down, even when an assertion ended the test early.
class NtripIntegration : public StreamFixture {
  protected:
    void SetUp() override {
        StreamFixture::SetUp();
        strinit(&stream_);
    }
    void TearDown() override {
        strclose(&stream_);
        StreamFixture::TearDown();
    }
    // The prefix carries the credentials with their "@", the suffix the mount point and what
    // follows it; host and port come from the running caster.
    std::string at(const std::string& prefix, const std::string& suffix) {
        return prefix + caster_.host() + ":" + std::to_string(caster_.port()) + suffix;
    }
    // Reads (or, for a server, writes nothing) until pred holds; false when it never does.
    bool drive(const std::function<bool()>& pred) {
        return eventually([&] {
            uint8_t b[4096] = {};
            // A write of zero bytes still runs the login, so a server stream can be brought up
            // without uploading anything.
            int n = stream_.type == STR_NTRIPSVR ? strwrite(&stream_, b, 0) : strread(&stream_, b, sizeof b);
            if (n > 0) data_.append(reinterpret_cast<char*>(b), static_cast<size_t>(n));
            return pred();
        });
    }
    std::string message() {
        char msg[1024];
        strstat(&stream_, msg);
        return msg;
    }
    Caster caster_;
    stream_ctl_t stream_;
    // Collects what drive reads over several calls, so a test that opens more than one stream must
    // clear it in between.
    std::string data_;
};

// Level 5 is needed because the request text is traced at that level; lower levels would leave the
// masking untested.
TEST_F(NtripIntegration, ClientRequestsAreExactAndCredentialsStayOutOfTheTrace) {
    struct Case {
        std::string path_prefix, path_suffix, head;
    } cases[] = {
        {"user:pass@", "/MP",
         "GET /MP HTTP/1.0\r\nUser-Agent: NTRIP PRTK/1.0.0\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n"},
        {"", "/MP",
         "GET /MP HTTP/1.0\r\nUser-Agent: NTRIP PRTK/1.0.0\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
    };
    caster_.script({Reply{"ICY 200 OK\r\n"}});
    start_trace(5);
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        ASSERT_EQ(stropen(&stream_, STR_NTRIPCLI, STR_MODE_RW, at(c.path_prefix, c.path_suffix).c_str()), 1);
        // Both cases share one caster, so session i belongs to case i. Waiting for more than i
        // connections keeps the check from reading a session that does not exist yet.
        EXPECT_TRUE(drive([&] { return caster_.connections() > i && strstat(&stream_, nullptr) >= 2; }));
        EXPECT_EQ(caster_.session(i).head, c.head);
        EXPECT_EQ(message(), "127.0.0.1/MP");
        strclose(&stream_);
    }
    std::string trace = trace_text();
    // Proves that the request was traced at all; without it the two absence checks below would
    // pass on an empty trace. They look for the encoded credentials and for the plain password.
    EXPECT_NE(trace.find("Authorization: Basic "), std::string::npos);
    EXPECT_EQ(trace.find("dXNlcjpwYXNz"), std::string::npos);
    EXPECT_EQ(trace.find("pass"), std::string::npos);
}

TEST_F(NtripIntegration, ClientRepliesAreJudgedByTheirStatusText) {
    // The values wrap past 0xFF, so byte 45 is zero. Any handling of the held data as a C string
    // would cut it there.
    std::string data100(100, '\0');
    for (int i = 0; i < 100; i++) data100[static_cast<size_t>(i)] = static_cast<char>(0xD3 + i);
    std::string table =
        testcaster::sourceTableReply({"STR;MP;MP;RTCM 3.3;;2;GPS;NET;JPN;35.0;139.0;0;0;x;none;N;N;0;"});
    // "split" breaks the status line in two, so the first part must neither match nor be refused.
    // "overflow" sends 32767 bytes, exactly what the reply buffer takes, with no status text in
    // them. The two table cases differ just in the mount point, which decides between delivery and
    // refusal.
    struct Case {
        const char* name;
        std::string suffix;
        Reply reply;
        int status;  // strstat once settled
        std::string message;
        std::string data;
    } cases[] = {
        {"icy", "/MP", Reply{"ICY 200 OK\r\n" + data100}, 2, "127.0.0.1/MP", data100},
        {"split", "/MP", Reply{"ICY 20", {"0 OK\r\nabc"}, 30ms}, 2, "127.0.0.1/MP", "abc"},
        {"table", "", Reply{table}, 2, "source table received", table},
        {"table for a mount point", "/MP", Reply{table}, 0, "no mountp. reconnect...", ""},
        {"refused", "/MP", Reply{"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n"}, 0,
         "HTTP/1.1 401 Unauthorized", ""},
        {"overflow", "/MP", Reply{std::string(32767, 'x')}, 0, "response overflow", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh caster per case keeps a reconnect of a refused client from using up the next
        // case's reply.
        Caster caster;
        caster.script({c.reply});
        data_.clear();
        std::string path = "127.0.0.1:" + std::to_string(caster.port()) + c.suffix;
        ASSERT_EQ(stropen(&stream_, STR_NTRIPCLI, STR_MODE_RW, path.c_str()), 1);
        // The message can be right before all data has come in, so the wait covers both. The exact
        // comparison below then catches extra or changed bytes.
        EXPECT_TRUE(drive([&] { return message() == c.message && data_.size() >= c.data.size(); }));
        // Values above 2 also mean connected, so they are folded to 2 before the comparison.
        EXPECT_EQ(strstat(&stream_, nullptr) >= 2 ? 2 : strstat(&stream_, nullptr), c.status);
        EXPECT_EQ(data_, c.data);
        strclose(&stream_);
    }
}

TEST_F(NtripIntegration, ARefusedClientAsksAgainAfterTheReconnectWait) {
    caster_.script({Reply{"HTTP/1.1 401 Unauthorized\r\n\r\n"}, Reply{"ICY 200 OK\r\nRTCM"}});
    ASSERT_EQ(stropen(&stream_, STR_NTRIPCLI, STR_MODE_RW, at("u:p@", "/MP").c_str()), 1);
    // The 10000 ms set here is the wait that the two clock steps below approach and then reach.
    strsettimeout(&stream_, 0, 10000);
    EXPECT_TRUE(drive([&] { return message() == "HTTP/1.1 401 Unauthorized"; }));
    // Stops 10 ms short of the wait. The repeated reads must leave the connection count at 1, and
    // the last 10 ms then allow the second attempt.
    advance_ms(9990);
    for (int i = 0; i < 20; i++) drive([] { return true; });
    EXPECT_EQ(caster_.connections(), 1u);
    advance_ms(10);
    EXPECT_TRUE(drive([&] { return data_ == "RTCM"; }));
    ASSERT_EQ(caster_.connections(), 2u);
    // The login is rebuilt from the stored fields for each attempt, so both requests must be
    // identical.
    EXPECT_EQ(caster_.session(1).head, caster_.session(0).head);
}

TEST_F(NtripIntegration, HeldBytesAreDeliveredInOrderAcrossSmallReads) {
    caster_.script({Reply{"ICY 200 OK\r\n0123456789"}});
    ASSERT_EQ(stropen(&stream_, STR_NTRIPCLI, STR_MODE_R, at("", "/MP").c_str()), 1);
    // Smaller than the 10 data bytes, so what arrived along with the status line has to be held
    // over several reads.
    uint8_t b[4];
    std::string got;
    eventually([&] {
        int n = strread(&stream_, b, sizeof b);
        EXPECT_LE(n, 4);
        // A negative count would become a huge length in the cast, so it is raised to 0 first.
        got.append(reinterpret_cast<char*>(b), static_cast<size_t>(std::max(n, 0)));
        return got.size() >= 10;
    });
    EXPECT_EQ(got, "0123456789");
}

// The reset comes after the login was accepted, so this covers a loss during data flow and not a
// refusal. Just the start of the message is compared, as the error number in brackets depends on
// the platform.
TEST_F(NtripIntegration, ACasterResetIsAReceiveError) {
    caster_.script({Reply{"ICY 200 OK\r\n", {"x"}, 20ms, After::Reset}});
    ASSERT_EQ(stropen(&stream_, STR_NTRIPCLI, STR_MODE_RW, at("", "/MP").c_str()), 1);
    EXPECT_TRUE(drive([&] { return message().starts_with("recv error ("); }));
    EXPECT_EQ(strstat(&stream_, nullptr), 0);
}

TEST_F(NtripIntegration, ServerLogsInAndUploads) {
    caster_.script({Reply{"ICY 200 OK\r\n"}});
    start_trace(5);
    // The user part before the colon is empty, as a SOURCE request carries just the password. The
    // text after "/MP:" becomes the STR line.
    ASSERT_EQ(stropen(&stream_, STR_NTRIPSVR, STR_MODE_W, at(":s3cret@", "/MP:STR;MP").c_str()), 1);
    // The login must be complete before the upload, since a write made earlier returns 0 and its
    // bytes are not kept.
    EXPECT_TRUE(drive([&] { return strstat(&stream_, nullptr) >= 2; }));
    EXPECT_EQ(caster_.session(0).head,
              "SOURCE s3cret MP\r\nSource-Agent: NTRIP PRTK/1.0.0\r\nSTR: STR;MP\r\n\r\n");
    // Contains a zero byte, so the upload must go by length and not stop at a NUL.
    const uint8_t frame[] = {0xD3, 0x00, 0x02, 0x44, 0x60, 0x11, 0x22, 0x33};
    EXPECT_EQ(strwrite(&stream_, frame, sizeof frame), static_cast<int>(sizeof frame));
    ASSERT_TRUE(caster_.waitBody(0, sizeof frame, 2s));
    EXPECT_EQ(caster_.session(0).body, std::string(reinterpret_cast<const char*>(frame), sizeof frame));
    uint8_t b[16];
    EXPECT_EQ(strread(&stream_, b, sizeof b), 0);
    strclose(&stream_);
    // The trace is read after the close, so lines written while closing are searched for the
    // password too.
    EXPECT_EQ(trace_text().find("s3cret"), std::string::npos);
}

TEST_F(NtripIntegration, ServerUploadUnderBackPressureKeepsFramesWhole) {
    int opt[8] = {60000, 10000, 1000, 4096, 0, 0, 0, 0};
    strsetopt(opt);
    // A small receive buffer and a paused reader make the sender's side fill up quickly, which is
    // the congestion this test needs. The pause starts after the login, or the request itself
    // could get stuck.
    caster_.setReceiveBuffer(2048);
    caster_.script({Reply{"ICY 200 OK\r\n"}});
    ASSERT_EQ(stropen(&stream_, STR_NTRIPSVR, STR_MODE_W, at(":pw@", "/MP").c_str()), 1);
    ASSERT_TRUE(drive([&] { return strstat(&stream_, nullptr) >= 2; }));
    caster_.pauseReading(true);
    // The cast holds because the stream was opened as an NTRIP server; it gives the helper the
    // link state underneath the stream.
    auto* ntrip = static_cast<ntrip_conn_t*>(stream_.port);
    CongestedRun run = write_through_congestion(
        &stream_, ntrip->tcp->svr, [&] { caster_.pauseReading(false); },
        [&] { return caster_.session(0).body; });
    expect_whole_frames(run);
    // A path without a text after the mount point still sends the STR line, with nothing behind
    // the colon.
    EXPECT_EQ(caster_.session(0).head, "SOURCE pw MP\r\nSource-Agent: NTRIP PRTK/1.0.0\r\nSTR: \r\n\r\n");
}

TEST_F(NtripIntegration, ARequestTakenInPartIsSentOnce) {
    struct Case {
        int type;
        std::string prefix, suffix, head;
    } cases[] = {
        {STR_NTRIPSVR, ":s3cret@", "/MP:STR;MP",
         "SOURCE s3cret MP\r\nSource-Agent: NTRIP PRTK/1.0.0\r\nSTR: STR;MP\r\n\r\n"},
        {STR_NTRIPCLI, "user:pass@", "/MP",
         "GET /MP HTTP/1.0\r\nUser-Agent: NTRIP PRTK/1.0.0\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        Caster caster;
        caster.script({Reply{"ICY 200 OK\r\n"}});
        // Every send takes at most 16 bytes: the request goes out over several calls, its rest
        // sent first each time, and the frames written after it are taken whole or dropped.
        g_send_cap = 16;
        // Replaces the engine's send function, so the partial sends happen on every run and do not
        // depend on the kernel's socket buffers.
        engine_state().stream.send = capped_send;
        std::string path = c.prefix + "127.0.0.1:" + std::to_string(caster.port()) + c.suffix;
        ASSERT_EQ(stropen(&stream_, c.type, STR_MODE_RW, path.c_str()), 1);
        ASSERT_TRUE(drive([&] { return strstat(&stream_, nullptr) >= 2; }));
        EXPECT_EQ(caster.session(0).head, c.head);
        std::vector<uint32_t> taken;
        for (uint32_t seq = 0; seq < 12; seq++) {
            // 44 payload bytes with the 3-byte header and 3-byte checksum of RTCM 3 make the 50
            // bytes written. A return of 50 marks the frame as taken, and its number is noted for
            // the comparison below.
            std::vector<uint8_t> f = rtcm3_frame(seq, 44);
            if (strwrite(&stream_, f.data(), 50) == 50) taken.push_back(seq);
        }
        // Some frames must get through and some must be refused; otherwise the cap caused no
        // congestion and the test would show nothing.
        EXPECT_GT(taken.size(), 0u);
        EXPECT_LT(taken.size(), 12u);
        g_send_cap = SIZE_MAX;
        uint8_t none = 0;
        // With the cap lifted, an empty write is enough to push out the rest of the last frame
        // taken, which waitBody then counts on.
        strwrite(&stream_, &none, 0);
        ASSERT_TRUE(caster.waitBody(0, taken.size() * 50, 2s));
        std::string body = caster.session(0).rawBody;
        std::vector<uint32_t> seqs;
        // Reading must use up the whole body, so no partial frame and no second copy of the
        // request may sit between or behind the frames.
        EXPECT_EQ(read_frames(body, &seqs), body.size());
        EXPECT_EQ(seqs, taken);
        EXPECT_EQ(caster.connections(), 1u);
        strclose(&stream_);
    }
}

// The reply is longer than the limit: "ERROR - Bad Password - the mount" is exactly 32 characters,
// and the rest is cut off.
TEST_F(NtripIntegration, ServerErrorReplyGivesItsFirst32Bytes) {
    caster_.script({Reply{"ERROR - Bad Password - the mount point is not yours\r\n"}});
    ASSERT_EQ(stropen(&stream_, STR_NTRIPSVR, STR_MODE_W, at(":wrong@", "/MP").c_str()), 1);
    EXPECT_TRUE(drive([&] { return !message().empty() && message()[0] == 'E'; }));
    EXPECT_EQ(message(), "ERROR - Bad Password - the mount");
}

TEST_F(NtripIntegration, ThroughAProxyTheRequestNamesTheCaster) {
    // Must come before stropen, because the proxy is looked up once while the stream is opened.
    // The caster plays the proxy here, so the link goes to it and the name caster.example appears
    // just in the request line, with the client default port 2101 filled in.
    strsetproxy(("127.0.0.1:" + std::to_string(caster_.port())).c_str());
    caster_.script({Reply{"ICY 200 OK\r\n"}});
    ASSERT_EQ(stropen(&stream_, STR_NTRIPCLI, STR_MODE_RW, "caster.example/MP"), 1);
    EXPECT_TRUE(drive([&] { return strstat(&stream_, nullptr) >= 2; }));
    EXPECT_EQ(caster_.session(0).lines().at(0), "GET http://caster.example:2101/MP HTTP/1.0");
}

// A port that is not a number fails the open itself, with the cause left in the stream's message,
// instead of giving a stream that keeps trying to connect.
TEST_F(NtripIntegration, BadPaths) {
    EXPECT_EQ(stropen(&stream_, STR_NTRIPCLI, STR_MODE_RW, "127.0.0.1:x/MP"), 0);
    EXPECT_STREQ(stream_.message, "port error: x");
}

}  // namespace
}  // namespace korvane::clas
