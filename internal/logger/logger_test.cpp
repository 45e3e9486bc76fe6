/*
 * Drives the run log and the trace filter against real files and the real environment. RunLogTest
 * gives each test its own temporary directory, and its tests mostly match the whole of run.log
 * against a pattern built from the banner and time expressions. Counted reveals whether a message
 * was formatted at all. The open log and the trace level belong to the process, so the fixture
 * closes the log on both sides of a test, and tests that depend on the level reset the trace table
 * before and after.
 */
#include "internal/logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tests/support/test_files.h"

namespace korvane::logger {
namespace {

namespace fs = std::filesystem;

using testsupport::readFile;

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller goes on.
void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type bits.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sets a file's modification time to `age` before now (negative: in the future).
void setAge(const fs::path& p, std::chrono::seconds age) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Index 0 is the access time and stays at now; only the modification time, which rotation
    // reads, is moved. An age of -5 hours subtracts -18000 seconds and so lands in the future.
    timespec times[2] = {now, now};
    times[1].tv_sec -= age.count();
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Accepts both Z and a numeric offset, so the tests pass in whatever time zone the machine uses.
const std::string kStamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))";
const std::string kStartBanner = "\n=== Run Log Started at " + kStamp + " ===\n";
const std::string kEndBanner = "=== Run Log Ended at " + kStamp + " ===\n";
const std::string kTime = R"(\[\d\d:\d\d:\d\d\.\d{3}\])";

// A value that counts how often it is formatted.
struct Counted {
    // Not owned. The formatter receives a const Counted, and the pointer lets it raise the
    // caller's counter all the same.
    int* count;
};

class RunLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Close();
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/korvane-logger-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log = dir / "run.log";
    }
    void TearDown() override {
        Close();
        fs::remove_all(dir);
    }
    fs::path dir;
    fs::path log;
};

}  // namespace
}  // namespace korvane::logger

