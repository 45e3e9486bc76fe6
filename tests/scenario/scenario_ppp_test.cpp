// The PPP filter on generated scenarios: dual-frequency observations with the broadcast orbits
// and clocks as the truth and no satellite biases, two hours at 30 s through the epoch entry
// point, in the static, kinematic and fixed modes and with integer ambiguity resolution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/rtkpos.h"
#include "clas/filters/test_options.h"
#include "clas/models/ephemeris.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "tests/scenario/scenario_generator.h"
#include "tests/scenario/scenario_navigation.h"

namespace korvane::scenario {
namespace {

using namespace korvane::clas;

void enu_error(const double* a, const double* b, double* enu) {
    double pos[3];
    ecef_to_geodetic(b, pos);
    const double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    ecef_to_local(pos, d, enu);
}

ScenarioConfig ppp_config(uint64_t seed) {
    ScenarioConfig c;
    c.seed = seed;
    c.start = gps_week_to_time(2400, 302400.0 + 3600.0);
    c.duration = 7200.0;
    c.interval = 30.0;
    c.broadcast_truth = true;
    c.bias_scale = 0.0;
    c.shapiro = false;
    c.solid_tide = false;
    c.corrections = false;
    c.clock_jumps = false;
    c.slips_per_hour = 0.0;
    // The code noise of a geodetic receiver: two hours of float ambiguities then hold the height
    // within decimetres (the generator's default 0.3 m leaves 2-3 dm).
    c.code_noise = 0.1;
    return c;
}

proc_options_t ppp_options(int posmode) {
    proc_options_t opt = engine_default_options(posmode);
    opt.frequency = 2;
    opt.ionoopt = IONOOPT_IFLC;
    opt.tropopt = TROPOPT_EST;
    opt.posopt[2] = 1;  // phase wind-up
    opt.navsys = SYS_GPS | SYS_GAL | SYS_QZS;
    return opt;
}

struct PppRun {
    std::vector<solution_t> sols;
    std::vector<double> truth_clock;
};

class ScenarioPppTest : public ::testing::Test {
  protected:
    void SetUp() override { engine_state_reset(); }
    void TearDown() override {
        rtkfree(&rtk_);
        engine_state_reset();
    }
    PppRun run(const Scenario& s, const proc_options_t& opt) {
        Navigation nav(s);
        if (opt.sateph == EPHOPT_PREC) nav.add_precise_product(s);
        rtkfree(&rtk_);
        std::memset(static_cast<void*>(&rtk_), 0, sizeof rtk_);
        rtkinit(&rtk_, &opt);
        PppRun r;
        for (const Epoch& e : s.epochs) {
            std::vector<obs_record_t> obs = e.rover.obs;
            rtkpos(&rtk_, obs.data(), static_cast<int>(obs.size()), nav.nav.get());
            r.sols.push_back(rtk_.sol);
            r.truth_clock.push_back(e.rover.clock);
        }
        return r;
    }
    rtk_state_t rtk_{};
};

TEST_F(ScenarioPppTest, StaticKinematicAndFixedModes) {
    const Scenario s = generate_scenario(ppp_config(3));
    const double* truth = s.epochs.back().rover.position;

    const PppRun st = run(s, ppp_options(PMODE_PPP_STATIC));
    ASSERT_EQ(st.sols.back().stat, SOLQ_PPP);
    double enu[3];
    enu_error(st.sols.back().rr, truth, enu);
    EXPECT_LT(std::hypot(enu[0], enu[1]), 0.10) << enu[0] << " " << enu[1];
    EXPECT_LT(std::fabs(enu[2]), 0.20) << enu[2];
    // The clocks of the solution are seconds, following the simulated receiver clock.
    for (size_t i = st.sols.size() / 2; i < st.sols.size(); i++) {
        EXPECT_NEAR(st.sols[i].dtr[0], st.truth_clock[i], 3e-9) << i;
    }

    const PppRun kin = run(s, ppp_options(PMODE_PPP_KINEMA));
    ASSERT_EQ(kin.sols.back().stat, SOLQ_PPP);
    enu_error(kin.sols.back().rr, truth, enu);
    EXPECT_LT(std::hypot(enu[0], enu[1]), 0.5) << enu[0] << " " << enu[1];

    proc_options_t fixed = ppp_options(PMODE_PPP_FIXED);
    for (int i = 0; i < 3; i++) fixed.ru[i] = truth[i] + 0.25;
    const PppRun fx = run(s, fixed);
    for (const solution_t& sol : fx.sols) {
        ASSERT_EQ(sol.stat, SOLQ_PPP);
        for (int i = 0; i < 3; i++) EXPECT_NEAR(sol.rr[i], fixed.ru[i], 1e-3);
    }
}

// Integer-friendly data (no satellite phase or wide-lane biases). With a precise orbit and clock
// product both the rounding and the integer search fix at the default thresholds once the float
// narrow-lane ambiguities have converged and hold the fix to the end. With broadcast orbits, whose
// accuracy index adds metres of variance to every phase, the narrow-lane covariance converges only
// as the code does: rounding then fixes at a 99 % confidence level, and the integer search, which
// takes only floats that pass the same level, may not fix but never fixes wrongly. Every fixed
// position is within centimetres of the truth.
TEST_F(ScenarioPppTest, AmbiguityResolutionFixes) {
    const Scenario s = generate_scenario(ppp_config(11));
    struct Case {
        int sateph;
        double confidence;  // 0: the default
        int armode;
        bool must_fix;
    };
    for (const Case& c : {Case{EPHOPT_PREC, 0.0, 4, true}, Case{EPHOPT_PREC, 0.0, 5, true},
                          Case{EPHOPT_BRDC, 0.99, 4, true}, Case{EPHOPT_BRDC, 0.99, 5, false}}) {
        SCOPED_TRACE(testing::Message() << "sateph " << c.sateph << " armode " << c.armode);
        proc_options_t opt = ppp_options(PMODE_PPP_STATIC);
        opt.sateph = c.sateph;
        opt.armode = c.armode;
        if (c.confidence > 0.0) opt.arthres[1] = c.confidence;
        const PppRun r = run(s, opt);
        int fixed = 0, within = 0;
        for (size_t i = 0; i < r.sols.size(); i++) {
            if (r.sols[i].stat != SOLQ_FIX) continue;
            fixed++;
            double enu[3];
            enu_error(r.sols[i].rr, s.epochs[i].rover.position, enu);
            if (std::hypot(enu[0], enu[1]) <= 0.05) within++;
        }
        if (c.must_fix) {
            EXPECT_GT(fixed, static_cast<int>(r.sols.size() / (c.sateph == EPHOPT_PREC ? 2 : 4)));
            EXPECT_EQ(r.sols.back().stat, SOLQ_FIX);
        }
        EXPECT_EQ(within, fixed);
    }
}

}  // namespace
}  // namespace korvane::scenario
