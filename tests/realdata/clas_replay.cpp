/*
 * Replays recorded receiver data and L6 correction frames through the positioning engine in memory
 * and measures the solutions that come out. A RINEX recording is first re-encoded as RTCM 3, with
 * ephemerides and optional antenna movement; an RTCM 3 recording is used as it is. run_replay then
 * feeds rover bytes and frames by recorded time under a scenario clock and stores a ReplayEpoch
 * per processed epoch. phase_track works without the engine, taking the antenna's movement from
 * carrier phases, and the later functions compare solutions with such a track or with other
 * positions. Engine state and working directory are process-wide, so replays must not overlap.
 */
#include "tests/realdata/clas_replay.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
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
#include "clas/estimation/matrix.h"
#include "clas/files/rinex_read.h"
#include "clas/filters/rtk_filter.h"
#include "clas/host/corr_pump.h"
#include "clas/host/prtk_api.h"
#include "clas/host/prtk_context.h"
#include "clas/host/rover_epoch.h"
#include "clas/models/ephemeris.h"
#include "clas/models/frames.h"
#include "clas/models/geometry.h"
#include "tests/scenario/engine_feed.h"
#include "tests/scenario/engine_profile_run.h"
#include "tests/scenario/receiver_frames.h"

namespace korvane::realdata {

using namespace korvane::clas;
namespace fs = std::filesystem;

namespace {

// The satellites field of the first GGA written to the file after byte *from, which moves to its
// end; -1 when none was written or the field is empty.
int gga_satellites(const char* path, std::streamoff* from) {
    // The solution file grows while the replay runs, so reading starts where the last call
    // stopped. *from moves on even when no GGA is found; otherwise a later epoch could be given an
    // earlier epoch's count.
    std::ifstream f(path, std::ios::binary);
    f.seekg(*from);
    const std::string text(std::istreambuf_iterator<char>(f), {});
    *from += static_cast<std::streamoff>(text.size());
    const size_t at = text.find("GGA,");
    if (at == std::string::npos) return -1;
    // GGA, time, latitude, N/S, longitude, E/W, quality, satellites.
    std::istringstream fields(text.substr(at, text.find('\n', at) - at));
    // Eight reads leave the eighth field here: GGA,120000.00,3500.0,N,13900.0,E,4,12,0.8 gives 12.
    // A sentence that breaks off earlier gives -1.
    std::string field;
    for (int i = 0; i < 8; i++)
        if (!std::getline(fields, field, ',')) return -1;
    return field.empty() || !std::isdigit(static_cast<unsigned char>(field[0])) ? -1 : std::stoi(field);
}

// Satellites with a signal the float acceptance took this epoch: the time update counts every
// signal's outage up, the acceptance sets it back to 0 for each signal it takes.
int float_satellites(const rtk_state_t& rtk) {
    // Slots the options leave out are not looked at: an outage count that rests at 0 because
    // nothing counts it up would pass for a taken signal. The minimum also keeps f inside the
    // arrays of FREQ_SLOTS.
    const int nf = std::min(rtk::slot_count(&rtk.opt), FREQ_SLOTS);
    int n = 0;
    for (const sat_status_t& ss : rtk.sat_status) {
        bool taken = false;
        for (int f = 0; f < nf; f++) taken = taken || ss.outc[f] == 0;
        // Adds 1 per satellite however many of its signals were taken, so a satellite with two
        // accepted signals still counts once.
        n += taken;
    }
    return n;
}

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A file that cannot be opened gives an empty vector, not an error; run_replay tells the two apart
// from real data by the size.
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
    // The header has to be read first: it moves the file to the first record and supplies the
    // version and system that readrnxnavb needs to parse what follows.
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
        // A negative status ends the file, while 0 is a record to pass over. The satellite number
        // is checked here because encode_epoch later uses it unchecked as an index into sent_iode
        // and nav.eph.
        if (stat == 0 || kind != 0 || eph.sat < 1 || eph.sat > SAT_COUNT) continue;
        const int s = sat_system_of(eph.sat, nullptr);
        // The test passes when bit 0 or bit 2 of the data source word is set: 517 (0x205) is kept,
        // 258 (0x102) is dropped.
        if (s == SYS_GAL && !(eph.code & 0x5)) continue;
        // encode_epoch relies on this filter: it picks a message number for Galileo and QZSS and
        // treats whatever is left as GPS.
        if (s != SYS_GPS && s != SYS_GAL && s != SYS_QZS) continue;
        out.push_back(eph);
    }
    return out;
}

// The receiver's side: the ephemeris it holds for a satellite at time t is the newest one it has
// received (transmission time not after t).
const broadcast_eph_t* held_ephemeris(const std::vector<broadcast_eph_t>& all, int sat, gnss_time_t t) {
    // Stays null when nothing was received for the satellite by t, which callers must test. The
    // result points into all, so that vector must not change while the pointer is in use. Of two
    // entries with the same transmission time the first in the file wins.
    const broadcast_eph_t* best = nullptr;
    for (const broadcast_eph_t& e : all) {
        if (e.sat != sat || time_diff_seconds(e.ttr, t) > 0.0) continue;
        if (!best || time_diff_seconds(e.ttr, best->ttr) > 0.0) best = &e;
    }
    return best;
}

// A RINEX observation file read epoch by epoch with the engine's reader.
class ObsReader {
  public:
    // Failures are reported through *error and leave ready_ false, so next() then returns nullptr
    // at once. initialised_ is separate because the control block needs freeing from the moment
    // init_rnxctr succeeds, even if opening the header fails afterwards.
    ObsReader(const std::string& path, const std::string& signals, std::string* error)
        : file_(std::fopen(path.c_str(), "r")) {
        if (!file_) {
            *error = "cannot open " + path;
            return;
        }
        if (!init_rnxctr(rnx_.get())) {
            *error = "no memory";
            return;
        }
        initialised_ = true;
        std::snprintf(rnx_->opt, sizeof rnx_->opt, "%s", signals.c_str());
        if (!open_rnxctr(rnx_.get(), file_.get())) {
            *error = "not a RINEX observation file: " + path;
            return;
        }
        ready_ = true;
    }
    ~ObsReader() {
        if (initialised_) free_rnxctr(rnx_.get());
    }
    // The destructor frees what the control block holds, so a copied reader would free it twice.
    ObsReader(const ObsReader&) = delete;
    ObsReader& operator=(const ObsReader&) = delete;

