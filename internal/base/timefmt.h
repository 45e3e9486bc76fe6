// Time stamps in the layouts Korvane's texts and files use, and a calendar
// constructor that normalises out-of-range fields. Local forms follow the TZ
// environment of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace korvane::base {

using SysTime = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05-07:00" in local time; "Z" in place of a zero offset.
std::string rfc3339Local(SysTime t);
// "2006-01-02T15:04:05.123Z" in UTC with 0 to 9 fraction digits, trailing zeros
// dropped (and the point with them).
std::string rfc3339NanoUTC(SysTime t);
// "15:04:05.000" local, milliseconds truncated.
std::string clockMillis(SysTime t);
// "15:04:05" local.
std::string clockSeconds(SysTime t);
// "2006/01/02 15:04:05" local.
std::string logDateTime(SysTime t);
// Local compact stamps: "0601021504", "060102150405" and "060102 15:04".
std::string yyMMddHHmm(SysTime t);
std::string yyMMddHHmmss(SysTime t);
std::string yyMMddSpaceHHmm(SysTime t);

// The UTC instant of a calendar date and time. Fields out of their range carry
// into the next larger field: month 13 is January of the next year, day 0 the
// last day of the previous month, a negative nanosecond the previous second.
SysTime dateUTC(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour = 0,
                std::int64_t min = 0, std::int64_t sec = 0, std::int64_t nsec = 0);

}  // namespace korvane::base
