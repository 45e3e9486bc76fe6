// The set-up the PPP-RTK scenario tests share: a generated scenario written to files, its L6
// stream fed to the correction host up to each rover epoch, and the rover epoch run through
// rtkpos as the host does in PPP-RTK mode, with the engine trace captured to a file of the test's
// own when asked.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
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

class PppRtkScenario : public ::testing::Test {
  protected:
    static constexpr double kDeg = 3.14159265358979323846 / 180.0;

    void SetUp() override { clas::engine_state_reset(); }
    void TearDown() override {
        clas::trace_close();
        if (rtk_) clas::rtkfreeppprtk(rtk_.get());
        clas::engine_state_reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // A static rover without noise, multipath, slips or clock errors, from a fixed start.
    static ScenarioConfig noise_free(double duration) {
        ScenarioConfig c;
        c.start = clas::gps_week_to_time(2400, 302400.0 + 7190.0 + 3.0);
        c.duration = duration;
        c.hold_corrections = true;
        c.noise = false;
        c.multipath = false;
        c.slips_per_hour = 0.0;
        c.solid_tide = false;  // the synthesis models no tide at the reference position
        // The synthesis places the satellites at the epoch's time tag, as a receiver with a
        // perfect clock would see them.
        c.clock_offset = 0.0;
        c.clock_drift = 0.0;
        c.clock_jumps = false;
        return c;
    }

    void load(const ScenarioConfig& c) {
        scenario_ = std::make_unique<Scenario>(generate_scenario(c));
        const Scenario& s = *scenario_;
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir_ = std::filesystem::temp_directory_path() /
               ("korvane_ppprtk_" + std::to_string(::getpid()) + "_" + name);
        std::filesystem::create_directories(dir_);
        ASSERT_EQ(write_scenario_files(s, dir_.string(), "sc"), "");
        ASSERT_EQ(clas::read_grid_def((dir_ / "sc_grid.txt").c_str()), 0);
        int week = 0;
        clas::time_to_gps_week(s.config.start, &week);
        host_ = std::make_unique<L6Host>(week, s.config.start);
        eph_ = s.ephemerides;
        clas::nav_data_t& nav = host_->nav();
        nav.eph = eph_.data();
        nav.n = nav.nmax = static_cast<int>(eph_.size());
        for (int sat = 1; sat <= clas::SAT_COUNT; sat++)
            for (int f = 0; f < clas::FREQ_SLOTS; f++) nav.lam[sat - 1][f] = clas::wavelength_of_freq(sat, f);
    }

    void init(const std::function<void(clas::proc_options_t&)>& tune = nullptr) {
        clas::resetsysopts();
        clas::proc_options_t opt;
        clas::getsysopts(&opt, nullptr, nullptr);
        opt.posmode = clas::PMODE_PPP_RTK;
        opt.frequency = 2;
        opt.navsys = clas::SYS_GPS | clas::SYS_GAL | clas::SYS_QZS;
        opt.elmask = 15.0 * kDeg;
        opt.sateph = clas::EPHOPT_SSRAPC;
        opt.posopt[7] = 1;
        opt.armode = 3;
        opt.maxage = 30.0;
        if (tune) tune(opt);
        if (rtk_) clas::rtkfreeppprtk(rtk_.get());
        rtk_ = std::make_unique<clas::rtk_state_t>();
        clas::rtkinitppprtk(rtk_.get(), &opt);
    }

    // Feeds the stream up to the epoch's time (subframes from switch_at on from the second
    // facility's stream) and runs the host's correction steps.
    void feed_to(clas::gnss_time_t t) {
        const Scenario& s = *scenario_;
        while (fed_ < s.subframes.size() && clas::time_diff_seconds(s.subframes[fed_].time, t) <= 0.0) {
            const bool second = switch_at_ >= 0.0 &&
                                clas::time_diff_seconds(s.subframes[fed_].time, s.config.start) >= switch_at_;
            const std::vector<uint8_t>& l6 = second ? s.l6_second : s.l6;
            const size_t end = fed_ + 1 < s.subframes.size() ? s.subframes[fed_ + 1].offset : l6.size();
            host_->feed(0, std::vector<uint8_t>(l6.begin() + static_cast<long>(s.subframes[fed_].offset),
                                                l6.begin() + static_cast<long>(end)));
            ++fed_;
        }
        host_->rover_epoch(t);
    }

    // Runs rtkpos on observations of epoch k (the scenario's own unless given).
    void step(size_t k, std::vector<clas::obs_record_t> obs = {}) {
        const Epoch& e = scenario_->epochs[k];
        if (obs.empty()) obs = e.rover.obs;
        feed_to(e.time);
        clas::rtkpos(rtk_.get(), obs.data(), static_cast<int>(obs.size()), &host_->nav());
    }

    // Runs epochs from..to-1; the index of the first fixed one, -1 when none.
    int run(size_t from, size_t to) {
        int first = -1;
        for (size_t k = from; k < to && k < scenario_->epochs.size(); k++) {
            step(k);
            if (first < 0 && rtk_->sol.stat == clas::SOLQ_FIX) first = static_cast<int>(k);
        }
        return first;
    }

    double error_3d(size_t k) const {
        const double* t = scenario_->epochs[k].rover.position;
        double d2 = 0.0;
        for (int i = 0; i < 3; i++) d2 += (rtk_->sol.rr[i] - t[i]) * (rtk_->sol.rr[i] - t[i]);
        return std::sqrt(d2);
    }

    // The engine trace from now on, at the given level, into the test's directory.
    void trace_on(int level) {
        trace_path_ = dir_ / "rtk.trace";
        clas::trace_open(trace_path_.c_str());
        clas::trace_level_set(level);
    }
    // What the trace holds so far (the trace is closed, and opened afresh by trace_on).
    std::string trace_text() {
        clas::trace_close();
        std::ifstream in(trace_path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) n++;
        return n;
    }

    clas::PppRtkEpochState& epoch_state() { return clas::engine_state().positioning.ppprtk_epoch; }

    std::unique_ptr<Scenario> scenario_;
    std::filesystem::path dir_, trace_path_;
    std::unique_ptr<L6Host> host_;
    std::vector<clas::broadcast_eph_t> eph_;
    std::unique_ptr<clas::rtk_state_t> rtk_;
    size_t fed_ = 0;
    double switch_at_ = -1.0;  // s after the start: the second facility's stream from then on
};

}  // namespace korvane::scenario
