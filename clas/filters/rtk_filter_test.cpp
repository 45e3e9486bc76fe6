// The RTK filter's residuals, time update and ambiguity resolution on small hand-built states,
// where each rule can be seen at its edge. The whole epoch runs on generated scenarios in
// tests/scenario/scenario_rtk_test.cpp.
#include "clas/filters/rtk_filter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/estimation/matrix.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/rtkpos.h"
#include "clas/filters/test_options.h"
#include "clas/models/atmosphere.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "tests/support/engine_trace.h"

namespace korvane::clas {
namespace {

using namespace korvane::clas::rtk;

constexpr double kDeg = 3.14159265358979323846 / 180.0;

// Broadcast ionosphere and the Saastamoinen troposphere are the common ground of the tests; a test
// that needs an estimated state changes the returned copy before passing it to init.
proc_options_t options(int posmode, int frequency) {
    proc_options_t opt = engine_default_options(posmode);
    opt.frequency = frequency;
    opt.ionoopt = IONOOPT_BRDC;
    opt.tropopt = TROPOPT_SAAS;
    return opt;
}

// Each test gets fresh navigation data that carries wavelengths but no orbits, and creates its
// filter state through init only if it needs one. The engine state is reset before and after, so
// neither options nor trace settings leak from one test into the next.
class RtkFilter : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_state_reset();
        nav_ = std::make_unique<nav_data_t>();
        // Satellite numbers start at 1 while the table starts at 0, so satellite 5 is found at
        // lam[4] throughout the tests.
        for (int sat = 1; sat <= SAT_COUNT; sat++)
            for (int f = 0; f < FREQ_SLOTS; f++) nav_->lam[sat - 1][f] = wavelength_of_freq(sat, f);
        // Process id and test name together keep tests that run in parallel from sharing a trace
        // file.
        dir_ = std::filesystem::temp_directory_path() /
               ("rtk_filter_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // Tests that never call init leave rtk_ empty, and there is nothing to free.
        if (rtk_) rtkfree(rtk_.get());
        engine_state_reset();
        std::filesystem::remove_all(dir_);
    }
    // May be called several times in one test, as the case loops do. The previous state is freed
    // first, so a pointer or reference taken from an earlier call is dead afterwards. The options
    // to change later are those in the returned state's opt.
    rtk_state_t* init(const proc_options_t& opt) {
        if (rtk_) rtkfree(rtk_.get());
        rtk_ = std::make_unique<rtk_state_t>();
        rtkinit(rtk_.get(), &opt);
        rtk_->sol.time = gps_week_to_time(2350, 345600.0);
        // Several tests call ddres or resamb_LAMBDA directly with no epoch run before them, so the
        // system of each satellite is filled in here.
        for (int s = 1; s <= SAT_COUNT; s++)
            rtk_->sat_status[s - 1].sys = static_cast<uint8_t>(sat_system_of(s, nullptr));
        return rtk_.get();
    }
    // Capturing begins with this call, so messages from earlier steps are not in the text. It has
    // to come before trace_text, which reads the capture without checking that one exists.
    void trace_to_file(int level) { trace_.emplace(level, dir_ / "trace"); }
    std::string trace_text() { return trace_->text(); }
    // Only error_len characters count, which is why tests can forget earlier messages by setting
    // error_len to 0.
    std::string errors() const { return std::string(rtk_->error_text, rtk_->error_len); }

