// Probe commands of the time systems, path keywords and checksums.
#include <fmt/format.h>

#include <charconv>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/paths.h"
#include "clas/codecs/checksums.h"
#include "tests/engine/probe.h"

namespace korvane::probe {
namespace {

using namespace korvane::clas;

// Turns text arguments into calls of the time, path and checksum routines and prints what they
// return. A time travels as two arguments, whole seconds and fraction, read by arg_time and
// printed by time_out, so the output of one conversion can be fed to the next. The handlers check
// the argument count before they index the arguments, and answer a malformed call with "bad
// arguments" and false. Two templates take the library routine as a parameter, so one body serves
// several table entries.
bool arg_time(const std::string& whole, const std::string& frac, gnss_time_t* t) {
    const char* end = whole.data() + whole.size();
    auto [p, ec] = std::from_chars(whole.data(), end, t->time);
    // from_chars stops quietly at the first character that is no digit, so the end is compared
    // too: "12x" is refused instead of being read as 12.
    return ec == std::errc() && p == end && arg_double(frac, &t->sec);
}

// The default format writes the shortest text that reads back to the same double, so the fraction
// loses nothing.
std::string time_out(gnss_time_t t) { return fmt::format("{} {}", t.time, t.sec); }

bool cal2time(const Args& a, std::string& out) {
    double ep[6];
    if (a.size() != 6) return out = "bad arguments", false;
    for (int i = 0; i < 6; i++) {
        if (!arg_double(a[i], &ep[i])) return out = "bad arguments", false;
    }
    out = time_out(calendar_to_time(ep));
    return true;
}

bool time2cal(const Args& a, std::string& out) {
    gnss_time_t t{};
    if (a.size() != 2 || !arg_time(a[0], a[1], &t)) return out = "bad arguments", false;
    double ep[6];
    time_to_calendar(t, ep);
    out = fmt::format("{} {} {} {} {} {}", ep[0], ep[1], ep[2], ep[3], ep[4], ep[5]);
    return true;
}

// The routine is a template argument, not a run-time one, so each instance has the plain handler
// signature the command table needs.
template <gnss_time_t (*Convert)(gnss_time_t)>
bool convert(const Args& a, std::string& out) {
    gnss_time_t t{};
    if (a.size() != 2 || !arg_time(a[0], a[1], &t)) return out = "bad arguments", false;
    out = time_out(Convert(t));
    return true;
}

bool gmst(const Args& a, std::string& out) {
    gnss_time_t t{};
    double ut1_utc = 0.0;
    if (a.size() != 3 || !arg_time(a[0], a[1], &t) || !arg_double(a[2], &ut1_utc)) {
        return out = "bad arguments", false;
    }
    out = fmt::format("{}", utc_to_gmst(t, ut1_utc));
    return true;
}

bool leaps(const Args& a, std::string& out) {
    if (!a.empty()) return out = "bad arguments", false;
    const LeapTable& table = engine_state().time.leaps;
    out.clear();
    // The table carries no count here: the first row whose year is not positive ends it.
    for (int i = 0; table.rows[i][0] > 0; i++) {
        const double* r = table.rows[i];
        out += fmt::format("{}{:04.0f}-{:02.0f}-{:02.0f}T{:02.0f}:{:02.0f}:{:02.0f}={}", i ? " " : "", r[0],
                           r[1], r[2], r[3], r[4], r[5], r[6]);
    }
    return true;
}

// Stands in for an empty text, so that the answer keeps its number of blank-separated fields.
std::string text_or_empty(const char* text) { return text[0] ? text : "''"; }

bool reppath_cmd(const Args& a, std::string& out) {
    gnss_time_t t{};
    if (a.size() != 5 || !arg_time(a[1], a[2], &t)) return out = "bad arguments", false;
    char expanded[kPathSize];
    int stat = reppath(a[0].c_str(), expanded, t, a[3].c_str(), a[4].c_str());
    out = fmt::format("{} {}", stat, text_or_empty(expanded));
    return true;
}

bool reppaths_cmd(const Args& a, std::string& out) {
    int nmax = 0;
    gnss_time_t ts{}, te{};
    if (a.size() != 8 || !arg_int(a[1], &nmax) || nmax < 0 || nmax > 1000 || !arg_time(a[2], a[3], &ts) ||
        !arg_time(a[4], a[5], &te)) {
        return out = "bad arguments", false;
    }
    // storage owns the path buffers and list only points into them, so storage must not grow or
    // shrink once list is filled.
    std::vector<std::string> storage(nmax, std::string(kPathSize, '\0'));
    std::vector<char*> list;
    for (auto& s : storage) list.push_back(s.data());
    int n = reppaths(a[0].c_str(), list.data(), nmax, ts, te, a[6].c_str(), a[7].c_str());
    out = fmt::format("{}", n);
    // Built from the pointer, the string ends at the first zero byte; appending the storage
    // element would drag in its padding up to kPathSize.
    for (int i = 0; i < n; i++) out += " " + std::string(list[i]);
    return true;
}

template <typename R, R (*Crc)(const uint8_t*, int)>
bool crc(const Args& a, std::string& out) {
    std::vector<unsigned char> bytes;
    if (a.size() != 1 || !arg_hex(a[0], &bytes)) return out = "bad arguments", false;
    // The hex has no leading zeros, whatever the width of R: a CRC of 0x00ab prints as "ab".
    out = fmt::format("{:x}", static_cast<unsigned>(Crc(bytes.data(), static_cast<int>(bytes.size()))));
    return true;
}

bool decodeword_cmd(const Args& a, std::string& out) {
    unsigned word = 0;
    if (a.size() != 1) return out = "bad arguments", false;
    // Base 16 takes no prefix: "0x1f" stops at the x and is refused by the end check, as is a
    // value too large for unsigned.
    auto [p, ec] = std::from_chars(a[0].data(), a[0].data() + a[0].size(), word, 16);
    if (ec != std::errc() || p != a[0].data() + a[0].size()) return out = "bad arguments", false;
    uint8_t data[3] = {};
    int ok = decodeword(word, data);
    // A word that decodeword rejects is still a valid answer, "0" with true; false is kept for
    // malformed arguments.
    out = ok ? fmt::format("1 {}", to_hex(data, 3)) : "0";
    return true;
}

}  // namespace

const std::vector<Command>& time_commands() {
    static const std::vector<Command> commands = {
        {"cal2time", "YEAR MONTH DAY HOUR MIN SEC -> TIME FRAC", cal2time},
        {"time2cal", "TIME FRAC -> YEAR MONTH DAY HOUR MIN SEC", time2cal},
        {"utc2gpst", "TIME FRAC -> TIME FRAC", convert<utc_to_gpst>},
        {"gpst2utc", "TIME FRAC -> TIME FRAC", convert<gpst_to_utc>},
        {"gmst", "TIME FRAC UT1-UTC -> RADIANS", gmst},
        {"leaps", "-> DATE=UTC-GPS ...", leaps},
        {"reppath", "PATH TIME FRAC ROVER BASE -> STAT PATH", reppath_cmd},
        {"reppaths", "PATH NMAX TS FRAC TE FRAC ROVER BASE -> N PATH...", reppaths_cmd},
        {"crc24q", "HEX -> CRC", crc<uint32_t, crc24q>},
        {"crc32", "HEX -> CRC", crc<uint32_t, crc32>},
        {"crc16", "HEX -> CRC", crc<uint16_t, crc16>},
        {"decodeword", "WORDHEX -> OK [DATAHEX]", decodeword_cmd},
    };
    return commands;
}

}  // namespace korvane::probe
