// The engine's stand-alone run (rtk_run) from a command line:
//   rtk_run key=value ...
// keys: conf, corr, corr_type, dump, capture (0/1), cycle, maxwait, progress, preheat,
// llh=lat,lon,h, week, lock, topn, trace, clock_rate, clock_origin and hold. With clock_rate the
// engine's clocks move only while the engine waits between cycles, that many times the wait, so that
// long waits pass quickly in tests and no engine second goes unseen on a loaded machine;
// clock_origin=<Unix ms> starts them there instead of now, so that recorded corrections are current
// whatever the day; hold=N keeps them still until the dump holds N bytes, so that the run's times
// follow from the data it read.
// Prints "rc=<result> err=<text>"; the run's own messages go to the error output.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <thread>

#include "clas/base/engine_state.h"
#include "clas/host/prtk_api.h"
#include "tests/engine/probe.h"

namespace korvane::probe {

namespace {

int g_clock_rate = 0;
int64_t g_clock_origin_ms = 0;
uint32_t g_tick_origin = 0;
std::atomic<int64_t> g_clock_elapsed_ms{0};
std::string g_hold_file;
uint64_t g_hold_bytes = 0;

int64_t stepped_clock_ms() { return g_clock_origin_ms + g_clock_elapsed_ms; }

uint32_t stepped_tick_ms() { return g_tick_origin + static_cast<uint32_t>(g_clock_elapsed_ms); }

void stepped_sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (g_hold_bytes > 0) {
        std::error_code ec;
        const auto n = std::filesystem::file_size(g_hold_file, ec);
        if (ec || n < g_hold_bytes) return;
    }
    g_clock_elapsed_ms += int64_t{ms} * g_clock_rate;
}

bool parse_llh(const std::string& text, double* llh) {
    std::istringstream in(text);
    std::string part;
    for (int i = 0; i < 3; ++i) {
        if (!std::getline(in, part, ',') || !arg_double(part, &llh[i])) return false;
    }
    return true;
}

bool run_rtk(const Args& args, std::string& out) {
    rtk_opts_t o;
    rtk_opts_default(&o);
    o.rov_strtype = 0;
    std::string conf, corr, dump;
    int64_t clock_origin = 0;
    for (const std::string& a : args) {
        const auto eq = a.find('=');
        if (eq == std::string::npos) return bad(out);
        const std::string key = a.substr(0, eq), value = a.substr(eq + 1);
        int* number = nullptr;
        if (key == "conf") {
            conf = value;
        } else if (key == "corr") {
            corr = value;
        } else if (key == "dump") {
            dump = value;
        } else if (key == "llh") {
            if (!parse_llh(value, o.test_llh)) return bad(out, "llh=lat,lon,h");
            o.test_llh_set = 1;
        } else if (key == "week") {
            o.l6week_set = 1;
            number = &o.l6week;
        } else if (key == "clock_rate") {
            if (!arg_int(value, &g_clock_rate) || g_clock_rate <= 0) return bad(out, "clock_rate > 0");
        } else if (key == "clock_origin") {
            if (!arg_int64(value, &clock_origin) || clock_origin <= 0) return bad(out, "clock_origin > 0");
        } else if (key == "hold") {
            int bytes = 0;
            if (!arg_int(value, &bytes) || bytes < 0) return bad(out, "hold >= 0");
            g_hold_bytes = static_cast<uint64_t>(bytes);
        } else {
            static const struct {
                const char* key;
                int rtk_opts_t::*field;
            } kInts[] = {{"corr_type", &rtk_opts_t::corr_strtype},
                         {"capture", &rtk_opts_t::capture_only},
                         {"cycle", &rtk_opts_t::cycle_ms},
                         {"maxwait", &rtk_opts_t::test_maxwait_sec},
                         {"progress", &rtk_opts_t::test_progress_sec},
                         {"preheat", &rtk_opts_t::test_preheat_sec},
                         {"lock", &rtk_opts_t::lock_prn},
                         {"topn", &rtk_opts_t::l6_diag_topn},
                         {"trace", &rtk_opts_t::trace_level}};
            for (const auto& k : kInts) {
                if (key == k.key) number = &(o.*(k.field));
            }
            if (number == nullptr) return bad(out, "unknown key");
        }
        if (number != nullptr && !arg_int(value, number)) return bad(out, "not a number");
    }
    o.conf_path = conf.c_str();
    o.corr_path = corr.c_str();
    o.corrdump_path = dump.c_str();
    o.test_l6 = 1;
    if (g_clock_rate > 0) {
        g_clock_origin_ms = clock_origin > 0 ? clock_origin : clas::system_clock_ms();
        g_tick_origin = clas::system_tick_ms();
        g_hold_file = dump;
        clas::engine_state().time.clock_ms = stepped_clock_ms;
        clas::engine_state().time.tick_ms = stepped_tick_ms;
        clas::engine_state().time.sleep_ms = stepped_sleep_ms;
    }
    char err[256] = {};
    const int rc = rtk_run(&o, err, sizeof err);
    out = fmt::format("rc={} err={}", rc, err);
    return true;
}

}  // namespace

const std::vector<Command>& run_commands() {
    static const std::vector<Command> commands = {
        {"rtk_run",
         "key=value ... (conf corr corr_type dump capture cycle maxwait progress preheat llh week lock topn "
         "trace clock_rate clock_origin hold)",
         run_rtk},
    };
    return commands;
}

}  // namespace korvane::probe