    std::unique_ptr<nav_data_t> nav_;
    std::unique_ptr<rtk_state_t> rtk_;
    std::filesystem::path dir_;
    std::optional<testsupport::TraceCapture> trace_;
};

// Starts from one phase variance and changes one influence per case, so a wrong factor shows up
// under the name of its case.
TEST_F(RtkFilter, MeasurementVarianceFollowsTheErrorModel) {
    proc_options_t opt = options(PMODE_KINEMA, 2);
    opt.err[0] = opt.err[1] = 0.003;
    opt.err[2] = 0.0;
    opt.eratio[0] = 100.0;
    opt.eratio[1] = 0.0;  // falls back to the first ratio
    opt.clkstab = 0.0;
    const double el = 30.0 * kDeg;  // sin² = 0.25
    // Constant part plus elevation part: 9e-6 + 9e-6 / 0.25 = 4.5e-5 m². A single difference
    // involves two receivers, so plain GPS phase expects twice that, 9e-5 m².
    const double phase = 0.003 * 0.003 + 0.003 * 0.003 / 0.25;
    struct Case {
        const char* what;
        int sys, f, ionoopt;
        double bl, dt, errphasebl, clkstab, want;
    };
    // The clock term as a length for one second of time difference, about 1.5 mm. It enters the
    // expected variance once, outside the doubling for two receivers.
    const double c = SPEED_OF_LIGHT * 5e-12;
    // With two slots, f 0 and 1 are phase and 2 and 3 are code; the ionosphere-free combination
    // has a single slot, so f 1 is already code there. Ratios and system factors enter squared:
    // 100 gives 1e4, 1.5 for GLONASS gives 2.25, 3 for SBAS gives 9. The baseline case adds 4 mm
    // for its 10 km.
    const Case cases[] = {
        {"GPS phase", SYS_GPS, 0, IONOOPT_BRDC, 0, 0, 0, 0, 2 * phase},
        {"GPS code slot 0", SYS_GPS, 2, IONOOPT_BRDC, 0, 0, 0, 0, 2 * 1e4 * phase},
        {"code ratio 0 takes the first", SYS_GPS, 3, IONOOPT_BRDC, 0, 0, 0, 0, 2 * 1e4 * phase},
        {"GLONASS", SYS_GLO, 0, IONOOPT_BRDC, 0, 0, 0, 0, 2 * 2.25 * phase},
        {"SBAS", SYS_SBAS, 0, IONOOPT_BRDC, 0, 0, 0, 0, 2 * 9 * phase},
        {"ionosphere-free", SYS_GPS, 0, IONOOPT_IFLC, 0, 0, 0, 0, 6 * phase},
        {"ionosphere-free code is index 1", SYS_GPS, 1, IONOOPT_IFLC, 0, 0, 0, 0, 6 * 1e4 * phase},
        {"baseline", SYS_GPS, 0, IONOOPT_BRDC, 1e4, 0, 0.004, 0, 2 * (phase + 0.004 * 0.004)},
        {"clock", SYS_GPS, 0, IONOOPT_BRDC, 0, 1.0, 0, 5e-12, 2 * phase + c * c},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // All three varying options are assigned on every pass, so no case inherits a setting from
        // the one before.
        opt.ionoopt = k.ionoopt;
        opt.err[2] = k.errphasebl;
        opt.clkstab = k.clkstab;
        EXPECT_NEAR(meas_error_variance(k.sys, el, k.bl, k.dt, k.f, &opt), k.want, k.want * 1e-12);
    }
}

// A satellite straight at a chosen elevation from a receiver on the ground.
struct Sky {
    // The same point twice: pos as latitude, longitude (rad) and height (m), rr as ECEF
    // coordinates derived from it by the constructor.
    double rr[3], pos[3] = {36.0 * kDeg, 140.0 * kDeg, 50.0};
    Sky() { geodetic_to_ecef(pos, rr); }
    // Turns azimuth and elevation into a local east-north-up unit vector, rotates it to ECEF and
    // places the satellite 22 000 km along it. The velocity part of rs stays zero.
    void satellite(double az, double el, double* rs) const {
        const double enu[3] = {std::sin(az) * std::cos(el), std::cos(az) * std::cos(el), std::sin(el)};
        double d[3];
        local_to_ecef(pos, enu, d);
        for (int i = 0; i < 3; i++) rs[i] = rr[i] + 2.2e7 * d[i];
        rs[3] = rs[4] = rs[5] = 0.0;
    }
};

// An elevation equal to the mask must still form residuals, while a mask 1e-9 rad higher must drop
// the satellite. A zero receiver position is the second way to get no residuals.
TEST_F(RtkFilter, ZeroDifferenceResidualsHonourTheElevationMaskExactly) {
    proc_options_t opt = options(PMODE_KINEMA, 2);
    const Sky sky;
    double rs[6], dts[2] = {1e-4, 0.0}, e[3], azel[2] = {};
    sky.satellite(0.7, 20.0 * kDeg, rs);
    // The elevation as the residuals see it: from the geodetic form of the ECEF position.
    double ecv[3], el_azel[2], pos[3];
    // The elevation is recomputed by way of ECEF because the round trip can differ from 20 degrees
    // in the last bits, and the test at the mask needs exact equality.
    geometric_range(rs, sky.rr, ecv);
    ecef_to_geodetic(sky.rr, pos);
    const double el = azimuth_elevation(pos, ecv, el_azel);
    obs_record_t o{};
    o.time = gps_week_to_time(2350, 345600.0);
    o.sat = 5;
    o.rcv = 1;
    o.L[0] = 1.1e8;
    o.L[1] = 0.9e8;
    o.P[0] = 2.2e7;
    o.P[1] = 2.2e7 + 1.0;
    const int svh = 0;
    for (double delta : {0.0, 1e-9}) {
        SCOPED_TRACE(delta);
        opt.elmask = el + delta;
        // Starting from 9 rather than 0 shows that zdres really writes the zeros that mean "not
        // formed".
        double y[4] = {9, 9, 9, 9};
        // The return value is 1 even when the mask removes the only satellite; it reports a usable
        // receiver position, not the number of residuals.
        ASSERT_EQ(zdres(0, &o, 1, rs, dts, &svh, nav_.get(), sky.rr, &opt, 0, y, e, azel), 1);
        if (delta == 0.0) {
            const double r = geometric_range(rs, sky.rr, ecv);
            const double zazel[2] = {0.0, 3.14159265358979323846 / 2.0};
            // Range, less the satellite clock (1e-4 s is about 30 km), plus the zenith troposphere
            // mapped down to the satellite's elevation. Phase and code share this model here.
            const double model =
                r - SPEED_OF_LIGHT * dts[0] +
                tropmapf(o.time, pos, el_azel, nullptr) * trop_delay_model(o.time, pos, zazel, 0.0);
            EXPECT_NEAR(y[0], o.L[0] * nav_->lam[4][0] - model, 1e-6);
            // With two slots the layout is phase 0, phase 1, code 0, code 1, so index 3 is the
            // code of slot 1.
            EXPECT_NEAR(y[3], o.P[1] - model, 1e-6);
        } else {
            for (double v : y) EXPECT_EQ(v, 0.0);
        }
    }
    const double zero[3] = {};
    double y[4] = {9, 9, 9, 9};
    // The mask still excludes the satellite from the last pass, so it is the return value of 0
    // that tells this case apart.
    EXPECT_EQ(zdres(0, &o, 1, rs, dts, &svh, nav_.get(), zero, &opt, 0, y, e, azel), 0);
    for (double v : y) EXPECT_EQ(v, 0.0);
}

// Satellites 1 and 5 are the only ones seen by both receivers; 2, 3 and 7 must drop out whatever
// their elevation.
TEST_F(RtkFilter, CommonSatellitesNeedTheBaseElevationMask) {
    const proc_options_t opt = options(PMODE_KINEMA, 1);
    // Rover 1, 3, 5; base 1, 2, 5, 7.
    const int sats[7] = {1, 3, 5, 1, 2, 5, 7};
    obs_record_t obs[7] = {};
    double azel[14] = {};
    for (int i = 0; i < 7; i++) {
        obs[i].sat = static_cast<uint8_t>(sats[i]);
        obs[i].rcv = i < 3 ? 1 : 2;
        azel[i * 2 + 1] = 0.2;  // rover elevations do not decide
    }
    azel[3 * 2 + 1] = opt.elmask;         // satellite 1 at the base: exactly at the mask
    azel[5 * 2 + 1] = opt.elmask - 1e-9;  // satellite 5 just below
    int sat[SAT_COUNT], iu[SAT_COUNT], ir[SAT_COUNT];
    // The returned indexes count from the start of the whole array, so satellite 1 at the base is
    // observation 3, not 0.
    ASSERT_EQ(selsat(obs, azel, 3, 4, &opt, sat, iu, ir), 1);
    EXPECT_EQ(sat[0], 1);
    EXPECT_EQ(iu[0], 0);
    EXPECT_EQ(ir[0], 3);
    azel[5 * 2 + 1] = 1.0;
    ASSERT_EQ(selsat(obs, azel, 3, 4, &opt, sat, iu, ir), 2);
    EXPECT_EQ(sat[1], 5);
    EXPECT_EQ(ir[1], 5);
    // Both arrays move to the base block together: three observations are six azel values.
    EXPECT_EQ(selsat(obs + 3, azel + 6, 0, 4, &opt, sat, iu, ir), 0);  // no rover observation
    EXPECT_EQ(selsat(obs, azel, 3, 0, &opt, sat, iu, ir), 0);          // no base observation
}

// Common satellites laid out as relpos lays them: ns rover observations, then ns base ones.
struct DdScene {
    int ns = 0, nf = 1;
    std::vector<int> sat, iu, ir;
    std::vector<double> y, e, azel;
    // Expects one elevation per satellite and gives both receivers the same geometry, so rover and
    // base differ only in their residuals.
    DdScene(const std::vector<int>& sats, const std::vector<double>& elev, int nf_)
        : ns(static_cast<int>(sats.size())), nf(nf_) {
        sat = sats;
        // Two receivers of ns observations each, with nf phase and nf code residuals per
        // observation.
        y.assign(2 * nf * 2 * ns, 0.0);
        e.assign(3 * 2 * ns, 0.0);
        azel.assign(2 * 2 * ns, 0.0);
        for (int i = 0; i < ns; i++) {
            iu.push_back(i);
            ir.push_back(ns + i);
            for (int r = 0; r < 2; r++) {
                const int o = r * ns + i;
                azel[o * 2] = 0.3 * i;
                azel[o * 2 + 1] = elev[i];
                // Unit-length direction from azimuth 0.3·i and the given elevation, distinct for
                // each satellite so that a mix-up of indexes changes H.
                e[o * 3] = std::cos(elev[i]) * std::sin(0.3 * i);
                e[o * 3 + 1] = std::cos(elev[i]) * std::cos(0.3 * i);
                e[o * 3 + 2] = std::sin(elev[i]);
                // Every value is nonzero, since 0 would mean "not formed". The base lies 0.5 above
                // the rover for every satellite and slot, so each single difference is -0.5 and
                // each double difference of these residuals cancels to zero.
                for (int k = 0; k < 2 * nf; k++) y[k + o * 2 * nf] = 1.0 + 0.1 * i + 0.01 * k + 0.5 * r;
            }
        }
    }
    int run(rtk_state_t* rtk, const nav_data_t* nav, const double* P, std::vector<double>& v,
            std::vector<double>& H, std::vector<double>& R, std::vector<int>& pair) {
        const int cap = dd_capacity(ns, nf);
        // Buffers are sized for the most rows ddres can write and cleared on every call, as H must
        // arrive zero-filled. R comes back packed as nv × nv, so callers index it with the
        // returned nv and not with the capacity.
        v.assign(cap, 0.0);
        H.assign(static_cast<size_t>(rtk->nx) * cap, 0.0);
        R.assign(static_cast<size_t>(cap) * cap, 0.0);
        pair.assign(cap, 0);
        return ddres(rtk, nav, 0.0, rtk->x, P, sat.data(), y.data(), e.data(), azel.data(), iu.data(),
                     ir.data(), ns, v.data(), H.data(), R.data(), pair.data());
    }
};

TEST_F(RtkFilter, DoubleDifferencesPickTheReferenceAndFormTheirCovariance) {
    rtk_state_t* rtk = init(options(PMODE_KINEMA, 1));
    const Sky sky;
    for (int i = 0; i < 3; i++) rtk->x[i] = rtk->rb[i] = sky.rr[i];
    // Gives the rover a 100 m baseline instead of letting it coincide with the base.
    rtk->x[0] += 100.0;
    // Satellites 2 and 3 share the highest elevation: the later one is the reference.
    DdScene scene({1, 2, 3}, {0.5, 0.8, 0.8}, 1);
    std::vector<double> v, H, R;
    std::vector<int> pair;
    const int nv = scene.run(rtk, nav_.get(), nullptr, v, H, R, pair);
    // Three satellites with one reference leave two pairs, each formed once for phase and once for
    // code.
    ASSERT_EQ(nv, 4);  // two phase, two code
    EXPECT_EQ(pair[0], 3 << 16 | 1 << 8 | 0);
    EXPECT_EQ(pair[1], 3 << 16 | 2 << 8 | 0);
    // Type 1 sits in bits 4 and up, hence the 16 for code; the phase words above carry type 0.
    EXPECT_EQ(pair[2], 3 << 16 | 1 << 8 | 16);
    EXPECT_EQ(pair[3], 3 << 16 | 2 << 8 | 16);
    // Phase biases are zero, so v is the plain double difference: (1.2 - 1.7) - (1.0 - 1.5).
    EXPECT_NEAR(v[0], 0.0, 1e-12);
    // The first column of H belongs to the pair 3-1. Its position part is the difference of the
    // rover's directions, where e[6] starts satellite 3 and e[0] satellite 1.
    EXPECT_NEAR(H[0], -scene.e[6] + scene.e[0], 1e-15);
    // Bias states are in cycles and residuals in metres, so the partials are the wavelengths: plus
    // for the reference, minus for the other satellite.
    EXPECT_EQ(H[bias_index(&rtk->opt, 3, 0)], nav_->lam[2][0]);
    EXPECT_EQ(H[bias_index(&rtk->opt, 1, 0)], -nav_->lam[0][0]);
    // Within a block the reference variance is shared; blocks are independent.
    EXPECT_GT(R[1 + 0 * nv], 0.0);
    EXPECT_EQ(R[1 + 0 * nv], R[0 + 1 * nv]);
    // The shared element holds the reference's variance alone, while the diagonal adds that of the
    // other satellite and must be larger.
    EXPECT_LT(R[1 + 0 * nv], R[0]);
    EXPECT_EQ(R[2 + 0 * nv], 0.0);
    EXPECT_EQ(rtk->sat_status[0].vsat[0], 1);
    // Residuals are filed under the non-reference satellite of the pair: v[0] under satellite 1,
    // and v[3], the code of pair 3-2, under satellite 2.
    EXPECT_EQ(rtk->sat_status[0].phase_resid[0], v[0]);
    EXPECT_EQ(rtk->sat_status[1].code_resid[0], v[3]);
}

TEST_F(RtkFilter, DgpsFormsCodeDifferencesOnlyWhereBothPhasesExist) {
    rtk_state_t* rtk = init(options(PMODE_DGPS, 1));
    const Sky sky;
    for (int i = 0; i < 3; i++) rtk->x[i] = rtk->rb[i] = sky.rr[i];
    DdScene scene({1, 2, 3, 4}, {0.9, 0.5, 0.6, 0.7}, 1);
    // Observation 2 starts at index 4, and its first value is the phase. Its code residual stays
    // in place, so the missing phase alone has to exclude the satellite.
    scene.y[0 + 2 * 2] = 0.0;  // satellite 3 has no rover phase
    std::vector<double> v, H, R;
    std::vector<int> pair;
    const int nv = scene.run(rtk, nav_.get(), nullptr, v, H, R, pair);
    ASSERT_EQ(nv, 2);
    EXPECT_EQ(pair[0], 1 << 16 | 2 << 8 | 16);
    EXPECT_EQ(pair[1], 1 << 16 | 4 << 8 | 16);
    // The slot counts as valid although DGPS forms no phase difference for it.
    EXPECT_EQ(rtk->sat_status[1].vsat[0], 1);
    EXPECT_EQ(rtk->sat_status[2].vsat[0], 0);
}

TEST_F(RtkFilter, QzssJoinsTheGpsGroupWhenAsked) {
    proc_options_t opt = options(PMODE_KINEMA, 1);
    opt.qzsarmode = 2;
    rtk_state_t* rtk = init(opt);
    const Sky sky;
    for (int i = 0; i < 3; i++) rtk->x[i] = rtk->rb[i] = sky.rr[i];
    std::vector<double> v, H, R;
    std::vector<int> pair;
    DdScene mixed({1, 69, 70}, {0.9, 0.5, 0.6}, 1);
    // In one group, GPS satellite 1 serves as reference for both QZSS satellites: two pairs, phase
    // and code, four rows. Separate groups would leave only the pair within QZSS.
    ASSERT_EQ(mixed.run(rtk, nav_.get(), nullptr, v, H, R, pair), 4);
    EXPECT_EQ(pair[0], 1 << 16 | 69 << 8);
    EXPECT_EQ(pair[1], 1 << 16 | 70 << 8);

    rtk->opt.posopt[POSOPT_NO_QZS_REFERENCE] = 1;  // QZSS never the reference
    // With GPS absent, the group has no satellite that may be the reference, so no pair is formed
    // at all.
    DdScene qzss_only({69, 70}, {0.9, 0.5}, 1);
    EXPECT_EQ(qzss_only.run(rtk, nav_.get(), nullptr, v, H, R, pair), 0);
}

TEST_F(RtkFilter, MovingBaseAddsTheBaselineConstraint) {
    proc_options_t opt = options(PMODE_MOVEB, 1);
    opt.baselen = 10.0;
    opt.basesig = 0.01;
    rtk_state_t* rtk = init(opt);
    const Sky sky;
    for (int i = 0; i < 3; i++) rtk->x[i] = rtk->rb[i] = sky.rr[i];
    // The rover lies 10.004 m from the base along z against a prescribed 10 m, so the constraint
    // residual is 10 - 10.004 = -0.004.
    rtk->x[2] += 10.004;
    DdScene scene({1, 2, 3}, {0.9, 0.5, 0.6}, 1);
    std::vector<double> v, H, R;
    std::vector<int> pair;
    // Without P (fixed-solution residuals) the constraint always joins.
    const int nv = scene.run(rtk, nav_.get(), nullptr, v, H, R, pair);
    ASSERT_EQ(nv, 5);
    EXPECT_EQ(pair[4], 48);
    EXPECT_NEAR(v[4], -0.004, 1e-9);
    // The partial is the unit vector of the baseline, here pure z. Columns of H are nx long, so
    // the fifth row of v starts at 4·nx.
    EXPECT_NEAR(H[2 + 4 * rtk->nx], 1.0, 1e-12);
    // The variance is basesig squared, 0.01² = 1e-4, with no correlation to the satellite rows.
    EXPECT_NEAR(R[4 + 4 * nv], 1e-4, 1e-15);
    EXPECT_EQ(R[3 + 4 * nv], 0.0);
    // A position still uncertain beyond a tenth of the baseline gives no constraint.
    std::vector<double> P(static_cast<size_t>(rtk->nx) * rtk->nx, 0.0);
    // A variance of 1.1 m² is a sigma of about 1.05 m, just past the 1 m that is a tenth of the
    // baseline, so only the four satellite rows remain.
    for (int i = 0; i < 3; i++) P[i + i * rtk->nx] = 1.1;
    EXPECT_EQ(scene.run(rtk, nav_.get(), P.data(), v, H, R, pair), 4);
}

TEST_F(RtkFilter, LargePostFitResidualsAreReportedNotRejected) {
    rtk_state_t* rtk = init(options(PMODE_KINEMA, 1));
    const double v[2] = {0.05, 0.5};
    const double R[4] = {0.01, 0.0, 0.0, 0.01};  // sigma 0.1: 0.5 is 5 sigma
    // The second word is the code difference of satellites 3 and 7 in slot 1, which the message
    // prints as L2. The first pair is at half a sigma and must not be mentioned.
    const int pair[2] = {3 << 16 | 1 << 8, 3 << 16 | 7 << 8 | 16 | 1};
    EXPECT_EQ(valpos(rtk, v, R, pair, 2), 1);
    EXPECT_NE(errors().find("large residual (sat= 3- 7 L2 v= 0.500 sig=0.100)\n"), std::string::npos)
        << errors();
    EXPECT_EQ(errors().find("sat= 3- 1"), std::string::npos);
}

TEST_F(RtkFilter, PositionTimeUpdate) {
    proc_options_t opt = options(PMODE_KINEMA, 1);
    rtk_state_t* rtk = init(opt);
    const Sky sky;
    for (int i = 0; i < 3; i++) rtk->sol.rr[i] = sky.rr[i];
    // Without dynamics the position is taken from the last solution with a variance of 900 m², a
    // sigma of 30 m.
    udpos(rtk, 1.0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(rtk->x[i], sky.rr[i]);
        EXPECT_EQ(rtk->P[i + i * rtk->nx], 900.0);
    }

    // With dynamics a mean variance over 900 restarts all nine states.
    opt.dynamics = 1;
    rtk = init(opt);
    for (int i = 0; i < 3; i++) rtk->sol.rr[i] = sky.rr[i];
    rtk->sol.rr[3] = 2.0;
    udpos(rtk, 1.0);  // first epoch
    // Only just above the limit, and the position is moved as well so that the restart from sol.rr
    // can be seen in the state. The capture starts after the first call, so the message can only
    // come from the second.
    for (int i = 0; i < 3; i++) rtk->P[i + i * rtk->nx] = 900.1;
    rtk->x[0] += 50.0;
    trace_to_file(2);
    udpos(rtk, 1.0);
    EXPECT_NE(trace_text().find("reset rtk position due to large variance: var=900.100"), std::string::npos);
    EXPECT_EQ(rtk->x[0], sky.rr[0]);
    EXPECT_EQ(rtk->x[3], 2.0);
    // Acceleration restarts at a tiny nonzero value, unlike the velocity, which comes from the
    // solution.
    EXPECT_EQ(rtk->x[6], 1e-6);
    EXPECT_EQ(rtk->P[3 + 3 * rtk->nx], 100.0);
}

// The transition touches only the position, velocity and acceleration: the result equals the
// full products F·x and F·P·Fᵀ.
TEST_F(RtkFilter, DynamicsPropagationEqualsTheFullProducts) {
    proc_options_t opt = options(PMODE_KINEMA, 2);
    opt.dynamics = 1;
    rtk_state_t* rtk = init(opt);
    const int nx = rtk->nx;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const Sky sky;
    for (int i = 0; i < nx; i++) rtk->x[i] = i < 3 ? sky.rr[i] : u(rng);
    std::vector<double> A(static_cast<size_t>(nx) * nx);
    for (double& a : A) a = u(rng);
    mat_product("NT", nx, nx, nx, 1.0, A.data(), A.data(), 0.0, rtk->P);  // symmetric, variances < 900
    // Keeps the random position variances below the restart limit; a restart would overwrite the
    // block whose propagation is being compared.
    for (int i = 0; i < nx * nx; i++) rtk->P[i] *= 0.1;
    std::vector<double> x0(rtk->x, rtk->x + nx), P0(rtk->P, rtk->P + nx * nx);

    const double tt = 0.5;
    udpos(rtk, tt);
    // Matrices are stored by columns, so F[i + (i+3)·nx] feeds velocity into position and
    // acceleration into velocity. There is no direct half tt² term from acceleration to position.
    std::vector<double> F(static_cast<size_t>(nx) * nx, 0.0), x1(nx), FP(F.size()), P1(F.size());
    for (int i = 0; i < nx; i++) F[i + i * nx] = 1.0;
    for (int i = 0; i < 6; i++) F[i + (i + 3) * nx] = tt;
    mat_product("NN", nx, 1, nx, 1.0, F.data(), x0.data(), 0.0, x1.data());
    mat_product("NN", nx, nx, nx, 1.0, F.data(), P0.data(), 0.0, FP.data());
    mat_product("NT", nx, nx, nx, 1.0, FP.data(), F.data(), 0.0, P1.data());
    // Process noise enters the acceleration block only. It is given as horizontal and vertical
    // variances, rotated to ECEF at the propagated position, and not scaled by the interval, which
    // tt = 0.5 would reveal.
    double pos[3], Q[9] = {}, Qe[9];
    Q[0] = Q[4] = opt.prn[3] * opt.prn[3];
    Q[8] = opt.prn[4] * opt.prn[4];
    ecef_to_geodetic(x1.data(), pos);
    local_cov_to_ecef(pos, Q, Qe);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) P1[i + 6 + (j + 6) * nx] += Qe[i + j * 3];
    for (int i = 0; i < nx; i++) ASSERT_DOUBLE_EQ(rtk->x[i], x1[i]) << i;
    // The tolerance grows with the element, since the two ways of computing it round differently.
    for (int i = 0; i < nx * nx; i++) ASSERT_NEAR(rtk->P[i], P1[i], 1e-12 * (1.0 + std::fabs(P1[i]))) << i;
}

