// The RTK filter on generated scenarios: a rover and a physical base 2 km away observing GPS,
// Galileo and QZSS with noise, multipath and slips. Kinematic and static runs fix to the truth;
// DGPS, moving base, ambiguity-resolution settings and the time interpolation of the base
// residuals behave as the filter promises.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/rtk_filter.h"
#include "clas/filters/rtkpos.h"
#include "clas/filters/test_options.h"
#include "clas/models/ephemeris.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "tests/scenario/scenario_generator.h"
#include "tests/scenario/scenario_navigation.h"
#include "tests/support/engine_trace.h"

namespace korvane::scenario {
namespace {

using namespace korvane::clas;

// 302400 + 7190 = 309590 s of week, ten seconds before the two-hour mark at 43 x 7200 = 309600 s,
// so a run of more than ten seconds passes that mark and its epoch at 10 s lies right on it.
gnss_time_t start_time() { return gps_week_to_time(2400, 302400.0 + 7190.0); }

// Rover at 36 N 140 E, base 2 km to the east and 20 m lower.
ScenarioConfig rtk_config(double duration, std::array<double, 3> velocity = {0.0, 0.0, 0.0}) {
    ScenarioConfig c;
    c.start = start_time();
    c.duration = duration;
    c.rover_velocity = velocity;
    c.base = true;
    // The angle for 2000 m eastward is the distance over the radius of the parallel: at 36 degrees
    // 6378137 x 0.809 is about 5160 km, giving about 3.88e-4 rad. The spherical radius makes the
    // real distance some 2 m longer, which is harmless because the exact base position is handed
    // to the filter.
    c.base_position = {c.rover[0], c.rover[1] + 2000.0 / (6378137.0 * std::cos(c.rover[0])),
                       c.rover[2] - 20.0};
    c.corrections = false;
    c.solid_tide = false;
    return c;
}

proc_options_t rtk_options(const Scenario& s, int posmode) {
    proc_options_t opt = engine_default_options(posmode);
    opt.frequency = 2;
    opt.ionoopt = IONOOPT_BRDC;
    opt.tropopt = TROPOPT_SAAS;
    // The filter gets the base position the generator observed from, converted from latitude,
    // longitude and height to Earth-fixed metres. It goes into the options only: a test that calls
    // relpos directly must also copy it to rtk->rb.
    const double b[3] = {s.config.base_position[0], s.config.base_position[1], s.config.base_position[2]};
    geodetic_to_ecef(b, opt.rb);
    return opt;
}

// Rover observations then base observations, each block by satellite.
std::vector<obs_record_t> epoch_obs(const Epoch& e) {
    // Works on copies, so the scenario stays unchanged and can be run again. The filter takes one
    // array plus the two counts, so the base records must follow the rover's without a gap.
    std::vector<obs_record_t> rover = e.rover.obs, base = e.base.obs;
    auto by_sat = [](const obs_record_t& a, const obs_record_t& b) { return a.sat < b.sat; };
    std::sort(rover.begin(), rover.end(), by_sat);
    std::sort(base.begin(), base.end(), by_sat);
    rover.insert(rover.end(), base.begin(), base.end());
    return rover;
}

// Nearest-rank percentile on a sorted copy: 30 values give ceil(28.5) = 29, hence index 28, the
// second largest. Below 20 values the result is simply the maximum.
double percentile95(std::vector<double> v) {
    // Without samples the result is huge, so an upper bound fails instead of passing for a run
    // that never fixed.
    if (v.empty()) return 1e9;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(std::ceil(0.95 * static_cast<double>(v.size()))) - 1];
}

// Owns one filter state at a time and a scratch directory for traces. The engine state outlives a
// filter, so it is reset around each test, and again inside tests that run several cases, to keep
// one run's stored data out of the next.
class ScenarioRtk : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_state_reset();
        // Process id and test name keep tests that run in parallel out of each other's directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("scenario_rtk_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // The pointer is null when a test has released its state itself. Otherwise rtkfree must
        // come before the unique_ptr goes, which deletes the structure but not the arrays rtkinit
        // allocated in it.
        if (rtk_) rtkfree(rtk_.get());
        engine_state_reset();
        std::filesystem::remove_all(dir_);
    }
    // Replaces the fixture's state with a zeroed, initialised one. A test that calls this again
    // must first pass the old state to rtkfree, and pointers returned earlier are invalid
    // afterwards.
    rtk_state_t* init(const proc_options_t& opt) {
        rtk_ = std::make_unique<rtk_state_t>();
        rtkinit(rtk_.get(), &opt);
        return rtk_.get();
    }
    std::string errors() const { return std::string(rtk_->error_text, rtk_->error_len); }

    // Runs every epoch through rtkpos; per epoch the status and the east/north/up error.
    struct Result {
        // One entry per epoch, whereas h and v grow on fixed epochs alone, so their indices do not
        // correspond to this one.
        std::vector<int> stat;
        std::vector<double> h, v;  // fixed epochs only
        int fixed = 0;
    };
    // The callback is a plain function pointer, so only lambdas without captures fit. It receives
    // the state right after each epoch, with the index counted from 0, and before unfixed epochs
    // are skipped, so it sees those as well.
    Result run(const Scenario& s, const Navigation& nav, rtk_state_t* rtk,
               void (*after)(const rtk_state_t*, int) = nullptr) {
        Result r;
        for (const Epoch& e : s.epochs) {
            std::vector<obs_record_t> obs = epoch_obs(e);
            rtkpos(rtk, obs.data(), static_cast<int>(obs.size()), nav.nav.get());
            r.stat.push_back(rtk->sol.stat);
            if (after) after(rtk, static_cast<int>(r.stat.size()) - 1);
            if (rtk->sol.stat != SOLQ_FIX) continue;
            r.fixed++;
            double pos[3], d[3], enu[3];
            // The local axes are set up at the true position of this same epoch, which matters for
            // a moving rover.
            ecef_to_geodetic(e.rover.position, pos);
            for (int i = 0; i < 3; i++) d[i] = rtk->sol.rr[i] - e.rover.position[i];
            ecef_to_local(pos, d, enu);
            r.h.push_back(std::hypot(enu[0], enu[1]));
            r.v.push_back(std::fabs(enu[2]));
        }
        return r;
    }

    std::unique_ptr<rtk_state_t> rtk_;
    std::filesystem::path dir_;
};

