// The PPP-RTK filter end to end on a generated scenario: the scenario's L6 stream fed to the
// correction host, every rover epoch run through rtkpos as the host does in PPP-RTK mode, and the
// static noise-free rover expected to fix within a few epochs at the true position.
#include <cstdio>

#include "tests/scenario/ppp_rtk_fixture.h"

namespace korvane::scenario {
namespace {

using namespace korvane::clas;

TEST_F(PppRtkScenario, StaticNoiseFreeFixes) {
    load(noise_free(60.0));
    init();
    int first_fix = -1, fixed = 0;
    double worst = 0.0;
    for (size_t k = 0; k < scenario_->epochs.size(); k++) {
        step(k);
        if (rtk_->sol.stat != SOLQ_FIX) continue;
        if (first_fix < 0) first_fix = static_cast<int>(k);
        fixed++;
        worst = std::max(worst, error_3d(k));
    }
    std::printf("first fix %d, fixed %d, worst 3D %.4f m, last stat %d err %.3f\n", first_fix, fixed, worst,
                rtk_->sol.stat, error_3d(scenario_->epochs.size() - 1));
    ASSERT_GE(first_fix, 0);
    EXPECT_LE(first_fix, 10);
    EXPECT_GE(fixed, static_cast<int>(scenario_->epochs.size()) - 15);
    EXPECT_LT(worst, 0.02);
}

}  // namespace
}  // namespace korvane::scenario