// One common satellite seen by rover and base; obs[0] rover, obs[1] base.
struct Pair {
    obs_record_t obs[2] = {};
    int sat[1] = {5}, iu[1] = {0}, ir[1] = {1};
    Pair() {
        for (int r = 0; r < 2; r++) {
            obs[r].time = gps_week_to_time(2350, 345600.0);
            obs[r].sat = 5;
            obs[r].rcv = static_cast<uint8_t>(r + 1);
            for (int f = 0; f < 3; f++) {
                // Rover minus base is -500 cycles in phase and -40 m in code for every slot. No
                // loss-of-lock flag is set, so a test adds the slip it wants.
                obs[r].L[f] = 1.0e8 + 1000.0 * f + 500.0 * r;
                obs[r].P[f] = 2.1e7 + 3.0 * f + 40.0 * r;
            }
        }
    }
};

TEST_F(RtkFilter, HalfCycleResolutionIsASlip) {
    rtk_state_t* rtk = init(options(PMODE_KINEMA, 1));
    rtk->tt = 1.0;
    for (int i = 0; i < 3; i++) rtk->sol.rr[i] = 1e6;
    Pair p;
    // The value 2 marks an unresolved half cycle, which udstate carries over into the slip flags
    // of the satellite.
    p.obs[0].LLI[0] = 2;
    udstate(rtk, p.obs, p.sat, p.iu, p.ir, 1, nav_.get());
    const int b = bias_index(&rtk->opt, 5, 0);
    ASSERT_NE(rtk->x[b], 0.0);
    EXPECT_EQ(rtk->sat_status[4].slip[0] & 2, 2);
    // Moves the bias 7 cycles away, so the later comparison with want holds only if the second
    // call computes it again. Clearing the error text leaves only that call's messages.
    rtk->x[b] += 7.0;
    rtk->error_len = 0;
    p.obs[0].LLI[0] = 0;
    udstate(rtk, p.obs, p.sat, p.iu, p.ir, 1, nav_.get());
    EXPECT_NE(errors().find("slip detected (sat= 5 rcv=1 LLI1=2->0)\n"), std::string::npos) << errors();
    // The half-cycle bit has gone and the slip bit has taken its place.
    EXPECT_EQ(rtk->sat_status[4].slip[0] & 3, 1);
    const double lam = nav_->lam[4][0];
    // Phase difference less code difference in cycles: -500 + 40 / lam.
    const double want = (p.obs[0].L[0] - p.obs[1].L[0]) - (p.obs[0].P[0] - p.obs[1].P[0]) / lam;
    EXPECT_NEAR(rtk->x[b], want, 1e-6);
    // A restarted bias begins at a negative lock count, which must climb above zero before the
    // satellite can join the ambiguity search again.
    EXPECT_EQ(rtk->sat_status[4].lock[0], -rtk->opt.arlockcnt);
}