TEST_F(ScenarioRtk, KinematicAndStaticFixToTheTruth) {
    struct Case {
        const char* what;
        int posmode;
        std::array<double, 3> velocity;
    };
    for (const Case& k :
         {Case{"kinematic", PMODE_KINEMA, {3.0, -2.0, 0.1}}, Case{"static", PMODE_STATIC, {0, 0, 0}}}) {
        SCOPED_TRACE(k.what);
        // SetUp runs once per test, not once per case, so the second case needs its own reset.
        engine_state_reset();
        const Scenario s = generate_scenario(rtk_config(240.0, k.velocity));
        const Navigation nav(s);
        proc_options_t opt = rtk_options(s, k.posmode);
        for (int i = 0; i < 3; i++) opt.ru[i] = s.epochs[0].rover.position[i];  // known rover, mode 5
        rtk_state_t* rtk = init(opt);
        const Result r = run(s, nav, rtk);
        // The cast truncates: for 241 epochs 0.8 x 241 = 192.8, so 192 fixed epochs are enough.
        EXPECT_GE(r.fixed, static_cast<int>(0.8 * static_cast<double>(s.epochs.size()))) << errors();
        EXPECT_LE(percentile95(r.h), 0.02);
        EXPECT_LE(percentile95(r.v), 0.04);
        rtkfree(rtk);
        // Clearing the pointer after rtkfree keeps TearDown from freeing the same state again.
        rtk_.reset();
    }
}

