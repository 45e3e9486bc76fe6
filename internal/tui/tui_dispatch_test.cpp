/*
 * Drives the app through named bridge commands and checks what comes out on both sides: the events
 * published for each command and the write requests left in the send queue. A command either goes
 * through a single-action slot, which can stay held for a while after the reply, or opens a batch
 * of frames, and while one is pending the other is refused. Because that state outlives a command,
 * table-driven tests clear the slot or close the batch between rows through the test seam. Reading
 * the queue also empties it, so each count covers only what was sent since the last read.
 */
#include <pty.h>
#include <sys/stat.h>

#include <cmath>
#include <numbers>

#include "internal/tui/tui_dispatch_test_util.h"
#include "internal/tui/tui_payload_coerce.h"
#include "internal/tui/tui_test_seam.h"
#include "internal/zod/zod_commands.h"

namespace korvane::tui {
namespace {

using namespace testing;

// A pseudo-terminal whose slave stands in for a serial port.
struct Pty {
    // Starting at -1 lets the destructor tell descriptors that were opened from ones that never
    // were, so a failed openpty closes nothing.
    int master = -1, slave = -1;
    std::string path;
    Pty() {
        char name[256] = {};
        // On failure the path stays empty, which is what a test must check before using it as a
        // device name.
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
    }
    // Both ends stay open for the life of the object, so the slave's path remains usable as long
    // as the test holds it.
    ~Pty() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
};

// Replaces whatever the file held, and the stream is closed on return, so a command sent next
// reads the complete text. Binary mode writes the bytes as given, which matters where a test
// compares the file byte for byte.
void writeFile(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

class DispatchTest : public CommandFixture {};

TEST_F(DispatchTest, EveryCommandIsReceivedFirstAndUnknownNamesAreRefused) {
    start();
    struct Case {
        std::string action;
        std::string error;
    };
    // Names are matched exactly, case included: "connect" and "cfg_save" are commands elsewhere in
    // these tests, while "Connect" and "CFG_SAVE" are refused. An empty name gives the bare prefix
    // with nothing after it. The three legacy names get a text naming their replacement instead of
    // the general one.
    const Case cases[] = {
        {"", "unsupported action: "},
        {"Connect", "unsupported action: Connect"},
        {"CFG_SAVE", "unsupported action: CFG_SAVE"},
        {"bridge_auth", "unsupported action: bridge_auth"},
        {"poll_msg", "legacy action disabled; use msg_bulk_poll"},
        {"set_mode", "legacy action disabled; use msg_bulk_set with payload.mode"},
        {"set_msg", "legacy action disabled; use msg_bulk_set"},
    };
    for (const auto& c : cases) {
        auto evs = send(c.action, json{{"x", 1}}, "id-1");
        // A fatal check, because the lines below index both events.
        ASSERT_EQ(evs.size(), 2u) << c.action;
        EXPECT_EQ(evs[0].type, "command.rx");
        // The receipt repeats the id and the name only; the payload sent along is not echoed.
        EXPECT_EQ(evs[0].payload, (json{{"id", "id-1"}, {"action", c.action}}));
        EXPECT_EQ(evs[1].type, "command.error");
        EXPECT_EQ(evs[1].payload, (json{{"id", "id-1"}, {"action", c.action}, {"error", c.error}}));
    }
    EXPECT_TRUE(queued().empty());
    // An unknown name takes no slot: a slot action right after it is granted.
    EXPECT_EQ(send("rate_poll").back().type, "command.ok");
}

// Every payload refusal: the row's text, nothing queued, no batch opened.
TEST_F(DispatchTest, PayloadRefusals) {
    auto& app = start();
    // The content has the same form as the frames in two.txt, which CommandFiles sends
    // successfully, so it is the .md extension that the refusal rests on.
    writeFile(dir_ / "notes.md", "F1 D9 06 09 00 00 0F 33\n");
    struct Case {
        std::string action;
        json payload;
        std::string error;
    };
    // Two kinds of refusal are told apart. "missing" covers a field that is absent or cannot be
    // read as its type: " 10" with a leading blank, the boolean true as a mode, "maybe" as a
    // switch. "invalid" covers a value that was read but lies out of range: "nan" and "inf" parse
    // as numbers and then fail, as do an angle of 90.5 and a latitude of 90.1. Where both could
    // apply, "missing" wins: an empty device with baud "fast" is missing, with baud -1 invalid.
    const Case cases[] = {
        {"tcp_set", json(), "missing payload.addr"},
        {"tcp_set", json{{"addr", ""}}, "missing payload.addr"},
        {"tcp_set", json{{"addr", 5}}, "missing payload.addr"},
        {"serial_set", json{{"baud", 115200}}, "missing payload.device/baud"},
        {"serial_set", json{{"device", 3}, {"baud", 115200}}, "missing payload.device/baud"},
        {"serial_set", json{{"device", ""}}, "missing payload.device/baud"},
        {"serial_set", json{{"device", ""}, {"baud", "fast"}}, "missing payload.device/baud"},
        {"serial_set", json{{"device", ""}, {"baud", -1}}, "invalid payload.baud"},
        {"serial_set", json{{"device", "/etc/passwd"}, {"baud", 9600}},
         "payload.device is not a serial port"},
        {"serial_set", json{{"device", "/dev/null"}, {"baud", 9600}}, "payload.device is not a serial port"},
        {"serial_set", json{{"device", "/nonexistent/tty"}, {"baud", 9600}},
         "payload.device is not a serial port"},
        {"raw_log_set", json(), "missing payload.enabled"},
        {"raw_log_set", json{{"enabled", "maybe"}}, "missing payload.enabled"},
        {"elev_set", json{{"trk_deg", 10}}, "missing payload.trk_deg/navi_deg"},
        {"elev_set", json{{"trk_deg", " 10"}, {"navi_deg", 10}}, "missing payload.trk_deg/navi_deg"},
        {"elev_set", json{{"trk_deg", "nan"}, {"navi_deg", 10}}, "invalid payload.trk_deg/navi_deg"},
        {"elev_set", json{{"trk_deg", 10}, {"navi_deg", "inf"}}, "invalid payload.trk_deg/navi_deg"},
        {"elev_set", json{{"trk_deg", -1}, {"navi_deg", 10}}, "invalid payload.trk_deg/navi_deg"},
        {"elev_set", json{{"trk_deg", 10}, {"navi_deg", 90.5}}, "invalid payload.trk_deg/navi_deg"},
        {"navsat_set", json{{"mask", "0xZZ"}}, "missing payload.mask"},
        {"simple_rst_set", json{{"mode", true}}, "missing payload.mode"},
        {"cfgmsg_poll", json{{"group", 240}}, "missing payload.group/class_id"},
        {"cfgmsg_set", json{{"group", 240}, {"class_id", 0}}, "missing payload.group/class_id/period"},
        {"cfgmsg_set", json{{"group", 240}, {"class_id", 0}, {"period", "-1"}},
         "missing payload.group/class_id/period"},
        {"nmeaver_set", json{{"version", "four"}}, "missing payload.version"},
        {"cfgfixedllax_set", json{{"lat", 35}, {"lon", 139}}, "missing payload.lat/lon/h"},
        {"cfgfixedllax_set", json{{"lat", 90.1}, {"lon", 139}, {"h", 0}}, "invalid payload.lat/lon/h"},
        {"cfgfixedllax_set", json{{"lat", 35}, {"lon", -180.5}, {"h", 0}}, "invalid payload.lat/lon/h"},
        {"cfgfixedllax_set", json{{"lat", 35}, {"lon", 139}, {"h", "-inf"}}, "invalid payload.lat/lon/h"},
        {"cfgsurvey_set", json{{"duralimi_s", 60}}, "missing payload.duralimi_s/acclim_mm"},
        {"cfgsurvey_set", json{{"duralimi_s", "1_0"}, {"acclim_mm", "4294967296"}},
         "missing payload.duralimi_s/acclim_mm"},
        {"msg_bulk_set", json{{"hz", 256}}, "invalid payload.hz"},
        {"msg_bulk_set", json{{"hz", -1}}, "invalid payload.hz"},
        {"apply_rate", json{{"hz", 256}}, "invalid payload.hz"},
        {"apply_rate", json{{"hz", 300}}, "invalid payload.hz"},
        {"apply_rate", json{{"hz", "1000"}}, "invalid payload.hz"},
        {"ntrip_save", json{{"base_url", "caster.example"}, {"mountpoint", "MP"}},
         "missing payload.base_url/mountpoint/port"},
        {"ntrip_save", json{{"base_url", "caster.example"}, {"mountpoint", "MP"}, {"port", 70000}},
         "invalid NTRIP server, port, or mountpoint"},
        {"send_cmd_file", json(), "missing payload.file"},
        {"send_cmd_file", json{{"file", "  \t"}}, "missing payload.file"},
        {"send_cmd_file", json{{"file", 12}}, "missing payload.file"},
        {"send_cmd_file", json{{"file", (dir_ / "notes.md").string()}},
         "command file must be a regular .cmd or .txt file"},
    };
    for (const auto& c : cases) {
        // A refused slot action keeps its slot for the hold; free it between cases.
        AppTestSeam::holdSlot(app, "");
        auto evs = send(c.action, c.payload, "p");
        ASSERT_EQ(evs.size(), 2u) << c.action << " " << c.payload.dump();
        // A refused payload is answered with the command's id for batch actions too, unlike a
        // batch refused because something else is pending, which carries none.
        EXPECT_EQ(evs[1].payload, (json{{"id", "p"}, {"action", c.action}, {"error", c.error}}))
            << c.action << " " << c.payload.dump();
        EXPECT_TRUE(AppTestSeam::commandNow(app).batchAction.empty()) << c.action;
    }
    // Checked once after the whole table: a frame queued by any row would still be here.
    EXPECT_TRUE(queued().empty());
}

// A payload error does not give the slot back. The refused elev_set goes on blocking other
// commands under its own name, just as a successful one would.
TEST_F(DispatchTest, RefusedPayloadStillHoldsTheSlot) {
    start();
    auto evs = send("elev_set", json{{"trk_deg", 5}});
    EXPECT_EQ(errorOf(evs)["error"], "missing payload.trk_deg/navi_deg");
    EXPECT_EQ(errorOf(send("rate_poll"))["error"], "receiver command elev_set is still pending");
    EXPECT_TRUE(queued().empty());
}

TEST_F(DispatchTest, SlotFramesAndLabels) {
    auto& app = start();
    // Sends one command on a cleared slot and hands back the single request it queued. The checks
    // inside are non-fatal because a fatal one cannot be used in a function that returns a value.
    auto frameOf = [&](std::string action, json payload) -> WriteRequest {
        AppTestSeam::holdSlot(app, "");  // skip the hold between cases
        auto evs = send(action, payload);
        EXPECT_EQ(evs.back().payload, (json{{"id", "7"}, {"action", action}})) << action;
        auto q = queued();
        EXPECT_EQ(q.size(), 1u) << action;
        // An empty request stands in when nothing was queued, so the caller's comparisons fail
        // normally instead of reading the front of an empty list.
        return q.empty() ? WriteRequest{} : q.front();
    };
    struct Case {
        std::string action;
        json payload;
        zod::Bytes frame;
        std::string label;
    };
    // Payload angles are in degrees and the frame takes radians as float: 12.5 becomes about
    // 0.2182. The product is formed in double and narrowed last; since frames are compared byte
    // for byte, a different rounding order could make a correct frame look wrong.
    const auto deg = [](double d) { return static_cast<float>(d * std::numbers::pi / 180); };
    // Mode 0x1234 is cut to its low byte, 0x34, and not refused.
    const std::uint8_t rst[1] = {0x34};
    // Oversized numbers are handled in two ways. Byte fields wrap: group 0x1F0 keeps 0xF0, which
    // with class 0x05 gives 0xF005, and period 257 becomes 1. The NMEA version is clamped to 1..4
    // instead, so 0 gives 1 and 9 gives 4. Numbers may also arrive as text, decimal or with a 0x
    // prefix.
    const Case cases[] = {
        {"rate_poll", json(), zod::GenerateZODPacket(0x0644), "rate.poll"},
        {"elev_poll", json(), zod::GenerateZODPacket(0x060B), "elev.poll"},
        {"navsat_poll", json(), zod::GenerateZODPacket(0x060C), "navsat.poll"},
        {"nmeaver_poll", json(), zod::GenerateZODPacket(0x0643), "nmeaver.poll"},
        {"elev_set", json{{"trk_deg", "12.5"}, {"navi_deg", 15}}, zod::SetElevMask(deg(12.5), deg(15)),
         "elev.set"},
        {"navsat_set", json{{"mask", "0x0000FFFF"}}, zod::ConfigNavSat(0xFFFF), "navsat.set"},
        {"simple_rst_set", json{{"mode", 0x1234}}, zod::GenerateZODPacket(0x0640, rst), "simple_rst.set"},
        {"cfgmsg_poll", json{{"group", 0x1F0}, {"class_id", "0x05"}}, zod::PollMsgConfig(0xF005),
         "cfgmsg.poll"},
        {"cfgmsg_set", json{{"group", 240}, {"class_id", 0}, {"period", 257}},
         zod::ConfigMessage(0xF000, 1, 0xFF), "cfgmsg.set"},
        {"nmeaver_set", json{{"version", 0}}, zod::ConfigNMEAVersion(1), "nmeaver.set"},
        {"nmeaver_set", json{{"version", 9}}, zod::ConfigNMEAVersion(4), "nmeaver.set"},
        {"nmeaver_set", json{{"version", "0x3"}}, zod::ConfigNMEAVersion(3), "nmeaver.set"},
    };
    for (const auto& c : cases) {
        auto req = frameOf(c.action, c.payload);
        EXPECT_EQ(req.Data, c.frame) << c.action << " " << c.payload.dump();
        // The request carries the dotted label, not the action name, and it is this label that a
        // send failure is reported under.
        EXPECT_EQ(req.ID, c.label);
        // Single commands are not paced; the delays between frames belong to batches.
        EXPECT_EQ(req.Delay, 0ms);
        EXPECT_TRUE(req.IsCommand);
    }
}

TEST_F(DispatchTest, SlotIsHeldAfterQueryActionsAndFreedAfterOthers) {
    AppOptions o = fastOptions();
    // Long beside the few calls below, so that a loaded machine still makes them within the hold.
    o.slotHold = 2s;
    auto& app = start(o);
    // Taken before the first command, so the hold starts no earlier than this. The later check
    // that at least 2 s have passed therefore cannot fail through the order of measurement.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(send("rate_poll").back().type, "command.ok");
    EXPECT_EQ(
        errorOf(send("rate_poll", json(), "8")),
        (json{
            {"id", "8"}, {"action", "rate_poll"}, {"error", "receiver command rate_poll is still pending"}}));
    // Commands that send no query still need the slot, so connect is refused as well.
    EXPECT_EQ(errorOf(send("connect"))["error"], "receiver command rate_poll is still pending");
    // A batch is refused the same way, without an id.
    auto batch = send("cfg_save");
    EXPECT_EQ(errorOf(batch),
              (json{{"action", "cfg_save"}, {"error", "receiver command rate_poll is still pending"}}));
    // If this fails, the refusals above may have been tested against a hold that was already over,
    // and the cause is a slow machine, not the slot.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "the calls above outlasted the hold they check";
    // Reads the slot directly instead of sending commands, because a granted probe would take the
    // slot itself. The wait is capped at 30 s so that a hold that never ends fails the test
    // instead of hanging it.
    auto released = [&] { return AppTestSeam::commandNow(app).singleAction.empty(); };
    while (!released() && std::chrono::steady_clock::now() - t0 < 30s) std::this_thread::sleep_for(10ms);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(send("rate_poll").back().type, "command.ok");

    // tcp_set frees the slot as it returns.
    AppTestSeam::holdSlot(app, "");
    EXPECT_EQ(send("tcp_set", json{{"addr", "127.0.0.1:1"}}).back().type, "command.ok");
    // Succeeds at once under a 2 s hold only because the first tcp_set left nothing held.
    EXPECT_EQ(send("tcp_set", json{{"addr", "127.0.0.1:2"}}).back().type, "command.ok");

    auto log = runLog();
    // The log names both sides, the refused action with its id and the action that holds the slot.
    EXPECT_NE(log.find("UI bridge command rejected: action=rate_poll id=8 pending=rate_poll"),
              std::string::npos);
}

// The pages free their buttons a hold after the reply reaches them; the core's own hold, counted from
// when the reply went out, has ended by then even when its release timer has not run yet.
TEST_F(DispatchTest, AHoldThatHasEndedFreesTheSlotBeforeItsTimer) {
    AppOptions o = fastOptions();
    o.slotHold = 10s;  // the timer will not have run during this test
    auto& app = start(o);
    auto first = app.reserveBridgeSingleAction("cfgmsg_set");
    ASSERT_TRUE(first.granted);
    // The last argument is the moment the hold is counted from. With the current time, all 10 s
    // are still ahead, so both a repeat of the same action and a batch are refused.
    app.finishBridgeSingleAction("cfgmsg_set", first.seq, std::chrono::steady_clock::now());
    EXPECT_EQ(app.reserveBridgeSingleAction("cfgmsg_set").pending, "cfgmsg_set");
    EXPECT_EQ(errorOf(send("cfg_save"))["error"], "receiver command cfgmsg_set is still pending");

    auto second = app.reserveBridgeSingleAction("elev_poll");
    ASSERT_FALSE(second.granted);
    // Clears the running cfgmsg_set hold, which would otherwise block the second half for 10 s.
    AppTestSeam::holdSlot(app, "");
    second = app.reserveBridgeSingleAction("elev_poll");
    ASSERT_TRUE(second.granted);
    // Counting from 10 s ago makes the hold exactly used up by now, while its release timer is
    // still to come. The next reservation has to be decided by comparing times, not by waiting for
    // the timer.
    app.finishBridgeSingleAction("elev_poll", second.seq, std::chrono::steady_clock::now() - 10s);
    auto third = app.reserveBridgeSingleAction("cfgmsg_set");
    EXPECT_TRUE(third.granted) << third.pending;
    // The ended hold's timer, when it runs, leaves the newer grant alone.
    app.releaseBridgeSingleAction("elev_poll", second.seq);
    // The slot still belongs to the third grant, although a release for the ended hold came in
    // after it.
    EXPECT_EQ(app.reserveBridgeSingleAction("rate_poll").pending, "cfgmsg_set");
}

// The pages cannot tell when a hold ends, so its end is published with the command's id: a command
// sent on that event always meets a free slot. Actions freed as they return publish no end.
TEST_F(DispatchTest, TheEndOfAHoldIsPublishedWithItsCommand) {
    start();
    auto isReleased = [](const Published& e) { return e.type == "command.released"; };
    // Sent first so that the total at the end of the loop also covers it: had this command
    // published an end, the count would be four.
    EXPECT_EQ(send("tcp_set", json{{"addr", "127.0.0.1:1"}}, "t1").back().type, "command.ok");
    for (const char* action : {"elev_poll", "cfgmsg_set", "rate_poll"}) {
        // Marks the place in the event list before sending, so the wait below cannot be satisfied
        // by the end of an earlier round's hold.
        const std::size_t from = count();
        const std::string id = std::string("id-") + action;
        json payload = std::string(action) == "cfgmsg_set"
                           ? json{{"group", 240}, {"class_id", 0}, {"period", 1}}
                           : json();
        // From the second round on, this is the check that matters: the command goes out as soon
        // as the previous end was seen, and must find the slot free.
        ASSERT_EQ(send(action, payload, id).back().type, "command.ok") << action;
        auto released = waitEvent(isReleased, 5s, from);
        ASSERT_TRUE(released) << action;
        EXPECT_EQ(released->payload, (json{{"id", id}, {"action", action}}));
    }
    EXPECT_EQ(eventsOf("command.released").size(), 3u);

    // Until then the slot is held, and a refused command publishes no end of its own.
    AppOptions o = fastOptions();
    // Long enough that no hold can end during the rest of the test.
    o.slotHold = 1h;
    start(o);
    ASSERT_EQ(send("elev_poll", json(), "h1").back().type, "command.ok");
    EXPECT_EQ(errorOf(send("rate_poll", json(), "h2"))["error"],
              "receiver command elev_poll is still pending");
    // Events from before the second start are still in the list, so three means that neither the
    // held command nor the refused one has added an end.
    EXPECT_EQ(eventsOf("command.released").size(), 3u);
}

// Grants are told apart by sequence number as well as by name. Both grants here are for rate_poll,
// so a release matched by name alone would free the second one while it is still in use.
TEST_F(DispatchTest, LateReleaseDoesNotFreeANewerGrant) {
    auto& app = start();
    auto first = app.reserveBridgeSingleAction("rate_poll");
    ASSERT_TRUE(first.granted);
    app.releaseBridgeSingleAction("rate_poll", first.seq);
    auto second = app.reserveBridgeSingleAction("rate_poll");
    ASSERT_TRUE(second.granted);
    app.releaseBridgeSingleAction("rate_poll", first.seq);  // the first grant's timer, late
    EXPECT_EQ(app.reserveBridgeSingleAction("elev_poll").pending, "rate_poll");
    // A running firmware upgrade blocks on its own account. Releasing the second grant empties the
    // slot, yet the next reservation is still refused, now with fw_upgrade as the pending name,
    // and batches are refused in the same way.
    AppTestSeam::setFirmwareRunning(app, true);
    app.releaseBridgeSingleAction("rate_poll", second.seq);
    EXPECT_EQ(app.reserveBridgeSingleAction("elev_poll").pending, "fw_upgrade");
    auto evs = send("cfg_save");
    EXPECT_EQ(errorOf(evs)["error"], "receiver command fw_upgrade is still pending");
}

TEST_F(DispatchTest, SendQueueTimeoutFailsTheSlotAction) {
    auto& app = start();
    // Fills the queue to its capacity, so the frame of the next command finds no room and its send
    // has to time out.
    for (std::size_t i = 0; i < kSendQueueCapacity; ++i)
        ASSERT_TRUE(AppTestSeam::sendQueue(app).trySend(WriteRequest{}));
    auto evs = send("rate_poll");
    // Three events: the receipt, the failed write under the frame's label without an id, and the
    // failed command under its action name with the id.
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(evs[1].payload, (json{{"action", "rate.poll"}, {"error", "send timeout"}}));
    EXPECT_EQ(evs[2].payload, (json{{"id", "7"}, {"action", "rate_poll"}, {"error", "send timeout"}}));
}

TEST_F(DispatchTest, ReceiverTarget) {
    auto& app = start();
    Pty pty;
    ASSERT_FALSE(pty.path.empty());

    // Without rtscts the previous flag is kept; the baud may be a prefixed text.
    AppTestSeam::setTarget(app, {.tcpAddr = "10.0.0.1:2000", .rtscts = true});
    // 0x1C200 is 115200, the value expected in the event, the link and the saved file.
    auto evs = send("serial_set", json{{"device", pty.path}, {"baud", "0x1C200"}});
    EXPECT_EQ(evs.back().type, "command.ok");
    auto cfg = eventsOf("serial.config");
    ASSERT_EQ(cfg.size(), 1u);
    EXPECT_EQ(cfg[0].payload, (json{{"device", pty.path}, {"baud", 115200}, {"rtscts", true}}));
    const auto link = AppTestSeam::linkNow(app);
    EXPECT_EQ(link.device, pty.path);
    EXPECT_EQ(link.baud, 115200);
    // Choosing a serial device drops the TCP address set above, so one target remains.
    EXPECT_TRUE(link.tcpAddr.empty());
    // The serial choice is also written to app.json, where the keys are "port" and "baudrate" and
    // not the payload's names.
    auto saved = json::parse(readWholeFile(dir_ / "app.json"));
    EXPECT_EQ(saved["device"]["port"], pty.path);
    EXPECT_EQ(saved["device"]["baudrate"], 115200);

    // An empty device clears the serial target; baud 0 is stored as given.
    send("serial_set", json{{"device", ""}, {"baud", 0}, {"rtscts", "off"}});
    EXPECT_EQ(eventsOf("serial.config").back().payload,
              (json{{"device", ""}, {"baud", 0}, {"rtscts", false}}));
    EXPECT_EQ(json::parse(readWholeFile(dir_ / "app.json"))["device"]["port"], "");

    // tcp_set keeps the text exactly, blanks included, and leaves app.json alone.
    const auto before = readWholeFile(dir_ / "app.json");
    send("tcp_set", json{{"addr", " 192.168.1.5:5000 "}});
    EXPECT_EQ(eventsOf("tcp.config").back().payload, (json{{"addr", " 192.168.1.5:5000 "}}));
    EXPECT_EQ(AppTestSeam::linkNow(app).tcpAddr, " 192.168.1.5:5000 ");
    EXPECT_TRUE(AppTestSeam::linkNow(app).device.empty());
    EXPECT_EQ(readWholeFile(dir_ / "app.json"), before);

    auto log = runLog();
    EXPECT_NE(log.find(fmt::format("action=serial_set id=7 device=\"{}\" baud=115200 rtscts=true", pty.path)),
              std::string::npos);
    EXPECT_NE(log.find("action=tcp_set id=7 target= 192.168.1.5:5000 "), std::string::npos);
}

TEST_F(DispatchTest, RawLogSwitch) {
    auto& app = start();
    // Reduces events to their types so that a whole sequence is compared at once, order and number
    // included.
    auto types = [](const std::vector<Published>& evs) {
        std::vector<std::string> t;
        for (const auto& e : evs) t.push_back(e.type);
        return t;
    };
    auto evs = send("raw_log_set", json{{"enabled", "yes"}});
    ASSERT_EQ(types(evs),
              (std::vector<std::string>{"command.rx", "app_config.saved", "raw_log.status", "command.ok"}));
    // With no app.json anywhere the first save creates it in the working directory, named as such.
    EXPECT_EQ(evs[1].payload, (json{{"path", "app.json"}}));
    // Enabled but not active: the setting is stored, yet without a link there is nothing to record
    // and no file path to report.
    EXPECT_EQ(evs[2].payload, (json{{"enabled", true}, {"active", false}, {"path", ""}}));
    EXPECT_EQ(json::parse(readWholeFile(dir_ / "app.json"))["log"]["to-file"], true);

    // A log that cannot be opened: the flag goes back off, in app.json too, and the error is reported
    // twice.
    writeFile(dir_ / "logs", "a file where the log directory should be");
    // With a link up, switching on opens a log file right away; without one, as above, the blocked
    // directory would go unnoticed.
    AppTestSeam::setLinkUp(app, nullptr);
    evs = send("raw_log_set", json{{"enabled", true}});
    // Two saves are expected: the first stores the flag as on, the second puts it back after the
    // log failed to open.
    ASSERT_EQ(types(evs), (std::vector<std::string>{"command.rx", "app_config.saved", "app_config.saved",
                                                    "raw_log.status", "command.error"}));
    ASSERT_TRUE(evs[3].payload.contains("error"));
    EXPECT_EQ(evs[3].payload["enabled"], false);
    EXPECT_EQ(evs[4].payload["error"], evs[3].payload["error"]);
    EXPECT_EQ(json::parse(readWholeFile(dir_ / "app.json"))["log"]["to-file"], false);
    // Clears the name so that logs can be created as a directory when recording starts further
    // down.
    std::filesystem::remove(dir_ / "logs");

    // An app.json that no longer parses is left as it is, and the switch is not made: nothing shows
    // raw recording as set when it was not stored, and no log file is started, though a link is up.
    auto logFiles = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        // With an error code, a missing logs directory gives an empty list instead of an
        // exception, and that is the expected state until recording first starts.
        for (const auto& e : std::filesystem::directory_iterator(dir_ / "logs", ec))
            names.push_back(e.path().filename().string());
        return names;
    };
    // The doubled comma is what keeps this from parsing.
    const std::string broken = R"({"log":{"to-file":false},,})";
    writeFile(dir_ / "app.json", broken);
    // The second pass shows that the first refusal changed nothing: the same request meets the
    // same file and gets the same answer.
    for (int i = 0; i < 2; ++i) {
        evs = send("raw_log_set", json{{"enabled", true}});
        ASSERT_EQ(types(evs), (std::vector<std::string>{"command.rx", "app_config.error", "raw_log.status",
                                                        "command.error"}));
        // The status reports the state still in force, not the one asked for. The exact comparison
        // also shows that the error is not repeated here, unlike when a log fails to open.
        EXPECT_EQ(evs[2].payload, (json{{"enabled", false}, {"active", false}, {"path", ""}}));
        EXPECT_EQ(readWholeFile(dir_ / "app.json"), broken);
        EXPECT_EQ(logFiles(), std::vector<std::string>{});
    }
    // Once mended, the next switch is stored and says so, and records at once on the link that is up.
    writeFile(dir_ / "app.json", "{}");
    evs = send("raw_log_set", json{{"enabled", true}});
    EXPECT_EQ(types(evs),
              (std::vector<std::string>{"command.rx", "app_config.saved", "raw_log.status", "command.ok"}));
    EXPECT_EQ(json::parse(readWholeFile(dir_ / "app.json"))["log"]["to-file"], true);
    // The file's name is chosen by the app, so it is read back from the directory and then
    // expected in the reported path.
    const auto recording = logFiles();
    ASSERT_EQ(recording.size(), 1u);
    EXPECT_EQ(evs[2].payload, (json{{"enabled", true}, {"active", true}, {"path", "logs/" + recording[0]}}));

    // Switching off refused: recording goes on in the same file, and no other file is started.
    writeFile(dir_ / "app.json", broken);
    evs = send("raw_log_set", json{{"enabled", false}});
    EXPECT_EQ(types(evs), (std::vector<std::string>{"command.rx", "app_config.error", "raw_log.status",
                                                    "command.error"}));
    // Since the new setting could not be stored, the old one stays in force, and the reported path
    // is still that of the first recording.
    EXPECT_EQ(evs[2].payload, (json{{"enabled", true}, {"active", true}, {"path", "logs/" + recording[0]}}));
    EXPECT_EQ(logFiles(), recording);
    AppTestSeam::setLinkDown(app);
}

TEST_F(DispatchTest, OneFrameBatches) {
    auto& app = start();
    struct Case {
        std::string action;
        json payload;
        zod::Bytes frame;
        std::string label;
    };
    // apply_rate is lenient where other commands refuse: an absent, unreadable, zero or negative
    // rate becomes 1, and 5.9 is cut to 5. The text "0x5" also falls back to 1, although prefixed
    // text is accepted for other fields, such as "0x3C" for 60 in cfgsurvey_set. Only values above
    // 255 are refused, as PayloadRefusals shows.
    const Case cases[] = {
        {"apply_rate", json(), makeRateCommand(1), "apply_rate"},
        {"apply_rate", json{{"hz", "fast"}}, makeRateCommand(1), "apply_rate"},
        {"apply_rate", json{{"hz", -4}}, makeRateCommand(1), "apply_rate"},
        {"apply_rate", json{{"hz", 0}}, makeRateCommand(1), "apply_rate"},
        {"apply_rate", json{{"hz", 255}}, makeRateCommand(255), "apply_rate"},
        {"apply_rate", json{{"hz", 5.9}}, makeRateCommand(5), "apply_rate"},
        {"apply_rate", json{{"hz", "0x5"}}, makeRateCommand(1), "apply_rate"},
        {"cfgfixedllax_poll", json(), zod::GenerateZODPacket(0x0623), "cfgfixedllax.poll"},
        {"cfgfixedllax_set", json{{"lat", "35.5"}, {"lon", -120}, {"h", 12}},
         zod::ConfigFixedLLAX(35.5, -120, 12), "cfgfixedllax.set"},
        {"cfgsurvey_set", json{{"duralimi_s", "0x3C"}, {"acclim_mm", 2000}}, zod::ConfigSurvey(60, 2000),
         "cfgsurvey.set"},
        {"cfgfixed_unlock", json(), zod::UnlockFixedPosition(), "cfgfixed.unlock"},
        {"cfg_save", json(), zod::ConfigSave(), "cfg.save"},
        {"cfg_load", json(), zod::ConfigFactoryLoad(), "cfg.load"},
    };
    for (const auto& c : cases) {
        auto evs = send(c.action, c.payload);
        ASSERT_EQ(evs.size(), 2u) << c.action;
        EXPECT_EQ(evs[1].type, "command.batch");
        // A batch is answered with this progress event in place of command.ok, and it carries no
        // id. All reply counters start at zero because only the sending is done.
        EXPECT_EQ(evs[1].payload,
                  (json{{"action", c.action}, {"sent", 1}, {"acks", 0}, {"naks", 0}, {"done", 0}}));
        auto q = queued();
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].Data, c.frame) << c.action << " " << c.payload.dump();
        EXPECT_EQ(q[0].ID, c.label);
        // Answered, as the reply handler closes it; the time-out is SequencingTest's.
        EXPECT_EQ(AppTestSeam::commandNow(app).batchFrameIds,
                  (std::set<std::uint16_t>{static_cast<std::uint16_t>(c.frame[2] << 8 | c.frame[3])}));
        // An open batch would get the next row refused as still pending.
        AppTestSeam::closeBatch(app);
    }
}

