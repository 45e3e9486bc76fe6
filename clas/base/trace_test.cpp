/*
 * Checks the trace by writing messages and dumps to files in a temporary directory and comparing
 * their whole text. The fixture resets the engine state and hooks in a clock and a tick that stand
 * still until a test moves them, so times, day changes and tick prefixes are exact. Where text
 * should reach the error output, a StderrCapture is set up before the messages and read after the
 * trace is closed.
 */
#include "clas/base/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clas/base/gnss_time.h"
#include "clas/records/records_nav.h"
#include "tests/support/test_files.h"

namespace korvane::clas {
namespace {

namespace fs = std::filesystem;

int64_t g_clock_ms = 0;
int64_t fixed_clock() { return g_clock_ms; }
uint32_t g_tick = 0;
uint32_t fixed_tick() { return g_tick; }

void set_clock_utc(double y, double mo, double d, double h, double mi, double s) {
    const double ep[6] = {y, mo, d, h, mi, s};
    g_clock_ms = calendar_to_time(ep).time * 1000;
}

using testsupport::readFile;

// Sends the process's error output to a file while alive.
class StderrCapture {
  public:
    // Swaps the descriptor rather than the FILE, so the trace code's own writes to stderr land in
    // the file. O_TRUNC lets one test capture into the same path again without seeing earlier
    // text.
    explicit StderrCapture(fs::path path) : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture before reading: whatever is written to stderr afterwards goes to the real
    // error output.
    std::string text() {
        restore();
        return readFile(path_);
    }

