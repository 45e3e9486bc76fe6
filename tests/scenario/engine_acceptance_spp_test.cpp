// The engine acceptance scenario (noise "mild") at start times of the day where its rover stream
// once left the code fix short of satellites: the rover's RTCM 3 read by the engine's decoder, and
// the ionosphere-free code fix of the PPP-RTK mode, that every epoch runs before its filter, finds
// a position from the first epoch on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/codecs/rtcm.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/models/geometry.h"
#include "tests/scenario/engine_acceptance.h"
#include "tests/scenario/scenario_l6_setup.h"

namespace korvane::scenario {
namespace {

using namespace korvane::clas;

// The options of the acceptance profile that the code fix reads; it picks its own orbits,
// ionosphere and troposphere in the correction modes.
proc_options_t ppp_rtk_options() {
    proc_options_t opt = scenario_options(PMODE_PPP_RTK);
    opt.frequency = 2;
    return opt;
}

class EngineAcceptanceSpp : public ::testing::Test {
  protected:
    void SetUp() override { engine_state_reset(); }
    void TearDown() override { engine_state_reset(); }
};

TEST_F(EngineAcceptanceSpp, CodeFixFromTheFirstEpochAtEveryStart) {
    struct Case {
        const char* what;
        double tod;  // s of the day, GPS time
    };
    // Starts where satellites tracking the other code of a band than the rest of their system once
    // lost a band, or all of them, and the fix its satellites.
    const Case cases[] = {
        {"08:08, as the failed run", 8 * 3600.0 + 8 * 60.0},
        {"23:14", 23 * 3600.0 + 14 * 60.0},
        {"23:16", 23 * 3600.0 + 16 * 60.0},
        {"23:30", 23 * 3600.0 + 30 * 60.0},
    };
    const proc_options_t opt = ppp_rtk_options();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const gnss_time_t start = gps_week_to_time(2448, 2 * 86400.0 + k.tod);
        const Scenario s = generate_scenario(engine_acceptance_config(start, 20.0, "mild"));
        const std::vector<uint8_t> stream = rtcm_stream(s, 4, 10.0);

        auto rtcm = std::make_unique<rtcm_ctl_t>();
        ASSERT_EQ(init_rtcm(rtcm.get()), 1);
        rtcm->time = start;
        for (int sat = 1; sat <= SAT_COUNT; sat++)
            for (int f = 0; f < FREQ_SLOTS; f++) rtcm->nav.lam[sat - 1][f] = wavelength_of_freq(sat, f);
        int epochs = 0;
        for (const uint8_t b : stream) {
            if (input_rtcm3(rtcm.get(), b) != 1) continue;
            epochs++;
            // Every satellite keeps a pseudorange on its first band and its second one.
            for (int i = 0; i < rtcm->obs.n; i++) {
                const obs_record_t& o = rtcm->obs.data[i];
                EXPECT_NE(o.P[0], 0.0) << "sat " << o.sat;
                EXPECT_TRUE(o.P[1] != 0.0 || o.P[2] != 0.0) << "sat " << o.sat;
            }
            solution_t sol{};
            char msg[PNTPOS_MSG_SIZE] = "";
            EXPECT_EQ(pntpos(rtcm->obs.data, rtcm->obs.n, &rtcm->nav, &opt, &sol, nullptr, nullptr, msg), 1)
                << time_text(rtcm->obs.data[0].time, 0) << ": " << msg;
            EXPECT_EQ(sol.stat, SOLQ_SINGLE);
        }
        free_rtcm(rtcm.get());
        EXPECT_EQ(epochs, static_cast<int>(s.epochs.size()));
    }
}

}  // namespace
}  // namespace korvane::scenario