    // The next epoch with observations; nullptr at the end of the file.
    obs_set_t* next() {
        while (ready_) {
            const int stat = input_rnxctr(rnx_.get(), file_.get());
            if (stat < 0) break;
            // Records that carry no observations are read past, so callers may use data[0] without
            // testing n. The pointer is to the reader's own buffer: callers may edit the epoch in
            // place, as rinex_stream does, but the next call overwrites it.
            if (stat == 1 && rnx_->obs.n > 0) return &rnx_->obs;
        }
        return nullptr;
    }
    const double* approx() const { return rnx_->sta.pos; }

  private:
    File file_;
    std::unique_ptr<rinex_ctl_t> rnx_ = std::make_unique<rinex_ctl_t>();
    bool initialised_ = false;
    bool ready_ = false;
};

// Range (m) from rr to the satellite at its transmission time for reception at t, with the unit
// vector e and the satellite clock (s) at that time.
double range_at(const broadcast_eph_t& eph, gnss_time_t t, const double* rr, double* e, double* dts) {
    // The transmission time depends on the range and the range on the transmission time, so both
    // are found by iteration. 0.075 s stands for about 22,500 km; a satellite at 24,000 km gives
    // 0.0801 s after the first round. Satellites move only a few km/s, far below the speed of
    // light, so the error shrinks by orders of magnitude per round and three are enough. e and dts
    // are those of the last round.
    double tau = 0.075, r = 0.0, rs[3], var;
    for (int i = 0; i < 3; i++) {
        eph2pos(time_add_seconds(t, -tau), &eph, rs, dts, &var);
        r = geometric_range(rs, rr, e);
        tau = r / SPEED_OF_LIGHT;
    }
    return r;
}

// Metres per cycle, or 0.0 for a code without a carrier frequency, which has to be tested before
// dividing by it. For L1 it is 299792458 / 1575.42e6 = 0.1903 m.
double wavelength_of_code(int code) {
    int freq = 0;
    obs_code_to_text(code, &freq);
    const double hz = carrier_frequency(freq);
    return hz > 0.0 ? SPEED_OF_LIGHT / hz : 0.0;
}

// The epoch's observations as if the antenna stood at to instead of from.
void move_antenna(obs_set_t& obs, const std::vector<broadcast_eph_t>& ephs, const double* from,
                  const double* to) {
    for (int i = 0; i < obs.n; i++) {
        obs_record_t& o = obs.data[i];
        const broadcast_eph_t* eph = held_ephemeris(ephs, o.sat, o.time);
        // Without an ephemeris the change in range is unknown, and the satellite's observations
        // stay as recorded.
        if (!eph) continue;
        double e[3], dts;
        // Both ranges use the same ephemeris and reception time, so orbit errors largely cancel
        // and what remains is the effect of the shift alone.
        const double dr = range_at(*eph, o.time, to, e, &dts) - range_at(*eph, o.time, from, e, &dts);
        for (int f = 0; f < FREQ_SLOTS; f++) {
            // Zero marks a missing measurement and must stay zero, or the shift would turn it into
            // an observation. Code is in metres and takes dr directly; phase is in cycles, so a dr
            // of 1.903 m on L1 adds about 10 cycles.
            if (o.P[f] != 0.0) o.P[f] += dr;
            const double lam = wavelength_of_code(o.code[f]);
            if (o.L[f] != 0.0 && lam > 0.0) o.L[f] += dr / lam;
        }
    }
}

// Owns the RTCM control block for one stream. The block is zeroed before init_rtcm, and ok must be
// tested before use: it is false when either the allocation or the initialisation failed, and the
// destructor then frees only the block itself.
struct RtcmWriter {
    rtcm_ctl_t* r = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
    bool ok = r && init_rtcm(r);
    RtcmWriter() {
        // encode_epoch stores an ephemeris at index sat - 1, so the table is declared as holding
        // one entry per satellite number.
        if (ok) r->nav.n = r->nav.nmax = SAT_COUNT;
    }
    ~RtcmWriter() {
        if (ok) free_rtcm(r);
        std::free(r);
    }
    // Generates one message in the control block's frame buffer and appends a copy, as the next
    // message reuses that buffer. On failure out is left as it was.
    bool emit(int type, int sync, std::vector<uint8_t>* out) {
        if (!gen_rtcm3(r, type, sync)) return false;
        out->insert(out->end(), r->frame_buf, r->frame_buf + r->frame_bytes);
        return true;
    }
};

// One epoch as the receiver streams it: the ephemerides it newly holds, then one MSM7 per system.
bool encode_epoch(RtcmWriter& w, const std::vector<broadcast_eph_t>& ephs, std::vector<int>& sent_iode,
                  const obs_set_t& obs, std::vector<uint8_t>* out) {
    // The epoch must have at least one observation, which ObsReader::next ensures. Its first
    // record gives the time for the whole epoch.
    const gnss_time_t t = obs.data[0].time;
    for (int i = 0; i < obs.n; i++) {
        const int sat = obs.data[i].sat;
        const broadcast_eph_t* eph = held_ephemeris(ephs, sat, t);
        // An ephemeris goes out only when its IODE differs from the last one sent for that
        // satellite, so a set held for an hour is sent once and not with each epoch.
        if (!eph || sent_iode[sat] == eph->iode) continue;
        // The generator takes the ephemeris from the control block, so the table entry and eph_sat
        // must both be set before emit.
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
    // With a mode, profile_in_mode supplies the text; without one the profile is used as given and
    // the grid line is added here. That line starts with a line break in case the profile does not
    // end in one. grid.def is a relative name, found because run_replay enters its working folder.
    std::string text = cfg.mode.empty() ? cfg.profile : scenario::profile_in_mode(cfg.profile, cfg.mode);
    if (cfg.mode.empty()) text += "\nfile-cssrgridfile  =grid.def\n";
    // The extra options come last, after the profile's own lines.
    for (const std::string& o : cfg.extra_options) text += o + "\n";
    return text;
}

}  // namespace

