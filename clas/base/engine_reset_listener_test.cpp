// Every engine test starts from the start values of the process-wide state, whatever the test
// before it changed: clas/engine_test_listener.cpp resets the state before each test of every
// engine test binary.
#include <gtest/gtest.h>

#include "clas/base/engine_state.h"

namespace korvane::clas {

extern const bool kEngineResetListenerInstalled;

namespace {

TEST(EngineState, EachTestStartsFromStartValues) {
    EXPECT_TRUE(kEngineResetListenerInstalled);
    // A changed table from an earlier test would show here; the first GPS L1 letter is C.
    EXPECT_EQ(engine_state().code_priority.rows[0][0][0], 'C');
    engine_state().code_priority.rows[0][0][0] = 'X';
}

TEST(EngineState, ChangesDoNotReachTheNextTest) {
    EXPECT_EQ(engine_state().code_priority.rows[0][0][0], 'C');
}

}  // namespace
}  // namespace korvane::clas
