// korvane-clas-replay: one real recording through a whole engine context, as the product feeds it
// (see clas_replay.h), with the figures the real-data goals are stated in.
//
//   korvane-clas-replay OBS NAV L6 PROFILE [--mode ppp-rtk|vrs-rtk|single] [--epochs N] [--trace N]
//                       [--keep DIR] [--ref X,Y,Z] [--opt name=value]... [--epochs-out FILE]
//                       [--doppler off] [--known LAT,LON,H] [--track-from OBS[,NAV] [--track-start K]]
//                       [--own-track on] [--steps on] [--single-against FILE] [--goals on]
//   korvane-clas-replay --scenario DIR PROFILE [--mode M] [--trace N] [--keep DIR] [--opt name=value]...
//                       [--epochs-out FILE]
//
// Run from the checkout (it reads data/prtk_defaults.conf and the recordings' grid file beside OBS).
// Prints the statuses as digits, then: first correction epoch, first FIX, the share fixed after
// it, the 95 % horizontal and vertical spread of the FIX epochs around their median, and the
// median's offset (E, N, U) from the reference (the header's position unless --ref).
// With --track-from, a static OBS is made to drive the path of the moving receiver recorded in the
// named file (its phases give the path, with NAV or else the run's navigation file) from epoch K
// on; the figures are of that run, its FIX epochs measured against where the still run puts the
// antenna plus the path. With --own-track on, a moving OBS's FIX epochs are measured against its
// own path instead of their median. With --steps on, the RMS of the one-second height steps of
// the FIX epochs at each second of the service's 30-second cycle: a step that only some seconds
// show is a correction taking over at that second. With --single-against FILE, the median east,
// north and up offset of the SINGLE epochs from FILE's position of the same second (lines
// "tow x y z ...", as tests/realdata/spp_oracle.py prints its independent point solution).
// With --goals on, a line "goals: ..." of what a user may trust of the labels (fix_goals.h): the
// FIX epochs more than 1 m and more than 10 cm H / 20 cm V from the reference (--ref, or the own
// track with --own-track on), the first FIX after the first corrections, the share fixed after it,
// and the FLOAT epochs from epoch 60 on within three of their stated standard deviations (E/N/U);
// and "fixed median X,Y,Z" of the FIX epochs (ECEF).
// With --scenario, a generated scenario's folder (obs.rtcm, l6.bin, grid.def, truth.json.gz) is
// played at its own date and measured against its truth: the goals line always, and --epochs-out
// writes each epoch's "tow status ns ratio east north up sd_east sd_north sd_up" (m) from the truth.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>

#include "clas/records/records_base.h"
#include "tests/realdata/clas_replay.h"
#include "tests/realdata/fix_goals.h"

using namespace korvane::realdata;

namespace {

// "95 % within H / V (max H / V)" of offsets.
void print_spread(const std::vector<Enu>& offsets) {
    const Spread s95 = spread(offsets, 0.95), most = spread(offsets, 1.0);
    std::printf("95%% within %.3f m H, %.3f m V (max %.3f / %.3f)", s95.h, s95.v, most.h, most.v);
}

// RMS (cm) of the one-second height steps between consecutive FIX epochs, by their second of the
// service's 30-second correction cycle.
void print_cycle_steps(const ReplayResult& r, const double med[3]) {
    std::vector<double> tows;
    for (const ReplayEpoch& e : r.epochs)
        if (e.stat == korvane::clas::SOLQ_FIX) tows.push_back(e.tow);
    const std::vector<Enu> off = fixed_enu(r, med);
    double sum[30] = {};
    int count[30] = {};
    for (size_t i = 1; i < off.size(); i++) {
        if (tows[i] - tows[i - 1] != 1.0) continue;
        const int second = static_cast<int>(std::fmod(tows[i], 30.0));
        sum[second] += std::pow(off[i].u - off[i - 1].u, 2);
        count[second]++;
    }
    std::printf("height steps by second of the 30 s cycle (RMS cm):");
    for (int k = 0; k < 30; k++)
        if (count[k] > 0) std::printf(" %d:%.1f", k, 100.0 * std::sqrt(sum[k] / count[k]));
    std::printf("\n");
}

// Reads a profile's text; false when it cannot.
bool read_profile(const char* path, std::string* text) {
    std::ifstream pf(path);
    if (!pf) return false;
    std::stringstream ss;
    ss << pf.rdbuf();
    *text = ss.str();
    return true;
}

// The shipped profiles model the solid Earth tide: their solutions are the tide-free position.
bool models_tide(const ReplayConfig& c) {
    std::string value;
    std::istringstream lines(c.profile);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("pos1-tidecorr", 0) == 0) value = line.substr(line.find('=') + 1);
    for (const std::string& o : c.extra_options)
        if (o.rfind("pos1-tidecorr", 0) == 0) value = o.substr(o.find('=') + 1);
    value = value.substr(0, value.find_first_of(" \t#"));
    return !value.empty() && value != "off" && value != "0";
}