// Share of fixed epochs from the first fix onwards, so the time to converge does not count against
// it. With 10 epochs, first_fix at 2 and 6 fixed epochs the result is 6 / 8 = 0.75. The divisor is
// at least 1 because first_fix is an index into epochs.
double ReplayResult::fixed_share() const {
    if (first_fix < 0) return 0.0;
    int fixed = 0;
    for (size_t k = static_cast<size_t>(first_fix); k < epochs.size(); k++)
        fixed += epochs[k].stat == SOLQ_FIX;
    return static_cast<double>(fixed) / static_cast<double>(epochs.size() - static_cast<size_t>(first_fix));
}

// One digit per epoch, so character k belongs to epochs[k]. This holds for status values from 0 to
// 9.
std::string ReplayResult::line() const {
    std::string s;
    for (const ReplayEpoch& e : epochs) s += static_cast<char>('0' + e.stat);
    return s;
}

namespace {

// The receiver's stream of a RINEX recording, epoch by epoch as it streams them (cfg's skip,
// epoch count, Doppler and track applied), with the epochs' times and the header's position.
bool rinex_stream(const ReplayConfig& cfg, std::vector<uint8_t>* rover, std::vector<gnss_time_t>* times,
                  double approx[3], std::string* error) {
    const std::vector<broadcast_eph_t> ephs = read_ephemerides(cfg.nav, error);
    if (!error->empty()) return false;
    ObsReader reader(cfg.obs, cfg.signals, error);
    if (!error->empty()) return false;
    // Copied out because the reader ends with this function. The same position is the origin of
    // the track's east, north and up offsets below.
    for (int i = 0; i < 3; i++) approx[i] = reader.approx()[i];
    double approx_llh[3];
    ecef_to_geodetic(approx, approx_llh);
    RtcmWriter w;
    if (!w.ok) {
        *error = "no memory";
        return false;
    }
    // Satellite numbers start at 1, hence the extra element. -1 equals no IODE, so the first
    // ephemeris held for a satellite is sent.
    std::vector<int> sent(SAT_COUNT + 1, -1);
    int skipped = 0;
    while (cfg.max_epochs <= 0 || static_cast<int>(times->size()) < cfg.max_epochs) {
        obs_set_t* obs = reader.next();
        if (!obs) break;
        // Skipped epochs are neither encoded nor added to times, so max_epochs and track_start
        // both count from the first epoch kept.
        if (skipped < cfg.skip_epochs) {
            ++skipped;
            continue;
        }
        if (!cfg.doppler)
            for (int i = 0; i < obs->n; i++)
                for (float& d : obs->data[i].D) d = 0.0f;
        // Index into the track of the epoch about to be added. With track_start 100 and 103 epochs
        // already stored, k is 3. Before track_start k is negative and the antenna stays put; past
        // the end of the track the last offset is held.
        const int k = static_cast<int>(times->size()) - cfg.track_start;
        if (!cfg.track.empty() && k >= 0) {
            const Enu& d = cfg.track[std::min(static_cast<size_t>(k), cfg.track.size() - 1)];
            const double enu[3] = {d.e, d.n, d.u};
            double shift[3], to[3];
            // The offset is turned into earth-centred axes at the header position. An error of a
            // few metres in that position hardly matters, since move_antenna uses only the
            // difference between two ranges.
            local_to_ecef(approx_llh, enu, shift);
            for (int i = 0; i < 3; i++) to[i] = approx[i] + shift[i];
            move_antenna(*obs, ephs, approx, to);
        }
        if (!encode_epoch(w, ephs, sent, *obs, rover)) {
            *error = "cannot encode the epoch";
            return false;
        }
        times->push_back(obs->data[0].time);
    }
    if (times->empty()) {
        *error = "no epochs in " + cfg.obs;
        return false;
    }
    return true;
}

}  // namespace

