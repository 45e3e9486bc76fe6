#include "clas/base/engine_state.h"

#include "clas/base/trace.h"

namespace korvane::clas {

namespace detail {
// Constant-initialised: engine code running from other static initialisers sees start values.
constinit EngineState g_engine_state;
}  // namespace detail

void engine_state_reset() {
    trace_close();
    EngineState& state = detail::g_engine_state;
    int next = state.generation + 1;
    state = EngineState{};
    state.generation = next;
}

}  // namespace korvane::clas
