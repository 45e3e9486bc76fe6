#include "clas/ppprtk/ppp_rtk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "clas/base/engine_fatal.h"
#include "clas/base/engine_state.h"
#include "clas/base/numbering.h"
#include "clas/files/options.h"
#include "clas/filters/dd_ambiguity.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/ppp.h"
#include "clas/filters/test_options.h"
#include "clas/models/atmosphere.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"

namespace korvane::clas {
namespace {

constexpr double kLam[3] = {0.190293672798365, 0.244210213424568, 0.254828048790854};
const double kRover[3] = {-3961904.0, 3348993.0, 3698211.0};

struct Freer {
    void operator()(rtk_state_t* r) const {
        rtkfreeppprtk(r);
        delete r;
    }
};
using RtkPtr = std::unique_ptr<rtk_state_t, Freer>;

RtkPtr make_rtk(const proc_options_t& opt) {
    RtkPtr rtk(new rtk_state_t{});
    rtkinitppprtk(rtk.get(), &opt);
    return rtk;
}

double& P(rtk_state_t* rtk, int i, int j) { return rtk->P[i + j * rtk->nx]; }

class PppRtk : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_state_reset();
        nav_ = std::make_unique<nav_data_t>();
        for (auto& lam : nav_->lam) {
            for (int f = 0; f < 3; f++) lam[f] = kLam[f];
        }
    }
    void TearDown() override { engine_state_reset(); }

    // An observation of sat with phases and codes consistent with range rho and a bias of b
    // cycles on every slot.
    static obs_record_t observation(int sat, double rho, double b = 0.0) {
        obs_record_t o{};
        o.time = {1700000000, 0.0};
        o.sat = static_cast<uint8_t>(sat);
        o.rcv = 1;
        for (int f = 0; f < 3; f++) {
            o.P[f] = rho;
            o.L[f] = rho / kLam[f] + b;
            o.code[f] = 1;
        }
        return o;
    }
    std::unique_ptr<nav_data_t> nav_;
};

TEST_F(PppRtk, LayoutOfTheStateVector) {
    struct Case {
        int posmode, dynamics, ionoopt, tropopt, gloarmode, frequency;
        int nx, n_fix, trop, iono1, l2bias1;
    };
    const Case cases[] = {
        // The two layouts of the filter's own checks.
        {9, 0, 4, 3, 1, 2, 247, 85, 84, 3, 166},
        {9, 1, 9, 4, 2, 3, 338, 95, 90, 9, 95 + 81},
        // No ionosphere block for the other ionosphere options (here the QZSS model).
        {9, 0, 6, 3, 1, 2, 3 + 1 + 162, 4, 3, 3, 4 + 81},
        // The VRS-RTK filter's troposphere block per receiver.
        {12, 0, 4, 4, 1, 2, 3 + 81 + 6 + 162, 90, 84, 3, 90 + 81},
    };
    for (const Case& c : cases) {
        proc_options_t opt = engine_default_options(c.posmode);
        opt.dynamics = c.dynamics;
        opt.ionoopt = c.ionoopt;
        opt.tropopt = c.tropopt;
        opt.gloarmode = c.gloarmode;
        opt.frequency = c.frequency;
        RtkPtr rtk = make_rtk(opt);
        SCOPED_TRACE(c.nx);
        EXPECT_EQ(rtk->nx, c.nx);
        EXPECT_EQ(rtk->n_fix, c.n_fix);
        EXPECT_EQ(trop_index(&rtk->opt), c.trop);
        EXPECT_EQ(iono_index(&rtk->opt, 1), c.iono1);
        EXPECT_EQ(bias_index(&rtk->opt, 1, 1), c.l2bias1);
        EXPECT_EQ(glo_index(&rtk->opt), c.n_fix - ppprtk_nl(&rtk->opt));
        for (int i = 0; i < rtk->nx; i++) ASSERT_EQ(rtk->x[i], 0.0);
        for (int i = 0; i < rtk->nx * rtk->nx; i++) ASSERT_EQ(rtk->P[i] + rtk->Q[i], 0.0);
        ASSERT_NE(rtk->x_fix, nullptr);
        ASSERT_NE(rtk->P_fix, nullptr);
    }
}

TEST_F(PppRtk, PppModesGetAtLeastThePppStateCount) {
    for (int mode : {PMODE_SSR2OSR, PMODE_SSR2OSR_FIXED}) {
        proc_options_t opt = engine_default_options(mode);
        opt.dynamics = 1;
        opt.ionoopt = IONOOPT_IFLC;
        opt.tropopt = TROPOPT_ESTG;
        opt.frequency = 1;
        RtkPtr rtk = make_rtk(opt);
        EXPECT_GE(rtk->nx, ppp_state_count(&opt));
        // The PPP filter writes its last state; the arrays must hold it.
        rtk->x[ppp_state_count(&opt) - 1] = 1.0;
        P(rtk.get(), rtk->nx - 1, rtk->nx - 1) = 1.0;
    }
}

