// The engine's process-wide, level-filtered trace: one text file (or the error output)
// that every engine function may write to. Levels run from 1 (errors) to 5 (finest);
// a message is written when its level is at or below the trace level. Level-1 text
// also goes to the error output whatever the level. Every write holds the trace's own
// lock, so the prefix and message of one call never mix with another thread's.
#pragma once

#include <cstdint>

#include "clas/base/engine_state.h"

namespace korvane::clas {

// Opens the trace at path, whose time keywords are expanded for the current GPS time
// (a path with a day keyword is reopened under its new name at each GPS day change).
// An empty path, or one that cannot be opened, makes the error output the trace file.
void trace_open(const char* path);
void trace_close();
void trace_level_set(int level);

// True when a message of this level reaches the trace file.
inline bool trace_enabled(int level) {
    const TraceState& trace = engine_state().trace;
    return trace.open && level <= trace.level;
}

// The writers behind trace_log and trace_log_tick; callers use those two.
void trace_log_write(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void trace_log_tick_write(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// trace_log: "<level> <message>"; messages carry their own line end.
// trace_log_tick: "<level> <seconds since trace_open, %9.3f>: <message>", never to the
// error output.
//
// Most trace calls sit below the trace level (the RTCM reader traces every byte at
// level 5), and many pass values made only for the message: time texts, satellite names,
// times of week. Outside this file both are macros that test the level before any argument
// is evaluated, so a call below the level costs a compare, not its arguments.
void trace_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void trace_log_tick(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
#if !defined(KORVANE_TRACE_OUT_OF_LINE)
#define trace_log(level, ...)                                     \
    (((level) <= 1 || ::korvane::clas::trace_enabled(level))      \
         ? ::korvane::clas::trace_log_write((level), __VA_ARGS__) \
         : void())
#define trace_log_tick(level, ...)                                                                       \
    (::korvane::clas::trace_enabled(level) ? ::korvane::clas::trace_log_tick_write((level), __VA_ARGS__) \
                                           : void())
#endif

// The time text of t (time_format with `decimals`) into s, of kTimeTextSize bytes, when messages of
// `level` reach the trace; an empty text otherwise. For texts that several messages share.
void trace_time_text(int level, gnss_time_t t, char* s, int decimals);

// One line per row: " %*.*f" of each element of the column-major n x m matrix a.
void trace_matrix(int level, const double* a, int n, int m, int width, int decimals);
// Bytes as "%02X", a blank after every eighth, then a line end.
void trace_hex(int level, const uint8_t* bytes, int n);

// One line per observation: position, time, satellite, receiver, phase and range of the
// first two slots, their LLI, codes and SNR (dB-Hz).
void trace_obs(int level, const obs_record_t* obs, int n);

// Broadcast (with the ionosphere parameters), GLONASS and SBAS ephemerides, precise
// ephemerides and clocks of the navigation data, one line each.
struct nav_data_t;
void trace_eph(int level, const nav_data_t* nav);
void trace_geph(int level, const nav_data_t* nav);
void trace_seph(int level, const nav_data_t* nav);
void trace_peph(int level, const nav_data_t* nav);
void trace_pclk(int level, const nav_data_t* nav);

}  // namespace korvane::clas
