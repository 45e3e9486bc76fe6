#define KORVANE_TRACE_OUT_OF_LINE
#include "clas/base/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/paths.h"
#include "clas/base/text_format.h"
#include "clas/records/records_nav.h"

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
    FILE* fp = path[0] ? create_private_file(path, "w") : nullptr;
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
    } else if (level >= 0 && level <= 9) {
        // The common prefix without a second formatted print: this runs for every traced byte.
        std::fputc('0' + level, trace.fp);
        std::fputc(' ', trace.fp);
    } else {
        std::fprintf(trace.fp, "%d ", level);  // an integer prints alike in every locale
    }
    text_vprint_file(trace.fp, format, args);
    std::fflush(trace.fp);
}

// Runs write(file) under the lock when a message of this level reaches an open trace.
template <typename Write>
void with_file(int level, Write&& write) {
    if (!trace_enabled(level)) return;
    std::lock_guard lock(g_trace_mutex);
    if (FILE* fp = engine_state().trace.fp) write(fp);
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

void trace_log_tick_v(int level, const char* format, va_list args) {
    if (trace_enabled(level)) write_message(level, true, format, args);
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
    va_list args;
    va_start(args, format);
    trace_log_tick_v(level, format, args);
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
    va_list args;
    va_start(args, format);
    trace_log_tick_v(level, format, args);
    va_end(args);
}

void trace_time_text(int level, gnss_time_t t, char* s, int decimals) {
    if (trace_enabled(level)) {
        time_format(t, s, decimals);
    } else {
        s[0] = '\0';
    }
}

void trace_matrix(int level, const double* a, int n, int m, int width, int decimals) {
    with_file(level, [&](FILE* fp) {
        for (int i = 0; i < n; i++) {
            for (int j = 0; j < m; j++) text_print_file(fp, " %*.*f", width, decimals, a[i + j * n]);
            std::fputc('\n', fp);
        }
        std::fflush(fp);
    });
}

void trace_hex(int level, const uint8_t* bytes, int n) {
    with_file(level, [&](FILE* fp) {
        for (int i = 0; i < n; i++) text_print_file(fp, "%02X%s", bytes[i], i % 8 == 7 ? " " : "");
        std::fputc('\n', fp);
    });
}

void trace_obs(int level, const obs_record_t* obs, int n) {
    with_file(level, [&](FILE* fp) {
        for (int i = 0; i < n; i++) {
            const obs_record_t& o = obs[i];
            char when[kTimeTextSize];
            char sat[8];
            time_format(o.time, when, 3);
            sat_index_to_text(o.sat, sat);
            text_print_file(fp, " (%2d) %s %-3s rcv%d %13.3f %13.3f %13.3f %13.3f %d %d %d %d %3.1f %3.1f\n",
                            i + 1, when, sat, o.rcv, o.L[0], o.L[1], o.P[0], o.P[1], o.LLI[0], o.LLI[1],
                            o.code[0], o.code[1], o.SNR[0] * 0.25, o.SNR[1] * 0.25);
        }
        std::fflush(fp);
    });
}

// The dumps below have no caller on a live path; like trace_hex they leave flushing to the
// next message.
namespace {

struct DumpTexts {
    char sat[8];
    char t1[kTimeTextSize];
    char t2[kTimeTextSize];
    DumpTexts(int sat_index, gnss_time_t a, gnss_time_t b) {
        sat_index_to_text(sat_index, sat);
        time_format(a, t1, 0);
        time_format(b, t2, 0);
    }
};

}  // namespace

void trace_eph(int level, const nav_data_t* nav) {
    with_file(level, [&](FILE* fp) {
        for (int i = 0; i < nav->n; i++) {
            const broadcast_eph_t& e = nav->eph[i];
            DumpTexts texts(e.sat, e.toe, e.toc);
            text_print_file(fp, "(%3d) %-3s : %s %s %3d %3d %02x\n", i + 1, texts.sat, texts.t1, texts.t2,
                            e.iode, e.iodc, static_cast<unsigned>(e.svh));
        }
        // Twelve ionosphere parameters: GPS alpha and beta, then Galileo's.
        const double* ion[3] = {nav->ion_gps, nav->ion_gps + 4, nav->ion_gal};
        for (const double* p : ion)
            text_print_file(fp, "(ion) %9.4e %9.4e %9.4e %9.4e\n", p[0], p[1], p[2], p[3]);
    });
}

void trace_geph(int level, const nav_data_t* nav) {
    with_file(level, [&](FILE* fp) {
        for (int i = 0; i < nav->ng; i++) {
            const glonass_eph_t& e = nav->geph[i];
            DumpTexts texts(e.sat, e.toe, e.tof);
            // The clock bias in microseconds, so that three decimals show it.
            text_print_file(fp, "(%3d) %-3s : %s %s %2d %2d %8.3f\n", i + 1, texts.sat, texts.t1, texts.t2,
                            e.frq, e.svh, e.taun * 1E6);
        }
    });
}

void trace_seph(int level, const nav_data_t* nav) {
    with_file(level, [&](FILE* fp) {
        for (int i = 0; i < nav->ns; i++) {
            const sbas_eph_t& e = nav->seph[i];
            DumpTexts texts(e.sat, e.t0, e.tof);
            text_print_file(fp, "(%3d) %-3s : %s %s %2d %2d\n", i + 1, texts.sat, texts.t1, texts.t2, e.sva,
                            e.svh);
        }
    });
}

void trace_peph(int level, const nav_data_t* nav) {
    with_file(level, [&](FILE* fp) {
        for (int i = 0; i < nav->ne; i++) {
            const peph_record_t& e = nav->peph[i];
            char when[kTimeTextSize];
            time_format(e.time, when, 0);
            for (int j = 0; j < SAT_COUNT; j++) {
                char sat[8];
                sat_index_to_text(j + 1, sat);
                // Clocks and their deviations in nanoseconds.
                text_print_file(fp, "%-3s %d %-3s %13.3f %13.3f %13.3f %13.3f %6.3f %6.3f %6.3f %6.3f\n",
                                when, e.index, sat, e.pos[j][0], e.pos[j][1], e.pos[j][2], e.pos[j][3] * 1E9,
                                e.std[j][0], e.std[j][1], e.std[j][2], e.std[j][3] * 1E9);
            }
        }
    });
}

void trace_pclk(int level, const nav_data_t* nav) {
    with_file(level, [&](FILE* fp) {
        for (int i = 0; i < nav->nc; i++) {
            const pclk_record_t& c = nav->pclk[i];
            char when[kTimeTextSize];
            time_format(c.time, when, 0);
            for (int j = 0; j < SAT_COUNT; j++) {
                char sat[8];
                sat_index_to_text(j + 1, sat);
                text_print_file(fp, "%-3s %d %-3s %13.3f %6.3f\n", when, c.index, sat, c.clk[j] * 1E9,
                                c.std[j] * 1E9);
            }
        }
    });
}

}  // namespace korvane::clas
