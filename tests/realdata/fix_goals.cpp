/*
 * Turns a replay's epochs and a notion of where the antenna was into the figures that judge its
 * FIX and FLOAT labels. A generated scenario is loaded and written into a replay config. Once the
 * run is made, truth_positions, standing_at or along_track gives a list of positions that
 * epoch_errors compares with the solutions and goal_figures counts. These lists are matched to the
 * run by index, so entry k must belong to epoch k, and a position of three zeros means the place
 * is unknown. The functions keep no state between calls.
 */
#include "tests/realdata/fix_goals.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "clas/models/frames.h"

namespace korvane::realdata {

namespace fs = std::filesystem;

namespace {

// The whole of a gzip file; false when it cannot be read.
bool read_gzip(const std::string& path, std::string* out) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char buf[1 << 16];
    int n = 0;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    // gzread gives 0 at the end of the data and a negative number on an error, so the last n tells
    // a complete read from a broken one. After a failure, out may hold the part already read.
    const bool ok = n == 0;
    gzclose(f);
    return ok;
}

}  // namespace

// *error must be empty on entry, because the final check for epochs reads it to learn whether
// parsing went well. After an error the scenario returned is only partly filled.
GeneratedScenario load_generated(const std::string& dir, std::string* error) {
    GeneratedScenario s;
    s.dir = dir;
    for (const char* name : {"obs.rtcm", "l6.bin", "grid.def", "truth.json.gz"})
        if (!fs::exists(fs::path(dir) / name)) {
            *error = "no " + std::string(name) + " in " + dir;
            return s;
        }
    // An L6 frame starts with its preamble 1A CF FC 1D and then the PRN it came from.
    std::ifstream l6(fs::path(dir) / "l6.bin", std::ios::binary);
    // Unsigned bytes, since 0xCF and 0xFC would never equal a signed char, and a PRN such as 193
    // would turn negative.
    unsigned char head[5] = {};
    if (!l6.read(reinterpret_cast<char*>(head), sizeof head) || head[0] != 0x1A || head[1] != 0xCF ||
        head[2] != 0xFC || head[3] != 0x1D) {
        *error = "l6.bin of " + dir + " does not start with an L6 frame";
        return s;
    }
    s.l6_prn = head[4];
    std::string text;
    if (!read_gzip((fs::path(dir) / "truth.json.gz").string(), &text)) {
        *error = "cannot read the truth of " + dir;
        return s;
    }
    // at() and get() throw on a missing key or a wrong type, so one handler covers every malformed
    // truth. An epoch without a tide leaves tow one entry longer than tide.
    try {
        const nlohmann::json truth = nlohmann::json::parse(text);
        s.week = truth.at("time").at("week").get<int>();
        s.tow_start = truth.at("time").at("tow_start_s").get<double>();
        const auto& ecef = truth.at("receiver").at("ecef_m");
        for (int i = 0; i < 3; i++) s.mean[i] = ecef.at(i).get<double>();
        for (const auto& e : truth.at("epochs")) {
            s.tow.push_back(e.at("tow_s").get<double>());
            const auto& t = e.at("tide_ecef_m");
            s.tide.push_back({t.at(0).get<double>(), t.at(1).get<double>(), t.at(2).get<double>()});
        }
    } catch (const nlohmann::json::exception& e) {
        *error = "the truth of " + dir + ": " + e.what();
    }
    if (error->empty() && s.tow.empty()) *error = "the truth of " + dir + " has no epochs";
    return s;
}

// Only the stream, L6 and grid fields are replaced; the caller's profile, mode and defaults pass
// through.
ReplayConfig generated_config(const GeneratedScenario& s, ReplayConfig cfg) {
    const fs::path dir = s.dir;
    cfg.rtcm = (dir / "obs.rtcm").string();
    cfg.rtcm_week = s.week;
    cfg.rtcm_tow = s.tow_start;
    cfg.l6 = (dir / "l6.bin").string();
    cfg.l6_prn = s.l6_prn;
    cfg.grid = (dir / "grid.def").string();
    return cfg;
}

std::vector<std::array<double, 3>> truth_positions(const GeneratedScenario& s, const ReplayResult& r,
                                                   bool tide_modelled) {
    // Epochs are matched by whole second, as times held as doubles may differ in their last
    // digits: 100.0 and 99.9999 both give key 100. Of truth epochs sharing a second, the later one
    // stands.
    std::map<long, size_t> by_tow;
    for (size_t k = 0; k < s.tow.size(); k++) by_tow[std::lround(s.tow[k])] = k;
    std::vector<std::array<double, 3>> out;
    for (const ReplayEpoch& e : r.epochs) {
        const auto at = by_tow.find(std::lround(e.tow));
        std::array<double, 3> p{0, 0, 0};
        if (at != by_tow.end())
            for (int i = 0; i < 3; i++) p[i] = s.mean[i] + (tide_modelled ? 0.0 : s.tide[at->second][i]);
        out.push_back(p);
    }
    return out;
}

std::vector<std::array<double, 3>> standing_at(const ReplayResult& r, const double ref[3]) {
    return std::vector<std::array<double, 3>>(r.epochs.size(), {ref[0], ref[1], ref[2]});
}

