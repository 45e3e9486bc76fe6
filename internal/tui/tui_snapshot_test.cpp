/*
 * Checks what a newly connected client is told: the link, position, firmware and relay state, and
 * the serial ports. The tests put state into the core through AppTestSeam or by sending
 * prtk_publish as a relay would, then request a snapshot or a port list through the dispatcher.
 * They compare the events that come back, in order. The relay test is a sequence in which each
 * step builds on what the earlier ones left in the core.
 */
#include "internal/tui/tui_dispatch_test_util.h"
#include "internal/tui/tui_test_seam.h"

namespace korvane::tui {
namespace {

using namespace testing;

class SnapshotTest : public CommandFixture {
  protected:
    // Requests a snapshot and returns the payload of snapshot.state, after checking that the raw
    // log status follows it and command.ok comes last. Access through at() makes a missing event
    // throw and fail the test instead of reading past the end.
    json snapshot() {
        auto evs = send("get_snapshot");
        EXPECT_EQ(evs.size(), 4u);
        EXPECT_EQ(evs.at(1).type, "snapshot.state");
        EXPECT_EQ(evs.at(2).type, "raw_log.status");
        EXPECT_FALSE(evs.at(2).payload.contains("error"));
        EXPECT_EQ(evs.at(3).type, "command.ok");
        return evs.at(1).payload;
    }

    // Takes the body by value because it adds the source and schema version that go with each
    // relayed event.
    void relay(std::string type, json body) {
        body["source"] = "prtk";
        body["schema_version"] = 1;
        send("prtk_publish", json{{"event_type", type}, {"event_payload", body}});
    }
};

TEST_F(SnapshotTest, FreshCore) {
    auto& app = start();
    AppTestSeam::setTarget(app, {.device = "/dev/ttyUSB3", .baud = 115200, .rtscts = true});
    AppTestSeam::setLastFirmware(app, "9", "fw_version", true);
    auto s = snapshot();
    const json position = {{"lat", 0.0},       {"lon", 0.0},      {"alt", 0.0},       {"msl", 0.0},
                           {"geoid_sep", 0.0}, {"quality", ""},   {"satellites", 0},  {"source", ""},
                           {"hacc", nullptr},  {"vacc", nullptr}, {"speed", nullptr}, {"head", 0.0},
                           {"pdop", nullptr},  {"age", nullptr},  {"station_id", ""}, {"time_utc", ""},
                           {"date", ""}};
    const json want = {{"connected", false},
                       {"device", "/dev/ttyUSB3"},
                       {"tcp_addr", ""},
                       {"tcp_last_addr", ""},
                       {"baud", 115200},
                       {"rtscts", true},
                       {"position", position},
                       {"firmware",
                        {{"in_progress", false},
                         {"id", ""},
                         {"action", ""},
                         {"last_id", "9"},
                         {"last_action", "fw_version"},
                         {"last_succeeded", true}}}};
    // Compares the whole object, so a key added to the snapshot or dropped from it fails here too.
    EXPECT_EQ(s, want);
}

TEST_F(SnapshotTest, PositionAndLastTcpTarget) {
    auto& app = start();
    struct Case {
        std::string host;
        std::int64_t port;
        std::string want;
    };
    // An IPv6 host gets brackets to keep its colons apart from the port's. An empty host, port 0
    // or a port above 65535 gives an empty target.
    const Case cases[] = {
        {"192.168.1.5", 5000, "192.168.1.5:5000"},
        {"fe80::1", 2101, "[fe80::1]:2101"},
        {"host", 0, ""},
        {"host", 70000, ""},
        {"", 5000, ""},
    };
    for (const auto& c : cases) {
        AppTestSeam::setLastTcpTarget(app, c.host, c.port);
        PositionState pos = AppTestSeam::positionNow(app);
        pos.Lat = 35.5;
        // Above zero, so the age is sent as a number; the fresh core, with no age, sends null.
        pos.Age = 2.5;
        pos.Satellites = 17;
        // Set only to show that it does not reach the client: the key count below stays at 17.
        pos.GSTRMS = 1.0;
        AppTestSeam::setPosition(app, pos);
        auto s = snapshot();
        EXPECT_EQ(s["tcp_last_addr"], c.want) << c.host << " " << c.port;
        EXPECT_EQ(s["position"]["lat"], 35.5);
        EXPECT_EQ(s["position"]["age"], 2.5);
        EXPECT_EQ(s["position"]["satellites"], 17);
        EXPECT_EQ(s["position"].size(), 17u);  // no GST keys
    }
}

TEST_F(SnapshotTest, RelayedResultsWhileTheRelayIsActive) {
    auto& app = start();
    // A position alone makes the relay active, before any status has arrived. The solution_state
    // key does not exist in the core's own position object, so finding it in the snapshot proves
    // that the relayed one was used.
    relay("position.update", {{"sequence", 1},
                              {"valid", true},
                              {"solution_state", 2},
                              {"quality", "FLOAT"},
                              {"lat", 1},
                              {"lon", 2},
                              {"alt", 3}});
    auto s = snapshot();
    EXPECT_EQ(s["position"]["solution_state"], 2);
    ASSERT_TRUE(s.contains("prtk"));
    EXPECT_TRUE(s["prtk"].is_null());
    EXPECT_FALSE(s.contains("satellite"));

    relay("satellite.update", {{"sequence", 1}, {"complete", true}, {"satellites", json::array()}});
    relay("prtk.status", {{"state", "running"}});
    s = snapshot();
    EXPECT_EQ(s["prtk"]["state"], "running");
    EXPECT_EQ(s["satellite"]["complete"], true);

    // Stopped: the receiver's own position again, without relay keys, though the copies are kept.
    relay("prtk.status", {{"state", "stopped"}});
    s = snapshot();
    EXPECT_FALSE(s.contains("prtk"));
    EXPECT_FALSE(s.contains("satellite"));
    // 17 keys is the size of the core's own position object, so the relayed one is no longer in
    // use.
    EXPECT_EQ(s["position"].size(), 17u);
    EXPECT_TRUE(AppTestSeam::relayHasPosition(app));
}

TEST_F(SnapshotTest, SerialPorts) {
    auto& app = start();
    AppTestSeam::setTarget(app, {.device = "/dev/ttyACM0", .baud = 9600});
    auto evs = send("serial_list");
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(evs[1].type, "serial.ports");
    // The ports differ from machine to machine, so only the type of the list is checked, and the
    // log line only up to the count.
    EXPECT_TRUE(evs[1].payload["ports"].is_array());
    EXPECT_EQ(evs[1].payload["device"], "/dev/ttyACM0");
    EXPECT_EQ(evs[1].payload["baud"], 9600);
    EXPECT_EQ(evs[1].payload["rtscts"], false);
    EXPECT_EQ(evs[2].type, "command.ok");
    EXPECT_NE(runLog().find("Serial port scan completed: count="), std::string::npos);
}

}  // namespace
}  // namespace korvane::tui
