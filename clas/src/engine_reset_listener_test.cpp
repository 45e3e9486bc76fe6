// Every engine test starts from the start values of the process-wide state, whatever the test
// before it changed: the state is reset before each test of this binary.
#include <gtest/gtest.h>

#include "clas/src/engine_state.h"

namespace korvane::clas {
namespace {

class ResetEngineState : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { engine_state_reset(); }
};

const bool kInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ResetEngineState);
    return true;
}();

TEST(EngineState, EachTestStartsFromStartValues) {
    EXPECT_TRUE(kInstalled);
    // A changed table from an earlier test would show here; the first GPS L1 letter is C.
    EXPECT_EQ(engine_state().code_priority.rows[0][0][0], 'C');
    engine_state().code_priority.rows[0][0][0] = 'X';
}

TEST(EngineState, ChangesDoNotReachTheNextTest) {
    EXPECT_EQ(engine_state().code_priority.rows[0][0][0], 'C');
}

}  // namespace
}  // namespace korvane::clas
