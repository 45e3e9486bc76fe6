// A generated scenario run through the PPP-RTK filter as the engine host runs it: the scenario's
// L6 stream (and the second facility's, for two channels) fed to the correction host up to each
// rover epoch, the host's correction steps, then rtkpos in PPP-RTK mode on the rover epoch.
// Shared by the scenario tests and the benchmarks.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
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
#include "tests/scenario/l6_host.h"
#include "tests/scenario/scenario_generator.h"

namespace korvane::scenario {

class PppRtkRun {
  public:
    PppRtkRun() { clas::engine_state_reset(); }
    ~PppRtkRun() { clear(); }
    PppRtkRun(const PppRtkRun&) = delete;
    PppRtkRun& operator=(const PppRtkRun&) = delete;

    // Generates the scenario, writes and reads its grid definition and sets the correction host
    // up with its broadcast records. Returns an empty text on success, else what failed.
    std::string load(const ScenarioConfig& c) {
        clear();
        clas::engine_state_reset();
        scenario_ = std::make_unique<Scenario>(generate_scenario(c));
        model_ = std::make_unique<ScenarioModel>(c);
        const Scenario& s = *scenario_;
        dir_ = std::filesystem::temp_directory_path() / ("korvane_ppprtk_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        if (std::string err = write_scenario_files(s, dir_.string(), "sc"); !err.empty()) return err;
        if (clas::read_grid_def((dir_ / "sc_grid.txt").c_str()) != 0) return "grid definition";
        int week = 0;
        clas::time_to_gps_week(s.config.start, &week);
        host_ = std::make_unique<L6Host>(week, s.config.start);
        eph_ = s.ephemerides;
        clas::nav_data_t& nav = host_->nav();
        nav.eph = eph_.data();
        nav.n = nav.nmax = static_cast<int>(eph_.size());
        for (int sat = 1; sat <= clas::SAT_COUNT; sat++)
            for (int f = 0; f < clas::FREQ_SLOTS; f++) nav.lam[sat - 1][f] = clas::wavelength_of_freq(sat, f);
        fed_ = 0;
        return "";
    }

    // Lays the filter out with the scenario tests' clas profile: two frequencies, GPS, Galileo
    // and QZSS, 15 degree mask, SSR orbits and clocks, fix-and-hold; a profile file, when given,
    // is read over the defaults first; tune changes the result further.
    void init(const std::function<void(clas::proc_options_t&)>& tune = nullptr,
              const char* profile = nullptr) {
        if (rtk_) clas::rtkfreeppprtk(rtk_.get());
        clas::resetsysopts();
        if (profile) clas::loadopts(profile, clas::sysopts);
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
        rtk_ = std::make_unique<clas::rtk_state_t>();
        clas::rtkinitppprtk(rtk_.get(), &opt);
    }

    // Feeds the stream (both facilities when the scenario has a second) up to epoch k, runs the
    // host's correction steps there and rtkpos on the rover epoch. Returns the observation count.
    int step(size_t k) {
        prepare(k);
        return position();
    }
    // The host's part of step: the stream up to epoch k and the correction steps there.
    void prepare(size_t k) {
        const Scenario& s = *scenario_;
        const Epoch& e = s.epochs[k];
        while (fed_ < s.subframes.size() && clas::time_diff_seconds(s.subframes[fed_].time, e.time) <= 0.0) {
            const size_t begin = s.subframes[fed_].offset;
            const size_t end = fed_ + 1 < s.subframes.size() ? s.subframes[fed_ + 1].offset : s.l6.size();
            host_->feed(0, slice(s.l6, begin, end));
            if (!s.l6_second.empty()) {
                const size_t end2 = fed_ + 1 < s.subframes.size() ? end : s.l6_second.size();
                host_->feed(1, slice(s.l6_second, begin, end2));
            }
            ++fed_;
        }
        host_->rover_epoch(e.time);
        obs_ = e.rover.obs;
    }
    // The filter's part of step: rtkpos on the prepared epoch.
    int position() {
        clas::rtkpos(rtk_.get(), obs_.data(), static_cast<int>(obs_.size()), &host_->nav());
        return static_cast<int>(obs_.size());
    }

    double error_3d(size_t k) const {
        const double* t = scenario_->epochs[k].rover.position;
        double d2 = 0.0;
        for (int i = 0; i < 3; i++) d2 += (rtk_->sol.rr[i] - t[i]) * (rtk_->sol.rr[i] - t[i]);
        return std::sqrt(d2);
    }

    // East, north and up error of the solution at epoch k against the site's mark, in its local
    // frame: the true position with the solid tide taken out, which is what the filter estimates
    // when it models the tide (the truth itself when the scenario has no tide).
    void error_enu(size_t k, double* enu) const {
        const ReceiverEpoch& r = scenario_->epochs[k].rover;
        double mark[3], tide[3], pos[3], d[3];
        model_->tide_displacement(clas::time_add_seconds(scenario_->epochs[k].time, -r.clock), r.position,
                                  tide);
        for (int i = 0; i < 3; i++) mark[i] = r.position[i] - tide[i];
        clas::ecef_to_geodetic(mark, pos);
        for (int i = 0; i < 3; i++) d[i] = rtk_->sol.rr[i] - mark[i];
        clas::ecef_to_local(pos, d, enu);
    }

    const Scenario& scenario() const { return *scenario_; }
    clas::rtk_state_t& rtk() { return *rtk_; }
    L6Host& host() { return *host_; }
    const std::filesystem::path& dir() const { return dir_; }

    static constexpr double kDeg = 3.14159265358979323846 / 180.0;

  private:
    static std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t begin, size_t end) {
        end = std::min(end, v.size());
        begin = std::min(begin, end);
        return std::vector<uint8_t>(v.begin() + static_cast<long>(begin), v.begin() + static_cast<long>(end));
    }
    void clear() {
        if (rtk_) clas::rtkfreeppprtk(rtk_.get());
        rtk_.reset();
        host_.reset();
        clas::engine_state_reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
        dir_.clear();
    }

    std::unique_ptr<Scenario> scenario_;
    std::unique_ptr<ScenarioModel> model_;
    std::filesystem::path dir_;
    std::unique_ptr<L6Host> host_;
    std::vector<clas::broadcast_eph_t> eph_;
    std::unique_ptr<clas::rtk_state_t> rtk_;
    std::vector<clas::obs_record_t> obs_;
    size_t fed_ = 0;
};

// The rover sees the satellites at the epoch's time tag, as a receiver with a perfect clock
// would, the corrections cancel their errors exactly (held at their update), and nothing slips;
// noise and multipath are as asked.
inline ScenarioConfig ppp_rtk_scenario(double duration, bool noise) {
    ScenarioConfig c;
    c.start = clas::gps_week_to_time(2400, 302400.0 + 7190.0 + 3.0);
    c.duration = duration;
    c.hold_corrections = true;
    c.noise = noise;
    c.multipath = noise;
    c.slips_per_hour = 0.0;
    c.solid_tide = false;
    c.clock_offset = 0.0;
    c.clock_drift = 0.0;
    c.clock_jumps = false;
    return c;
}

// The value below which a share p of the values lie (nearest rank).
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[rank > 0 ? rank - 1 : 0];
}

}  // namespace korvane::scenario