ReplayResult run_replay(const ReplayConfig& cfg) {
    ReplayResult out;
    std::string error;
    const std::vector<uint8_t> l6 = read_bytes(cfg.l6);
    // An L6 frame is 250 bytes. Requiring one whole frame also keeps the later division by the
    // number of frames from dividing by zero.
    if (l6.size() < 250) {
        out.error = "no L6 frames in " + cfg.l6;
        return out;
    }
    std::vector<uint8_t> rover;
    gnss_time_t start{};
    if (!cfg.rtcm.empty()) {
        // A stream's epochs are only known once the engine decodes them: it is played whole.
        if (cfg.skip_epochs > 0 || cfg.max_epochs > 0 || !cfg.track.empty() || !cfg.doppler) {
            out.error = "an RTCM 3 stream is played as it is: no skip, epoch count, track or Doppler change";
            return out;
        }
        rover = read_bytes(cfg.rtcm);
        if (rover.empty()) {
            out.error = "no RTCM 3 bytes in " + cfg.rtcm;
            return out;
        }
        // The caller has to give the time, because clock, options and frame schedule are set up
        // before the first epoch is decoded.
        start = gps_week_to_time(cfg.rtcm_week, cfg.rtcm_tow);
    } else {
        std::vector<gnss_time_t> epoch_time;
        if (!rinex_stream(cfg, &rover, &epoch_time, out.approx, &error)) {
            out.error = error;
            return out;
        }
        start = epoch_time.front();
    }
    int week = 0;
    const double tow = time_to_gps_week(start, &week);
    // The L6 file is taken to begin at the top of the hour in which the rover data start: 356430 s
    // of the week gives floor(99.008) * 3600 = 356400 s.
    const gnss_time_t hour = gps_week_to_time(week, std::floor(tow / 3600.0) * 3600.0);

    // The working folder: defaults, grid and profile, as a user's checkout has them.
    fs::path dir;
    bool remove_dir = false;
    // A folder named by the caller is created if needed and left in place afterwards; a temporary
    // one is removed at the end. Copying with overwrite_existing lets a kept folder serve again.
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
    // The temporary stream closes at the end of this statement, so the profile is written out
    // before the engine starts.
    std::ofstream(dir / "profile.conf") << profile_with(cfg);
    const fs::path old_cwd = fs::current_path();
    // From here on relative names such as grid.def and solution.out resolve in the working folder.
    // The inputs named in cfg were read or copied above, while their relative paths still referred
    // to the caller's directory.
    fs::current_path(dir);

    // Engine state lives outside the context, so it is reset before the run and again after it, to
    // keep one replay from influencing the next.
    engine_state_reset();
    rtk_opts_t o = scenario::memory_fed_options(week);
    // Latitude and longitude both zero mean that no known position was given.
    if (cfg.known_llh[0] != 0.0 || cfg.known_llh[1] != 0.0) {
        o.vrs_pos = 0;
        for (int i = 0; i < 3; i++) o.known_pos[i] = cfg.known_llh[i];
    }
    o.trace_level = cfg.trace_level;
    const char* kSolutionFile = "solution.out";
    if (cfg.solution_output) {
        o.out_strtype[0] = 2;
        o.out_path[0] = kSolutionFile;
    }
    std::streamoff solution_read = 0;  // of the solution file, read up to here
    // Sized for the largest table the engine can report, so it serves for every epoch without
    // growing.
    std::vector<rtk_sat_t> rows(static_cast<size_t>(rtk_max_sat()));
    char err[256] = "";
    app_ctx_t* ctx = rtk_create(&o, err, sizeof err);
    // A failed creation still goes through the clean-up at the end; returning here would leave the
    // process in the working folder.
    if (ctx == nullptr) {
        out.error = err;
    } else {
        scenario::start_context_at(ctx, start);
        // Frame k of the hour is whole, and relayed, at second k + 1.
        const std::vector<uint8_t> records = scenario::l6_record_frames(l6, cfg.l6_prn, 47);
        // The relayed records are of equal length, so frame k starts at k * frame_bytes. A partial
        // frame at the end of the file is left out by the integer division.
        const size_t frames = l6.size() / 250, frame_bytes = records.size() / frames;
        size_t fed = 0;
        // Feeds the frames that have arrived by t, with fed keeping its place between calls. For a
        // start at 10:20:00, frame 0 arrives at 10:00:01 and is passed over; the first one fed is
        // frame 1139, arriving at 10:19:00, exactly 60 s before. A frame arriving exactly at t is
        // still delivered.
        auto deliver_until = [&](gnss_time_t t) {
            for (; fed < frames; ++fed) {
                const gnss_time_t arrival = time_add_seconds(hour, static_cast<double>(fed + 1));
                if (time_diff_seconds(arrival, t) > 0.0) break;
                // Frames older than a minute before the receiver's first epoch were never heard.
                if (time_diff_seconds(start, arrival) > 60.0) continue;
                // The clock is set before the bytes go in, so the engine sees the frame at its
                // arrival time and not at the time of the last step.
                scenario::ScenarioClock::set(arrival);
                rtk_feed_corr(ctx, records.data() + fed * frame_bytes, static_cast<int>(frame_bytes));
                poll_corr(ctx);
            }
        };
        // One poll runs with the clock kBankAssignDelay before the first epoch, so that the full
        // delay lies between this poll and that epoch.
        scenario::ScenarioClock::set(time_add_seconds(start, -kBankAssignDelay));
        poll_corr(ctx);
        rover_epoch_queue_t& q = ctx->epochs_queue;
        {
            // Bytes go in one at a time so that an epoch is processed as soon as its last byte
            // completes it. Larger blocks could queue several epochs, and corrections would no
            // longer be interleaved with them by time.
            for (const uint8_t b : rover) {
                feed_rover_bytes(ctx, &b, 1);
                while (q.count > 0) {
                    const rover_epoch_t& slot = q.slot[q.read];
                    const gnss_time_t t = slot.obs[0].time;
                    // Corrections first, then the clock, then the epoch: the engine must have what
                    // arrived up to t, and nothing later, when it solves for t.
                    deliver_until(t);
                    scenario::ScenarioClock::set(t);
                    // The slot is released before it is processed, but its contents stay valid: no
                    // rover byte is fed until process_rover_epoch has returned.
                    q.read = (q.read + 1) % kEpochQueueSlots;
                    q.count--;
                    process_rover_epoch(ctx, &slot);
                    ReplayEpoch e;
                    int wk = 0;
                    e.tow = time_to_gps_week(t, &wk);
                    e.stat = ctx->rtk.sol.stat;
                    e.ns = ctx->rtk.sol.ns;
                    rtk_status_t st;
                    rtk_get_status(ctx, &st);
                    // Satellite counts are taken from the solution, the status call, the satellite
                    // table, the written output and the float acceptance separately, so that a
                    // caller can check them against each other.
                    e.status_ns = st.sol_ns;
                    const int nrows = rtk_get_satellites(ctx, rows.data(), static_cast<int>(rows.size()));
                    for (int i = 0; i < nrows; i++) e.table_used += rows[i].used;
                    // This must follow process_rover_epoch, and must run for each epoch, so that
                    // the text read is what this epoch added to the file.
                    if (cfg.solution_output) e.output_ns = gga_satellites(kSolutionFile, &solution_read);
                    e.float_used = float_satellites(ctx->rtk);
                    e.ratio = ctx->rtk.sol.ratio;
                    // Without a solution, position, velocity and covariance keep the defaults of
                    // ReplayEpoch instead of values left from an earlier epoch.
                    if (e.stat != SOLQ_NONE)
                        for (int i = 0; i < 3; i++) {
                            e.rr[i] = ctx->rtk.sol.rr[i];
                            e.vel[i] = ctx->rtk.sol.rr[3 + i];
                        }
                    if (e.stat != SOLQ_NONE)
                        for (int i = 0; i < 6; i++) e.qr[i] = ctx->rtk.sol.qr[i];
                    const int idx = static_cast<int>(out.epochs.size());
                    // Both indices are set once, before push_back, so idx is the position this
                    // epoch is about to take. A fix counts as corrected too, so first_correction
                    // is not later than first_fix.
                    if (out.first_correction < 0 && (e.stat == SOLQ_FIX || e.stat == SOLQ_FLOAT))
                        out.first_correction = idx;
                    if (out.first_fix < 0 && e.stat == SOLQ_FIX) out.first_fix = idx;
                    out.epochs.push_back(e);
                }
            }
        }
        rtk_destroy(ctx);
    }
    // The run was on simulated time; putting the system clock back keeps later users of the engine
    // in this process from staying at the recording's time.
    engine_state().time.clock_ms = system_clock_ms;
    engine_state_reset();
    // The working folder is left before it is removed, so that the process does not stand in a
    // deleted directory.
    fs::current_path(old_cwd);
    if (remove_dir) fs::remove_all(dir);
    // An error from the engine's creation is kept; this one is for a stream that played through
    // without a complete epoch.
    if (out.error.empty() && out.epochs.empty())
        out.error = "no epoch decoded from " + (cfg.rtcm.empty() ? cfg.obs : cfg.rtcm);
    return out;
}

