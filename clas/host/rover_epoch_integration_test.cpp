// The reference station's RTCM 3 output of one epoch, read by a client on a loopback TCP port and
// decoded by the core's own RTCM 3 decoder (internal/rtcm), which shares no code with the engine's
// encoder: MSM4 of each system present in order with the multiple-message flag on all but the
// last, then the station position at the frozen base.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <variant>

#include "clas/host/prtk_test_fixture.h"
#include "clas/host/rover_epoch.h"
#include "clas/streams/stream_tcp.h"
#include "internal/rtcm/decode.h"
#include "internal/rtcm/parser.h"

namespace korvane::clas {
namespace {

struct Frame {
    int64_t type = 0;
    bool more = false;
    double xyz[3] = {};
};

class RoverEpochIntegration : public PrtkDirTest {
  protected:
    void SetUp() override {
        PrtkDirTest::SetUp();
        rtk_opts_t o = memory_opts();
        o.outrtcm3_path = "tcpsvr://:0";
        ASSERT_NE(create(o), nullptr) << last_error;
        ASSERT_EQ(ctx->rtcm3_opened, 1);
        const auto* server = static_cast<const tcp_server_t*>(ctx->rtcm3_stream.port);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(server->svr.sock, reinterpret_cast<sockaddr*>(&a), &len), 0);
        client = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(client, 0);
        ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    }
    void TearDown() override {
        if (client >= 0) close(client);
        PrtkDirTest::TearDown();
    }
    // Writes the epoch's output until the client has its frames from a 10xx MSM on (the server takes
    // the client in on a write), and decodes what arrived.
    std::vector<Frame> output_of(const std::vector<obs_record_t>& obs) {
        rtcm::Parser parser;
        rtcm::Decoder decoder;
        std::vector<Frame> frames;
        for (int i = 0; i < 200 && frames.size() < 8; ++i) {
            write_vrs_rtcm(ctx, obs.data(), static_cast<int>(obs.size()));
            pollfd p{client, POLLIN, 0};
            while (poll(&p, 1, 10) == 1) {
                uint8_t buf[4096];
                const ssize_t n = recv(client, buf, sizeof buf, 0);
                if (n <= 0) break;
                for (ssize_t k = 0; k < n; ++k) {
                    for (auto r = parser.Feed(buf[k]); r.complete; r = parser.Next()) {
                        Frame f;
                        f.type = r.message->Type;
                        EXPECT_TRUE(decoder.Decode(*r.message)) << f.type;
                        if (const auto* m = std::get_if<rtcm::MSMData>(&decoder.record())) {
                            f.more = m->Header.MultipleMessage;
                            EXPECT_EQ(m->Header.StationID, 0);
                        } else if (const auto* s = std::get_if<rtcm::StationCoordinates>(&decoder.record())) {
                            f.xyz[0] = s->X;
                            f.xyz[1] = s->Y;
                            f.xyz[2] = s->Z;
                        }
                        frames.push_back(f);
                    }
                }
            }
        }
        // From the first message of a whole epoch on.
        while (!frames.empty() && frames.front().type != 1074 && frames.front().type != 1094) {
            frames.erase(frames.begin());
        }
        return frames;
    }
    static obs_record_t record(int sys, int prn) {
        obs_record_t r{};
        r.time = gps_week_to_time(2400, 309600.0);
        r.sat = static_cast<uint8_t>(sat_index_from_prn(sys, prn));
        r.rcv = 2;
        r.code[0] = obs_code_from_text("1C", nullptr);
        r.P[0] = 2.2e7 + 1000.0 * prn;
        r.L[0] = r.P[0] / 0.19029367279836487;
        r.SNR[0] = 180;
        return r;
    }
    int client = -1;
};

TEST_F(RoverEpochIntegration, MsmOfEachSystemThenTheStationPosition) {
    const double rb[3] = {-3957181.5, 3310205.0, 3737911.0};
    std::memcpy(ctx->rtcm3_out.station.pos, rb, sizeof rb);  // as the frozen base sets it
    struct Case {
        const char* name;
        std::vector<obs_record_t> obs;
        std::vector<std::pair<int64_t, bool>> want;
    };
    const std::vector<Case> cases = {
        {"gps galileo qzss",
         {record(SYS_GPS, 3), record(SYS_QZS, 194), record(SYS_GAL, 11), record(SYS_GPS, 8)},
         {{1074, true}, {1094, true}, {1114, false}, {1005, false}}},
        {"gps and qzss",
         {record(SYS_GPS, 3), record(SYS_QZS, 194)},
         {{1074, true}, {1114, false}, {1005, false}}},
        {"galileo alone", {record(SYS_GAL, 11)}, {{1094, false}, {1005, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Frame> frames = output_of(c.obs);
        ASSERT_GE(frames.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(frames[i].type, c.want[i].first) << i;
            EXPECT_EQ(frames[i].more, c.want[i].second) << i;
        }
        const Frame& station = frames[c.want.size() - 1];
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(station.xyz[i], rb[i], 1e-4);
        // Drain what the later writes of this case left behind.
        pollfd p{client, POLLIN, 0};
        uint8_t buf[4096];
        while (poll(&p, 1, 20) == 1 && recv(client, buf, sizeof buf, 0) > 0) {
        }
    }
}

}  // namespace
}  // namespace korvane::clas
