// korvane-engine-scenario: the files of one engine acceptance run, generated at the current GPS time
// (the engine resolves the week of the rover's and the corrections' time tags from the clock).
//
//   korvane-engine-scenario DIR [--seconds N] [--noise none|mild|full] [--seed N]
//                           [--caster-port N] [--rtcm3-port N] [--mode ppp-rtk|vrs-rtk]
//                           [--profile FILE] [--car] [--msm 4|5|7]
//
// Writes into DIR:
//   rover.rtcm3        the rover's epochs as the receiver streams them: RTCM 3 MSM4 (--msm: 5 and 7
//                      carry Doppler, 4 does not) of GPS, Galileo
//                      and QZSS, each broadcast record (1019, 1045, 1044) before its first epoch and
//                      again once every 10 s, as a receiver repeats them for an engine that starts
//                      late (a reconnect); one epoch per block of `rover_block` bytes (zero-filled
//                      after the frames), so that a sender that writes one block a second streams
//                      at the receiver's 1 Hz
//   corrections.bin    the corrections as 264-byte L6 records in receiver frames: each second one
//                      record of PRN 194 (delivery pattern 1) then one of PRN 195 (pattern 2), both
//                      carrying the same compact SSR; `correction_block` bytes per second
//   corrections.l6     the same corrections as a raw L6 stream of PRN 194 (250 bytes a second)
//   grid.def           the grid definition: the rover's network 5 and its neighbours 2 and 12
//   clas_ppp_rtk.conf, clas_vrs_rtk.conf   the engine profiles (loaded over data/prtk_defaults.conf):
//                      the shipped profile (--profile, data/clas_L1CL2.conf of the source tree by
//                      default) as users run it, with only its mode and grid file set
//   app.json           plugin and engine on with the --mode profile, "output_1" DIR/solution.pos,
//                      "output_rtcm3" tcpsvr on --rtcm3-port, "vrs_position" true, the NTRIP client
//                      (enabled, auto-connect) to 127.0.0.1:--caster-port mountpoint "CLAS"
//   truth.json         the truth (the site at the first epoch, and its east/north/up velocity) and
//                      the stream figures (see below)
//
// The rover stands still at 36.26 N 139.76 E, 7 km from the four middle points of network 5's 4 x 4
// grid of 0.1 degrees; the stream also carries networks 2 and 12 east of it, as the service's
// stream carries the neighbours of a user's network. Every error the corrections carry
// is held at its value of the last correction update. "--noise none" (the default) leaves out noise,
// multipath and slips, with a steered receiver clock; "mild" adds code and phase noise at the generator's
// defaults and a drifting receiver clock; "full" is the generator's whole error set (noise, multipath, slips,
// a drifting receiver clock with jumps, errors moving between correction updates). The first epoch
// lies on a 30-second boundary at or before now, where the correction cycle starts, so both streams
// begin together as a live receiver and caster send them.
// With --car the rover is a car driving east at 20 m/s from 2.4 km west of the border between
// networks 5 and 2, which it crosses 120 s after the start. The site moves with the solid Earth
// tide in every error set, as the shipped profiles model it.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "clas/base/gnss_time.h"
#include "clas/models/frames.h"
#include "tests/scenario/engine_acceptance.h"
#include "tests/scenario/receiver_frames.h"
#include "tests/scenario/scenario_generator.h"