namespace {

// One satellite's iono-free L1/L5 phase and code (m) of an epoch.
struct IonoFree {
    int sat;
    double phase, code;
};

std::vector<IonoFree> iono_free(const obs_set_t& obs) {
    std::vector<IonoFree> out;
    for (int i = 0; i < obs.n; i++) {
        const obs_record_t& o = obs.data[i];
        double l1 = 0.0, l5 = 0.0, p1 = 0.0, p5 = 0.0;
        bool slip = false;
        for (int f = 0; f < FREQ_SLOTS; f++) {
            int freq = 0;
            obs_code_to_text(o.code[f], &freq);
            const double lam = wavelength_of_code(o.code[f]);
            if (freq == 1 && o.L[f] != 0.0) l1 = o.L[f] * lam, p1 = o.P[f];
            if (freq == 3 && o.L[f] != 0.0) l5 = o.L[f] * lam, p5 = o.P[f];
            // Bit 0 of LLI marks a cycle slip. The satellite is then left out of this epoch, so
            // track_from forms no difference into it, nor out of it at the next epoch, and the
            // jump does not enter the track.
            if ((freq == 1 || freq == 3) && (o.LLI[f] & 1)) slip = true;
        }
        if (l1 == 0.0 || l5 == 0.0 || p1 == 0.0 || p5 == 0.0 || slip) continue;
        const double g1 = std::pow(carrier_frequency(1), 2), g5 = std::pow(carrier_frequency(3), 2);
        // The ionosphere scales with 1 / f^2, so weighting by f^2 cancels it. The weights are
        // about 2.261 and -1.261 and sum to 1, leaving the geometry unchanged. A code delay of 5 m
        // on L1 is 8.966 m on L5, and 2.261 * 5 - 1.261 * 8.966 is 0 within rounding.
        out.push_back({o.sat, (g1 * l1 - g5 * l5) / (g1 - g5), (g1 * p1 - g5 * p5) / (g1 - g5)});
    }
    return out;
}

// Lowest elevation used for the track; it also keeps the 1 / sin mapping of slant_troposphere away
// from the horizon, where it grows without limit.
constexpr double kTrackMask = 15.0 * kDegToRad;

// Metres of delay for an elevation in radians: 2.3 m at the zenith, 4.6 m at 30 degrees and 8.9 m
// at 15 degrees.
double slant_troposphere(double el) { return 2.3 / std::sin(el); }

// Where the iono-free code puts the antenna at one epoch, as an offset from x: broadcast orbits and
// clocks, one receiver clock per system, the worst satellite dropped while it is more than 10 m
// off. False without two satellites more than unknowns.
bool code_offset(const std::vector<IonoFree>& now, const std::vector<broadcast_eph_t>& ephs, gnss_time_t t,
                 const double* x, double* dx) {
    double at[3] = {x[0], x[1], x[2]}, llh[3];
    ecef_to_geodetic(x, llh);
    // Pointers into now, so that satellites can be dropped between rounds without copying or
    // changing the caller's list.
    std::vector<const IonoFree*> use;
    for (const IonoFree& b : now) use.push_back(&b);
    double clock = 0.0;  // m, of the first system: the signals arrived that much before the epoch's time
    // Each round forms the rows afresh about the improved position. Dropping satellites and
    // converging share the eight rounds, and running out of them returns false.
    for (int iter = 0; iter < 8; iter++) {
        std::vector<int> systems, column;  // the systems seen; each row's clock column
        std::vector<double> los, y;
        std::vector<const IonoFree*> rows;
        for (const IonoFree* b : use) {
            const broadcast_eph_t* eph = held_ephemeris(ephs, b->sat, t);
            if (!eph) continue;
            double e[3], dts, azel[2];
            // A receiver clock of 1 ms is 299,792 m, and a range can change by some 800 m/s, so
            // ignoring the clock in the reception time would cost up to about 0.8 m.
            const double r = range_at(*eph, time_add_seconds(t, -clock / SPEED_OF_LIGHT), at, e, &dts);
            const double el = azimuth_elevation(llh, e, azel);
            if (el < kTrackMask) continue;
            const int sys = sat_system_of(b->sat, nullptr);
            auto seen = std::find(systems.begin(), systems.end(), sys);
            // The index is taken before the system is added: for a system not yet seen it equals
            // the current size, which is the column the new entry gets.
            column.push_back(static_cast<int>(seen - systems.begin()));
            if (seen == systems.end()) systems.push_back(sys);
            // The receiver clock is left in y, so sol[3] is the whole clock in each round, whereas
            // sol[0] to sol[2] are only a step from at.
            y.push_back(b->code - (r - SPEED_OF_LIGHT * dts + slant_troposphere(el)));
            los.insert(los.end(), {-e[0], -e[1], -e[2]});
            rows.push_back(b);
        }
        const int n = 3 + static_cast<int>(systems.size()), m = static_cast<int>(y.size());
        // Three coordinates plus one clock per system: with GPS and Galileo n is 5 and seven
        // satellites are needed. The two spare rows make the residuals mean something when a bad
        // satellite is looked for.
        if (m < n + 2) return false;
        std::vector<double> H(static_cast<size_t>(n) * m, 0.0);
        for (int j = 0; j < m; j++) {
            // Row j of the design matrix is stored as the n consecutive values from n * j, the
            // layout least_squares_solve takes.
            for (int i = 0; i < 3; i++) H[n * j + i] = los[3 * j + i];
            H[n * j + 3 + column[j]] = 1.0;
        }
        std::vector<double> sol(n), Q(static_cast<size_t>(n) * n);
        if (least_squares_solve(H.data(), y.data(), n, m, sol.data(), Q.data()) != 0) return false;
        int worst = -1;
        double worst_res = 10.0;
        for (int j = 0; j < m; j++) {
            double res = y[j];
            for (int i = 0; i < n; i++) res -= H[n * j + i] * sol[i];
            if (std::fabs(res) > worst_res) worst_res = std::fabs(res), worst = j;
        }
        for (int i = 0; i < 3; i++) at[i] += sol[i];
        clock = sol[3];
        if (worst >= 0) {
            // rows maps the residual back to its satellite, as satellites without ephemeris or
            // below the mask have no row. The step just taken included the bad satellite, so
            // another round is needed before convergence is tested.
            use.erase(std::find(use.begin(), use.end(), rows[worst]));
            continue;
        }
        if (std::sqrt(sol[0] * sol[0] + sol[1] * sol[1] + sol[2] * sol[2]) < 1e-3) {
            for (int i = 0; i < 3; i++) dx[i] = at[i] - x[i];
            return true;
        }
    }
    return false;
}

// Adds one epoch's rows, y = A (displacement, clock) + B s with s the error of the place they were
// formed about, to the normal equations of s with the epoch's own unknowns eliminated:
// N += B'B - B'A Q A'B and v += B'y - B'A Q A'y, where Q = (A'A)^-1.
void add_start_rows(const std::vector<double>& A, const std::vector<double>& B, const std::vector<double>& y,
                    const double* Q, double* N, double* v) {
    // Matrices here are stored by column, element (r, c) at r + rows * c, while A and B hold one
    // measurement after another, 4 and 3 values each.
    double AB[12] = {}, Ay[4] = {};  // A'B (4 x 3) and A'y
    for (size_t j = 0; j < y.size(); j++) {
        for (int r = 0; r < 4; r++) {
            Ay[r] += A[4 * j + r] * y[j];
            for (int c = 0; c < 3; c++) AB[r + 4 * c] += A[4 * j + r] * B[3 * j + c];
        }
        for (int r = 0; r < 3; r++) {
            v[r] += B[3 * j + r] * y[j];
            for (int c = 0; c < 3; c++) N[r + 3 * c] += B[3 * j + r] * B[3 * j + c];
        }
    }
    double QAB[12] = {}, QAy[4] = {};
    for (int r = 0; r < 4; r++) {
        for (int k = 0; k < 4; k++) {
            QAy[r] += Q[r + 4 * k] * Ay[k];
            for (int c = 0; c < 3; c++) QAB[r + 4 * c] += Q[r + 4 * k] * AB[k + 4 * c];
        }
    }
    // Taking away the part of B that the epoch's own displacement and clock can explain leaves
    // only what the epoch says about s. Q must come from the same rows as A, or the subtraction
    // does not match the sums above. N and v build up over the epochs, so the caller starts them
    // at zero.
    for (int r = 0; r < 3; r++) {
        for (int k = 0; k < 4; k++) {
            v[r] -= AB[k + 4 * r] * QAy[k];
            for (int c = 0; c < 3; c++) N[r + 3 * c] -= AB[k + 4 * r] * QAB[k + 4 * c];
        }
    }
}

// The track from start, in east, north and up at frame (latitude, longitude, height), and the
// code offsets from it of the epochs that have one.
std::vector<Enu> track_from(const std::string& obs_path, const std::vector<broadcast_eph_t>& ephs,
                            const double* start, const double* frame,
                            std::vector<std::array<double, 3>>* code_offsets, double* start_error,
                            std::string* error) {
    // Normal equations of the start's error, the epochs' displacements and clocks eliminated.
    double N[9] = {}, v[3] = {};
    std::vector<Enu> track;
    ObsReader reader(obs_path, "", error);
    if (!error->empty()) return track;
    double x[3], llh[3];
    for (int i = 0; i < 3; i++) x[i] = start[i];
    ecef_to_geodetic(x, llh);
    double enu_sum[3] = {0, 0, 0};
    std::vector<IonoFree> prev;
    gnss_time_t prev_time{};
    while (obs_set_t* obs = reader.next()) {
        const gnss_time_t t = obs->data[0].time;
        std::vector<IonoFree> now = iono_free(*obs);
        // The first epoch has nothing to be differenced with and enters the track as a zero
        // offset.
        if (!track.empty()) {
            // Rows of the displacement and clock change, one per satellite seen in both epochs.
            std::vector<double> A, B, y;
            for (const IonoFree& b : now) {
                auto a =
                    std::find_if(prev.begin(), prev.end(), [&](const IonoFree& p) { return p.sat == b.sat; });
                // Both ranges below use the ephemeris held at the later epoch. Taking one for each
                // epoch would put the step between two broadcast sets into the difference when a
                // new one arrives.
                const broadcast_eph_t* eph = held_ephemeris(ephs, b.sat, t);
                if (a == prev.end() || !eph) continue;
                double e0[3], e1[3], d0, d1, azel[2];
                const double r0 = range_at(*eph, prev_time, x, e0, &d0);
                const double r1 = range_at(*eph, t, x, e1, &d1);
                const double el0 = azimuth_elevation(llh, e0, azel), el1 = azimuth_elevation(llh, e1, azel);
                if (el1 < kTrackMask) continue;
                const double trop = slant_troposphere(el1) - slant_troposphere(el0);
                // The change in phase less the changes in range, satellite clock and troposphere,
                // all computed at the fixed point x. What is left is the antenna's displacement
                // along the line of sight and the receiver clock change; the constant phase
                // ambiguity cancels between the epochs.
                y.push_back(b.phase - a->phase - (r1 - r0) + SPEED_OF_LIGHT * (d1 - d0) - trop);
                A.insert(A.end(), {-e1[0], -e1[1], -e1[2], 1.0});
                // The sign makes s the assumed place minus the true one, which is why phase_track
                // moves the start by minus start_error. The start's error is taken to carry over
                // unchanged to each later place.
                B.insert(B.end(), {e1[0] - e0[0], e1[1] - e0[1], e1[2] - e0[2]});
            }
            // Least squares, the worst row dropped while it is more than 5 cm off.
            double sol[4] = {0, 0, 0, 0}, Q[16];
            for (;;) {
                const int m = static_cast<int>(y.size());
                // Four unknowns need a fifth row, since with four the residuals vanish and a bad
                // satellite could not be seen. One missed L1 cycle is 0.19 * 2.26 = 0.43 m in the
                // combination, well above the 5 cm limit.
                if (m < 5 || least_squares_solve(A.data(), y.data(), 4, m, sol, Q) != 0) {
                    *error = "too few satellites for the track at epoch " + std::to_string(track.size());
                    return {};
                }
                int worst = 0;
                double worst_res = 0.0;
                for (int j = 0; j < m; j++) {
                    double r = y[j];
                    for (int i = 0; i < 4; i++) r -= A[4 * j + i] * sol[i];
                    if (std::fabs(r) > worst_res) worst_res = std::fabs(r), worst = j;
                }
                if (worst_res <= 0.05) break;
                // The three arrays describe the same rows and must shrink together: for worst = 2,
                // elements 8 to 11 leave A and 6 to 8 leave B.
                y.erase(y.begin() + worst);
                A.erase(A.begin() + 4 * worst, A.begin() + 4 * worst + 4);
                B.erase(B.begin() + 3 * worst, B.begin() + 3 * worst + 3);
            }
            // Called once the bad rows are gone, so that they do not enter the start's equations
            // and Q belongs to the rows passed.
            add_start_rows(A, B, y, Q, N, v);
            double enu[3];
            ecef_to_local(frame, sol, enu);
            // x follows the antenna so that the next lines of sight start from its new place. The
            // sum is kept in the fixed axes of frame, so offsets of distant epochs stay
            // comparable.
            for (int i = 0; i < 3; i++) x[i] += sol[i], enu_sum[i] += enu[i];
        }
        track.push_back({enu_sum[0], enu_sum[1], enu_sum[2]});
        std::array<double, 3> dx{};
        // Runs after x has been moved to this epoch, and before now is handed to prev. Epochs
        // without a code position simply add no offset.
        if (code_offset(now, ephs, t, x, dx.data())) code_offsets->push_back(dx);
        prev = std::move(now);
        prev_time = t;
    }
    start_error[0] = start_error[1] = start_error[2] = 0.0;
    // If N cannot be inverted, as with a single epoch where it is all zeros, the error stays zero,
    // which phase_track reads as converged.
    if (mat_invert(N, 3) == 0)
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++) start_error[r] += N[r + 3 * c] * v[c];
    return track;
}

