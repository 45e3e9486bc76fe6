/*
 * Turns system-clock instants into text, in local time or UTC, and builds instants from UTC
 * calendar fields. The formatters break an instant down through split and differ in layout and
 * zone. dateUTC goes the other way: norm carries out-of-range fields upwards and daysFromCivil
 * turns year and month into a day count. The one cached value, in rfc3339NanoUTC, is kept per
 * thread and needs no lock.
 */
#include "internal/base/timefmt.h"

#include <fmt/format.h>
#include <time.h>

namespace korvane::base {
namespace {

struct Broken {
    struct tm tm {};
    std::int64_t nanos = 0;  // within the second, 0..999999999
};

// Whole seconds rounded toward the past, so that instants before 1970 keep a
// non-negative fraction.
Broken split(SysTime t, bool local) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1000000000;
    std::int64_t frac = ns % 1000000000;
    // Integer division truncates toward zero: one nanosecond before 1970 gives 0 and -1, which
    // becomes second -1 with fraction 999999999.
    if (frac < 0) {
        frac += 1000000000;
        --secs;
    }
    Broken b;
    b.nanos = frac;
    const time_t tt = static_cast<time_t>(secs);
    if (local) {
        localtime_r(&tt, &b.tm);
    } else {
        gmtime_r(&tt, &b.tm);
    }
    return b;
}

std::string datePart(const struct tm& tm) {
    // tm_year counts from 1900 and tm_mon from 0.
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Brings lo into 0..base-1 and moves the excess into hi, leaving hi * base + lo unchanged. With
// base 60, a lo of -1 takes one from hi and becomes 59, -60 takes one and becomes 0, and 60 adds
// one and becomes 0.
void norm(std::int64_t& hi, std::int64_t& lo, std::int64_t base) {
    if (lo < 0) {
        const std::int64_t n = (-lo - 1) / base + 1;
        hi -= n;
        lo += n * base;
    }
    if (lo >= base) {
        const std::int64_t n = lo / base;
        hi += n;
        lo -= n * base;
    }
}

// Days from 1970-01-01 to year-month-01 of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m) {
    // January and February count as the end of the previous year, which puts the leap day last.
    // For January 1970, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and the result is
    // 0.
    y -= m <= 2;
    // Subtracting 399 makes the division round down for negative years: -1 falls in era -1 with
    // yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Days before the month in a year starting in March: 0 for March, 31 for April, 61 for May.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

std::string rfc3339Local(SysTime t) {
    const Broken b = split(t, true);
    std::string out = datePart(b.tm);
    const long off = b.tm.tm_gmtoff;
    if (off == 0) {
        out += 'Z';
    } else {
        // The sign is printed separately, so the minutes come from the absolute value: -12600
        // seconds is 210 minutes, written "-03:30".
        const long mins = (off < 0 ? -off : off) / 60;
        out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', mins / 60, mins % 60);
    }
    return out;
}

std::string rfc3339NanoUTC(SysTime t) {
    // Every bridge event carries one of these, many within a second: the calendar part of the last
    // second is kept per task.
    struct LastSecond {
        std::int64_t secs = 0;
        std::string text;
    };
    thread_local LastSecond last;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1000000000;
    std::int64_t nanos = ns % 1000000000;
    if (nanos < 0) {
        nanos += 1000000000;
        --secs;
    }
    // The empty text marks a cache not yet filled; secs alone would not do, as its initial 0 is
    // also a valid second.
    if (last.text.empty() || last.secs != secs) {
        last.text = datePart(split(t, false).tm);
        last.secs = secs;
    }
    std::string out;
    // Room for a point, nine digits and the final "Z".
    out.reserve(last.text.size() + 11);
    out = last.text;
    if (nanos != 0) {
        char frac[10] = {'.'};
        // Digits are filled from the right with leading zeros kept, then trailing zeros are cut:
        // 500000000 gives ".5" and 1000 gives ".000001". The cut stops at a digit because nanos
        // was not zero.
        for (int i = 9; i >= 1; --i) {
            frac[i] = static_cast<char>('0' + nanos % 10);
            nanos /= 10;
        }
        int len = 10;
        while (frac[len - 1] == '0') --len;
        out.append(frac, static_cast<std::size_t>(len));
    }
    out += 'Z';
    return out;
}

std::string clockMillis(SysTime t) {
    const Broken b = split(t, true);
    // Milliseconds are truncated, not rounded: 1999999 nanoseconds print as ".001".
    return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec,
                       b.nanos / 1000000);
}

std::string clockSeconds(SysTime t) {
    const Broken b = split(t, true);
    return fmt::format("{:02d}:{:02d}:{:02d}", b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
}

std::string logDateTime(SysTime t) {
    const Broken b = split(t, true);
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", b.tm.tm_year + 1900, b.tm.tm_mon + 1,
                       b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
}

std::string yyMMddHHmm(SysTime t) {
    const Broken b = split(t, true);
    // tm_year is 124 for 2024, and the remainder leaves 24.
    return fmt::format("{:02d}{:02d}{:02d}{:02d}{:02d}", b.tm.tm_year % 100, b.tm.tm_mon + 1, b.tm.tm_mday,
                       b.tm.tm_hour, b.tm.tm_min);
}

std::string yyMMddHHmmss(SysTime t) {
    const Broken b = split(t, true);
    return fmt::format("{:02d}{:02d}{:02d}{:02d}{:02d}{:02d}", b.tm.tm_year % 100, b.tm.tm_mon + 1,
                       b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
}

std::string yyMMddSpaceHHmm(SysTime t) {
    const Broken b = split(t, true);
    return fmt::format("{:02d}{:02d}{:02d} {:02d}:{:02d}", b.tm.tm_year % 100, b.tm.tm_mon + 1, b.tm.tm_mday,
                       b.tm.tm_hour, b.tm.tm_min);
}

SysTime dateUTC(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour, std::int64_t min,
                std::int64_t sec, std::int64_t nsec) {
    std::int64_t m = month - 1;
    // Month 13 becomes index 12, which carries to January of the next year.
    norm(year, m, 12);
    // The smallest unit goes first, so that a carry passes on through seconds, minutes and hours
    // into the day.
    norm(sec, nsec, 1000000000);
    norm(min, sec, 60);
    norm(hour, min, 60);
    norm(day, hour, 24);
    // The day needs no range check, since it is simply added to the count: day 0 of March is the
    // last day of February.
    const std::int64_t days = daysFromCivil(year, m + 1) + day - 1;
    const std::int64_t secs = ((days * 24 + hour) * 60 + min) * 60 + sec;
    return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) +
                                                                 std::chrono::nanoseconds(nsec)));
}

}  // namespace korvane::base
