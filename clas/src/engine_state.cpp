/*
 * Keeps the single engine state; a reset restores start values but still advances generation.
 */
#include "clas/src/engine_state.h"

namespace korvane::clas {

namespace {
EngineState g_state;
}

EngineState& engine_state() { return g_state; }

void engine_state_reset() {
    int next = g_state.generation + 1;
    g_state = EngineState{};
    g_state.generation = next;
}

}  // namespace korvane::clas