TEST_F(PppRtk, InitClearsTheRecordButKeepsTheBiasOffsetAndFreeReleases) {
    rtk_state_t* rtk = new rtk_state_t{};
    std::memset(static_cast<void*>(rtk), 0x5A, sizeof *rtk);
    rtk->bias_offset = 1.25;
    proc_options_t opt = engine_default_options(PMODE_PPP_RTK);
    opt.frequency = 5;  // more than the three slots the filter keeps
    rtkinitppprtk(rtk, &opt);
    EXPECT_EQ(rtk->bias_offset, 1.25);
    EXPECT_EQ(rtk->opt.frequency, 3);
    EXPECT_EQ(rtk->sol.stat, 0);
    EXPECT_EQ(rtk->tt, 0.0);
    EXPECT_EQ(rtk->fix_epochs, 0);
    EXPECT_EQ(rtk->error_len, 0);
    EXPECT_EQ(rtk->error_text[RTK_ERROR_TEXT - 1], 0);
    EXPECT_EQ(rtk->sat_status[80].outc[2], 0u);
    EXPECT_EQ(rtk->amb_ctl[80].fix_count, 0);
    EXPECT_EQ(rtk->rb[5], 0.0);
    rtkfreeppprtk(rtk);
    EXPECT_EQ(rtk->nx, 0);
    EXPECT_EQ(rtk->n_fix, 0);
    EXPECT_EQ(rtk->x, nullptr);
    EXPECT_EQ(rtk->Q, nullptr);
    EXPECT_EQ(rtk->P_fix, nullptr);
    delete rtk;
}

TEST_F(PppRtk, AllocationFailureRaisesAndKeepsTheRecord) {
    RtkPtr rtk = make_rtk(engine_default_options(PMODE_PPP_RTK));
    double* x = rtk->x;
    const int nx = rtk->nx;
    engine_state().matrix.allocate = [](std::size_t bytes) -> void* {
        return bytes > 400000 ? nullptr : std::malloc(bytes);
    };
    proc_options_t opt = engine_default_options(PMODE_PPP_RTK);
    opt.frequency = 3;
    opt.ionoopt = IONOOPT_EST;
    EXPECT_THROW(rtkinitppprtk(rtk.get(), &opt), EngineFatalError);
    engine_state().matrix.allocate = std::malloc;
    EXPECT_EQ(rtk->x, x);
    EXPECT_EQ(rtk->nx, nx);
}

class PppRtkUpdate : public PppRtk {
  protected:
    void init(proc_options_t opt) {
        opt_ = opt;
        rtk_ = make_rtk(opt);
        rtk_->tt = 1.0;
        for (int i = 0; i < 3; i++) rtk_->sol.rr[i] = kRover[i];
        for (int i = 3; i < 6; i++) rtk_->sol.rr[i] = 0.5;
    }
    void add(int sat, double rho, double b = 0.0) { obs_.push_back(observation(sat, rho, b)); }
    void update() { udstate_ppp(rtk_.get(), obs_.data(), static_cast<int>(obs_.size()), nav_.get()); }
    proc_options_t opt_;
    RtkPtr rtk_;
    std::vector<obs_record_t> obs_;
};

TEST_F(PppRtkUpdate, PositionStartsFromTheSinglePointSolutionAndRestartsAboveTheVarianceLimit) {
    proc_options_t opt = engine_default_options(PMODE_PPP_RTK);
    opt.dynamics = 1;
    init(opt);
    update();
    for (int i = 0; i < 3; i++) EXPECT_EQ(rtk_->x[i], kRover[i]);
    for (int i = 3; i < 6; i++) EXPECT_EQ(rtk_->x[i], 0.5);
    for (int i = 6; i < 9; i++) EXPECT_EQ(rtk_->x[i], 1e-6);
    EXPECT_EQ(P(rtk_.get(), 0, 0), 900.0);
    EXPECT_EQ(P(rtk_.get(), 4, 4), 1.0);
    // Without a velocity from the single point solution (no Doppler) the speed is unknown: a
    // car's, not a standing rover's.
    init(opt);
    for (int i = 3; i < 6; i++) rtk_->sol.rr[i] = 0.0;
    update();
    for (int i = 3; i < 6; i++) EXPECT_EQ(rtk_->x[i], 0.0);
    EXPECT_EQ(P(rtk_.get(), 4, 4), 900.0);

    // A variance of exactly 900 m² is propagated; 900.001 restarts the position.
    struct Case {
        double var;
        bool reset;
    };
    for (const Case c : {Case{900.0, false}, Case{900.001, true}}) {
        init(opt);
        for (int i = 0; i < 9; i++) rtk_->x[i] = 10.0 + i;
        for (int i = 0; i < 3; i++) P(rtk_.get(), i, i) = c.var;
        P(rtk_.get(), 0, 40) = P(rtk_.get(), 40, 0) = 3.0;
        update();
        EXPECT_EQ(rtk_->x[0] == kRover[0], c.reset) << c.var;
        EXPECT_EQ(P(rtk_.get(), 0, 40) == 0.0, c.reset) << c.var;
    }
}

