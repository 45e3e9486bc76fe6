// Single point positioning on generated scenarios: with the generator's models matched to what
// the fix assumes, every epoch returns the truth; with the full set of errors, the
// ionosphere-free fix of the CLAS modes stays within the metres a code solution promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/test_options.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "tests/scenario/scenario_generator.h"
#include "tests/scenario/scenario_navigation.h"

namespace korvane::scenario {
namespace {

using namespace korvane::clas;

gnss_time_t start_time() { return gps_week_to_time(2400, 302400.0 + 7190.0); }

proc_options_t options(int posmode) {
    proc_options_t opt = engine_default_options(posmode);
    opt.ionoopt = IONOOPT_BRDC;
    opt.tropopt = TROPOPT_SAAS;
    return opt;
}

// East, north, up of a - b at b.
void enu_error(const double* a, const double* b, double* enu) {
    double pos[3];
    ecef_to_geodetic(b, pos);
    const double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    ecef_to_local(pos, d, enu);
}

class ScenarioSppTest : public ::testing::Test {
  protected:
    void SetUp() override { engine_state_reset(); }
    void TearDown() override { engine_state_reset(); }
};

// Broadcast satellites, the fix's own troposphere and ionosphere, no Shapiro delay, biases,
// noise, multipath, slips or tide: the pseudoranges and Doppler carry geometry and clocks only,
// and every epoch's fix is the truth within 1 cm and 1 mm/s. The span takes in a change of the
// Galileo broadcast records.
//
// The velocity fix models the range rate to first order: (vs - vr).e plus the Earth-rotation
// term. The true rate of the light-time range is smaller by about rate^2 / c, since the flight
// lengthens while the range grows (up to 1.2 mm/s per satellite at GPS range rates), which
// leaves up to about 1 mm/s in the velocity. The check therefore runs twice: on the true
// Doppler within 1.5 mm/s, and on the Doppler with that term given back within 0.3 mm/s, so
// that every other part of the model (the Earth-rotation term, the clocks, the satellite
// velocities) is held to a tenth of the requirement.
TEST_F(ScenarioSppTest, MatchedModelsGiveTheTruthEveryEpoch) {
    struct Case {
        const char* what;
        std::array<double, 3> velocity;  // east, north, up (m/s)
        int posmode;
    };
    const Case cases[] = {
        {"static", {0.0, 0.0, 0.0}, PMODE_SINGLE},
        {"moving", {14.0, -9.0, 0.4}, PMODE_KINEMA},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ScenarioConfig c;
        c.start = start_time();
        c.duration = 360.0;
        c.rover_velocity = k.velocity;
        match_single_point_models(c, ScenarioConfig::Ionosphere::kKlobuchar);
        const Scenario s = generate_scenario(c);
        const Navigation nav(s);
        const proc_options_t opt = options(k.posmode);

        double velocity[3];
        const double geo[3] = {c.rover[0], c.rover[1], c.rover[2]};
        local_to_ecef(geo, c.rover_velocity.data(), velocity);

        double worst_pos = 0.0, worst_vel = 0.0, worst_vel_first_order = 0.0;
        for (const Epoch& e : s.epochs) {
            // The same epoch with the Doppler the first-order model expects.
            std::vector<obs_record_t> first_order = e.rover.obs;
            for (obs_record_t& o : first_order) {
                const double lam = wavelength_of_freq(o.sat, 0);
                const double rate = -lam * o.D[0] - SPEED_OF_LIGHT * c.clock_drift;
                o.D[0] = static_cast<float>(o.D[0] - rate * rate / SPEED_OF_LIGHT / lam);
            }
            const std::vector<obs_record_t>* both[] = {&e.rover.obs, &first_order};
            for (const std::vector<obs_record_t>* obs : both) {
                solution_t sol{};
                char msg[PNTPOS_MSG_SIZE] = "";
                ASSERT_EQ(pntpos(obs->data(), static_cast<int>(obs->size()), nav.nav.get(), &opt, &sol,
                                 nullptr, nullptr, msg),
                          1)
                    << time_text(e.time, 1) << ": " << msg;
                ASSERT_EQ(sol.stat, SOLQ_SINGLE);
                EXPECT_NEAR(sol.dtr[0], e.rover.clock, 1e-10) << time_text(e.time, 1);
                double dp = 0.0, dv = 0.0;
                for (int i = 0; i < 3; i++) {
                    dp += (sol.rr[i] - e.rover.position[i]) * (sol.rr[i] - e.rover.position[i]);
                    dv += (sol.rr[3 + i] - velocity[i]) * (sol.rr[3 + i] - velocity[i]);
                }
                worst_pos = std::max(worst_pos, std::sqrt(dp));
                double& worst = obs == &first_order ? worst_vel_first_order : worst_vel;
                worst = std::max(worst, std::sqrt(dv));
            }
        }
        EXPECT_LT(worst_pos, 0.01);
        EXPECT_LT(worst_vel, 0.0015);
        EXPECT_LT(worst_vel_first_order, 0.0003);
    }
}

// The generator's full set of errors (orbits and clocks off the broadcast, the STEC field, the
// scaled troposphere, Shapiro delay, satellite code biases, noise, multipath, slips and the
// tide): the ionosphere-free code fix that every CLAS mode (9-12) runs holds 95 % of its fixes
// within 5 m horizontally and 10 m vertically, and fixes at least 95 % of the epochs.
TEST_F(ScenarioSppTest, RealisticIonosphereFreeFixesStayWithinMetres) {
    struct Case {
        const char* what;
        std::array<double, 3> velocity;
        uint64_t seed;
    };
    const Case cases[] = {
        {"static", {0.0, 0.0, 0.0}, 1},
        {"moving", {-11.0, 6.0, 0.0}, 2},
        {"static, another sky of errors", {0.0, 0.0, 0.0}, 4},
    };
    const int modes[] = {PMODE_PPP_RTK, PMODE_SSR2OSR, PMODE_SSR2OSR_FIXED, PMODE_VRS_RTK};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ScenarioConfig c;
        c.seed = k.seed;
        c.start = start_time();
        c.duration = 360.0;
        c.rover_velocity = k.velocity;
        // Satellite code biases the size that real signals show against the broadcast clocks
        // (about a metre). The default size is that of the corrections' biases, which a code fix
        // without them cannot absorb: their ionosphere-free sums reach 13 m per satellite.
        c.bias_scale = 0.3;
        c.corrections = false;
        const Scenario s = generate_scenario(c);
        const Navigation nav(s);
        for (int mode : modes) {
            SCOPED_TRACE(mode);
            const proc_options_t opt = options(mode);
            solution_t sol{};
            int fixes = 0, within = 0;
            for (const Epoch& e : s.epochs) {
                char msg[PNTPOS_MSG_SIZE] = "";
                if (!pntpos(e.rover.obs.data(), static_cast<int>(e.rover.obs.size()), nav.nav.get(), &opt,
                            &sol, nullptr, nullptr, msg))
                    continue;
                fixes++;
                double enu[3];
                enu_error(sol.rr, e.rover.position, enu);
                if (std::hypot(enu[0], enu[1]) <= 5.0 && std::fabs(enu[2]) <= 10.0) within++;
            }
            EXPECT_GE(fixes, static_cast<int>(0.95 * static_cast<double>(s.epochs.size())));
            EXPECT_GE(within, static_cast<int>(std::ceil(0.95 * fixes)));
        }
    }
}

}  // namespace
}  // namespace korvane::scenario