TEST_F(ScenarioRtk, DgpsUsesCodeDifferencesOnly) {
    const Scenario s = generate_scenario(rtk_config(30.0, {2.0, 0.0, 0.0}));
    const Navigation nav(s);
    rtk_state_t* rtk = init(rtk_options(s, PMODE_DGPS));
    std::vector<double> err;
    for (const Epoch& e : s.epochs) {
        std::vector<obs_record_t> obs = epoch_obs(e);
        ASSERT_EQ(rtkpos(rtk, obs.data(), static_cast<int>(obs.size()), nav.nav.get()), 1);
        ASSERT_EQ(rtk->sol.stat, SOLQ_DGPS) << errors();
        bool code = false;
        for (const sat_status_t& ss : rtk->sat_status) {
            // Exact zeros on both frequencies of every satellite show that no phase entered the
            // solution. The flag then requires at least one non-zero code residual per epoch,
            // since a filter that used no measurement would also leave the phases at zero.
            for (int f = 0; f < 2; f++) EXPECT_EQ(ss.phase_resid[f], 0.0);
            code |= ss.code_resid[0] != 0.0;
        }
        EXPECT_TRUE(code);
        double d[3];
        for (int i = 0; i < 3; i++) d[i] = rtk->sol.rr[i] - e.rover.position[i];
        err.push_back(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
    }
    EXPECT_LT(percentile95(err), 2.0);
}

TEST_F(ScenarioRtk, MovingBaseIteratesThreeTimesAndHoldsTheBaseline) {
    const Scenario s = generate_scenario(rtk_config(120.0));
    const Navigation nav(s);
    proc_options_t opt = rtk_options(s, PMODE_MOVEB);
    double r0[3];
    const double g[3] = {s.config.rover[0], s.config.rover[1], s.config.rover[2]};
    geodetic_to_ecef(g, r0);
    double d[3];
    // The length constraint is the true distance between rover and base, computed from the same
    // geodetic positions the generator uses.
    for (int i = 0; i < 3; i++) d[i] = r0[i] - opt.rb[i];
    opt.baselen = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    opt.basesig = 0.01;
    opt.niter = 1;
    rtk_state_t* rtk = init(opt);

    int fixed = 0, epoch = 0;
    for (const Epoch& e : s.epochs) {
        std::vector<obs_record_t> obs = epoch_obs(e);
        std::optional<testsupport::TraceCapture> trace;
        // Only the second epoch is traced. The capture lives in an optional local to the loop
        // body, so it ends with that epoch.
        if (epoch == 1) trace.emplace(4, dir_ / "trace");
        rtkpos(rtk, obs.data(), static_cast<int>(obs.size()), nav.nav.get());
        if (trace) {
            const std::string text = trace->text();
            // Each measurement update writes its state under its own number. Finding 1 to 3 but no
            // 4 proves exactly three updates, although niter asks for one.
            for (const char* line : {"x(1)=", "x(2)=", "x(3)="})
                EXPECT_NE(text.find(line), std::string::npos);
            EXPECT_EQ(text.find("x(4)="), std::string::npos);
        }
        epoch++;
        if (rtk->sol.stat != SOLQ_FIX) continue;
        fixed++;
        double b[3];
        // The baseline is measured from the base position held in the filter state, not from
        // opt.rb, because in this mode the base is not tied to the configured coordinates. Only
        // its length is compared.
        for (int i = 0; i < 3; i++) b[i] = rtk->sol.rr[i] - rtk->rb[i];
        EXPECT_NEAR(std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]), opt.baselen, 0.03);
    }
    EXPECT_GE(fixed, static_cast<int>(s.epochs.size()) / 2) << errors();
}

// An iteration count below one still runs one measurement update, so the covariance stays the
// filter's own rather than the zero-filled working copy.
TEST_F(ScenarioRtk, AnIterationCountBelowOneRunsOnce) {
    const Scenario s = generate_scenario(rtk_config(3.0));
    const Navigation nav(s);
    proc_options_t opt = rtk_options(s, PMODE_STATIC);
    opt.niter = 0;
    rtk_state_t* rtk = init(opt);
    for (size_t k = 0; k < s.epochs.size(); k++) {
        std::vector<obs_record_t> obs = epoch_obs(s.epochs[k]);
        const bool traced = k + 1 == s.epochs.size();
        std::optional<testsupport::TraceCapture> trace;
        if (traced) trace.emplace(4, dir_ / "trace");
        rtkpos(rtk, obs.data(), static_cast<int>(obs.size()), nav.nav.get());
        if (trace) {
            const std::string text = trace->text();
            EXPECT_NE(text.find("x(1)="), std::string::npos);
            EXPECT_EQ(text.find("x(2)="), std::string::npos);
        }
        // First diagonal element, the variance of the first position coordinate: zero would be the
        // unfilled working copy, and the upper bound shows that a measurement update has reduced
        // it.
        EXPECT_GT(rtk->P[0], 0.0);
        EXPECT_LT(rtk->P[0], 1.0);
        EXPECT_NE(rtk->sol.stat, SOLQ_SINGLE) << errors();
    }
}

