// Virtual reference station observations from the scenario's L6 stream: the synthesised base at the
// reference position must equal what a noise-free simulated receiver there observed, apart from
// the receiver's own clock (common to every signal) and whole cycles per satellite.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/cssr/cssr_grid.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/models/ephemeris.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "clas/ppprtk/vrs_base_obs.h"
#include "tests/scenario/l6_host.h"
#include "tests/scenario/scenario_generator.h"
#include "tests/scenario/scenario_l6_setup.h"

namespace korvane::scenario {
namespace {

using namespace korvane::clas;

// One noise-free scenario with a simulated receiver at the reference position, decoded up to
// some epoch by the host's correction channel, with the broadcast ephemerides and wavelengths in
// the navigation data.
class VrsSynthesis : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ScenarioConfig c = held_corrections_config(80.0);
        c.solid_tide = false;  // the synthesis models no tide at the reference position
        // The synthesis places the satellites at the epoch's time tag, as a receiver with a
        // perfect clock would see them; a receiver clock offset would move each satellite by its
        // range rate times the offset.
        c.clock_offset = 0.0;
        c.clock_drift = 0.0;
        // The satellites are placed at the rover's transmission times, so the simulated receiver
        // stands where the rover does (a static rover).
        c.base = true;
        c.base_position = c.rover;
        scenario_ = new Scenario(generate_scenario(c));
    }
    static void TearDownTestSuite() {
        delete scenario_;
        scenario_ = nullptr;
    }

    void SetUp() override {
        engine_state_reset();
        const Scenario& s = *scenario_;
        ASSERT_EQ(write_scenario_dir(s, "vrs", &dir_), "");
        host_ = make_l6_host(s, &eph_);

        rtk_ = std::make_unique<rtk_state_t>();
        rtk_->opt = scenario_options(PMODE_VRS_RTK);
        proc_options_t& opt = rtk_->opt;
        opt.sateph = EPHOPT_SSRAPC;           // as the clas profiles have it
        set_switch(&opt, "pos1-posopt8", 1);  // the scenario's ranges carry the Shapiro delay
        geodetic_to_ecef(s.config.base_position.data(), opt.rb);
    }
    void TearDown() override {
        engine_state_reset();
        std::filesystem::remove_all(dir_);
    }

    bool read_grid() { return read_grid_def((dir_ / "sc_grid.txt").c_str()) == 0; }

    // Feeds the stream up to epoch k and runs the host's correction steps of that epoch.
    void advance(size_t k) {
        const Epoch& e = scenario_->epochs[k];
        feed_until(*host_, *scenario_, e.time, &fed_);
        host_->rover_epoch(e.time);
    }

    int synthesise(size_t k, bool rtcm = false) {
        const std::vector<obs_record_t>& obs = scenario_->epochs[k].rover.obs;
        base_.assign(VRS_MAX_OBS, obs_record_t{});
        rtcm_.assign(VRS_MAX_OBS, obs_record_t{});
        nrtcm_ = -1;
        return gen_vrs_base_obs(obs.data(), static_cast<int>(obs.size()), &host_->nav(), rtk_.get(),
                                base_.data(), rb_, rtcm ? rtcm_.data() : nullptr, rtcm ? &nrtcm_ : nullptr);
    }

    static const obs_record_t* find(const std::vector<obs_record_t>& list, int sat) {
        for (const auto& o : list)
            if (o.sat == sat) return &o;
        return nullptr;
    }

    static Scenario* scenario_;
    std::filesystem::path dir_;
    std::unique_ptr<L6Host> host_;
    std::vector<broadcast_eph_t> eph_;
    std::unique_ptr<rtk_state_t> rtk_;
    std::vector<obs_record_t> base_, rtcm_;
    int nrtcm_ = -1;
    double rb_[3] = {};
    size_t fed_ = 0;
};
Scenario* VrsSynthesis::scenario_ = nullptr;

// An epoch after the first full cycle of orbit, biases and atmosphere.
constexpr size_t kEpoch = 45;

