/*
 * Tests how the worker starts, watches its UI parent and stops, at two levels. The
 * UIParentWatchTest cases call the watch inside this process with millisecond timings and read
 * back the run log. The CoreWorkerIntegrationTest cases start the real program in a temporary
 * directory, wait for a line in run.log, send a signal or let the parent exit, and then look at
 * the exit code and the files left behind. Child processes are tracked in started_ and reapedPids
 * so that clean-up kills only those not yet collected.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/logger/logger.h"
#include "pkg/coreworker/ui_parent_watch.h"
#include "tests/support/worker_harness.h"

namespace korvane::coreworker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::readFile;

// mkdtemp writes the final name into the string's own buffer, so tmpl must be a non-const string.
fs::path makeTempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvane-worker-XXXXXX").string();
    return ::mkdtemp(tmpl.data());
}

// Unit tests of the watch, with the run log in a fresh directory.
class UIParentWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = makeTempDir();
        ASSERT_TRUE(logger::Init(dir_.string()));
    }
    void TearDown() override {
        ::unsetenv(kUIParentPidEnv);
        // The log is closed before its directory is deleted. The error_code form of remove_all
        // keeps a failed deletion from throwing out of TearDown.
        logger::Close();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The run log's lines without their time stamps.
    std::vector<std::string> runLogLines() {
        logger::Close();
        std::vector<std::string> out;
        std::istringstream in(readFile(dir_ / "run.log"));
        for (std::string line; std::getline(in, line);) {
            // Only lines that begin with "[" count, which leaves out banners such as "=== Run Log
            // Ended". The text starts two characters after the "]": "[t] abc" gives "abc".
            if (line.starts_with("[")) out.push_back(line.substr(line.find("] ") + 2));
        }
        EXPECT_TRUE(logger::Init(dir_.string()));
        return out;
    }
    fs::path dir_;
};

// The watch runs on this thread and returns once it has called the exit callback. An Undetermined
// answer must not count as an exit, so it takes the third poll to start the grace.
TEST_F(UIParentWatchTest, ParentGoneIsLoggedAndStopsAfterTheGrace) {
    std::atomic<int> polls{0};
    const uiParentState answers[] = {uiParentState::Alive, uiParentState::Undetermined,
                                     uiParentState::Exited};
    std::atomic<int> exits{0};
    auto stop = base::withCancel(base::background());
    auto start = std::chrono::steady_clock::now();
    watchUIParent(
        4242, 2ms, 30ms, [&] { return answers[std::min(polls++, 2)]; }, [&] { ++exits; }, stop.ctx);
    // Three ticks of 2 ms and a grace of 30 ms make 36 ms at the least.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 36ms);  // three ticks, then the grace
    EXPECT_EQ(polls.load(), 3);
    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(runLogLines(),
              (std::vector<std::string>{"UI parent process 4242 exited; stopping daemon in 30ms"}));
}

TEST_F(UIParentWatchTest, StopEndsTheWatchWithoutTheExitCallback) {
    // Stops the watch once while the parent is alive and once after it was reported gone. The 10 s
    // grace is far longer than the test needs, so the callback can stay unset only if the stop
    // cuts the wait short.
    for (bool duringGrace : {false, true}) {
        auto stop = base::withCancel(base::background());
        std::atomic<bool> exited{false}, asked{false};
        std::thread watch([&] {
            watchUIParent(
                7, 1ms, 10s,
                [&] {
                    asked = true;
                    return duringGrace ? uiParentState::Exited : uiParentState::Alive;
                },
                [&] { exited = true; }, stop.ctx);
        });
        while (!asked) std::this_thread::sleep_for(1ms);
        stop.cancel();
        watch.join();
        EXPECT_FALSE(exited.load()) << duringGrace;
    }
}

TEST_F(UIParentWatchTest, InvalidOrForeignParentIdsAreLoggedRemovedAndNotWatched) {
    struct Case {
        std::string value;
        std::string line;  // "" for no line
    };
    // This process is a live one, so only the check for the direct parent can turn it down.
    const std::string notParent = std::to_string(::getpid());  // alive, but not our parent
    const Case cases[] = {
        {"abc", "Ignoring invalid KORVANE_UI_PARENT_PID value \"abc\""},
        {"0", "Ignoring invalid KORVANE_UI_PARENT_PID value \"0\""},
        {" -5 ", "Ignoring invalid KORVANE_UI_PARENT_PID value \"-5\""},
        {notParent,
         "Ignoring KORVANE_UI_PARENT_PID=" + notParent + " because the process is not the direct UI child"},
        {"   ", ""},
    };
    for (const auto& c : cases) {
        ::setenv(kUIParentPidEnv, c.value.c_str(), 1);
        bool called = false;
        // The timings are 1 ms each, so a watch started by mistake would have time to call back
        // during the 5 ms sleep. stop is called twice because a repeated call must do no harm.
        auto stop = startUIParentWatch([&] { called = true; }, WatchTiming{1ms, 1ms});
        std::this_thread::sleep_for(5ms);
        stop();
        stop();
        // The variable must be gone exactly when a line is expected: the blank value is neither
        // logged nor removed.
        EXPECT_FALSE(called) << c.value;
        // A blank value is left alone; any other value is removed once read.
        EXPECT_EQ(std::getenv(kUIParentPidEnv) == nullptr, c.line != "") << c.value;
        auto lines = runLogLines();
        EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line})
            << c.value;
        logger::Close();
        // Each case starts with a new log file, so the lines of one case cannot be counted in the
        // next.
        fs::remove(dir_ / "run.log");
        ASSERT_TRUE(logger::Init(dir_.string()));
    }
}

// A valid id is also removed from the environment once read. While the parent lives, the watch
// neither logs nor calls back, though 20 ms leaves room for many 1 ms ticks.
TEST_F(UIParentWatchTest, OurRealParentIsWatchedUntilStopped) {
    ::setenv(kUIParentPidEnv, std::to_string(::getppid()).c_str(), 1);
    bool called = false;
    auto stop = startUIParentWatch([&] { called = true; }, WatchTiming{1ms, 1ms});
    EXPECT_EQ(std::getenv(kUIParentPidEnv), nullptr);
    std::this_thread::sleep_for(20ms);
    stop();
    stop();
    EXPECT_FALSE(called);
    EXPECT_TRUE(runLogLines().empty());
}

// ---- The real worker, started as a child process. ----

const std::string kToken = "0123456789abcdef0123456789abcdef-test-token";

using testsupport::spawnKorvane;

// Pids this test process has reaped. The kernel may hand such a number to any new process at once
// (pid_max is often 32768), so a clean-up must never signal it again.
std::set<pid_t>& reapedPids() {
    // A function-local static, so the set is shared by all tests of the process and is built on
    // first use.
    static std::set<pid_t> reaped;
    return reaped;
}

// Waits for `pid` (a child of this process) up to `limit`; the exit code, or -1 (and the process is
// killed) when it did not end in time.
int waitExit(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        // With WNOHANG the call returns 0 while the child is still running, so the loop can keep
        // an eye on the time limit.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            reapedPids().insert(pid);
            // Death by signal is reported as the shell does it, 128 plus the signal number:
            // SIGTERM, 15, gives 143. Real exit codes run from 0 to 255, so -1 remains free for
            // the timeout.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    reapedPids().insert(pid);
    return -1;
}

// Reads the whole file again every 10 ms until the text appears, and returns false when the limit
// passes first.
bool waitForText(const fs::path& file, std::string_view text, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (readFile(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class CoreWorkerIntegrationTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = makeTempDir(); }
    void TearDown() override {
        for (pid_t p : started_) {
            // Erasing the entry also uses it up: if the kernel later gives the number to another
            // child, that child is not mistaken for one already collected.
            if (reapedPids().erase(p) > 0) continue;
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Starts the program in dir_ and records the pid, so that TearDown ends it even when the test
    // stops at a failed ASSERT.
    pid_t start(const std::vector<std::string>& env, std::vector<std::string> args = {"--core-worker"}) {
        pid_t pid = spawnKorvane(dir_, args, env);
        EXPECT_GT(pid, 0);
        started_.push_back(pid);
        return pid;
    }
    std::string runLog() { return readFile(dir_ / "run.log"); }
    fs::path dir_;
    std::vector<pid_t> started_;
};

TEST_F(CoreWorkerIntegrationTest, SigtermStopsInOrderAndSavesAppJson) {
    pid_t pid = start({"KORVANE_BRIDGE_TOKEN=" + kToken});
    // The signal is sent only after this line is in the log, so the test covers a stop from the
    // running state and not one in the middle of the start.
    ASSERT_TRUE(waitForText(dir_ / "run.log", "App RunDaemon() started", 10s)) << runLog();
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid, 10s), 0);
    EXPECT_NE(runLog().find("=== Run Log Ended at "), std::string::npos);
    EXPECT_TRUE(fs::exists(dir_ / "app.json"));
    std::string out = readFile(dir_ / "stdout.txt");
    EXPECT_TRUE(out.starts_with("Korvane Core Worker commit=")) << out;
    EXPECT_NE(out.find("librtk preload skipped: failed to load librtk from candidates: ["),
              std::string::npos);
    // The configuration must be reported as saved as well as be there as a file.
    EXPECT_NE(out.find(" App config saved to app.json.\n"), std::string::npos) << out;
}

TEST_F(CoreWorkerIntegrationTest, InvalidParentIdsAreLoggedOnce) {
    const std::string notParent = std::to_string(::getpid() + 1000000);  // beyond any pid in use
    struct Case {
        std::string value, line;
    };
    const Case cases[] = {
        {"abc", "Ignoring invalid KORVANE_UI_PARENT_PID value \"abc\""},
        {"0", "Ignoring invalid KORVANE_UI_PARENT_PID value \"0\""},
        {"-5", "Ignoring invalid KORVANE_UI_PARENT_PID value \"-5\""},
        {"1", "Ignoring KORVANE_UI_PARENT_PID=1 because the process is not the direct UI child"},
        {notParent,
         "Ignoring KORVANE_UI_PARENT_PID=" + notParent + " because the process is not the direct UI child"},
    };
    for (const auto& c : cases) {
        // Without this, waitForText could find the start line of the previous case and the signal
        // would go out too early.
        fs::remove(dir_ / "run.log");
        pid_t pid = start({"KORVANE_BRIDGE_TOKEN=" + kToken, "KORVANE_UI_PARENT_PID=" + c.value});
        ASSERT_TRUE(waitForText(dir_ / "run.log", "App RunDaemon() started", 10s)) << runLog();
        ::kill(pid, SIGTERM);
        EXPECT_EQ(waitExit(pid, 10s), 0) << c.value;
        std::string log = runLog();
        auto first = log.find(c.line);
        EXPECT_NE(first, std::string::npos) << log;
        // Searching on from first + 1 finds a second copy of the line, if there is one.
        EXPECT_EQ(log.find(c.line, first + 1), std::string::npos) << log;
        // The watch's own exit message starts with these words, so their absence shows that a
        // refused id did not lead to a stop.
        EXPECT_EQ(log.find("UI parent process"), std::string::npos) << log;
    }
}

// The desktop starts the worker and then goes away: an intermediate process stands in for it.
TEST_F(CoreWorkerIntegrationTest, ParentThatExitsStopsTheWorkerAfterTheGrace) {
    // Orphans of our children come to us, so that we can collect the worker's exit code.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The intermediate process leaves when told, so that the grace is timed from a moment no later
    // than its exit, however late this process gets to run after it.
    int fds[2], leave[2];
    // fds carries the worker's pid and then a ready byte from the intermediate process to the
    // test. leave carries the word to go the other way.
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::pipe(leave), 0);
    pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        ::close(fds[0]);
        ::close(leave[1]);
        // The worker is started from the intermediate process, so that process is its direct
        // parent and getpid() here gives the id it is told to watch.
        pid_t worker = spawnKorvane(
            dir_, {"--core-worker"},
            {"KORVANE_BRIDGE_TOKEN=" + kToken, "KORVANE_UI_PARENT_PID=" + std::to_string(::getpid())});
        (void)!::write(fds[1], &worker, sizeof worker);
        // Ready once the worker runs its loop, so that it has taken us as its parent to watch.
        const char up = waitForText(dir_ / "run.log", "App RunDaemon() started", 10s) ? 1 : 0;
        (void)!::write(fds[1], &up, 1);
        char go = 0;
        // Blocks until the test writes its byte. The child has closed its own write end, so the
        // read also ends if the test process goes away.
        if (up) (void)!::read(leave[0], &go, 1);
        ::_exit(up ? 0 : 1);
    }
    ::close(fds[1]);
    ::close(leave[0]);
    pid_t worker = -1;
    char up = 0;
    ASSERT_EQ(::read(fds[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
    ASSERT_GT(worker, 0);
    // Recorded before the next checks, because a failure there would otherwise leave the worker
    // running.
    started_.push_back(worker);
    const ssize_t got = ::read(fds[0], &up, 1);
    ::close(fds[0]);
    // Taken before the intermediate process is told to leave, so the measured time can only be
    // longer than the real grace, never shorter.
    auto gone = std::chrono::steady_clock::now();
    (void)!::write(leave[1], "x", 1);
    ::close(leave[1]);
    // These checks wait until after the write, so the intermediate process has been released even
    // if one of them fails.
    ASSERT_EQ(got, 1);
    ASSERT_EQ(up, 1) << runLog();
    int status = 0;
    // Once this returns the intermediate process has ended and the worker has become our child,
    // which lets waitExit collect its exit code.
    ASSERT_EQ(::waitpid(middle, &status, 0), middle);
    ASSERT_EQ(WEXITSTATUS(status), 0) << runLog();

    EXPECT_EQ(waitExit(worker, 15s), 0);
    auto elapsed = std::chrono::steady_clock::now() - gone;
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    // Matches the 3 s named in the log line below. The 15 s limit above leaves the worker time for
    // the orderly stop after the grace.
    EXPECT_GE(elapsed, 3s);
    std::string log = runLog();
    EXPECT_NE(log.find("UI parent process " + std::to_string(middle) + " exited; stopping daemon in 3s"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("=== Run Log Ended at "), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(dir_ / "app.json"));
}

TEST_F(CoreWorkerIntegrationTest, NoUsableBridgeTokenRefusesToStart) {
    // One character short of the minimum of 32. The padded variant is 2 + 31 + 2 = 35 characters
    // long and must still be refused, since the blanks are not counted.
    const std::string shortToken(31, 'k');
    const std::vector<std::vector<std::string>> envs{
        {},
        {"KORVANE_BRIDGE_TOKEN=" + shortToken},
        {"KORVANE_BRIDGE_TOKEN=  " + shortToken + " \t"},  // white space does not count
    };
    for (const auto& env : envs) {
        pid_t pid = start(env);
        EXPECT_EQ(waitExit(pid, 10s), 1);
        // Compares the whole of stderr, so any further output would fail the test too.
        EXPECT_EQ(readFile(dir_ / "stderr.txt"),
                  "core worker error: KORVANE_BRIDGE_TOKEN must contain at least 32 characters\n");
        EXPECT_FALSE(fs::exists(dir_ / "app.json"));
    }
}

// A worker whose bridge cannot listen is unreachable: it says why and fails at once, rather than run
// on with nobody able to reach it and exit 0 when stopped.
TEST_F(CoreWorkerIntegrationTest, BridgeThatCannotStartFailsTheWorker) {
    // A port that is taken: our own listener holds it.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in sa is still 0, so the kernel picks a free one. getsockname then tells which, in
    // network byte order.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

    // Covers two kinds of failure: 99999 is above 65535 and so no valid port, while the other
    // address is well formed but in use.
    for (const std::string& addr : {std::string("127.0.0.1:99999"), taken}) {
        fs::remove(dir_ / "run.log");
        pid_t pid = start({"KORVANE_BRIDGE_TOKEN=" + kToken, "KORV_UI_BRIDGE_ADDR=" + addr});
        EXPECT_EQ(waitExit(pid, 20s), 1) << addr;
        std::string err = readFile(dir_ / "stderr.txt");
        EXPECT_TRUE(err.starts_with("core worker error: UI bridge start failed: ")) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // The line on stderr, without its newline, must also be in the run log.
        EXPECT_NE(runLog().find(err.substr(0, err.size() - 1)), std::string::npos) << runLog();
        // No bridge address may be announced on stdout when there is nothing listening.
        EXPECT_EQ(readFile(dir_ / "stdout.txt").find("KORVANE_BRIDGE="), std::string::npos);
        EXPECT_FALSE(fs::exists(dir_ / "app.json"));
    }
    ::close(holder);
}

// What a hostile or careless environment leaves as app.json: the worker neither blocks nor reads
// without end, says what it found, runs with what it has, and stops normally.
TEST_F(CoreWorkerIntegrationTest, HostileAppJsonIsNamedAndNeverHangsTheWorker) {
    // Both device values have the wrong JSON type, a number for the port and a string for the baud
    // rate. The plugin section is there to show that other content survives.
    const std::string wrongTypes = R"({"device":{"port":5,"baudrate":"fast"},"plugin":{"keep":1}})";
    struct Case {
        std::string name;
        // Puts app.json in place before the worker starts; after checks what is left of it once
        // the worker has ended.
        std::function<void(const fs::path&)> make;
        std::string said;  // on standard output while the worker starts
        std::function<void(const fs::path&)> after;
    };
    // Reading /dev/zero never comes to an end, and opening a pipe that has no writer blocks, so a
    // worker that simply read app.json would miss the time limits below.
    const Case cases[] = {
        {"link to /dev/zero", [](const fs::path& d) { fs::create_symlink("/dev/zero", d / "app.json"); },
         "app.json is not a regular file (a character device)",
         [](const fs::path& d) { EXPECT_EQ(fs::read_symlink(d / "app.json"), "/dev/zero"); }},
        {"pipe", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "app.json").c_str(), 0600), 0); },
         "app.json is not a regular file (a named pipe)",
         [](const fs::path& d) { EXPECT_TRUE(fs::is_fifo(d / "app.json")); }},
        {"link to a file",
         [](const fs::path& d) {
             fs::create_directory(d / "conf");
             std::ofstream(d / "conf" / "korvane.json") << R"({"plugin":{"keep":1}})";
             // The target is relative and is resolved from the link's own directory, so it means
             // conf/korvane.json inside d.
             fs::create_symlink("conf/korvane.json", d / "app.json");
         },
         "Korvane Core Worker",
         [](const fs::path& d) {
             // Saving must write through the link and not replace it with a file. The "device" key
             // was not in the input, and the blank in "keep": 1 was not either, so both show that
             // the worker rewrote the target.
             EXPECT_TRUE(fs::is_symlink(d / "app.json"));
             std::string text = readFile(d / "conf" / "korvane.json");
             EXPECT_NE(text.find("\"device\""), std::string::npos) << text;
             EXPECT_NE(text.find("\"keep\": 1"), std::string::npos) << text;
         }},
        {"wrong types", [&](const fs::path& d) { std::ofstream(d / "app.json") << wrongTypes; },
         "section \"device\" uses its defaults",
         [&](const fs::path& d) {
             // The worker stores the port it would open and leaves the user's other values to mend.
             const std::string text = readFile(d / "app.json");
             EXPECT_NE(text.find("\"port\": \"/dev/"), std::string::npos) << text;
             EXPECT_NE(text.find("\"baudrate\": \"fast\""), std::string::npos) << text;
             EXPECT_NE(text.find("\"keep\": 1"), std::string::npos) << text;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A stopped worker leaves logs and app.json behind, so each case gets an empty directory.
        // remove_all deletes a symlink itself and not what it points to.
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        c.make(dir_);
        pid_t pid = start({"KORVANE_BRIDGE_TOKEN=" + kToken});
        ASSERT_TRUE(waitForText(dir_ / "run.log", "App RunDaemon() started", 20s)) << runLog();
        EXPECT_NE(readFile(dir_ / "stdout.txt").find(c.said), std::string::npos)
            << readFile(dir_ / "stdout.txt");
        ::kill(pid, SIGTERM);
        EXPECT_EQ(waitExit(pid, 20s), 0);
        // Runs only after the worker has ended, when its last save is on disk.
        c.after(dir_);
    }
}

TEST_F(CoreWorkerIntegrationTest, AnExtraArgumentDoesNotEnterTheWorker) {
    // "--core-worker" counts only as the sole argument. With another one after it there must be no
    // run log and no worker banner on stdout.
    pid_t pid = start({"KORVANE_BRIDGE_TOKEN=" + kToken}, {"--core-worker", "extra"});
    EXPECT_NE(waitExit(pid, 10s), 0);
    EXPECT_FALSE(fs::exists(dir_ / "run.log"));
    EXPECT_EQ(readFile(dir_ / "stdout.txt").find("Core Worker"), std::string::npos);
}

}  // namespace
}  // namespace korvane::coreworker
