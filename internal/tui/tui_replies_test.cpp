/*
 * Checks how the receiver's replies are decoded and what the core does with them. The first tests
 * call the decoding functions directly. The rest run a real read loop over a pseudo-terminal: a
 * test writes frames through the rig, calls `sync()` so that all of them have been handled, and
 * then compares the published events, the logs, the widgets or the recorded state. Events are
 * compared as ordered lists, so the order in which one reply publishes its events is part of what
 * is pinned. Checks made before `sync()` would race with the loop.
 */
#include "internal/tui/tui_replies.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/tui/tui_read_test_support.h"
#include "internal/tui/tui_test_seam.h"

namespace korvane::tui {
namespace {

using namespace readtest;

// C1 and C2 share one name, so the name alone does not tell which form arrived. The last case pins
// both the padding and the letter case: 0a and 0b give "0x0A0B", not "0xab".
TEST(ZodReplies, MessageNames) {
    EXPECT_EQ(zodMessageName(0x01, 0xC1), "NAV-PVT");
    EXPECT_EQ(zodMessageName(0x01, 0xC2), "NAV-PVT");
    EXPECT_EQ(zodMessageName(0x06, 0x43), "0x0643");
    EXPECT_EQ(zodMessageName(0x0a, 0x0b), "0x0A0B");
}

TEST(ZodReplies, HardwareVersionText) {
    // Goes through `std::string` so that a case can carry zero bytes. Payloads with embedded zeros
    // need the explicit length, since a string built from a bare literal stops at the first zero.
    auto b = [](std::string s) { return Bytes(s.begin(), s.end()); };
    struct Case {
        const char* name;
        Bytes payload;
        std::optional<std::string> want;
    };
    // The run of zeros in the first case must count as one separator. If the empty pieces between
    // the zeros were counted as texts, the second text would be empty instead of "ORLO-X1". In the
    // "nothing printable" case, the two control bytes are dropped and the two spaces trimmed away,
    // which leaves no text at all.
    const Case cases[] = {
        {"software, zero run, hardware", b(std::string("SW 1.0\0\0\0\0 ORLO-X1 \0\0", 19)), "ORLO-X1"},
        {"one text", b(std::string("ORLO-X2\0\0\0", 10)), "ORLO-X2"},
        {"three texts: the second", b(std::string("A\0B\0C", 5)), "B"},
        {"non-printables dropped", b("OR\x01LO\xff"), "ORLO"},
        {"nothing printable", b(std::string("\0\x01\x02\0  \0", 7)), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(versionReplyHardware(c.payload), c.want) << c.name;
}

// A read loop over a pseudo-terminal, fed with real receiver frames.
class Rig {
  public:
    explicit Rig(AppOptions options = {}) : core("", options), loop(*core.app, link.stream) {}

    void send(const Bytes& frame) { link.write(frame); }
    void zod(std::uint8_t cls, std::uint8_t id, const Bytes& payload) {
        send(sim::zodFrame(cls, id, payload));
    }
    // Returns once everything sent before has been handled: the loop handles bytes in order.
    void sync() {
        // The counter makes each sync line different, so a wait cannot be satisfied by the line of
        // an earlier `sync()`. A failed `ASSERT_TRUE` here leaves just this helper; the calling
        // test is marked as failed but runs on.
        const std::string line = fmt::format("$GPTXT,sync {}", ++syncs_);
        link.write(line + "\r\n");
        ASSERT_TRUE(core.waitLine(line));
    }
    // The events since the last clear, without the sync lines and raw chunks.
    std::vector<Event> events() {
        // Log events are dropped as well, so log output has to be checked through `processLog()`
        // or `runLog()`. Sync lines are matched by prefix without the number, which covers all of
        // them however often a test has synced.
        std::vector<Event> out;
        for (auto& e : core.events()) {
            if (e.type == "stream.raw" || e.type == "log.append") continue;
            if (e.type == "stream.line" && e.payload["text"].get<std::string>().starts_with("$GPTXT,sync"))
                continue;
            out.push_back(e);
        }
        return out;
    }
    std::vector<std::string> types() {
        std::vector<std::string> t;
        for (auto& e : events()) t.push_back(e.type);
        return t;
    }
    // Opens the batch directly in the core instead of sending a command, so the test chooses the
    // expected number of answers and the ids that count. No opening `command.batch` event comes
    // from this, unlike a batch started by a real command.
    void openBatch(const std::string& action, std::int64_t n, std::set<std::uint16_t> ids,
                   std::deque<std::uint16_t> queue = {}) {
        AppTestSeam::openBatch(*core.app, action, n, std::move(ids), std::move(queue));
    }
    // Empty when no batch is open, which is how the tests tell that a batch has closed.
    std::string batchAction() { return AppTestSeam::commandNow(*core.app).batchAction; }

    // Declaration order matters: the loop is built from the core's app and the link's stream, so
    // both must come before it. Destruction runs in reverse, so the loop goes while the two are
    // still there.
    Core core;
    PtyLink link;
    LoopRun loop;

  private:
    int syncs_ = 0;
};

// The payload names the command being answered, not the answer itself: `ack(0x06, 0x01)` is a 05
// 01 frame that answers 0x0601. `nak` differs in the frame id alone, 00 instead of 01.
Bytes ack(std::uint8_t cls, std::uint8_t id) { return sim::zodFrame(0x05, 0x01, {cls, id}); }
Bytes nak(std::uint8_t cls, std::uint8_t id) { return sim::zodFrame(0x05, 0x00, {cls, id}); }

// Copies the bit patterns in the host's byte order, giving the two consecutive single-precision
// values of an elevation mask reply, tracking first.
Bytes floats(float a, float b) {
    Bytes p(8);
    std::memcpy(p.data(), &a, 4);
    std::memcpy(p.data() + 4, &b, 4);
    return p;
}

// The receiver's own NAV-PVT: a 3D fix near Tokyo, 28 satellites.
const Bytes kZodNavPvt = {
    0xF1, 0xD9, 0x01, 0xC2, 0x4D, 0x00, 0x28, 0xCC, 0x78, 0x1A, 0xE8, 0x07, 0x05, 0x11, 0x03, 0x15, 0x2E,
    0x37, 0x19, 0x00, 0x00, 0x00, 0x00, 0xC2, 0xEB, 0x0B, 0x03, 0x01, 0x1C, 0x48, 0x43, 0x43, 0x53, 0x9B,
    0xC8, 0x45, 0x15, 0xE8, 0x31, 0x01, 0x00, 0xF4, 0x97, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x15, 0x00,
    0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0xF8, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00,
    0x00, 0x05, 0x00, 0x00, 0x00, 0x80, 0xA8, 0x12, 0x01, 0x70, 0x00, 0x00, 0x00, 0x00, 0x00, 0x71, 0x29};

TEST(ReplyHandlingIntegration, ZodNavPvtFollowsTheSourcePriority) {
    Rig rig;
    // Alone, the receiver's solution is taken and its line carries the details.
    rig.send(kZodNavPvt);
    rig.sync();
    // Must be an `ASSERT`, as the next lines index into the list. For this frame the position is
    // published before its line; for GGA and u-blox solutions the line comes first.
    ASSERT_EQ(rig.types(), (std::vector<std::string>{"position.update", "stream.line"}));
    EXPECT_EQ(rig.events()[1].payload["text"],
              "ZOD NAV-PVT (77) fix=3D sats=28 lat=35.6894875 lon=139.6917064 hMSL=38.900m hAcc=0.014m");
    EXPECT_EQ(rig.events()[0].payload["source"], "ZOD");
    // Another ZOD solution right after is applied as well.
    rig.send(kZodNavPvt);
    rig.sync();
    EXPECT_EQ(rig.core.of("position.update").size(), 2u);

    // After a GGA it is ignored whole: no line, no position.
    rig.core.clear();
    rig.send(
        text(sim::nmeaSentence("GNGGA,032146.20,3541.36925,N,13941.50238,E,1,12,0.58,38.90,M,39.41,M,,")));
    rig.sync();  // the GGA is handled before the frame arrives (frames of one read go first)
    rig.send(kZodNavPvt);
    rig.sync();
    // Both events belong to the GGA, in its line-then-position order. Had the ZOD frame been
    // taken, two more entries would follow.
    EXPECT_EQ(rig.types(), (std::vector<std::string>{"stream.line", "position.update"}));

    // A payload too short to decode still gets its line, without details.
    rig.core.clear();
    // Still in the rig that has just seen the GGA: a solution that decodes is dropped silently
    // there, while one that fails to decode is reported by name and size.
    rig.zod(0x01, 0xC1, Bytes(10, 0));
    rig.zod(0x06, 0x43, {0x01});
    rig.sync();
    auto ev = rig.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].payload["text"], "ZOD NAV-PVT (10)");
    EXPECT_EQ(ev[1].payload["text"], "ZOD 0x0643 (1)");
}

TEST(ReplyHandlingIntegration, UbxNavPvt) {
    Rig rig;
    // 92 zero bytes with three fields set. A 3D fix with just the fix-OK flag comes out as quality
    // "Single".
    Bytes pvtPayload(92, 0);
    pvtPayload[20] = 3;     // 3D
    pvtPayload[21] = 0x01;  // fix OK
    pvtPayload[23] = 9;
    rig.send(ubxFrame(0x01, 0x07, pvtPayload));
    // Leaves no event, not even a line; its trace is the decode error in the process log, checked
    // below.
    rig.send(ubxFrame(0x01, 0x07, Bytes(40, 0)));  // too short
    rig.send(ubxFrame(0x05, 0x01, {0x06, 0x01}));  // other u-blox frames are ignored
    rig.sync();
    ASSERT_EQ(rig.types(), (std::vector<std::string>{"stream.line", "position.update"}));
    EXPECT_EQ(rig.events()[0].payload, nlohmann::json({{"kind", "UBX"}, {"text", "[UBX NAV-PVT 01/07]"}}));
    EXPECT_EQ(rig.events()[1].payload["source"], "UBX");
    EXPECT_EQ(rig.events()[1].payload["quality"], "Single");
    EXPECT_NE(rig.core.processLog().find("UBX NAV-PVT decode error: "), std::string::npos);
    // The receiver's own solution right after a u-blox one is kept out.
    rig.core.clear();
    rig.send(kZodNavPvt);
    rig.sync();
    // The list is empty, not merely free of positions, so the suppressed frame's line is held back
    // too.
    EXPECT_TRUE(rig.events().empty());
}

TEST(ReplyHandlingIntegration, VersionRateAndBaudReplies) {
    Rig rig;
    const std::string ver("SW 1.0.0\0\0\0\0ORLO-X1\0", 20);
    rig.zod(0x0A, 0x04, Bytes(ver.begin(), ver.end()));
    rig.zod(0x0A, 0x05, {0x00, 0x01, 0x00});  // nothing printable
    Bytes rate{0, 0, 1, 0, 5, 0, 0, 0};
    // One byte short of the 8 that a rate reply needs. It carries the same 5 Hz as the next frame,
    // so accepting it would show up as an extra `rate.update`.
    rig.zod(0x06, 0x44, Bytes(rate.begin(), rate.begin() + 7));  // too short
    rig.zod(0x06, 0x44, rate);
    rig.zod(0x06, 0x44, {0, 0, 1, 0, 2, 0, 0, 0});
    // The baud rate is a little-endian 32-bit value at offset 4: 00 08 07 00 is 0x00070800, which
    // is 458752 + 2048 = 460800.
    rig.zod(0x06, 0x00, {0, 0, 0, 0, 0x00, 0x08, 0x07, 0x00});  // 460800
    rig.sync();
    std::vector<std::pair<std::string, nlohmann::json>> got;
    for (auto& e : rig.events())
        if (e.type != "stream.line") got.emplace_back(e.type, e.payload);
    // Three events from six frames: the version reply without printable text and the short rate
    // reply publish nothing here, and the port reply shows up just in the log and the drop-down.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, nlohmann::json>>{{"device.info", {{"hw", "ORLO-X1"}}},
                                                                        {"rate.update", {{"hz", 5}}},
                                                                        {"rate.update", {{"hz", 2}}}}));
    const auto log = rig.core.processLog();
    EXPECT_NE(log.find("Device HW Version: ORLO-X1"), std::string::npos);
    EXPECT_NE(log.find("Received Rate Config: 2 Hz"), std::string::npos);
    EXPECT_NE(log.find("Received Port Config: 460800 baud"), std::string::npos);
    std::string rateSel, baudSel;
    // Widgets are read inside `queueUpdate`, and the results are used straight after it, so the
    // test depends on the closure having run by the time the call returns.
    rig.core.app->queueUpdate([&] {
        rateSel = AppTestSeam::view(*rig.core.app).rateDropDown->currentOption().second;
        baudSel = AppTestSeam::view(*rig.core.app).baudConfigDropDown->currentOption().second;
    });
    EXPECT_EQ(rateSel, "5Hz");  // 2 Hz is not in the list: the selection stays
    EXPECT_EQ(baudSel, "460800");
}