// Averages the two middle values of an even count, unlike quantile, which returns one of the
// values: {1, 2, 3, 10} gives 2.5 here and 2 from quantile at 0.5. The input must not be empty.
double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

}  // namespace

std::vector<Enu> phase_track(const std::string& obs_path, const std::string& nav, std::string* error) {
    const std::vector<broadcast_eph_t> ephs = read_ephemerides(nav, error);
    if (!error->empty()) return {};
    // Opened only for the header position; track_from opens the file again in each pass.
    ObsReader header(obs_path, "", error);
    if (!error->empty()) return {};
    // Each second's displacement is solved about where the track says the antenna is. The lines of
    // sight turn by some 1.5e-4 rad/s, so a track begun d metres from the antenna gains 1.5e-4 d
    // m/s: the moving receiver, which starts 300 m from its header position, drifted 4 cm/s. So
    // the start is found first: from the header position moved by the median offset of the
    // iono-free code positions (a few metres off), then from the phases themselves, whose rates
    // place the antenna too (the error of the start enters each row as the turn of its line of
    // sight), until that moves it by less than 5 cm.
    double start[3], frame[3];
    for (int i = 0; i < 3; i++) start[i] = header.approx()[i];
    // The axes are fixed here, from the header position, and are not recomputed when start moves,
    // so each pass gives its track in the same frame.
    ecef_to_geodetic(start, frame);
    std::vector<Enu> track;
    for (int pass = 0; pass < 8; pass++) {
        std::vector<std::array<double, 3>> offsets;
        double start_error[3];
        track = track_from(obs_path, ephs, start, frame, &offsets, start_error, error);
        if (!error->empty()) return {};
        double move[3];
        if (pass == 0) {
            if (offsets.empty()) {
                *error = "no code position for the track's start in " + obs_path;
                return {};
            }
            // The median per axis keeps single bad code positions from pulling the start away.
            for (int i = 0; i < 3; i++) {
                std::vector<double> c;
                for (const auto& o : offsets) c.push_back(o[i]);
                move[i] = median_of(c);
            }
        } else {
            for (int i = 0; i < 3; i++) move[i] = -start_error[i];
        }
        // The first pass is excluded because its move comes from code and the track was still
        // formed about the header position. When the loop ends here, the track returned is the one
        // just formed, from a start within 5 cm of the solution.
        if (pass > 0 && std::sqrt(move[0] * move[0] + move[1] * move[1] + move[2] * move[2]) < 0.05) break;
        for (int i = 0; i < 3; i++) start[i] += move[i];
    }
    return track;
}

