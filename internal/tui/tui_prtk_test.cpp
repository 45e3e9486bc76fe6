/*
 * Checks the engine results at two levels. The validation tests pass commands straight to
 * validatePrtkPublishCommand and compare the exact refusal text, starting from builders that make
 * a well-formed payload and spoiling part of it. The relay tests send the same payloads through a
 * running App and watch which events come out and whether receiver events are withheld. Relay
 * state depends on the time since the last result and on the thread that sent it, so sleeps and
 * threads in those tests are part of what is tested.
 */
#include "internal/tui/tui_prtk.h"

#include <gtest/gtest.h>

#include "internal/tui/tui_dispatch_test_util.h"

namespace korvane::tui {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A well-formed position, changed by overrides. update() replaces or adds top-level members but
// cannot remove one, so a case that needs a member missing has to erase it afterwards.
json position(json overrides = json::object()) {
    json p = {{"source", "prtk"}, {"schema_version", 1}, {"sequence", 3},
              {"valid", true},    {"solution_state", 1}, {"quality", "FIX"},
              {"lat", 35.0},      {"lon", 139.0},        {"alt", 40.0}};
    p.update(overrides);
    return p;
}

// A well-formed satellite with one signal. An override of "signals" replaces the whole array; it
// is not merged with the signal given here.
json satellite(json overrides = json::object()) {
    json s = {{"id", "G01"},
              {"system", "G"},
              {"prn", 1},
              {"used", true},
              {"signals", json::array({{{"code", "1C"}, {"band", "L1"}, {"snr", 42.5}, {"used", true}}})}};
    s.update(overrides);
    return s;
}

// The list goes in as given, so a case can also pass something that is not an array.
json satellites(json list) {
    return {
        {"source", "prtk"}, {"schema_version", 1}, {"sequence", 0}, {"complete", true}, {"satellites", list}};
}

// Sets both members of the command; cases in which one is missing write the object out by hand.
json command(std::string_view type, json body) { return {{"event_type", type}, {"event_payload", body}}; }

// "" when accepted, else the refusal text.
std::string check(const json& payload) {
    // The id and action have no influence on the validation, so any values do.
    auto r = validatePrtkPublishCommand("1", "prtk_publish", payload);
    return r ? std::string() : r.error().message();
}

TEST(PrtkValidationTest, CommandAndPayloadRefusals) {
    json tooMany = json::array();
    // One more than the 256 allowed. The satellites are well formed and take about 27 KB in all,
    // so neither the size limit, which is checked earlier, nor a satellite's own fields can cause
    // the refusal.
    for (int i = 0; i < 257; ++i) tooMany.push_back(satellite());
    json manySignals = json::array();
    // One more than the 16 signals allowed for a satellite.
    for (int i = 0; i < 17; ++i)
        manySignals.push_back({{"code", "1C"}, {"band", "L1"}, {"snr", 40}, {"used", true}});
    // The text alone is 256 * 1024 bytes, so its quotes and the other members take the payload
    // over the limit.
    std::string big(262144, 'x');

    struct Case {
        json payload;
        std::string want;
    };
    // Checks run in a fixed order and the first failure gives the text, so a case must be well
    // formed in everything checked before its own fault. Limits are tried from both sides where
    // they matter: latitude 90 passes and 90.0001 does not, while prn 0 and 1000 lie just outside
    // 1 to 999. Quality names are case-sensitive, so "float" does not match state 2.
    const Case cases[] = {
        // accepted
        {command("position.update", position()), ""},
        {command("position.update", position({{"valid", false}, {"solution_state", 0}, {"quality", "NONE"}})),
         ""},
        {command("position.update", position({{"lat", 90}, {"lon", -180}})), ""},
        {command("position.update", position({{"schema_version", 1.0}})), ""},
        {command("prtk.status", {{"source", "prtk"}, {"schema_version", 1}, {"state", "running"}}), ""},
        {command("satellite.update", satellites(json::array())), ""},
        {command("satellite.update", satellites(json::array({satellite()}))), ""},
        {command("satellite.update", satellites(json::array({satellite({{"signals", json::array()}})}))), ""},
        // the command
        {json::object(), "missing payload.event_type"},
        {json{{"event_type", 5}}, "missing payload.event_type"},
        {command("gsv.update", position()), "unsupported PRTK event type: gsv.update"},
        {json{{"event_type", "position.update"}}, "missing payload.event_payload"},
        {json{{"event_type", "position.update"}, {"event_payload", nullptr}},
         "missing payload.event_payload"},
        {command("position.update", position({{"source", "PRTK"}})), "PRTK event source must be prtk"},
        {command("position.update", position({{"schema_version", "1"}})),
         "PRTK event schema_version must be 1"},
        {command("position.update", position({{"schema_version", 2}})),
         "PRTK event schema_version must be 1"},
        {command("position.update", position({{"note", big}})), "PRTK event exceeds 256 KiB"},
        // position
        {command("position.update", position({{"sequence", -1}})),
         "position.update sequence must be a non-negative integer"},
        {command("position.update", position({{"sequence", 2.5}})),
         "position.update sequence must be a non-negative integer"},
        {command("position.update", position({{"valid", "true"}})), "position.update valid must be boolean"},
        {command("position.update",
                 [] {
                     // With valid false and quality NONE, state 0 would be accepted, so this shows
                     // that a missing solution_state is not taken as 0.
                     auto p = position({{"valid", false}, {"quality", "NONE"}});
                     p.erase("solution_state");
                     return p;
                 }()),
         "position.update solution_state must be an integer from 0 to 7"},
        {command("position.update", position({{"solution_state", 1.5}})),
         "position.update solution_state must be an integer from 0 to 7"},
        {command("position.update", position({{"solution_state", 8}})),
         "position.update solution_state must be an integer from 0 to 7"},
        {command("position.update", position({{"solution_state", 2}, {"quality", "float"}})),
         "position.update quality \"float\" does not match solution_state 2"},
        {command("position.update", position({{"quality", 1}})),
         "position.update quality \"\" does not match solution_state 1"},
        {command("position.update", position({{"solution_state", 0}, {"quality", "NONE"}})),
         "valid position.update cannot use solution_state 0"},
        {command("position.update", position({{"lat", 90.0001}})), "position.update coordinates are invalid"},
        {command("position.update", position({{"alt", "40"}})), "position.update coordinates are invalid"},
        {command("position.update", position({{"valid", false}})),
         "invalid position.update must use solution_state 0"},
        // status
        {command("prtk.status", {{"source", "prtk"}, {"schema_version", 1}, {"state", "paused"}}),
         "prtk.status state is invalid"},
        // satellites
        {command("satellite.update",
                 [] {
                     auto s = satellites(json::array());
                     // The builder sets complete to true and takes no overrides, so the member is
                     // changed afterwards.
                     s["complete"] = false;
                     return s;
                 }()),
         "satellite.update complete must be true"},
        {command("satellite.update", satellites(json::object())),
         "satellite.update satellites must be an array"},
        {command("satellite.update", satellites(tooMany)), "satellite.update contains too many satellites"},
        {command("satellite.update", satellites(json::array({1}))),
         "satellite.update satellite must be an object"},
        {command("satellite.update", satellites(json::array({satellite({{"system", "GR"}})}))),
         "satellite.update satellite identity is invalid"},
        {command("satellite.update", satellites(json::array({satellite({{"system", "X"}})}))),
         "satellite.update satellite identity is invalid"},
        {command("satellite.update", satellites(json::array({satellite({{"prn", 0}})}))),
         "satellite.update satellite identity is invalid"},
        {command("satellite.update", satellites(json::array({satellite({{"prn", 1000}})}))),
         "satellite.update satellite identity is invalid"},
        {command("satellite.update", satellites(json::array({satellite({{"id", "G0001"}})}))),
         "satellite.update satellite identity is invalid"},
        {command("satellite.update", satellites(json::array({satellite({{"used", 1}})}))),
         "satellite.update satellite used must be boolean"},
        {command("satellite.update", satellites(json::array({satellite({{"signals", manySignals}})}))),
         "satellite.update signals must be a bounded array"},
        {command("satellite.update", satellites(json::array({satellite({{"signals", json::array({1})}})}))),
         "satellite.update signal must be an object"},
        {command("satellite.update",
                 satellites(json::array({satellite(
                     {{"signals",
                       json::array({{{"code", "1C"}, {"band", "L1"}, {"snr", 0}, {"used", true}}})}})}))),
         "satellite.update signal fields are invalid"},
        {command("satellite.update",
                 satellites(json::array({satellite(
                     {{"signals",
                       json::array({{{"code", "1C"}, {"band", "L1"}, {"snr", 100}, {"used", true}}})}})}))),
         "satellite.update signal fields are invalid"},
        {command("satellite.update",
                 satellites(json::array({satellite(
                     {{"signals",
                       json::array({{{"code", "1C"}, {"band", "L1"}, {"snr", 40}, {"used", "y"}}})}})}))),
         "satellite.update signal used must be boolean"},
    };
    for (const auto& c : cases) {
        const std::string dump = c.payload.dump();
        // The dump is cut to 300 characters because the oversized case would otherwise put over
        // 262144 of them into a failure message.
        EXPECT_EQ(check(c.payload), c.want) << dump.substr(0, 300);
    }
}

// The payload has no sequence member, which would be refused for the other two event types.
TEST(PrtkValidationTest, StatusNeedsNoSequence) {
    EXPECT_EQ(
        check(command("prtk.status", {{"source", "prtk"}, {"schema_version", 1}, {"state", "stopped"}})), "");
}

// Nothing is converted from another type: the text "3" and true are not numbers here, while the
// integer 3 becomes 3.0.
TEST(PrtkValidationTest, NumericValuesAreFiniteNumbersOnly) {
    EXPECT_EQ(numericPayloadValue(json(2.5)), 2.5);
    EXPECT_EQ(numericPayloadValue(json(3)), 3.0);
    EXPECT_EQ(numericPayloadValue(json("3")), std::nullopt);
    EXPECT_EQ(numericPayloadValue(json(true)), std::nullopt);
    EXPECT_EQ(numericPayloadValue(json(nullptr)), std::nullopt);
}

// Runs the relay inside an App: relay() plays the desktop that sends results, and passes() plays
// the receiver side of the core.
class RelayTest : public testing::CommandFixture {
  protected:
    // The id shows up only in a command.error event, since an accepted result is published again
    // without it.
    std::vector<testing::Published> relay(std::string type, json body, std::string id = "r1") {
        return send("prtk_publish", json{{"event_type", type}, {"event_payload", body}}, id);
    }
    // Whether a receiver-side event reaches the clients now.
    bool passes(std::string type, json payload) {
        // Only the number of published events is compared; a withheld event leaves it unchanged.
        auto before = count();
        app_->publishBridgeEvent(type, payload);
        return count() > before;
    }
};

TEST_F(RelayTest, AcceptedResultsAreRepublishedWithoutReplies) {
    auto& app = start();
    auto evs = relay("position.update", position());
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].type, "position.update");
    // The payload comes out exactly as it was sent, with nothing added.
    EXPECT_EQ(evs[0].payload, position());
    EXPECT_TRUE(app.prtkRelayActive());

    evs = relay("position.update", position({{"lat", 91}}), "bad");
    // A refusal also gives one event, but it is a command.error that carries the id of the
    // command, so the sender can tell which one failed.
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].payload, (json{{"id", "bad"},
                                    {"action", "prtk_publish"},
                                    {"error", "position.update coordinates are invalid"}}));
    // An unknown engine state changes nothing.
    relay("prtk.status", {{"source", "prtk"}, {"schema_version", 1}, {"state", "paused"}});
    // A refused command returns before the relay state is touched, so the relay is still active
    // from the first position.
    EXPECT_TRUE(app.prtkRelayActive());
}

