// A test fixture for the frame, geometry and geoid tests: a fresh engine state with the trace
// open at a chosen level in a temporary directory, read back with traced().
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "clas/base/engine_state.h"
#include "clas/base/trace.h"
#include "tests/support/engine_trace.h"

namespace korvane::clas {

class TracedTest : public ::testing::Test {
  protected:
    TracedTest() {
        char name[] = "/tmp/korvane-framesXXXXXX";
        dir = mkdtemp(name);
    }
    ~TracedTest() override { std::filesystem::remove_all(dir); }
    void SetUp() override {
        engine_state_reset();
        trace_.emplace(5, dir / "rtk.trace");
    }
    void TearDown() override { engine_state_reset(); }

    std::string traced() const { return trace_->sofar(); }

    std::filesystem::path dir;
    std::optional<testsupport::TraceCapture> trace_;
};

}  // namespace korvane::clas
