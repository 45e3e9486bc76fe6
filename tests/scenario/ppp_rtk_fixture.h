// The set-up the PPP-RTK event tests share: a PppRtkRun of the test's own, whose scenario files
// live in a directory named for the test, and the engine trace captured to a file there when
// asked.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "clas/base/engine_state.h"
#include "clas/base/trace.h"
#include "tests/scenario/ppp_rtk_run.h"
#include "tests/support/engine_trace.h"

namespace korvane::scenario {

class PppRtkScenario : public ::testing::Test, protected PppRtkRun {
  protected:
    void TearDown() override { clas::trace_close(); }

    // A static rover without noise, multipath, slips or clock errors, from a fixed start.
    static ScenarioConfig noise_free(double duration) { return ppp_rtk_scenario(duration, false); }

    void load(const ScenarioConfig& c) {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(PppRtkRun::load(c, "ppprtk_" + name), "");
    }

    // Runs epochs from..to-1; the index of the first fixed one, -1 when none.
    int run(size_t from, size_t to) {
        int first = -1;
        for (size_t k = from; k < to && k < scenario().epochs.size(); k++) {
            step(k);
            if (first < 0 && rtk().sol.stat == clas::SOLQ_FIX) first = static_cast<int>(k);
        }
        return first;
    }

    // The engine trace from now on, at the given level, into the test's directory.
    void trace_on(int level) { trace_.emplace(level, dir() / "rtk.trace"); }
    // What the trace holds so far (the trace is closed, and opened afresh by trace_on).
    std::string trace_text() { return trace_->text(); }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) n++;
        return n;
    }

    clas::PppRtkEpochState& epoch_state() { return clas::engine_state().positioning.ppprtk_epoch; }

    std::optional<testsupport::TraceCapture> trace_;
};

}  // namespace korvane::scenario