// Works in two passes: the first gathers how far each FIX lies from the track, the second shifts
// the whole track by the median. Offsets of 0.30, 0.32 and 0.90 m in height shift it by 0.32 m, so
// one stray FIX hardly matters. Errors against the result are therefore relative to the median
// FIX, and a shift common to all of them does not show.
std::vector<std::array<double, 3>> along_track(const ReplayResult& r, const std::vector<Enu>& track) {
    // The track knows the path, not where it lies: the median of the FIX epochs' offsets from it
    // places it, as off_own_track does.
    std::vector<double> axis[3];
    double llh[3];
    // The local axes stay at the header position for both passes, because the track's entries are
    // expressed there.
    clas::ecef_to_geodetic(r.approx, llh);
    for (size_t k = 0; k < r.epochs.size() && k < track.size(); k++) {
        const ReplayEpoch& e = r.epochs[k];
        if (e.stat != 1) continue;
        double d[3], enu[3];
        for (int i = 0; i < 3; i++) d[i] = e.rr[i] - r.approx[i];
        clas::ecef_to_local(llh, d, enu);
        axis[0].push_back(enu[0] - track[k].e);
        axis[1].push_back(enu[1] - track[k].n);
        axis[2].push_back(enu[2] - track[k].u);
    }
    // With an empty list epoch_errors marks no epoch as having an error.
    if (axis[0].empty()) return {};
    const double m[3] = {quantile(axis[0], 0.5), quantile(axis[1], 0.5), quantile(axis[2], 0.5)};
    std::vector<std::array<double, 3>> out;
    for (size_t k = 0; k < r.epochs.size(); k++) {
        std::array<double, 3> p{0, 0, 0};
        if (k < track.size()) {
            const double enu[3] = {track[k].e + m[0], track[k].n + m[1], track[k].u + m[2]};
            double d[3];
            clas::local_to_ecef(llh, enu, d);
            for (int i = 0; i < 3; i++) p[i] = r.approx[i] + d[i];
        }
        out.push_back(p);
    }
    return out;
}

std::vector<EpochError> epoch_errors(const ReplayResult& r, const std::vector<std::array<double, 3>>& truth) {
    std::vector<EpochError> out(r.epochs.size());
    for (size_t k = 0; k < r.epochs.size() && k < truth.size(); k++) {
        const ReplayEpoch& e = r.epochs[k];
        const std::array<double, 3>& t = truth[k];
        // The exact comparison with zero suits a mark that is assigned, not computed.
        if (e.stat == 0 || (t[0] == 0.0 && t[1] == 0.0 && t[2] == 0.0)) continue;
        double llh[3], d[3], enu[3];
        clas::ecef_to_geodetic(t.data(), llh);
        for (int i = 0; i < 3; i++) d[i] = e.rr[i] - t[i];
        clas::ecef_to_local(llh, d, enu);
        // The solution's covariance, xx yy zz xy yz zx, as a full matrix.
        const double* q = e.qr;
        // Symmetric, so each covariance fills two cells: xy is q[3], yz is q[4] and zx, in the
        // corners, is q[5].
        const double P[9] = {q[0], q[3], q[5], q[3], q[1], q[4], q[5], q[4], q[2]};
        double Q[9];
        clas::ecef_cov_to_local(llh, P, Q);
        EpochError& o = out[k];
        o.has = true;
        o.off = {enu[0], enu[1], enu[2]};
        // Elements 0, 4 and 8 are the east, north and up variances. Rounding can leave a tiny
        // negative one, whose root would be NaN.
        o.sigma = {std::sqrt(std::max(Q[0], 0.0)), std::sqrt(std::max(Q[4], 0.0)),
                   std::sqrt(std::max(Q[8], 0.0))};
    }
    return out;
}

GoalFigures goal_figures(const ReplayResult& r, const std::vector<EpochError>& errors) {
    GoalFigures g;
    g.epochs = static_cast<int>(r.epochs.size());
    g.first_correction = r.first_correction;
    g.first_fix = r.first_fix;
    g.fixed_share = r.fixed_share();
    int within[3] = {0, 0, 0};
    for (size_t k = 0; k < r.epochs.size() && k < errors.size(); k++) {
        const EpochError& e = errors[k];
        if (!e.has) continue;
        const int stat = r.epochs[k].stat;
        if (stat == 1) {
            const double h = std::hypot(e.off.e, e.off.n), v = std::fabs(e.off.u);
            ++g.fix;
            // Each comparison adds 1 or 0. A FIX 0.03 m across and 0.25 m in height is wrong by
            // its height but not far, being 0.252 m off in all.
            g.fix_far += std::sqrt(h * h + v * v) > kFarOff;
            g.fix_wrong += h > kWrongH || v > kWrongV;
            g.max_h = std::max(g.max_h, h);
            g.max_v = std::max(g.max_v, v);
        } else if (stat == 2 && static_cast<int>(k) >= kFloatFrom) {
            ++g.floats;
            within[0] += std::fabs(e.off.e) <= 3.0 * e.sigma.e;
            within[1] += std::fabs(e.off.n) <= 3.0 * e.sigma.n;
            within[2] += std::fabs(e.off.u) <= 3.0 * e.sigma.u;
        }
    }
    // Without FLOAT epochs the share is 1, so float_honest() holds for a run that is fixed
    // throughout; three of four within gives 0.75.
    for (int i = 0; i < 3; i++)
        g.float_within[i] = g.floats > 0 ? static_cast<double>(within[i]) / g.floats : 1.0;
    return g;
}

std::string goal_line(const GoalFigures& g) {
    char buf[256];
    // The delay carries its sign: a first FIX at epoch 35 after corrections at 10 prints +25, and
    // -1 stands for no delay to state.
    std::snprintf(buf, sizeof buf,
                  "fix %d far %d wrong %d (max %.3f/%.3f m) first %+d fixed %.1f %% float %d in 3sd "
                  "%.2f/%.2f/%.2f",
                  g.fix, g.fix_far, g.fix_wrong, g.max_h, g.max_v, g.fix_delay(), 100.0 * g.fixed_share,
                  g.floats, g.float_within[0], g.float_within[1], g.float_within[2]);
    return buf;
}

}  // namespace korvane::realdata
