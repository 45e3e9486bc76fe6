// A generated scenario run through the PPP-RTK filter as the engine host runs it: the scenario's
// L6 stream (and the second facility's, for two channels) fed to the correction host up to each
// rover epoch, the host's correction steps, then rtkpos in PPP-RTK mode on the rover epoch.
// Shared by the scenario tests and the benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/cssr/cssr_grid.h"
#include "clas/files/options.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/rtkpos.h"
#include "clas/models/ephemeris.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "clas/ppprtk/ppp_rtk.h"
#include "tests/scenario/l6_host.h"
#include "tests/scenario/scenario_generator.h"
#include "tests/scenario/scenario_l6_setup.h"

namespace korvane::scenario {

class PppRtkRun {
  public:
    PppRtkRun() { clas::engine_state_reset(); }
    ~PppRtkRun() { clear(); }
    PppRtkRun(const PppRtkRun&) = delete;
    PppRtkRun& operator=(const PppRtkRun&) = delete;

    // Generates the scenario, writes its files into the directory korvane_<tag>_<process id>,
    // reads its grid definition and sets the correction host up with its broadcast records.
    // Returns an empty text on success, else what failed.
    std::string load(const ScenarioConfig& c, const std::string& tag = "ppprtk") {
        clear();
        clas::engine_state_reset();
        scenario_ = std::make_unique<Scenario>(generate_scenario(c));
        model_ = std::make_unique<ScenarioModel>(c);
        const Scenario& s = *scenario_;
        if (std::string err = write_scenario_dir(s, tag, &dir_); !err.empty()) return err;
        if (clas::read_grid_def((dir_ / "sc_grid.txt").c_str()) != 0) return "grid definition";
        host_ = make_l6_host(s, &eph_);
        fed_ = 0;
        switch_at_ = -1.0;
        return "";
    }

    // Lays the filter out with the scenario tests' clas profile: two frequencies, GPS, Galileo
    // and QZSS, 15 degree mask, SSR orbits and clocks, fix-and-hold; a profile file, when given,
    // is read over the defaults first; tune changes the result further.
    void init(const std::function<void(clas::proc_options_t&)>& tune = nullptr,
              const char* profile = nullptr) {
        if (rtk_) clas::rtkfreeppprtk(rtk_.get());
        clas::proc_options_t opt = scenario_options(clas::PMODE_PPP_RTK, profile);
        opt.frequency = 2;
        opt.sateph = clas::EPHOPT_SSRAPC;
        set_switch(&opt, "pos1-posopt8", 1);  // the scenario's ranges carry the Shapiro delay
        opt.armode = 3;
        opt.maxage = 30.0;
        if (tune) tune(opt);
        rtk_ = std::make_unique<clas::rtk_state_t>();
        clas::rtkinitppprtk(rtk_.get(), &opt);
    }

    // From seconds after the start on, the second facility's stream replaces the first on the
    // receiver's one channel, instead of coming on a channel of its own. Until the next load.
    void switch_facility_at(double seconds) { switch_at_ = seconds; }

    // Feeds the stream (both facilities when the scenario has a second) up to epoch k, runs the
    // host's correction steps there and rtkpos on the rover epoch. Returns the observation count.
    int step(size_t k) {
        prepare(k);
        return position();
    }
    // The same with the given observations in place of the epoch's own.
    int step(size_t k, const std::vector<clas::obs_record_t>& obs) {
        prepare(k);
        obs_ = obs;
        return position();
    }
    // The host's part of step: the stream up to epoch k and the correction steps there.
    void prepare(size_t k) {
        const Epoch& e = scenario_->epochs[k];
        feed_until(*host_, *scenario_, e.time, &fed_, switch_at_);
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
    const clas::rtk_state_t& rtk() const { return *rtk_; }
    L6Host& host() { return *host_; }
    const std::filesystem::path& dir() const { return dir_; }

  private:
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
    double switch_at_ = -1.0;  // s after the start; negative: each facility on a channel of its own
};

// The rover sees the satellites at the epoch's time tag, as a receiver with a perfect clock
// would, the corrections cancel their errors exactly (held at their update), the site does not
// move with the tide, and nothing slips; noise and multipath are as asked.
inline ScenarioConfig ppp_rtk_scenario(double duration, bool noise) {
    ScenarioConfig c = held_corrections_config(duration);
    c.noise = noise;
    c.multipath = noise;
    c.solid_tide = false;
    c.clock_offset = 0.0;
    c.clock_drift = 0.0;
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