  private:
    // Runs from both text() and the destructor; saved_ at -1 marks the work as done, so the second
    // run does nothing. The flush comes first, while the descriptor still points at the file.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    fs::path path_;
    int saved_ = -1;
};

class Trace : public ::testing::Test {
  protected:
    // The reset comes before the hooks, so that they are set on the fresh state. g_tick is not
    // reset and may carry over from an earlier test, which is harmless because tick prefixes count
    // from trace_open.
    void SetUp() override {
        engine_state_reset();
        engine_state().time.clock_ms = fixed_clock;
        engine_state().time.tick_ms = fixed_tick;
        set_clock_utc(2024, 3, 5, 13, 47, 9);
        // mkdtemp overwrites the X's in place, so the name must be a writable array, not a pointer
        // to a literal.
        char name[] = "/tmp/korvane-traceXXXXXX";
        dir_ = mkdtemp(name);
    }
    void TearDown() override {
        // The reset closes a trace that a test left open, before its directory is removed.
        engine_state_reset();
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

// Level 1 goes to both places, but only the trace file's copy carries the level prefix.
TEST_F(Trace, LevelFilterAndPrefixes) {
    fs::path file = dir_ / "rtk.trace";
    StderrCapture err(dir_ / "stderr");
    trace_open(file.c_str());
    trace_level_set(3);
    for (int level = 1; level <= 5; level++) trace_log(level, "message at %d\n", level);
    trace_close();
    EXPECT_EQ(readFile(file), "1 message at 1\n2 message at 2\n3 message at 3\n");
    EXPECT_EQ(err.text(), "message at 1\n");
}

// Time texts and other values made for a message cost nothing below the trace level.
TEST_F(Trace, ArgumentsBelowTheLevelAreNotEvaluated) {
    trace_open((dir_ / "rtk.trace").c_str());
    trace_level_set(2);
    int made = 0;
    auto text = [&made] {
        ++made;
        return "text";
    };
    trace_log(3, "%s\n", text());
    trace_log_tick(4, "%s\n", text());
    EXPECT_EQ(made, 0);
    trace_log(2, "%s\n", text());
    trace_log_tick(2, "%s\n", text());
    EXPECT_EQ(made, 2);
    trace_close();
    // The level is still 2 here; it is the cleared open flag that stops the argument from being
    // evaluated.
    trace_log(2, "%s\n", text());  // no trace open
    EXPECT_EQ(made, 2);
}

TEST_F(Trace, OutOfLineFormsBehaveAlike) {
    // Taking the address reaches the out-of-line definitions instead of the inlined gate.
    void (*log)(int, const char*, ...) = trace_log;
    // A function-like macro expands only when an opening parenthesis follows its name, so the bare
    // name here means the function.
    void (*log_tick)(int, const char*, ...) = trace_log_tick;
    fs::path file = dir_ / "rtk.trace";
    StderrCapture err(dir_ / "stderr");
    trace_open(file.c_str());
    trace_level_set(2);
    log(1, "one %d\n", 1);
    log(3, "filtered\n");
    log_tick(2, "tick\n");
    trace_close();
    EXPECT_EQ(readFile(file), "1 one 1\n2     0.000: tick\n");
    EXPECT_EQ(err.text(), "one 1\n");
}

// trace_level_set is not called: the test relies on the reset leaving the level at 0, which shuts
// out even level 1 from the file.
TEST_F(Trace, LevelZeroWritesNoLineButErrorsReachStderr) {
    fs::path file = dir_ / "rtk.trace";
    StderrCapture err(dir_ / "stderr");
    trace_open(file.c_str());  // created even at level 0
    trace_log(1, "bad frame %s\n", "x");
    trace_log(3, "detail\n");
    trace_log_tick(1, "tick lines never go to stderr\n");
    trace_close();
    trace_log(1, "closed, still reported\n");
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(readFile(file), "");
    EXPECT_EQ(err.text(), "bad frame x\nclosed, still reported\n");
}

TEST_F(Trace, EmptyOrUnopenablePathFallsBackToStderr) {
    for (const char* path : {"", "/nonexistent-dir/rtk.trace"}) {
        // Built anew for each path and ahead of trace_open. The fallback makes stderr the trace
        // file itself, hence the "2 " prefix in the expected text.
        StderrCapture err(dir_ / "stderr");
        trace_open(path);
        trace_level_set(2);
        trace_log(2, "to stderr\n");
        trace_close();
        EXPECT_EQ(err.text(), "2 to stderr\n") << path;
        // Closing never closes the error output itself.
        EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1);
    }
}

TEST_F(Trace, TickPrefixAcrossTheTickWrap) {
    fs::path file = dir_ / "rtk.trace";
    // This is 500 ms before the wrap. Adding 1500 leaves g_tick at 1000, and the unsigned
    // difference from the opening tick is still 1500, printed as 1.500; 123456 more gives 124.956.
    g_tick = 0xFFFFFFFFu - 499;
    trace_open(file.c_str());
    trace_level_set(5);
    g_tick += 1500;  // wrapped past 2^32
    trace_log_tick(3, "createdir: path=%s\n", "a/b");
    g_tick += 123456;
    trace_log_tick(5, "later\n");
    trace_close();
    EXPECT_EQ(readFile(file), "3     1.500: createdir: path=a/b\n5   124.956: later\n");
}

TEST_F(Trace, ReopensAtGpsDayChangeOnlyForKeywordPaths) {
    // 23:59:30 UTC on Tuesday 2024-03-05 is 23:59:48 GPS; the GPS day ends 12 s later.
    set_clock_utc(2024, 3, 5, 23, 59, 30);
    fs::path keyword = dir_ / "rtk_%Y%m%d.trace";
    trace_open(keyword.c_str());
    trace_level_set(3);
    trace_log(3, "before midnight\n");
    set_clock_utc(2024, 3, 5, 23, 59, 41);  // 23:59:59 GPS: same day
    trace_log(3, "still Tuesday\n");
    // The day check runs inside the next message write, before the text goes out, so the message
    // that notices the change is already in the new file.
    set_clock_utc(2024, 3, 5, 23, 59, 43);  // 00:00:01 GPS on Wednesday
    trace_log(3, "after midnight\n");
    trace_close();
    EXPECT_EQ(readFile(dir_ / "rtk_20240305.trace"), "3 before midnight\n3 still Tuesday\n");
    EXPECT_EQ(readFile(dir_ / "rtk_20240306.trace"), "3 after midnight\n");

    // A plain path, or one whose only keyword is a station name, stays one file.
    for (const char* name : {"plain.trace", "station_%r.trace"}) {
        // Neither name has a time keyword to expand, so the day check leaves the open file alone
        // even two days later. The %r stays in the file's name, which is why it is read back under
        // the unexpanded path.
        set_clock_utc(2024, 3, 5, 23, 59, 30);
        fs::path plain = dir_ / name;
        trace_open(plain.c_str());
        trace_level_set(3);
        trace_log(3, "a\n");
        set_clock_utc(2024, 3, 7, 12, 0, 0);
        trace_log(3, "b\n");
        trace_close();
        EXPECT_EQ(readFile(plain), "3 a\n3 b\n") << name;
    }
    // Two dated files and two plain ones: a stray file from an unwanted reopen would raise the
    // count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 4);
}

TEST_F(Trace, FailedDayReopenFallsBackToStderr) {
    set_clock_utc(2024, 3, 5, 12, 0, 0);
    fs::path sub = dir_ / "gone";
    fs::create_directory(sub);
    fs::path keyword = sub / "rtk_%Y%m%d.trace";
    trace_open(keyword.c_str());
    trace_level_set(3);
    fs::remove_all(sub);  // the next day's file cannot be created
    set_clock_utc(2024, 3, 6, 12, 0, 0);
    // Must be in place before the next message, since that message triggers the failing reopen. At
    // level 3 there is no separate error copy, so the prefixed line is all that stderr receives.
    StderrCapture err(dir_ / "stderr");
    trace_log(3, "next day\n");
    trace_close();
    EXPECT_EQ(err.text(), "3 next day\n");
}

TEST_F(Trace, TwoThreadsNeverMixALine) {
    fs::path file = dir_ / "rtk.trace";
    trace_open(file.c_str());
    trace_level_set(5);
    // Different letters and lengths, so a line spliced from both threads matches neither of the
    // prefixes tested below, and the two counts show up lost lines.
    const std::string a(200, 'a');
    const std::string b(300, 'b');
    constexpr int kLines = 2000;
    auto writer = [](const std::string* text) {
        for (int i = 0; i < kLines; i++) trace_log(4, "%s %d\n", text->c_str(), i);
    };
    std::thread first(writer, &a);
    std::thread second(writer, &b);
    first.join();
    second.join();
    trace_close();
    std::ifstream in(file);
    std::string line;
    int count_a = 0, count_b = 0;
    while (std::getline(in, line)) {
        if (line.starts_with("4 " + a + " ")) {
            count_a++;
        } else if (line.starts_with("4 " + b + " ")) {
            count_b++;
        } else {
            ADD_FAILURE() << "mixed line: " << line.substr(0, 80);
            break;
        }
    }
    EXPECT_EQ(count_a, kLines);
    EXPECT_EQ(count_b, kLines);
}

TEST_F(Trace, MatrixAndHexDumps) {
    fs::path file = dir_ / "rtk.trace";
    trace_open(file.c_str());
    trace_level_set(4);
    const double a[6] = {1, 2, 3, 4, 5, 6};  // 2 x 3, column-major
    // Element (i, j) is a[i + j * 2], so the first row prints a[0], a[2], a[4]: 1, 3, 5.
    trace_matrix(4, a, 2, 3, 5, 1);
    trace_matrix(4, a, 2, 0, 5, 1);  // no columns: two empty lines
    trace_matrix(5, a, 2, 3, 5, 1);  // above the level
    const uint8_t bytes[10] = {0xD3, 0x00, 0x13, 0x3E, 0xD7, 0xD3, 0x02, 0x02, 0x98, 0x0E};
    trace_hex(4, bytes, 10);
    // trace_hex does not flush, so its line is sure to be in the file only once the close has
    // written it out.
    trace_close();
    EXPECT_EQ(readFile(file), "   1.0   3.0   5.0\n   2.0   4.0   6.0\n\n\nD300133ED7D30202 980E\n");
}

TEST_F(Trace, ObservationAndEphemerisDumps) {
    fs::path file = dir_ / "rtk.trace";
    trace_open(file.c_str());
    trace_level_set(4);
    // At three decimals 9.9996 s rounds up, so the expected text shows 13:47:10.000.
    const double ep[6] = {2024, 3, 5, 13, 47, 9.9996};
    obs_record_t obs[2] = {};
    obs[0].time = calendar_to_time(ep);
    obs[0].sat = 69;
    obs[0].rcv = 1;
    obs[0].L[0] = 123456789.123;
    obs[0].P[0] = 21000000.5;
    obs[0].LLI[0] = 1;
    obs[0].code[0] = 1;
    obs[0].code[1] = 14;
    // 45.25 is an exact tie at one decimal and prints as 45.2, rounded to the even digit.
    obs[0].SNR[0] = 181;  // 45.25 dB-Hz
    obs[1] = obs[0];
    // The empty name is padded to three blanks by %-3s, which keeps the columns in line.
    obs[1].sat = 82;  // no satellite text
    obs[1].rcv = 2;
    trace_obs(4, obs, 2);

    // Zeroed, so the ionosphere values not set below print as 0. eph stays a local that nav only
    // points to, so freeing nav is enough.
    auto* nav = static_cast<nav_data_t*>(std::calloc(1, sizeof(nav_data_t)));
    broadcast_eph_t eph{};
    eph.sat = 5;
    eph.iode = 45;
    eph.iodc = 301;
    eph.svh = 0x3f;
    const double toe[6] = {2024, 3, 5, 12, 0, 0};
    eph.toe = eph.toc = calendar_to_time(toe);
    nav->n = 1;
    nav->eph = &eph;
    // The first GPS value and the last Galileo value pin the order of the three lines: they must
    // appear first on line one and last on line three.
    nav->ion_gps[0] = 1.1e-8;
    nav->ion_gal[3] = -2.5e-3;
    trace_eph(4, nav);
    trace_eph(5, nav);  // above the level
    std::free(nav);
    trace_close();
    EXPECT_EQ(
        readFile(file),
        " ( 1) 2024/03/05 13:47:10.000 J01 rcv1 123456789.123         0.000  21000000.500         0.000 "
        "1 0 1 14 45.2 0.0\n"
        " ( 2) 2024/03/05 13:47:10.000     rcv2 123456789.123         0.000  21000000.500         0.000 "
        "1 0 1 14 45.2 0.0\n"
        "(  1) G05 : 2024/03/05 12:00:00 2024/03/05 12:00:00  45 301 3f\n"
        "(ion) 1.1000e-08 0.0000e+00 0.0000e+00 0.0000e+00\n"
        "(ion) 0.0000e+00 0.0000e+00 0.0000e+00 0.0000e+00\n"
        "(ion) 0.0000e+00 0.0000e+00 0.0000e+00 -2.5000e-03\n");
}

TEST_F(Trace, ReopenReplacesAnOpenTrace) {
    fs::path first = dir_ / "first.trace";
    fs::path second = dir_ / "second.trace";
    trace_open(first.c_str());
    trace_level_set(2);
    trace_log(2, "one\n");
    // Opening again closes the first file but leaves the level at 2, so "two" passes without
    // another trace_level_set.
    trace_open(second.c_str());
    trace_log(2, "two\n");
    engine_state_reset();  // closes the trace
    trace_log(2, "dropped\n");
    EXPECT_EQ(readFile(first), "2 one\n");
    EXPECT_EQ(readFile(second), "2 two\n");
}

}  // namespace
}  // namespace korvane::clas