TEST_F(RtkFilter, GeometryFreeJumpBeyondTheThresholdIsASlip) {
    struct Case {
        double thres, jump;
        bool slip;
    };
    // Wavelengths of a quarter and a half metre keep the geometry-free values exact.
    for (const Case& k : {Case{0.0625, 0.0625, false}, Case{0.05, 0.051, true}, Case{0.05, 0.049, false}}) {
        SCOPED_TRACE(k.jump);
        proc_options_t opt = options(PMODE_KINEMA, 2);
        opt.slipthres = k.thres;
        rtk_state_t* rtk = init(opt);
        nav_->lam[4][0] = 0.25;
        nav_->lam[4][1] = 0.5;
        rtk->tt = 1.0;
        Pair p;
        // The first epoch has no earlier geometry-free value to compare with, so it can only store
        // one and must not report a slip.
        udstate(rtk, p.obs, p.sat, p.iu, p.ir, 1, nav_.get());
        EXPECT_EQ(rtk->sat_status[4].slip[0] & 1, 0);
        // The jump is given in metres and the phase is in cycles: 0.0625 m at 0.25 m per cycle is
        // a quarter cycle, equal to the threshold and therefore no slip.
        p.obs[0].L[0] += k.jump / 0.25;
        udstate(rtk, p.obs, p.sat, p.iu, p.ir, 1, nav_.get());
        EXPECT_EQ(rtk->sat_status[4].slip[0] & 1, k.slip ? 1 : 0);
        // The combination cannot tell which frequency jumped, so both slots are marked.
        EXPECT_EQ(rtk->sat_status[4].slip[1] & 1, k.slip ? 1 : 0);
        EXPECT_EQ(errors().find("GF_L1_L2") != std::string::npos, k.slip) << errors();
    }
}