TEST_F(ScenarioRtk, AmbiguityResolutionSettings) {
    const Scenario s = generate_scenario(rtk_config(60.0));
    const Navigation nav(s);

    // Values 6 and 7 keep the float solution without searching.
    proc_options_t opt = rtk_options(s, PMODE_KINEMA);
    opt.armode = 6;
    Result r = run(s, nav, init(opt), [](const rtk_state_t* rtk, int) {
        // A zero ratio shows that no integer search delivered a result. The fix flags below 2 also
        // exclude the value 3, which marks held ambiguities in the second run.
        EXPECT_EQ(rtk->sol.ratio, 0.0f);
        for (const sat_status_t& ss : rtk->sat_status) EXPECT_LT(ss.fix[0], 2);
    });
    EXPECT_EQ(r.fixed, 0);
    EXPECT_EQ(std::count(r.stat.begin(), r.stat.end(), SOLQ_FLOAT), static_cast<long>(r.stat.size()));
    // The next init replaces the object, so its arrays have to be released first.
    rtkfree(rtk_.get());

    // Fix-and-hold from the fifth consecutive fixed epoch on.
    opt.armode = 3;
    opt.arminfix = 5;
    r = run(s, nav, init(opt), [](const rtk_state_t* rtk, int) {
        bool held = false;
        for (const sat_status_t& ss : rtk->sat_status) held |= ss.fix[0] == 3;
        // The equality works both ways: with four fixed epochs in a row nothing may be held yet,
        // with five something must be, and losing the fix must end the hold in that same epoch.
        EXPECT_EQ(held, rtk->sol.stat == SOLQ_FIX && rtk->fix_epochs >= 5) << rtk->fix_epochs;
    });
    // Without this the check above could pass on a run with no fix at all, where both sides are
    // false.
    EXPECT_GT(r.fixed, 10);
}

// Only some of the rover's satellites: GPS ones and QZSS ones as asked.
std::vector<obs_record_t> subset(const Epoch& e, int gps, int qzss) {
    // Takes the first satellites of each system in satellite order, so the rover block stays
    // sorted. Galileo is dropped from the rover, while the base block is kept whole and behind it.
    std::vector<obs_record_t> all = epoch_obs(e), out, base;
    int ng = 0, nq = 0;
    for (const obs_record_t& o : all) {
        if (o.rcv != 1) {
            base.push_back(o);
            continue;
        }
        const int sys = sat_system_of(o.sat, nullptr);
        if (sys == SYS_GPS && ng < gps) {
            out.push_back(o);
            ng++;
        } else if (sys == SYS_QZS && nq < qzss) {
            out.push_back(o);
            nq++;
        }
    }
    // An empty result tells the caller that the epoch has too few satellites, so it never tests
    // with fewer than it asked for.
    if (ng < gps || nq < qzss) return {};
    out.insert(out.end(), base.begin(), base.end());
    return out;
}

TEST_F(ScenarioRtk, TooFewSatellitesOrAmbiguitiesGiveNoFix) {
    const Scenario s = generate_scenario(rtk_config(20.0));
    const Navigation nav(s);
    proc_options_t opt = rtk_options(s, PMODE_KINEMA);
    opt.qzsarmode = 0;  // QZSS ambiguities never fixed: two GPS satellites on L1 leave one ambiguity
    opt.frequency = 1;
    rtk_state_t* rtk = init(opt);
    // relpos is called without rtkpos around it, so the test supplies what it needs beforehand:
    // the base position, the epoch time and an approximate rover position, here 1 m off the truth
    // on each axis.
    for (int i = 0; i < 3; i++) rtk->rb[i] = opt.rb[i];
    for (const Epoch& e : s.epochs) {
        std::vector<obs_record_t> obs = subset(e, 2, 3);
        ASSERT_FALSE(obs.empty()) << "too few GPS or QZSS satellites in view";
        // Counts the rover records at the front; the count relies on base records following them
        // to stop.
        int nu = 0;
        while (obs[nu].rcv == 1) nu++;
        rtk->sol.time = obs[0].time;
        for (int i = 0; i < 3; i++) rtk->sol.rr[i] = e.rover.position[i] + 1.0;
        EXPECT_EQ(relpos(rtk, obs.data(), nu, static_cast<int>(obs.size()) - nu, nav.nav.get()), SOLQ_FLOAT)
            << errors();
        EXPECT_EQ(rtk->fix_epochs, 0);
    }
    rtkfree(rtk);

    // Three satellites on L1: no solution, yet the float position is written.
    rtk = init(opt);
    for (int i = 0; i < 3; i++) rtk->rb[i] = opt.rb[i];
    std::vector<obs_record_t> obs = subset(s.epochs[0], 3, 0);
    ASSERT_FALSE(obs.empty());
    rtk->sol.time = obs[0].time;
    for (int i = 0; i < 3; i++) rtk->sol.rr[i] = s.epochs[0].rover.position[i] + 1.0;
    // Status and fix counter are preset to values that make the outcome visible: the failed call
    // must leave the status alone but set the counter back to 0.
    rtk->sol.stat = SOLQ_SINGLE;
    rtk->fix_epochs = 3;
    EXPECT_EQ(relpos(rtk, obs.data(), 3, static_cast<int>(obs.size()) - 3, nav.nav.get()), 0);
    EXPECT_EQ(rtk->sol.stat, SOLQ_SINGLE);
    EXPECT_EQ(rtk->sol.rr[0], rtk->x[0]);
    EXPECT_EQ(rtk->fix_epochs, 0);
}