TEST_F(PppRtkUpdate, FixedModeHoldsTheGivenPosition) {
    proc_options_t opt = engine_default_options(PMODE_PPP_FIXED);
    for (int i = 0; i < 3; i++) opt.ru[i] = kRover[i] + 1.0;
    init(opt);
    P(rtk_.get(), 1, 5) = P(rtk_.get(), 5, 1) = 2.0;
    update();
    for (int i = 0; i < 3; i++) EXPECT_EQ(rtk_->x[i], kRover[i] + 1.0);
    EXPECT_EQ(P(rtk_.get(), 1, 1), 1e-8);
    EXPECT_EQ(P(rtk_.get(), 1, 5), 0.0);
}

// The covariance after the time update equals Φ·P·Φᵀ + noise written densely here.
void expect_propagated(const std::vector<double>& Pin, const std::vector<double>& Phi, const double* Pout,
                       int nx, const std::vector<double>& noise) {
    std::vector<double> T(nx * nx, 0.0);
    for (int i = 0; i < nx; i++)
        for (int k = 0; k < nx; k++) {
            const double a = Phi[i + k * nx];
            if (a == 0.0) continue;
            for (int j = 0; j < nx; j++) T[i + j * nx] += a * Pin[k + j * nx];
        }
    double worst = 0.0;
    for (int i = 0; i < nx; i++)
        for (int j = 0; j < nx; j++) {
            double v = noise[i + j * nx];
            for (int k = 0; k < nx; k++) v += T[i + k * nx] * Phi[j + k * nx];
            worst = std::max(worst, std::fabs(v - Pout[i + j * nx]) / (1.0 + std::fabs(v)));
        }
    EXPECT_LT(worst, 1e-12);
}

// A symmetric positive covariance with every block correlated.
void fill_covariance(rtk_state_t* rtk) {
    const int nx = rtk->nx;
    for (int i = 0; i < nx; i++)
        for (int j = 0; j <= i; j++) {
            const double v = i == j ? 2.0 + 0.01 * i : 0.001 * std::sin(i * 7.0 + j * 3.0);
            P(rtk, i, j) = P(rtk, j, i) = v;
        }
}

TEST_F(PppRtkUpdate, DynamicsPropagateWithAndWithoutIonosphereStates) {
    for (int ionoopt : {IONOOPT_OFF, IONOOPT_EST}) {
        proc_options_t opt = engine_default_options(PMODE_PPP_RTK);
        opt.dynamics = 1;
        opt.ionoopt = ionoopt;
        opt.tropopt = TROPOPT_OFF;
        opt.frequency = 1;
        opt.tconstiono = 30.0;
        opt.prn[3] = opt.prn[4] = 0.0;  // no acceleration noise: the covariance is the propagation alone
        init(opt);
        const double tt = 2.0;
        rtk_->tt = -tt;  // the update takes |tt|
        for (int i = 0; i < 9; i++) rtk_->x[i] = kRover[i % 3] * (i < 3 ? 1.0 : 1e-6) + i;
        const int ni = ppprtk_ni(&opt);
        for (int s = 0; s < ni; s++) rtk_->x[9 + s] = 0.5 + s;
        fill_covariance(rtk_.get());
        const int nx = rtk_->nx;
        std::vector<double> Pin(rtk_->P, rtk_->P + nx * nx), x0(rtk_->x, rtk_->x + 9);
        update();
        // Position, velocity, acceleration by the full transition.
        for (int i = 0; i < 3; i++) {
            EXPECT_NEAR(rtk_->x[i], x0[i] + tt * x0[i + 3] + tt * tt / 2 * x0[i + 6], 1e-6);
            EXPECT_NEAR(rtk_->x[i + 3], x0[i + 3] + tt * x0[i + 6], 1e-12);
        }
        std::vector<double> Phi(nx * nx, 0.0), noise(nx * nx, 0.0);
        for (int i = 0; i < nx; i++) Phi[i + i * nx] = 1.0;
        for (int i = 0; i < 6; i++) Phi[i + (i + 3) * nx] = tt;
        if (ni > 0) {
            // With the ionosphere block the full transition moves the covariance, and the states decay.
            for (int i = 0; i < 3; i++) Phi[i + (i + 6) * nx] = tt * tt / 2;
            const double d = std::exp(-tt / 30.0);
            for (int s = 0; s < ni; s++) Phi[9 + s + (9 + s) * nx] = d;
            EXPECT_DOUBLE_EQ(rtk_->x[9], 0.5 * d);
            // Ionosphere states of observed satellites would be updated further; none are observed.
        }
        // The bias block has no observations: only outage handling, which leaves zero states alone.
        expect_propagated(Pin, Phi, rtk_->P, nx, noise);
    }
}

