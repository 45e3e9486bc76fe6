#include "tests/realdata/clas_replay.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/codecs/rtcm.h"
#include "clas/files/rinex_read.h"
#include "clas/host/corr_pump.h"
#include "clas/host/prtk_api.h"
#include "clas/host/prtk_context.h"
#include "clas/host/rover_epoch.h"
#include "clas/models/frames.h"
#include "tests/scenario/engine_feed.h"
#include "tests/scenario/engine_profile_run.h"
#include "tests/scenario/receiver_frames.h"

namespace korvane::realdata {

using namespace korvane::clas;
namespace fs = std::filesystem;

namespace {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Every broadcast ephemeris of a navigation file, in file order. Of Galileo's, the I/NAV ones:
// what a receiver sends as 1046.
std::vector<broadcast_eph_t> read_ephemerides(const std::string& path, std::string* error) {
    std::vector<broadcast_eph_t> out;
    File f(std::fopen(path.c_str(), "r"));
    if (!f) {
        *error = "cannot open " + path;
        return out;
    }
    double ver = 0;
    char type = 0;
    int sys = 0, tsys = 0;
    rinex_obs_types_t tobs = {};
    if (!readrnxh(f.get(), &ver, &type, &sys, &tsys, tobs, nullptr, nullptr)) {
        *error = "not a RINEX file: " + path;
        return out;
    }
    for (;;) {
        broadcast_eph_t eph{};
        glonass_eph_t geph{};
        sbas_eph_t seph{};
        int kind = 0;
        const int stat = readrnxnavb(f.get(), "", ver, sys, &kind, &eph, &geph, &seph);
        if (stat < 0) break;
        if (stat == 0 || kind != 0 || eph.sat < 1 || eph.sat > SAT_COUNT) continue;
        const int s = sat_system_of(eph.sat, nullptr);
        if (s == SYS_GAL && !(eph.code & 0x5)) continue;
        if (s != SYS_GPS && s != SYS_GAL && s != SYS_QZS) continue;
        out.push_back(eph);
    }
    return out;
}

// The receiver's side: the ephemeris it holds for a satellite at time t is the newest one it has
// received (transmission time not after t).
const broadcast_eph_t* held_ephemeris(const std::vector<broadcast_eph_t>& all, int sat, gnss_time_t t) {
    const broadcast_eph_t* best = nullptr;
    for (const broadcast_eph_t& e : all) {
        if (e.sat != sat || time_diff_seconds(e.ttr, t) > 0.0) continue;
        if (!best || time_diff_seconds(e.ttr, best->ttr) > 0.0) best = &e;
    }
    return best;
}

struct RtcmWriter {
    rtcm_ctl_t* r = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
    bool ok = r && init_rtcm(r);
    RtcmWriter() {
        if (ok) r->nav.n = r->nav.nmax = SAT_COUNT;
    }
    ~RtcmWriter() {
        if (ok) free_rtcm(r);
        std::free(r);
    }
    bool emit(int type, int sync, std::vector<uint8_t>* out) {
        if (!gen_rtcm3(r, type, sync)) return false;
        out->insert(out->end(), r->frame_buf, r->frame_buf + r->frame_bytes);
        return true;
    }
};

// One epoch as the receiver streams it: the ephemerides it newly holds, then one MSM7 per system.
bool encode_epoch(RtcmWriter& w, const std::vector<broadcast_eph_t>& ephs, std::vector<int>& sent_iode,
                  const obs_set_t& obs, std::vector<uint8_t>* out) {
    const gnss_time_t t = obs.data[0].time;
    for (int i = 0; i < obs.n; i++) {
        const int sat = obs.data[i].sat;
        const broadcast_eph_t* eph = held_ephemeris(ephs, sat, t);
        if (!eph || sent_iode[sat] == eph->iode) continue;
        w.r->nav.eph[sat - 1] = *eph;
        w.r->eph_sat = sat;
        const int sys = sat_system_of(sat, nullptr);
        if (!w.emit(sys == SYS_GAL ? 1046 : sys == SYS_QZS ? 1044 : 1019, 0, out)) return false;
        sent_iode[sat] = eph->iode;
    }
    w.r->time = t;
    return scenario::append_epoch_msm(w.r, obs.data, obs.n, 7, out);
}

std::string profile_with(const ReplayConfig& cfg) {
    std::string text = cfg.mode.empty() ? cfg.profile : scenario::profile_in_mode(cfg.profile, cfg.mode);
    if (cfg.mode.empty()) text += "\nfile-cssrgridfile  =grid.def\n";
    for (const std::string& o : cfg.extra_options) text += o + "\n";
    return text;
}

}  // namespace

double ReplayResult::fixed_share() const {
    if (first_fix < 0) return 0.0;
    int fixed = 0;
    for (size_t k = static_cast<size_t>(first_fix); k < epochs.size(); k++)
        fixed += epochs[k].stat == SOLQ_FIX;
    return static_cast<double>(fixed) / static_cast<double>(epochs.size() - static_cast<size_t>(first_fix));
}

std::string ReplayResult::line() const {
    std::string s;
    for (const ReplayEpoch& e : epochs) s += static_cast<char>('0' + e.stat);
    return s;
}

ReplayResult run_replay(const ReplayConfig& cfg) {
    ReplayResult out;
    std::string error;
    const std::vector<broadcast_eph_t> ephs = read_ephemerides(cfg.nav, &error);
    if (!error.empty()) {
        out.error = error;
        return out;
    }
    const std::vector<uint8_t> l6 = read_bytes(cfg.l6);
    if (l6.size() < 250) {
        out.error = "no L6 frames in " + cfg.l6;
        return out;
    }
    File obs_file(std::fopen(cfg.obs.c_str(), "r"));
    if (!obs_file) {
        out.error = "cannot open " + cfg.obs;
        return out;
    }
    auto rnx = std::make_unique<rinex_ctl_t>();
    if (!init_rnxctr(rnx.get())) {
        out.error = "no memory";
        return out;
    }
    struct RnxFree {
        rinex_ctl_t* r;
        ~RnxFree() { free_rnxctr(r); }
    } rnx_free{rnx.get()};
    std::snprintf(rnx->opt, sizeof rnx->opt, "%s", cfg.signals.c_str());
    if (!open_rnxctr(rnx.get(), obs_file.get())) {
        out.error = "not a RINEX observation file: " + cfg.obs;
        return out;
    }
    for (int i = 0; i < 3; i++) out.approx[i] = rnx->sta.pos[i];

    // The rover stream, epoch by epoch, read ahead so that the run knows its start.
    std::vector<std::vector<uint8_t>> epoch_bytes;
    std::vector<gnss_time_t> epoch_time;
    {
        RtcmWriter w;
        if (!w.ok) {
            out.error = "no memory";
            return out;
        }
        std::vector<int> sent(SAT_COUNT + 1, -1);
        int skipped = 0;
        while (cfg.max_epochs <= 0 || static_cast<int>(epoch_time.size()) < cfg.max_epochs) {
            const int stat = input_rnxctr(rnx.get(), obs_file.get());
            if (stat < 0) break;
            if (stat != 1 || rnx->obs.n <= 0) continue;
            if (skipped < cfg.skip_epochs) {
                ++skipped;
                continue;
            }
            if (!cfg.doppler)
                for (int i = 0; i < rnx->obs.n; i++)
                    for (float& d : rnx->obs.data[i].D) d = 0.0f;
            std::vector<uint8_t> bytes;
            if (!encode_epoch(w, ephs, sent, rnx->obs, &bytes)) {
                out.error = "cannot encode the epoch";
                return out;
            }
            epoch_bytes.push_back(std::move(bytes));
            epoch_time.push_back(rnx->obs.data[0].time);
        }
    }
    if (epoch_time.empty()) {
        out.error = "no epochs in " + cfg.obs;
        return out;
    }
    const gnss_time_t start = epoch_time.front();
    int week = 0;
    const double tow = time_to_gps_week(start, &week);
    const gnss_time_t hour = gps_week_to_time(week, std::floor(tow / 3600.0) * 3600.0);

    // The working folder: defaults, grid and profile, as a user's checkout has them.
    fs::path dir;
    bool remove_dir = false;
    if (!cfg.keep_dir.empty()) {
        dir = cfg.keep_dir;
        fs::create_directories(dir);
    } else {
        char name[] = "/tmp/korvane-clas-replayXXXXXX";
        if (mkdtemp(name) == nullptr) {
            out.error = "mkdtemp";
            return out;
        }
        dir = name;
        remove_dir = true;
    }
    fs::create_directories(dir / "data");
    fs::copy_file(cfg.defaults, dir / "data" / "prtk_defaults.conf", fs::copy_options::overwrite_existing);
    fs::copy_file(cfg.grid, dir / "grid.def", fs::copy_options::overwrite_existing);
    std::ofstream(dir / "profile.conf") << profile_with(cfg);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir);

