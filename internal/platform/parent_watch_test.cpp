/*
 * Checks ParentProbe against real processes, since a parent's exit can't be staged within one
 * process. Forked children report through exit codes or a pipe, and the assertions run in the test
 * process itself.
 */
#include "internal/platform/parent_watch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace korvane::platform {
namespace {

// A child process opens a probe on us (its parent) and reports what it sees through its exit code.
TEST(ParentWatchIntegrationTest, ChildSeesItsLiveParent) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto probe = ParentProbe::open(parentPid());
        // _exit skips the exit handlers and the buffered output that the child inherited from the
        // test process.
        if (!probe) ::_exit(10);
        auto s = probe->state();
        ::_exit(s == ParentState::Alive ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A middle process starts a grandchild and exits; the grandchild's probe then reports Exited.
TEST(ParentWatchIntegrationTest, GrandchildSeesItsParentExit) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        // Holds the middle process back until the grandchild has opened its probe; without it the
        // middle could exit first and the 'A' check would fail.
        int ready[2];
        if (::pipe(ready) != 0) ::_exit(1);
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::close(ready[0]);
            auto probe = ParentProbe::open(parentPid());
            char r = probe && probe->state() == ParentState::Alive ? 'A' : 'x';
            (void)!::write(ready[1], "!", 1);  // the middle may exit now
            ParentState s = ParentState::Alive;
            // Polls for at least 5 s (500 rounds of 10 ms) before giving up, so a missed exit ends
            // in 'x' instead of a hang.
            for (int i = 0; i < 500 && s == ParentState::Alive; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                s = probe ? probe->state() : ParentState::Undetermined;
            }
            char out[2] = {r, s == ParentState::Exited ? 'E' : 'x'};
            (void)!::write(fds[1], out, 2);
            ::_exit(0);
        }
        char c;
        (void)!::read(ready[0], &c, 1);
        ::_exit(0);
    }
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(middle, &status, 0), middle);
    char got[2] = {0, 0};
    ASSERT_EQ(::read(fds[0], got, 2), 2);
    ::close(fds[0]);
    EXPECT_EQ(got[0], 'A');
    EXPECT_EQ(got[1], 'E');
}

TEST(ParentWatchTest, OpenFailsForNoProcessAndCloseIsOnce) {
    EXPECT_FALSE(ParentProbe::open(-5));
    // Our own pid serves here because open() doesn't check that the pid is the parent's; state()
    // is asked only after the close.
    auto probe = ParentProbe::open(::getpid());
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->close());
    EXPECT_TRUE(probe->close());
    EXPECT_EQ(probe->state(), ParentState::Undetermined);
}

}  // namespace
}  // namespace korvane::platform
