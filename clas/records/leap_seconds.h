// The leap seconds between GPS time and UTC, defined once for the whole program: the
// engine's time conversions start from them and the desktop's GPS-week-to-UTC
// conversion reads the same rows. A new leap second is one more line here.
#pragma once

namespace korvane::clas {

struct LeapSecondStep {
    int year, month, day;  // UTC date; the step takes effect at 00:00:00 UTC
    int gps_minus_utc;     // cumulative count from that instant on
};

// Oldest first.
inline constexpr LeapSecondStep kLeapSecondSteps[] = {
    {1981, 7, 1, 1},  {1982, 7, 1, 2},  {1983, 7, 1, 3},  {1985, 7, 1, 4},  {1988, 1, 1, 5},
    {1990, 1, 1, 6},  {1991, 1, 1, 7},  {1992, 7, 1, 8},  {1993, 7, 1, 9},  {1994, 7, 1, 10},
    {1996, 1, 1, 11}, {1997, 7, 1, 12}, {1999, 1, 1, 13}, {2006, 1, 1, 14}, {2009, 1, 1, 15},
    {2012, 7, 1, 16}, {2015, 7, 1, 17}, {2017, 1, 1, 18},
};

// The engine's table: at most 64 rows of {year, month, day, hour, minute, second,
// UTC - GPS}, newest first, then a row with year 0.
inline constexpr int kMaxLeapRows = 64;
struct LeapTable {
    double rows[kMaxLeapRows + 1][7];
};

constexpr LeapTable builtin_leap_table() {
    LeapTable table{};
    constexpr int n = sizeof(kLeapSecondSteps) / sizeof(kLeapSecondSteps[0]);
    static_assert(n <= kMaxLeapRows);
    for (int i = 0; i < n; i++) {
        const LeapSecondStep& step = kLeapSecondSteps[n - 1 - i];
        table.rows[i][0] = step.year;
        table.rows[i][1] = step.month;
        table.rows[i][2] = step.day;
        table.rows[i][6] = -step.gps_minus_utc;
    }
    return table;
}

}  // namespace korvane::clas
