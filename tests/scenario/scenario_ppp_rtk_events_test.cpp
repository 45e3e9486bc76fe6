// The PPP-RTK epoch on events in a generated stream and on bad input: the resets (regular,
// facility switch, grid change), the correction backup while atmospheric messages are missing,
// cycle slips, the position guard, the fixed position
// kept over short float gaps, fix-and-hold, the fix diagnostics and the satellite and
// observation counts.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clas/filters/dd_ambiguity.h"
#include "clas/records/estimators.h"
#include "tests/scenario/ppp_rtk_fixture.h"

namespace korvane::scenario {
namespace {

using namespace korvane::clas;

// A converged static noise-free rover: epochs 0..kConverged-1 run, the last one fixed.
constexpr size_t kConverged = 12;

class PppRtkEvents : public PppRtkScenario {
  protected:
    void converge(const std::function<void(proc_options_t&)>& tune = nullptr, double duration = 40.0) {
        load(noise_free(duration));
        init(tune);
        ASSERT_GE(run(0, kConverged), 0);
        ASSERT_EQ(rtk().sol.stat, SOLQ_FIX);
    }
};

TEST_F(PppRtkEvents, NiterBelowOneRunsOneIteration) {
    std::vector<std::vector<double>> track[2];
    for (int niter : {1, 0, -3}) {
        SCOPED_TRACE(niter);
        load(noise_free(20.0));
        init([&](proc_options_t& o) { o.niter = niter; });
        std::vector<std::vector<double>> positions;
        int first = -1;
        for (size_t k = 0; k < 15; k++) {
            step(k);
            if (first < 0 && rtk().sol.stat == SOLQ_FIX) first = static_cast<int>(k);
            positions.push_back({rtk().sol.rr[0], rtk().sol.rr[1], rtk().sol.rr[2]});
        }
        ASSERT_GE(first, 0);
        EXPECT_LE(first, 10);
        EXPECT_LT(error_3d(14), 0.02);
        if (niter == 1) {
            track[0] = positions;
        } else {
            EXPECT_EQ(positions, track[0]);  // exactly the one-iteration filter
        }
    }
}

TEST_F(PppRtkEvents, RegularResetExactlyAtTheInterval) {
    struct Case {
        double early;  // s before the interval is up
        bool reset;
    };
    for (const Case c : {Case{0.0, true}, Case{0.1, false}}) {
        SCOPED_TRACE(c.early);
        converge([](proc_options_t& o) { o.regularly = 30; });
        const gnss_time_t t = scenario().epochs[kConverged].time;
        epoch_state().last_reset_time = time_add_seconds(t, -30.0 + c.early);
        trace_on(1);
        step(kConverged);
        const std::string text = trace_text();
        EXPECT_EQ(count(text, "ppp_rtk_pos(): regularly reset filter, tow="), c.reset ? 1 : 0);
        int nonzero = 0;
        for (int i = 0; i < rtk().nx; i++) nonzero += rtk().x[i] != 0.0;
        if (c.reset) {
            EXPECT_EQ(rtk().sol.stat, SOLQ_SINGLE);
            EXPECT_EQ(nonzero, 0);
            EXPECT_EQ(time_diff_seconds(epoch_state().last_reset_time, t), 0.0);
            EXPECT_EQ(epoch_state().epochs_since_reset, 0);
            // The filter starts again and fixes within the first-fix span.
            const int again = run(kConverged + 1, kConverged + 12);
            EXPECT_GE(again, 0);
        } else {
            EXPECT_EQ(rtk().sol.stat, SOLQ_FIX);
            EXPECT_GT(nonzero, 3);
        }
    }
}

TEST_F(PppRtkEvents, FacilitySwitchResetsTheFilter) {
    ScenarioConfig c = noise_free(70.0);
    c.second_facility = 1;
    load(c);
    init();
    switch_facility_at(30.0);
    ASSERT_GE(run(0, 30), 0);
    trace_on(1);
    int reset_epoch = -1;
    std::vector<int> stats;
    for (size_t k = 30; k < 65; k++) {
        const int lock_before = rtk().sat_status[scenario().epochs[k].rover.obs[0].sat - 1].lock[0];
        step(k);
        stats.push_back(rtk().sol.stat);
        const int lock = rtk().sat_status[scenario().epochs[k].rover.obs[0].sat - 1].lock[0];
        if (lock < lock_before && reset_epoch < 0) reset_epoch = static_cast<int>(k);
    }
    const std::string text = trace_text();
    EXPECT_EQ(count(text, "CSSR facility changed[ch:0] 1(delivery="), 1);
    EXPECT_EQ(count(text, "ppp_rtk_pos(): reset filter, tow="), 1);
    // Every phase bias starts again (the lock counts restart); the position is kept, so the
    // filter fixes again within a few epochs and ends at the truth.
    ASSERT_GE(reset_epoch, 0);
    EXPECT_EQ(rtk().fix_epochs > 0, true);
    EXPECT_EQ(rtk().sol.stat, SOLQ_FIX);
    EXPECT_LT(error_3d(64), 0.02);
}

TEST_F(PppRtkEvents, GridChangeClearsExactlyTheIonosphereStates) {
    converge([](proc_options_t& o) {
        o.ionoopt = IONOOPT_EST;
        o.tropopt = TROPOPT_EST;
    });
    const proc_options_t& opt = rtk().opt;
    const int np = ppprtk_np(&opt);
    ASSERT_EQ(ppprtk_ni(&opt), SAT_COUNT);
    // Every state gets a marker; the epoch is cut short after the time update (no single point
    // position), with no time elapsed so the time update moves no value.
    for (int i = 0; i < np + SAT_COUNT; i++) rtk().x[i] = 1000.0 + i;
    const std::vector<double> before(rtk().x, rtk().x + rtk().nx);
    std::vector<obs_record_t> obs = scenario().epochs[kConverged - 1].rover.obs;
    bool observed[SAT_COUNT] = {};
    for (const obs_record_t& o : obs) observed[o.sat - 1] = true;
    host().nav().grid_changed = 1;
    rtk().tt = 0.0;
    for (double& r : rtk().sol.rr) r = 0.0;
    trace_on(2);
    ppp_rtk_pos(&rtk(), obs.data(), static_cast<int>(obs.size()), &host().nav());
    EXPECT_EQ(count(trace_text(), "ppp_rtk_pos(): change grid, tow="), 1);
    EXPECT_EQ(host().nav().grid_changed, 0);
    for (int i = 0; i < rtk().nx; i++) {
        if (i < np || i >= np + SAT_COUNT) {
            EXPECT_NEAR(rtk().x[i], before[i], 1e-9) << "state " << i;
        } else {
            // Cleared; the time update starts the observed satellites' delays again.
            EXPECT_EQ(rtk().x[i], observed[i - np] ? 1e-6 : 0.0) << "state " << i;
        }
    }
}

// Without ionosphere states (ionoopt off) the states after the position block are the troposphere
// and the carrier-phase biases: a grid change, as when a rover drives into the next network, keeps
// them, and the epoch comes out as it would without the change.
TEST_F(PppRtkEvents, GridChangeWithoutIonosphereStatesKeepsEveryState) {
    std::vector<double> x[2];
    for (const int changed : {0, 1}) {
        converge([](proc_options_t& o) {
            o.ionoopt = IONOOPT_OFF;
            o.tropopt = TROPOPT_EST;
        });
        ASSERT_EQ(ppprtk_ni(&rtk().opt), 0);
        host().nav().grid_changed = changed;
        step(kConverged);
        EXPECT_EQ(host().nav().grid_changed, 0);
        EXPECT_EQ(rtk().sol.stat, SOLQ_FIX);
        x[changed].assign(rtk().x, rtk().x + rtk().nx);
    }
    EXPECT_EQ(x[1], x[0]);
}

TEST_F(PppRtkEvents, BackupBridgesMissingAtmosphereUntilItIsTooOld) {
    ScenarioConfig c = noise_free(150.0);
    c.atmosphere_gap_from = 30.0;
    c.atmosphere_gap_to = 1e9;
    load(c);
    init();
    // The network's atmosphere comes 5 s into each 30-second cycle: the last one before the gap.
    const double start = time_to_gps_week(c.start, nullptr);
    double last_atmosphere = std::floor(start / 30.0) * 30.0 + 5.0;
    while (last_atmosphere + 30.0 - start < c.atmosphere_gap_from) last_atmosphere += 30.0;
    int first_single = -1;
    for (size_t k = 0; k < scenario().epochs.size(); k++) {
        step(k);
        const double age = time_to_gps_week(scenario().epochs[k].time, nullptr) - last_atmosphere;
        if (k >= kConverged && age <= 60.0) {
            EXPECT_EQ(rtk().sol.stat, SOLQ_FIX) << "epoch " << k;
            EXPECT_LT(error_3d(k), 0.02) << "epoch " << k;
        }
        if (age > 120.0) {
            EXPECT_EQ(rtk().sol.stat, SOLQ_SINGLE) << "epoch " << k;
        }
        if (rtk().sol.stat == SOLQ_SINGLE && first_single < 0) first_single = static_cast<int>(k);
    }
    EXPECT_GE(first_single, 0);
    std::printf("first status 5 at epoch %d\n", first_single);
}

TEST_F(PppRtkEvents, SlipReinitialisesThatBiasOnly) {
    converge();
    const obs_record_t& o = scenario().epochs[kConverged].rover.obs[1];
    const int sat = o.sat;
    const int kb = bias_index(&rtk().opt, sat, 0);
    const double bias_before = rtk().x[kb];
    std::vector<int> locks_before;
    for (const obs_record_t& p : scenario().epochs[kConverged].rover.obs)
        locks_before.push_back(rtk().sat_status[p.sat - 1].lock[0]);
    // From the slip on, the carrier phase is 7 cycles further on; the slip epoch carries the
    // loss-of-lock flag.
    trace_on(3);
    for (size_t k = kConverged; k < kConverged + 10; k++) {
        std::vector<obs_record_t> obs = scenario().epochs[k].rover.obs;
        obs[1].L[0] += 7.0;
        if (k == kConverged) obs[1].LLI[0] |= 1;
        step(k, obs);
        if (k == kConverged) {
            const std::vector<obs_record_t>& e = scenario().epochs[k].rover.obs;
            for (size_t i = 0; i < e.size(); i++) {
                const int lock = rtk().sat_status[e[i].sat - 1].lock[0];
                if (i == 1) {
                    EXPECT_EQ(lock, 1 - rtk().opt.arlockcnt);  // restarted, then counted once
                } else if (rtk().sat_status[e[i].sat - 1].vsat[0]) {
                    EXPECT_GT(lock, locks_before[i]);  // counting on
                }
            }
            EXPECT_GT(std::fabs(rtk().x[kb] - bias_before), 0.5);  // started again from phase minus code
        }
        EXPECT_EQ(rtk().sol.stat, SOLQ_FIX) << "epoch " << k;
        EXPECT_LT(error_3d(k), 0.02) << "epoch " << k;
    }
    const std::string text = trace_text();
    char want[64];
    std::snprintf(want, sizeof want, "detslp_ll: slip detected sat=%2d f=1", sat);
    EXPECT_EQ(count(text, want), 1);
    std::snprintf(want, sizeof want, "set initial states of phase-bias, sat=%2d f= 1", sat);
    EXPECT_EQ(count(text, want), 1);
}

// The single point solution the guard compares with: the truth moved east by a set distance.
double g_guard_shift = 0.0;
double g_guard_truth[3] = {};
void shifted_spp_epoch(rtk_state_t* rtk, const obs_record_t* obs, int n, nav_data_t* nav) {
    double pos[3], enu[3] = {g_guard_shift, 0.0, 0.0}, d[3];
    ecef_to_geodetic(g_guard_truth, pos);
    local_to_ecef(pos, enu, d);
    for (int i = 0; i < 3; i++) rtk->sol.rr[i] = g_guard_truth[i] + d[i];
    ppp_rtk_pos(rtk, obs, n, nav);
}

TEST_F(PppRtkEvents, GuardTurnsAPersistentlyDistantFixToFloatOrReset) {
    struct Case {
        double shift;      // m east
        int first_change;  // epoch of the guard's action, counted from 1; 0 none
        int stat;          // then
        const char* line;
    };
    const Case cases[] = {
        {4.9, 0, SOLQ_FIX, nullptr},
        {6.0, 11, SOLQ_FLOAT, "[ppprtk] maxdiffp force float(fix): dist=6.0"},
        {16.0, 11, SOLQ_SINGLE, "[ppprtk] maxdiffp force reset(fix): dist=16.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shift);
        converge(
            [](proc_options_t& o) {
                o.rejdiffpse = 5.0;
                o.poserrcnt = 10;
            },
            40.0);
        std::memcpy(g_guard_truth, scenario().epochs[0].rover.position, sizeof g_guard_truth);
        g_guard_shift = c.shift;
        engine_state().positioning.estimators.ppp_rtk_pos = shifted_spp_epoch;
        ::testing::internal::CaptureStderr();
        int changed = 0;
        for (size_t k = kConverged; k < kConverged + 12; k++) {
            step(k);
            const int i = static_cast<int>(k - kConverged) + 1;
            if (i < 11 || c.first_change == 0) {
                EXPECT_EQ(rtk().sol.stat, SOLQ_FIX) << "epoch " << i;
            } else if (i == c.first_change) {
                EXPECT_EQ(rtk().sol.stat, c.stat) << "epoch " << i;
                changed = i;
                break;
            }
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        engine_state().positioning.estimators.ppp_rtk_pos = ppp_rtk_pos;
        EXPECT_EQ(changed, c.first_change);
        if (c.line != nullptr) {
            EXPECT_EQ(count(err, c.line), 1) << err.substr(0, 3000);
            EXPECT_EQ(count(err, "[ppprtk] diffp warn: dist="), 11);
            EXPECT_EQ(count(err, "cnt=10/10 time="), 1);
        } else {
            EXPECT_EQ(count(err, "[ppprtk]"), 0);
        }
        if (c.stat == SOLQ_SINGLE) {
            // The position starts again from the single point solution.
            double d2 = 0.0;
            for (int i = 0; i < 3; i++) d2 += std::pow(rtk().x[i] - rtk().sol.rr[i], 2);
            EXPECT_LT(std::sqrt(d2), 1e-9);
        }
    }
}

TEST_F(PppRtkEvents, ThreeFloatEpochsAfterAFixKeepTheFixedPosition) {
    converge();
    const std::vector<double> fixed(rtk().sol.rr, rtk().sol.rr + 3);
    rtk().opt.armode = 0;  // no ambiguity resolution from now on: float epochs
    trace_on(2);
    for (size_t k = kConverged; k < kConverged + 5; k++) {
        step(k);
        const int after = static_cast<int>(k - kConverged) + 1;
        SCOPED_TRACE(after);
        if (after <= 3) {
            EXPECT_EQ(rtk().sol.stat, SOLQ_FIX);
            EXPECT_EQ(std::vector<double>(rtk().sol.rr, rtk().sol.rr + 3), fixed);
        } else {
            EXPECT_EQ(rtk().sol.stat, SOLQ_FLOAT);
            for (int i = 0; i < 3; i++) EXPECT_EQ(rtk().sol.rr[i], rtk().x[i]);
            EXPECT_LT(error_3d(k), 0.05);
        }
    }
    const std::string text = trace_text();
    for (int cnt = 1; cnt <= 3; cnt++)
        EXPECT_EQ(count(text, "FIX hold: cnt=" + std::to_string(cnt) + " "), 1);
    EXPECT_EQ(count(text, "FIX hold: cnt=4"), 0);
}

// A float epoch after a confirmed fix lets the fix go, once: the float starts again instead of
// staying held to integers that may be wrong. The fixed position kept over the gap is no fix of
// those epochs, so the count of fixed epochs starts again there; kept counting, the float would be
// let go again in each kept epoch, and the first search after the gap would count as continuing a
// confirmed fix, which the residual test lets pass at a chi-square value up to pos2-rejionno5
// instead of below 1.
TEST_F(PppRtkEvents, TheFirstSearchAfterAKeptFixIsAFreshFix) {
    converge();
    ASSERT_GE(rtk().fix_epochs, rtk().opt.arminfix);
    rtk().opt.armode = 0;  // one float epoch, kept as FIX
    trace_on(2);
    step(kConverged);
    ASSERT_EQ(rtk().sol.stat, SOLQ_FIX);
    EXPECT_EQ(rtk().fix_epochs, 0);
    rtk().opt.armode = 3;
    size_t k = kConverged + 1;
    while (k < kConverged + 20 && rtk().fix_epochs == 0) step(k++);
    const std::string text = trace_text();
    EXPECT_EQ(count(text, "lost fix released"), 1);
    EXPECT_EQ(count(text, "FIX hold: cnt="), 3);
    // The search fixes afresh, counts from one and lies where the rover is.
    ASSERT_EQ(rtk().sol.stat, SOLQ_FIX);
    EXPECT_EQ(rtk().fix_epochs, 1);
    EXPECT_LT(error_3d(k - 1), 0.05);
}

// With the dynamics model, the float epochs after a fix: a standing rover keeps the fixed
// position for three epochs as FIX; a moving one is reported FLOAT at the float position, since
// the fixed position carried on by the velocity is a prediction, not a fix of that epoch.
TEST_F(PppRtkEvents, FloatEpochsAfterAFixOnAMovingRoverAreFloat) {
    struct Case {
        const char* name;
        std::array<double, 3> velocity;  // east, north, up (m/s)
        int want;
    };
    for (const Case c :
         {Case{"standing", {0.0, 0.0, 0.0}, SOLQ_FIX}, Case{"moving", {3.0, -2.0, 0.1}, SOLQ_FLOAT}}) {
        SCOPED_TRACE(c.name);
        ScenarioConfig sc = noise_free(40.0);
        sc.rover_velocity = c.velocity;
        load(sc);
        init([](proc_options_t& o) { o.dynamics = 1; });
        size_t k = 0;
        do {
            step(k++);
        } while (k < 30 && !(rtk().sol.stat == SOLQ_FIX && rtk().fix_epochs >= rtk().opt.arminfix));
        ASSERT_EQ(rtk().sol.stat, SOLQ_FIX);
        ASSERT_GE(rtk().fix_epochs, rtk().opt.arminfix);  // a confirmed fix: one that is kept
        rtk().opt.armode = 0;                             // float epochs from now on
        trace_on(2);
        for (int after = 1; after <= 3; after++, k++) {
            SCOPED_TRACE(after);
            step(k);
            EXPECT_EQ(rtk().sol.stat, c.want);
            if (c.want == SOLQ_FLOAT) {
                for (int i = 0; i < 3; i++) EXPECT_EQ(rtk().sol.rr[i], rtk().x[i]);
            }
            EXPECT_LT(error_3d(k), 0.05);
        }
        EXPECT_EQ(count(trace_text(), "FIX hold: cnt=3 "), c.want == SOLQ_FIX ? 1 : 0);
    }
}

TEST_F(PppRtkEvents, PartialResolutionPutsBackWhatATriedSatelliteHad) {
    // More ambiguities asked for than there are, once the fix is held: every attempt fails, so
    // partial resolution tries each satellite in turn and puts it back. Galileo satellites carry
    // no second-slot double difference here, so one that was tried must not come back with one.
    converge([](proc_options_t& o) { set_switch(&o, "pos1-posopt7", 1); }, 30.0);
    ASSERT_TRUE(epoch_state().held);
    rtk().opt.arminamb = 200;
    trace_on(2);
    for (size_t k = kConverged; k < kConverged + 8; k++) {
        step(k);
        EXPECT_NE(rtk().sol.stat, SOLQ_SINGLE);
        for (const obs_record_t& o : scenario().epochs[k].rover.obs) {
            const sat_status_t& ss = rtk().sat_status[o.sat - 1];
            if (ss.sys == SYS_GAL) {
                EXPECT_EQ(ss.vsat[1], 0) << "epoch " << k << " sat " << int(o.sat);
            } else if (ss.sys == SYS_GPS || ss.sys == SYS_QZS) {
                EXPECT_EQ(ss.vsat[0], 1) << "epoch " << k << " sat " << int(o.sat);
            }
        }
    }
    const std::string text = trace_text();
    int tried_galileo = 0;
    for (int s = 33; s <= 68; s++)
        tried_galileo += count(text, "exclude sat: sys=8, sat=" + std::to_string(s) + ",");
    EXPECT_GT(tried_galileo, 0);
    EXPECT_EQ(count(text, "PAR OK"), 0);
}

// Partial resolution only where pos1-posopt7 asks for it, and only on a float that has held a fix
// since its start or has converged: a subset that passes the ratio test on a float still
// converging is as likely decimetres off as right. The search over every satellite is made to
// fail (more ambiguities asked for than there are) once the fix is held, or from the start, where
// no satellite may be left out while the float's position variance is above the converged one.
TEST_F(PppRtkEvents, PartialResolutionOnlyWhenAskedForOnAFloatThatHeldOrConverged) {
    struct Case {
        const char* name;
        int posopt7;
        bool held_first;
        bool tried;
    };
    for (const Case c : {Case{"asked for, held", 1, true, true}, Case{"not asked for, held", 0, true, false},
                         Case{"asked for, from the start", 1, false, true}}) {
        SCOPED_TRACE(c.name);
        load(noise_free(45.0));
        init([&](proc_options_t& o) {
            set_switch(&o, "pos1-posopt7", c.posopt7);
            // From the start the phases weigh as a real receiver's on the service do (the shipped
            // profiles' 1 cm + 1 cm / sin(elevation)), so that the float converges over tens of
            // epochs, not a few.
            if (!c.held_first) o.err[0] = o.err[1] = 0.01;
        });
        size_t k = 0;
        if (c.held_first) {
            ASSERT_GE(run(0, kConverged), 0);
            ASSERT_TRUE(epoch_state().held);
            k = kConverged;
        } else {
            rtk().opt.arthres[1] = 100.0;  // the search from the first epoch, not from 1 m²
        }
        rtk().opt.arminamb = 200;
        trace_on(2);
        run(k, k + 30);
        const std::string text = trace_text();
        EXPECT_EQ(count(text, "exclude sat:") > 0, c.tried);
        EXPECT_EQ(count(text, "PAR OK"), 0);
        // Each epoch's trace from its position variance on: no satellite left out above the limit.
        int unconverged = 0;
        for (size_t p = text.find("AR posvar="); p != std::string::npos;) {
            const size_t next = text.find("AR posvar=", p + 1);
            const double posvar = std::atof(text.c_str() + p + std::strlen("AR posvar="));
            if (posvar > kPartialConvergedVariance) {
                unconverged++;
                EXPECT_EQ(text.substr(p, next - p).find("exclude sat:"), std::string::npos) << posvar;
            }
            p = next;
        }
        if (!c.held_first) {
            EXPECT_GT(unconverged, 0);
        }
    }
}

// A fix is kept over float epochs only once it is confirmed (pos2-arminfix fixed epochs in a
// row that passed the hold's test): the first fixed epoch alone, then no ambiguity resolution,
// gives float epochs at the float position.
TEST_F(PppRtkEvents, AnUnconfirmedFixIsNotKeptOverFloatEpochs) {
    load(noise_free(40.0));
    init();
    size_t k = 0;
    do {
        step(k++);
    } while (k < 30 && rtk().sol.stat != SOLQ_FIX);
    ASSERT_EQ(rtk().sol.stat, SOLQ_FIX);
    ASSERT_LT(rtk().fix_epochs, rtk().opt.arminfix);
    rtk().opt.armode = 0;  // float epochs from now on
    trace_on(2);
    for (int after = 1; after <= 3; after++, k++) {
        SCOPED_TRACE(after);
        step(k);
        EXPECT_EQ(rtk().sol.stat, SOLQ_FLOAT);
        for (int i = 0; i < 3; i++) EXPECT_EQ(rtk().sol.rr[i], rtk().x[i]);
    }
    EXPECT_EQ(count(trace_text(), "FIX hold:"), 0);
}

TEST_F(PppRtkEvents, FixAndHoldAfterTheMinimumFixCount) {
    for (int armode : {3, 1}) {
        SCOPED_TRACE(armode);
        load(noise_free(20.0));
        init([&](proc_options_t& o) { o.armode = armode; });
        int fixed = 0, held_epochs = 0;
        for (size_t k = 0; k < 16; k++) {
            step(k);
            if (rtk().sol.stat != SOLQ_FIX) continue;
            fixed++;
            int held = 0;
            for (const sat_status_t& ss : rtk().sat_status) held += ss.fix[0] == 3;
            if (held > 0) held_epochs++;
            // Holding starts once pos2-arminfix fixed epochs have passed the residual check.
            if (armode == 3) {
                EXPECT_EQ(held > 0, fixed >= rtk().opt.arminfix) << "epoch " << k;
            } else {
                EXPECT_EQ(held, 0);
            }
        }
        EXPECT_GT(fixed, 6);
        if (armode == 3) {
            EXPECT_GT(held_epochs, 0);
        }
        EXPECT_LT(error_3d(15), 0.02);
    }
}

TEST_F(PppRtkEvents, FixDiagnosticsReportTheErrorAgainstTheKnownPosition) {
    load(noise_free(20.0));
    const ReceiverEpoch& r = scenario().epochs[0].rover;
    init([&](proc_options_t& o) {
        for (int i = 0; i < 3; i++) o.known_pos[i] = r.geodetic[i];
    });
    int lines = 0;
    for (size_t k = 0; k < 12; k++) {
        // The diagnostics are the trace's (level 3), written afresh for each epoch.
        trace_on(3);
        step(k);
        const std::string text = trace_text();
        if (rtk().sol.stat != SOLQ_FIX) continue;
        double enu[3];
        error_enu(k, enu);
        const size_t p = text.rfind("fix_diag: chisq=");
        ASSERT_NE(p, std::string::npos) << text;
        double chisq, ff, e, n, u;
        ASSERT_EQ(std::sscanf(text.c_str() + p, "fix_diag: chisq=%lf ff_dist=%lfm fix_err_enu=E%lf,N%lf,U%lf",
                              &chisq, &ff, &e, &n, &u),
                  5)
            << text.substr(p);
        EXPECT_NEAR(e, enu[0], 0.0006);
        EXPECT_NEAR(n, enu[1], 0.0006);
        EXPECT_NEAR(u, enu[2], 0.0006);
        EXPECT_LT(std::hypot(e, n, u), 0.02);
        lines++;
    }
    EXPECT_GT(lines, 3);
}

TEST_F(PppRtkEvents, SatelliteCountAndObservationLimits) {
    converge();
    // Four GPS satellites pass the count; three do not.
    struct Case {
        int satellites;
        bool pass;
    };
    for (const Case c : {Case{4, true}, Case{3, false}}) {
        SCOPED_TRACE(c.satellites);
        std::vector<obs_record_t> obs;
        for (const obs_record_t& o : scenario().epochs[kConverged].rover.obs) {
            if (sat_system_of(o.sat, nullptr) == SYS_GPS && static_cast<int>(obs.size()) < c.satellites)
                obs.push_back(o);
        }
        trace_on(2);
        step(kConverged, obs);
        const std::string text = trace_text();
        EXPECT_EQ(count(text, "lack of valid satellites.\n"), c.pass ? 0 : 1);
        // Three satellites give no single point solution either: no solution at all.
        EXPECT_EQ(rtk().sol.stat == SOLQ_NONE, !c.pass);
    }
    // More than 1,024 observations: the real ones, then empty records of a satellite not in
    // view. The epoch keeps to its buffers and still fixes at the truth.
    std::vector<obs_record_t> many = scenario().epochs[kConverged + 1].rover.obs;
    obs_record_t filler{};
    filler.time = many[0].time;
    filler.rcv = 1;
    filler.sat = 1;
    for (const obs_record_t& o : many) ASSERT_NE(o.sat, 1);
    many.resize(1100, filler);
    for (size_t k = kConverged + 1; k < kConverged + 8; k++) {
        std::vector<obs_record_t> obs = scenario().epochs[k].rover.obs;
        obs.resize(1100, filler);
        for (size_t i = scenario().epochs[k].rover.obs.size(); i < obs.size(); i++) obs[i].time = obs[0].time;
        step(k, obs);
    }
    EXPECT_EQ(rtk().sol.stat, SOLQ_FIX);
    EXPECT_LT(error_3d(kConverged + 7), 0.02);
    // The age is that of the freshest clock correction (they come every 5 s).
    EXPECT_GE(rtk().sol.age, 0.0f);
    EXPECT_LE(rtk().sol.age, 5.0f);

    // An epoch without rover observations: no correction age, the filter left as it was.
    const std::vector<double> x(rtk().x, rtk().x + rtk().nx);
    std::vector<obs_record_t> none;
    rtkpos(&rtk(), none.data(), 0, &host().nav());
    EXPECT_EQ(rtk().sol.age, 10000.0f);
    EXPECT_EQ(std::vector<double>(rtk().x, rtk().x + rtk().nx), x);
}

// The reference satellites of the carrier-phase slots in a trace: "refsat m:G Lk <time>: S niter:N"
// (level 4) or, for a retry, the new satellite of "refsat changed <time> Lk sat=A -> B".
std::vector<int> phase_references(const std::string& text, int nf, bool changed) {
    std::vector<int> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        int m = 0, k = 0, sat = 0, from = 0;
        size_t p;
        if (!changed && (p = line.find("refsat m:")) != std::string::npos) {
            const size_t colon = line.rfind(": ");
            if (std::sscanf(line.c_str() + p, "refsat m:%d L%d", &m, &k) != 2 ||
                std::sscanf(line.c_str() + colon, ": %d", &sat) != 1)
                continue;
        } else if (changed && (p = line.find("refsat changed 20")) != std::string::npos) {
            if (std::sscanf(line.c_str() + line.find(" L", p + 15), " L%d sat=%d -> %d", &k, &from, &sat) !=
                3)
                continue;
        } else {
            continue;
        }
        if (changed) {
            EXPECT_NE(from, sat) << line;
        }
        if (k <= nf && std::find(out.begin(), out.end(), sat) == out.end()) out.push_back(sat);
    }
    return out;
}

TEST_F(PppRtkEvents, RetryChoosesOtherReferences) {
    // The carrier phases of the reference satellites 1 m, 2 m, ... off on both frequencies (no
    // geometry-free jump) spoil every double difference of the first attempt, which fails; the
    // retry takes references that the first attempt did not use on the slot. With its own
    // references spoiled too, the retry fails as well and the epoch ends without a solution.
    std::vector<int> first, second;
    for (const bool both : {false, true}) {
        SCOPED_TRACE(both);
        converge();
        trace_on(4);
        step(kConverged);
        first = phase_references(trace_text(), rtk().opt.frequency, false);
        ASSERT_GE(first.size(), 3u);
        std::vector<int> bad = first;
        if (both) bad.insert(bad.end(), second.begin(), second.end());
        std::vector<obs_record_t> obs = scenario().epochs[kConverged + 1].rover.obs;
        for (obs_record_t& o : obs) {
            const auto it = std::find(bad.begin(), bad.end(), o.sat);
            if (it == bad.end()) continue;
            const double off = 1.0 + static_cast<double>(it - bad.begin());  // m
            for (int f = 0; f < 2; f++) {
                if (o.L[f] != 0.0) o.L[f] += off / wavelength_of_freq(o.sat, f);
            }
        }
        trace_on(2);
        step(kConverged + 1, obs);
        const std::string text = trace_text();
        if (!both) second = phase_references(text, rtk().opt.frequency, true);
        ASSERT_FALSE(second.empty()) << "no retry";
        EXPECT_EQ(count(text, "measurement update failed \n"), both ? 1 : 0);
        if (both) {
            EXPECT_EQ(rtk().sol.stat, SOLQ_SINGLE);
        } else {
            EXPECT_NE(rtk().sol.stat, SOLQ_SINGLE);
            EXPECT_LT(error_3d(kConverged + 1), 0.05);
        }
    }
}

// An epoch whose filter update fails reports SINGLE at its own single point position, not the
// filter's prediction (which, with a velocity not yet known, is the last epoch's position); an
// epoch without a single point solution of its own reports none, not the last one's position.
TEST_F(PppRtkEvents, AnEpochWithoutAFilterSolutionReportsItsOwnSinglePointPosition) {
    converge();
    const std::vector<double> last(rtk().sol.rr, rtk().sol.rr + 3);
    // Every reference satellite's phases spoiled (as in RetryChoosesOtherReferences): both
    // attempts of the update fail.
    trace_on(4);
    step(kConverged);
    std::vector<int> bad = phase_references(trace_text(), rtk().opt.frequency, false);
    std::vector<obs_record_t> obs = scenario().epochs[kConverged + 1].rover.obs;
    auto spoil = [&](const std::vector<int>& sats) {
        for (obs_record_t& o : obs) {
            const auto it = std::find(sats.begin(), sats.end(), o.sat);
            if (it == sats.end()) continue;
            const double off = 1.0 + static_cast<double>(it - sats.begin());  // m
            for (int f = 0; f < 2; f++) {
                if (o.L[f] != 0.0) o.L[f] += off / wavelength_of_freq(o.sat, f);
            }
        }
    };
    spoil(bad);
    trace_on(2);
    step(kConverged + 1, obs);
    const std::vector<int> retry = phase_references(trace_text(), rtk().opt.frequency, true);
    bad.insert(bad.end(), retry.begin(), retry.end());
    obs = scenario().epochs[kConverged + 2].rover.obs;
    spoil(bad);
    trace_on(2);
    step(kConverged + 2, obs);
    ASSERT_EQ(count(trace_text(), "measurement update failed \n"), 1);
    ASSERT_EQ(rtk().sol.stat, SOLQ_SINGLE);
    // The single point solution of the same observations.
    solution_t spp{};
    std::copy(last.begin(), last.end(), spp.rr);
    char msg[PNTPOS_MSG_SIZE] = "";
    ASSERT_EQ(pntpos(obs.data(), static_cast<int>(obs.size()), &host().nav(), &rtk().opt, &spp, nullptr,
                     nullptr, msg),
              1)
        << msg;
    for (int i = 0; i < 3; i++) EXPECT_NEAR(rtk().sol.rr[i], spp.rr[i], 0.01) << i;
    EXPECT_GT(error_3d(kConverged + 2), 0.1);  // metres off, as single point solutions are

    // Three satellites: no single point solution, so no position for the epoch.
    converge();
    std::vector<obs_record_t> three;
    for (const obs_record_t& o : scenario().epochs[kConverged].rover.obs) {
        if (sat_system_of(o.sat, nullptr) == SYS_GPS && three.size() < 3) three.push_back(o);
    }
    step(kConverged, three);
    EXPECT_EQ(rtk().sol.stat, SOLQ_NONE);
}

}  // namespace
}  // namespace korvane::scenario
