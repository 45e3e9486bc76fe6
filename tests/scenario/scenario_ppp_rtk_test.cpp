// The PPP-RTK filter end to end on a generated scenario: the scenario's L6 stream fed to the
// correction host, every rover epoch run through rtkpos as the host does in PPP-RTK mode, and the
// static noise-free rover expected to fix within a few epochs at the true position.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clas/src/cssr_grid.h"
#include "clas/src/engine_state.h"
#include "clas/src/ephemeris.h"
#include "clas/src/frames.h"
#include "clas/src/geometry.h"
#include "clas/src/gnss_time.h"
#include "clas/src/numbering.h"
#include "clas/src/options.h"
#include "clas/src/pntpos.h"
#include "clas/src/ppp_rtk.h"
#include "clas/src/rtkpos.h"
#include "clas/src/trace.h"
#include "tests/scenario/l6_host.h"
#include "tests/scenario/scenario_generator.h"

namespace korvane::scenario {
namespace {

using namespace korvane::clas;

constexpr double kDeg = 3.14159265358979323846 / 180.0;

class PppRtkScenario : public ::testing::Test {
  protected:
    void SetUp() override { engine_state_reset(); }
    void TearDown() override {
        if (rtk_) rtkfreeppprtk(rtk_.get());
        engine_state_reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    void load(const ScenarioConfig& c) {
        scenario_ = std::make_unique<Scenario>(generate_scenario(c));
        const Scenario& s = *scenario_;
        dir_ = std::filesystem::temp_directory_path() / ("korvane_ppprtk_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ASSERT_EQ(write_scenario_files(s, dir_.string(), "sc"), "");
        ASSERT_EQ(read_grid_def((dir_ / "sc_grid.txt").c_str()), 0);
        int week = 0;
        time_to_gps_week(s.config.start, &week);
        host_ = std::make_unique<L6Host>(week, s.config.start);
        eph_ = s.ephemerides;
        nav_data_t& nav = host_->nav();
        nav.eph = eph_.data();
        nav.n = nav.nmax = static_cast<int>(eph_.size());
        for (int sat = 1; sat <= SAT_COUNT; sat++)
            for (int f = 0; f < FREQ_SLOTS; f++) nav.lam[sat - 1][f] = wavelength_of_freq(sat, f);
    }

    void init(const std::function<void(proc_options_t&)>& tune = nullptr) {
        resetsysopts();
        proc_options_t opt;
        getsysopts(&opt, nullptr, nullptr);
        opt.posmode = PMODE_PPP_RTK;
        opt.frequency = 2;
        opt.navsys = SYS_GPS | SYS_GAL | SYS_QZS;
        opt.elmask = 15.0 * kDeg;
        opt.sateph = EPHOPT_SSRAPC;
        opt.posopt[7] = 1;
        opt.armode = 3;
        opt.maxage = 30.0;
        if (tune) tune(opt);
        rtk_ = std::make_unique<rtk_state_t>();
        rtkinitppprtk(rtk_.get(), &opt);
    }

    // Feeds the stream up to epoch k, synthesises the base there and runs rtkpos.
    int step(size_t k) {
        const Scenario& s = *scenario_;
        const Epoch& e = s.epochs[k];
        while (fed_ < s.subframes.size() && time_diff_seconds(s.subframes[fed_].time, e.time) <= 0.0) {
            const size_t end = fed_ + 1 < s.subframes.size() ? s.subframes[fed_ + 1].offset : s.l6.size();
            host_->feed(0, std::vector<uint8_t>(s.l6.begin() + static_cast<long>(s.subframes[fed_].offset),
                                                s.l6.begin() + static_cast<long>(end)));
            ++fed_;
        }
        host_->rover_epoch(e.time);
        std::vector<obs_record_t> obs = e.rover.obs;
        rtkpos(rtk_.get(), obs.data(), static_cast<int>(obs.size()), &host_->nav());
        return static_cast<int>(obs.size());
    }

    double error_3d(size_t k) const {
        const double* t = scenario_->epochs[k].rover.position;
        double d2 = 0.0;
        for (int i = 0; i < 3; i++) d2 += (rtk_->sol.rr[i] - t[i]) * (rtk_->sol.rr[i] - t[i]);
        return std::sqrt(d2);
    }

    std::unique_ptr<Scenario> scenario_;
    std::filesystem::path dir_;
    std::unique_ptr<L6Host> host_;
    std::vector<broadcast_eph_t> eph_;
    std::unique_ptr<rtk_state_t> rtk_;
    size_t fed_ = 0;
};

ScenarioConfig noise_free(double duration) {
    ScenarioConfig c;
    c.start = gps_week_to_time(2400, 302400.0 + 7190.0 + 3.0);
    c.duration = duration;
    c.hold_corrections = true;
    c.noise = false;
    c.multipath = false;
    c.slips_per_hour = 0.0;
    c.solid_tide = false;  // the synthesis models no tide at the reference position
    // The synthesis places the satellites at the epoch's time tag, as a receiver with a perfect
    // clock would see them.
    c.clock_offset = 0.0;
    c.clock_drift = 0.0;
    c.clock_jumps = false;
    return c;
}

TEST_F(PppRtkScenario, StaticNoiseFreeFixes) {
    load(noise_free(60.0));
    init();
    int first_fix = -1, fixed = 0;
    double worst = 0.0;
    for (size_t k = 0; k < scenario_->epochs.size(); k++) {
        step(k);
        if (rtk_->sol.stat != SOLQ_FIX) continue;
        if (first_fix < 0) first_fix = static_cast<int>(k);
        fixed++;
        worst = std::max(worst, error_3d(k));
    }
    std::printf("first fix %d, fixed %d, worst 3D %.4f m, last stat %d err %.3f\n", first_fix, fixed, worst,
                rtk_->sol.stat, error_3d(scenario_->epochs.size() - 1));
    ASSERT_GE(first_fix, 0);
    EXPECT_LE(first_fix, 10);
    EXPECT_GE(fixed, static_cast<int>(scenario_->epochs.size()) - 15);
    EXPECT_LT(worst, 0.02);
}

}  // namespace
}  // namespace korvane::scenario