TEST_F(RelayTest, ReceiverPositionIsWithheldWhileRelaying) {
    auto& app = start();
    // No result has come yet, so the receiver's own events pass.
    EXPECT_TRUE(passes("position.update", {{"source", "NMEA"}}));
    EXPECT_TRUE(passes("gsv.update", json::object()));

    // Any accepted position or satellite result makes the relay active, even one with an empty
    // satellite list.
    relay("satellite.update", satellites(json::array()));
    EXPECT_FALSE(passes("position.update", {{"source", "NMEA"}}));
    // This event has no source at all and is withheld too; only the source "prtk" is let through.
    EXPECT_FALSE(passes("gsv.update", json::object()));
    // The source is compared without regard to case, so this counts as the engine's own position.
    EXPECT_TRUE(passes("position.update", {{"source", "PRTK"}}));
    // Types other than position.update and gsv.update are not held back by the relay.
    EXPECT_TRUE(passes("stream.line", json::object()));

    // An "error" status ends the relay at once, without waiting for the idle time.
    relay("prtk.status", {{"source", "prtk"}, {"schema_version", 1}, {"state", "error"}});
    EXPECT_FALSE(app.prtkRelayActive());
    EXPECT_TRUE(passes("position.update", {{"source", "NMEA"}}));
}

