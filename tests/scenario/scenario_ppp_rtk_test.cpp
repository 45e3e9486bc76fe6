// The PPP-RTK filter end to end on a generated scenario: the scenario's L6 stream fed to the
// correction host, every rover epoch run through rtkpos as the host does in PPP-RTK mode, and the
// static noise-free rover expected to fix within a few epochs at the true position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/scenario/ppp_rtk_run.h"

namespace korvane::scenario {
namespace {

using namespace korvane::clas;

TEST(PppRtkScenario, StaticNoiseFreeFixes) {
    // On several seeds: a case that passes by its seed is not passed.
    for (const uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        PppRtkRun run;
        ScenarioConfig c = ppp_rtk_scenario(60.0, false);
        c.seed = seed;
        ASSERT_EQ(run.load(c), "");
        run.init();
        const size_t epochs = run.scenario().epochs.size();
        int first_fix = -1, fixed = 0;
        double worst = 0.0;
        for (size_t k = 0; k < epochs; k++) {
            run.step(k);
            if (run.rtk().sol.stat != SOLQ_FIX) continue;
            if (first_fix < 0) first_fix = static_cast<int>(k);
            fixed++;
            worst = std::max(worst, run.error_3d(k));
        }
        std::printf("first fix %d, fixed %d, worst 3D %.4f m, last stat %d err %.3f\n", first_fix, fixed,
                    worst, run.rtk().sol.stat, run.error_3d(epochs - 1));
        ASSERT_GE(first_fix, 0);
        EXPECT_LE(first_fix, 10);
        EXPECT_GE(fixed, static_cast<int>(epochs) - 15);
        EXPECT_LT(worst, 0.02);
    }
}

}  // namespace
}  // namespace korvane::scenario
