#define KORVANE_TRACE_OUT_OF_LINE
#include "clas/src/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "clas/src/gnss_time.h"
#include "clas/src/paths.h"
#include "clas/src/text_format.h"

namespace korvane::clas {

namespace {

// Serialises every write, the day reopen and open/close. Lives outside the state object:
// it is never reset, and a write in flight must keep it across a reset.
std::mutex g_trace_mutex;

int gps_day_of_week(gnss_time_t t) { return static_cast<int>(time_to_gps_week(t, nullptr) / 86400.0); }

void close_file(TraceState& trace) {
    if (trace.fp && trace.fp != stderr) std::fclose(trace.fp);
    trace.fp = nullptr;
}

FILE* open_or_stderr(const char* path) {
    FILE* fp = path[0] ? std::fopen(path, "w") : nullptr;
    return fp ? fp : stderr;
}

// At a change of GPS day, a path with time keywords moves to its new name. Runs under
// the lock before each message write.
void swap_on_day_change(TraceState& trace) {
    gnss_time_t now = utc_to_gpst(time_now());
    if (gps_day_of_week(now) == gps_day_of_week(trace.open_time)) return;
    trace.open_time = now;
    char path[kPathSize];
    if (expand_path_keywords(trace.path, path, now, "", "") != 1) return;
    close_file(trace);
    trace.fp = open_or_stderr(path);
}

void write_message(int level, bool with_tick, const char* format, va_list args) {
    TraceState& trace = engine_state().trace;
    std::lock_guard lock(g_trace_mutex);
    if (!trace.fp || level > trace.level) return;
    swap_on_day_change(trace);
    if (with_tick) {
        uint32_t elapsed = tick_ms() - trace.open_tick;  // unsigned: right across the tick's wrap
        text_print_file(trace.fp, "%d %9.3f: ", level, elapsed / 1000.0);
    } else {
        text_print_file(trace.fp, "%d ", level);
    }
    text_vprint_file(trace.fp, format, args);
    std::fflush(trace.fp);
}

void trace_log_v(int level, const char* format, va_list args) {
    if (level <= 1) {
        va_list copy;
        va_copy(copy, args);
        text_vprint_file(stderr, format, copy);
        va_end(copy);
    }
    if (trace_enabled(level)) write_message(level, false, format, args);
}

}  // namespace

void trace_open(const char* path) {
    TraceState& trace = engine_state().trace;
    gnss_time_t now = utc_to_gpst(time_now());
    char expanded[kPathSize];
    expand_path_keywords(path, expanded, now, "", "");
    std::lock_guard lock(g_trace_mutex);
    close_file(trace);
    trace.fp = open_or_stderr(expanded);
    // A template too long to expand is not kept, so the day check never reopens it.
    if (std::strlen(path) < sizeof trace.path) {
        std::strcpy(trace.path, path);
    } else {
        trace.path[0] = '\0';
    }
    trace.open_time = now;
    trace.open_tick = tick_ms();
    trace.open = true;
}

void trace_close() {
    TraceState& trace = engine_state().trace;
    std::lock_guard lock(g_trace_mutex);
    close_file(trace);
    trace.path[0] = '\0';
    trace.open = false;
}

void trace_level_set(int level) { engine_state().trace.level = level; }

void trace_log_write(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    trace_log_v(level, format, args);
    va_end(args);
}

void trace_log_tick_write(int level, const char* format, ...) {
    if (!trace_enabled(level)) return;
    va_list args;
    va_start(args, format);
    write_message(level, true, format, args);
    va_end(args);
}

// Out-of-line forms for callers that take the address or are built without the inline
// gate.
void trace_log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    trace_log_v(level, format, args);
    va_end(args);
}

void trace_log_tick(int level, const char* format, ...) {
    if (!trace_enabled(level)) return;
    va_list args;
    va_start(args, format);
    write_message(level, true, format, args);
    va_end(args);
}

void trace_matrix(int level, const double* a, int n, int m, int width, int decimals) {
    if (!trace_enabled(level)) return;
    TraceState& trace = engine_state().trace;
    std::lock_guard lock(g_trace_mutex);
    if (!trace.fp) return;
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < m; j++) text_print_file(trace.fp, " %*.*f", width, decimals, a[i + j * n]);
        std::fputc('\n', trace.fp);
    }
    std::fflush(trace.fp);
}

void trace_hex(int level, const uint8_t* bytes, int n) {
    if (!trace_enabled(level)) return;
    TraceState& trace = engine_state().trace;
    std::lock_guard lock(g_trace_mutex);
    if (!trace.fp) return;
    for (int i = 0; i < n; i++) text_print_file(trace.fp, "%02X%s", bytes[i], i % 8 == 7 ? " " : "");
    std::fputc('\n', trace.fp);
}

}  // namespace korvane::clas
