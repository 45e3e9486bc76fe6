// The GNSS mode page and its three setting panels operated as an operator would: the simulated
// receiver sits on a pseudo-terminal behind the real link, the controls are clicked or their actions
// run on the event loop, and what reaches the receiver, the log and the screen is checked.
#include <pty.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "internal/base/format.h"
#include "internal/tui/tui_run_test_support.h"
#include "internal/tui/tui_test_seam.h"
#include "tests/sim/sim.h"

namespace korvane::tui {
namespace {

using namespace runtest;
using sim::Bytes;
using sim::SimReceiver;

// Re-encodes the parsed class, id and payload with the simulator's own frame builder. A comparison
// with literal bytes therefore also covers header, little-endian length and checksum, but as
// zodFrame writes them, not as they were captured from the wire.
Bytes whole(const sim::ReceivedFrame& f) { return sim::zodFrame(f.cls, f.id, f.payload); }

// The frames of one id whose payload has `size` bytes.
std::vector<sim::ReceivedFrame> framesOf(const SimReceiver& rx, std::uint16_t id, std::size_t size) {
    // Payload size is what tells the directions of one id apart: for 0x0601 two bytes are a poll
    // (group, class) and four are a set (group, class, rate, port mask). The result keeps the
    // order of rx.frames(), so callers can index the first, second or third set.
    std::vector<sim::ReceivedFrame> out;
    for (const auto& f : rx.frames()) {
        if (f.fullId() == id && f.payload.size() == size) out.push_back(f);
    }
    return out;
}

// The count is a total over everything the receiver has kept, not the number of new frames. A test
// that has already seen one set must therefore wait for 2 to see the next. False means the total
// was not reached within 5 s.
bool waitFramesOf(const SimReceiver& rx, std::uint16_t id, std::size_t size, std::size_t count) {
    return rx.waitFrames(
        [&](const auto& all) {
            std::size_t n = 0;
            // The && is evaluated before the +=, so each matching frame adds 1 and each other
            // frame adds 0.
            for (const auto& f : all) n += f.fullId() == id && f.payload.size() == size;
            return n >= count;
        },
        5s);
}

// Copies the float in the host's byte order, which equals the order of the payload on a
// little-endian machine. The masks are compared bit for bit this way, with no tolerance.
Bytes f32Bytes(float v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

AppOptions pageOptions() {
    AppOptions o = quick();
    // Long enough for a test to catch a status on the screen, and well inside the 5 s default of
    // the fixture's waitText, so the tests can also wait for the text to be cleared again.
    o.settingStatusClear = 1500ms;
    return o;
}

// Shared steps of the tests below. Widgets belong to the event loop, so the helpers read them
// through RunDriver::read and change them through onLoop; the test thread does not look into a
// widget directly.
class ModePageRunIntegration : public ::testing::Test {
  protected:
    // The receiver must exist first, because its address goes into app.json. The lambda holds
    // copies of the text and of `prepare`; `prepare` runs after app.json is written and may be
    // empty, hence the test before the call.
    std::unique_ptr<RunDriver> start(SimReceiver& rx, AppOptions options = pageOptions(),
                                     std::function<void()> prepare = {}) {
        const std::string appJson = deviceJson(rx.address(), 115200);
        return std::make_unique<RunDriver>(options, [appJson, prepare] {
            std::ofstream("app.json") << appJson;
            if (prepare) prepare();
        });
    }
    // ASSERT_TRUE leaves only this helper, not the calling test: after a failed connect the test
    // is marked failed but carries on with its next line. The macro is also the reason for the
    // void return type. showModePage behaves the same way.
    static void connect(RunDriver& d) {
        d.press(Key::F1);
        ASSERT_TRUE(d.waitText("Connection: connected")) << d.text();
    }
    static void showModePage(RunDriver& d) {
        d.onLoop([&] { AppTestSeam::view(*d.app).pages->switchToPage("gnss_mode_config"); });
        ASSERT_TRUE(d.waitText("GNSS Mode Configuration")) << d.text();
    }
    static std::string text(RunDriver& d, const std::shared_ptr<termui::TextView>& v) {
        return d.read<std::string>([&] { return v->text(); });
    }
    static std::string field(RunDriver& d, const std::shared_ptr<termui::InputField>& f) {
        return d.read<std::string>([&] { return f->text(); });
    }
    // Compares the view's whole stored text, colour tags and leading space included, unlike
    // RunDriver::waitText, which is given plain screen text. Waiting for an empty string is how
    // the tests see that a status was cleared.
    static bool waitText(RunDriver& d, const std::shared_ptr<termui::TextView>& v, std::string_view want,
                         std::chrono::milliseconds timeout = 5s) {
        return eventually([&] { return text(d, v) == want; }, timeout);
    }
    // Waits until the read loop has handled a CFG-MSG reply of `fullId` with `rate`.
    static bool waitCfgMsgUpdate(RunDriver& d, std::uint16_t fullId, int rate) {
        return eventually([&] {
            for (const auto& e : d.events()) {
                // A missing key falls back to id 0 or rate -1. The tests ask for neither, so an
                // incomplete event cannot count as the awaited reply.
                if (e.type == "cfgmsg.update" && e.payload.value("full_id", 0) == fullId &&
                    e.payload.value("rate", -1) == rate)
                    return true;
            }
            return false;
        });
    }
    static std::map<std::string, bool> boxes(
        RunDriver& d, const std::map<std::string, std::shared_ptr<termui::Checkbox>>& m) {
        // All boxes are copied out in one turn of the loop, so the map is a consistent snapshot: a
        // reply handled meanwhile cannot show up in half of it.
        return d.read<std::map<std::string, bool>>([&] {
            std::map<std::string, bool> out;
            for (const auto& [k, b] : m) out[k] = b->isChecked();
            return out;
        });
    }
};

// Follows one message from the panel to the receiver and back: the refusal while disconnected, a
// poll whose reported rate 5 replaces the Period text, then a set whose log lines must appear in
// the right order.
TEST_F(ModePageRunIntegration, MessageRatePanelPollsSetsAndMirrorsThePeriod) {
    sim::Script script;
    script.rates = {{0xF000, 5}};
    SimReceiver rx{SimReceiver::Transport::Pty, script};
    auto d = start(rx);
    d->onLoop([&] { d->app->pollCfgMsg(); });
    EXPECT_EQ(text(*d, AppTestSeam::view(*d->app).cfgMsgStatus), " [red]Not connected[-]");
    connect(*d);
    showModePage(*d);

    // The defaults poll NMEA GGA; the reply lands in Period.
    d->click(AppTestSeam::view(*d->app).cfgMsgPollBtn);
    ASSERT_TRUE(waitFramesOf(rx, 0x0601, 2, 1));
    // The last two bytes are running 8-bit sums from the class byte to the end of the payload.
    // 06+01+02+00+F0+00 gives F9; adding up the intermediate sums 06, 07, 09, 09, F9, F9 gives
    // 0x211, of which 11 is kept.
    EXPECT_EQ(whole(framesOf(rx, 0x0601, 2)[0]),
              (Bytes{0xF1, 0xD9, 0x06, 0x01, 0x02, 0x00, 0xF0, 0x00, 0xF9, 0x11}));
    EXPECT_TRUE(d->waitLog("Sent command Poll CFG-MSG 0xF000"));
    EXPECT_TRUE(eventually([&] { return field(*d, AppTestSeam::view(*d->app).cfgMsgPeriodInput) == "5"; }));
    EXPECT_TRUE(d->waitText("Polled"));
    EXPECT_TRUE(waitText(*d, AppTestSeam::view(*d->app).cfgMsgStatus, "")) << "cleared after the status time";

    // RTCM 4D at period 1: logged, then sent.
    d->onLoop([&] {
        // Option 1 is the RTCM group, sent as F8. The class text is hexadecimal: "4D" is 77, the
        // message called 1077 further down. The Period text has to be set as well, since the poll
        // has just left 5 there.
        AppTestSeam::view(*d->app).cfgMsgGroupDrop->setCurrentOption(1);
        AppTestSeam::view(*d->app).cfgMsgClassInput->setText("4D");
        AppTestSeam::view(*d->app).cfgMsgPeriodInput->setText("1");
    });
    d->click(AppTestSeam::view(*d->app).cfgMsgSetBtn);
    const Bytes rtcm{0xF1, 0xD9, 0x06, 0x01, 0x04, 0x00, 0xF8, 0x4D, 0x01, 0xFF, 0x50, 0x17};
    ASSERT_TRUE(waitFramesOf(rx, 0x0601, 4, 1));
    EXPECT_EQ(whole(framesOf(rx, 0x0601, 4)[0]), rtcm);
    ASSERT_TRUE(d->waitLog("Sent command CFG-MSG 0xF84D"));
    const int logged = d->logIndex(
        "Sending CFG-MSG: groupID=0xF8 classID=0x4D rate=1 portMask=0xFF hex=F1 D9 06 01 04 00 F8 4D 01 FF "
        "50 17");
    // A negative index means the line was not found. Without this check a missing "Sending" line
    // would pass the order comparison that follows.
    ASSERT_GE(logged, 0);
    EXPECT_LT(logged, d->logIndex("Sent command CFG-MSG 0xF84D"));
    // The waits above may already have used up the 1.5 s for which a status stays, so an empty
    // view is accepted too. Any other text, such as an error, still fails.
    EXPECT_TRUE(waitText(*d, AppTestSeam::view(*d->app).cfgMsgStatus, " [green]Sent[-]", 1s) ||
                text(*d, AppTestSeam::view(*d->app).cfgMsgStatus).empty());
}

TEST_F(ModePageRunIntegration, MessageRatePanelValidatesClassAndPeriod) {
    SimReceiver rx{SimReceiver::Transport::Pty};
    auto d = start(rx);
    connect(*d);
    showModePage(*d);
    struct Case {
        std::string text;
        bool valid;
    };
    // The status each action sets at once, read in the same turn of the loop.
    auto run = [&](auto setup, void (App::*action)()) {
        // Doing the setup, the action and the read in a single call keeps the loop from replacing
        // "Polling..." or "Sending..." with the outcome before it is read.
        return d->read<std::string>([&] {
            setup();
            (d->app.get()->*action)();
            return AppTestSeam::view(*d->app).cfgMsgStatus->text();
        });
    };
    std::size_t polls = 0;
    // The class is one byte in hexadecimal without prefix. "0a" and "0A" both give 0x0A, while
    // "100" would be 0x100 and does not fit a byte. The first two cases leave `polls` at 2, the
    // number of frames waited for afterwards.
    for (const Case& c : {Case{"0a", true}, Case{"0A", true}, Case{"0x0A", false}, Case{"100", false},
                          Case{"-1", false}, Case{"", false}}) {
        auto shown =
            run([&] { AppTestSeam::view(*d->app).cfgMsgClassInput->setText(c.text); }, &App::pollCfgMsg);
        EXPECT_EQ(shown, c.valid ? " [yellow]Polling...[-]" : " [red]Invalid Class ID[-]") << c.text;
        polls += c.valid;
    }
    ASSERT_TRUE(waitFramesOf(rx, 0x0601, 2, polls));
    for (const auto& f : framesOf(rx, 0x0601, 2)) EXPECT_EQ(f.payload, (Bytes{0xF0, 0x0A}));

    // Puts the class back to GGA. The loop above ended on an empty class, which the panel refuses,
    // so every period case would otherwise fail for the wrong reason.
    d->onLoop([&] { AppTestSeam::view(*d->app).cfgMsgClassInput->setText("00"); });
    std::vector<std::uint8_t> sent;
    for (const Case& c :
         {Case{"255", true}, Case{"256", false}, Case{"-1", false}, Case{"", false}, Case{"0", true}}) {
        auto shown =
            run([&] { AppTestSeam::view(*d->app).cfgMsgPeriodInput->setText(c.text); }, &App::sendCfgMsg);
        EXPECT_EQ(shown, c.valid ? " [yellow]Sending...[-]" : " [red]Invalid input[-]") << c.text;
        if (!c.valid) continue;
        // Unlike the class, the period is read as decimal: "255" becomes FF and is the largest
        // value accepted. `sent` ends as 255, 0, in the order in which the frames must arrive.
        sent.push_back(static_cast<std::uint8_t>(std::stoi(c.text)));
        // One frame at a time, so that their order is known.
        ASSERT_TRUE(waitFramesOf(rx, 0x0601, 4, sent.size()));
    }
    auto sets = framesOf(rx, 0x0601, 4);
    // Equal counts show that the three refused periods produced no frame. The check must also stop
    // the test here, because the loop below indexes `sets` by the size of `sent`.
    ASSERT_EQ(sets.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(sets[i].payload, (Bytes{0xF0, 0x00, sent[i], 0xFF}));
}

TEST_F(ModePageRunIntegration, PeriodFollowsOnlyRepliesForTheNamedMessage) {
    SimReceiver rx{SimReceiver::Transport::Pty};
    auto d = start(rx);
    connect(*d);
    showModePage(*d);
    // Another message's rate leaves Period alone.
    rx.send(sim::zodFrame(0x06, 0x01, {0xF0, 0x02, 7}));
    // Waiting for the event comes before looking at Period. Otherwise the field could still read
    // "1" simply because the reply had not been handled yet, and the check would prove nothing.
    ASSERT_TRUE(waitCfgMsgUpdate(*d, 0xF002, 7));
    EXPECT_EQ(field(*d, AppTestSeam::view(*d->app).cfgMsgPeriodInput), "1");
    // So does a late reply for the class the operator has since changed.
    d->onLoop([&] { AppTestSeam::view(*d->app).cfgMsgClassInput->setText("02"); });
    rx.send(sim::zodFrame(0x06, 0x01, {0xF0, 0x00, 9}));
    ASSERT_TRUE(waitCfgMsgUpdate(*d, 0xF000, 9));
    EXPECT_EQ(field(*d, AppTestSeam::view(*d->app).cfgMsgPeriodInput), "1");
    // The class now named is mirrored, and the mode page's box follows as well.
    rx.send(sim::zodFrame(0x06, 0x01, {0xF0, 0x02, 3}));
    ASSERT_TRUE(waitCfgMsgUpdate(*d, 0xF002, 3));
    EXPECT_EQ(field(*d, AppTestSeam::view(*d->app).cfgMsgPeriodInput), "3");
    // 0xF002 is GSA. A box knows only on and off, so the reported rate 3 appears as checked, while
    // Period shows the number itself.
    EXPECT_TRUE(boxes(*d, AppTestSeam::view(*d->app).nmeaCheckboxes).at("GSA"));
}

// Masks are typed and shown in degrees but travel as two single-precision radians, tracking first
// and navigation second. The test goes through a set, refused entries, values outside the usual
// range, a poll and a truncated reply.
TEST_F(ModePageRunIntegration, ElevationPanelSendsPollsAndShowsTheReceiversMasks) {
    SimReceiver rx{SimReceiver::Transport::Pty};
    auto d = start(rx);
    d->onLoop([&] { d->app->pollElevConfig(); });
    EXPECT_EQ(text(*d, AppTestSeam::view(*d->app).elevStatus), " [red]Not connected[-]");
    connect(*d);
    showModePage(*d);
    EXPECT_TRUE(d->waitText(" Elevation Mask ")) << d->text();

    d->onLoop([&] {
        AppTestSeam::view(*d->app).elevTrkInput->setText("10");
        AppTestSeam::view(*d->app).elevNaviInput->setText("5");
    });
    d->click(AppTestSeam::view(*d->app).elevSetBtn);
    ASSERT_TRUE(waitFramesOf(rx, 0x060B, 8, 1));
    // 10 degrees is 0.174533 rad, as a float 0x3E32B8C2, sent low byte first as C2 B8 32 3E. 5
    // degrees is exactly half of that, so only the exponent changes: C2 B8 B2 3D.
    EXPECT_EQ(whole(framesOf(rx, 0x060B, 8)[0]), (Bytes{0xF1, 0xD9, 0x06, 0x0B, 0x08, 0x00, 0xC2, 0xB8, 0x32,
                                                        0x3E, 0xC2, 0xB8, 0xB2, 0x3D, 0x6C, 0x5C}));
    EXPECT_TRUE(d->waitLog("Sending CFG-ELEV set trkMask=0.1745 naviMask=0.0873 rad"));
    EXPECT_TRUE(d->waitLog("Sent command CFG-ELEV Set"));

    // Not numbers, or not finite: refused, nothing queued.
    for (auto [trk, navi] : std::vector<std::pair<std::string, std::string>>{
             {"abc", "5"}, {"", "5"}, {"NaN", "5"}, {"5", "Inf"}}) {
        auto shown = d->read<std::string>([&] {
            AppTestSeam::view(*d->app).elevTrkInput->setText(trk);
            AppTestSeam::view(*d->app).elevNaviInput->setText(navi);
            d->app->sendElevConfig();
            return AppTestSeam::view(*d->app).elevStatus->text();
        });
        EXPECT_EQ(shown, " [red]Invalid value[-]") << trk << " " << navi;
    }
    // No range check: -5 goes out as its single-precision radians.
    d->onLoop([&] {
        AppTestSeam::view(*d->app).elevTrkInput->setText("-5");
        AppTestSeam::view(*d->app).elevNaviInput->setText("91");
    });
    d->click(AppTestSeam::view(*d->app).elevSetBtn);
    ASSERT_TRUE(waitFramesOf(rx, 0x060B, 8, 2));
    auto sets = framesOf(rx, 0x060B, 8);
    ASSERT_EQ(sets.size(), 2u) << "the refused entries sent nothing";
    // The product is taken in double and narrowed to float once at the end. The comparison is
    // exact, so rounding at another point in the calculation could change the last bit and fail
    // the test.
    Bytes want = f32Bytes(static_cast<float>(-5 * std::numbers::pi / 180));
    auto navi = f32Bytes(static_cast<float>(91 * std::numbers::pi / 180));
    want.insert(want.end(), navi.begin(), navi.end());
    EXPECT_EQ(sets[1].payload, want);

    // The receiver keeps the masks last set: the poll shows them.
    d->onLoop([&] {
        // Overwrites both fields first, so that -5.00 and 91.00 can come only from the receiver's
        // reply and not from what was typed before the last Set.
        AppTestSeam::view(*d->app).elevTrkInput->setText("0");
        AppTestSeam::view(*d->app).elevNaviInput->setText("0");
    });
    d->click(AppTestSeam::view(*d->app).elevPollBtn);
    EXPECT_TRUE(d->waitLog("Sending CFG-ELEV poll: F1 D9 06 0B 00 00 11 39"));
    // The reply carries radians: about -0.0873 is turned back into degrees and shown with two
    // decimals as -5.00. Both fields are read in one turn of the loop.
    EXPECT_TRUE(eventually([&] {
        return field(*d, AppTestSeam::view(*d->app).elevTrkInput) == "-5.00" &&
               field(*d, AppTestSeam::view(*d->app).elevNaviInput) == "91.00";
    }));
    EXPECT_TRUE(d->waitText("Config Loaded")) << d->text();
    EXPECT_TRUE(waitText(*d, AppTestSeam::view(*d->app).elevStatus, ""));

    // A reply too short for two masks changes nothing; the CFG-MSG reply after it shows it was read.
    rx.send(sim::zodFrame(0x06, 0x0B, Bytes(7, 0x11)));
    rx.send(sim::zodFrame(0x06, 0x01, {0xF0, 0x07, 1}));
    ASSERT_TRUE(waitCfgMsgUpdate(*d, 0xF007, 1));
    EXPECT_EQ(field(*d, AppTestSeam::view(*d->app).elevTrkInput), "-5.00");
    EXPECT_EQ(text(*d, AppTestSeam::view(*d->app).elevStatus), "");
}

// Walks the signal grid through its states: no grid before the first reply, a grid built from the
// reply, a grid hidden during a poll, and one rebuilt with every box on. Each Set is checked
// against the mask in its four payload bytes.
TEST_F(ModePageRunIntegration, SignalPanelShowsTheReportedMaskAndSetsTheCheckedSignals) {
    // Polls go unanswered; the test plays the receiver's replies itself.
    sim::Script script;
    // Without this the simulator would answer each poll by itself, and the states between a poll
    // and its reply could not be observed.
    script.silent = {0x060C};
    SimReceiver rx{SimReceiver::Transport::Pty, script};
    auto d = start(rx);
    connect(*d);
    showModePage(*d);

    d->click(AppTestSeam::view(*d->app).navSatSetBtn);
    EXPECT_EQ(text(*d, AppTestSeam::view(*d->app).navSatStatus), " [red]Error: Poll first[-]");

    d->click(AppTestSeam::view(*d->app).pollBtn);
    EXPECT_TRUE(d->waitLog("Sending CFG-NAVSAT poll: F1 D9 06 0C 00 00 12 3C"));
    EXPECT_EQ(text(*d, AppTestSeam::view(*d->app).navSatStatus), " [yellow]Polling...[-]");
    // The mask is little-endian, so these bytes are 0x00000001. Bit 0 is GPS_L1, the one box
    // expected to be on out of the 21 that the reply creates.
    rx.send(sim::zodFrame(0x06, 0x0C, {0x01, 0x00, 0x00, 0x00}));
    ASSERT_TRUE(eventually([&] {
        return d->read<std::size_t>([&] { return AppTestSeam::view(*d->app).navSatCheckboxes.size(); }) == 21;
    }));
    auto on = boxes(*d, AppTestSeam::view(*d->app).navSatCheckboxes);
    for (const auto& [key, checked] : on) EXPECT_EQ(checked, key == "GPS_L1") << key;
    EXPECT_EQ(
        d->read<std::size_t>([&] { return AppTestSeam::view(*d->app).navSatContainer->items().size(); }),
        14u);
    ASSERT_TRUE(d->waitText("Config Loaded"));
    // One copy of the screen serves all the row checks. A row holds up to four signals, so the six
    // of BeiDou and the five of QZSS continue on a second line: 4 + 2 + 6 + 4 + 5 makes the 21
    // boxes.
    const auto screen = d->text();
    for (auto row : {" GPS:     L1 X  L1C    L5    L2C", " GLONASS: G1    G2",
                     " BeiDou:  B1    B1C    B2    B2a", "          B3I    B5",
                     " Galileo: E1    E5a    E5b    E6", " QZSS:    L1    L1C    L2C    L5", "          L6"})
        EXPECT_NE(screen.find(row), std::string::npos) << row << "\n" << screen;

    d->click(AppTestSeam::view(*d->app).navSatSetBtn);
    ASSERT_TRUE(waitFramesOf(rx, 0x060C, 4, 1));
    EXPECT_EQ(whole(framesOf(rx, 0x060C, 4)[0]),
              (Bytes{0xF1, 0xD9, 0x06, 0x0C, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x17, 0xA0}));
    EXPECT_TRUE(d->waitLog("Sending CFG-NAVSAT with mask: 0x00000001"));
    EXPECT_TRUE(d->waitText("Configuration Sent"));

    // The operator turns QZSS L6 on; a poll then hides the grid, and a Set meanwhile still uses it.
    d->click(AppTestSeam::view(*d->app).navSatCheckboxes.at("QZSS_L6"));
    d->click(AppTestSeam::view(*d->app).pollBtn);
    EXPECT_TRUE(eventually([&] { return d->text().find(" QZSS:") == std::string::npos; })) << d->text();
    // Only the container is emptied by the poll. The boxes and their states outlive it, which is
    // what the Set below depends on.
    EXPECT_EQ(
        d->read<std::size_t>([&] { return AppTestSeam::view(*d->app).navSatContainer->items().size(); }), 0u);
    // Calls the action itself, with no reply to the poll yet. The payload 01 00 00 01 is bit 0 for
    // GPS L1 plus bit 24 for the QZSS L6 box clicked above.
    d->onLoop([&] { d->app->sendNavSatConfig(); });
    ASSERT_TRUE(waitFramesOf(rx, 0x060C, 4, 2));
    EXPECT_EQ(framesOf(rx, 0x060C, 4)[1].payload, (Bytes{0x01, 0x00, 0x00, 0x01}));

    // Every bit reported: all boxes on, and Set sends the table's bits only.
    rx.send(sim::zodFrame(0x06, 0x0C, {0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(eventually([&] {
        auto all = boxes(*d, AppTestSeam::view(*d->app).navSatCheckboxes);
        // The size is tested as well because all_of is true for an empty map, which would end the
        // wait before the grid has been filled.
        return all.size() == 21 && std::all_of(all.begin(), all.end(), [](auto& kv) { return kv.second; });
    }));
    d->click(AppTestSeam::view(*d->app).navSatSetBtn);
    ASSERT_TRUE(waitFramesOf(rx, 0x060C, 4, 3));
    std::uint32_t want = 0;
    // These are the 21 bits that have a box. Bits without one, such as 3, 6 and 7, were reported
    // as set but must go out as 0, so FF FF FF FF comes back as 37 E7 77 0F.
    for (int bit : {0, 1, 2, 4, 5, 8, 9, 10, 13, 14, 15, 16, 17, 18, 20, 21, 22, 24, 25, 26, 27})
        want |= 1u << bit;
    auto p = framesOf(rx, 0x060C, 4)[2].payload;
    EXPECT_EQ(p, (Bytes{static_cast<std::uint8_t>(want), static_cast<std::uint8_t>(want >> 8),
                        static_cast<std::uint8_t>(want >> 16), static_cast<std::uint8_t>(want >> 24)}));
}

TEST_F(ModePageRunIntegration, SignalPollWhileDisconnectedIsRefused) {
    SimReceiver rx{SimReceiver::Transport::Pty};
    auto d = start(rx);
    d->onLoop([&] { d->app->pollNavSatConfig(); });
    EXPECT_EQ(text(*d, AppTestSeam::view(*d->app).navSatStatus), " [red]Not connected[-]");
    EXPECT_TRUE(d->waitLog("Not connected, cannot poll NavSat config"));
    // queueUpdate returning true shows that the loop still takes work after the refused poll.
    EXPECT_TRUE(d->app->queueUpdate([] {})) << "the loop goes on";
}

// Set compares each box with the rate last reported for its message: on means 1 and off means 0.
// The three Sets show the cases in turn: nothing known sends all 21 frames, one difference sends
// 2, no difference sends the rate frame alone.
TEST_F(ModePageRunIntegration, SetSendsWhatDiffersFromTheReportedRates) {
    sim::Script script;
    script.rates = {{0xF000, 1}, {0xF005, 5}, {0xF84D, 1}};  // GGA 1, RMC 5, 1077 1
    // The first Set switches every message off. Because the simulator forgets that, the later poll
    // still reports GGA 1, RMC 5 and 1077 1, and the boxes have something to follow.
    script.rememberRates = false;                            // the first Set changes no reported rate
    SimReceiver rx{SimReceiver::Transport::Pty, script};
    auto d = start(rx);
    d->onLoop([&] { d->app->sendMsgConfig(); });
    EXPECT_EQ(text(*d, AppTestSeam::view(*d->app).msgStatusLabel), "Error: Not Connected");
    EXPECT_EQ(d->read<std::size_t>([&] { return AppTestSeam::sendQueue(*d->app).size(); }), 0u);
    connect(*d);
    showModePage(*d);

    // Nothing known of the receiver: the rate frame and all twenty messages, every box off.
    d->click(AppTestSeam::view(*d->app).msgSetBtn);
    // The rate frames and message settings among `all` (the link's own polls carry no payload).
    auto configsIn = [](const std::vector<sim::ReceivedFrame>& all) {
        std::vector<sim::ReceivedFrame> out;
        for (const auto& f : all) {
            // An empty 0x0644 is a poll of the rate and a two-byte 0x0601 is a poll of a message.
            // Counting either would upset the totals of 21, 2 and 1 expected below.
            if ((f.fullId() == 0x0644 && !f.payload.empty()) ||
                (f.fullId() == 0x0601 && f.payload.size() == 4))
                out.push_back(f);
        }
        return out;
    };
    auto configs = [&] { return configsIn(rx.frames()); };
    ASSERT_TRUE(rx.waitFrames([&](const auto& all) { return configsIn(all).size() >= 21; }, 5s));
    auto sent = configs();
    ASSERT_EQ(sent.size(), 21u);
    EXPECT_EQ(whole(sent[0]),
              (Bytes{0xF1, 0xD9, 0x06, 0x44, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
                     0x00, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x47, 0x13}));
    // GGA GSA GSV ZDA VTG RMC GST TXT, then 1005 1019 1020 1042 1044 1046 1077 1087 1097 1117 1127, NAV-PVT.
    const std::vector<std::uint16_t> order{0xF000, 0xF002, 0xF004, 0xF007, 0xF006, 0xF005, 0xF008,
                                           0xF020, 0xF805, 0xF813, 0xF814, 0xF82A, 0xF82C, 0xF82D,
                                           0xF84D, 0xF857, 0xF861, 0xF875, 0xF87F, 0x01C2};
    // sent[0] is the rate frame, so message i is at i + 1. Every box is off at this point, which
    // is why each expected payload carries rate 00.
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(sent[i + 1].payload, (Bytes{static_cast<std::uint8_t>(order[i] >> 8),
                                              static_cast<std::uint8_t>(order[i]), 0x00, 0xFF}))
            << i;
    }
    for (int i = 1; i <= 21; ++i) EXPECT_TRUE(d->waitLog(fmt::format("Sent command Set Msg {}/21", i))) << i;
    EXPECT_TRUE(d->waitText(" Sent 21 Configs")) << d->text();
    EXPECT_TRUE(waitText(*d, AppTestSeam::view(*d->app).msgStatusLabel, ""));

    // Poll: twenty polls, and the boxes follow the reported rates.
    d->onLoop([&] { d->app->pollMsgConfig(); });
    ASSERT_TRUE(waitFramesOf(rx, 0x0601, 2, 20));
    EXPECT_TRUE(d->waitLog("Sent command Poll Msg 20/20"));
    EXPECT_TRUE(d->waitText(" Polled Messages"));
    // NAV-PVT has no entry in the script, so its reported rate is 0. The boxes are read only after
    // this reply has been handled.
    ASSERT_TRUE(waitCfgMsgUpdate(*d, 0x01C2, 0));
    auto nmea = boxes(*d, AppTestSeam::view(*d->app).nmeaCheckboxes);
    auto rtcm = boxes(*d, AppTestSeam::view(*d->app).rtcmCheckboxes);
    for (const auto& [name, on] : nmea) EXPECT_EQ(on, name == "GGA" || name == "RMC") << name;
    for (const auto& [name, on] : rtcm) EXPECT_EQ(on, name == "1077") << name;

    // RMC reported at 5 under an on box: sent again at 1; the rest is skipped.
    const auto before = configs().size();
    d->click(AppTestSeam::view(*d->app).msgSetBtn);
    // The two frames are the rate frame and RMC. GGA and 1077 are on and reported at 1, the other
    // 17 are off and reported at 0, so 19 messages are skipped, the number in the status text
    // below.
    ASSERT_TRUE(rx.waitFrames([&](const auto& all) { return configsIn(all).size() >= before + 2; }, 5s));
    EXPECT_EQ(configs().back().payload, (Bytes{0xF0, 0x05, 0x01, 0xFF}));
    EXPECT_TRUE(
        waitText(*d, AppTestSeam::view(*d->app).msgStatusLabel, " Sent 2 Configs (19 unchanged, skipped)"));

    // Once the receiver reports RMC at 1, only the rate frame remains.
    rx.send(sim::zodFrame(0x06, 0x01, {0xF0, 0x05, 1}));
    ASSERT_TRUE(waitCfgMsgUpdate(*d, 0xF005, 1));
    const auto before2 = configs().size();
    d->click(AppTestSeam::view(*d->app).msgSetBtn);
    EXPECT_TRUE(
        waitText(*d, AppTestSeam::view(*d->app).msgStatusLabel, " Sent 1 Configs (20 unchanged, skipped)"));
    // Tests for equality rather than "at least": together with the status text, exactly one more
    // frame than before the click shows that none of the 20 skipped messages was sent.
    EXPECT_TRUE(rx.waitFrames([&](const auto& all) { return configsIn(all).size() == before2 + 1; }, 5s));
    EXPECT_EQ(configs().back().fullId(), 0x0644) << "only the rate frame";
}

TEST_F(ModePageRunIntegration, ModePresetsSetTheBoxesAndCustomShowsTheCommandFiles) {
    SimReceiver rx{SimReceiver::Transport::Pty};
    // The command file has to be in place before the application starts, so it is written by the
    // prepare step next to app.json.
    auto d = start(rx, pageOptions(), [] { std::ofstream("survey.cmd") << "# survey\n"; });
    showModePage(*d);
    auto listRow = [&] {
        return d->read<int>([&] {
            for (const auto& item : AppTestSeam::view(*d->app).modeLeftColumn->items()) {
                // The list is shown and hidden through its share of the column: 0 hides it, 1
                // shows it. The -1 for a list not found matches neither expectation, so a list
                // missing from the column fails the test.
                if (item.widget == AppTestSeam::view(*d->app).fileList) return item.proportion;
            }
            return -1;
        });
    };
    EXPECT_EQ(listRow(), 0) << "built with Custom selected, the list stays hidden";
    EXPECT_EQ(d->read<int>([&] { return AppTestSeam::view(*d->app).fileList->itemCount(); }), 0);
    auto select = [&](std::string_view mode) {
        d->onLoop([&] {
            const auto& opts = AppTestSeam::view(*d->app).modeDropDown->options();
            AppTestSeam::view(*d->app).modeDropDown->setCurrentOption(
                static_cast<int>(std::find(opts.begin(), opts.end(), mode) - opts.begin()));
        });
    };
    // Checked by hand before any preset is chosen. That it is still on after Rover and after Base
    // shows that presets leave the navigation boxes alone.
    d->onLoop([&] { AppTestSeam::view(*d->app).navCheckboxes.at("NAV-PVT")->setChecked(true); });

    select("Rover");
    auto nmea = boxes(*d, AppTestSeam::view(*d->app).nmeaCheckboxes);
    for (const auto& [name, on] : nmea)
        EXPECT_EQ(on, name == "GGA" || name == "GSA" || name == "GSV" || name == "RMC") << name;
    for (const auto& [name, on] : boxes(*d, AppTestSeam::view(*d->app).rtcmCheckboxes))
        EXPECT_FALSE(on) << name;
    EXPECT_TRUE(boxes(*d, AppTestSeam::view(*d->app).navCheckboxes).at("NAV-PVT"));
    EXPECT_EQ(listRow(), 0);

    select("Custom");
    EXPECT_EQ(boxes(*d, AppTestSeam::view(*d->app).nmeaCheckboxes), nmea) << "Custom changes no box";
    EXPECT_EQ(listRow(), 1);
    EXPECT_TRUE(d->waitText("survey.cmd")) << d->text();

    select("Base");
    for (const auto& [name, on] : boxes(*d, AppTestSeam::view(*d->app).nmeaCheckboxes))
        EXPECT_FALSE(on) << name;
    // Base is checked in both directions: these six must be on and each other RTCM box off, with
    // the NMEA boxes that Rover had turned on cleared again.
    const std::set<std::string> base{"1077", "1087", "1097", "1117", "1127", "1005"};
    for (const auto& [name, on] : boxes(*d, AppTestSeam::view(*d->app).rtcmCheckboxes))
        EXPECT_EQ(on, base.count(name) == 1) << name;
    EXPECT_TRUE(boxes(*d, AppTestSeam::view(*d->app).navCheckboxes).at("NAV-PVT"));
    EXPECT_EQ(listRow(), 0);
    EXPECT_EQ(d->text().find("survey.cmd"), std::string::npos);
    EXPECT_EQ(rx.frames().size(), 0u) << "a preset sends nothing";
}

TEST_F(ModePageRunIntegration, BackSavesTheConfigurationOnlyWhileConnected) {
    SimReceiver rx{SimReceiver::Transport::Pty};
    auto d = start(rx);
    auto backButton = [&] {
        // The only button of the Back row: the first focusable control of the page.
        return d->read<std::shared_ptr<termui::Box>>([&] { return d->app->widgetApp().focus(); });
    };
    // Disconnected: the page changes, nothing is queued.
    d->onLoop([&] {
        AppTestSeam::view(*d->app).pages->switchToPage("gnss_mode_config");
        // With the focus cleared, the focusNext below starts from the beginning of the page and
        // lands on its first control. Focus left on some other widget would make `back` a
        // different control.
        d->app->widgetApp().setFocus(nullptr);
    });
    d->onLoop([&] { d->app->widgetApp().focusNext(); });
    auto back = backButton();
    ASSERT_TRUE(back);
    d->click(back);
    EXPECT_TRUE(eventually([&] {
        return d->read<std::string>([&] { return AppTestSeam::view(*d->app).pages->frontPage(); }) == "main";
    }));
    EXPECT_EQ(d->read<std::size_t>([&] { return AppTestSeam::sendQueue(*d->app).size(); }), 0u);

    connect(*d);
    showModePage(*d);
    // Uses the same button object as before, found while disconnected. Only the state of the link
    // differs between the two clicks, and with it whether a save goes out.
    d->click(back);
    ASSERT_TRUE(waitFramesOf(rx, 0x0609, 8, 1));
    EXPECT_EQ(whole(framesOf(rx, 0x0609, 8)[0]), (Bytes{0xF1, 0xD9, 0x06, 0x09, 0x08, 0x00, 0x00, 0x00, 0x00,
                                                        0x00, 0x07, 0x00, 0x00, 0x00, 0x1E, 0x17}));
    EXPECT_TRUE(d->waitLog("Sent command CFG-SAVE"));
    EXPECT_EQ(d->read<std::string>([&] { return AppTestSeam::view(*d->app).pages->frontPage(); }), "main");
    // This wait is meant to run out: it gives a second CFG-SAVE 200 ms to arrive and passes when
    // none does.
    EXPECT_FALSE(rx.waitFrames(
        [](const auto& f) {
            std::size_t n = 0;
            for (const auto& x : f) n += x.fullId() == 0x0609;
            return n > 1;
        },
        200ms))
        << "exactly one CFG-SAVE";
}

TEST_F(ModePageRunIntegration, AReceiverThatReadsNothingTimesOutEveryPanel) {
    // A pseudo-terminal whose far end nobody reads; the send queue is filled until it takes no more.
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    AppOptions o = pageOptions();
    o.settingOfferTimeout = 300ms;
    // Applies to each message. Even when all 21 frames of a Set wait the full time, that is 21 ×
    // 20 ms = 420 ms, well within the 5 s allowed for the status to appear.
    o.msgOfferTimeout = 20ms;
    auto d = std::make_unique<RunDriver>(o, [&] { std::ofstream("app.json") << deviceJson(name, 115200); });
    connect(*d);
    showModePage(*d);
    // A full queue alone does not show that the writer is stuck: on a busy machine it may only not
    // have run for 200 ms, and would then make room for the commands below. It is stuck once the
    // queue stays full and it writes nothing more for a second.
    for (std::int64_t written = -1;;) {
        while (AppTestSeam::sendQueue(*d->app).send(
            WriteRequest{std::vector<std::uint8_t>(4096, 0x55), 0ms, "filler", false}, 200ms)) {
        }
        std::this_thread::sleep_for(1s);
        const std::int64_t now = d->app->sentBytes();
        // Both conditions are needed. An unchanged byte count with room left would let the
        // commands below be queued, and a full queue with a moving count would soon make room for
        // them.
        if (now == written &&
            AppTestSeam::sendQueue(*d->app).size() == AppTestSeam::sendQueue(*d->app).capacity())
            break;
        written = now;
    }

    // All three actions start in one turn of the loop, so their waits for the full queue overlap.
    // None may hold up the loop, or the statuses below could not be read in time.
    d->onLoop([&] {
        AppTestSeam::view(*d->app).elevTrkInput->setText("1");
        AppTestSeam::view(*d->app).elevNaviInput->setText("1");
        d->app->sendElevConfig();
        d->app->sendCfgMsg();
        d->app->sendMsgConfig();
    });
    EXPECT_TRUE(waitText(*d, AppTestSeam::view(*d->app).elevStatus, " [red]Error: Send timeout[-]"));
    EXPECT_TRUE(waitText(*d, AppTestSeam::view(*d->app).cfgMsgStatus, " [red]Error: Send timeout[-]"));
    // Sent and dropped add up to the 21 frames of a full Set: nothing was reported by the
    // receiver, so no message is skipped as unchanged.
    EXPECT_TRUE(waitText(*d, AppTestSeam::view(*d->app).msgStatusLabel, " Sent 0 Configs, 21 dropped"));
    EXPECT_TRUE(d->waitText("Sent 0 Configs, 21 dropped")) << d->text();
    for (auto& status : {AppTestSeam::view(*d->app).elevStatus, AppTestSeam::view(*d->app).cfgMsgStatus,
                         AppTestSeam::view(*d->app).msgStatusLabel})
        EXPECT_TRUE(waitText(*d, status, "")) << "cleared later";

    // Leaving the page while connected tries to save. With the queue still full the command is
    // dropped and logged, and leaving does not wait for the receiver.
    d->onLoop([&] { d->app->leaveModePage(); });
    EXPECT_TRUE(d->waitLog("CFG-SAVE dropped: send queue full"));
    d->press(Key::F1);
    EXPECT_TRUE(d->waitText("Connection: disconnected", 10s)) << d->text();
    // The application is destroyed before the descriptors are closed, so its link still has a
    // valid device while it shuts down.
    d.reset();
    ::close(master);
    ::close(slave);
}

}  // namespace
}  // namespace korvane::tui