TEST_F(RtkFilter, PhaseBiasDiesAfterTheOutageLimit) {
    for (int outage : {4, 5}) {
        SCOPED_TRACE(outage);
        rtk_state_t* rtk = init(options(PMODE_KINEMA, 1));
        rtk->tt = 1.0;
        for (int i = 0; i < 3; i++) rtk->sol.rr[i] = 1e6;
        Pair p;
        udstate(rtk, p.obs, p.sat, p.iu, p.ir, 1, nav_.get());
        // Refers into the current state and is valid for this pass only, because the next init
        // frees it.
        sat_status_t& ss = rtk->sat_status[4];
        const int b = bias_index(&rtk->opt, 5, 0);
        ss.outc[0] = 0;  // used by the epoch's solution, which also narrowed the bias
        ss.lock[0] = 10;
        rtk->P[b + b * rtk->nx] = 1.0;
        // A count of zero common satellites stands for an epoch in which the satellite was not
        // seen. Four such epochs keep the bias, five drop it.
        for (int k = 0; k < outage; k++) udstate(rtk, p.obs, p.sat, p.iu, p.ir, 0, nav_.get());
        const double var = rtk->P[b + b * rtk->nx];
        udstate(rtk, p.obs, p.sat, p.iu, p.ir, 1, nav_.get());
        if (outage == 4) {
            EXPECT_EQ(ss.lock[0], 10);
            // A surviving bias still collects process noise, so its variance grows a little but
            // stays far from the restart value of 900.
            EXPECT_GT(rtk->P[b + b * rtk->nx], var);
            EXPECT_LT(rtk->P[b + b * rtk->nx], 900.0);
        } else {
            EXPECT_EQ(ss.lock[0], -5);
            EXPECT_EQ(rtk->P[b + b * rtk->nx], 900.0);  // restarted from phase minus code
        }
    }
}