TEST_F(PppRtkUpdate, PositionNoiseWithoutDynamics) {
    proc_options_t opt = engine_default_options(PMODE_PPP_RTK);
    opt.prn[5] = 0.3;
    opt.prn[6] = 0.5;
    init(opt);
    for (int i = 0; i < 3; i++) rtk_->x[i] = kRover[i];
    rtk_->tt = 4.0;
    update();
    double pos[3], Qenu[9] = {0.09 * 4, 0, 0, 0, 0.09 * 4, 0, 0, 0, 0.25 * 4}, Q[9];
    ecef_to_geodetic(kRover, pos);
    local_cov_to_ecef(pos, Qenu, Q);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) EXPECT_NEAR(P(rtk_.get(), i, j), Q[i + 3 * j], 1e-15);
    // With adaptive noise the position block of Q takes its place.
    opt.prnadpt = 1;
    init(opt);
    for (int i = 0; i < 3; i++) rtk_->x[i] = kRover[i];
    rtk_->Q[1 + rtk_->nx * 2] = 0.125;
    update();
    EXPECT_EQ(P(rtk_.get(), 1, 2), 0.125);
    EXPECT_EQ(P(rtk_.get(), 0, 0), 0.0);
}

TEST_F(PppRtkUpdate, TroposphereStartsAndGrows) {
    proc_options_t opt = engine_default_options(PMODE_PPP_RTK);
    opt.tropopt = TROPOPT_ESTG;
    opt.std[2] = 0.3;
    opt.prn[2] = 0.01;
    init(opt);
    rtk_->tt = 2.0;
    update();
    const int j = trop_index(&opt);
    EXPECT_EQ(rtk_->x[j], 0.001);
    EXPECT_DOUBLE_EQ(P(rtk_.get(), j, j), 0.09);
    EXPECT_DOUBLE_EQ(rtk_->Q[j + j * rtk_->nx], 0.0002);
    EXPECT_EQ(rtk_->x[j + 2], 1e-6);
    update();
    EXPECT_DOUBLE_EQ(P(rtk_.get(), j, j), 0.09 + 0.0002);
    EXPECT_DOUBLE_EQ(P(rtk_.get(), j + 1, j + 1), 1e-6 + 0.003 * 0.003 * 2.0);
}

TEST_F(PppRtkUpdate, PhaseBiasesStartFromPhaseMinusCodeLessTheCommonOffset) {
    proc_options_t opt = engine_default_options(PMODE_PPP_RTK);
    opt.frequency = 2;
    opt.arlockcnt = 5;
    init(opt);
    add(3, 2.1e7, 10.0);
    add(7, 2.3e7, -4.0);
    update();
    const int b3 = bias_index(&opt, 3, 0), b7 = bias_index(&opt, 7, 1);
    EXPECT_NEAR(rtk_->x[b3], 10.0, 1e-6);
    EXPECT_NEAR(rtk_->x[b7], -4.0, 1e-6);
    EXPECT_EQ(P(rtk_.get(), b3, b3), opt.std[0] * opt.std[0]);
    EXPECT_EQ(rtk_->sat_status[2].amb_reset[0], 1);
    EXPECT_EQ(rtk_->sat_status[2].lock[1], -5);
    // A satellite rising later starts relative to the mean offset of the others: here their
    // states were shifted by 0.5 cycles, so the offset is 0.5 wavelength.
    rtk_->x[b3] -= 0.5;
    rtk_->x[bias_index(&opt, 7, 0)] -= 0.5;
    add(9, 2.2e7, 3.0);
    update();
    EXPECT_EQ(rtk_->sat_status[2].amb_reset[0], 0);  // cleared at the start of the update
    EXPECT_NEAR(rtk_->x[bias_index(&opt, 9, 0)], 3.0 - 0.5, 1e-6);
    EXPECT_NEAR(rtk_->x[bias_index(&opt, 9, 1)], 3.0, 1e-6);  // slot 1's states were not moved
    EXPECT_NEAR(rtk_->bias_offset, 0.0, 1e-6);                // the last slot's offset is kept
    EXPECT_EQ(rtk_->sat_status[8].amb_reset[0], 1);
}

