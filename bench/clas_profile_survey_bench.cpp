// bench-links: scenario
// How often the shipped profiles fix, as a user's first run: each profile of data/ in PPP-RTK
// and VRS-RTK mode, on the generator's receiver as it is (noise, multipath, slips, a drifting
// clock with jumps, corrections whose errors move between updates, the solid Earth tide, L6
// messages relayed one a second), static and moving at 3.6 m/s, at three times of day, through a
// whole engine context (tests/scenario/engine_profile_run.h).
//
// BM_ShippedProfile/<profile>/<mode>/<motion>/<start>: profile 0 clas_L1CL2.conf, 1
//   clas_L1CL5.conf; mode 0 ppp-rtk, 1 vrs-rtk; motion 0 static, 1 kinematic; start 0, 1, 2 at
//   7193 s, 30003 s and 50003 s after the middle of the GPS week (about 02:00, 08:20 and 13:53
//   GPS time). Reports "first_fix" (epoch of the first FIX, -1 for none), "fixed_share" (FIX share
//   of the epochs from it on), "h95_m" and "v95_m" (95 % errors of the fixed epochs), "hmax_m" and
//   "vmax_m" (the largest), "epochs", and "float_3sd", the share of the FLOAT epochs from epoch 60
//   on ("float_n" of them) that lie within three of their own reported standard deviations on
//   each axis (east, north, up).
//   KORVANE_SURVEY_SECONDS sets the scenario's length (default 300 s); KORVANE_SURVEY_EXTRA holds
//   option lines added after each profile's own (to try other values); with KORVANE_SURVEY_LINES
//   every run's statuses go to the error stream as digits; KORVANE_SURVEY_VTEC sets the
//   ionosphere's vertical TEC at the zenith (TECU, default the generator's 15);
//   KORVANE_SURVEY_TID adds a travelling ionospheric disturbance of that amplitude (TECU) with a
//   20-minute period and a 200 km wavelength to it; KORVANE_SURVEY_SEED sets the generator's seed
//   (default 1); KORVANE_SURVEY_TRACE=<level> keeps each run's engine trace at that level as
//   survey-<profile>-<mode>-<motion>-<start>.trace in the working directory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/scenario/engine_profile_run.h"
#include "tests/scenario/ppp_rtk_run.h"

namespace {

using namespace korvane::scenario;

constexpr const char* kProfiles[] = {"clas_L1CL2.conf", "clas_L1CL5.conf"};
constexpr const char* kModes[] = {"ppp-rtk", "vrs-rtk"};
constexpr double kStarts[] = {7193.0, 30003.0, 50003.0};

std::string read_text(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void BM_ShippedProfile(benchmark::State& state) {
    const char* profile = kProfiles[state.range(0)];
    const std::string mode = kModes[state.range(1)];
    const bool moving = state.range(2) == 1;
    const double start = kStarts[state.range(3)];
    double seconds = 300.0;
    if (const char* env = std::getenv("KORVANE_SURVEY_SECONDS")) seconds = std::atof(env);
    ScenarioConfig c = receiver_scenario(seconds);
    c.start = korvane::clas::gps_week_to_time(2400, 302400.0 + start);
    if (moving) c.rover_velocity = {3.0, -2.0, 0.1};
    if (const char* env = std::getenv("KORVANE_SURVEY_VTEC")) c.vtec = std::atof(env);
    if (const char* env = std::getenv("KORVANE_SURVEY_TID")) c.tid_amplitude = std::atof(env);
    if (const char* env = std::getenv("KORVANE_SURVEY_SEED")) c.seed = std::strtoull(env, nullptr, 10);
    const Scenario s = generate_scenario(c);
    const std::filesystem::path src = KORVANE_SOURCE_DIR;
    std::string text = profile_in_mode(read_text(src / "data" / profile), mode);
    if (const char* extra = std::getenv("KORVANE_SURVEY_EXTRA")) text += std::string(extra) + "\n";
    for (auto _ : state) {
        int trace_level = 0;
        if (const char* env = std::getenv("KORVANE_SURVEY_TRACE")) trace_level = std::atoi(env);
        const std::string trace = "survey-" + std::to_string(state.range(0)) + "-" +
                                  std::to_string(state.range(1)) + "-" + std::to_string(state.range(2)) +
                                  "-" + std::to_string(state.range(3)) + ".trace";
        const ProfileOutcome r =
            run_engine_profile(s, text, src, 7, trace_level, std::filesystem::current_path() / trace);
        if (!r.error.empty()) {
            state.SkipWithError(r.error.c_str());
            return;
        }
        state.counters["first_fix"] = r.first_fix;
        state.counters["fixed_share"] = r.fixed_share();
        state.counters["h95_m"] = percentile(r.h, 0.95);
        state.counters["v95_m"] = percentile(r.v, 0.95);
        state.counters["hmax_m"] = percentile(r.h, 1.0);
        state.counters["vmax_m"] = percentile(r.v, 1.0);
        state.counters["epochs"] = static_cast<double>(r.stat.size());
        state.counters["float_3sd"] =
            r.float_checked > 0 ? static_cast<double>(r.float_within) / r.float_checked : 1.0;
        state.counters["float_n"] = r.float_checked;
        if (std::getenv("KORVANE_SURVEY_LINES"))
            std::fprintf(stderr, "%s %s %s %.0f\n%s\n", profile, mode.c_str(),
                         moving ? "kinematic" : "static", start, r.line.c_str());
    }
}
BENCHMARK(BM_ShippedProfile)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