TEST_F(RtkFilter, IonosphereStateNeedsBothOutagesBeyondTheLimit) {
    struct Case {
        uint32_t l1, l2;
        bool kept;
    };
    // The limit is 120 epochs: 121 on both slots drops the state, while 120 on one of them keeps
    // it. The last case shows that a long gap on the second slot alone does not matter.
    for (const Case& k : {Case{121, 121, false}, Case{121, 120, true}, Case{0, 500, true}}) {
        proc_options_t opt = options(PMODE_KINEMA, 2);
        opt.ionoopt = IONOOPT_EST;
        rtk_state_t* rtk = init(opt);
        for (int i = 0; i < 3; i++) rtk->sol.rr[i] = 1e6;
        const int j = ion_index(&rtk->opt, 5);
        rtk->x[j] = 0.3;
        rtk->sat_status[4].outc[0] = k.l1;
        rtk->sat_status[4].outc[1] = k.l2;
        Pair p;
        udstate(rtk, p.obs, p.sat, p.iu, p.ir, 0, nav_.get());
        // A state value of 0 means that the ionosphere of this satellite is no longer estimated.
        EXPECT_EQ(rtk->x[j], k.kept ? 0.3 : 0.0) << k.l1 << " " << k.l2;
    }
}

TEST_F(RtkFilter, RatioTestAcceptsAtTheThreshold) {
    rtk_state_t* rtk = init(options(PMODE_KINEMA, 1));
    struct Case {
        double s0, s1;
        bool ok;
        float ratio;
    };
    // The ratio is s1 / s0 against a threshold of 3: 6 / 2 passes exactly at it, 5.9 / 2 = 2.95
    // fails, and 5 / 0.001 = 5000 is capped. A best distance of zero would divide by zero, so it
    // is accepted with the ratio reported as 0.
    for (const Case& k : {Case{2.0, 6.0, true, 3.0f}, Case{2.0, 5.9, false, 2.95f},
                          Case{0.001, 5.0, true, 999.9f}, Case{0.0, 5.0, true, 0.0f}}) {
        SCOPED_TRACE(k.s1);
        rtk->sol.ratio = 0.0f;
        rtk->error_len = 0;
        const double s[2] = {k.s0, k.s1};
        EXPECT_EQ(ambiguity_ratio_ok(rtk, 4, s), k.ok);
        EXPECT_EQ(rtk->sol.ratio, k.ratio);
        EXPECT_EQ(
            errors().find("ambiguity validation failed (nb=4 ratio=2.95 s=2.00/5.90)") != std::string::npos,
            !k.ok);
    }
}

