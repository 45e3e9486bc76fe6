// Set-up shared by the scenario tests that decode the generator's L6 stream through the test host:
// the generator's receiver from a set start, or a noise-free one whose corrections hold the
// simulated errors, its files in a directory of the test's own, the host with the broadcast
// ephemerides and the wavelengths in its navigation data, the stream (one facility's or two)
// fed up to an epoch, and the processing options the tests start from.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/files/options.h"
#include "clas/models/geometry.h"
#include "clas/records/constants.h"
#include "clas/records/records.h"
#include "tests/scenario/l6_host.h"
#include "tests/scenario/scenario_generator.h"

namespace korvane::scenario {

// The generator's receiver as it is (code and phase noise, multipath, slips at 0.5 an hour per
// satellite and signal, a drifting clock with millisecond jumps, corrections whose errors move
// between their updates, a site that moves with the solid Earth tide). The first epoch is 3 s past an update
// boundary, so that epochs fall between the correction updates.
inline ScenarioConfig receiver_scenario(double duration) {
    ScenarioConfig c;
    c.start = clas::gps_week_to_time(2400, 302400.0 + 7190.0 + 3.0);
    c.duration = duration;
    return c;
}

// No noise, multipath, cycle slips or receiver clock jumps, and corrections that cancel the
// errors within quantisation.
inline ScenarioConfig held_corrections_config(double duration) {
    ScenarioConfig c = receiver_scenario(duration);
    c.hold_corrections = true;
    c.noise = false;
    c.multipath = false;
    c.slips_per_hour = 0.0;
    c.clock_jumps = false;
    return c;
}

// Makes a directory korvane_<tag>_<process id> in the temporary folder, sets *dir to it and writes
// the scenario's files there under the name "sc" (grid "sc_grid.txt"). Returns what
// write_scenario_files reports: empty when written.
inline std::string write_scenario_dir(const Scenario& s, const std::string& tag, std::filesystem::path* dir) {
    *dir = std::filesystem::temp_directory_path() / ("korvane_" + tag + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(*dir);
    return write_scenario_files(s, dir->string(), "sc");
}

// The host of the scenario's L6 stream, in the week of its first epoch and started then, with the
// broadcast ephemerides (held by eph, which must outlive the host's use of them) and every
// satellite's wavelengths in its navigation data.
inline std::unique_ptr<L6Host> make_l6_host(const Scenario& s, std::vector<clas::broadcast_eph_t>* eph) {
    int week = 0;
    clas::time_to_gps_week(s.config.start, &week);
    auto host = std::make_unique<L6Host>(week, s.config.start);
    clas::nav_data_t& nav = host->nav();
    *eph = s.ephemerides;
    nav.eph = eph->data();
    nav.n = nav.nmax = static_cast<int>(eph->size());
    for (int sat = 1; sat <= clas::SAT_COUNT; sat++)
        for (int f = 0; f < clas::FREQ_SLOTS; f++) nav.lam[sat - 1][f] = clas::wavelength_of_freq(sat, f);
    return host;
}

// Feeds the host the stream's subframes from *fed on, one at a time, up to the last one sent by
// time t; *fed moves past them. Channel 0 takes the first facility's stream. A second facility's
// stream, when the scenario has one, goes to channel 1; or, with switch_at given (s after the
// start, not negative), it takes the first one's place on channel 0 from then on, as when the
// receiver's one channel turns to the other facility's satellite.
inline void feed_until(L6Host& host, const Scenario& s, clas::gnss_time_t t, size_t* fed,
                       double switch_at = -1.0) {
    // Both facilities' streams are laid out as the scenario's subframe index says.
    const auto subframe = [&s](const std::vector<uint8_t>& l6, size_t i) {
        const size_t end =
            std::min(i + 1 < s.subframes.size() ? s.subframes[i + 1].offset : l6.size(), l6.size());
        const size_t begin = std::min(s.subframes[i].offset, end);
        return std::vector<uint8_t>(l6.begin() + static_cast<long>(begin),
                                    l6.begin() + static_cast<long>(end));
    };
    for (; *fed < s.subframes.size() && clas::time_diff_seconds(s.subframes[*fed].time, t) <= 0.0; ++*fed) {
        const bool switched =
            switch_at >= 0.0 && clas::time_diff_seconds(s.subframes[*fed].time, s.config.start) >= switch_at;
        host.feed(0, subframe(switched ? s.l6_second : s.l6, *fed));
        if (switch_at < 0.0 && !s.l6_second.empty()) host.feed(1, subframe(s.l6_second, *fed));
    }
}

// The engine's default options, reset first and then read from the profile file when one is
// given, in positioning mode posmode with three frequencies, GPS, Galileo and QZSS and a 15°
// elevation mask: the scenario's signals and satellites.
inline clas::proc_options_t scenario_options(int posmode, const char* profile = nullptr) {
    clas::resetsysopts();
    if (profile) clas::loadopts(profile, clas::sysopts);
    clas::proc_options_t opt;
    clas::getsysopts(&opt, nullptr, nullptr);
    opt.posmode = posmode;
    opt.frequency = 3;
    opt.navsys = clas::SYS_GPS | clas::SYS_GAL | clas::SYS_QZS;
    opt.elmask = 15.0 * clas::kDegToRad;
    return opt;
}

// Sets a pos1-posoptN switch by its name, in the slot where the option table stores it, so that a
// test turns on what a profile line would and not an index of its own.
inline void set_switch(clas::proc_options_t* opt, const char* name, int value) {
    const clas::option_entry_t* row = clas::searchopt(name, clas::sysopts);
    const int* const first = clas::engine_state().options.proc.posopt;
    const int* slot = row ? static_cast<const int*>(row->target) : nullptr;
    if (slot == nullptr || slot < first || slot >= first + std::size(opt->posopt)) {
        throw std::invalid_argument(std::string("no switch ") + name);
    }
    opt->posopt[slot - first] = value;
}

}  // namespace korvane::scenario
