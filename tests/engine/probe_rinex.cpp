// Probe commands of the RINEX readers: whole observation and navigation files read as the
// engine reads them, printed one record after another on one line. Times as GPS week and
// seconds, codes as their texts, numbers with 17 significant digits.
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/files/rinex_read.h"
#include "tests/engine/probe.h"

namespace korvane::probe {
namespace {

using namespace korvane::clas;

std::string week_tow(gnss_time_t t) {
    int week = 0;
    const double tow = time_to_gps_week(t, &week);
    return fmt::format("{} {:.17g}", week, tow);
}

// rinex_obs PATH [OPTIONS] -> "n" then per record ";sat week tow facility" and per slot
// " code P L LLI D SNR" (code "-" for none).
bool rinex_obs_cmd(const Args& a, std::string& out) {
    if (a.empty() || a.size() > 2) return out = "bad arguments", false;
    obs_set_t obs{};
    auto nav = std::make_unique<nav_data_t>();
    station_info_t sta{};
    const int stat = readrnx(a[0].c_str(), 1, a.size() > 1 ? a[1].c_str() : "", &obs, nav.get(), &sta);
    out = fmt::format("{} {}", stat, obs.n);
    for (int i = 0; i < obs.n; i++) {
        const obs_record_t& r = obs.data[i];
        out += fmt::format(";{} {} {}", r.sat, week_tow(r.time), r.facility);
        for (int s = 0; s < FREQ_SLOTS; s++) {
            const char* code = obs_code_to_text(r.code[s], nullptr);
            out += fmt::format(" {} {:.17g} {:.17g} {} {:.9g} {}", *code ? code : "-", r.P[s], r.L[s],
                               r.LLI[s], r.D[s], r.SNR[s]);
        }
    }
    std::free(obs.data);
    std::free(nav->eph);
    std::free(sta.phase_shift.data);
    return true;
}

// rinex_nav PATH -> "n" then per ephemeris ";sat iode iodc sva svh week code flag toe toc ttr
// A e i0 OMG0 omg M0 deln OMGd idot crc crs cuc cus cic cis toes fit f0 f1 f2 tgd0 tgd1"
// (times as week and seconds).
bool rinex_nav_cmd(const Args& a, std::string& out) {
    if (a.size() != 1) return out = "bad arguments", false;
    auto nav = std::make_unique<nav_data_t>();
    const int stat = readrnx(a[0].c_str(), 1, "", nullptr, nav.get(), nullptr);
    out = fmt::format("{} {}", stat, nav->n);
    for (int i = 0; i < nav->n; i++) {
        const broadcast_eph_t& e = nav->eph[i];
        out += fmt::format(";{} {} {} {} {} {} {} {} {} {} {}", e.sat, e.iode, e.iodc, e.sva, e.svh, e.week,
                           e.code, e.flag, week_tow(e.toe), week_tow(e.toc), week_tow(e.ttr));
        const double v[] = {e.A,    e.e,   e.i0,  e.OMG0, e.omg,    e.M0,    e.deln, e.OMGd,
                            e.idot, e.crc, e.crs, e.cuc,  e.cus,    e.cic,   e.cis,  e.toes,
                            e.fit,  e.f0,  e.f1,  e.f2,   e.tgd[0], e.tgd[1]};
        for (double x : v) out += fmt::format(" {:.17g}", x);
    }
    std::free(nav->eph);
    return true;
}

}  // namespace

const std::vector<Command>& rinex_commands() {
    static const std::vector<Command> commands = {
        {"rinex_obs", "PATH [OPTIONS]", rinex_obs_cmd},
        {"rinex_nav", "PATH", rinex_nav_cmd},
    };
    return commands;
}

}  // namespace korvane::probe