TEST_F(RelayTest, RelayLapsesWithoutResults) {
    auto& app = start();  // prtkRelayIdle 400 ms
    // A status that is neither "error" nor "stopped" is enough to make the relay active, before
    // any position has come.
    relay("prtk.status", {{"source", "prtk"}, {"schema_version", 1}, {"state", "running"}});
    EXPECT_FALSE(passes("gsv.update", json::object()));
    std::this_thread::sleep_for(500ms);  // the idle time passes without a result
    // At least 500 ms have passed since the last result, which is past the 400 ms limit, so the
    // relay counts as inactive although no final status came.
    EXPECT_FALSE(app.prtkRelayActive());
    EXPECT_TRUE(passes("gsv.update", json::object()));
    // A new result is all it takes to start the relay again.
    relay("position.update", position());
    EXPECT_TRUE(app.prtkRelayActive());
}

TEST_F(RelayTest, RelayEndsWithTheSendingConnection) {
    AppOptions o = fastOptions();
    // With an hour of idle time the relay cannot lapse by time during the test, so only the end of
    // the sending thread can make it inactive.
    o.prtkRelayIdle = 1h;
    auto& app = start(o);
    // Each bridge connection runs its commands on a reading task of its own, which ends with it.
    std::thread reader([&] { relay("position.update", position()); });
    // The sender marker is local to the thread and is destroyed when the thread ends. The relay
    // holds only a weak reference to it, so after the join that reference has expired.
    reader.join();
    EXPECT_FALSE(app.prtkRelayActive());
    EXPECT_TRUE(passes("position.update", {{"source", "NMEA"}}));
    // Still open (this task): active until told otherwise.
    relay("position.update", position());
    // The second result replaced the sender with this thread's marker, which lives on beyond the
    // check.
    EXPECT_TRUE(app.prtkRelayActive());
}

}  // namespace
}  // namespace korvane::tui
