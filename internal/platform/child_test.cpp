#include "internal/platform/child.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/test_files.h"

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFd(int fd) {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Options for `path` with this process's environment; the test sets the rest.
SpawnOptions options(std::string path, std::vector<std::string> args = {}) {
    SpawnOptions o;
    o.path = std::move(path);
    o.args = std::move(args);
    o.env = processEnvironment();
    return o;
}

// Spawns, waits for the exit and gives the wait result.
std::string runToEnd(const std::shared_ptr<Child>& c) {
    EXPECT_TRUE(c->done()->waitFor(10s));
    return waitResultText(c->waitStatus());
}

TEST(ExitSignal, CountsAsClosedOnlyOnceItsListenersHaveRun) {
    // The launcher frees a worker's record as soon as the worker's signal reads closed, while the
    // record's own listener may still be running on the closing thread.
    ExitSignal sig;
    std::atomic<bool> running{false}, release{false}, finished{false};
    sig.onClose([&] {
        running = true;
        while (!release) std::this_thread::sleep_for(1ms);
        finished = true;
    });
    std::thread closer([&] { sig.close(); });
    while (!running) std::this_thread::sleep_for(1ms);

    EXPECT_FALSE(sig.closed());
    EXPECT_FALSE(sig.waitFor(20ms));
    // A listener added while the others run has nothing left to wait for: it runs at once.
    bool ranAtOnce = false;
    sig.onClose([&] { ranAtOnce = true; });
    EXPECT_TRUE(ranAtOnce);
    sig.close();  // a second close neither waits nor runs anything again

    release = true;
    sig.wait();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(sig.closed());
    closer.join();
}

TEST(ChildIntegration, ArgumentsStayWholeAndOutputCanGoToTheNullDevice) {
    // Each argument reaches the program as one element, blanks and shell characters included.
    auto printed = Child::spawn({.path = "/usr/bin/printf",
                                 .args = {"%s|", "a  b", "$(id)", "c;d"},
                                 .env = processEnvironment(),
                                 .pipeStdout = true,
                                 .nullOutput = true,
                                 .workDir = {}});
    ASSERT_TRUE(printed) << printed.error().message();
    EXPECT_EQ(readFd((*printed)->stdoutFd()), "a  b|$(id)|c;d|");
    EXPECT_EQ(runToEnd(*printed), "<nil>");

    // Without a pipe both output streams are on the null device; the shell here is the test's own
    // probe, which reports where its descriptors point.
    std::string tmpl = (fs::temp_directory_path() / "korvane-child-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    const std::string out = (dir / "fds").string();
    auto probe = Child::spawn(
        {.path = "/bin/sh",
         .args = {"-c", "x=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$x\" >\"$0\"", out},
         .env = processEnvironment(),
         .nullOutput = true,
         .workDir = {}});
    ASSERT_TRUE(probe) << probe.error().message();
    EXPECT_EQ(runToEnd(*probe), "<nil>");
    EXPECT_EQ(testsupport::readFile(out), "/dev/null\n/dev/null\n/dev/null\n");
    fs::remove_all(dir);
}

TEST(ChildIntegration, KillEndsTheChildAtOnceAndWaitResultsReadAsGoPrintsThem) {
    auto sleeper =
        Child::spawn({.path = "/bin/sleep", .args = {"30"}, .env = processEnvironment(), .workDir = {}});
    ASSERT_TRUE(sleeper) << sleeper.error().message();
    ASSERT_TRUE((*sleeper)->kill().has_value());
    EXPECT_EQ(runToEnd(*sleeper), "signal: killed");
    // Once reaped, the pid may belong to someone else: no signal is sent.
    auto again = (*sleeper)->kill();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "os: process already finished");

    auto searched = options("false");
    searched.searchPath = true;
    auto failing = Child::spawn(searched);
    ASSERT_TRUE(failing) << failing.error().message();
    EXPECT_EQ(runToEnd(*failing), "exit status 1");

    // A bare name is looked up in PATH only when asked; otherwise it is a path like any other.
    auto notSearched = Child::spawn(options("false"));
    ASSERT_FALSE(notSearched);
    EXPECT_EQ(notSearched.error().message(), "posix_spawn: No such file or directory");
    auto missingPath = options("/nonexistent/ppp");
    missingPath.searchPath = true;
    auto missing = Child::spawn(missingPath);
    ASSERT_FALSE(missing);
}

TEST(Child, WaitResultTexts) {
    EXPECT_EQ(waitResultText(0), "<nil>");
    EXPECT_EQ(waitResultText(3 << 8), "exit status 3");
    EXPECT_EQ(waitResultText(SIGTERM), "signal: terminated");
    EXPECT_EQ(waitResultText(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
}

}  // namespace
}  // namespace korvane::platform
