#include "internal/tui/raw_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/test_files.h"

namespace korvane::tui {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using testsupport::readFile;

std::chrono::system_clock::time_point localTime(int year, int mon, int day, int hour, int min, int sec = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each test runs in a fresh working directory, where the logger keeps its "logs" directory.
class RawDeviceLoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "korvane-rawlog-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        oldDir_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(oldDir_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_, oldDir_;
};

TEST_F(RawDeviceLoggerTest, StatesFollowTheLinkAndTheSwitch) {
    const auto at0930 = localTime(2026, 1, 2, 9, 30);
    EXPECT_EQ(rawLogFileName(at0930), "rov_2601020930.log");

    rawDeviceLogger log;
    auto st = log.state();
    EXPECT_FALSE(st.enabled);
    EXPECT_FALSE(st.active);

    // Off: a link start opens nothing, writes go nowhere.
    ASSERT_TRUE(log.startConnection(at0930));
    ASSERT_TRUE(log.write(bytes("lost")));
    EXPECT_FALSE(fs::exists("logs"));

    // Switched on without a link: armed; the file opens with the next link.
    ASSERT_TRUE(log.setEnabled(true, false, at0930));
    st = log.state();
    EXPECT_TRUE(st.enabled);
    EXPECT_FALSE(st.active);
    EXPECT_EQ(st.path, "");
    ASSERT_TRUE(log.startConnection(at0930));
    st = log.state();
    EXPECT_TRUE(st.active);
    EXPECT_EQ(st.path, "logs/rov_2601020930.log");
    ASSERT_TRUE(log.write(bytes("\xF1\xD9 one ")));

    // The link ends: armed again. A second link within the minute continues the same file.
    ASSERT_TRUE(log.stopConnection());
    st = log.state();
    EXPECT_TRUE(st.enabled);
    EXPECT_FALSE(st.active);
    EXPECT_EQ(st.path, "");
    ASSERT_TRUE(log.startConnection(localTime(2026, 1, 2, 9, 30, 59)));
    ASSERT_TRUE(log.write(bytes("two")));

    // Switched off while active: closed; switched on while a link is up: a file named by that time.
    ASSERT_TRUE(log.setEnabled(false, true, at0930));
    st = log.state();
    EXPECT_FALSE(st.enabled);
    EXPECT_FALSE(st.active);
    ASSERT_TRUE(log.setEnabled(true, true, localTime(2026, 1, 2, 9, 41)));
    EXPECT_EQ(log.state().path, "logs/rov_2601020941.log");

    EXPECT_EQ(readFile("logs/rov_2601020930.log"), "\xF1\xD9 one two");
    struct stat sb {};
    ASSERT_EQ(::stat("logs/rov_2601020930.log", &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat("logs", &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
}

TEST_F(RawDeviceLoggerTest, OpenFailuresSwitchLoggingOff) {
    const auto t = localTime(2026, 3, 4, 5, 6);
    {
        // "logs" is a regular file: no directory can be made there.
        std::ofstream("logs") << "x";
        rawDeviceLogger log;
        ASSERT_TRUE(log.setEnabled(true, false, t));
        auto st = log.startConnection(t);
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().message().starts_with("create logs directory: ")) << st.error().message();
        EXPECT_FALSE(log.state().enabled);
        // Switching on while a link is up fails the same way and stays off.
        auto on = log.setEnabled(true, true, t);
        ASSERT_FALSE(on);
        EXPECT_FALSE(log.state().enabled);
        fs::remove("logs");
    }
    {
        // A link planted under the file's name is not followed.
        fs::create_directory("logs");
        fs::create_symlink(dir_ / "elsewhere.log", "logs/" + rawLogFileName(t));
        rawDeviceLogger log;
        ASSERT_TRUE(log.setEnabled(true, false, t));
        auto st = log.startConnection(t);
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().message().starts_with("create receiver raw log: ")) << st.error().message();
        EXPECT_FALSE(log.state().enabled);
        EXPECT_FALSE(fs::exists(dir_ / "elsewhere.log"));
    }
}

TEST_F(RawDeviceLoggerTest, AFailedWriteClosesTheFileAndSwitchesOff) {
    const auto t = localTime(2026, 5, 6, 7, 8);
    rawDeviceLogger log;
    ASSERT_TRUE(log.setEnabled(true, true, t));
    ASSERT_TRUE(log.write(bytes("kept")));
    log.setWriteFuncForTest([](int, std::span<const std::uint8_t>) -> base::Status {
        return base::fail(base::sysError("write", ENOSPC));
    });
    auto st = log.write(bytes("lost"));
    ASSERT_FALSE(st);
    EXPECT_EQ(base::errnoOf(st.error()), ENOSPC);
    auto state = log.state();
    EXPECT_FALSE(state.enabled);
    EXPECT_FALSE(state.active);
    EXPECT_EQ(state.path, "");
    // Nothing is written after the failure, and the next link opens nothing.
    log.setWriteFuncForTest(nullptr);
    ASSERT_TRUE(log.write(bytes("after")));
    ASSERT_TRUE(log.startConnection(t));
    EXPECT_FALSE(log.state().active);
    EXPECT_EQ(readFile("logs/" + rawLogFileName(t)), "kept");
}

// The same with a real full file system, where the system allows mounting one.
TEST_F(RawDeviceLoggerTest, AFullDiskClosesTheFileAndSwitchesOff) {
    fs::create_directory("logs");
    if (::mount("tmpfs", "logs", "tmpfs", 0, "size=8k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        ~Unmount() { ::umount2("logs", MNT_DETACH); }
    } unmount;
    const auto t = localTime(2026, 5, 6, 7, 9);
    rawDeviceLogger log;
    ASSERT_TRUE(log.setEnabled(true, true, t));
    const Bytes chunk(1024, 0xD3);
    base::Status st;
    int written = 0;
    for (; written < 64 && (st = log.write(chunk)); ++written) {
    }
    ASSERT_FALSE(st) << "an 8 KiB file system took 64 KiB";
    EXPECT_EQ(base::errnoOf(st.error()), ENOSPC);
    EXPECT_FALSE(log.state().enabled);
    EXPECT_FALSE(log.state().active);
    EXPECT_GE(fs::file_size("logs/" + rawLogFileName(t)), static_cast<std::uintmax_t>(written) * 1024);
}

}  // namespace
}  // namespace korvane::tui