namespace {

namespace fs = std::filesystem;
using namespace korvane;

constexpr double kDeg = 3.14159265358979323846 / 180.0;

struct Args {
    std::string dir;
    double seconds = 120;
    std::string noise = "none";
    uint64_t seed = 1;
    int caster_port = 2101;
    int rtcm3_port = 2102;
    std::string mode = "ppp-rtk";
    std::string profile = std::string(KORVANE_SOURCE_DIR) + "/data/clas_L1CL2.conf";
    bool car = false;
    int msm = 4;
};

bool write_file(const fs::path& p, const void* data, size_t n) {
    std::ofstream f(p, std::ios::binary);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
    return static_cast<bool>(f);
}

bool write_text(const fs::path& p, const std::string& text) {
    return write_file(p, text.data(), text.size());
}

// The stream cut after each epoch's last MSM (the one whose synchronous-message bit is clear).
std::vector<std::vector<uint8_t>> epoch_blocks(const std::vector<uint8_t>& stream) {
    std::vector<std::vector<uint8_t>> blocks(1);
    for (size_t at = 0; at + 6 <= stream.size();) {
        const size_t len = (static_cast<size_t>(stream[at + 1] & 3) << 8) | stream[at + 2];
        const uint8_t* p = &stream[at + 3];
        const int type = (p[0] << 4) | (p[1] >> 4);
        blocks.back().insert(blocks.back().end(), stream.begin() + static_cast<long>(at),
                             stream.begin() + static_cast<long>(at + len + 6));
        at += len + 6;
        // Number 12 bits, station 12, epoch time 30: the sync bit is bit 54 of the payload.
        const bool msm = type >= 1071 && type <= 1127;
        if (msm && ((p[6] >> 1) & 1) == 0) blocks.emplace_back();
    }
    if (blocks.back().empty()) blocks.pop_back();
    return blocks;
}

bool read_text(const fs::path& p, std::string* text) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return false;
    text->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

// The shipped profile with its positioning mode and grid file set; every other line as shipped.
std::string profile(const std::string& shipped, const std::string& mode, const fs::path& grid) {
    std::string out = "# Korvane engine acceptance profile (" + mode +
                      "): the shipped profile, loaded over " + "data/prtk_defaults.conf.\n";
    size_t at = 0;
    while (at < shipped.size()) {
        size_t end = shipped.find('\n', at);
        if (end == std::string::npos) end = shipped.size();
        const std::string line = shipped.substr(at, end - at);
        at = end + 1;
        if (line.rfind("pos1-posmode", 0) == 0 || line.rfind("file-cssrgridfile", 0) == 0) continue;
        out += line + "\n";
    }
    return out + "pos1-posmode       =" + mode + "\nfile-cssrgridfile  =" + grid.string() + "\n";
}

int usage() {
    std::fprintf(stderr,
                 "usage: korvane-engine-scenario DIR [--seconds N] [--noise none|mild|full] [--seed N]\n"
                 "       [--caster-port N] [--rtcm3-port N] [--mode ppp-rtk|vrs-rtk]\n"
                 "       [--profile FILE] [--car] [--msm 4|5|7]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (s == "--seconds") {
            a.seconds = std::atof(next().c_str());
        } else if (s == "--noise") {
            a.noise = next();
            if (a.noise != "none" && a.noise != "mild" && a.noise != "full") return usage();
        } else if (s == "--seed") {
            a.seed = std::strtoull(next().c_str(), nullptr, 10);
        } else if (s == "--caster-port") {
            a.caster_port = std::atoi(next().c_str());
        } else if (s == "--rtcm3-port") {
            a.rtcm3_port = std::atoi(next().c_str());
        } else if (s == "--mode") {
            a.mode = next();
            if (a.mode != "ppp-rtk" && a.mode != "vrs-rtk") return usage();
        } else if (s == "--profile") {
            a.profile = next();
        } else if (s == "--car") {
            a.car = true;
        } else if (s == "--msm") {
            a.msm = std::atoi(next().c_str());
            if (a.msm != 4 && a.msm != 5 && a.msm != 7) return usage();
        } else if (s.starts_with("--") || !a.dir.empty()) {
            return usage();
        } else {
            a.dir = s;
        }
    }
    if (a.dir.empty() || a.seconds < 1) return usage();
    const fs::path dir = fs::absolute(a.dir);
    fs::create_directories(dir);

    int week = 0;
    const double now = clas::time_to_gps_week(clas::utc_to_gpst(clas::time_now()), &week);
    const clas::gnss_time_t start = clas::gps_week_to_time(week, std::floor(now / 30.0) * 30.0);
    scenario::ScenarioConfig c = a.car ? scenario::engine_acceptance_car_config(start, a.seconds, a.noise)
                                       : scenario::engine_acceptance_config(start, a.seconds, a.noise);
    c.seed = a.seed;
    std::string shipped;
    if (!read_text(a.profile, &shipped)) {
        std::fprintf(stderr, "cannot read the profile %s\n", a.profile.c_str());
        return 1;
    }
    const scenario::Scenario s = scenario::generate_scenario(c);
    if (s.epochs.empty()) {
        std::fprintf(stderr, "no epochs generated\n");
        return 1;
    }

