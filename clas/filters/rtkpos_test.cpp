#include "clas/filters/rtkpos.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clas/base/engine_fatal.h"
#include "clas/base/engine_state.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/solution_status.h"
#include "clas/filters/spp_test_fixture.h"
#include "clas/filters/test_options.h"
#include "clas/records/estimators.h"

namespace korvane::clas {
namespace {

using testing::SppScene;

constexpr int kWeek = 2350;
// Four whole days plus 20 minutes into the week (346800 s), so the offsets of up to 31 s used
// below cannot cross a day or week boundary.
constexpr double kTow = 345600.0 + 1200.0;

// What the stand-in estimators saw, and the status they leave.
struct Calls {
    int relpos = 0, pppos = 0, ppp_rtk = 0, vrs = 0;
    int nu = -1, nr0 = -1, nr1 = -1;
    // Read at the moment of the call, so a test can switch between float and fixed from one epoch
    // to the next.
    uint8_t stat = SOLQ_FLOAT;
};
Calls g_calls;

class Rtkpos : public ::testing::Test {
  protected:
    void SetUp() override {
        g_calls = Calls{};
        // Value-initialised, so the state pointers start out null and init can call rtkfree before
        // the first rtkinit.
        rtk_ = std::make_unique<rtk_state_t>();
        EstimatorTable& est = engine_state().positioning.estimators;
        est.relpos = [](rtk_state_t* rtk, const obs_record_t*, int nu, int nr, const nav_data_t*) {
            g_calls.relpos++;
            g_calls.nu = nu;
            g_calls.nr0 = nr;
            rtk->sol.stat = g_calls.stat;
            return static_cast<int>(g_calls.stat);
        };
        est.pppos = [](rtk_state_t* rtk, const obs_record_t*, int, const nav_data_t*) {
            g_calls.pppos++;
            rtk->sol.stat = SOLQ_PPP;
        };
        est.ppp_rtk_pos = [](rtk_state_t* rtk, const obs_record_t*, int nu, nav_data_t*) {
            g_calls.ppp_rtk++;
            g_calls.nu = nu;
            rtk->sol.stat = g_calls.stat;
        };
        // Unlike relpos, this entry takes an array of base counts: nr[0] for channel 0 and nr[1]
        // for channel 1.
        est.relposvrs = [](rtk_state_t* rtk, const obs_record_t*, int nu, const int* nr, nav_data_t*) {
            g_calls.vrs++;
            g_calls.nu = nu;
            g_calls.nr0 = nr[0];
            g_calls.nr1 = nr[1];
            rtk->sol.stat = g_calls.stat;
            return 1;
        };
    }
    void TearDown() override {
        if (rtk_) rtkfree(rtk_.get());
    }

    // Releases the previous arrays first, so a test may call this repeatedly with different
    // options.
    void init(const proc_options_t& opt) {
        rtkfree(rtk_.get());
        rtkinit(rtk_.get(), &opt);
    }
    // Rover observations at kTow + dt, and base observations (receiver rcv) base_dt later.
    std::vector<obs_record_t> epoch(double dt, int base_rcv = 0, double base_dt = 0.0, int base_count = 8) {
        SppScene rover(kWeek, kTow + dt, 35.7, 139.7, 60.0);
        std::vector<obs_record_t> obs = rover.observe_all(15.0 * kDegToRad);
        if (base_rcv) {
            SppScene base(kWeek, kTow + dt + base_dt, 35.71, 139.69, 40.0);
            std::vector<obs_record_t> b = base.observe_all(15.0 * kDegToRad);
            // Caps the base at base_count satellites; the min keeps resize from padding the list
            // with empty records when fewer are visible.
            b.resize(std::min<size_t>(b.size(), base_count));
            for (obs_record_t& o : b) o.rcv = static_cast<uint8_t>(base_rcv);
            // Appended behind the rover because rtkpos expects the observations sorted by
            // receiver.
            obs.insert(obs.end(), b.begin(), b.end());
        }
        // Always built at kTow, whatever dt is. run takes its navigation data from here, so epoch
        // must be called before the first run, and a pointer from nav() does not outlive the next
        // epoch call.
        nav_scene_ = std::make_unique<SppScene>(kWeek, kTow, 35.7, 139.7, 60.0);
        return obs;
    }
    int run(const std::vector<obs_record_t>& obs) {
        return rtkpos(rtk_.get(), obs.data(), static_cast<int>(obs.size()), nav_scene_->nav());
    }
    // Built from the length, since the text has no terminator once it is full.
    std::string errors() const { return std::string(rtk_->error_text, rtk_->error_len); }

