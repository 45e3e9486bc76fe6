#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/filters/dd_ambiguity.h"

namespace korvane::clas {
namespace {

// The integer search stands in as a script: the ratio each call leaves, and the call that fixes.
struct Script {
    std::vector<float> ratios;
    int fix_call = -1;
    int calls = 0;
};
Script g_script;

int scripted_search(rtk_state_t* rtk, double*, double*) {
    const int call = g_script.calls++;
    rtk->sol.ratio = call < static_cast<int>(g_script.ratios.size()) ? g_script.ratios[call] : 0.0f;
    return call == g_script.fix_call ? 4 : 0;
}

double flat_pdop(const rtk_state_t*, const double*, const double*, const uint32_t*, const obs_record_t*,
                 double, int, int) {
    return 1.0;
}

// Satellites 1, 2, 3 at elevations 0.3, 0.2, 0.1 rad, so the walk tries 3, 2, 1; two passes.
// The PPP-RTK filter starts each pass's best ratio at 0, the VRS-RTK filter carries it over the
// passes: a second pass whose ratios all stay below the first pass's best leaves out one more
// satellite in the first and none in the second.
TEST(DdPartialAr, BestRatioPerPassOrOverThePasses) {
    struct Case {
        const char* name;
        bool best_per_pass;
        std::vector<float> ratios;  // pass 0 tries 3, 2, 1; pass 1 again 3, 2, 1
        int fix_call;
        int result;
        uint8_t vsat[3];  // satellites 1, 2, 3 afterwards
    };
    const Case cases[] = {
        {"per pass", true, {2.0f, 1.0f, 1.5f, 0.5f, 1.2f, 0.8f}, -1, 0, {1, 0, 0}},
        {"over the passes", false, {2.0f, 1.0f, 1.5f, 0.5f, 1.2f, 0.8f}, -1, 0, {1, 1, 0}},
        // A fix ends the walk with its satellite left out and the others as they were.
        {"fix on the second try", true, {2.0f, 9.0f}, 1, 4, {1, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine_state_reset();
        auto rtk = std::make_unique<rtk_state_t>();
        rtk->opt.armaxdelsat = 2;
        std::vector<obs_record_t> obs(3);
        for (int i = 0; i < 3; i++) {
            obs[i].sat = static_cast<uint8_t>(i + 1);
            sat_status_t& ss = rtk->sat_status[i];
            ss.azel[1] = 0.3 - 0.1 * i;
            ss.vsat[0] = 1;
            ss.lock[0] = 5;
        }
        g_script = {c.ratios, c.fix_call, 0};
        const DdPdop pdop{flat_pdop, nullptr, nullptr, nullptr, obs.data(), 3, 0};
        const DdPartialRules rules{scripted_search, c.best_per_pass, false, 0.0};
        double bias[1] = {}, xa[1] = {};
        EXPECT_EQ(dd_partial_ar(rtk.get(), obs.data(), 3, 1, pdop, rules, bias, xa), c.result);
        for (int i = 0; i < 3; i++) EXPECT_EQ(rtk->sat_status[i].vsat[0], c.vsat[i]) << "satellite " << i + 1;
    }
    engine_state_reset();
}

// A fix is reported only when the fixed state's residuals pass: a fresh fix needs a chi-square
// value below 1 (the test's own level), one that continues a confirmed fix (pos2-arminfix fixed
// epochs in a row) is let through up to pos2-rejionno5, and nothing passes at or above that.
TEST(DdFixAccepted, FreshFixesPassTheTestConfirmedOnesUpToTheRejectionLevel) {
    struct Case {
        double chisq;
        int fix_epochs;
        bool accepted;
    };
    const Case cases[] = {
        {0.0, 0, true}, {0.99, 0, true}, {1.0, 0, false}, {2.0, 4, false}, {4.9, 4, false},  {1.0, 5, true},
        {4.9, 5, true}, {4.9, 9, true},  {5.0, 5, false}, {0.5, 5, true},  {7.0, 12, false},
    };
    auto rtk = std::make_unique<rtk_state_t>();
    rtk->opt.rejionno[4] = 5.0;
    rtk->opt.arminfix = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "chisq " << c.chisq << " after " << c.fix_epochs << " fixed epochs");
        rtk->sol.chisq = c.chisq;
        rtk->fix_epochs = c.fix_epochs;
        EXPECT_EQ(dd_fix_accepted(rtk.get()), c.accepted);
    }
}

}  // namespace
}  // namespace korvane::clas
