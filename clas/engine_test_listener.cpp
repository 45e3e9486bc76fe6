// Every engine test starts from the start values of the process-wide state, whatever the test
// before it changed: the state is reset before each test. Linked into every engine folder's test
// binary (clas/engine.cmake), so that each binary resets as the one binary of the whole engine did.
#include <gtest/gtest.h>

#include "clas/base/engine_state.h"

namespace korvane::clas {
namespace {

class ResetEngineState : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { engine_state_reset(); }
};

}  // namespace

extern const bool kEngineResetListenerInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ResetEngineState);
    return true;
}();

}  // namespace korvane::clas