TEST_F(DispatchTest, BatchRefusedWhileAnotherIsOpen) {
    start();
    send("cfg_save");
    auto evs = send("apply_rate", json{{"hz", 5}}, "x");
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[1].payload,
              (json{{"action", "apply_rate"}, {"error", "receiver command cfg_save is still pending"}}));
    EXPECT_EQ(errorOf(send("rate_poll"))["error"], "receiver command cfg_save is still pending");
    // Only the frame of cfg_save is there; neither refused command queued anything.
    EXPECT_EQ(queued().size(), 1u);
}

TEST_F(DispatchTest, MessageConfiguration) {
    auto& app = start();
    // Events are cleared under the lock that guards them, so that a later look at the first
    // command.batch event sees this case's and not an earlier one's.
    auto run = [&](json payload) {
        {
            std::lock_guard lock(mu_);
            events_.clear();
        }
        AppTestSeam::closeBatch(app);  // each case opens its own batch
        send("msg_bulk_set", payload);
        return queued();
    };

    // Every NMEA and NAV table entry plus the named RTCM messages, after the rate frame.
    auto q = run(json{{"hz", "5"}, {"rtcm", {{"1077", true}, {"1005", "0"}}}, {"nmea", {{"GGA", true}}}});
    // One rate frame, 8 NMEA, 2 RTCM and NAV-PVT. Message 1005 is switched off by the text "0" but
    // still gets a frame, since turning a message off must be sent as well.
    ASSERT_EQ(q.size(), 12u);
    EXPECT_EQ(q[0].Data, makeRateCommand(5));
    for (std::size_t i = 0; i < q.size(); ++i) {
        // Labels count from 1 and include the total.
        EXPECT_EQ(q[i].ID, fmt::format("msg_bulk_set.{}/12", i + 1));
        EXPECT_EQ(q[i].Delay, 200ms);
    }
    EXPECT_EQ(q[1].Data, zod::ConfigMessage(0xF000, 1, 0xFF));  // GGA on
    EXPECT_EQ(eventsOf("command.batch").at(0).payload["sent"], 12);

    // Pacing is clamped to 100..300 ms.
    EXPECT_EQ(run(json{{"interval_ms", 50}}).at(0).Delay, 100ms);
    EXPECT_EQ(run(json{{"interval_ms", "1000"}}).at(0).Delay, 300ms);

    // Rover (any case, blanks around) puts the unlock first; saving to flash adds the save last.
    q = run(json{{"mode", "  rOVER "}, {"auto_save_to_flash", "on"}});
    ASSERT_EQ(q.size(), 12u);  // unlock, rate, 8 NMEA, NAV-PVT, save
    EXPECT_EQ(q.front().Data, zod::UnlockFixedPosition());
    EXPECT_EQ(q[1].Data, makeRateCommand(1));
    EXPECT_EQ(q.back().Data, zod::ConfigSave());
    EXPECT_EQ(q.back().ID, "msg_bulk_set.12/12");
    // Without rover mode and the save, two frames fewer remain: rate, 8 NMEA and NAV-PVT.
    EXPECT_EQ(run(json{{"mode", "Base"}}).size(), 10u);

    // Incremental: messages whose recorded rate already matches are left out; the rate frame stays.
    for (auto id : {0xF000, 0xF002, 0xF004, 0xF005, 0xF006, 0xF007, 0xF008, 0xF020, 0x01C2}) {
        AppTestSeam::setMsgRate(app, static_cast<std::uint16_t>(id), 0);
    }
    q = run(json{{"incremental", true}});
    ASSERT_EQ(q.size(), 1u);
    // Numbering is done after skipping, so the remaining frame is 1/1 and not 1/10.
    EXPECT_EQ(q[0].ID, "msg_bulk_set.1/1");
    EXPECT_NE(runLog().find("msg_bulk_set incremental: 9 commands skipped (already match device)"),
              std::string::npos);
}

