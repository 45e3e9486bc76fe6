/*
 * Lends out the GPS minus UTC steps as a span over a compile-time table with static storage, so
 * the span stays valid while the program runs.
 */
#include "velm_ui/gps_time.h"

namespace korvane::velm_ui {

namespace {

using namespace std::chrono;

// Midnight UTC on the first of the month: row(1981, 7, 1) starts at 362793600.
constexpr LeapSecond row(int y, unsigned m, int count) {
    return {sys_seconds{sys_days{year{y} / month{m} / day{1}}}, count};
}

constexpr LeapSecond kLeapSeconds[] = {
    row(1981, 7, 1),  row(1982, 7, 2),  row(1983, 7, 3),  row(1985, 7, 4),  row(1988, 1, 5),
    row(1990, 1, 6),  row(1991, 1, 7),  row(1992, 7, 8),  row(1993, 7, 9),  row(1994, 7, 10),
    row(1996, 1, 11), row(1997, 7, 12), row(1999, 1, 13), row(2006, 1, 14), row(2009, 1, 15),
    row(2012, 7, 16), row(2015, 7, 17), row(2017, 1, 18),
};

}  // namespace

std::span<const LeapSecond> leapSecondTable() { return kLeapSeconds; }

}  // namespace korvane::velm_ui