TEST(ReplyHandlingIntegration, ElevationAndSignalMaskReplies) {
    AppOptions opts;
    // Shortens the delay after which the status texts are cleared, so the wait at the end of the
    // test stays brief.
    opts.settingStatusClear = 50ms;
    Rig rig(opts);
    // Radians: 0.0872665 × 180/π is about 5 degrees and 0.1745329 about 10. Single precision makes
    // the results inexact, hence the tolerance in the checks below.
    rig.zod(0x06, 0x0B, floats(0.0872665f, 0.1745329f));
    // Little-endian, so the mask is 0x80000001, or 2147483649: bits 0 and 31. The top bit shows
    // that the mask is handled as unsigned all the way to the event.
    rig.zod(0x06, 0x0C, {0x01, 0x00, 0x00, 0x80});
    rig.zod(0x06, 0x0C, {0x01, 0x00, 0x00});  // too short
    rig.sync();
    auto elev = rig.core.of("elev.update");
    ASSERT_EQ(elev.size(), 1u);
    EXPECT_NEAR(elev[0].payload["trk_deg"].get<double>(), 5.0, 1e-5);
    EXPECT_NEAR(elev[0].payload["navi_deg"].get<double>(), 10.0, 1e-5);
    auto navsat = rig.core.of("navsat.update");
    ASSERT_EQ(navsat.size(), 1u);
    EXPECT_EQ(navsat[0].payload["mask"], 2147483649u);
    const auto log = rig.core.processLog();
    EXPECT_NE(log.find("CFG-ELEV response: trkMask=5.0000° naviMask=10.0000°"), std::string::npos) << log;
    EXPECT_NE(log.find("CFG-NAVSAT enableMask: 0x80000001"), std::string::npos);
    EXPECT_NE(rig.core.runLog().find("CFG-ELEV response: payload="), std::string::npos);

    auto& a = *rig.core.app;
    std::string trk, navi;
    bool l1 = false, g1 = false;
    rig.core.app->queueUpdate([&] {
        trk = AppTestSeam::view(a).elevTrkInput->text();
        navi = AppTestSeam::view(a).elevNaviInput->text();
        l1 = AppTestSeam::view(a).navSatCheckboxes.at("GPS_L1")->isChecked();
        g1 = AppTestSeam::view(a).navSatCheckboxes.at("GLONASS_G1")->isChecked();
    });
    EXPECT_EQ(trk, "5.00");
    EXPECT_EQ(navi, "10.00");
    EXPECT_TRUE(l1);
    EXPECT_FALSE(g1);
    EXPECT_EQ(AppTestSeam::navSatMaskNow(a), 0x80000001u);
    // The status lines clear themselves after the injected delay.
    bool cleared = false;
    // Polls for at least two seconds in 10 ms steps instead of sleeping once, so a slow machine
    // does not fail the test. Both texts must be empty in the same look.
    for (int i = 0; i < 200 && !cleared; ++i) {
        std::this_thread::sleep_for(10ms);
        a.queueUpdate([&] {
            cleared = AppTestSeam::view(a).elevStatus->text().empty() &&
                      AppTestSeam::view(a).navSatStatus->text().empty();
        });
    }
    EXPECT_TRUE(cleared);
}