// The options a scenario run and a recording run share; false for any other key.
bool shared_option(const std::string& k, const std::string& v, ReplayConfig& c, std::string& epochs_out) {
    if (k == "--mode")
        c.mode = v;
    else if (k == "--trace")
        c.trace_level = std::atoi(v.c_str());
    else if (k == "--keep")
        c.keep_dir = v;
    else if (k == "--opt")
        c.extra_options.push_back(v);
    else if (k == "--epochs-out")
        epochs_out = v;
    else
        return false;
    return true;
}

// korvane-clas-replay --scenario DIR PROFILE [options]
int run_scenario(int argc, char** argv) {
    ReplayConfig c;
    if (!read_profile(argv[3], &c.profile)) {
        std::fprintf(stderr, "cannot read profile %s\n", argv[3]);
        return 2;
    }
    c.defaults = "data/prtk_defaults.conf";
    std::string epochs_out;
    for (int i = 4; i < argc; i += 2) {
        const std::string k = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", k.c_str());
            return 2;
        }
        const std::string v = argv[i + 1];
        if (!shared_option(k, v, c, epochs_out)) {
            std::fprintf(stderr, "unknown option %s with --scenario\n", k.c_str());
            return 2;
        }
    }
    std::string error;
    const GeneratedScenario s = load_generated(argv[2], &error);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    c = generated_config(s, c);
    ReplayResult r = run_replay(c);
    if (!r.error.empty()) {
        std::fprintf(stderr, "%s\n", r.error.c_str());
        return 1;
    }
    for (int i = 0; i < 3; i++) r.approx[i] = s.mean[i];
    const std::vector<EpochError> err = epoch_errors(r, truth_positions(s, r, models_tide(c)));
    if (!epochs_out.empty()) {
        std::ofstream f(epochs_out);
        f << std::fixed;
        for (size_t k = 0; k < r.epochs.size(); k++) {
            const ReplayEpoch& e = r.epochs[k];
            const EpochError& d = err[k];
            f << std::setprecision(1) << e.tow << " " << e.stat << " " << e.ns << " " << std::setprecision(2)
              << e.ratio << std::setprecision(4) << " " << d.off.e << " " << d.off.n << " " << d.off.u << " "
              << d.sigma.e << " " << d.sigma.n << " " << d.sigma.u << "\n";
        }
    }
    std::printf("%s\n", r.line().c_str());
    std::printf("goals: %s\n", goal_line(goal_figures(r, err)).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--scenario") return run_scenario(argc, argv);
    if (argc < 5) {
        std::fprintf(
            stderr,
            "usage: %s OBS NAV L6 PROFILE [--mode M] [--epochs N] [--trace N] [--keep DIR] "
            "[--ref X,Y,Z] [--opt name=value]... [--epochs-out FILE] [--doppler off] [--goals on]\n"
            "       %s --scenario DIR PROFILE [--mode M] [--opt name=value]... [--epochs-out FILE]\n",
            argv[0], argv[0]);
        return 2;
    }
    ReplayConfig c;
    c.obs = argv[1];
    c.nav = argv[2];
    c.l6 = argv[3];
    if (!read_profile(argv[4], &c.profile)) {
        std::fprintf(stderr, "cannot read profile %s\n", argv[4]);
        return 2;
    }
    c.defaults = "data/prtk_defaults.conf";
    c.grid = (std::filesystem::path(c.obs).parent_path() / "clas_grid.def").string();
    double ref[3] = {0, 0, 0};
    bool have_ref = false;
    std::string epochs_out, track_from, single_against;
    bool own_track = false, steps = false, goals = false;
    for (int i = 5; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (shared_option(k, v, c, epochs_out))
            continue;
        else if (k == "--epochs")
            c.max_epochs = std::atoi(v.c_str());
        else if (k == "--doppler")
            c.doppler = v != "off";
        else if (k == "--skip")
            c.skip_epochs = std::atoi(v.c_str());
        else if (k == "--signals")
            c.signals = v;
        else if (k == "--known")
            std::sscanf(v.c_str(), "%lf,%lf,%lf", &c.known_llh[0], &c.known_llh[1], &c.known_llh[2]);
        else if (k == "--track-from")
            track_from = v;
        else if (k == "--track-start")
            c.track_start = std::atoi(v.c_str());
        else if (k == "--own-track")
            own_track = v == "on";
        else if (k == "--steps")
            steps = v == "on";
        else if (k == "--goals")
            goals = v == "on";
        else if (k == "--single-against")
            single_against = v;
        else if (k == "--ref")
            have_ref = std::sscanf(v.c_str(), "%lf,%lf,%lf", &ref[0], &ref[1], &ref[2]) == 3;
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    PositionsByTow against;
    if (!single_against.empty()) {
        std::ifstream in(single_against);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", single_against.c_str());
            return 2;
        }
        against = read_positions(in);
    }
    if (!track_from.empty()) {
        std::string error;
        const size_t comma = track_from.find(',');
        const std::string track_nav = comma == std::string::npos ? c.nav : track_from.substr(comma + 1);
        c.track = phase_track(track_from.substr(0, comma), track_nav, &error);
        if (!error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    TrackRun run;
    if (c.track.empty())
        run.moving = run_replay(c);
    else
        run = run_on_track(c);
    const ReplayResult& r = run.moving;
    if (!r.error.empty() || !run.still.error.empty()) {
        std::fprintf(stderr, "%s\n", (r.error.empty() ? run.still.error : r.error).c_str());
        return 1;
    }
    if (!have_ref)
        for (int i = 0; i < 3; i++) ref[i] = r.approx[i];
    if (!epochs_out.empty()) {
        std::ofstream f(epochs_out);
        for (const ReplayEpoch& e : r.epochs)
            f << std::fixed << e.tow << " " << e.stat << " " << e.ns << " " << e.ratio << " " << e.rr[0]
              << " " << e.rr[1] << " " << e.rr[2] << " " << e.vel[0] << " " << e.vel[1] << " " << e.vel[2]
              << "\n";
    }
    std::printf("%s\n", r.line().c_str());
    if (!single_against.empty()) {
        int n = 0;
        const Enu m = median_single_offset(r, against, &n);
        std::printf("single points: %d epochs beside %s, median offset E %.2f N %.2f U %.2f m\n", n,
                    single_against.c_str(), m.e, m.n, m.u);
    }
    std::printf("epochs %zu, first correction %d, first FIX %d (%d after), fixed after %.1f %%\n",
                r.epochs.size(), r.first_correction, r.first_fix,
                r.first_fix >= 0 && r.first_correction >= 0 ? r.first_fix - r.first_correction : -1,
                100.0 * r.fixed_share());
    if (!c.track.empty()) {
        std::printf("on the track from epoch %d: %zu FIX epochs, ", c.track_start, run.off_track.size());
        print_spread(run.off_track);
        std::printf(" of it\n");
        return 0;
    }
    double med[3];
    const bool have_median = fixed_median(r, med);
    std::vector<Enu> track;
    if (own_track) {
        std::string error;
        track = korvane::realdata::own_track(c, &error);
        if (!error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    if (goals) {
        const std::vector<EpochError> err =
            epoch_errors(r, own_track ? along_track(r, track) : standing_at(r, ref));
        std::printf("goals: %s\n", goal_line(goal_figures(r, err)).c_str());
        if (have_median) std::printf("fixed median %.4f,%.4f,%.4f\n", med[0], med[1], med[2]);
    }
    if (own_track) {
        const std::vector<Enu> off = off_own_track(r, track);
        std::printf("on its own track: %zu FIX epochs, ", off.size());
        print_spread(off);
        std::printf(" of their median offset\n");
        return 0;
    }
    if (have_median) {
        const std::vector<Enu> off =
            fixed_enu(ReplayResult{"", {ReplayEpoch{0, 1, 0, 0, {med[0], med[1], med[2]}}}}, ref);
        std::printf("fixed around median: ");
        print_spread(fixed_enu(r, med));
        std::printf("; median from reference E %.3f N %.3f U %.3f m\n", off[0].e, off[0].n, off[0].u);
        if (steps) print_cycle_steps(r, med);
    }
    return 0;
}