TEST_F(ScenarioRtk, BadInputIsReported) {
    const Scenario s = generate_scenario(rtk_config(2.0));
    const Navigation nav(s);
    const std::vector<obs_record_t> obs = epoch_obs(s.epochs[0]);
    const int nu = static_cast<int>(s.epochs[0].rover.obs.size());
    const int nr = static_cast<int>(obs.size()) - nu;

    proc_options_t opt = rtk_options(s, PMODE_KINEMA);
    rtk_state_t* rtk = init(opt);
    rtk->sol.time = obs[0].time;
    EXPECT_EQ(relpos(rtk, obs.data(), nu, nr, nav.nav.get()), 0);  // rb still zero
    EXPECT_NE(errors().find("initial base station position error\n"), std::string::npos);

    for (int i = 0; i < 3; i++) rtk->rb[i] = opt.rb[i];
    EXPECT_EQ(relpos(rtk, obs.data(), nu, 0, nav.nav.get()), 0);
    EXPECT_NE(errors().find("no common satellite\n"), std::string::npos);
    // The state vector exists only if nx is positive. It is still zero from init, so any update by
    // the two rejected calls would show.
    EXPECT_EQ(rtk->nx > 0 ? rtk->x[0] : 0.0, 0.0);  // states untouched
}

// Base residuals stored at 8 s, current base at 9 s, rover at 10 s: 2 r(9) - r(8), dt 2 s.
TEST_F(ScenarioRtk, TimeInterpolationExtrapolatesTheBaseResiduals) {
    const Scenario s = generate_scenario(rtk_config(10.0));
    const Navigation nav(s);
    proc_options_t opt = rtk_options(s, PMODE_KINEMA);
    opt.timeinterp = 1;
    rtk_state_t* rtk = init(opt);
    for (int i = 0; i < 3; i++) rtk->rb[i] = opt.rb[i];
    const int nf = rtk::slot_count(&opt);
    const gnss_time_t t10 = s.epochs[10].time;

    // Forms undifferenced base residuals for observations b with satellite states requested for
    // time t. Each satellite takes 2 nf consecutive values in y, so satellite i starts at i x 2
    // nf.
    auto residuals = [&](const std::vector<obs_record_t>& b, gnss_time_t t) {
        const int n = static_cast<int>(b.size());
        std::vector<double> rs(6 * n), dts(2 * n), var(n), y(2 * nf * n), e(3 * n), azel(2 * n, 0.0);
        std::vector<int> svh(n);
        satposs(t, b.data(), n, nav.nav.get(), opt.sateph, rs.data(), dts.data(), var.data(), svh.data());
        EXPECT_EQ(rtk::zdres(1, b.data(), n, rs.data(), dts.data(), svh.data(), nav.nav.get(), rtk->rb, &opt,
                             1, y.data(), e.data(), azel.data()),
                  1);
        return y;
    };
    const std::vector<obs_record_t>& b8 = s.epochs[8].base.obs;
    const std::vector<obs_record_t>& b9 = s.epochs[9].base.obs;
    std::vector<double> y8 = residuals(b8, s.epochs[8].time);
    // This first call fills the store with the base epoch at 8 s, which the later call
    // extrapolates from. Rover and base times are equal here, so the time difference is 0.
    EXPECT_DOUBLE_EQ(
        rtk::intpres(s.epochs[8].time, b8.data(), static_cast<int>(b8.size()), nav.nav.get(), rtk, y8.data()),
        0.0);

    const std::vector<double> r8 = residuals(b8, t10), r9 = residuals(b9, t10);
    // intpres overwrites its residuals in place, so it gets a copy and r9 stays available for the
    // expected values. The returned 2 s is the rover time less the stored epoch's, 10 - 8.
    std::vector<double> y = r9;
    EXPECT_DOUBLE_EQ(rtk::intpres(t10, b9.data(), static_cast<int>(b9.size()), nav.nav.get(), rtk, y.data()),
                     2.0);
    int checked = 0;
    for (size_t i = 0; i < b9.size(); i++) {
        size_t j = 0;
        while (j < b8.size() && b8[j].sat != b9[i].sat) j++;
        // A satellite absent from the stored epoch has nothing to extrapolate from and is not
        // compared.
        if (j == b8.size()) continue;
        for (int k = 0; k < 2 * nf; k++) {
            const double p = r9[k + i * 2 * nf], q = r8[k + j * 2 * nf];
            // The line through 8 s and 9 s continued to 10 s: residuals of 3.0 and then 3.5 give 2
            // x 3.5 - 3.0 = 4.0. Zero marks a missing residual, so if either is missing the result
            // must be zero too.
            const double want = p == 0.0 || q == 0.0 ? 0.0 : 2.0 * p - q;
            EXPECT_NEAR(y[k + i * 2 * nf], want, 1e-6);
            // Counts only non-zero expectations, so that the test cannot pass on missing residuals
            // alone.
            checked += want != 0.0;
        }
    }
    EXPECT_GT(checked, 10);

    // An epoch beyond the store's capacity is not stored.
    engine_state_reset();
    // One record more than the store holds. After the reset the store pointer is null, and it must
    // still be null after the call.
    std::vector<obs_record_t> many(RTK_BASE_EPOCH_CAPACITY + 1, b8[0]);
    std::vector<double> ym(2 * nf * many.size(), 1.0);
    rtk::intpres(s.epochs[8].time, many.data(), static_cast<int>(many.size()), nav.nav.get(), rtk, ym.data());
    EXPECT_EQ(engine_state().positioning.rtk_base_epoch, nullptr);
}