TEST_F(PppRtkUpdate, SlipsOutagesAndInstantaneousResolution) {
    // Wavelengths and values that binary arithmetic holds exactly, so that a geometry-free jump
    // can equal the threshold.
    const double lam[3] = {0.25, 0.125, 0.0625};
    for (auto& l : nav_->lam) std::memcpy(l, lam, sizeof lam);
    proc_options_t opt = engine_default_options(PMODE_PPP_RTK);
    opt.frequency = 3;
    opt.slipthres = 0.125;
    opt.aroutcnt = 2;
    opt.arlockcnt = 3;
    init(opt);
    for (int s : {1, 2, 4}) {
        obs_record_t o = observation(s, 2.0e7 + s * 1024.0);
        for (int f = 0; f < 3; f++) o.L[f] = o.P[f] / lam[f] + s + 4;
        obs_.push_back(o);
    }
    update();
    // The first epoch only stores the geometry-free values.
    for (int s : {1, 2, 4}) EXPECT_EQ(rtk_->sat_status[s - 1].slip[0], 0);
    EXPECT_EQ(rtk_->x[bias_index(&opt, 2, 0)], 6.0);
    // Satellite 1: a geometry-free jump exactly at the threshold is no slip.
    // Satellite 2: above it on L1-L5 is one, on slots 0 and 2.
    // Satellite 4: loss of lock on slot 1.
    obs_[0].L[1] -= 1.0;
    obs_[1].L[2] -= 3.0;
    obs_[2].LLI[1] = 1;
    rtk_->x[bias_index(&opt, 2, 0)] += 0.25;  // a slipped state restarts from phase minus code
    update();
    const sat_status_t* ss = rtk_->sat_status;
    EXPECT_EQ(ss[0].slip[0] | ss[0].slip[1], 0);
    EXPECT_EQ(ss[1].slip[0], 1);
    EXPECT_EQ(ss[1].slip[1], 0);
    EXPECT_EQ(ss[1].slip[2], 1);
    EXPECT_EQ(ss[1].amb_reset[0], 1);
    EXPECT_EQ(ss[1].lock[0], -3);
    EXPECT_EQ(rtk_->x[bias_index(&opt, 2, 0)], 6.0);
    EXPECT_EQ(ss[3].slip[1], 1);
    EXPECT_EQ(ss[3].amb_reset[1], 1);
    EXPECT_EQ(ss[3].amb_reset[0], 0);

    // Outage: a satellite not seen for more than aroutcnt epochs loses its biases.
    obs_.pop_back();
    rtk_->sat_status[3].outc[0] = 0;
    for (int k = 0; k < 2; k++) {
        for (int s : {1, 2}) rtk_->sat_status[s - 1].outc[0] = 0;
        update();
    }
    EXPECT_NE(rtk_->x[bias_index(&opt, 4, 0)], 0.0);
    rtk_->sat_status[3].lock[0] = 9;
    for (int s : {1, 2}) rtk_->sat_status[s - 1].outc[0] = 0;
    update();
    EXPECT_EQ(rtk_->x[bias_index(&opt, 4, 0)], 0.0);
    EXPECT_EQ(rtk_->sat_status[3].lock[0], -3);
    EXPECT_NE(rtk_->x[bias_index(&opt, 1, 0)], 0.0);

    // Instantaneous resolution: every bias restarts from phase minus code each epoch, so a state
    // moved by the filter comes back.
    opt.armode = ARMODE_INST;
    init(opt);
    update();
    const int b = bias_index(&opt, 1, 0);
    const double first = rtk_->x[b];
    rtk_->x[b] += 3.0;
    rtk_->sat_status[0].lock[0] = 7;
    update();
    EXPECT_EQ(rtk_->x[b], first);
    EXPECT_EQ(rtk_->sat_status[0].lock[0], -3);  // from the re-initialisation, not the outage rule
}

TEST_F(PppRtkUpdate, IonosphereStatesOfObservedSatellitesOnly) {
    proc_options_t opt = engine_default_options(PMODE_PPP_RTK);
    opt.ionoopt = IONOOPT_EST;
    opt.frequency = 2;
    opt.aroutcnt = 5;
    opt.tconstiono = 0.0;  // no decay
    opt.std[1] = 0.4;
    opt.prn[1] = 0.02;
    init(opt);
    add(5, 2.0e7);
    const int j5 = iono_index(&opt, 5), j6 = iono_index(&opt, 6);
    rtk_->x[j6] = 0.7;  // a satellite that is not observed
    P(rtk_.get(), j6, j6) = 0.01;
    rtk_->sat_status[5].outc[0] = 100;
    rtk_->sat_status[4].azel[1] = 0.5;
    update();
    EXPECT_EQ(rtk_->x[j5], 1e-6);
    EXPECT_DOUBLE_EQ(P(rtk_.get(), j5, j5), 0.16);
    EXPECT_EQ(rtk_->Q[j5 + j5 * rtk_->nx], 0.0);
    EXPECT_EQ(rtk_->x[j6], 0.7);
    EXPECT_EQ(P(rtk_.get(), j6, j6), 0.01);
    rtk_->tt = 3.0;
    update();
    const double q = std::cos(0.5) * 0.02 * std::cos(0.5) * 0.02;
    EXPECT_DOUBLE_EQ(rtk_->Q[j5 + j5 * rtk_->nx], q);
    EXPECT_DOUBLE_EQ(P(rtk_.get(), j5, j5), 0.16 + 3.0 * q);
    EXPECT_EQ(rtk_->x[j5], 1e-6);  // no decay without a time constant

    // Adaptive noise is clamped into [prniono², prnionomax²] and stored back.
    opt.ionoopt = IONOOPT_EST_ADAPTIVE;
    opt.prn[7] = 0.05;
    init(opt);
    update();
    const int nx = rtk_->nx;
    rtk_->Q[j5 + j5 * nx] = 1.0;
    update();
    EXPECT_DOUBLE_EQ(rtk_->Q[j5 + j5 * nx], 0.0025);
    rtk_->Q[j5 + j5 * nx] = 1e-9;
    update();
    EXPECT_DOUBLE_EQ(rtk_->Q[j5 + j5 * nx], 0.0004);

    // The outage rule resets an observed satellite's state (value only).
    rtk_->sat_status[4].outc[0] = 10;
    P(rtk_.get(), j5, j5) = 0.5;
    update();  // outc becomes 11 in the bias step first, then the state is reset and restarts
    EXPECT_EQ(rtk_->x[j5], 1e-6);
    EXPECT_DOUBLE_EQ(P(rtk_.get(), j5, j5), 0.16);
}

