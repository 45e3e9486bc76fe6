/*
 * Converts between calendar fields, week numbers with seconds, and gnss_time_t, which holds whole
 * seconds since 1970 plus a fraction. Calendar and week forms meet in that type, so going from one
 * to the other takes two calls. The clock, its offset, the sleep function and the leap-second
 * table come from engine_state().time. time_now_set and leap_table_read change that state for the
 * whole process, so later clock readings and UTC conversions follow it.
 */
#include "clas/base/gnss_time.h"

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "clas/base/engine_state.h"
#include "clas/base/setting_file.h"
#include "clas/base/text_format.h"

namespace korvane::clas {

namespace {

// Day of the year on which each month starts in a common year.
constexpr int kMonthStartDay[12] = {1, 32, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};

// Month lengths over a four-year cycle that starts with the common year 1970.
constexpr int kMonthLength[48] = {
    31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31,  //
    31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31,  //
    31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31,  //
    31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31,
};

constexpr double kJ2000[6] = {2000, 1, 1, 12, 0, 0};
constexpr int64_t kEndOf2099 = 4102444800;  // 2100-01-01 00:00:00

gnss_time_t week_to_time(int64_t epoch, int week, double sec) {
    // NaN passes every comparison: it is refused by name, before any conversion to whole seconds.
    if (!std::isfinite(sec) || sec < -1e9 || sec > 1e9) sec = 0.0;
    // The cast cuts toward zero, so a negative sec leaves a negative fraction, unlike
    // time_add_seconds, which floors.
    int64_t whole = static_cast<int64_t>(sec);
    return gnss_time_t{epoch + int64_t{kSecondsPerWeek} * week + whole, sec - static_cast<double>(whole)};
}

double time_to_week(int64_t epoch, gnss_time_t t, int* week) {
    int64_t s = t.time - epoch;
    // With s = 1,209,700 this gives week 2 and 100 s. A time less than a week before the epoch
    // gives week 0 with negative seconds.
    int64_t w = s / kSecondsPerWeek;
    if (week) *week = static_cast<int>(w);
    return static_cast<double>(s - w * kSecondsPerWeek) + t.sec;
}

int scan_epoch(const char* text, double* ep) {
    return text_scan(text, "%lf %lf %lf %lf %lf %lf", &ep[0], &ep[1], &ep[2], &ep[3], &ep[4], &ep[5]);
}

gnss_time_t numbers_to_time(double* ep) {
    // Two-digit years run from 1980 to 2079: 80 becomes 1980 and 79 becomes 2079. The caller's
    // array is changed too.
    if (ep[0] < 100.0) ep[0] += ep[0] < 80.0 ? 2000.0 : 1900.0;
    return calendar_to_time(ep);
}

}  // namespace

int64_t system_clock_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

uint32_t system_tick_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

gnss_time_t calendar_to_time(const double* ep) {
    // Compared as doubles so that a NaN or a huge value never reaches an int conversion.
    if (!(ep[0] >= 1970.0 && ep[0] < 2100.0) || !(ep[1] >= 1.0 && ep[1] < 13.0)) return gnss_time_t{0, 0.0};
    // Day, hour and minute may run over (31 February is 2 March), but a value no int holds,
    // or a second no count holds, is no time at all.
    for (int i = 2; i < 5; i++) {
        if (!(std::fabs(ep[i]) < 2e9)) return gnss_time_t{0, 0.0};
    }
    if (!(std::fabs(ep[5]) < 1e15)) return gnss_time_t{0, 0.0};
    // Every field is below 2e9 in magnitude and each product is taken in 64 bits, where the
    // largest sum (about 1.7e14 s from the day) cannot overflow.
    const int year = static_cast<int>(ep[0]);
    const int mon = static_cast<int>(ep[1]);
    const int64_t day = static_cast<int64_t>(ep[2]);
    const int64_t hour = static_cast<int64_t>(ep[3]);
    const int64_t min = static_cast<int64_t>(ep[4]);
    // (year - 1969) / 4 counts the leap days of earlier years, and the last term adds this year's
    // from March on. 1 March 1972 gives 730 + 0 + 60 + 1 - 2 + 1 = 790 days. Division by four is
    // enough because 2000 was a leap year and 2100 is refused above.
    const int64_t days = int64_t{year - 1970} * 365 + (year - 1969) / 4 + kMonthStartDay[mon - 1] + day - 2 +
                         (year % 4 == 0 && mon >= 3 ? 1 : 0);
    // Floor keeps the fraction in [0, 1) for negative seconds as well: -0.25 becomes -1 and 0.75.
    double sec = std::floor(ep[5]);
    gnss_time_t t;
    t.time = days * 86400 + hour * 3600 + min * 60 + static_cast<int64_t>(sec);
    t.sec = ep[5] - sec;
    return t;
}

void time_to_calendar(gnss_time_t t, double* ep) {
    int64_t days = t.time / 86400;
    int64_t sec = t.time - days * 86400;
    // 1461 days make one four-year cycle. Day 790 loses 365 twice, then 31 and 29, and stops at
    // month index 26 with 0 left: 1 March 1972.
    int64_t d = days % 1461;
    int mon = 0;
    for (; mon < 48; mon++) {
        if (d < kMonthLength[mon]) break;
        d -= kMonthLength[mon];
    }
    ep[0] = static_cast<double>(1970 + days / 1461 * 4 + mon / 12);
    ep[1] = mon % 12 + 1;
    ep[2] = static_cast<double>(d + 1);
    ep[3] = static_cast<double>(sec / 3600);
    ep[4] = static_cast<double>(sec % 3600 / 60);
    ep[5] = static_cast<double>(sec % 60) + t.sec;
}

// The three week systems differ here only in their epoch; no offset between time scales is
// applied.
gnss_time_t gps_week_to_time(int week, double sec) { return week_to_time(kGpsEpoch, week, sec); }
double time_to_gps_week(gnss_time_t t, int* week) { return time_to_week(kGpsEpoch, t, week); }
gnss_time_t gst_week_to_time(int week, double sec) { return week_to_time(kGstEpoch, week, sec); }
double time_to_gst_week(gnss_time_t t, int* week) { return time_to_week(kGstEpoch, t, week); }
gnss_time_t bdt_week_to_time(int week, double sec) { return week_to_time(kBdtEpoch, week, sec); }
double time_to_bdt_week(gnss_time_t t, int* week) { return time_to_week(kBdtEpoch, t, week); }

gnss_time_t time_add_seconds(gnss_time_t t, double sec) {
    double x = t.sec + sec;
    // Floor borrows a second when needed: 0.25 s minus 0.5 s gives whole -1 and fraction 0.75.
    double whole = std::floor(x);
    t.time += static_cast<int64_t>(whole);
    t.sec = x - whole;
    return t;
}

double time_diff_seconds(gnss_time_t t1, gnss_time_t t2) {
    // The whole seconds are subtracted as integers first, so the fractions are not rounded against
    // a count in the billions.
    return static_cast<double>(t1.time - t2.time) + (t1.sec - t2.sec);
}

gnss_time_t time_now() {
    const TimeState& state = engine_state().time;
    int64_t ms = state.clock_ms();
    int64_t whole = ms / 1000;
    int64_t rest = ms % 1000;
    // Division cuts toward zero, so -1 ms arrives as 0 and -1 and becomes second -1 with 999 ms.
    if (rest < 0) {
        whole--;
        rest += 1000;
    }
    // The clock's calendar epoch as calendar_to_time would give it, without the round trip
    // through the calendar (the trace reads the clock for every line): outside 1970-2099
    // it is the zero time.
    gnss_time_t t{whole, static_cast<double>(rest) * 0.001};
    if (whole < 0 || whole >= kEndOf2099) t = gnss_time_t{0, 0.0};
    return time_add_seconds(t, state.clock_offset);
}

// time_now already includes the old offset, so only the remaining difference is added.
void time_now_set(gnss_time_t t) { engine_state().time.clock_offset += time_diff_seconds(t, time_now()); }

// Rows are newest first, so the first one not later than t is in force. Its UTC - GPS value is
// negative, and subtracting -18 adds 18 s. A time older than the last row comes back unchanged.
gnss_time_t utc_to_gpst(gnss_time_t t) {
    const LeapTable& leaps = engine_state().time.leaps;
    for (int i = 0; leaps.rows[i][0] > 0; i++) {
        if (time_diff_seconds(t, calendar_to_time(leaps.rows[i])) >= 0.0) {
            return time_add_seconds(t, -leaps.rows[i][6]);
        }
    }
    return t;
}

gnss_time_t gpst_to_utc(gnss_time_t t) {
    const LeapTable& leaps = engine_state().time.leaps;
    for (int i = 0; leaps.rows[i][0] > 0; i++) {
        // Row dates are in UTC, so t is first converted with the row's own offset and then
        // compared. Ten seconds past the date of a -18 row gives 8 s before it, and the next older
        // row is tried.
        gnss_time_t u = time_add_seconds(t, leaps.rows[i][6]);
        if (time_diff_seconds(u, calendar_to_time(leaps.rows[i])) >= 0.0) return u;
    }
    return t;
}

gnss_time_t gpst_to_bdt(gnss_time_t t) { return time_add_seconds(t, -14.0); }
gnss_time_t bdt_to_gpst(gnss_time_t t) { return time_add_seconds(t, 14.0); }

// Returns 0 only if the file cannot be opened, and the old table then stays. The rows must already
// be newest first, as their order is kept. A file with no usable row installs an empty table, and
// the UTC conversions then change nothing.
int leap_table_read(const char* path) {
    FILE* fp = open_setting_file(path, kTableFileMax);
    if (!fp) return 0;
    LeapTable table{};
    int n = 0;
    char line[256];
    while (n < kMaxLeapRows && std::fgets(line, sizeof line, fp)) {
        if (char* hash = std::strchr(line, '#')) *hash = '\0';
        int values[7];
        if (text_scan(line, "%d %d %d %d %d %d %d", &values[0], &values[1], &values[2], &values[3],
                      &values[4], &values[5], &values[6]) < 7) {
            // Blank lines, comments and rows with fewer than seven numbers are skipped without
            // ending the read.
            continue;
        }
        for (int j = 0; j < 7; j++) table.rows[n][j] = values[j];
        n++;
    }
    std::fclose(fp);
    engine_state().time.leaps = table;  // rows after the last one stay zero: the terminator
    return 1;
}

double utc_to_gmst(gnss_time_t t, double ut1_utc) {
    gnss_time_t tut = time_add_seconds(t, ut1_utc);
    double ep[6];
    time_to_calendar(tut, ep);
    double ut = ep[3] * 3600.0 + ep[4] * 60.0 + ep[5];
    ep[3] = ep[4] = ep[5] = 0.0;
    gnss_time_t tut0 = calendar_to_time(ep);
    // Julian centuries from noon on 1 January 2000 to the midnight that starts the day; the time
    // since that midnight enters through ut.
    double t1 = time_diff_seconds(tut0, calendar_to_time(kJ2000)) / 86400.0 / 36525.0;
    double t2 = t1 * t1;
    double t3 = t2 * t1;
    double gmst0 = 24110.54841 + 8640184.812866 * t1 + 0.093104 * t2 - 6.2E-6 * t3;
    double gmst = std::fmod(gmst0 + 1.002737909350795 * ut, 86400.0);
    // Before 2000 the series is negative; the angle still belongs in [0, 2pi).
    if (gmst < 0.0) gmst += 86400.0;
    // 43200 s is half a turn, so this turns seconds into radians.
    return gmst * M_PI / 43200.0;
}

void time_format(gnss_time_t t, char* s, int n) {
    if (n < 0) n = 0;
    if (n > 12) n = 12;
    // Carries before printing, so that 59.9996 with three decimals moves to the next minute and
    // does not print as 60.000.
    if (1.0 - t.sec < 0.5 / std::pow(10.0, n)) {
        t.time++;
        t.sec = 0.0;
    }
    double ep[6];
    time_to_calendar(t, ep);
    text_print(s, kTimeTextSize, "%04.0f/%02.0f/%02.0f %02.0f:%02.0f:%0*.*f", ep[0], ep[1], ep[2], ep[3],
               ep[4], n <= 0 ? 2 : n + 3, n <= 0 ? 0 : n, ep[5]);
}

// The next call on the same thread overwrites the text, so two results cannot be used in one print
// call.
const char* time_text(gnss_time_t t, int n) {
    thread_local char buffer[kTimeTextSize];
    time_format(t, buffer, n);
    return buffer;
}

double time_day_of_year(gnss_time_t t) {
    double ep[6];
    time_to_calendar(t, ep);
    ep[1] = ep[2] = 1.0;
    ep[3] = ep[4] = ep[5] = 0.0;
    // Counts from 1: noon on 1 January is 1.5.
    return time_diff_seconds(t, calendar_to_time(ep)) / 86400.0 + 1.0;
}

int time_in_window(gnss_time_t t, gnss_time_t ts, gnss_time_t te, double tint) {
    // Adding 0.005 accepts times within about 5 ms on either side of a multiple of tint: with 30,
    // 59.997 leaves 0.002 and passes, while 60.006 leaves 0.011 and fails.
    if (tint > 0.0 && std::fmod(time_to_gps_week(t, nullptr) + 0.005, tint) > 0.01) return 0;
    // A bound whose time is 0 is open; both ends have 5 ms of tolerance.
    if (ts.time != 0 && time_diff_seconds(t, ts) < -0.005) return 0;
    if (te.time != 0 && time_diff_seconds(t, te) >= 0.005) return 0;
    return 1;
}

int resolve_gps_week(int week) {
    int64_t w = (utc_to_gpst(time_now()).time - kGpsEpoch) / kSecondsPerWeek;
    // Keeps a clock that is set too early from pulling the result into an older cycle.
    if (w < 1560) w = 1560;
    // Picks the cycle of 1024 weeks that lands nearest the current week. For week 352 in week
    // 2400, r is 2560, r % 1024 is 512, and the result is 352 + 2048 = 2400.
    int64_t r = w - week + 512;
    return static_cast<int>(week + r - r % 1024);
}

uint32_t tick_ms() { return engine_state().time.tick_ms(); }

void system_sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Requests below 5 ms, including zero and negative ones, become 1 ms.
void sleep_ms(int ms) { engine_state().time.sleep_ms(ms < 5 ? 1 : ms); }

double text_field_to_number(const char* s, int i, int n) {
    if (i < 0 || static_cast<size_t>(i) > std::strlen(s) || n > 255) return 0.0;
    char field[256];
    int k = 0;
    // Fortran-style exponents are rewritten for the scan: 1.5D-3 is read as 1.5E-3.
    for (const char* p = s + i; *p && k < n; p++) field[k++] = (*p == 'd' || *p == 'D') ? 'E' : *p;
    field[k] = '\0';
    double value = 0.0;
    // A blank field also gives 0, so callers cannot tell it from a written zero.
    if (text_scan(field, "%lf", &value) != 1) return 0.0;
    return value;
}

int text_field_to_time(const char* s, int i, int n, gnss_time_t* t) {
    size_t len = std::strlen(s);
    if (i < 0 || static_cast<size_t>(i) > (len < 255 ? len : 255)) return -1;
    char field[256];
    int k = 0;
    for (const char* p = s + i; *p && k < n && k < 255; p++) field[k++] = *p;
    field[k] = '\0';
    double ep[6];
    // All six numbers are required; on failure *t keeps its old value.
    if (scan_epoch(field, ep) < 6) return -1;
    *t = numbers_to_time(ep);
    return 0;
}

int text_to_time(const char* s, gnss_time_t* t) {
    char field[44];
    text_print(field, sizeof field, "%s", s);
    double ep[6];
    if (scan_epoch(field, ep) < 6) return -1;
    *t = numbers_to_time(ep);
    return 0;
}

}  // namespace korvane::clas