    std::unique_ptr<rtk_state_t> rtk_;
    std::unique_ptr<SppScene> nav_scene_;
};

TEST_F(Rtkpos, LayoutOfTheStates) {
    struct Case {
        int posmode, dynamics, ionoopt, tropopt, gloarmode, frequency;
        // For the conventional modes nx is n_fix plus one bias per satellite and frequency. The
        // static case has 9 motion, 81 ionosphere, 6 troposphere and 2 hardware bias states, 98 in
        // all, and 3 x 81 = 243 biases. The ionosphere-free case counts one frequency only, so 3 +
        // 2 + 81. PPP modes have no separate fixed block.
        int nx, n_fix;
    } cases[] = {
        {PMODE_SINGLE, 0, IONOOPT_BRDC, TROPOPT_SAAS, 1, 2, 3, 3},
        {PMODE_DGPS, 1, IONOOPT_BRDC, TROPOPT_SAAS, 1, 2, 9, 9},
        {PMODE_KINEMA, 0, IONOOPT_BRDC, TROPOPT_SAAS, 1, 2, 3 + 162, 3},
        {PMODE_STATIC, 1, IONOOPT_EST, TROPOPT_ESTG, 2, 3, 98 + 243, 98},
        {PMODE_FIXED, 0, IONOOPT_IFLC, TROPOPT_EST, 1, 2, 5 + 81, 5},
        {PMODE_KINEMA, 0, IONOOPT_BRDC, TROPOPT_SAAS, 1, 5, 3 + 243, 3},  // frequency held at 3
        {PMODE_PPP_KINEMA, 0, IONOOPT_IFLC, TROPOPT_SAAS, 1, 2, 87, 0},
        {PMODE_PPP_STATIC, 0, IONOOPT_IFLC, TROPOPT_EST, 1, 2, 88, 0},
        {PMODE_PPP_FIXED, 0, IONOOPT_IFLC, TROPOPT_ESTG, 1, 2, 90, 0},
        {PMODE_PPP_KINEMA, 1, IONOOPT_IFLC, TROPOPT_SAAS, 1, 2, 93, 0},
        {PMODE_PPP_KINEMA, 1, IONOOPT_IFLC, TROPOPT_ESTG, 1, 2, 96, 0},
    };
    for (const Case& c : cases) {
        proc_options_t opt = engine_default_options(c.posmode);
        opt.dynamics = c.dynamics;
        opt.ionoopt = c.ionoopt;
        opt.tropopt = c.tropopt;
        opt.gloarmode = c.gloarmode;
        opt.frequency = c.frequency;
        init(opt);
        EXPECT_EQ(rtk_->nx, c.nx) << c.posmode;
        EXPECT_EQ(rtk_->n_fix, c.n_fix) << c.posmode;
        EXPECT_EQ(rtk_->opt.frequency, std::min(c.frequency, 3));
        EXPECT_EQ(rtk_->Q, nullptr);
        ASSERT_NE(rtk_->x, nullptr);
        // Reads the last element, so the covariance must be zeroed over its full nx x nx size.
        EXPECT_EQ(rtk_->P[rtk_->nx * rtk_->nx - 1], 0.0);
        EXPECT_EQ(rtk_->x_fix == nullptr, c.n_fix == 0);
    }
    rtkfree(rtk_.get());
    EXPECT_EQ(rtk_->nx, 0);
    EXPECT_EQ(rtk_->x, nullptr);
    EXPECT_EQ(rtk_->P, nullptr);
    EXPECT_EQ(rtk_->P_fix, nullptr);
}

TEST_F(Rtkpos, AllocationFailureRaisesAndKeepsTheRecord) {
    init(engine_default_options(PMODE_KINEMA));
    double* x = rtk_->x;
    // Lets small arrays through and refuses large ones. With biases on three frequencies nx is at
    // least 3 + 243 = 246: a state vector takes 1968 bytes and passes, while a covariance takes
    // 484128 and fails, so the error strikes partway through the layout.
    engine_state().matrix.allocate = [](std::size_t bytes) -> void* {
        return bytes > 100000 ? nullptr : std::malloc(bytes);
    };
    proc_options_t opt = engine_default_options(PMODE_STATIC);
    opt.frequency = 3;
    rtk_state_t* rtk = rtk_.get();
    EXPECT_THROW(rtkinit(rtk, &opt), EngineFatalError);
    // The hook is shared engine state, so it goes back before anything else allocates.
    engine_state().matrix.allocate = std::malloc;
    // The earlier array is still in place, which lets TearDown release it as usual.
    EXPECT_EQ(rtk_->x, x);
    EXPECT_EQ(rtk_->opt.posmode, PMODE_STATIC);  // copied before the arrays
}

TEST_F(Rtkpos, ErrorTextStopsAt4096Bytes) {
    init(engine_default_options(PMODE_SINGLE));
    rtk_->sol.time = gps_week_to_time(kWeek, 3600.0 * 13 + 60.0 * 7 + 5.25);
    rtk_errmsg(rtk_.get(), "first %d\n", 1);
    EXPECT_EQ(errors(), "13:07:05.25: first 1\n");
    const std::string line(100, 'x');
    // Each call adds a 13-byte time prefix, 100 letters and a newline, 114 bytes. After the 21
    // bytes of the first message, 35 lines reach 4011 and the 36th is cut at 4096; the remaining
    // calls must leave the length alone.
    for (int i = 0; i < 60; i++) rtk_errmsg(rtk_.get(), "%s\n", line.c_str());
    EXPECT_EQ(rtk_->error_len, RTK_ERROR_TEXT);
    rtk_errmsg(rtk_.get(), "more\n");
    EXPECT_EQ(rtk_->error_len, RTK_ERROR_TEXT);
    init(engine_default_options(PMODE_SINGLE));
    EXPECT_EQ(rtk_->error_len, 0);
    EXPECT_EQ(rtk_->error_text[0], '\0');
}

TEST_F(Rtkpos, SingleModeAndNoObservations) {
    init(engine_default_options(PMODE_SINGLE));
    const std::vector<obs_record_t> obs = epoch(0.0);
    ASSERT_EQ(run(obs), 1);
    EXPECT_EQ(rtk_->sol.stat, SOLQ_SINGLE);
    // The first epoch has no predecessor, so the time step is zero; the next one, a second later,
    // gives 1.
    EXPECT_EQ(rtk_->tt, 0.0);
    ASSERT_EQ(run(epoch(1.0)), 1);
    EXPECT_NEAR(rtk_->tt, 1.0, 1e-6);

    EXPECT_EQ(run({}), 0);
    EXPECT_NE(errors().find("point pos error (no observation data)"), std::string::npos);

    // With dynamics switched on, the same empty epoch counts as having a result.
    proc_options_t dyn = engine_default_options(PMODE_SINGLE);
    dyn.dynamics = 1;
    init(dyn);
    EXPECT_EQ(run({}), 1);
}

// Modes 9-12 go on to their estimator even without a single point fix.
TEST_F(Rtkpos, ClasModesContinueWithoutPointFix) {
    init(engine_default_options(PMODE_PPP_RTK));
    // Called only for the navigation scene it leaves behind; the observations are dropped.
    epoch(0.0);
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(g_calls.ppp_rtk, 1);
    init(engine_default_options(PMODE_SSR2OSR));
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(g_calls.pppos, 1);
}

TEST_F(Rtkpos, FloatEpochsRaiseTheFilterReset) {
    struct Case {
        int posmode;
        // The float epoch, counted from 1, at which the reset flag goes up; it differs by one
        // between the two modes.
        int fires_at;
    } cases[] = {{PMODE_PPP_RTK, 120}, {PMODE_VRS_RTK, 121}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.posmode);
        // The counter lives in the engine state and not in the record, so it is cleared here
        // separately from init.
        engine_state().positioning.float_count = 0;
        init(engine_default_options(c.posmode));
        // Includes a channel-0 base, because VRS-RTK does not reach its estimator without base
        // observations.
        const std::vector<obs_record_t> obs = epoch(0.0, 2);
        nav_data_t* nav = nav_scene_->nav();
        g_calls.stat = SOLQ_FLOAT;
        for (int i = 1; i < c.fires_at; i++) {
            ASSERT_EQ(run(obs), 1);
            ASSERT_EQ(nav->filter_reset, 0) << i;
        }
        ASSERT_EQ(run(obs), 1);
        // Raising the flag also restarts the count, so the next reset needs a full run of float
        // epochs again.
        EXPECT_EQ(nav->filter_reset, 1);
        EXPECT_EQ(engine_state().positioning.float_count, 0);

        // A fixed epoch in between starts the count again.
        nav->filter_reset = 0;
        // Stops one epoch short of the limit, so that the fixed epoch is what prevents the reset.
        for (int i = 1; i < c.fires_at; i++) run(obs);
        g_calls.stat = SOLQ_FIX;
        run(obs);
        EXPECT_EQ(engine_state().positioning.float_count, 0);
        g_calls.stat = SOLQ_FLOAT;
        run(obs);
        EXPECT_EQ(nav->filter_reset, 0);
        EXPECT_EQ(engine_state().positioning.float_count, 1);
    }
}

TEST_F(Rtkpos, BaseObservationsAndAge) {
    init(engine_default_options(PMODE_KINEMA));
    // Without a base the epoch still returns 1: the estimator is skipped and the error text says
    // why.
    EXPECT_EQ(run(epoch(0.0)), 1);
    EXPECT_EQ(g_calls.relpos, 0);
    EXPECT_NE(errors().find("no base station observation data for rtk"), std::string::npos);

    struct Case {
        // Seconds by which the base lags the rover. The reported age is in whole seconds: 30.9
        // gives 30 and still runs, 31.0 gives 31 and is refused. A refused base leaves the return
        // value at 1.
        double base_older;
        bool runs;
        float age;
    } cases[] = {{0.0, true, 0.0f}, {30.9, true, 30.0f}, {31.0, false, 31.0f}};
    for (const Case& c : cases) {
        g_calls = Calls{};
        init(engine_default_options(PMODE_KINEMA));
        const std::vector<obs_record_t> obs = epoch(0.0, 2, -c.base_older);
        EXPECT_EQ(run(obs), 1);
        EXPECT_EQ(g_calls.relpos, c.runs ? 1 : 0) << c.base_older;
        EXPECT_EQ(rtk_->sol.age, c.age) << c.base_older;
        EXPECT_EQ(errors().find("age of differential error") != std::string::npos, !c.runs);
        if (c.runs) {
            EXPECT_EQ(g_calls.nr0, 8);
        }
    }
    // The base position comes from the options outside single and moving-base modes.
    proc_options_t opt = engine_default_options(PMODE_KINEMA);
    opt.rb[0] = -3.9e6;
    opt.rb[1] = 3.3e6;
    opt.rb[2] = 3.7e6;
    init(opt);
    // A leftover value beyond the position, to show that rtkpos clears it when it takes the base
    // position from the options.
    rtk_->rb[4] = 7.0;
    run(epoch(0.0, 2));
    EXPECT_EQ(rtk_->rb[0], -3.9e6);
    EXPECT_EQ(rtk_->rb[4], 0.0);
}

// With the channel-1 base merged, the base nearer in time gives the age; channel-1 base
// observations alone are enough for VRS-RTK.
TEST_F(Rtkpos, MergedChannels) {
    init(engine_default_options(PMODE_VRS_RTK));
    // Six satellites from receiver 3 only, 5 s older than the rover, so channel 0 counts zero and
    // the age must come from channel 1.
    std::vector<obs_record_t> obs = epoch(0.0, 3, -5.0, 6);
    EXPECT_EQ(run(obs), 1);
    EXPECT_EQ(g_calls.vrs, 1);
    EXPECT_EQ(g_calls.nr0, 0);
    EXPECT_EQ(g_calls.nr1, 6);
    EXPECT_EQ(rtk_->sol.age, 5.0f);

    std::vector<obs_record_t> both = epoch(0.0, 2, -20.0, 5);
    // Channel 1 is 3 s old against 20 s for channel 0, so the age must be 3. Its records go in
    // last, which keeps the receivers in ascending order.
    SppScene ch1(kWeek, kTow - 3.0, 35.7, 139.7, 60.0);
    for (obs_record_t o : ch1.observe_all(15.0 * kDegToRad)) {
        o.rcv = 3;
        both.push_back(o);
    }
    EXPECT_EQ(run(both), 1);
    EXPECT_EQ(g_calls.nr0, 5);
    EXPECT_GT(g_calls.nr1, 0);
    EXPECT_EQ(rtk_->sol.age, 3.0f);

    proc_options_t single = engine_default_options(PMODE_VRS_RTK);
    // Turns the merge off for the channel-1-only observations that ran the estimator at the start
    // of this test.
    single.l6mrg = 0;
    init(single);
    g_calls = Calls{};
    EXPECT_EQ(run(obs), 1);  // channel 1 is not read: no base
    EXPECT_EQ(g_calls.vrs, 0);
}

TEST_F(Rtkpos, MovingBase) {
    struct Case {
        double base_dt;
        // A base 1.0 s away is accepted and one 1.02 s away is not, although the message rounds
        // that age to 1.0. Here a refused base makes the whole epoch return 0, unlike the age
        // limit in kinematic mode.
        int result;
    } cases[] = {{-1.0, 1}, {-1.02, 0}};
    for (const Case& c : cases) {
        g_calls = Calls{};
        init(engine_default_options(PMODE_MOVEB));
        const std::vector<obs_record_t> obs = epoch(0.0, 2, c.base_dt);
        EXPECT_EQ(run(obs), c.result) << c.base_dt;
        EXPECT_EQ(g_calls.relpos, c.result);
        if (c.result) {
            EXPECT_NEAR(rtk_->sol.age, 1.0f, 1e-6);
            // The base position is not set in the options here, yet rb must land within 5 cm of
            // the scene's true coordinate.
            SppScene base(kWeek, kTow, 35.71, 139.69, 40.0);
            EXPECT_LT(std::fabs(rtk_->rb[0] - base.rr[0]), 0.05);
        } else {
            EXPECT_NE(errors().find("time sync error for moving-base (age=1.0)"), std::string::npos);
        }
    }
}

// A new engine context starts counting afresh, with the estimators in place again.
TEST_F(Rtkpos, EngineResetClearsTheFilterState) {
    engine_state().positioning.float_count = 57;
    engine_state_reset();
    EXPECT_EQ(engine_state().positioning.float_count, 0);
    EXPECT_EQ(engine_state().positioning.estimators.relpos, &relpos);
    EXPECT_EQ(engine_state().positioning.stat_file, nullptr);
}

// A status level with no open file writes nothing and opens nothing, even with a file name
// whose day has passed (which makes an open file move to the new day's name).
TEST_F(Rtkpos, StatusOutputStaysClosed) {
    init(engine_default_options(PMODE_SINGLE));
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/korvane-stat-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string name = std::string(dir) + "/stat%Y%m%d%h%M.pos";

    // With the file open, the same call writes the status lines.
    ASSERT_EQ(rtkopenstat(name.c_str(), 2), 1);
    PositioningState& state = engine_state().positioning;
    // Moves the stored time to another day of the week, so outsolstat goes through the file swap
    // before it writes.
    state.stat_time.time -= 2 * 86400;
    outsolstat(rtk_.get());
    std::fflush(state.stat_file.get());
    ASSERT_NE(state.stat_file, nullptr);
    EXPECT_GT(ftell(state.stat_file.get()), 0);
    rtkclosestat();
    // Empties the directory, so that any file found at the end must come from the second half of
    // the test.
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e.path());

    // Closing cleared the template and level. Setting them by hand while the file stays closed
    // leaves the missing file as the only reason for outsolstat to return.
    std::strcpy(state.stat_template, name.c_str());
    state.stat_level = 2;
    state.stat_time.time -= 2 * 86400;
    outsolstat(rtk_.get());
    EXPECT_EQ(state.stat_file, nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvane::clas
