// A scenario as a receiver's RTCM 3 stream and as files: RINEX observations and navigation
// through the engine's writer, the L6 stream, the RTCM 3 stream and the grid definition.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/codecs/rtcm.h"
#include "clas/files/rinex_write.h"
#include "tests/scenario/scenario_generator.h"
#include "tests/scenario/scenario_internal.h"

namespace korvane::scenario {

using namespace korvane::clas;
using namespace korvane::scenario::detail;

// Writes, for each epoch, the rover's ephemerides that are due and then its observations, so a
// decoder has the orbit before it needs it. The result is empty if msm is outside 4 to 7, if the
// control block can't be set up, or if any message fails to encode; a partial stream is not
// returned.
std::vector<uint8_t> rtcm_stream(const Scenario& s, int msm, double eph_repeat) {
    // Owns the zeroed control block, so each return path releases it. free_rtcm runs only after a
    // successful init_rtcm, while std::free also accepts the null of a failed calloc.
    struct Block {
        rtcm_ctl_t* r = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
        bool ok = r && init_rtcm(r);
        ~Block() {
            if (ok) free_rtcm(r);
            std::free(r);
        }
    } b;
    std::vector<uint8_t> out;
    if (!b.ok || msm < 4 || msm > 7) return out;
    rtcm_ctl_t* r = b.r;
    // One slot per satellite, as ephemerides are stored at index sat - 1 below.
    r->nav.n = r->nav.nmax = SAT_COUNT;
    const ScenarioModel m(s.config);
    auto emit = [&](int type, int sync) {
        if (!gen_rtcm3(r, type, sync)) return false;
        out.insert(out.end(), r->frame_buf, r->frame_buf + r->frame_bytes);
        return true;
    };
    // The iode last sent for each satellite, with -1 for none yet. The extra element lets
    // satellite numbers, which start at 1, index it directly.
    std::vector<int> sent(SAT_COUNT + 1, -1);
    // The repeat time in epochs, at least 1, or 0 for no repeats: 30 s at a 0.5 s interval gives
    // 60.
    const long period = eph_repeat > 0.0 ? std::max(1L, std::lround(eph_repeat / s.config.interval)) : 0;
    for (size_t k = 0; k < s.epochs.size(); k++) {
        const Epoch& e = s.epochs[k];
        for (const obs_record_t& o : e.rover.obs) {
            const broadcast_eph_t* eph = m.broadcast(o.sat, e.time);
            // Repeats are staggered by satellite number to avoid a burst in one epoch. With a
            // period of 30, satellite 5 is due at epochs 5, 35 and 65.
            const bool again = period > 0 && static_cast<long>(k) % period == o.sat % period;
            if (!eph || (sent[o.sat] == eph->iode && !again)) continue;
            r->nav.eph[o.sat - 1] = *eph;
            r->eph_sat = o.sat;
            const int sys = sat_system_of(o.sat, nullptr);
            if (!emit(sys == SYS_GAL ? 1045 : sys == SYS_QZS ? 1044 : 1019, 0)) return {};
            sent[o.sat] = eph->iode;
        }
        r->time = e.time;
        if (!append_epoch_msm(r, e.rover.obs.data(), static_cast<int>(e.rover.obs.size()), msm, &out))
            return {};
    }
    return out;
}

// Encodes one epoch as one MSM per system present, with the message number as base plus msm, such
// as 1077 for GPS at msm 7. The systems are gathered first because each message must tell whether
// another follows. With n = 0 nothing is appended and the result is true; on failure, messages
// already appended stay in out.
bool append_epoch_msm(rtcm_ctl_t* r, const obs_record_t* obs, int n, int msm, std::vector<uint8_t>* out) {
    struct System {
        int sys, base;
    };
    static constexpr System kSystems[] = {{SYS_GPS, 1070}, {SYS_GAL, 1090}, {SYS_QZS, 1110}};
    std::vector<const System*> present;
    for (const System& sy : kSystems) {
        if (std::any_of(obs, obs + n,
                        [&](const obs_record_t& o) { return sat_system_of(o.sat, nullptr) == sy.sys; }))
            present.push_back(&sy);
    }
    for (size_t k = 0; k < present.size(); k++) {
        r->obs.n = 0;
        for (int i = 0; i < n; i++)
            if (sat_system_of(obs[i].sat, nullptr) == present[k]->sys) r->obs.data[r->obs.n++] = obs[i];
        // The sync argument is 1 while more systems of this epoch follow and 0 on the last, which
        // is how a decoder knows that the epoch is complete.
        if (!gen_rtcm3(r, present[k]->base + msm, k + 1 < present.size())) return false;
        out->insert(out->end(), r->frame_buf, r->frame_buf + r->frame_bytes);
    }
    return true;
}

namespace {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Each code yields four types, so "1C" becomes C1C, L1C, D1C and S1C, and the GPS list of five
// gives 20. The size 4 is three characters and the terminator. type_count must be zero on entry,
// since it serves as the write position.
void rinex_types(rinex_options_t& opt) {
    static const char* const kGps[] = {"1C", "2L", "2X", "5Q", "5X"};
    static const char* const kGal[] = {"1C", "1X", "5Q", "5X"};
    static const char* const kQzs[] = {"1C", "2L", "2X", "5Q", "5X"};
    auto fill = [&](int slot, const char* const* codes, int n) {
        for (int i = 0; i < n; i++)
            for (char kind : {'C', 'L', 'D', 'S'})
                std::snprintf(opt.obs_types[slot][opt.type_count[slot]++], 4, "%c%s", kind, codes[i]);
    };
    fill(0, kGps, 5);
    fill(2, kGal, 4);
    fill(3, kQzs, 5);
}

std::string write_obs(const Scenario& s, const std::string& path, bool base) {
    File f(std::fopen(path.c_str(), "w"));
    if (!f) return "cannot create " + path;
    auto opt = std::make_unique<rinex_options_t>();
    opt->version = 3.02;
    opt->interval = s.config.interval;
    opt->systems = s.config.systems;
    std::snprintf(opt->program, sizeof opt->program, "korvane scenario");
    std::snprintf(opt->marker_name, sizeof opt->marker_name, "%s", base ? "BASE" : "ROVER");
    std::snprintf(opt->comments[0], sizeof opt->comments[0], "seed %llu",
                  static_cast<unsigned long long>(s.config.seed));
    // Without epochs there is no position or time to take, so these header fields stay as they
    // were initialised.
    if (!s.epochs.empty()) {
        const ReceiverEpoch& r = base ? s.epochs.front().base : s.epochs.front().rover;
        for (int i = 0; i < 3; i++) opt->approx_pos[i] = r.position[i];
        opt->first_obs = s.epochs.front().time;
        opt->last_obs = s.epochs.back().time;
    }
    rinex_types(*opt);
    if (!outrnxobsh(f.get(), opt.get())) return "cannot write " + path;
    for (const Epoch& e : s.epochs) {
        const std::vector<obs_record_t>& obs = base ? e.base.obs : e.rover.obs;
        if (obs.empty()) continue;
        if (!outrnxobsb(f.get(), opt.get(), obs.data(), static_cast<int>(obs.size()), 0, 0))
            return "cannot write " + path;
    }
    // Buffered data may fail to reach the disk until the file is closed, so the result of fclose
    // is checked here. release() gives up ownership first, or FileCloser would close the file
    // twice.
    return std::fclose(f.release()) == 0 ? "" : "cannot write " + path;
}

std::string write_nav(const Scenario& s, const std::string& path) {
    File f(std::fopen(path.c_str(), "w"));
    if (!f) return "cannot create " + path;
    auto opt = std::make_unique<rinex_options_t>();
    opt->version = 3.02;
    opt->systems = s.config.systems;
    std::snprintf(opt->program, sizeof opt->program, "korvane scenario");
    auto nav = std::make_unique<nav_data_t>();
    for (int i = 0; i < 8; i++) nav->ion_gps[i] = s.config.klobuchar[static_cast<size_t>(i)];
    opt->write_iono = 1;
    if (!outrnxnavh(f.get(), opt.get(), nav.get())) return "cannot write " + path;
    std::vector<broadcast_eph_t> eph = s.ephemerides;
    // Orders a copy by toe.time and then satellite number, leaving the scenario untouched; entries
    // equal in both keep their order.
    std::stable_sort(eph.begin(), eph.end(), [](const broadcast_eph_t& a, const broadcast_eph_t& b) {
        return a.toe.time != b.toe.time ? a.toe.time < b.toe.time : a.sat < b.sat;
    });
    for (const broadcast_eph_t& e : eph)
        if (!outrnxnavb(f.get(), opt.get(), &e)) return "cannot write " + path;
    return std::fclose(f.release()) == 0 ? "" : "cannot write " + path;
}

std::string write_bytes(const std::string& path, const void* data, size_t n) {
    File f(std::fopen(path.c_str(), "wb"));
    if (!f) return "cannot create " + path;
    // With n = 0 the write is skipped, so data may be null and an empty file results.
    if (n && std::fwrite(data, 1, n, f.get()) != n) return "cannot write " + path;
    return std::fclose(f.release()) == 0 ? "" : "cannot write " + path;
}

}  // namespace

// Returns an empty string on success, otherwise the first error. Each step runs only while err is
// empty, and files written before a failure stay in place. The directory must exist, since fopen
// doesn't create it.
std::string write_scenario_files(const Scenario& s, const std::string& dir, const std::string& name) {
    const std::string stem = dir + "/" + name;
    std::string err = write_obs(s, stem + ".obs", false);
    if (err.empty() && s.config.base) err = write_obs(s, stem + "_base.obs", true);
    if (err.empty()) err = write_nav(s, stem + ".nav");
    if (err.empty()) err = write_bytes(stem + ".l6", s.l6.data(), s.l6.size());
    if (err.empty() && !s.l6_second.empty())
        err = write_bytes(stem + "_2.l6", s.l6_second.data(), s.l6_second.size());
    if (err.empty()) {
        const std::vector<uint8_t> rtcm = rtcm_stream(s);
        // An empty stream counts as an encoding error only when there were epochs to encode; a
        // scenario without epochs gets an empty file.
        err = rtcm.empty() && !s.epochs.empty() ? "cannot encode the RTCM 3 stream" : "";
        if (err.empty()) err = write_bytes(stem + ".rtcm3", rtcm.data(), rtcm.size());
    }
    if (err.empty()) {
        const std::string grid = grid_file_text(s.grid);
        err = write_bytes(stem + "_grid.txt", grid.data(), grid.size());
    }
    return err;
}

}  // namespace korvane::scenario