TEST(ReplyHandlingIntegration, MessageRateRepliesRecordAndPublish) {
    Rig rig;
    // The payload is group, class id and rate, and the full id joins the first two: F8 and 4D give
    // 0xF84D. A rate of 0 unchecks the box and a rate of 1 checks it.
    rig.zod(0x06, 0x01, {0xF0, 0x00, 0x00});  // GGA off
    rig.zod(0x06, 0x01, {0xF8, 0x4D, 0x01});  // 1077 at 1
    rig.zod(0x06, 0x01, {0x77, 0x01, 0x03});  // known to no table
    rig.zod(0x06, 0x01, {0xF0, 0x01});        // too short
    rig.sync();
    std::vector<std::pair<std::string, nlohmann::json>> got;
    for (auto& e : rig.events())
        if (e.type != "stream.line") got.emplace_back(e.type, e.payload);
    using J = nlohmann::json;
    // For a known message the box event comes before the rate event. The unknown 0x7701 has no
    // box, yet its rate is still published and recorded. The two-byte reply for 0xF001 leaves no
    // event and no entry in the map below.
    EXPECT_EQ(
        got, (std::vector<std::pair<std::string, J>>{
                 {"msg.checkbox",
                  {{"group", "nmea"}, {"name", "GGA"}, {"checked", false}, {"full_id", 0xF000}, {"rate", 0}}},
                 {"cfgmsg.update", {{"group", 240}, {"class_id", 0}, {"rate", 0}, {"full_id", 0xF000}}},
                 {"msg.checkbox",
                  {{"group", "rtcm"}, {"name", "1077"}, {"checked", true}, {"full_id", 0xF84D}, {"rate", 1}}},
                 {"cfgmsg.update", {{"group", 0xF8}, {"class_id", 0x4D}, {"rate", 1}, {"full_id", 0xF84D}}},
                 {"cfgmsg.update", {{"group", 0x77}, {"class_id", 1}, {"rate", 3}, {"full_id", 0x7701}}},
             }));
    auto& a = *rig.core.app;
    EXPECT_EQ(AppTestSeam::msgRatesNow(a),
              (std::map<std::uint16_t, std::uint8_t>{{0xF000, 0}, {0xF84D, 1}, {0x7701, 3}}));
}

