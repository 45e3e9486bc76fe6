#include "clas/filters/pntpos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "clas/files/options.h"
#include "clas/filters/spp_test_fixture.h"
#include "clas/filters/test_options.h"
#include "clas/models/frames.h"

namespace korvane::clas {
namespace {

using testing::SppErrors;
using testing::SppScene;

constexpr int kWeek = 2350;

proc_options_t default_options(int posmode) {
    proc_options_t opt = engine_default_options(posmode);
    opt.ionoopt = IONOOPT_BRDC;
    opt.tropopt = TROPOPT_SAAS;
    return opt;
}

double distance(const double* a, const double* b) {
    double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

struct Fix {
    int stat;
    std::string msg;
    solution_t sol;
    std::vector<sat_status_t> ssat;
};

Fix fix(const std::vector<obs_record_t>& obs, const nav_data_t* nav, const proc_options_t& opt,
        const double* start = nullptr) {
    Fix f{};
    f.ssat.assign(SAT_COUNT, sat_status_t{});
    if (start) {
        for (int i = 0; i < 3; i++) f.sol.rr[i] = start[i];
    }
    char msg[PNTPOS_MSG_SIZE] = "unset";
    f.stat = pntpos(obs.data(), static_cast<int>(obs.size()), nav, &opt, &f.sol, nullptr, f.ssat.data(), msg);
    f.msg = msg;
    return f;
}

// With observations that the broadcast models explain exactly, the fix returns the truth:
// position, velocity, clock and the satellites used, in the broadcast-model modes and in the
// ionosphere-free one of the CLAS modes (whose observations carry a stronger ionosphere). The
// codes carry the satellites' group delays as broadcast (GPS TGD, with L5 as late as L1;
// Galileo I/NAV's BGD E5b/E1 on E1, E5a placed by BGD E5a/E1): a fix that misses one is metres
// off. The correction profiles' atmosphere (estimated slant ionosphere, the troposphere "off"
// since the corrections carry it) means the broadcast models to a single point, which has
// neither corrections nor a filter: taken literally it left the height metres high.
TEST(Pntpos, MatchedModelsReturnTheTruth) {
    struct Case {
        int posmode;
        double iono_scale;
        int ionoopt, tropopt;
    } cases[] = {
        {PMODE_SINGLE, 1.0, IONOOPT_BRDC, TROPOPT_SAAS},
        {PMODE_SINGLE, 1.0, IONOOPT_EST, TROPOPT_OFF},
        {PMODE_SINGLE, 1.0, 9, TROPOPT_EST},  // est-adaptive
        {PMODE_KINEMA, 1.0, IONOOPT_EST, TROPOPT_OFF},
        {PMODE_PPP_RTK, 2.5, IONOOPT_EST, TROPOPT_OFF},
        {PMODE_VRS_RTK, 0.5, IONOOPT_EST, TROPOPT_OFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "posmode " << c.posmode << " ionoopt " << c.ionoopt << " tropopt " << c.tropopt);
        SppScene scene(kWeek, 345600.0 + 1800.0, 35.7, 139.7, 60.0);
        scene.vr[0] = 12.0;
        scene.vr[1] = -4.5;
        scene.vr[2] = 1.25;
        SppErrors err;
        err.iono_scale = c.iono_scale;
        const std::vector<obs_record_t> obs = scene.observe_all(15.0 * kDegToRad, err);
        ASSERT_GE(obs.size(), 8u);
        proc_options_t opt = default_options(c.posmode);
        opt.ionoopt = c.ionoopt;
        opt.tropopt = c.tropopt;
        const Fix f = fix(obs, scene.nav(), opt);
        ASSERT_EQ(f.stat, 1) << f.msg;
        EXPECT_EQ(f.sol.stat, SOLQ_SINGLE);
        EXPECT_LT(distance(f.sol.rr, scene.rr), 0.01);
        EXPECT_LT(distance(f.sol.rr + 3, scene.vr), 0.001);
        EXPECT_NEAR(f.sol.dtr[0], scene.dtr, 0.01 / SPEED_OF_LIGHT);
        EXPECT_NEAR(f.sol.dtr[2], 0.0, 0.01 / SPEED_OF_LIGHT);  // Galileo shares the GPS clock here
        EXPECT_EQ(f.sol.ns, obs.size());
        EXPECT_NEAR(time_diff_seconds(f.sol.time, obs[0].time), -scene.dtr, 1e-10);
        EXPECT_GT(f.sol.dop[0], 0.0);
        for (const obs_record_t& o : obs) {
            const sat_status_t& s = f.ssat[o.sat - 1];
            EXPECT_EQ(s.spp_used, 1);
            EXPECT_LT(std::fabs(s.code_resid[0]), 0.05);
            EXPECT_EQ(s.snr[0], o.SNR[0]);
            EXPECT_GE(s.azel[1], 15.0 * kDegToRad - 1e-6);
        }
    }
}

// Ionosphere-free fixes of the CLAS modes on realistic observations (code noise, orbit and clock
// errors, a troposphere off the model, an ionosphere far from the broadcast one): 95 % of the
// fixes within 5 m horizontally and 10 m vertically.
TEST(Pntpos, IonosphereFreeFixesOnRealisticObservations) {
    int total = 0, good = 0;
    const double sites[][3] = {
        {35.7, 139.7, 60.0}, {43.1, 141.3, 20.0}, {26.2, 127.7, 150.0}, {34.0, 131.0, 900.0}};
    for (int mode = PMODE_PPP_RTK; mode <= PMODE_VRS_RTK; mode++) {
        for (int k = 0; k < 40; k++) {
            const double* site = sites[k % 4];
            SppScene scene(kWeek, 345600.0 + 60.0 * k, site[0], site[1], site[2]);
            SppErrors err;
            err.code_noise = 0.4;
            err.orbit = 0.8;
            err.clock = 0.8;
            err.iono_scale = 1.7;
            err.trop_scale = 1.08;
            err.seed = static_cast<unsigned>(mode * 100 + k);
            const std::vector<obs_record_t> obs = scene.observe_all(15.0 * kDegToRad, err);
            const Fix f = fix(obs, scene.nav(), default_options(mode));
            total++;
            if (!f.stat) continue;
            double pos[3], d[3], enu[3];
            ecef_to_geodetic(scene.rr, pos);
            for (int i = 0; i < 3; i++) d[i] = f.sol.rr[i] - scene.rr[i];
            ecef_to_local(pos, d, enu);
            if (std::hypot(enu[0], enu[1]) <= 5.0 && std::fabs(enu[2]) <= 10.0) good++;
        }
    }
    EXPECT_GE(good, total * 95 / 100) << good << " of " << total;
}

class PntposEdges : public ::testing::Test {
  protected:
    PntposEdges() : scene_(kWeek, 345600.0 + 900.0, 35.7, 139.7, 60.0, true) {}
    std::vector<obs_record_t> gps_only(size_t count) {
        std::vector<obs_record_t> obs;
        for (const obs_record_t& o : scene_.observe_all(15.0 * kDegToRad)) {
            if (o.sat <= 32 && obs.size() < count) obs.push_back(o);
        }
        return obs;
    }
    std::vector<obs_record_t> first(size_t count) {
        std::vector<obs_record_t> obs = scene_.observe_all(15.0 * kDegToRad);
        obs.resize(std::min(obs.size(), count));
        return obs;
    }
    SppScene scene_;
};

// Five GPS satellites make 5 + 3 clock-constraint rows: one degree of freedom, so a 300 m error
// fails the chi-square test. Four make 7 rows: no test, the error goes into the position.
TEST_F(PntposEdges, ChiSquareNeedsMoreRowsThanStates) {
    const proc_options_t opt = default_options(PMODE_SINGLE);
    std::vector<obs_record_t> five = gps_only(5);
    ASSERT_EQ(five.size(), 5u);
    EXPECT_EQ(fix(five, scene_.nav(), opt).stat, 1);
    five[2].P[0] += 300.0;
    const Fix bad5 = fix(five, scene_.nav(), opt);
    EXPECT_EQ(bad5.stat, 0);
    EXPECT_EQ(bad5.msg.rfind("chi-square error nv=8 ", 0), 0u) << bad5.msg;
    EXPECT_EQ(bad5.sol.stat, SOLQ_NONE);

    std::vector<obs_record_t> four = gps_only(4);
    four[2].P[0] += 300.0;
    const Fix f4 = fix(four, scene_.nav(), opt);
    EXPECT_EQ(f4.stat, 1) << f4.msg;
    EXPECT_GT(distance(f4.sol.rr, scene_.rr), 1.0);
}

// A 100 m error on one satellite is dropped inside the iterations by the large-residual test,
// among many satellites as among eight good ones. With that test off the fix fails its chi-square
// test, and the exclusion search (pos1-posopt5) finds the satellite instead.
TEST_F(PntposEdges, OutlierIsExcluded) {
    proc_options_t opt = default_options(PMODE_SINGLE);
    opt.elmask = 5.0 * kDegToRad;
    std::vector<obs_record_t> all = scene_.observe_all(opt.elmask);
    ASSERT_GE(all.size(), 14u);
    all[3].P[0] += 100.0;
    const Fix many = fix(all, scene_.nav(), opt);
    ASSERT_EQ(many.stat, 1) << many.msg;
    EXPECT_LT(distance(many.sol.rr, scene_.rr), 0.01);
    EXPECT_EQ(many.ssat[all[3].sat - 1].spp_used, 0);
    // The residuals of the first, biased positions may take a good satellite with it.
    EXPECT_LT(many.sol.ns, all.size());
    EXPECT_GE(many.sol.ns, all.size() - 2);

    std::vector<obs_record_t> nine = first(9);
    ASSERT_EQ(nine.size(), 9u);
    nine[4].P[0] += 100.0;
    const int bad_sat = nine[4].sat;
    const Fix eight = fix(nine, scene_.nav(), default_options(PMODE_SINGLE));
    ASSERT_EQ(eight.stat, 1) << eight.msg;
    EXPECT_LT(distance(eight.sol.rr, scene_.rr), 0.01);
    EXPECT_EQ(eight.ssat[bad_sat - 1].spp_used, 0);

    proc_options_t no_test = default_options(PMODE_SINGLE);
    no_test.rejethres = 0.0;
    const Fix plain = fix(nine, scene_.nav(), no_test);
    EXPECT_EQ(plain.stat, 0);
    EXPECT_EQ(plain.msg.rfind("chi-square error", 0), 0u) << plain.msg;

    no_test.posopt[POSOPT_RAIM_FDE] = 1;
    const Fix searched = fix(nine, scene_.nav(), no_test);
    ASSERT_EQ(searched.stat, 1) << searched.msg;
    EXPECT_LT(distance(searched.sol.rr, scene_.rr), 0.01);
    EXPECT_EQ(searched.ssat[bad_sat - 1].spp_used, 0);
    EXPECT_EQ(searched.sol.ns, 8);
}

// When every residual is large the position itself is off: nobody is excluded on the way.
TEST_F(PntposEdges, AllLargeResidualsExcludeNobody) {
    std::vector<obs_record_t> obs = first(9);
    ASSERT_EQ(obs.size(), 9u);
    const double far_start[3] = {scene_.rr[0] + 3000.0, scene_.rr[1] - 2000.0, scene_.rr[2] + 2500.0};
    const Fix f = fix(obs, scene_.nav(), default_options(PMODE_SINGLE), far_start);
    ASSERT_EQ(f.stat, 1) << f.msg;
    EXPECT_EQ(f.sol.ns, 9);
}

TEST_F(PntposEdges, DuplicatedSatelliteDropsBoth) {
    std::vector<obs_record_t> obs = gps_only(8);
    obs.insert(obs.begin() + 3, obs[3]);
    const Fix f = fix(obs, scene_.nav(), default_options(PMODE_SINGLE));
    ASSERT_EQ(f.stat, 1) << f.msg;
    EXPECT_EQ(f.sol.ns, 7);
    EXPECT_EQ(f.ssat[obs[3].sat - 1].spp_used, 0);
    EXPECT_LT(distance(f.sol.rr, scene_.rr), 0.01);
}

TEST_F(PntposEdges, NoDopplerLeavesVelocityZero) {
    scene_.vr[0] = 30.0;
    std::vector<obs_record_t> obs = scene_.observe_all(15.0 * kDegToRad);
    for (obs_record_t& o : obs) o.D[0] = 0.0f;
    const Fix f = fix(obs, scene_.nav(), default_options(PMODE_SINGLE));
    ASSERT_EQ(f.stat, 1) << f.msg;
    EXPECT_EQ(f.sol.rr[3], 0.0);
    EXPECT_EQ(f.sol.rr[4], 0.0);
    EXPECT_EQ(f.sol.rr[5], 0.0);
}

// Bad input gets its reason and no solution; the satellite status still shows what was seen.
TEST_F(PntposEdges, BadInput) {
    const proc_options_t opt = default_options(PMODE_SINGLE);
    const Fix none = fix({}, scene_.nav(), opt);
    EXPECT_EQ(none.stat, 0);
    EXPECT_EQ(none.msg, "no observation data");

    const Fix three = fix(gps_only(3), scene_.nav(), opt);
    EXPECT_EQ(three.stat, 0);
    EXPECT_EQ(three.msg, "lack of valid sats ns=6");
    EXPECT_EQ(three.sol.stat, SOLQ_NONE);
    EXPECT_NE(three.sol.time.time, 0);
    const int seen = gps_only(3)[0].sat;
    EXPECT_GT(three.ssat[seen - 1].azel[1], 0.0);
    EXPECT_EQ(three.ssat[seen - 1].spp_used, 0);

    // Five satellites on one orbit: every line of sight the same, no geometry to solve.
    std::vector<obs_record_t> same = gps_only(5);
    nav_data_t* nav = scene_.nav();
    const broadcast_eph_t* first = nullptr;
    for (int i = 0; i < nav->n; i++) {
        if (nav->eph[i].sat == same[0].sat) first = &nav->eph[i];
    }
    ASSERT_NE(first, nullptr);
    for (size_t k = 1; k < same.size(); k++) {
        for (int i = 0; i < nav->n; i++) {
            if (nav->eph[i].sat != same[k].sat) continue;
            const int sat = nav->eph[i].sat;
            nav->eph[i] = *first;
            nav->eph[i].sat = sat;
        }
        same[k].P[0] = same[0].P[0];
        same[k].P[2] = same[0].P[2];
    }
    const Fix singular = fix(same, nav, opt);
    EXPECT_EQ(singular.stat, 0);
    EXPECT_EQ(singular.msg.rfind("lsq error info=", 0), 0u) << singular.msg;
}

// Ranges that no position near the Earth explains: the iterations wander off until no
// satellite is above the mask, and the fix fails with that reason.
TEST_F(PntposEdges, InconsistentRangesFail) {
    std::vector<obs_record_t> obs = gps_only(8);
    for (size_t k = 0; k < obs.size(); k++) obs[k].P[0] = 1.0e3 * static_cast<double>(k % 2 ? 1 : 4000);
    const Fix f = fix(obs, scene_.nav(), default_options(PMODE_SINGLE));
    EXPECT_EQ(f.stat, 0);
    EXPECT_EQ(f.msg.rfind("lack of valid sats", 0), 0u) << f.msg;
}

// 1,030 records: only the first 1,024 are considered, records of unknown satellites are skipped
// and nothing outside the arrays is touched.
TEST_F(PntposEdges, AtMost1024RecordsAreConsidered) {
    std::vector<obs_record_t> good = gps_only(8);
    std::vector<obs_record_t> obs(1030, obs_record_t{});
    for (size_t i = 0; i < 7; i++) obs[i] = good[i];
    for (size_t i = 7; i < obs.size(); i++) obs[i].time = good[0].time;  // satellite 0: no system
    obs[1027] = good[7];
    const Fix f = fix(obs, scene_.nav(), default_options(PMODE_SINGLE));
    ASSERT_EQ(f.stat, 1) << f.msg;
    EXPECT_EQ(f.sol.ns, 7);
    EXPECT_EQ(f.ssat[good[7].sat - 1].spp_used, 0);
    EXPECT_LT(distance(f.sol.rr, scene_.rr), 0.01);
}

TEST(Pntpos, AtmosphereOptions) {
    SppScene scene(kWeek, 345600.0, 35.7, 139.7, 60.0);
    double pos[3];
    ecef_to_geodetic(scene.rr, pos);
    const double azel[2] = {1.0, 0.5};
    struct Case {
        int opt;
        bool model;
        double var;  // when no model
    } iono[] = {{IONOOPT_OFF, false, 25.0}, {IONOOPT_BRDC, true, 0},   {IONOOPT_IFLC, false, 0.0},
                {IONOOPT_EST, false, 0.0},  {IONOOPT_QZS, false, 0.0}, {9, false, 0.0}};
    for (const Case& c : iono) {
        double d = -1, v = -1;
        EXPECT_EQ(ionocorr(scene.t, scene.nav(), 1, pos, azel, c.opt, &d, &v), 1);
        if (c.model) {
            EXPECT_GT(d, 0.5);
            EXPECT_DOUBLE_EQ(v, 0.25 * d * d);
        } else {
            EXPECT_EQ(d, 0.0) << c.opt;
            EXPECT_EQ(v, c.var) << c.opt;
        }
    }
    Case trop[] = {{TROPOPT_OFF, false, 9.0},
                   {TROPOPT_SAAS, true, 0},
                   {TROPOPT_EST, true, 0},
                   {TROPOPT_ESTG, true, 0},
                   {7, false, 0.0}};
    for (const Case& c : trop) {
        double d = -1, v = -1;
        EXPECT_EQ(tropcorr(scene.t, scene.nav(), pos, azel, c.opt, &d, &v), 1);
        if (c.model) {
            EXPECT_GT(d, 2.0);
            const double s = 0.3 / (std::sin(azel[1]) + 0.1);
            EXPECT_DOUBLE_EQ(v, s * s);
        } else {
            EXPECT_EQ(d, 0.0) << c.opt;
            EXPECT_EQ(v, c.var) << c.opt;
        }
    }
}

}  // namespace
}  // namespace korvane::clas
