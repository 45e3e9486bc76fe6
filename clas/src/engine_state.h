// Process-wide state of the positioning engine.
//
// Everything the engine keeps for the whole process (tables that options may rewrite,
// caches, the trace, the clock sources) lives in one object so that a new engine
// context, or a new test, starts from known values. Each engine area adds its own
// member struct here and resets it in engine_state_reset().
#pragma once

#include "clas/src/code_priority.h"

namespace korvane::clas {

struct EngineState {
    // Members are added by the engine areas (time, trace, options, ...).
    int generation = 0;  // bumped by every reset; lets caches notice a reset
    CodePriorityTable code_priority;
};

// The one instance. Only the engine's own thread (or the creating thread while no
// engine runs) touches it.
EngineState& engine_state();

// Back to start values. Called at every engine creation and before each test; only
// while no engine context runs.
void engine_state_reset();

}  // namespace korvane::clas
