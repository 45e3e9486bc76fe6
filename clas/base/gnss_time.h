// Time systems of the positioning engine: calendar and week forms of GPS, Galileo and
// BeiDou time, leap seconds, sidereal time, text forms, the wall clock with its settable
// offset, and the millisecond tick.
//
// Calendar epochs are 6 doubles {year, month, day, hour, minute, second} and are valid
// for 1970-2099, where every fourth year is a leap year.
#pragma once

#include <cstdint>

#include "clas/records/records.h"

namespace korvane::clas {

// Week-count epochs as whole seconds since 1970.
inline constexpr int64_t kGpsEpoch = 315964800;   // 1980-01-06 00:00:00
inline constexpr int64_t kGstEpoch = 935280000;   // 1999-08-22 00:00:00
inline constexpr int64_t kBdtEpoch = 1136073600;  // 2006-01-01 00:00:00
inline constexpr int kSecondsPerWeek = 604800;

// Buffers given to time_format hold at least this many characters.
inline constexpr int kTimeTextSize = 64;

// Zero time (both fields 0) when the year is outside 1970-2099, the month outside 1-12, or a
// field is not a finite number of sensible size; a day, hour or minute beyond its range runs
// over into the next.
gnss_time_t calendar_to_time(const double* ep);
void time_to_calendar(gnss_time_t t, double* ep);

// Seconds of week beyond +-1e9 count as 0; a negative value gives a negative fraction.
gnss_time_t gps_week_to_time(int week, double sec);
double time_to_gps_week(gnss_time_t t, int* week);  // week may be null
gnss_time_t gst_week_to_time(int week, double sec);
double time_to_gst_week(gnss_time_t t, int* week);
gnss_time_t bdt_week_to_time(int week, double sec);
double time_to_bdt_week(gnss_time_t t, int* week);

gnss_time_t time_add_seconds(gnss_time_t t, double sec);
double time_diff_seconds(gnss_time_t t1, gnss_time_t t2);  // t1 - t2

// UTC from the state's clock source plus the clock offset.
gnss_time_t time_now();
// Afterwards time_now reads t plus the wall-clock time elapsed since this call.
void time_now_set(gnss_time_t t);

gnss_time_t utc_to_gpst(gnss_time_t t);
gnss_time_t gpst_to_utc(gnss_time_t t);
gnss_time_t gpst_to_bdt(gnss_time_t t);
gnss_time_t bdt_to_gpst(gnss_time_t t);

// Replaces the leap table with the rows "y m d h m s utc-gps" of a file ("#" starts a
// comment; other lines are skipped; at most 64 rows). 1 read, 0 not opened (table kept).
int leap_table_read(const char* path);

// Greenwich mean sidereal time, radians in [0, 2pi).
double utc_to_gmst(gnss_time_t t, double ut1_utc);

// "yyyy/mm/dd hh:mm:ss.sss" with n (0-12) decimals into s (kTimeTextSize characters).
void time_format(gnss_time_t t, char* s, int n);
// The same into a buffer of the calling thread, overwritten by its next call.
const char* time_text(gnss_time_t t, int n);

double time_day_of_year(gnss_time_t t);  // 1.0 at 1 January 00:00

// 1 when t lies on the interval grid (tint <= 0: any) and within [ts, te) with 5 ms
// slack; a zero ts or te leaves that side open.
int time_in_window(gnss_time_t t, gnss_time_t ts, gnss_time_t te, double tint);

// Places a 10-bit GPS week within 512 weeks of the current week (never before 1560).
int resolve_gps_week(int week);

// Monotonic millisecond tick; it wraps after 2^32 ms, so compare ticks only through
// tick_diff_ms.
uint32_t tick_ms();
inline int32_t tick_diff_ms(uint32_t later, uint32_t earlier) {
    return static_cast<int32_t>(later - earlier);
}
// Sleeps ms milliseconds, or 1 ms when ms is below 5.
void sleep_ms(int ms);

// Fixed-column text fields: n characters from position i. Fortran exponents ("D")
// are read as "E". A field past the end of the text gives 0.0 / -1.
double text_field_to_number(const char* s, int i, int n);
int text_field_to_time(const char* s, int i, int n, gnss_time_t* t);  // 0 ok, -1 error
// Six numbers from the first 43 characters; t is left unchanged when fewer are read.
int text_to_time(const char* s, gnss_time_t* t);

}  // namespace korvane::clas
