// The configuration controls' operations with real files: the command-file list, the file lookup,
// applyMode's failures and queued items, applyRate's batch. The link is stood in for by a stream that
// nobody drains, so the send queue shows exactly what an action queued.
#include <sys/stat.h>

#include <fstream>

#include "internal/base/format.h"
#include "internal/termui/tags.h"
#include "internal/tui/tui_run_test_support.h"
#include "internal/tui/tui_test_seam.h"

namespace korvane::tui {
namespace {

using namespace runtest;

// A link that takes every write and never answers.
class QuietStream : public serialx::Stream {
  public:
    // Success with zero bytes: no receiver answer ever arrives through this link.
    base::Result<std::size_t> read(std::span<std::uint8_t>) override { return std::size_t{0}; }
    // Reports the whole span as taken, so a caller sees neither an error nor a short write.
    base::Result<std::size_t> write(std::span<const std::uint8_t> d) override { return d.size(); }
    base::Status close() override { return {}; }
};

// Writes a file, by default with one complete frame: over 06 09 00 00 the plain sum is 0F and the
// sum of the running sums 06+0F+0F+0F is 33, the two closing bytes. Paths are relative, so the
// files land in the working directory of the moment.
void touch(const fs::path& p, std::string_view text = "!HEX F1 D9 06 09 00 00 0F 33\n") {
    // A bare name such as "here.cmd" has an empty parent path, which create_directories would
    // reject with an exception.
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // App looks for it.
    std::ofstream(p, std::ios::binary) << text;
}

// "Connects" the App to the quiet stream, as the link does, without starting its loops.
void fakeLink(RunDriver& d) {
    // The link is set before the controls are enabled, so an action pressed afterwards finds both
    // in place.
    AppTestSeam::setLinkUp(*d.app, std::make_shared<QuietStream>());
    d.onLoop([&] { d.app->setControlsState(true); });
}

// One button stands for the whole set that setControlsState switches.
bool controlsEnabled(RunDriver& d) {
    return !d.read<bool>([&] { return AppTestSeam::view(*d.app).simpleCmdSetBtn->isDisabled(); });
}

bool configuring(RunDriver& d) { return AppTestSeam::commandNow(*d.app).isConfiguring; }

// Returns the main text of each list row as stored, that is, with tags still escaped. The whole
// walk sits in one read, so count and texts belong to the same state.
std::vector<std::string> listItems(RunDriver& d) {
    return d.read<std::vector<std::string>>([&] {
        std::vector<std::string> out;
        for (int i = 0; i < AppTestSeam::view(*d.app).fileList->itemCount(); ++i)
            out.push_back(AppTestSeam::view(*d.app).fileList->itemText(i).first);
        return out;
    });
}

// Names are sorted inside a directory, while the directories keep the order given. A name seen in
// an earlier directory is dropped later.
TEST(CmdFilesTest, GatherTakesCmdFilesOfEachDirectoryInOrderOnce) {
    RunDriver d({}, [] {
        // a.CMD and b.cmd each exist in two directories to provoke the duplicate rule; .cmd is a
        // name that is nothing but the extension.
        for (auto f : {"conf/b.cmd", "conf/a.CMD", "conf/config_base.cmd", "conf/notes.txt", "a.CMD", "z.cmd",
                       ".cmd", "docs/b.cmd", "docs/c.cmd"})
            touch(f);
        fs::create_directories("conf/sub.cmd");        // a directory is no command file
        // The target is relative to the link's own directory, so this points at docs/c.cmd.
        fs::create_symlink("c.cmd", "docs/link.cmd");  // a link is listed as an entry
    });
    // conf gives a.CMD, b.cmd and config_base.cmd; "." adds .cmd and z.cmd, its a.CMD being taken;
    // docs adds c.cmd and link.cmd, its b.cmd being taken.
    EXPECT_EQ(gatherCmdFiles({"conf", ".", "docs"}),
              (std::vector<std::string>{"a.CMD", "b.cmd", "config_base.cmd", ".cmd", "z.cmd", "c.cmd",
                                        "link.cmd"}));
    // A missing directory adds nothing and is no error. Without conf in the list, b.cmd now comes
    // from docs.
    EXPECT_EQ(gatherCmdFiles({"missing", "docs"}), (std::vector<std::string>{"b.cmd", "c.cmd", "link.cmd"}));
    // The same gathering as shown to the user, less config_base.cmd, which has its own mode.
    d.onLoop([&] { d.app->refreshFileList(); });
    EXPECT_EQ(listItems(d),
              (std::vector<std::string>{"a.CMD", "b.cmd", ".cmd", "z.cmd", "c.cmd", "link.cmd"}));
}

// An empty list and the placeholder row differ: when only predefined files exist the list stays
// empty, and the placeholder appears only when no command file was found. CONFIG_ROVER.CMD shows
// that the predefined names match in either letter case.
TEST(CmdFilesTest, RefreshFileListCases) {
    const struct {
        const char* name;
        std::vector<std::string> files;
        bool confIsAFile;  // "conf" exists but cannot be listed
        std::vector<std::string> want;
    } cases[] = {
        {"only the two predefined files", {"conf/config_base.cmd", "docs/CONFIG_ROVER.CMD"}, false, {}},
        {"nothing at all", {}, false, {"No .cmd files found"}},
        {"an unreadable directory is passed over", {"docs/x.cmd"}, true, {"x.cmd"}},
        {"a name shown with its brackets", {"[red]x.cmd"}, false, {termui::escapeTags("[red]x.cmd")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunDriver d({}, [&] {
            for (const auto& f : c.files) touch(f);
            // A regular file named conf makes listing that directory fail, and docs must still be
            // read.
            if (c.confIsAFile) touch("conf", "not a directory");
        });
        d.onLoop([&] { d.app->refreshFileList(); });
        EXPECT_EQ(listItems(d), c.want);
    }
}

TEST(CmdFilesTest, ATaggedFileNameShowsAsWritten) {
    RunDriver d({}, [] { touch("[red]x.cmd"); });
    d.onLoop([&] { d.app->refreshFileList(); });
    auto shown = d.read<std::string>([&] {
        // The list is drawn on a small screen of its own, because only drawing shows whether
        // "[red]" is printed or consumed as a colour tag.
        termui::Screen s(30, 4);
        (void)s.init("UTF-8");
        AppTestSeam::view(*d.app).fileList->setRect({0, 0, 30, 4});
        AppTestSeam::view(*d.app).fileList->draw(s);
        return s.text();
    });
    // The bar before the name ties the match to the start of a row inside the border.
    EXPECT_NE(shown.find("│[red]x.cmd"), std::string::npos) << shown;
}

// The first regular file wins. dir.cmd is a directory in conf and in the working directory, so
// both are passed over and docs/dir.cmd is found. "sub/../dup.cmd" resolves although no sub
// exists, so the path is not handed to the file system as written.
TEST(CmdFilesTest, ResolveLooksInConfThenHereThenDocs) {
    RunDriver d({}, [] {
        touch("conf/dup.cmd");
        touch("docs/dup.cmd");
        touch("docs/only_docs.cmd");
        touch("here.cmd");
        fs::create_directories("conf/dir.cmd");
        touch("dir.cmd/inner");  // a directory in the working directory too
        touch("docs/dir.cmd");
    });
    const struct {
        std::string name;
        std::string want;  // empty: not found
    } cases[] = {
        {"dup.cmd", "conf/dup.cmd"},
        {"only_docs.cmd", "docs/only_docs.cmd"},
        {"here.cmd", "here.cmd"},
        {"./here.cmd", "here.cmd"},
        {"dir.cmd", "docs/dir.cmd"},
        {"sub/../dup.cmd", "conf/dup.cmd"},
        {"", ""},
        {"absent.cmd", ""},
    };
    for (const auto& c : cases) {
        auto got = resolvePredefinedCmd(c.name);
        if (c.want.empty()) {
            ASSERT_FALSE(got) << c.name;
            // The message repeats the name as it was asked for, even when it is empty.
            EXPECT_EQ(got.error().message(),
                      fmt::format("config file {} not found in conf/, current dir, or docs/", c.name));
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message();
            EXPECT_EQ(*got, c.want) << c.name;
        }
    }
}

// Four lines give three frames: the # line is skipped, and hex without !HEX, grouped by
// underscores, counts as a frame.
TEST(ApplyModeTest, QueuesEachFrameLabelledAndPaced) {
    AppOptions o;
    o.modeFrameDelay = 100ms;
    RunDriver d(o, [] {
        touch(
            "conf/config_base.cmd",
            "!HEX F1 D9 06 09 00 00 0F 33\n# two more\nF1D9_0644_0000_4AE4\n!HEX F1 D9 05 01 00 00 06 1F\n");
    });
    fakeLink(d);
    d.onLoop([&] { d.app->applyMode("Base"); });
    // Draining must wait for this status; an earlier look could find only part of the frames
    // queued.
    ASSERT_TRUE(d.waitStatus("[green]Active: Base Mode (Queued)[-]")) << d.status();
    std::vector<WriteRequest> q;
    while (auto r = AppTestSeam::sendQueue(*d.app).tryReceive()) q.push_back(std::move(*r));
    ASSERT_EQ(q.size(), 3u);
    const std::string ids[] = {"1/3", "2/3", "3/3"};
    // Each delay spaces a frame from its successor, so the last one has none.
    const std::chrono::milliseconds delays[] = {100ms, 100ms, 0ms};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(q[i].ID, ids[i]);
        EXPECT_EQ(q[i].Delay, delays[i]);
        EXPECT_TRUE(q[i].IsCommand);
    }
    // The second frame comes from the underscore line, now as plain bytes.
    EXPECT_EQ(base::hexSpaced(q[1].Data), "F1 D9 06 44 00 00 4A E4");
    EXPECT_EQ(AppTestSeam::commandNow(*d.app).totalCmds, 3);
    EXPECT_TRUE(eventually([&] { return !configuring(d) && controlsEnabled(d); }));
}

TEST(ApplyModeTest, FailuresShowTheirTextAndLeaveNothingQueued) {
    // 2 << 20 is 2,097,152 bytes of one # line. Were the size not checked first, the error would
    // be about a file without commands instead.
    const std::string big(2 << 20, '#');
    const struct {
        const char* name;
        std::string mode;
        std::function<void()> prepare;
        bool connected;
        std::string status;  // expected status text ("" when unchanged)
        std::string log;     // a log line expected, or empty
    } cases[] = {
        {"custom with an empty list", "Custom", [] {}, true,
         "[red]Error: No file selected for Custom mode[-]", ""},
        {"missing file", "Rover", [] {}, true, "[red]Error: File not found: config_rover.cmd[-]",
         "Error finding config file: config file config_rover.cmd not found in conf/, current dir, or docs/"},
        {"no commands", "Base", [] { touch("conf/config_base.cmd", "# nothing\n"); }, true, "",
         "Error loading commands: command file contains no commands"},
        {"symbolic link", "Base",
         [] {
             // The target is a valid command file, so the link itself is the only reason to
             // refuse.
             touch("real.cmd");
             fs::create_directories("conf");
             fs::create_symlink("../real.cmd", "conf/config_base.cmd");
         },
         true, "", "Error loading commands: command file must be a regular file"},
        {"2 MiB file", "Base", [&] { touch("conf/config_base.cmd", big); }, true, "",
         "Error loading commands: command file exceeds 1 MiB"},
        {"not connected", "Base", [] { touch("conf/config_base.cmd"); }, false,
         "[red]Error: Not Connected[-]", "Error: Serial port not connected!"},
        {"custom with only the placeholder", "Custom", [] {}, true,
         "[red]Error: File not found: No .cmd files found[-]",
         "Error finding config file: config file No .cmd files found not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunDriver d({}, c.prepare);
        if (c.connected) fakeLink(d);
        // Only this case fills the list, which then holds just the placeholder row. applyMode
        // takes that text as a file name, and the lookup fails; in the first case the list has no
        // row to take.
        if (std::string_view(c.name) == "custom with only the placeholder") {
            d.onLoop([&] { d.app->refreshFileList(); });
        }
        d.onLoop([&] { d.app->applyMode(c.mode); });
        if (!c.log.empty()) {
            EXPECT_TRUE(d.waitLog(c.log)) << c.log;
        }
        // The end of the run is awaited before the queue is checked, since an empty queue earlier
        // would prove nothing.
        EXPECT_TRUE(eventually([&] { return !configuring(d); }));
        EXPECT_TRUE(d.waitStatus(c.status)) << d.status();
        EXPECT_EQ(AppTestSeam::sendQueue(*d.app).size(), 0u);
        // The controls come back only while the link is up.
        EXPECT_TRUE(eventually([&] { return controlsEnabled(d) == c.connected; }));
    }
}

TEST(ApplyModeTest, ASecondStartOnlyChangesTheStatus) {
    RunDriver d({}, [] { touch("conf/config_base.cmd"); });
    fakeLink(d);
    // Set by hand to look like a run in progress; nothing will clear it during the test.
    AppTestSeam::setConfiguring(*d.app, true);
    for (auto start : std::vector<std::function<void()>>{[&] { d.app->applyMode("Base"); },
                                                         [&] { d.app->applyRate(5); }}) {
        // Cleared in each round, so that applyRate cannot pass on the text left by applyMode.
        d.onLoop([&] { AppTestSeam::view(*d.app).statusBar->setText(""); });
        d.onLoop(start);
        EXPECT_EQ(d.status(), "[yellow]Already configuring... please wait.[-]");
        // A refused start must leave the controls and the flag alone, because they belong to the
        // run in progress.
        EXPECT_TRUE(controlsEnabled(d));
        EXPECT_TRUE(configuring(d));
        EXPECT_EQ(AppTestSeam::sendQueue(*d.app).size(), 0u);
    }
    // -1 means that the line is nowhere in the log: the refusal came before any loading.
    EXPECT_EQ(d.logIndex("Loading commands"), -1);
}

TEST(ApplyRateTest, APendingBatchRefusesItAndTheRefusalIsPublished) {
    AppOptions o;
    o.batchMinWait = 200ms;
    RunDriver d(o);
    fakeLink(d);
    // One answer is expected and none can come, so this batch stays pending until its time-out.
    ASSERT_TRUE(d.app->startBridgeBatchTracking("msg_bulk_set", 1, 1s));
    d.onLoop([&] { d.app->applyRate(5); });
    // Other events may come first, so the search goes by type and action; value() with a default
    // tolerates events without an action.
    ASSERT_TRUE(eventually([&] {
        for (auto& e : d.events()) {
            if (e.type == "command.error" && e.payload.value("action", "") == "apply_rate") {
                EXPECT_EQ(e.payload.value("error", ""), "receiver command msg_bulk_set is still pending");
                return true;
            }
        }
        return false;
    }));
    EXPECT_TRUE(eventually([&] { return !configuring(d) && controlsEnabled(d); }));
    EXPECT_EQ(AppTestSeam::sendQueue(*d.app).size(), 0u);

    // Once that batch has timed out, the rate goes through.
    ASSERT_TRUE(d.waitEvent("command.error"));
    // An empty batchAction marks the batch as closed; applyRate would be refused before that.
    ASSERT_TRUE(eventually([&] { return AppTestSeam::commandNow(*d.app).batchAction.empty(); }));
    d.onLoop([&] { d.app->applyRate(10); });
    ASSERT_TRUE(eventually([&] { return AppTestSeam::sendQueue(*d.app).size() == 1; }));
    auto r = AppTestSeam::sendQueue(*d.app).tryReceive();
    EXPECT_EQ(r->ID, "Rate 10Hz");
    // Sixteen bytes print as 16 * 3 - 1 = 47 characters, which leaves the remainder out of the
    // comparison. 0A is the requested 10 Hz.
    EXPECT_EQ(base::hexSpaced(r->Data).substr(0, 47), "F1 D9 06 44 10 00 00 00 01 00 0A 00 00 00 64 00");
}

TEST(ApplyRateTest, NotConnectedLogsAndSendsNothing) {
    RunDriver d;
    d.onLoop([&] { d.app->applyRate(5); });
    EXPECT_TRUE(d.waitLog("Error: Not connected"));
    EXPECT_TRUE(eventually([&] { return !configuring(d); }));
    // The end of the run must not enable controls that had no link to begin with.
    EXPECT_FALSE(controlsEnabled(d));
    EXPECT_EQ(AppTestSeam::sendQueue(*d.app).size(), 0u);
}

// Both actions wait controlOfferTimeout for room, then log their own message and drop the frame.
TEST(ControlQueueTest, SingleFramesGiveUpOnAFullQueueAfterTheirWait) {
    const struct {
        const char* name;
        std::function<void(App&)> press;
        const char* log;
    } cases[] = {
        {"factory set", [](App& a) { a.sendSimpleCmd(); }, "Simple cmd timeout: Factory Set"},
        {"rate", [](App& a) { a.applyRate(5); }, "Error: Queue full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppOptions o;
        o.controlOfferTimeout = 100ms;
        RunDriver d(o);
        fakeLink(d);
        // Fills the queue until it refuses; with no sender loop running, it stays full.
        while (AppTestSeam::sendQueue(*d.app).trySend(WriteRequest{{0x00}, 0ms, "filler", false})) {
        }
        d.onLoop([&] { c.press(*d.app); });
        EXPECT_TRUE(d.waitLog(c.log));
        // Still exactly full: the new frame did not enter.
        EXPECT_EQ(AppTestSeam::sendQueue(*d.app).size(), kSendQueueCapacity);
        EXPECT_TRUE(eventually([&] { return !configuring(d) && controlsEnabled(d); }));
    }
}

TEST(LayoutTest, ThePppPanelJoinsTheLeftColumnWhenTheProgramWasFound) {
    for (bool found : {false, true}) {
        SCOPED_TRACE(found);
        RunDriver d({}, [&] {
            // An empty file is enough to be found, but it must exist before the App builds its
            // layout.
            if (found) touch("bin/rtkppp", "");
        });
        const auto& items = AppTestSeam::view(*d.app).leftFlex->items();
        ASSERT_EQ(items.size(), found ? 4u : 3u);
        if (!found) continue;
        EXPECT_EQ(items.back().fixedSize, 5);
        EXPECT_NE(d.text().find("PPP"), std::string::npos);
        fakeLink(d);
        // A link enables the toggle, while the plot button stays disabled.
        EXPECT_FALSE(d.read<bool>([&] { return AppTestSeam::view(*d.app).pppToggleBtn->isDisabled(); }));
        EXPECT_TRUE(d.read<bool>([&] { return AppTestSeam::view(*d.app).pppPlotBtn->isDisabled(); }));
    }
}

TEST(PagesTest, ConfigAndNtripClientLeadToTheirPagesAndBack) {
    RunDriver d;
    fakeLink(d);
    d.click(AppTestSeam::view(*d.app).gnssConfigBtn);
    EXPECT_TRUE(d.waitText("GNSS Mode Configuration")) << d.text();
    EXPECT_TRUE(d.read<bool>([&] { return AppTestSeam::view(*d.app).pages->isVisible("gnss_mode_config"); }));
    // "q" typed into a text field is text; Esc would still quit.
    d.click(AppTestSeam::view(*d.app).cfgMsgClassInput);
    d.type(U'q');
    EXPECT_TRUE(d.running());
    // The field starts with "00", and the key is appended to it.
    EXPECT_EQ(d.read<std::string>([&] { return AppTestSeam::view(*d.app).cfgMsgClassInput->text(); }), "00q");
    // Clearing the focus makes Tab start at the page's first control instead of continuing from
    // the text field.
    d.onLoop([&] { d.app->widgetApp().setFocus(nullptr); });
    d.press(Key::Tab);  // the first control, "< Back"
    d.press(Key::Enter);
    EXPECT_TRUE(d.read<bool>([&] { return AppTestSeam::view(*d.app).pages->isVisible("main"); }));
    d.click(AppTestSeam::view(*d.app).baseBtn);
    EXPECT_TRUE(d.waitText("NTRIP Configuration")) << d.text();
    d.click(AppTestSeam::view(*d.app).ntripBackBtn);
    EXPECT_TRUE(d.read<bool>([&] { return AppTestSeam::view(*d.app).pages->isVisible("main"); }));
}

TEST(LockOrderDeathTest, WaitingForTheLoopWhileHoldingTheMainLockIsCaught) {
#if defined(NDEBUG) && !defined(KORVANE_LOCK_CHECKS)
    GTEST_SKIP() << "the check is compiled into debug builds and the sanitizer trees only";
#else
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The threadsafe style runs the statement in a freshly started process, which suits a program
    // with threads. The driver is built inside the statement, so its loop belongs to the process
    // that is to die.
    EXPECT_DEATH(
        {
            RunDriver d;
            std::lock_guard lock(AppTestSeam::mu(*d.app));
            d.app->queueUpdate([] {});
        },
        "holding the main lock");
#endif
}

}  // namespace
}  // namespace korvane::tui