    engine_state_reset();
    rtk_opts_t o = scenario::memory_fed_options(week);
    if (cfg.known_llh[0] != 0.0 || cfg.known_llh[1] != 0.0) {
        o.vrs_pos = 0;
        for (int i = 0; i < 3; i++) o.known_pos[i] = cfg.known_llh[i];
    }
    o.trace_level = cfg.trace_level;
    char err[256] = "";
    app_ctx_t* ctx = rtk_create(&o, err, sizeof err);
    if (ctx == nullptr) {
        out.error = err;
    } else {
        scenario::start_context_at(ctx, start);
        // Frame k of the hour is whole, and relayed, at second k + 1.
        const std::vector<uint8_t> records = scenario::l6_record_frames(l6, cfg.l6_prn, 47);
        const size_t frames = l6.size() / 250, frame_bytes = records.size() / frames;
        size_t fed = 0;
        auto deliver_until = [&](gnss_time_t t) {
            for (; fed < frames; ++fed) {
                const gnss_time_t arrival = time_add_seconds(hour, static_cast<double>(fed + 1));
                if (time_diff_seconds(arrival, t) > 0.0) break;
                // Frames older than a minute before the receiver's first epoch were never heard.
                if (time_diff_seconds(start, arrival) > 60.0) continue;
                scenario::ScenarioClock::set(arrival);
                rtk_feed_corr(ctx, records.data() + fed * frame_bytes, static_cast<int>(frame_bytes));
                poll_corr(ctx);
            }
        };
        scenario::ScenarioClock::set(time_add_seconds(start, -kBankAssignDelay));
        poll_corr(ctx);
        rover_epoch_queue_t& q = ctx->epochs_queue;
        for (size_t k = 0; k < epoch_bytes.size(); k++) {
            for (const uint8_t b : epoch_bytes[k]) {
                feed_rover_bytes(ctx, &b, 1);
                while (q.count > 0) {
                    const rover_epoch_t& slot = q.slot[q.read];
                    const gnss_time_t t = slot.obs[0].time;
                    deliver_until(t);
                    scenario::ScenarioClock::set(t);
                    q.read = (q.read + 1) % kEpochQueueSlots;
                    q.count--;
                    process_rover_epoch(ctx, &slot);
                    ReplayEpoch e;
                    int wk = 0;
                    e.tow = time_to_gps_week(t, &wk);
                    e.stat = ctx->rtk.sol.stat;
                    e.ns = ctx->rtk.sol.ns;
                    e.ratio = ctx->rtk.sol.ratio;
                    if (e.stat != SOLQ_NONE)
                        for (int i = 0; i < 3; i++) {
                            e.rr[i] = ctx->rtk.sol.rr[i];
                            e.vel[i] = ctx->rtk.sol.rr[3 + i];
                        }
                    const int idx = static_cast<int>(out.epochs.size());
                    if (out.first_correction < 0 && (e.stat == SOLQ_FIX || e.stat == SOLQ_FLOAT))
                        out.first_correction = idx;
                    if (out.first_fix < 0 && e.stat == SOLQ_FIX) out.first_fix = idx;
                    out.epochs.push_back(e);
                }
            }
        }
        rtk_destroy(ctx);
    }
    engine_state().time.clock_ms = system_clock_ms;
    engine_state_reset();
    fs::current_path(old_cwd);
    if (remove_dir) fs::remove_all(dir);
    return out;
}

std::vector<Enu> fixed_enu(const ReplayResult& r, const double ref[3]) {
    std::vector<Enu> out;
    double pos[3];
    ecef_to_geodetic(ref, pos);
    for (const ReplayEpoch& e : r.epochs) {
        if (e.stat != SOLQ_FIX) continue;
        double d[3], enu[3];
        for (int i = 0; i < 3; i++) d[i] = e.rr[i] - ref[i];
        ecef_to_local(pos, d, enu);
        out.push_back({enu[0], enu[1], enu[2]});
    }
    return out;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t k =
        std::min(v.size() - 1, static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())) - 1));
    return v[q <= 0 ? 0 : k];
}

bool fixed_median(const ReplayResult& r, double out[3]) {
    std::vector<double> axis[3];
    for (const ReplayEpoch& e : r.epochs)
        if (e.stat == SOLQ_FIX)
            for (int i = 0; i < 3; i++) axis[i].push_back(e.rr[i]);
    if (axis[0].empty()) return false;
    for (int i = 0; i < 3; i++) out[i] = quantile(axis[i], 0.5);
    return true;
}

}  // namespace korvane::realdata