// A specialization of an fmt template cannot be declared inside korvane::logger, so the namespaces
// are closed above and reopened below. It must also come before the first Logf call that takes a
// Counted.
template <>
struct fmt::formatter<korvane::logger::Counted> : fmt::formatter<std::string_view> {
    auto format(const korvane::logger::Counted& c, format_context& ctx) const {
        ++*c.count;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace korvane::logger {
namespace {

TEST_F(RunLogTest, InitWritesBannerLinesAndEndBannerWithPrivateMode) {
    ASSERT_TRUE(Init(dir.string()));
    EXPECT_EQ(modeOf(log), 0600u);
    Logf("readLoop started");
    Logf("TCP client read lost ({}), reconnecting in {} ms: {}", "EOF", 1000, "10.0.0.1:2101");
    LogLine("preformatted 100%");
    Close();
    Close();  // a second Close does nothing
    Logf("after close");
    // regex_match has to cover the whole file, so this also proves that the second Close added no
    // second end banner and that "after close" was not written.
    EXPECT_TRUE(std::regex_match(
        readFile(log),
        std::regex(kStartBanner + kTime + " readLoop started\n" + kTime +
                   R"( TCP client read lost \(EOF\), reconnecting in 1000 ms: 10\.0\.0\.1:2101\n)" + kTime +
                   " preformatted 100%\n" + kEndBanner)))
        << readFile(log);
}

TEST_F(RunLogTest, ClosedLogFormatsNothing) {
    int formatted = 0;
    Logf("before init {}", Counted{&formatted});
    ASSERT_TRUE(Init(dir.string()));
    Logf("open {}", Counted{&formatted});
    // Exactly one: the call before Init added nothing and the call on the open log added one.
    EXPECT_EQ(formatted, 1);
    Close();
    Logf("after close {}", Counted{&formatted});
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(readFile(log).find("before init"), std::string::npos);
}

TEST_F(RunLogTest, RotatesOnlyStrictlyOlderThan72Hours) {
    struct Case {
        std::string name;
        std::chrono::seconds age;
        bool kept;
    };
    using std::chrono::hours;
    // The first two ages lie an hour either side of the limit, so the test's own running time
    // cannot tip a case over. For a future time the computed age is negative and never exceeds the
    // limit.
    const Case cases[] = {
        {"73 hours old", hours(73), false},
        {"71 hours old", hours(71), true},
        {"modified in the future", -hours(5), true},
    };
    for (const Case& c : cases) {
        writeFile(log, "previous run\n");
        setAge(log, c.age);
        ASSERT_TRUE(Init(dir.string())) << c.name;
        Close();
        const std::string text = readFile(log);
        // A kept file is appended to, so the old text precedes the banner; a rotated one is
        // unlinked and begins with the banner.
        const std::string expect =
            (c.kept ? std::string("previous run\n") : std::string()) + kStartBanner + kEndBanner;
        EXPECT_TRUE(std::regex_match(text, std::regex(expect))) << c.name << ":\n" << text;
        fs::remove(log);
    }
}

TEST_F(RunLogTest, ExistingWiderPermissionsBecomePrivate) {
    writeFile(log, "");
    // Set explicitly because the mode of a newly created file depends on the umask. The mode
    // passed to open applies only to files it creates, so an existing file needs the separate
    // chmod that this test checks.
    ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
    ASSERT_TRUE(Init(dir.string()));
    EXPECT_EQ(modeOf(log), 0600u);
}

TEST_F(RunLogTest, PlantedSymlinkIsNotFollowed) {
    const fs::path target = dir / "victim.txt";
    writeFile(target, "keep me\n");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    fs::create_symlink(target, log);
    setAge(target, std::chrono::hours(100));  // old enough that rotation would apply to a file

    const base::Status st = Init(dir.string());
    ASSERT_FALSE(st);
    // The prefix shows that the refusal comes from the step before open, where a chmod that cannot
    // act on a link is reported as ELOOP.
    EXPECT_TRUE(st.error().message().starts_with("failed to secure run.log: ")) << st.error().message();
    EXPECT_EQ(base::errnoOf(st.error()), ELOOP);
    EXPECT_TRUE(fs::is_symlink(log));
    EXPECT_EQ(readFile(target), "keep me\n");
    EXPECT_EQ(modeOf(target), 0644u);
    // The failed Init left no descriptor open, so this call returns without writing.
    Logf("must go nowhere");
    EXPECT_EQ(readFile(target), "keep me\n");
}

TEST_F(RunLogTest, CreatesMissingDirectoriesAndReportsFailure) {
    const fs::path nested = dir / "a" / "b";
    ASSERT_TRUE(Init(nested.string()));
    EXPECT_TRUE(fs::exists(nested / "run.log"));
    Close();

    // A regular file stands where a directory is needed: makeDirs stops at "file" with ENOTDIR and
    // never reaches "sub".
    writeFile(dir / "file", "");
    const base::Status st = Init((dir / "file" / "sub").string());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("failed to create log directory: mkdir "))
        << st.error().message();
    // The error number must survive the wrapping that adds the message prefix.
    EXPECT_NE(base::errnoOf(st.error()), 0);
}

TEST_F(RunLogTest, MessageLineEndings) {
    detail::resetTraceForTest();
    SetTraceLevel(5);
    ASSERT_TRUE(Init(dir.string()));
    // Logf keeps the caller's line feed and adds its own, which leaves an empty line in the file;
    // Tracef strips trailing CR and LF first.
    Logf("ends in a line feed\n");
    Tracef(3, "trace with crlf\r\n");
    Tracef(5, "100% {}", "%s %d");
    Close();
    detail::resetTraceForTest();
    EXPECT_TRUE(std::regex_match(readFile(log), std::regex(kStartBanner + kTime + " ends in a line feed\n\n" +
                                                           kTime + R"( \[inf\] trace with crlf\n)" + kTime +
                                                           R"( \[trc\] 100% %s %d\n)" + kEndBanner)))
        << readFile(log);
}

TEST_F(RunLogTest, TraceLevelFilters) {
    detail::resetTraceForTest();
    ASSERT_TRUE(Init(dir.string()));
    int formatted = 0;
    SetTraceLevel(1);
    // Level 2 is above the current 1, while 0 and -1 fall below the lowest level a message can
    // have. All three must return before formatting.
    Tracef(2, "hidden {}", Counted{&formatted});
    Tracef(0, "never {}", Counted{&formatted});
    Tracef(-1, "never {}", Counted{&formatted});
    Tracef(1, "shown err");
    SetTraceLevel(2);
    Tracef(2, "shown wrn");
    Tracef(3, "hidden {}", Counted{&formatted});
    Close();
    detail::resetTraceForTest();
    EXPECT_EQ(formatted, 0);
    EXPECT_TRUE(std::regex_match(readFile(log), std::regex(kStartBanner + kTime + R"( \[err\] shown err\n)" +
                                                           kTime + R"( \[wrn\] shown wrn\n)" + kEndBanner)))
        << readFile(log);
}

TEST(TraceLevelTest, SetTraceLevelClamps) {
    detail::resetTraceForTest();
    // 9 is clamped to 5 and, further down, -3 to 0. Level 0 stays disabled even when the current
    // level is 0.
    SetTraceLevel(9);
    EXPECT_TRUE(TraceEnabled(5));
    EXPECT_FALSE(TraceEnabled(6));
    SetTraceLevel(-3);
    EXPECT_FALSE(TraceEnabled(1));
    EXPECT_FALSE(TraceEnabled(0));
    detail::resetTraceForTest();
}

TEST(TraceLevelTest, EnvironmentTable) {
    struct Case {
        const char* text;  // nullptr: unset
        int level;
    };
    // Whole integers are clamped, so "17" gives 5 and "-2" gives 0. Words are trimmed and compared
    // without regard to case, and text that matches nothing gives 1.
    const Case cases[] = {
        {nullptr, 1},
        {"", 1},
        {"0", 0},
        {"3", 3},
        {"+4", 4},
        {"-2", 0},
        {"17", 5},
        {" 3", 1},  // not a whole integer, and no word matches
        {"3 ", 1},
        {"1234567890123456789012345", 1},  // beyond 64 bits
        {"9223372036854775807", 5},
        {"-9223372036854775808", 0},
        {"OFF", 0},
        {"ERR", 1},
        {"ERROR", 1},
        {"WRN", 2},
        {"WARN", 2},
        {"WARNING", 2},
        {"INF", 3},
        {"INFO", 3},
        {"DBG", 4},
        {"DEBUG", 4},
        {"TRC", 5},
        {"TRACE", 5},
        {"off", 0},
        {"Err", 1},
        {"warning", 2},
        {"wArN", 2},
        {"info", 3},
        {"dbg", 4},
        {"  trc  ", 5},
        {"\tdebug\n", 4},
        {"\xC2\xA0inf\xE3\x80\x80", 3},  // Unicode spaces around
        {"\xC4\xB1nfo", 3},              // dotless i upper-cases to I
        {"none", 1},
        {"verbose", 1},
        {"TRACE5", 1},
        {"3.0", 1},
        {"0x3", 1},
        {"\xff", 1},
    };
    for (const Case& c : cases) {
        if (c.text) {
            ::setenv("KORV_TRACE_LEVEL", c.text, 1);
        } else {
            ::unsetenv("KORV_TRACE_LEVEL");
        }
        // Without the reset the table built for the previous case would stay, and the changed
        // variable would not be read.
        detail::resetTraceForTest();
        EXPECT_EQ(detail::initTrace(), c.level) << "KORV_TRACE_LEVEL=" << (c.text ? c.text : "(unset)");
        EXPECT_EQ(TraceEnabled(c.level), c.level >= 1);
        // The next level up must be refused; for level 5 this asks about 6, which no setting
        // enables.
        EXPECT_FALSE(TraceEnabled(c.level + 1));
    }
    ::unsetenv("KORV_TRACE_LEVEL");
    detail::resetTraceForTest();
}

TEST(TraceLevelTest, SetTraceLevelReplacesEnvironment) {
    ::setenv("KORV_TRACE_LEVEL", "5", 1);
    detail::resetTraceForTest();
    SetTraceLevel(2);  // reads the environment first, then overrides it
    EXPECT_TRUE(TraceEnabled(2));
    // The environment's 5 would let level 3 through, so a refusal shows that the set value won.
    EXPECT_FALSE(TraceEnabled(3));
    ::unsetenv("KORV_TRACE_LEVEL");
    detail::resetTraceForTest();
}

}  // namespace
}  // namespace korvane::logger
