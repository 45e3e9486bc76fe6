// Process-wide state of the positioning engine.
//
// Everything the engine keeps for the whole process (tables that options may rewrite,
// caches, the trace, the clock sources) lives in one object so that a new engine
// context, or a new test, starts from known values. Each engine area adds its own
// member struct here and resets it in engine_state_reset().
#pragma once

#include <cstddef>
#include <cstdlib>

namespace korvane::clas {

// Where the matrix functions take their memory from. Everything they hand out is released
// with std::free, so a replacement must return malloc-compatible blocks or null; tests
// install one that fails on a chosen call.
struct MatrixMemory {
    void* (*allocate)(std::size_t bytes) = std::malloc;
};

// Signal preferences: for each of six systems (GPS, GLONASS, Galileo, QZSS, SBAS, BeiDou) and
// each frequency number 1-7, the attribute letters in order of preference.
struct CodePriorityTable {
    char rows[6][7][17];
};
CodePriorityTable code_priority_defaults();

struct EngineState {
    // Members are added by the engine areas (time, trace, options, ...).
    int generation = 0;  // bumped by every reset; lets caches notice a reset
    MatrixMemory matrix;
    CodePriorityTable code_priority = code_priority_defaults();
};

// The one instance. Only the engine's own thread (or the creating thread while no
// engine runs) touches it.
EngineState& engine_state();

// Back to start values. Called at every engine creation and before each test; only
// while no engine context runs.
void engine_state_reset();

}  // namespace korvane::clas