// Four GPS satellites with float biases near integers and small variances.
void float_state(rtk_state_t* rtk, const nav_data_t* nav, double noise) {
    (void)nav;
    const Sky sky;
    for (int i = 0; i < 3; i++) {
        rtk->x[i] = sky.rr[i];
        // Small enough to pass the position variance check of resamb_LAMBDA, which a later test
        // trips on purpose.
        rtk->P[i + i * rtk->nx] = 1e-4;
    }
    const int sats[4] = {2, 5, 9, 12};
    const double ints[4] = {10.0, -3.0, 7.0, 22.0};
    for (int k = 0; k < 4; k++) {
        const int b = bias_index(&rtk->opt, sats[k], 0);
        // With noise 0.02 the offsets are -0.03, -0.01, 0.01 and 0.03 cycles, giving floats of
        // 9.97, -3.01, 7.01 and 22.03.
        rtk->x[b] = ints[k] + noise * (k - 1.5);
        rtk->P[b + b * rtk->nx] = 1e-3;
        sat_status_t& ss = rtk->sat_status[sats[k] - 1];
        // Marks the satellite as used, locked and well above the horizon so that it qualifies for
        // the search. Elevation rises with k, so satellite 2 is the lowest.
        ss.vsat[0] = 1;
        ss.lock[0] = 5;
        ss.azel[1] = 0.3 + 0.1 * k;
    }
}