TEST_F(VrsSynthesis, BaseObservationsMatchASimulatedReceiverAtTheReferencePosition) {
    ASSERT_TRUE(read_grid());
    advance(kEpoch);
    const int nb = synthesise(kEpoch);
    ASSERT_GT(nb, 8);
    EXPECT_EQ(rb_[0], rtk_->opt.rb[0]);
    const ReceiverEpoch& sim = scenario_->epochs[kEpoch].base;

    double ref_code = 0.0, ref_phase[FREQ_SLOTS] = {};
    bool have_code = false, have_phase[FREQ_SLOTS] = {};
    int compared = 0, galileo = 0;
    double worst_code = 0.0, worst_cycles = 0.0;
    for (int i = 0; i < nb; i++) {
        const obs_record_t& b = base_[i];
        EXPECT_EQ(b.rcv, 2);
        EXPECT_EQ(b.facility, host_->nav().facility[0]);
        if (sat_system_of(b.sat, nullptr) == SYS_GAL) {
            ++galileo;
            EXPECT_EQ(b.P[1], 0.0);
            EXPECT_EQ(b.L[1], 0.0);
            EXPECT_EQ(b.code[1], 0);
        }
        const obs_record_t* s = find(sim.obs, b.sat);
        if (!s) continue;
        for (int f = 0; f < FREQ_SLOTS; f++) {
            if (b.P[f] == 0.0 || s->P[f] == 0.0) continue;
            EXPECT_EQ(b.LLI[f], 0);
            const double lam = wavelength_of_freq(b.sat, f);
            // The synthesis has no receiver clock: the same offset on every signal.
            const double dP = b.P[f] - s->P[f];
            const double dL = (b.L[f] - s->L[f]) * lam;
            if (!have_code) ref_code = dP, have_code = true;
            worst_code = std::max(worst_code, std::fabs(dP - ref_code));
            if (!have_phase[f]) ref_phase[f] = dL, have_phase[f] = true;
            const double cycles = (dL - ref_phase[f]) / lam;
            worst_cycles = std::max(worst_cycles, std::fabs(cycles - std::round(cycles)));
            ++compared;
        }
    }
    EXPECT_GT(compared, 2 * nb - 4);
    EXPECT_GT(galileo, 0);
    // Code: half the code-bias resolution plus STEC, troposphere and orbit quantisation.
    EXPECT_LT(worst_code, 0.03) << worst_code;
    // Phase: the same terms without the code bias, in cycles of the slot.
    EXPECT_LT(worst_cycles, 0.05) << worst_cycles;
    std::printf("compared %d signals: code spread %.4f m, phase off whole cycles %.4f cycles\n", compared,
                worst_code, worst_cycles);
}

TEST_F(VrsSynthesis, TwoFrequenciesClearTheThirdSlot) {
    ASSERT_TRUE(read_grid());
    advance(kEpoch);
    rtk_->opt.frequency = 2;
    const int nb = synthesise(kEpoch);
    ASSERT_GT(nb, 0);
    for (int i = 0; i < nb; i++) {
        EXPECT_EQ(base_[i].P[2], 0.0);
        EXPECT_EQ(base_[i].L[2], 0.0);
        EXPECT_EQ(base_[i].LLI[2], 0);
        EXPECT_EQ(base_[i].code[2], 0);
    }
}

TEST_F(VrsSynthesis, PhaseBiasJumpsOfAHundredCyclesAreTakenOut) {
    ASSERT_TRUE(read_grid());
    advance(kEpoch);
    trace_open("");
    trace_level_set(2);
    ASSERT_GT(synthesise(kEpoch), 0);
    const obs_record_t first = base_[0];
    const int sat = first.sat;
    const double lam = wavelength_of_freq(sat, 0);
    VrsSynthesisState& st = engine_state().cssr.vrs;
    const double a = st.vrs_prev_phase_corr[0][sat - 1];
    ASSERT_NE(a, 0.0);

    // The same corrections again, as if the bias had moved by `cycles` since a different
    // phase-bias time: the correction now stands that far above the stored one.
    auto again = [&](double cycles) {
        double prev = a - cycles * lam;
        while (a - prev < cycles * lam) prev = std::nextafter(prev, -1e300);
        st.vrs_prev_phase_corr[0][sat - 1] = prev;
        st.vrs_pbias_time[sat - 1].time -= 30;
        ::testing::internal::CaptureStderr();
        EXPECT_GT(synthesise(kEpoch), 0);
        return ::testing::internal::GetCapturedStderr();
    };
    std::string err = again(105.0);
    EXPECT_EQ(st.pbias_ofst[0][sat - 1], 0.0);
    EXPECT_EQ(err.find("pbias_ofst"), std::string::npos);
    err = again(95.0);
    EXPECT_EQ(st.pbias_ofst[0][sat - 1], -100.0);
    EXPECT_NE(err.find("pbias_ofst: +100cyc slip sat="), std::string::npos) << err;
    EXPECT_NEAR(base_[0].L[0], first.L[0] - 100.0, 1e-6);
    err = again(-95.0);
    EXPECT_EQ(st.pbias_ofst[0][sat - 1], 0.0);
    EXPECT_NE(err.find("pbias_ofst: -100cyc slip"), std::string::npos) << err;

    // A filter-reset epoch: loss of lock everywhere, no offset, and the next starts from 0.
    again(95.0);
    ASSERT_EQ(st.pbias_ofst[0][sat - 1], -100.0);
    host_->nav().filter_reset = 1;
    const int nb = synthesise(kEpoch);
    for (int i = 0; i < nb; i++) {
        for (int f = 0; f < 3; f++) {
            if (base_[i].L[f] != 0.0) {
                EXPECT_EQ(base_[i].LLI[f], 1);
            }
        }
    }
    EXPECT_EQ(st.pbias_ofst[0][sat - 1], 0.0);
    EXPECT_NEAR(base_[0].L[0], first.L[0], 1e-6);
    host_->nav().filter_reset = 0;
    synthesise(kEpoch);
    EXPECT_EQ(base_[0].LLI[0], 0);
    EXPECT_NEAR(base_[0].L[0], first.L[0], 1e-6);
    trace_close();
}