TEST_F(PppRtkUpdate, TheIonosphereOfAnUnfixedFloatWalksAtLeastNearTheDefaults) {
    // Held to the corrections by the profiles' 0.2 mm/sqrt(s), a float a metre off stated a
    // variance of centimetres; until a fix holds, an unfixed satellite's ionosphere walks at least
    // kFloatIonoNoise, a fixed one's or any once the fix holds at the profile's own rate.
    struct Row {
        double prn;      // stats-prniono
        int fix_epochs;  // of pos2-arminfix 5
        uint8_t fix;     // the satellite's L1 fix flag from the last epoch
        double walk;     // expected m/sqrt(s)
    } rows[] = {
        {0.0002, 0, 1, kFloatIonoNoise},
        {0.0002, 4, 0, kFloatIonoNoise},
        {0.0002, 0, 2, 0.0002},
        {0.0002, 5, 1, 0.0002},
        {0.002, 0, 1, 0.002},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.prn << " " << row.fix_epochs << " " << int(row.fix));
        proc_options_t opt = engine_default_options(PMODE_PPP_RTK);
        opt.ionoopt = IONOOPT_EST;
        opt.frequency = 2;
        opt.tconstiono = 0.0;
        opt.arminfix = 5;
        opt.prn[1] = row.prn;
        init(opt);
        obs_.clear();
        add(5, 2.0e7);
        rtk_->sat_status[4].azel[1] = 0.5;
        update();  // starts the state
        const int j = iono_index(&opt, 5);
        const double p0 = P(rtk_.get(), j, j);
        rtk_->fix_epochs = row.fix_epochs;
        rtk_->sat_status[4].fix[0] = row.fix;
        rtk_->tt = 30.0;
        update();
        const double c = std::cos(0.5) * row.walk;
        EXPECT_NEAR(P(rtk_.get(), j, j) - p0, c * c * 30.0, 1e-15);
    }
}

TEST_F(PppRtkUpdate, OtherIonosphereOptionsLeaveTheStatesAfterThePosition) {
    proc_options_t opt = engine_default_options(PMODE_PPP_RTK);
    opt.ionoopt = IONOOPT_QZS;
    opt.tropopt = TROPOPT_EST;
    opt.frequency = 1;
    init(opt);
    add(1, 2.0e7, 2.0);
    update();
    // State 3 is the troposphere here, not an ionosphere state of satellite 1.
    EXPECT_EQ(rtk_->x[3], 0.001);
    EXPECT_NEAR(rtk_->x[bias_index(&opt, 1, 0)], 2.0, 1e-6);
}

TEST_F(PppRtk, WetTroposphereWithGradients) {
    proc_options_t opt = engine_default_options(PMODE_PPP_RTK);
    opt.tropopt = TROPOPT_ESTG;
    std::vector<double> x(ppprtk_nr(&opt) + 81, 0.0);
    const int it = trop_index(&opt);
    x[it] = 0.12;
    x[it + 1] = 0.002;
    x[it + 2] = -0.001;
    double pos[3];
    ecef_to_geodetic(kRover, pos);
    const double azel[2] = {0.7, 0.4};
    const gnss_time_t t = {1700000000, 0.0};
    double d[3], mw = 0.0;
    tropmapf(t, pos, azel, &mw);
    const double delay = trop_wet_delay(t, pos, azel, &opt, x.data(), d);
    const double g = mw / std::tan(0.4);
    EXPECT_DOUBLE_EQ(d[0], mw + g * (0.002 * std::cos(0.7) - 0.001 * std::sin(0.7)));
    EXPECT_DOUBLE_EQ(d[1], g * std::cos(0.7) * 0.12);
    EXPECT_DOUBLE_EQ(d[2], g * std::sin(0.7) * 0.12);
    EXPECT_DOUBLE_EQ(delay, d[0] * 0.12);
    opt.tropopt = TROPOPT_EST;
    std::vector<double> x1(ppprtk_nr(&opt) + 81, 0.0);
    x1[trop_index(&opt)] = 0.12;
    EXPECT_DOUBLE_EQ(trop_wet_delay(t, pos, azel, &opt, x1.data(), d), mw * 0.12);
    EXPECT_EQ(d[1], 0.0);
}

