// The engine context over real loopback sockets and threads: the reference station's RTCM 3
// output on a TCP server port, and start/stop cycles while other threads feed and poll.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "clas/host/prtk_test_fixture.h"
#include "clas/streams/stream_tcp.h"

namespace korvane::clas {
namespace {

// Drives one engine context at a time, held in the fixture's ctx, through its public calls. The
// output tests create a context for each path, inspect its stream, then destroy it and clear ctx
// before the next. The cycle test shares a single context between the test thread, which starts
// and stops it, a feeder and a poller, and finally compares the bytes the feed calls took with
// those the status reports.
class PrtkIntegration : public PrtkDirTest {
  protected:
    // The address the RTCM 3 output's server socket is bound to.
    sockaddr_in bound_address() const {
        // The cast is unchecked, so this holds only while the output is open as a TCP server. With
        // a null port the address stays zero and the caller's port check fails.
        const auto* server = static_cast<const tcp_server_t*>(ctx->rtcm3_stream.port);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        EXPECT_NE(server, nullptr);
        if (server) getsockname(server->svr.sock, reinterpret_cast<sockaddr*>(&a), &len);
        return a;
    }
};

TEST_F(PrtkIntegration, RtcmOutputListensOnLoopbackAndReachesAClient) {
    // Port 0 leaves the choice to the system, so parallel runs cannot collide; the bare "0" must
    // behave like the full form.
    for (const char* path : {"tcpsvr://:0", "0"}) {
        rtk_opts_t o = memory_opts();
        o.outrtcm3_path = path;
        ASSERT_NE(create(o), nullptr) << last_error;
        EXPECT_EQ(last_error, "") << path;
        ASSERT_EQ(ctx->rtcm3_opened, 1) << path;
        EXPECT_NE(ctx->rtcm3_out.obs.data, nullptr);
        const sockaddr_in a = bound_address();
        EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK) << path;
        ASSERT_NE(a.sin_port, 0);

        const int client = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(client, 0);
        // The listen backlog completes the connection, so this succeeds before the server has
        // accepted anyone.
        ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        const uint8_t frame[] = {0xD3, 0x00, 0x00, 0x47, 0xEA, 0x4B};
        // The server takes the client in on a later write.
        std::string got;
        // Up to 200 polls of 10 ms allow about two seconds. The frame may arrive several times
        // over, hence only the first six bytes are compared.
        for (int i = 0; i < 200 && got.size() < sizeof frame; ++i) {
            strwrite(&ctx->rtcm3_stream, frame, sizeof frame);
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, 10) == 1) {
                char buf[64];
                const ssize_t n = recv(client, buf, sizeof buf, 0);
                if (n > 0) got.append(buf, static_cast<size_t>(n));
            }
        }
        // Closed before the assertions, which would leave the function early and leak the socket.
        close(client);
        ASSERT_GE(got.size(), sizeof frame) << path;
        EXPECT_EQ(got.substr(0, sizeof frame),
                  std::string(reinterpret_cast<const char*>(frame), sizeof frame));
        rtk_destroy(ctx);
        ctx = nullptr;
    }
}

TEST_F(PrtkIntegration, AnUnopenableRtcmOutputOnlyWarns) {
    const struct {
        const char* path;
        const char* shown;
    } cases[] = {{"udp://:2101", "udp://:2101"}, {"tcpsvr://user:pw@:x", "tcpsvr://[redacted]@:x"}};
    for (const auto& c : cases) {
        rtk_opts_t o = memory_opts();
        o.outrtcm3_path = c.path;
        testing::internal::CaptureStderr();
        ASSERT_NE(create(o), nullptr) << last_error;
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string want = std::string("warning: open outrtcm3 stream failed: ") + c.shown;
        EXPECT_EQ(last_error, want);
        // The newline pins the end of the message, so nothing may follow the shown path.
        EXPECT_NE(err.find(want + "\n"), std::string::npos) << err;
        EXPECT_EQ(ctx->rtcm3_opened, 0);
        rtk_destroy(ctx);
        ctx = nullptr;
    }
}

TEST_F(PrtkIntegration, StartStopCyclesWhileTwoThreadsFeedAndPoll) {
    RoverFrames frames;
    Bytes stream;
    for (int k = 0; k < 40; ++k) append(stream, frames.epoch(k));
    rtk_opts_t o = memory_opts();
    o.cycle_ms = 1;
    ASSERT_NE(create(o), nullptr) << last_error;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> fed{0};
    std::thread feeder([&] {
        size_t at = 0;
        while (!done.load()) {
            // Feeds the buffer in a ring: with 1000 bytes the pieces are 700, then 300, then 700
            // from the start again.
            const int n = static_cast<int>(std::min<size_t>(700, stream.size() - at));
            const int took = rtk_feed_rov(ctx, stream.data() + at, n);
            const int corr = rtk_feed_corr(ctx, stream.data(), 100);
            fed += static_cast<uint64_t>(took + corr);
            // Moves on only by what was taken, so refused bytes are offered again.
            at = (at + static_cast<size_t>(took)) % stream.size();
            std::this_thread::yield();
        }
    });
    std::thread poller([&] {
        rtk_sat_t rows[81];
        while (!done.load()) {
            rtk_status_t s{};
            EXPECT_EQ(rtk_get_status(ctx, &s), 0);
            EXPECT_GE(s.state, 0);
            EXPECT_LE(s.state, 4);
            EXPECT_GE(rtk_get_satellites(ctx, rows, 81), 0);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(rtk_start(ctx), 0) << i;
        // Shorter than the 1 ms cycle, so stops tend to land close to a start.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        rtk_stop(ctx);
        ASSERT_EQ(status().running, 0);
        ASSERT_EQ(status().state, 0);
    }
    done = true;
    // Once the feeder has joined, fed is final and can be compared.
    feeder.join();
    poller.join();
    // Every byte taken is counted once the worker has drained the rings.
    ASSERT_EQ(rtk_start(ctx), 0);
    ASSERT_TRUE(eventually([&] {
        const rtk_status_t s = status();
        return uint64_t{s.rov_bytes} + s.corr_bytes == fed.load();
    }));
    rtk_stop(ctx);
}

}  // namespace
}  // namespace korvane::clas