TEST_F(VrsSynthesis, BroadcastSetOnlyWithBothOutputsAndOnlyTheFirst1024Observations) {
    ASSERT_TRUE(read_grid());
    advance(kEpoch);
    const int nb = synthesise(kEpoch, true);
    ASSERT_GT(nb, 0);
    EXPECT_EQ(nrtcm_, nb);  // every satellite has a broadcast position here
    for (int i = 0; i < nrtcm_; i++) {
        EXPECT_EQ(rtcm_[i].sat, base_[i].sat);
        EXPECT_EQ(rtcm_[i].rcv, 2);
        // Same corrections on the broadcast orbit: within the orbit and clock errors.
        EXPECT_NEAR(rtcm_[i].P[0], base_[i].P[0], 30.0);
    }
    // Only one of the two outputs: no set, and the count stays 0.
    const std::vector<obs_record_t>& obs = scenario_->epochs[kEpoch].rover.obs;
    int count = -1;
    EXPECT_EQ(gen_vrs_base_obs(obs.data(), static_cast<int>(obs.size()), &host_->nav(), rtk_.get(),
                               base_.data(), nullptr, nullptr, &count),
              nb);
    EXPECT_EQ(count, 0);

    // 1100 observations: the first 1024 only, and nothing written past the room of 1024.
    std::vector<obs_record_t> many;
    while (many.size() < 1100) many.insert(many.end(), obs.begin(), obs.end());
    many.resize(1100);
    std::vector<obs_record_t> room(VRS_MAX_OBS + 1);
    room[VRS_MAX_OBS].sat = 99;
    const int n1024 = gen_vrs_base_obs(many.data(), VRS_MAX_OBS, &host_->nav(), rtk_.get(), room.data(),
                                       nullptr, nullptr, nullptr);
    const int n = gen_vrs_base_obs(many.data(), 1100, &host_->nav(), rtk_.get(), room.data(), nullptr,
                                   nullptr, nullptr);
    EXPECT_EQ(n, n1024);
    EXPECT_GT(n, nb * static_cast<int>(VRS_MAX_OBS / obs.size()) - 1);
    EXPECT_EQ(room[VRS_MAX_OBS].sat, 99);
}

TEST_F(VrsSynthesis, SetUpFailuresReturnNothingWithTheirReason) {
    trace_open("");
    trace_level_set(2);
    auto run = [&](size_t k) {
        ::testing::internal::CaptureStderr();
        const int nb = synthesise(k);
        return std::make_pair(nb, ::testing::internal::GetCapturedStderr());
    };
    const double rb[3] = {rtk_->opt.rb[0], rtk_->opt.rb[1], rtk_->opt.rb[2]};
    rtk_->opt.rb[0] = rtk_->opt.rb[1] = rtk_->opt.rb[2] = 0.0;
    auto [nb, err] = run(0);
    EXPECT_EQ(nb, 0);
    EXPECT_NE(err.find("gen_vrs_base_obs: reference position not set (rb=0)"), std::string::npos) << err;
    for (int i = 0; i < 3; i++) rtk_->opt.rb[i] = rb[i];

    std::tie(nb, err) = run(0);  // no grid definition read
    EXPECT_EQ(nb, 0);
    EXPECT_NE(err.find("gen_vrs_base_obs: grid index not found at rb"), std::string::npos) << err;

    ASSERT_TRUE(read_grid());
    advance(kEpoch);
    std::vector<obs_record_t> late = scenario_->epochs[kEpoch].rover.obs;
    for (auto& o : late) o.time.time += 3600;  // corrections an hour old
    ::testing::internal::CaptureStderr();
    nb = gen_vrs_base_obs(late.data(), static_cast<int>(late.size()), &host_->nav(), rtk_.get(), base_.data(),
                          nullptr, nullptr, nullptr);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(nb, 0);
    EXPECT_NE(err.find("gen_vrs_base_obs: CLAS not ready for VRS generation"), std::string::npos) << err;
    trace_close();
}

}  // namespace
}  // namespace korvane::scenario