TEST_F(DispatchTest, MessagePollOpensTheQueue) {
    auto& app = start();
    // Being named is enough for an RTCM message to be polled; the value false does not leave it
    // out.
    send("msg_bulk_poll", json{{"rtcm", {{"1077", false}}}});
    auto q = queued();
    ASSERT_EQ(q.size(), 10u);  // 8 NMEA, 1077, NAV-PVT
    EXPECT_EQ(q[0].Delay, 50ms);
    // The low byte 0x4D is 77, the last two digits of 1077, and the RTCM messages follow the 8
    // NMEA ones, hence index 8.
    EXPECT_EQ(q[8].Data, zod::PollMsgConfig(0xF84D));
    EXPECT_EQ(q[9].ID, "msg_bulk_poll.10/10");
    const auto command = AppTestSeam::commandNow(app);
    // The batch keeps the polled message ids in sending order, one for each frame.
    EXPECT_EQ(command.pollQueue.size(), 10u);
    EXPECT_EQ(command.pollQueue.front(), 0xF000);
    // All ten polls are frames of the same id, so the set of awaited ids has a single entry; the
    // set alone cannot tell how many replies are due.
    EXPECT_EQ(command.batchFrameIds, (std::set<std::uint16_t>{0x0601}));
}

// No payload (absent or null) selects the default RTCM messages; an empty payload object selects none,
// so only the NMEA and NAV table entries remain.
TEST_F(DispatchTest, EmptyPayloadIsNotAnAbsentOne) {
    auto& app = start();
    struct Case {
        std::string line;
        std::size_t frames;
    };
    const Case cases[] = {
        {R"({"action":"msg_bulk_poll"})", 20},                 // 8 NMEA, 11 RTCM, NAV-PVT
        {R"({"action":"msg_bulk_poll","payload":null})", 20},  //
        {R"({"action":"msg_bulk_poll","payload":{}})", 9},     // 8 NMEA, NAV-PVT
        {R"({"action":"msg_bulk_set"})", 21},                  // the rate frame first
        {R"({"action":"msg_bulk_set","payload":{}})", 10},
    };
    for (const auto& c : cases) {
        // Goes through the decoder from raw text because the difference between an absent, a null
        // and an empty payload has to survive decoding as well as handling.
        auto cmd = uibridge::decodeCommand(c.line);
        ASSERT_TRUE(cmd) << c.line;
        app.handleUIBridgeCommand(*cmd);
        EXPECT_EQ(queued().size(), c.frames) << c.line;
        EXPECT_EQ(AppTestSeam::commandNow(app).totalCmds, static_cast<std::int64_t>(c.frames)) << c.line;
        AppTestSeam::closeBatch(app);
    }
}

