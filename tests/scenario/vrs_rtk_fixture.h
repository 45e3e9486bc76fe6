// The VRS-RTK filter on a generated scenario, as the host runs it: base observations synthesised
// from the scenario's L6 stream at a virtual reference station a few kilometres from the rover,
// appended after the rover's, and every epoch run through rtkpos.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/cssr/cssr_grid.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/rtkpos.h"
#include "clas/models/ephemeris.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "clas/ppprtk/ppp_rtk.h"
#include "clas/ppprtk/vrs_base_obs.h"
#include "clas/ppprtk/vrs_rtk.h"
#include "tests/scenario/l6_host.h"
#include "tests/scenario/scenario_generator.h"
#include "tests/scenario/scenario_l6_setup.h"

namespace korvane::scenario::vrs_rtk_fixture {

using namespace korvane::clas;

inline constexpr double kDeg = 3.14159265358979323846 / 180.0;

class VrsRtkScenario : public ::testing::Test {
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
        dir_ = std::filesystem::temp_directory_path() / ("korvane_vrsrtk_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ASSERT_EQ(write_scenario_files(s, dir_.string(), "sc"), "");
        ASSERT_EQ(read_grid_def((dir_ / "sc_grid.txt").c_str()), 0);
        int week = 0;
        time_to_gps_week(s.config.start, &week);
        host_ = std::make_unique<L6Host>(week, s.config.start);
        eph_ = s.ephemerides;
        use_ephemerides(*host_, eph_);
    }

    void init(double north_km, const std::function<void(proc_options_t&)>& tune = nullptr) {
        resetsysopts();
        proc_options_t opt;
        getsysopts(&opt, nullptr, nullptr);
        opt.posmode = PMODE_VRS_RTK;
        opt.frequency = 2;
        opt.navsys = SYS_GPS | SYS_GAL | SYS_QZS;
        opt.elmask = 15.0 * kDeg;
        opt.sateph = EPHOPT_SSRAPC;
        set_switch(&opt, "pos1-posopt8", 1);
        opt.ionoopt = IONOOPT_OFF;
        opt.tropopt = TROPOPT_OFF;
        opt.armode = 3;
        opt.maxage = 30.0;
        const auto& r = scenario_->config.rover;
        const double base[3] = {r[0] + north_km * 1000.0 / 6371000.0, r[1], r[2]};
        geodetic_to_ecef(base, opt.rb);
        if (tune) tune(opt);
        rtk_ = std::make_unique<rtk_state_t>();
        rtkinitppprtk(rtk_.get(), &opt);
    }

    // Starts over on a new scenario and filter.
    void restart(const ScenarioConfig& c, double north_km, const std::function<void(proc_options_t&)>& tune) {
        if (rtk_) rtkfreeppprtk(rtk_.get());
        rtk_.reset();
        engine_state_reset();
        fed_ = 0;
        mutate_ = nullptr;
        edit_ = nullptr;
        load(c);
        init(north_km, tune);
    }

    // Feeds the stream up to epoch k, synthesises the base there and runs rtkpos.
    int step(size_t k) {
        const Scenario& s = *scenario_;
        const Epoch& e = s.epochs[k];
        fed_ = feed_l6_until(*host_, s, fed_, e.time);
        host_->rover_epoch(e.time);
        std::vector<obs_record_t> obs = e.rover.obs;
        std::vector<obs_record_t> base(VRS_MAX_OBS);
        double rb[3] = {};
        const int nb = gen_vrs_base_obs(obs.data(), static_cast<int>(obs.size()), &host_->nav(), rtk_.get(),
                                        base.data(), rb, nullptr, nullptr);
        for (int i = 0; i < nb; i++) obs.push_back(base[i]);
        if (mutate_) mutate_(k, obs.data() + e.rover.obs.size(), nb);
        // Repeats the base observations until the epoch carries at least pad_base_ of them.
        for (size_t i = 0; nb > 0 && obs.size() - e.rover.obs.size() < pad_base_; i++)
            obs.push_back(obs[e.rover.obs.size() + i % static_cast<size_t>(nb)]);
        if (edit_) edit_(k, obs, e.rover.obs.size(), nb);
        rtkpos(rtk_.get(), obs.data(), static_cast<int>(obs.size()), &host_->nav());
        return nb;
    }

    double error_3d(size_t k) const {
        const double* t = scenario_->epochs[k].rover.position;
        double d2 = 0.0;
        for (int i = 0; i < 3; i++) d2 += (rtk_->sol.rr[i] - t[i]) * (rtk_->sol.rr[i] - t[i]);
        return std::sqrt(d2);
    }

    // Horizontal and vertical error of the solution at epoch k, in the truth's local frame.
    void error_hv(size_t k, double* h, double* v) const {
        const double* t = scenario_->epochs[k].rover.position;
        double pos[3], d[3], e[3];
        ecef_to_geodetic(t, pos);
        for (int i = 0; i < 3; i++) d[i] = rtk_->sol.rr[i] - t[i];
        ecef_to_local(pos, d, e);
        *h = std::hypot(e[0], e[1]);
        *v = std::fabs(e[2]);
    }

    std::unique_ptr<Scenario> scenario_;
    std::filesystem::path dir_;
    std::unique_ptr<L6Host> host_;
    std::vector<broadcast_eph_t> eph_;
    std::unique_ptr<rtk_state_t> rtk_;
    size_t fed_ = 0;
    std::function<void(size_t k, obs_record_t* base, int nb)> mutate_;
    // Edits the whole epoch (nu rover observations, then nb synthesised ones) before rtkpos.
    std::function<void(size_t k, std::vector<obs_record_t>& obs, size_t nu, int nb)> edit_;
    size_t pad_base_ = 0;
};

inline ScenarioConfig noise_free(double duration) {
    ScenarioConfig c = held_corrections_config(duration);
    c.solid_tide = false;  // the filter models no tide unless a case asks for it
    // A steered receiver clock; a free-running one is a case of its own.
    c.clock_offset = 0.0;
    c.clock_drift = 0.0;
    return c;
}

// Noise and multipath as a receiver sees them, corrections held so the synthesis itself is exact.
inline ScenarioConfig noisy(double duration) {
    ScenarioConfig c = noise_free(duration);
    c.noise = true;
    c.multipath = true;
    return c;
}

inline double percentile95(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(std::ceil(0.95 * static_cast<double>(v.size()))) - 1];
}

}  // namespace korvane::scenario::vrs_rtk_fixture
