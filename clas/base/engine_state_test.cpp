/*
 * Checks that a reset raises the generation by exactly one instead of returning it to zero.
 */
#include "clas/base/engine_state.h"

#include <gtest/gtest.h>

namespace korvane::clas {
namespace {

TEST(EngineState, ResetStartsANewGeneration) {
    int before = engine_state().generation;
    engine_state_reset();
    EXPECT_EQ(engine_state().generation, before + 1);
}

}  // namespace
}  // namespace korvane::clas
