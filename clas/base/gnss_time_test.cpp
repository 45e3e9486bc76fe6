/*
 * Checks the time conversions against known instants, the edges of the valid ranges and
 * out-of-range input. The GnssTime fixture resets the shared engine state around each test and
 * points its clock and tick sources at two file-level variables, so results that depend on the
 * current time are fixed by the test itself. Leap tables and clock offsets changed by one test are
 * dropped by the reset before the next. Expected instants are mostly built with cal and compared
 * through text, so those checks also exercise calendar_to_time and time_text.
 */
#include "clas/base/gnss_time.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "clas/base/engine_state.h"

namespace korvane::clas {
namespace {

// Milliseconds since 1970, UTC, as fixed_clock reports them. SetUp does not reset the value, so a
// test that depends on the wall clock sets it first.
int64_t g_clock_ms = 0;
int64_t fixed_clock() { return g_clock_ms; }

// Like g_clock_ms, this keeps its value from one test to the next.
uint32_t g_tick = 0;
uint32_t fixed_tick() { return g_tick; }

// The result carries no time system: the same call builds a UTC or a GPS reading, and the test
// decides which one it means.
gnss_time_t cal(double y, double mo, double d, double h = 0, double mi = 0, double s = 0) {
    const double ep[6] = {y, mo, d, h, mi, s};
    return calendar_to_time(ep);
}

// Copies the text out of the per-thread buffer. One expectation can then hold several texts at
// once, where raw time_text pointers would all show the last one written.
std::string text(gnss_time_t t, int n = 0) { return time_text(t, n); }

class GnssTime : public ::testing::Test {
  protected:
    void SetUp() override {
        // The reset comes first because it puts the default sources back; done after the two
        // assignments it would undo them.
        engine_state_reset();
        engine_state().time.clock_ms = fixed_clock;
        engine_state().time.tick_ms = fixed_tick;
    }
    // Keeps the fixed clock and tick from staying installed after the test.
    void TearDown() override { engine_state_reset(); }
    // Sets the wall clock to a UTC calendar instant.
    static void set_clock(gnss_time_t utc) {
        // The fraction is cut to whole milliseconds: 9.125 s adds 125 ms, while 0.9996 s would add
        // 999.
        g_clock_ms = utc.time * 1000 + static_cast<int64_t>(utc.sec * 1000);
    }
};

// Covers both ends of the valid years, leap days, rejected fields and fields that run over. The
// large run-over cases need 64-bit arithmetic: 1999999999 hours are 7199999996400 s, and adding
// 1704067200 for the start of 2024 gives 7201704063600. A negative minute count can carry a valid
// year to a time before 1970.
TEST_F(GnssTime, CalendarToTime) {
    struct Case {
        double ep[6];
        int64_t time;
        double sec;
    } cases[] = {
        {{1980, 1, 6, 0, 0, 0}, 315964800, 0.0},
        {{2000, 2, 29, 0, 0, 0.5}, 951782400, 0.5},
        {{1970, 1, 1, 0, 0, 0}, 0, 0.0},
        {{2099, 12, 31, 23, 59, 59.25}, 4102444799, 0.25},
        {{2024, 3, 1, 0, 0, 0}, 1709251200, 0.0},
        // Out of range: the zero time.
        {{1969, 12, 31, 0, 0, 0}, 0, 0.0},
        {{2100, 1, 1, 0, 0, 0}, 0, 0.0},
        {{2024, 0, 1, 0, 0, 0}, 0, 0.0},
        {{2024, 13, 1, 0, 0, 0}, 0, 0.0},
        {{NAN, 1, 1, 0, 0, 0}, 0, 0.0},
        {{2024, 1, 1e12, 0, 0, 0}, 0, 0.0},
        {{2024, 1, 1, 0, 0, INFINITY}, 0, 0.0},
        {{2024, 2, 31, 0, 0, 0}, 1709337600, 0.0},  // runs over into 2 March
        // Day, hour and minute may run over up to just below 2e9, and the second up to just
        // below 1e15, each counted exactly; at the bound or beyond, no time.
        {{2024, 1, 1, 0, 1999999999, 0}, 121704067140, 0.0},
        {{2024, 1, 1, 0, -1999999999, 0}, -118295932740, 0.0},
        {{2024, 1, 1, 1999999999, 0, 0}, 7201704063600, 0.0},
        {{2024, 1, 1, -1999999999, 0, 0}, -7198295929200, 0.0},
        {{2024, 1, 1999999999, 0, 0, 0}, 172801703894400, 0.0},
        {{2024, 1, 1, 0, 0, 999999999999999}, 1000001704067199, 0.0},
        {{2024, 1, 1, 0, 2e9, 0}, 0, 0.0},
        {{2024, 1, 1, -2e9, 0, 0}, 0, 0.0},
        {{2024, 1, 2e9, 0, 0, 0}, 0, 0.0},
        {{2024, 1, 1, 0, NAN, 0}, 0, 0.0},
        {{2024, 1, 1, 0, 0, 1e15}, 0, 0.0},
    };
    for (const Case& c : cases) {
        gnss_time_t t = calendar_to_time(c.ep);
        // Whole seconds must match exactly. For a rejected epoch both fields are expected to be 0,
        // which cannot be told from a genuine 1970-01-01 00:00:00.
        EXPECT_EQ(t.time, c.time) << c.ep[0] << "-" << c.ep[1] << "-" << c.ep[2];
        EXPECT_DOUBLE_EQ(t.sec, c.sec) << c.ep[0];
    }
}

// The instants sit at the edges of the calendar: the first day, a leap day in a century year, the
// last second of 2099 and the last second of 29 February 2024, one before 1709251200.
TEST_F(GnssTime, TimeToCalendar) {
    struct Case {
        gnss_time_t t;
        double ep[6];
    } cases[] = {
        {{951782400, 0.0}, {2000, 2, 29, 0, 0, 0}},
        {{0, 0.0}, {1970, 1, 1, 0, 0, 0}},
        {{4102444799, 0.5}, {2099, 12, 31, 23, 59, 59.5}},
        {{1709251199, 0.0}, {2024, 2, 29, 23, 59, 59}},
    };
    for (const Case& c : cases) {
        double ep[6];
        time_to_calendar(c.t, ep);
        for (int i = 0; i < 6; i++) EXPECT_DOUBLE_EQ(ep[i], c.ep[i]) << c.t.time << " field " << i;
    }
}

TEST_F(GnssTime, WeekForms) {
    // 315964800 + 2000 * 604800 = 1525564800.
    EXPECT_EQ(gps_week_to_time(2000, 0).time, 1525564800);
    int week = 0;
    EXPECT_EQ(time_to_gps_week(gnss_time_t{1525564800, 0.0}, &week), 0.0);
    EXPECT_EQ(week, 2000);
    // Two days and a quarter second into the week: the round trip must keep both the week and the
    // fraction.
    EXPECT_DOUBLE_EQ(time_to_gps_week(gps_week_to_time(2304, 2 * 86400 + 0.25), &week), 172800.25);
    EXPECT_EQ(week, 2304);
    // Seconds beyond +-1e9 count as 0; +-1e9 itself is kept.
    EXPECT_EQ(gps_week_to_time(2000, 2e9).time, 1525564800);
    // The sum falls back to the plain start of week 2000, not to a time shifted by the limit.
    EXPECT_EQ(gps_week_to_time(2000, -1.5e9).time, 1525564800);
    // Seconds may exceed one week; they are added to the epoch without being reduced to 604800.
    EXPECT_EQ(gps_week_to_time(0, 1e9).time, kGpsEpoch + 1000000000);
    // So do seconds that are no number at all (a binary field of a hostile frame).
    for (double bad : {std::nan(""), -std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        const gnss_time_t t = gps_week_to_time(2000, bad);
        EXPECT_EQ(t.time, 1525564800) << bad;
        EXPECT_EQ(t.sec, 0.0) << bad;
    }
    // A negative value truncates toward zero, leaving a negative fraction.
    gnss_time_t back = gps_week_to_time(2000, -1.25);
    // One whole second is taken off the week start and -0.25 stays in sec, so the pair still adds
    // up to -1.25 s.
    EXPECT_EQ(back.time, 1525564799);
    EXPECT_DOUBLE_EQ(back.sec, -0.25);

    EXPECT_EQ(gst_week_to_time(0, 0).time, 935280000);
    EXPECT_EQ(bdt_week_to_time(0, 0).time, 1136073600);
    EXPECT_DOUBLE_EQ(time_to_gst_week(gst_week_to_time(1250, 3600.5), &week), 3600.5);
    EXPECT_EQ(week, 1250);
    // Passing null for the week must still return the seconds.
    EXPECT_DOUBLE_EQ(time_to_bdt_week(bdt_week_to_time(950, 7.0), nullptr), 7.0);
    EXPECT_EQ(time_to_gps_week(bdt_week_to_time(0, 0), &week), 0.0);
    // 1356 * 604800 = 820108800, and adding 315964800 gives 1136073600, the BeiDou epoch.
    EXPECT_EQ(week, 1356);  // BeiDou's epoch is the start of GPS week 1356
}

TEST_F(GnssTime, AddAndDifference) {
    gnss_time_t t{1000, 0.75};
    // 0.75 + 0.5 = 1.25, so one second carries into time and 0.25 remains.
    gnss_time_t a = time_add_seconds(t, 0.5);
    EXPECT_EQ(a.time, 1001);
    EXPECT_DOUBLE_EQ(a.sec, 0.25);
    // 0.25 - 0.5 = -0.25, so a second is borrowed and the fraction comes back as 0.75. Unlike
    // gps_week_to_time, the addition leaves a non-negative fraction here.
    gnss_time_t b = time_add_seconds(gnss_time_t{1000, 0.25}, -0.5);
    EXPECT_EQ(b.time, 999);
    EXPECT_DOUBLE_EQ(b.sec, 0.75);
    // Whole seconds are 64-bit: a century added and taken away comes back.
    gnss_time_t far = time_add_seconds(t, 3.2e9);
    EXPECT_EQ(far.time, 3200001000);
    EXPECT_DOUBLE_EQ(time_diff_seconds(far, t), 3.2e9);
    // The whole and fractional parts are subtracted separately: (10 - 12) + (0.25 - 0.75) = -2.5.
    EXPECT_DOUBLE_EQ(time_diff_seconds(gnss_time_t{10, 0.25}, gnss_time_t{12, 0.75}), -2.5);
    // BeiDou time runs 14 s behind GPS time, so 100 becomes 86 and the reverse conversion restores
    // it.
    EXPECT_EQ(gpst_to_bdt(gnss_time_t{100, 0.5}).time, 86);
    EXPECT_EQ(bdt_to_gpst(gnss_time_t{86, 0.5}).time, 100);
}

// Each step is tested on the second where it takes effect and on the one before. At 2017-01-01
// 00:00:00 UTC the offset is 18 s, but at 23:59:59 it is still 17 s, which gives 00:00:16 GPS.
TEST_F(GnssTime, LeapSecondsAtTheSteps) {
    struct Case {
        gnss_time_t from;
        gnss_time_t to;
        bool to_gps;
    } cases[] = {
        {cal(2017, 1, 1), cal(2017, 1, 1, 0, 0, 18), true},
        {cal(2016, 12, 31, 23, 59, 59), cal(2017, 1, 1, 0, 0, 16), true},
        {cal(1981, 6, 30, 23, 59, 59), cal(1981, 6, 30, 23, 59, 59), true},  // before the table
        {cal(1981, 7, 1), cal(1981, 7, 1, 0, 0, 1), true},
        {cal(2017, 1, 1, 0, 0, 18), cal(2017, 1, 1), false},
        // The leap second itself has no UTC reading: 00:00:17 GPS is read by the -17 row.
        {cal(2017, 1, 1, 0, 0, 17), cal(2017, 1, 1), false},
        {cal(2017, 1, 1, 0, 0, 16), cal(2016, 12, 31, 23, 59, 59), false},
        {cal(1980, 1, 6), cal(1980, 1, 6), false},
    };
    for (const Case& c : cases) {
        // The flag selects the direction, so the from and to columns swap time systems between
        // rows.
        gnss_time_t got = c.to_gps ? utc_to_gpst(c.from) : gpst_to_utc(c.from);
        EXPECT_EQ(text(got), text(c.to)) << text(c.from) << (c.to_gps ? " to GPS" : " to UTC");
    }
}

// A file with the given contents that exists as long as the object does. The object must outlive
// the read that uses its path.
class TempFile {
  public:
    explicit TempFile(const std::string& contents) {
        // mkstemp writes the unique name over the X characters, so this has to be a writable array
        // and not a string literal. The name is copied to path_ only afterwards.
        char name[] = "/tmp/korvane-leapXXXXXX";
        int fd = mkstemp(name);
        path_ = name;
        FILE* fp = fdopen(fd, "w");
        std::fputs(contents.c_str(), fp);
        // Flushes the text and also closes fd, which the stream took over, so the contents can be
        // read as soon as the constructor returns.
        std::fclose(fp);
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const char* path() const { return path_.c_str(); }

  private:
    std::string path_;
};

TEST_F(GnssTime, LeapTableFromFile) {
    // Mixes rows that must be accepted with lines that must be skipped. Text after the seventh
    // number does not spoil a row, with or without a comment sign.
    std::string contents =
        "# UTC date and time, UTC-GPS\n"
        "2030 1 1 0 0 0 -19  # a future step\n"
        "garbage line\n"
        "2017 1 1 0 0 0\n"  // six numbers only: skipped
        "\n"
        "2017 1 1 0 0 0 -18 trailing words\n";
    TempFile file(contents);
    ASSERT_EQ(leap_table_read(file.path()), 1);
    // A reference into the engine state, so the checks after the second load see the new table
    // without fetching it again.
    const LeapTable& leaps = engine_state().time.leaps;
    EXPECT_EQ(leaps.rows[0][0], 2030);
    EXPECT_EQ(leaps.rows[0][6], -19);
    EXPECT_EQ(leaps.rows[1][0], 2017);
    EXPECT_EQ(leaps.rows[2][0], 0);  // the file's rows replace the built-in ones
    EXPECT_EQ(text(utc_to_gpst(cal(2030, 1, 1))), text(cal(2030, 1, 1, 0, 0, 19)));
    // 2012 lies before the oldest row of this file, 2017, so UTC and GPS time come out equal.
    EXPECT_EQ(text(utc_to_gpst(cal(2012, 1, 1))), text(cal(2012, 1, 1)));  // no row reaches it

    // More than 64 rows: the first 64 are kept and the terminator follows them.
    std::string many;
    // Years run down from 2099 to 2030, newest first as in the built-in table, and the offset
    // differs per row so that the rows are distinct.
    for (int i = 0; i < 70; i++)
        many += std::to_string(2099 - i) + " 1 1 0 0 0 -" + std::to_string(100 - i) + "\n";
    TempFile big(many);
    ASSERT_EQ(leap_table_read(big.path()), 1);
    // Index 63 holds the 64th row, year 2036. The next row has year 0 and marks the end, so the
    // array needs room for one row more than the limit.
    EXPECT_EQ(leaps.rows[63][0], 2099 - 63);
    EXPECT_EQ(leaps.rows[64][0], 0);

    // A file that cannot be opened leaves the table as it was.
    EXPECT_EQ(leap_table_read("/nonexistent/leap.txt"), 0);
    // Still the first row of the 70-row file.
    EXPECT_EQ(leaps.rows[0][0], 2099);
}

TEST_F(GnssTime, TimeFormat) {
    gnss_time_t t = cal(2024, 3, 1, 12, 5, 7.25);
    EXPECT_EQ(text(t, 3), "2024/03/01 12:05:07.250");
    EXPECT_EQ(text(t, 0), "2024/03/01 12:05:07");
    EXPECT_EQ(text(t, -4), "2024/03/01 12:05:07");
    EXPECT_EQ(text(t, 20), "2024/03/01 12:05:07.250000000000");  // clamped to 12
    gnss_time_t almost = cal(2024, 12, 31, 23, 59, 59.9996);
    // 59.9996 rounds to 60.000 at three decimals. The carry must run through minute, hour, day,
    // month and year instead of printing 60 seconds; with four decimals nothing is rounded up.
    EXPECT_EQ(text(almost, 3), "2025/01/01 00:00:00.000");
    EXPECT_EQ(text(almost, 4), "2024/12/31 23:59:59.9996");
    EXPECT_EQ(text(cal(2024, 3, 1, 0, 0, 0.6), 0), "2024/03/01 00:00:01");
}

// The first pointer is deliberately kept uncopied, so a buffer shared between threads would show
// the 2030 text in it. The second text is copied inside the thread, since its buffer belongs to
// that thread.
TEST_F(GnssTime, TimeTextIsPerThread) {
    const char* mine = time_text(cal(2024, 1, 1), 0);
    std::string other;
    std::thread([&] { other = time_text(cal(2030, 6, 1), 0); }).join();
    EXPECT_STREQ(mine, "2024/01/01 00:00:00");
    EXPECT_EQ(other, "2030/06/01 00:00:00");
}

TEST_F(GnssTime, DayOfYear) {
    EXPECT_DOUBLE_EQ(time_day_of_year(cal(2024, 1, 1)), 1.0);
    // 31 + 29 days precede March in a leap year; the 5th makes 65 and noon adds 0.5.
    EXPECT_DOUBLE_EQ(time_day_of_year(cal(2024, 3, 5, 12)), 65.5);
    EXPECT_DOUBLE_EQ(time_day_of_year(cal(2023, 12, 31)), 365.0);
    EXPECT_DOUBLE_EQ(time_day_of_year(cal(2024, 12, 31)), 366.0);
}

// Checks the grid and the window limits on both sides of the 5 ms slack. A time 4 ms before a grid
// point counts as on it, as does one 4 ms after. With start and end equal, the slack still lets
// that instant in.
TEST_F(GnssTime, TimeWindow) {
    gnss_time_t week_start = gps_week_to_time(2300, 0);
    auto at = [&](double tow) { return gps_week_to_time(2300, tow); };
    // Stands for an open side of the window.
    gnss_time_t none{0, 0.0};
    struct Case {
        gnss_time_t t, ts, te;
        double tint;
        int in;
    } cases[] = {
        {at(29.996), none, none, 30, 1},    {at(30.004), none, none, 30, 1},
        {at(30.02), none, none, 30, 0},     {at(31), none, none, 0, 1},
        {at(99.996), at(100), none, 0, 1},   // 4 ms before the start
        {at(99.994), at(100), none, 0, 0},   // 6 ms before it
        {at(200.004), none, at(200), 0, 1},  // within 5 ms after the end
        {at(200.006), none, at(200), 0, 0}, {week_start, week_start, week_start, 1, 1},
        {at(0.5), none, none, 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(time_in_window(c.t, c.ts, c.te, c.tint), c.in) << time_to_gps_week(c.t, nullptr);
    }
}

TEST_F(GnssTime, ResolveGpsWeek) {
    // The clock source is UTC, so the GPS instant is converted first. Starting 1000 s into the
    // week keeps the leap seconds from shifting the reading into week 2299.
    set_clock(gpst_to_utc(gps_week_to_time(2300, 1000)));
    // Of the weeks congruent to 0 modulo 1024, 2048 is 252 from 2300 while 3072 is 772 away.
    EXPECT_EQ(resolve_gps_week(0), 2048);
    EXPECT_EQ(resolve_gps_week(1000), 2024);
    EXPECT_EQ(resolve_gps_week(252), 2300);
    EXPECT_EQ(resolve_gps_week(1023), 2047);
    // A clock before week 1560 (2009-11-29) resolves against 1560.
    set_clock(cal(2001, 1, 1));
    // Measured from 1560, 2048 is 488 weeks away and 1024 is 536, so the later one is chosen.
    EXPECT_EQ(resolve_gps_week(0), 2048);
    EXPECT_EQ(resolve_gps_week(536), 1560);
}

TEST_F(GnssTime, NowWithOffset) {
    set_clock(cal(2024, 3, 5, 13, 47, 9.125));
    EXPECT_EQ(text(time_now(), 3), "2024/03/05 13:47:09.125");
    // Setting the time moves the offset; the clock's progress is still added.
    time_now_set(cal(2020, 1, 1));
    EXPECT_EQ(text(time_now(), 3), "2020/01/01 00:00:00.000");
    g_clock_ms += 2500;
    EXPECT_EQ(text(time_now(), 3), "2020/01/01 00:00:02.500");
    // A clock outside 1970-2099 reads as the zero time plus the offset.
    engine_state().time.clock_offset = 0.0;
    // Two seconds after 23:59:59 is 2100-01-01 00:00:01, just outside the calendar range.
    g_clock_ms = cal(2099, 12, 31, 23, 59, 59).time * 1000 + 2000;
    EXPECT_EQ(time_now().time, 0);
}

TEST_F(GnssTime, TickWrapsAndCompares) {
    // 256 ticks below the wrap: adding 0x200 leaves 0x100, numerically smaller than before, yet
    // the 32-bit difference is still 0x200.
    g_tick = 0xFFFFFF00u;
    uint32_t before = tick_ms();
    g_tick += 0x200;  // past 2^32
    uint32_t after = tick_ms();
    EXPECT_LT(after, before);
    EXPECT_EQ(tick_diff_ms(after, before), 0x200);
    EXPECT_EQ(tick_diff_ms(before, after), -0x200);
    // The real source is monotonic.
    engine_state_reset();
    uint32_t a = tick_ms();
    uint32_t b = tick_ms();
    EXPECT_GE(tick_diff_ms(b, a), 0);
}

TEST_F(GnssTime, SleepNeverShorterThanOneMillisecond) {
    // Values below 5, negative ones included, must last at least 1 ms; 5 is the first that is
    // slept as given. No upper limit is checked, because the scheduler may delay the wake-up.
    for (int ms : {-3, 0, 4, 5}) {
        auto start = std::chrono::steady_clock::now();
        sleep_ms(ms);
        auto slept = std::chrono::steady_clock::now() - start;
        EXPECT_GE(slept, std::chrono::milliseconds(ms < 5 ? 1 : ms)) << ms;
    }
}

TEST_F(GnssTime, TextFields) {
    EXPECT_DOUBLE_EQ(text_field_to_number("  0.5D+01", 0, 9), 5.0);
    // Eight characters from position 2 are "-1.25d-1", so the surrounding letters stay out of the
    // field and the lower-case exponent is read too.
    EXPECT_DOUBLE_EQ(text_field_to_number("xx-1.25d-1yy", 2, 8), -0.125);
    EXPECT_DOUBLE_EQ(text_field_to_number("12345", 1, 2), 23.0);
    // A width reaching past the end of the text is cut to what is there, whereas the width of 256
    // below is refused although the text is just as short.
    EXPECT_DOUBLE_EQ(text_field_to_number("  +7", 0, 10), 7.0);
    EXPECT_DOUBLE_EQ(text_field_to_number("abc", 0, 3), 0.0);
    EXPECT_DOUBLE_EQ(text_field_to_number("1.5", 3, 2), 0.0);  // at the end: empty field
    EXPECT_DOUBLE_EQ(text_field_to_number("1.5", 4, 2), 0.0);  // past the end
    EXPECT_DOUBLE_EQ(text_field_to_number("1.5", -1, 2), 0.0);
    EXPECT_DOUBLE_EQ(text_field_to_number("1.5", 0, 256), 0.0);

    gnss_time_t t{};
    // The field starts after the "> " marker. The two-digit year 24 becomes 2024, while 85 below
    // becomes 1985.
    EXPECT_EQ(text_field_to_time("> 24 3 1 12 0 0.0 rest", 2, 16, &t), 0);
    EXPECT_EQ(text(t), "2024/03/01 12:00:00");
    EXPECT_EQ(text_field_to_time("85 1 2 3 4 5.5", 0, 20, &t), 0);
    EXPECT_EQ(text(t, 1), "1985/01/02 03:04:05.5");
    EXPECT_EQ(text_field_to_time("2024 3 1 12 0", 0, 40, &t), -1);  // five numbers
    // The text has 15 characters, so position 16 is past its end.
    EXPECT_EQ(text_field_to_time("2024 3 1 12 0 0", 16, 5, &t), -1);
    EXPECT_EQ(text_field_to_time("2024 3 1 12 0 0", -1, 5, &t), -1);

    gnss_time_t kept{42, 0.0};
    EXPECT_EQ(text_to_time("2024 03 01 12 00 00", &kept), 0);
    EXPECT_EQ(text(kept), "2024/03/01 12:00:00");
    kept = gnss_time_t{42, 0.0};
    // Only the first 43 characters count: the sixth number lies beyond them.
    text_to_time("2024 03 01 12 00                                  07", &kept);
    // The preset 42 shows that the target was not written.
    EXPECT_EQ(kept.time, 42);
}

TEST_F(GnssTime, SiderealTimeStaysInOneTurn) {
    // 18.697374558 h at J2000 (2000-01-01 12:00 UT1).
    EXPECT_NEAR(utc_to_gmst(cal(2000, 1, 1, 12), 0.0), 4.894961212823756, 1e-8);
    // Before 2000 the series is negative; the angle is still given in [0, 2pi).
    for (gnss_time_t t : {cal(1990, 6, 1, 3), cal(1970, 1, 1, 0, 0, 0.5), cal(2099, 12, 31, 23, 59, 59)}) {
        // A UT1 offset of -0.4 s still leaves the 1970 case 0.1 s after the epoch.
        double gmst = utc_to_gmst(t, -0.4);
        EXPECT_GE(gmst, 0.0) << text(t);
        EXPECT_LT(gmst, 2 * M_PI) << text(t);
    }
}

// Rows run from the newest step to the oldest, -18 down to -1, with a zero year after the 18th as
// the end mark.
TEST_F(GnssTime, BuiltInLeapTableMatchesTheSharedSteps) {
    const LeapTable& leaps = engine_state().time.leaps;
    EXPECT_EQ(leaps.rows[0][0], 2017);
    EXPECT_EQ(leaps.rows[0][6], -18);
    EXPECT_EQ(leaps.rows[17][0], 1981);
    EXPECT_EQ(leaps.rows[17][1], 7);
    EXPECT_EQ(leaps.rows[17][6], -1);
    EXPECT_EQ(leaps.rows[18][0], 0);
}

}  // namespace
}  // namespace korvane::clas
