/*
 * Exercises reading, replacing and locking a configuration file against the real file system,
 * judging each outcome by what is left on disk: the bytes, the mode and any entry starting with
 * ".korvane-config-". Failures are provoked by real means, such as a directory in the way of the
 * rename, a pipe, a file size limit or SIGKILL. The step hook is state shared by the whole
 * process, so a test that sets it either clears it straight after the write or sets it in a forked
 * child that dies with it.
 */
#include "internal/config/private_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "internal/config/testutil_test.h"

namespace korvane::config {
namespace {

using testing::countWithPrefix;
using testing::fileMode;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(WritePrivateFileTest, ReplacesAndTightens) {
    TempDir dir;
    const std::string path = dir.path("app.json");
    // The file starts at 0644 so that the mode check below proves the write set 0600 and did not
    // merely keep the old mode.
    writeFile(path, "old", 0644);
    ASSERT_TRUE(WritePrivateFile(path, "{\"new\":1}"));
    EXPECT_EQ(readFile(path), "{\"new\":1}");
    EXPECT_EQ(fileMode(path), 0600);
    EXPECT_EQ(countWithPrefix(dir.path(), ".korvane-config-"), 0);
}

// WritePrivateFile does not create parent directories, so the caller has to; SavePrtkConfig does
// it with mkdirAll before it writes. The system error must survive in the status, because errnoOf
// reads ENOENT back out of it.
TEST(WritePrivateFileTest, MissingDirectoryFailsAndLeavesNothing) {
    TempDir dir;
    base::Status st = WritePrivateFile(dir.path("nope/app.json"), "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(base::errnoOf(st.error()), ENOENT);
    EXPECT_FALSE(std::filesystem::exists(dir.path("nope")));
}

// A regular file cannot be renamed onto a directory, so the write has to fail, and the failure
// must clean up after itself.
TEST(WritePrivateFileTest, TargetThatIsADirectoryKeepsItAndLeavesNoTemporary) {
    TempDir dir;
    std::filesystem::create_directory(dir.path("app.json"));
    EXPECT_FALSE(WritePrivateFile(dir.path("app.json"), "x"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path("app.json")));
    EXPECT_EQ(countWithPrefix(dir.path(), ".korvane-config-"), 0);
}

// Where the hook below puts a directory in the way of the rename.
std::string gBlockedTarget;

// Refused writes name the file the operator knows, never the temporary file, which is gone by the time
// anyone reads the message.
TEST(WritePrivateFileTest, RefusalsNameTheFileNotItsTemporary) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        std::string op;  // the step the message names
        // Cases that leave this out keep false and fail without any hook.
        bool blockRename = false;
    };
    const Case cases[] = {
        {"no directory for the temporary file", dir.path("gone/app.json"), "write"},
        {"rename refused", dir.path("app.json"), "replace", true},
    };
    for (const Case& c : cases) {
        if (c.blockRename) {
            writeFile(c.path, "{}");
            gBlockedTarget = c.path;
            // The lambda captures nothing and takes the path from gBlockedTarget. It acts only
            // just before the rename, when the old file is swapped for a directory that holds
            // "in-the-way". Renaming a file onto that directory fails, which gives an error at the
            // "replace" step and not at "write".
            setWritePrivateFileHook([](WriteStep s) {
                if (s != WriteStep::BeforeRename) return;
                std::filesystem::remove(gBlockedTarget);
                std::filesystem::create_directories(gBlockedTarget + "/in-the-way");
            });
        }
        base::Status st = WritePrivateFile(c.path, "{\"new\":1}");
        // Cleared before the assertions, since ASSERT_FALSE leaves the function on failure and a
        // hook still set would then act on the writes of later tests.
        setWritePrivateFileHook(nullptr);
        ASSERT_FALSE(st) << c.name;
        const std::string message = st.error().message();
        // The colon and space right after the path show that the name ends there, as in "replace
        // <dir>/app.json: " followed by the reason.
        EXPECT_TRUE(message.starts_with(c.op + " " + c.path + ": ")) << c.name << ": " << message;
        EXPECT_EQ(message.find(".korvane-config-"), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(countWithPrefix(dir.path(), ".korvane-config-"), 0) << c.name;
    }
}

// Reading has a side effect: a file at 0644 is at 0600 afterwards. A missing file must be told
// apart by isNotExist, because the loaders in prtk.cpp turn just that error into default settings.
TEST(ReadConfigFileTest, TightensAFileOthersCanRead) {
    TempDir dir;
    const std::string path = dir.path("app.json");
    writeFile(path, "{}", 0644);
    base::Result<std::string> text = readConfigFile(path);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{}");
    EXPECT_EQ(fileMode(path), 0600);
    base::Result<std::string> missing = readConfigFile(dir.path("none.json"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isNotExist(missing.error()));
}

// Things a user or another program may leave where app.json is looked for. None is opened for reading
// in a way that blocks (a pipe without a writer) or reads forever (/dev/zero).
TEST(ReadConfigFileTest, RefusesWhatIsNoRegularFileWithoutReadingIt) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.path("pipe").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.path("dir"));
    struct Case {
        std::string target, kind;
    };
    const Case cases[] = {
        {"/dev/zero", "a character device"},
        {dir.path("pipe"), "a named pipe"},
        {dir.path("dir"), "a directory"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.path("app.json");
        // Removes the link from the round before, not what it points to, so the pipe and the
        // directory outlive the loop. In the first round there is nothing to remove, which is no
        // error.
        std::filesystem::remove(path);
        std::filesystem::create_symlink(c.target, path);
        base::Result<std::string> text = readConfigFile(path);
        ASSERT_FALSE(text) << c.target;
        EXPECT_TRUE(base::is(text.error(), kNotRegularFile));
        // The message names the path that was asked for, not the link's target: for the pipe it
        // reads "<dir>/app.json is not a regular file (a named pipe)".
        EXPECT_EQ(text.error().message(), path + " is not a regular file (" + c.kind + ")");
    }
    // Named directly, not through a link, the pipe is refused the same way.
    base::Result<std::string> pipe = readConfigFile(dir.path("pipe"));
    ASSERT_FALSE(pipe);
    EXPECT_TRUE(base::is(pipe.error(), kNotRegularFile));
}

TEST(ReadConfigFileTest, SizeIsCapped) {
    TempDir dir;
    const std::string path = dir.path("app.json");
    writeFile(path, "");
    // truncate extends the empty file without writing data. The limit of 16 MiB is 16 * 1024 *
    // 1024 = 16777216 bytes, and one more gives the 16777217 in the message below.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxConfigFileSize) + 1), 0);
    base::Result<std::string> big = readConfigFile(path);
    ASSERT_FALSE(big);
    EXPECT_TRUE(base::is(big.error(), kFileTooLarge));
    EXPECT_EQ(big.error().message(), path + " is too large (16777217 bytes; the limit is 16 MiB)");
    // One byte less, exactly at the limit, must be read whole: the cap is inclusive.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxConfigFileSize)), 0);
    base::Result<std::string> atLimit = readConfigFile(path);
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(atLimit->size(), kMaxConfigFileSize);
}

// A user who keeps app.json elsewhere and links to it expects the linked file to be the one updated.
TEST(WritePrivateFileTest, KeepsASymbolicLinkAndReplacesItsTarget) {
    struct Case {
        std::string name, link;  // link text, relative to the test directory's "conf" folder
        std::string target;      // the file that must receive the data
    };
    // Relative link text is resolved from the folder that holds the link, here "conf". In the
    // dangling case real/new.json does not exist beforehand, so the write has to create it through
    // the link.
    const Case cases[] = {
        {"absolute", "@/real/settings.json", "real/settings.json"},
        {"relative", "../real/settings.json", "real/settings.json"},
        {"chain", "hop.json", "real/settings.json"},  // conf/hop.json -> ../real/settings.json
        {"dangling", "../real/new.json", "real/new.json"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::filesystem::create_directory(dir.path("conf"));
        std::filesystem::create_directory(dir.path("real"));
        writeFile(dir.path("real/settings.json"), "old", 0644);
        std::filesystem::create_symlink("../real/settings.json", dir.path("conf/hop.json"));
        // A leading "@/" stands for the test directory, whose name is known only at run time:
        // "@/real/settings.json" loses two characters and becomes the absolute path of
        // real/settings.json.
        const std::string linkText = c.link[0] == '@' ? dir.path(c.link.substr(2)) : c.link;
        const std::string path = dir.path("conf/app.json");
        std::filesystem::create_symlink(linkText, path);

        ASSERT_TRUE(WritePrivateFile(path, "{\"new\":1}")) << c.name;
        // Renaming onto app.json itself would put a regular file in place of the link, so the link
        // has to be followed before the rename.
        EXPECT_TRUE(std::filesystem::is_symlink(path)) << c.name;
        EXPECT_EQ(std::filesystem::read_symlink(path).string(), linkText) << c.name;
        EXPECT_EQ(readFile(dir.path(c.target)), "{\"new\":1}") << c.name;
        EXPECT_EQ(fileMode(dir.path(c.target)), 0600) << c.name;
        // Both folders are searched, as a temporary file could be left beside the link or beside
        // its target.
        EXPECT_EQ(countWithPrefix(dir.path("conf"), ".korvane-config-"), 0);
        EXPECT_EQ(countWithPrefix(dir.path("real"), ".korvane-config-"), 0);
    }
}

// The refusal must leave both ends alone: the pipe stays a pipe and the link stays a link.
TEST(WritePrivateFileTest, RefusesALinkToSomethingThatIsNoRegularFile) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.path("pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir.path("pipe"), dir.path("app.json"));
    base::Status st = WritePrivateFile(dir.path("app.json"), "x");
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::is(st.error(), kNotRegularFile));
    EXPECT_TRUE(std::filesystem::is_fifo(dir.path("pipe")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path("app.json")));
}

// Both lockers are in one process, so the lock has to keep threads apart, not only processes. It
// is held on a file of its own, app.json with ".lock" added, which the rename of app.json does not
// replace.
TEST(ConfigLockTest, SecondWriterWaitsForTheFirst) {
    TempDir dir;
    const std::string path = dir.path("app.json");
    base::Result<ConfigLock> first = lockConfigFile(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(fileMode(path + ".lock"), 0600);
    std::atomic<bool> got{false};
    std::jthread other([&] {
        base::Result<ConfigLock> second = lockConfigFile(path);
        got = second.has_value();
    });
    // The other thread cannot have the lock while the first is held; it gets it once released.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got.load());
    *first = ConfigLock();
    // Assigning an empty ConfigLock to the first one released it, so the waiting thread can
    // finish. Joining before the load makes its result final; without the release the join would
    // not return.
    other.join();
    EXPECT_TRUE(got.load());
}

// A writer killed at a step, in a child process: a real process death, not a simulated return.
int runChild(const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The body may end the child itself, by a signal or its own _exit. If it returns, _exit
        // ends the child without running destructors, so the child's copy of the TempDir is not
        // destroyed under the parent.
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is the raw wait status; callers take it apart with WIFSIGNALED, WIFEXITED and
    // WEXITSTATUS.
    return status;
}

TEST(WritePrivateFileIntegrationTest, KillBetweenWriteAndRenameLeavesOldOrNewNeverPartial) {
    for (WriteStep step : {WriteStep::BeforeRename, WriteStep::AfterRename}) {
        TempDir dir;
        const std::string path = dir.path("app.json");
        writeFile(path, "{\"old\":true}");
        // Static, so that the hook can read it without a capture. It is set before the fork, and
        // the child therefore starts with the right step in its copy of memory.
        static WriteStep killAt;
        killAt = step;
        int status = runChild([&] {
            setWritePrivateFileHook([](WriteStep s) {
                // SIGKILL cannot be caught, so no cleanup runs in the child. A temporary file may
                // stay behind, and this test checks only app.json.
                if (s == killAt) ::raise(SIGKILL);
            });
            (void)WritePrivateFile(path, std::string(100000, 'n'));
        });
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(readFile(path),
                  step == WriteStep::BeforeRename ? "{\"old\":true}" : std::string(100000, 'n'));
    }
}

// The limit is set in a child because a lowered hard limit would otherwise stay on the test
// process. The child reports through its exit code, since a failed expectation there would not
// reach the parent's results.
TEST(WritePrivateFileIntegrationTest, FailedWriteKeepsOldFileAndRemovesTemporary) {
    TempDir dir;
    const std::string path = dir.path("app.json");
    writeFile(path, "{\"old\":true}");
    int status = runChild([&] {
        // A file size limit makes the write fail as a full disk would.
        ::signal(SIGXFSZ, SIG_IGN);
        // With 4096 bytes allowed and 100000 to write, the data cannot fit. SIGXFSZ is ignored
        // above because its default action would kill the child before write could return EFBIG.
        rlimit lim{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        base::Status st = WritePrivateFile(path, std::string(100000, 'n'));
        ::_exit(!st && base::errnoOf(st.error()) == EFBIG &&
                        st.error().message().starts_with("write " + path + ": ")
                    ? 0
                    : 1);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(path), "{\"old\":true}");
    EXPECT_EQ(countWithPrefix(dir.path(), ".korvane-config-"), 0);
}

}  // namespace
}  // namespace korvane::config