TEST_F(PppRtk, MeasurementVariances) {
    proc_options_t opt = engine_default_options(PMODE_PPP_RTK);
    opt.eratio[0] = 100.0;
    opt.err[0] = 0.003;
    opt.err[1] = 0.003;
    const double el = 0.5, s2 = std::sin(el) * std::sin(el);
    struct Case {
        int sys, ionoopt;
        double factor;
    };
    for (const Case c : {Case{SYS_GPS, 0, 1.0}, Case{SYS_GLO, 0, 1.5}, Case{SYS_SBAS, 0, 3.0},
                         Case{SYS_GAL, IONOOPT_IFLC, 3.0}}) {
        opt.ionoopt = c.ionoopt;
        const double a = c.factor * 0.003;
        EXPECT_DOUBLE_EQ(phase_variance(c.sys, el, &opt), a * a + a * a / s2);
        EXPECT_DOUBLE_EQ(code_variance(c.sys, el, &opt), 1e4 * (a * a + a * a / s2));
    }
    // The extended model's tables by system row, with the ionosphere and troposphere terms.
    opt.exterr.ena[0] = opt.exterr.ena[1] = 1;
    opt.exterr.cerr[2][0] = 0.3, opt.exterr.cerr[2][1] = 0.2;
    opt.exterr.perr[2][0] = 0.004, opt.exterr.perr[2][1] = 0.002;
    opt.ionoopt = IONOOPT_EST;
    opt.tropopt = TROPOPT_EST;
    opt.err[4] = 0.05;
    opt.err[5] = 0.02;
    EXPECT_DOUBLE_EQ(code_variance(SYS_GAL, el, &opt), 0.09 + 0.04 / s2 + 0.0025 + 0.0004);
    EXPECT_DOUBLE_EQ(phase_variance(SYS_GAL, el, &opt), 0.004 * 0.004 + 0.002 * 0.002 / s2 + 0.0025 + 0.0004);
    opt.ionoopt = IONOOPT_IFLC;
    opt.exterr.cerr[0][0] = 0.3, opt.exterr.cerr[0][2] = 0.1;
    opt.exterr.cerr[0][1] = opt.exterr.cerr[0][3] = 0.0;
    const double a = std::sqrt(2.55 * 2.55 * 0.09 + 1.55 * 1.55 * 0.01);
    EXPECT_DOUBLE_EQ(code_variance(SYS_GPS, el, &opt), a * a + 0.0004);
}

TEST_F(PppRtk, DoubleDifferencePairs) {
    proc_options_t opt = engine_default_options(PMODE_PPP_RTK);
    opt.frequency = 2;
    RtkPtr rtk = make_rtk(opt);
    const int nf = 2;
    obs_record_t obs[3] = {observation(1, 2e7), observation(2, 2e7), observation(69, 2e7)};
    obs[1].code[1] = obs_code_from_text("2X", nullptr);
    for (int s : {1, 2}) rtk->sat_status[s - 1].sys = SYS_GPS;
    rtk->sat_status[68].sys = SYS_QZS;
    std::vector<double> y(3 * 2 * nf, 1.0);
    int sat, si, sj;
    double li, lj;
    // Same observation; a GPS "2X" signal belongs to group 5 on that slot only.
    EXPECT_EQ(
        valid_dd_pair(rtk.get(), obs, nav_.get(), y.data(), nf, 0, 0, 0, 0, 1, &sat, &si, &sj, &li, &lj), 0);
    EXPECT_EQ(
        valid_dd_pair(rtk.get(), obs, nav_.get(), y.data(), nf, 0, 0, 1, 0, 1, &sat, &si, &sj, &li, &lj), 1);
    EXPECT_EQ(sat, 2);
    EXPECT_EQ(lj, kLam[0]);
    EXPECT_EQ(
        valid_dd_pair(rtk.get(), obs, nav_.get(), y.data(), nf, 1, 0, 1, 0, 1, &sat, &si, &sj, &li, &lj), 0);
    EXPECT_EQ(
        valid_dd_pair(rtk.get(), obs, nav_.get(), y.data(), nf, 1, 0, 1, 5, 1, &sat, &si, &sj, &li, &lj), 1);
    // QZSS joins GPS only with gps-qzs resolution.
    EXPECT_EQ(
        valid_dd_pair(rtk.get(), obs, nav_.get(), y.data(), nf, 0, 0, 2, 4, 1, &sat, &si, &sj, &li, &lj), 1);
    rtk->opt.qzsarmode = 2;
    EXPECT_EQ(
        valid_dd_pair(rtk.get(), obs, nav_.get(), y.data(), nf, 0, 0, 2, 0, 1, &sat, &si, &sj, &li, &lj), 1);
    EXPECT_EQ(sj, SYS_QZS);
    // A code difference needs the phase residual of its slot too.
    y[2 * nf * 2 + 0] = 0.0;
    EXPECT_EQ(
        valid_dd_pair(rtk.get(), obs, nav_.get(), y.data(), nf, 2, 0, 2, 0, 1, &sat, &si, &sj, &li, &lj), 0);
    y[2 * nf * 2 + 0] = 1.0;
    nav_->lam[68][0] = 0.0;
    EXPECT_EQ(
        valid_dd_pair(rtk.get(), obs, nav_.get(), y.data(), nf, 2, 0, 2, 0, 1, &sat, &si, &sj, &li, &lj), 0);
}

