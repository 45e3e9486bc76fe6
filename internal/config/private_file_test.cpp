#include "internal/config/private_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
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
    writeFile(path, "old", 0644);
    ASSERT_TRUE(WritePrivateFile(path, "{\"new\":1}"));
    EXPECT_EQ(readFile(path), "{\"new\":1}");
    EXPECT_EQ(fileMode(path), 0600);
    EXPECT_EQ(countWithPrefix(dir.path(), ".korvane-config-"), 0);
}

TEST(WritePrivateFileTest, MissingDirectoryFailsAndLeavesNothing) {
    TempDir dir;
    base::Status st = WritePrivateFile(dir.path("nope/app.json"), "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(base::errnoOf(st.error()), ENOENT);
    EXPECT_FALSE(std::filesystem::exists(dir.path("nope")));
}

TEST(WritePrivateFileTest, TargetThatIsADirectoryKeepsItAndLeavesNoTemporary) {
    TempDir dir;
    std::filesystem::create_directory(dir.path("app.json"));
    EXPECT_FALSE(WritePrivateFile(dir.path("app.json"), "x"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path("app.json")));
    EXPECT_EQ(countWithPrefix(dir.path(), ".korvane-config-"), 0);
}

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
    other.join();
    EXPECT_TRUE(got.load());
}

TEST(BackupUnparseableTest, KeepsContentOwnerOnly) {
    TempDir dir;
    const std::string path = dir.path("app.json");
    writeFile(path, "not json {", 0644);
    base::Result<std::string> b1 = backupUnparseable(path);
    base::Result<std::string> b2 = backupUnparseable(path);  // same second: a distinct name
    ASSERT_TRUE(b1);
    ASSERT_TRUE(b2);
    EXPECT_NE(*b1, *b2);
    EXPECT_EQ(b1->rfind(path + ".bad-", 0), 0u);
    EXPECT_EQ(b1->size(), path.size() + 5 + 12);
    EXPECT_EQ(readFile(*b1), "not json {");
    EXPECT_EQ(fileMode(*b1), 0600);
}

// A writer killed at a step, in a child process: a real process death, not a simulated return.
int runChild(const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(WritePrivateFileIntegrationTest, KillBetweenWriteAndRenameLeavesOldOrNewNeverPartial) {
    for (WriteStep step : {WriteStep::BeforeRename, WriteStep::AfterRename}) {
        TempDir dir;
        const std::string path = dir.path("app.json");
        writeFile(path, "{\"old\":true}");
        static WriteStep killAt;
        killAt = step;
        int status = runChild([&] {
            setWritePrivateFileHook([](WriteStep s) {
                if (s == killAt) ::raise(SIGKILL);
            });
            (void)WritePrivateFile(path, std::string(100000, 'n'));
        });
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(readFile(path),
                  step == WriteStep::BeforeRename ? "{\"old\":true}" : std::string(100000, 'n'));
    }
}

TEST(WritePrivateFileIntegrationTest, FailedWriteKeepsOldFileAndRemovesTemporary) {
    TempDir dir;
    const std::string path = dir.path("app.json");
    writeFile(path, "{\"old\":true}");
    int status = runChild([&] {
        // A file size limit makes the write fail as a full disk would.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        base::Status st = WritePrivateFile(path, std::string(100000, 'n'));
        ::_exit(!st && base::errnoOf(st.error()) == EFBIG ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(path), "{\"old\":true}");
    EXPECT_EQ(countWithPrefix(dir.path(), ".korvane-config-"), 0);
}

}  // namespace
}  // namespace korvane::config