// The recording's own movement with the skipped epochs cut off, so that element k belongs to epoch
// k of a replay with the same cfg. The offsets still refer to the first epoch of the file, a
// constant that off_own_track removes.
std::vector<Enu> own_track(const ReplayConfig& cfg, std::string* error) {
    std::vector<Enu> track = phase_track(cfg.obs, cfg.nav, error);
    if (!error->empty()) return {};
    const size_t skip = static_cast<size_t>(std::max(cfg.skip_epochs, 0));
    track.erase(track.begin(), track.begin() + static_cast<std::ptrdiff_t>(std::min(skip, track.size())));
    return track;
}

// Replays the recording once as it is and once moved along cfg.track, then measures how far the
// moved fixes are from where the track should put them. off_track stays empty if there is no
// track, a replay failed or the still run has no fix to refer to.
TrackRun run_on_track(const ReplayConfig& cfg) {
    TrackRun out;
    ReplayConfig still = cfg;
    still.track.clear();
    out.still = run_replay(still);
    out.moving = run_replay(cfg);
    double stood[3], llh[3];
    if (cfg.track.empty() || !out.still.error.empty() || !out.moving.error.empty() ||
        !fixed_median(out.still, stood))
        return out;
    ecef_to_geodetic(stood, llh);
    for (size_t k = static_cast<size_t>(std::max(cfg.track_start, 0)); k < out.moving.epochs.size(); k++) {
        const ReplayEpoch& e = out.moving.epochs[k];
        if (e.stat != SOLQ_FIX) continue;
        // The same index and hold at the last offset as in rinex_stream, so each epoch is compared
        // with the offset that was applied to it. If the still median is the origin and the offset
        // is 5 m east, a fix 5.02 m east gives 0.02.
        const Enu& d = cfg.track[std::min(k - static_cast<size_t>(cfg.track_start), cfg.track.size() - 1)];
        double dx[3], enu[3];
        for (int i = 0; i < 3; i++) dx[i] = e.rr[i] - stood[i];
        ecef_to_local(llh, dx, enu);
        out.off_track.push_back({enu[0] - d.e, enu[1] - d.n, enu[2] - d.u});
    }
    return out;
}