// Estimated ionosphere and troposphere (with gradients, with dynamics) still fix; the
// ionosphere-free combination has no integer ambiguities and stays float near the truth.
TEST_F(ScenarioRtk, EstimatedAtmosphereAndIonosphereFree) {
    const Scenario s = generate_scenario(rtk_config(90.0, {1.0, 0.0, 0.0}));
    const Navigation nav(s);
    struct Case {
        int iono, trop, dynamics;
        bool fix;
        double limit;  // m, 95 % of the 3-D errors
    };
    for (const Case& k :
         {Case{IONOOPT_EST, TROPOPT_EST, 0, true, 0.05}, Case{IONOOPT_BRDC, TROPOPT_ESTG, 1, true, 0.05},
          Case{IONOOPT_EST, TROPOPT_ESTG, 1, true, 0.05}, Case{IONOOPT_IFLC, TROPOPT_SAAS, 0, false, 2.0}}) {
        SCOPED_TRACE(::testing::Message()
                     << "ionoopt " << k.iono << " tropopt " << k.trop << " dynamics " << k.dynamics);
        engine_state_reset();
        proc_options_t opt = rtk_options(s, PMODE_KINEMA);
        opt.ionoopt = k.iono;
        opt.tropopt = k.trop;
        opt.dynamics = k.dynamics;
        rtk_state_t* rtk = init(opt);
        std::vector<double> err;
        int fixed = 0;
        for (const Epoch& e : s.epochs) {
            std::vector<obs_record_t> obs = epoch_obs(e);
            rtkpos(rtk, obs.data(), static_cast<int>(obs.size()), nav.nav.get());
            fixed += rtk->sol.stat == SOLQ_FIX;
            double d[3];
            for (int i = 0; i < 3; i++) d[i] = rtk->sol.rr[i] - e.rover.position[i];
            // Errors of all epochs count here, fixed or not, so the limit also bounds the start of
            // the run: of 91 epochs only the four worst may exceed it.
            err.push_back(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
        }
        if (k.fix) {
            EXPECT_GE(fixed, static_cast<int>(0.8 * static_cast<double>(s.epochs.size()))) << errors();
        } else {
            EXPECT_EQ(fixed, 0);
        }
        EXPECT_LT(percentile95(err), k.limit);
        rtkfree(rtk);
        rtk_.reset();
    }
}

}  // namespace
}  // namespace korvane::scenario