TEST_F(PppRtk, PdopFromElevationsOrDoubleDifferenceRows) {
    proc_options_t opt = engine_default_options(PMODE_PPP_RTK);
    RtkPtr rtk = make_rtk(opt);
    const int nx = rtk->nx;
    obs_record_t obs[5];
    double azel[10];
    for (int i = 0; i < 5; i++) {
        obs[i] = observation(i + 1, 2e7);
        azel[2 * i] = i * 1.2;
        azel[2 * i + 1] = 0.3 + 0.2 * i;
        rtk->sat_status[i].vsat[0] = 1;
    }
    rtk->opt.refdop = 0;
    double dop[4];
    dop_compute(5, azel, 0.1, dop);
    EXPECT_EQ(compute_pdop(rtk.get(), nullptr, azel, nullptr, obs, 0.1, 5, 0), dop[1]);
    rtk->sat_status[4].vsat[0] = 0;
    dop_compute(4, azel, 0.1, dop);
    EXPECT_EQ(compute_pdop(rtk.get(), nullptr, azel, nullptr, obs, 0.1, 5, 0), dop[1]);

    rtk->opt.refdop = 1;
    std::vector<double> H(nx * 4, 0.0);
    const double rows[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {5, 5, 5}};
    for (int r = 0; r < 4; r++)
        for (int k = 0; k < 3; k++) H[r * nx + k] = rows[r][k];
    uint32_t pair[4] = {1u << 16 | 2u << 8, 1u << 16 | 3u << 8, 1u << 16 | 4u << 8, 1u << 16 | 4u << 8 | 16u};
    // The code row (last) does not count: A is the identity.
    EXPECT_DOUBLE_EQ(compute_pdop(rtk.get(), H.data(), azel, pair, obs, 0.1, 5, 4), std::sqrt(3.0));
    // Satellite 4 exactly at the mask does not count either: singular.
    EXPECT_EQ(compute_pdop(rtk.get(), H.data(), azel, pair, obs, azel[7], 5, 4), 1000.0);
    EXPECT_EQ(compute_pdop(rtk.get(), H.data(), azel, pair, obs, 0.1, 5, 0), 1000.0);
    rtk->opt.refdop = 2;
    EXPECT_EQ(compute_pdop(rtk.get(), H.data(), azel, pair, obs, 0.1, 5, 4), 0.0);
}

TEST_F(PppRtk, ReinitialisesOneSatellitesBias) {
    proc_options_t opt = engine_default_options(PMODE_PPP_RTK);
    opt.frequency = 1;
    opt.arlockcnt = 4;
    RtkPtr rtk = make_rtk(opt);
    obs_record_t obs[2] = {observation(3, 2e7, 6.0), observation(8, 2.1e7, 9.0)};
    rtk->x[bias_index(&opt, 3, 0)] = 6.0 - 1.0;  // set, 1 cycle off: offset one wavelength
    rtk->x[bias_index(&opt, 8, 0)] = 1.0;        // set, will be overwritten
    reinit_phase_bias(rtk.get(), nav_.get(), obs, 2, 0, 8);
    // Offset = mean(β - xλ) over both = (λ + (9 - 1)λ) / 2.
    EXPECT_NEAR(rtk->bias_offset, 4.5 * kLam[0], 1e-6);
    EXPECT_NEAR(rtk->x[bias_index(&opt, 8, 0)], 9.0 - 4.5, 1e-6);
    EXPECT_EQ(rtk->sat_status[7].amb_reset[0], 1);
    EXPECT_EQ(rtk->sat_status[7].lock[0], -4);
    EXPECT_EQ(rtk->sat_status[2].amb_reset[0], 0);
}

TEST_F(PppRtk, SatelliteTextsAndFormatting) {
    char text[16] = "";
    append_sat_text(text, sizeof text, 5, ",");
    append_sat_text(text, sizeof text, 40, ",");
    append_sat_text(text, sizeof text, 69, "");
    append_sat_text(text, sizeof text, 0, ",");
    EXPECT_STREQ(text, "G05,E08,J01");
    append_sat_text(text, sizeof text, 70, ",,");  // cut at the end of the buffer
    EXPECT_EQ(std::strlen(text), sizeof text - 1);
    char buf[8];
    EXPECT_EQ(ppprtk_format(buf, sizeof buf, "%s-%d", "abcdef", 42), 9);
    EXPECT_STREQ(buf, "abcdef-");
}

}  // namespace
}  // namespace korvane::clas