TEST_F(DispatchTest, CommandFiles) {
    auto& app = start();
    writeFile(dir_ / "empty.cmd", "# nothing here\n\n");
    // Covers both notations a command file may use: plain hex bytes separated by blanks, and a
    // !HEX line with underscores between the groups.
    writeFile(dir_ / "two.txt",
              "F1 D9 06 09 08 00 00 00 00 00 07 00 00 00 1E 17\n!HEX F1D9_0644_0000_4AE4\n");
    // One byte over 1 MiB. The content is a single comment line, so if size were not judged first,
    // the refusal would be that the file holds no commands.
    writeFile(dir_ / "big.cmd", std::string((1 << 20) + 1, '#'));
    // The target is the file accepted at the end of this test, so the link itself is the reason
    // for the refusal.
    fs::create_symlink(dir_ / "two.txt", dir_ / "link.cmd");
    // Opening a pipe for reading normally blocks until a writer appears, so it has to be refused
    // without such an open or the test would hang here.
    ASSERT_EQ(::mkfifo((dir_ / "pipe.cmd").c_str(), 0600), 0);
    fs::create_directories(dir_ / "dir.cmd");
    struct Case {
        std::string file;
        std::string error;
    };
    const Case refusals[] = {
        {(dir_ / "empty.cmd").string(), "command file contains no commands"},
        {(dir_ / "big.cmd").string(), "command file exceeds 1 MiB"},
        {(dir_ / "link.cmd").string(), "command file must be a regular .cmd or .txt file"},
        {(dir_ / "pipe.cmd").string(), "command file must be a regular .cmd or .txt file"},
        {(dir_ / "dir.cmd").string(), "command file must be a regular .cmd or .txt file"},
        {(dir_ / "missing.cmd").string(),
         fmt::format("open command file: open {}: ", (dir_ / "missing.cmd").string())},
    };
    // Nothing is closed between rows: a refused file opens no batch, or the next row would report
    // a pending command instead of its own error.
    for (const auto& c : refusals) {
        auto evs = send("send_cmd_file", json{{"file", c.file}});
        ASSERT_EQ(evs.size(), 2u) << c.file;
        // Refusals exactly; the system's own text of an open failure after the prefix.
        const auto got = evs[1].payload["error"].get<std::string>();
        // A trailing ": " in the expected text marks a row where only the beginning is compared.
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(got.starts_with(c.error)) << got;
        } else {
            EXPECT_EQ(got, c.error);
        }
    }
    EXPECT_TRUE(queued().empty());

    auto evs = send("send_cmd_file",
                    json{{"file", "  " + (dir_ / "two.txt").string() + "\n"}, {"interval_ms", 120}});
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[1].payload,
              (json{{"action", "send_cmd_file"}, {"sent", 2}, {"acks", 0}, {"naks", 0}, {"done", 0}}));
    auto q = queued();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].ID, "send_cmd_file.1/2");
    // The !HEX line decodes to the same bytes as the frame that rate_poll sends.
    EXPECT_EQ(q[1].Data, zod::GenerateZODPacket(0x0644));
    EXPECT_EQ(q[1].Delay, 120ms);
    // Frames read from a file are awaited by their ids just like built-in ones.
    EXPECT_EQ(AppTestSeam::commandNow(app).batchFrameIds, (std::set<std::uint16_t>{0x0609, 0x0644}));
}

}  // namespace
}  // namespace korvane::tui
