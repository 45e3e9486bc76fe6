// Process-wide state of the positioning engine.
//
// Everything the engine keeps for the whole process (tables that options may rewrite,
// caches, the trace, the clock sources) lives in one object so that a new engine
// context, or a new test, starts from known values. Each engine area adds its own
// member struct here and resets it in engine_state_reset().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "clas/records/atmosphere_state.h"
#include "clas/records/code_priority.h"
#include "clas/records/cssr_state.h"
#include "clas/records/leap_seconds.h"
#include "clas/records/options_state.h"
#include "clas/records/positioning_state.h"
#include "clas/records/records_base.h"
#include "clas/records/records_nav.h"
#include "clas/records/stream_state.h"

namespace korvane::clas {

// Where the matrix functions take their memory from. Everything they hand out is released
// with std::free, so a replacement must return malloc-compatible blocks or null; tests
// install one that fails on a chosen call.
struct MatrixMemory {
    void* (*allocate)(std::size_t bytes) = std::malloc;
};

// Where the engine reads the wall clock and the millisecond tick, and how it waits between
// cycles. Tests replace them with a fixed clock, a tick close to its 2^32 wrap, or a clock
// that moves only while the engine waits.
int64_t system_clock_ms();  // UTC milliseconds since 1970-01-01 (CLOCK_REALTIME)
uint32_t system_tick_ms();  // CLOCK_MONOTONIC milliseconds cut to 32 bits
void system_sleep_ms(int ms);

struct TimeState {
    // Leap-second rows, newest first: UTC year, month, day, hour, minute, second at
    // which the step took effect, then UTC - GPS in seconds. A row with year 0 ends it.
    LeapTable leaps = builtin_leap_table();
    double clock_offset = 0.0;  // seconds added to the system clock by time_now
    int64_t (*clock_ms)() = system_clock_ms;
    uint32_t (*tick_ms)() = system_tick_ms;
    void (*sleep_ms)(int ms) = system_sleep_ms;
};

struct TraceState {
    // `open` and `level` are what a caller's gate reads; both change only while no
    // engine thread runs. `fp` changes on a day reopen too, so it is read under the
    // trace's write lock only.
    bool open = false;
    int level = 0;
    FILE* fp = nullptr;  // the file, or stderr; null while closed
    char path[1024] = {};
    gnss_time_t open_time{};
    uint32_t open_tick = 0;
};

// The celestial-to-terrestrial rotation of the last full computation, which calls of the same
// epoch (within 10 ms) reuse, and the geoid model in force with its open file.
struct FramesState {
    gnss_time_t eci_time{};  // UTC of the cached rotation
    bool eci_valid = false;
    double eci_U[9] = {};  // column-major
    double eci_gmst = 0.0;
    struct FileCloser {
        void operator()(FILE* fp) const noexcept { std::fclose(fp); }
    };
    int geoid_model = 0;  // 0 built-in grid, 1-4 file models
    std::unique_ptr<FILE, FileCloser> geoid_file;
};

// The course the RMC sentence repeats while the receiver moves slower than 1 m/s.
struct SolutionOutState {
    double last_course = 0.0;  // degrees, 0 until the first epoch faster than 1 m/s
};

// A history entry with nothing measured.
inline constexpr sis_entry_t kSisNone = {-1.0, 0.0, -1.0, 0.0, -1, 0.0, 0.0, 0.0, 0};

// The signal-in-space history of both channels and the receiver position the SSR
// line-of-sight checks use.
struct SsrState {
    constexpr SsrState() {
        for (auto& channel : sis) {
            for (auto& e : channel) e = kSisNone;
        }
    }
    sis_entry_t sis[CORR_CHANNELS][SAT_COUNT] = {};
    double saved_rr[3] = {};
};

// The SSR stock of LEX type 12 decoding: orbit and clock corrections per satellite, kept
// between messages to pair corrections that arrive in different ones.
struct LexState {
    ssr_sat_t stock[SAT_COUNT] = {};
};

// Where the precise product readers grow their tables; tests install one that fails.
struct PreciseFilesState {
    void* (*reallocate)(void* block, std::size_t bytes) = std::realloc;
};

struct EngineState {
    int generation = 0;  // bumped by every reset; lets caches notice a reset
    CodePriorityTable code_priority;
    MatrixMemory matrix;
    TimeState time;
    TraceState trace;
    FramesState frames;
    OptionsState options;
    BlqGridTables blq_grids;
    SolutionOutState solution_out;
    SsrState ssr;
    AtmosphereState atmosphere;
    CssrState cssr;
    PositioningState positioning;
    StreamState stream;
    ExternalProgramState programs;
    LexState lex;
    PreciseFilesState precise_files;
};

namespace detail {
extern EngineState g_engine_state;
}

// The one instance. Only the engine's own thread (or the creating thread while no
// engine runs) writes it. Inline, because the trace's level gate runs in every caller.
inline EngineState& engine_state() { return detail::g_engine_state; }

// Back to start values (the trace is closed first). Called at every engine creation
// and before each test; only while no engine context runs.
void engine_state_reset();

}  // namespace korvane::clas