std::vector<Enu> off_own_track(const ReplayResult& r, const std::vector<Enu>& track) {
    std::vector<Enu> out;
    double pos[3];
    ecef_to_geodetic(r.approx, pos);
    // Epochs and track are paired by index, which needs a track from own_track with the same skip;
    // the longer of the two is cut short.
    for (size_t k = 0; k < r.epochs.size() && k < track.size(); k++) {
        const ReplayEpoch& e = r.epochs[k];
        if (e.stat != SOLQ_FIX) continue;
        double d[3], enu[3];
        for (int i = 0; i < 3; i++) d[i] = e.rr[i] - r.approx[i];
        ecef_to_local(pos, d, enu);
        out.push_back({enu[0] - track[k].e, enu[1] - track[k].n, enu[2] - track[k].u});
    }
    std::vector<double> axis[3];
    for (const Enu& o : out) axis[0].push_back(o.e), axis[1].push_back(o.n), axis[2].push_back(o.u);
    if (out.empty()) return out;
    // The track gives movement but not absolute place, so a constant offset between it and the
    // fixes means nothing. Subtracting the median of each axis leaves the scatter about the common
    // path.
    const double m[3] = {quantile(axis[0], 0.5), quantile(axis[1], 0.5), quantile(axis[2], 0.5)};
    for (Enu& o : out) o.e -= m[0], o.n -= m[1], o.u -= m[2];
    return out;
}

// Fixed positions as east, north and up offsets from ref, an earth-centred position. Epochs
// without a fix are left out, so the index no longer matches that of r.epochs.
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

// Nearest-rank quantile: the result is one of the values, without interpolation. Ten values at
// 0.95 give ceil(9.5) - 1 = 9, the largest; four at 0.5 give index 1. An empty input gives 0.0,
// which looks like a perfect result, so callers who care must check the size themselves.
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t k =
        std::min(v.size() - 1, static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())) - 1));
    return v[q <= 0 ? 0 : k];
}

// The horizontal and vertical quantiles are taken separately and may come from different epochs.
// Both measure distance from zero, not from the mean, so a constant offset counts in full.
Spread spread(const std::vector<Enu>& offsets, double q) {
    std::vector<double> h, v;
    for (const Enu& e : offsets) {
        h.push_back(std::hypot(e.e, e.n));
        v.push_back(std::fabs(e.u));
    }
    return {quantile(h, q), quantile(v, q)};
}

// Median of the fixed positions, axis by axis, so the point need not be one of the solutions.
// Returns false and leaves out untouched when there is no fix.
bool fixed_median(const ReplayResult& r, double out[3]) {
    std::vector<double> axis[3];
    for (const ReplayEpoch& e : r.epochs)
        if (e.stat == SOLQ_FIX)
            for (int i = 0; i < 3; i++) axis[i].push_back(e.rr[i]);
    if (axis[0].empty()) return false;
    for (int i = 0; i < 3; i++) out[i] = quantile(axis[i], 0.5);
    return true;
}

// Reads lines of time of week and earth-centred x, y, z. Lines that do not start with four numbers
// are passed over, and further columns are ignored. The key is the nearest whole second, so of two
// lines in the same second the later one stays.
PositionsByTow read_positions(std::istream& in) {
    PositionsByTow out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        double tow, x, y, z;
        if (fields >> tow >> x >> y >> z) out[std::lround(tow)] = {x, y, z};
    }
    return out;
}

// Median offset of the single-point solutions from other positions of the same second. Times are
// rounded on both sides, so 86400.0004 and 86400 match. Since zero offsets are also returned when
// nothing matched, *n has to be looked at first.
Enu median_single_offset(const ReplayResult& r, const PositionsByTow& other, int* n) {
    std::vector<double> e, nn, u;
    for (const ReplayEpoch& ep : r.epochs) {
        const auto o = other.find(std::lround(ep.tow));
        if (ep.stat != SOLQ_SINGLE || o == other.end()) continue;
        double llh[3], d[3], enu[3];
        ecef_to_geodetic(o->second.data(), llh);
        for (int i = 0; i < 3; i++) d[i] = ep.rr[i] - o->second[i];
        ecef_to_local(llh, d, enu);
        e.push_back(enu[0]);
        nn.push_back(enu[1]);
        u.push_back(enu[2]);
    }
    *n = static_cast<int>(u.size());
    if (u.empty()) return {0, 0, 0};
    return {quantile(e, 0.5), quantile(nn, 0.5), quantile(u, 0.5)};
}

}  // namespace korvane::realdata