    // Rover: one epoch per block.
    const std::vector<std::vector<uint8_t>> blocks = epoch_blocks(scenario::rtcm_stream(s, a.msm, 10.0));
    if (blocks.size() != s.epochs.size()) {
        std::fprintf(stderr, "RTCM 3 stream has %zu epochs, the scenario %zu\n", blocks.size(),
                     s.epochs.size());
        return 1;
    }
    size_t block = 0;
    for (const auto& b : blocks) block = std::max(block, b.size());
    std::vector<uint8_t> rover;
    for (const auto& b : blocks) {
        rover.insert(rover.end(), b.begin(), b.end());
        rover.resize(rover.size() + block - b.size(), 0);
    }

    // Corrections: the two PRNs' records interleaved second by second.
    const uint32_t tag0 =
        static_cast<uint32_t>(std::lround(clas::time_to_gps_week(s.subframes[0].time, nullptr) * 1000));
    const std::vector<uint8_t> first = scenario::l6_record_frames(s.l6, c.l6_prn, 47, tag0);
    const std::vector<uint8_t> second = scenario::l6_record_frames(s.l6_second, c.second_l6_prn, 44, tag0);
    const size_t frame = scenario::kL6RecordBytes + 8;
    std::vector<uint8_t> corrections;
    for (size_t at = 0; at < first.size() && at < second.size(); at += frame) {
        corrections.insert(corrections.end(), first.begin() + static_cast<long>(at),
                           first.begin() + static_cast<long>(at + frame));
        corrections.insert(corrections.end(), second.begin() + static_cast<long>(at),
                           second.begin() + static_cast<long>(at + frame));
    }

    const fs::path grid = dir / "grid.def";
    const std::string grid_text = scenario::grid_file_text(s.grid);
    const fs::path solution = dir / "solution.pos";
    const std::string app =
        std::string("{\n") + "  \"plugin\": {\"prtk\": true},\n" +
        "  \"prtk\": {\"enabled\": true, \"config_file\": \"" +
        (dir / ("clas_" + std::string(a.mode == "ppp-rtk" ? "ppp_rtk" : "vrs_rtk") + ".conf")).string() +
        "\", \"cycle_ms\": 20, \"output_1\": \"" + solution.string() +
        "\", \"output_rtcm3\": \"tcpsvr://:" + std::to_string(a.rtcm3_port) +
        "\", \"vrs_position\": true},\n" +
        "  \"ntripclient\": {\"enabled\": true, \"auto_connect\": true, \"base_url\": \"127.0.0.1\", "
        "\"port\": " +
        std::to_string(a.caster_port) +
        ", \"mountpoint\": \"CLAS\", \"user\": \"rover\", \"password\": \"e2e\", \"sendGGA\": false}\n}\n";

    // The site itself: with the tide in the observations, the engine's model takes it out again.
    double r[3];
    clas::geodetic_to_ecef(c.rover.data(), r);
    int start_week = 0;
    const double start_tow = clas::time_to_gps_week(s.epochs[0].time, &start_week);
    char truth[1024];
    std::snprintf(
        truth, sizeof truth,
        "{\"ecef\": [%.4f, %.4f, %.4f], \"lat\": %.9f, \"lon\": %.9f, \"height\": %.4f,\n"
        " \"velocity_enu\": [%.3f, %.3f, %.3f],\n"
        " \"week\": %d, \"tow\": %.1f, \"epochs\": %zu, \"rover_block\": %zu, \"correction_block\": %zu,\n"
        " \"l6_block\": 250, \"noise\": %s}\n",
        r[0], r[1], r[2], c.rover[0] / kDeg, c.rover[1] / kDeg, c.rover[2], c.rover_velocity[0],
        c.rover_velocity[1], c.rover_velocity[2], start_week, start_tow, s.epochs.size(), block, 2 * frame,
        ("\"" + a.noise + "\"").c_str());

    const bool ok = write_file(dir / "rover.rtcm3", rover.data(), rover.size()) &&
                    write_file(dir / "corrections.bin", corrections.data(), corrections.size()) &&
                    write_file(dir / "corrections.l6", s.l6.data(), s.l6.size()) &&
                    write_text(grid, grid_text) &&
                    write_text(dir / "clas_ppp_rtk.conf", profile(shipped, "ppp-rtk", grid)) &&
                    write_text(dir / "clas_vrs_rtk.conf", profile(shipped, "vrs-rtk", grid)) &&
                    write_text(dir / "app.json", app) && write_text(dir / "truth.json", truth);
    if (!ok) {
        std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
        return 1;
    }
    std::fputs(truth, stdout);
    return 0;
}