TEST_F(RtkFilter, AmbiguitiesFixAndRestoreTheState) {
    rtk_state_t* rtk = init(options(PMODE_KINEMA, 1));
    float_state(rtk, nav_.get(), 0.02);
    std::vector<double> bias(rtk->nx), xa(rtk->nx);
    // Four satellites give three pairs. The reference is the first that qualifies, not the highest
    // as in ddres.
    ASSERT_EQ(resamb_LAMBDA(rtk, bias.data(), xa.data()), 3) << errors();
    EXPECT_GT(rtk->sol.ratio, 3.0f);
    // Reference satellite 2, pairs 2-5, 2-9, 2-12.
    EXPECT_DOUBLE_EQ(bias[0], 13.0);
    EXPECT_DOUBLE_EQ(bias[1], 3.0);
    EXPECT_DOUBLE_EQ(bias[2], -12.0);
    const proc_options_t* opt = &rtk->opt;
    const double ref = xa[bias_index(opt, 2, 0)];
    // Only differences are fixed, so the reference keeps its float bias of 9.97 and the others are
    // placed relative to it, satellite 5 at -3.03.
    EXPECT_EQ(ref, rtk->x[bias_index(opt, 2, 0)]);
    EXPECT_DOUBLE_EQ(xa[bias_index(opt, 5, 0)], ref - 13.0);
    EXPECT_DOUBLE_EQ(xa[bias_index(opt, 12, 0)], ref + 12.0);
    for (int s : {2, 5, 9, 12}) EXPECT_EQ(rtk->sat_status[s - 1].fix[0], 2);

    // Hold pulls the float biases to the fixed differences.
    holdamb(rtk, xa.data());
    const double d = rtk->x[bias_index(opt, 2, 0)] - rtk->x[bias_index(opt, 5, 0)];
    EXPECT_NEAR(d, 13.0, 0.01);
    for (int s : {2, 5, 9, 12}) EXPECT_EQ(rtk->sat_status[s - 1].fix[0], 3);
}

TEST_F(RtkFilter, AmbiguityResolutionGates) {
    rtk_state_t* rtk = init(options(PMODE_KINEMA, 1));
    std::vector<double> bias(rtk->nx), xa(rtk->nx);

    // A half cycle still open keeps the satellite out of the search.
    float_state(rtk, nav_.get(), 0.02);
    rtk->sat_status[1].slip[0] = 2;
    // Satellites 5, 9 and 12 remain and give two pairs; satellite 2 is left with the flag 1
    // instead of 2.
    ASSERT_EQ(resamb_LAMBDA(rtk, bias.data(), xa.data()), 2);
    EXPECT_EQ(rtk->sat_status[1].fix[0], 1);
    EXPECT_EQ(rtk->sat_status[4].fix[0], 2);  // satellite 5 is the reference now

    // A threshold below 1 turns resolution off: nothing is even marked.
    rtk->opt.arthres[0] = 0.5;
    // The value 9 is one the search does not set, so finding it again proves that the flags were
    // not touched. The ratio must be cleared nevertheless, or the 4.0 would look like a fresh fix.
    rtk->sat_status[4].fix[0] = 9;
    rtk->sol.ratio = 4.0f;
    EXPECT_EQ(resamb_LAMBDA(rtk, bias.data(), xa.data()), 0);
    EXPECT_EQ(rtk->sat_status[4].fix[0], 9);
    EXPECT_EQ(rtk->sol.ratio, 0.0f);

    // An uncertain position skips the search.
    rtk->opt.arthres[0] = 3.0;
    // A variance of 1.0 lies just above the limit of 0.9999 that the trace message prints.
    for (int i = 0; i < 3; i++) rtk->P[i + i * rtk->nx] = 1.0;
    trace_to_file(3);
    EXPECT_EQ(resamb_LAMBDA(rtk, bias.data(), xa.data()), 0);
    EXPECT_NE(trace_text().find("resamb_LAMBDA: skip AR posvar=1.000000>thresar2=0.999900"),
              std::string::npos);

    // No pair at all.
    for (int i = 0; i < 3; i++) rtk->P[i + i * rtk->nx] = 1e-4;
    for (sat_status_t& ss : rtk->sat_status) ss.lock[0] = 0;
    EXPECT_EQ(resamb_LAMBDA(rtk, bias.data(), xa.data()), 0);
    EXPECT_NE(errors().find("no valid double-difference\n"), std::string::npos);
}

}  // namespace
}  // namespace korvane::clas