// Counting the receiver's answers into the open batch, case by case. Each case opens its batch,
// sends its frames and compares the batch events that follow.
TEST(ReplyHandlingIntegration, AcknowledgementCounting) {
    using J = nlohmann::json;
    struct Case {
        const char* name;
        std::string action;
        // Given apart from `ids` because a set holds each id once: the "cfg_save" case with two
        // answers expects both for the single id 0x0609.
        std::int64_t total;
        std::set<std::uint16_t> ids;
        std::vector<Bytes> frames;
        std::vector<std::pair<std::string, J>> want;
        bool stillOpen;
    };
    auto batch = [](const char* action, int sent, int acks, int naks) {
        return std::pair<std::string, J>{
            "command.batch",
            {{"action", action}, {"sent", sent}, {"acks", acks}, {"naks", naks}, {"done", acks + naks}}};
    };
    // A batch ends with `command.ok` once acks and naks together reach the total, even when naks
    // are among them: 1 ack + 1 nak closes a batch of 2.
    auto ok = [](const char* action, int sent, int acks, int naks) {
        return std::pair<std::string, J>{
            "command.ok", {{"action", action}, {"acks", acks}, {"naks", naks}, {"sent", sent}}};
    };
    // Acks and naks publish a `command.batch` progress event for each counted answer. The unlock
    // and fixed-position replies close their batch with one ack and go straight to `command.ok`,
    // with no progress event.
    const Case cases[] = {
        {"three acks for two: the second closes, the third changes nothing",
         "msg_bulk_set",
         2,
         {0x0601, 0x0644},
         {ack(0x06, 0x01), ack(0x06, 0x44), ack(0x06, 0x01)},
         {batch("msg_bulk_set", 2, 1, 0), batch("msg_bulk_set", 2, 2, 0), ok("msg_bulk_set", 2, 2, 0)},
         false},
        {"an ack and a nak",
         "cfg_save",
         2,
         {0x0609},
         {ack(0x06, 0x09), nak(0x06, 0x09)},
         {batch("cfg_save", 2, 1, 0), batch("cfg_save", 2, 1, 1), ok("cfg_save", 2, 1, 1)},
         false},
        {"a late answer to another command is not counted",
         "cfg_save",
         1,
         {0x0609},
         {ack(0x06, 0x44)},
         {},
         true},
        {"an answer without a message id is not counted",
         "cfg_save",
         1,
         {0x0609},
         {sim::zodFrame(0x05, 0x01, {})},
         {},
         true},
        {"other ids of class 05 are ignored",
         "cfg_save",
         1,
         {0x0609},
         {sim::zodFrame(0x05, 0x02, {0x06, 0x09})},
         {},
         true},
        {"answers while no batch is open publish nothing",
         "",
         0,
         {},
         {ack(0x06, 0x01), nak(0x06, 0x01)},
         {},
         false},
        {"the unlock reply closes its batch",
         "cfgfixed_unlock",
         1,
         {0x0624},
         {sim::zodFrame(0x06, 0x24, {})},
         {ok("cfgfixed_unlock", 1, 1, 0)},
         false},
        {"a fixed-position reply of 16 bytes closes the poll without an update",
         "cfgfixedllax_poll",
         1,
         {0x0623},
         {sim::zodFrame(0x06, 0x23, Bytes(16, 0))},
         {ok("cfgfixedllax_poll", 1, 1, 0)},
         false},
        {"an unlock reply while no batch is open", "", 0, {}, {sim::zodFrame(0x06, 0x24, {})}, {}, false},
    };
    for (const auto& c : cases) {
        // A new rig for each case, so that neither an open batch nor old events and log text carry
        // over to the next one.
        Rig rig;
        if (!c.action.empty()) rig.openBatch(c.action, c.total, c.ids);
        for (const auto& f : c.frames) rig.send(f);
        rig.sync();
        std::vector<std::pair<std::string, J>> got;
        for (auto& e : rig.events())
            if (e.type != "stream.line") got.emplace_back(e.type, e.payload);
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(rig.batchAction().empty(), !c.stillOpen) << c.name;
        const auto log = rig.core.processLog();
        // `name` is a C string; wrapping the literal in `std::string` compares the text rather
        // than the pointers.
        if (c.name == std::string("an ack and a nak")) {
            EXPECT_NE(log.find("Configuration Summary: Sent 2, Received 1 ACKs, 1 NAKs"), std::string::npos);
        }
        if (c.name == std::string("three acks for two: the second closes, the third changes nothing")) {
            EXPECT_NE(log.find("Configuration Summary: Sent 2 commands, Received 2 ACK packets"),
                      std::string::npos);
            EXPECT_NE(rig.core.runLog().find("batch[msg_bulk_set]: DONE acks=2 naks=0 sent=2 → command.ok"),
                      std::string::npos);
        }
        if (c.name == std::string("a late answer to another command is not counted")) {
            EXPECT_EQ(AppTestSeam::commandNow(*rig.core.app).ackCount, 0);
        }
    }
    // Not counted answers leave a run-log line naming what they answered.
    Rig rig;
    rig.openBatch("cfg_save", 1, {0x0609});
    rig.send(ack(0x06, 0x44));
    rig.sync();
    EXPECT_NE(rig.core.runLog().find(
                  "batch[cfg_save]: ACK for 0x0644 matches no frame of the open batch, not counted"),
              std::string::npos);
}

TEST(ReplyHandlingIntegration, FixedPositionReply) {
    Rig rig;
    rig.openBatch("cfgfixedllax_set", 1, {0x0623});
    Bytes p(24);
    // Latitude, longitude and height as three doubles, 24 bytes in all. The values are exact in
    // binary, so the payload can be compared for equality without a tolerance.
    const double v[3] = {35.5, 139.25, 50.125};
    std::memcpy(p.data(), v, 24);
    rig.zod(0x06, 0x23, p);
    rig.sync();
    std::vector<std::string> types;
    for (auto& e : rig.events())
        if (e.type != "stream.line") types.push_back(e.type);
    // The position is published before the batch closes. The batch here is a set rather than a
    // poll, and the same reply still completes it.
    EXPECT_EQ(types, (std::vector<std::string>{"fixedllax.update", "command.ok"}));
    EXPECT_EQ(rig.core.of("fixedllax.update")[0].payload,
              nlohmann::json({{"lat", 35.5}, {"lon", 139.25}, {"h", 50.125}}));
}

}  // namespace
}  // namespace korvane::tui
