// Probe commands of the RINEX writers: an observation file written from records given on the
// command line, for the oracle to read back by column.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/files/rinex_write.h"
#include "tests/engine/probe.h"

namespace korvane::probe {
namespace {

using namespace korvane::clas;

// Builds an observation file from command-line text alone. The type lists fill the writer options,
// each record argument becomes one obs_record_t, and neighbouring records with the same offset are
// gathered into one epoch. Everything is parsed before the file is opened, so a malformed argument
// leaves an existing file untouched. The header is then written first, followed by one body call
// per epoch in argument order.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    // An empty text gives no parts and a trailing separator adds none, but two separators in a row
    // give an empty part: "a,,b" has three.
    for (std::string part; std::getline(in, part, sep);) parts.push_back(part);
    return parts;
}

// rinex_write_obs PATH VERSION SYSTEMS TYPES RECORD... -> "result"
// TYPES: "G:C1C,L1C;E:C1C" (system letters of GREJSC); RECORD: "G01@SECONDS=code,P,L,D,SNR,LLI|..."
// with up to three slots; records of one SECONDS (after 2026-12-14 00:00 GPS) form one epoch.
bool rinex_write_obs_cmd(const Args& a, std::string& out) {
    if (a.size() < 4) return out = "bad arguments", false;
    auto opt = std::make_unique<rinex_options_t>();
    int systems = 0;
    if (!arg_double(a[1], &opt->version) || !arg_int(a[2], &systems)) return out = "bad arguments", false;
    opt->systems = systems;
    std::snprintf(opt->program, sizeof opt->program, "%s", "engine_probe");
    for (const std::string& list : split(a[3], ';')) {
        const char* letters = "GREJSC";
        // For an empty list strchr would find the terminating zero and yield slot 6, so that case
        // becomes a null pointer first. "E:C1C" gives slot 2.
        const char* p = list.empty() ? nullptr : std::strchr(letters, list[0]);
        if (!p || list.size() < 2) return out = "bad types", false;
        const int slot = static_cast<int>(p - letters);
        for (const std::string& type : split(list.substr(2), ',')) {
            std::snprintf(opt->obs_types[slot][opt->type_count[slot]++], 4, "%s", type.c_str());
        }
    }
    const double ep0[6] = {2026, 12, 14, 0, 0, 0};
    const gnss_time_t t0 = calendar_to_time(ep0);
    std::vector<std::vector<obs_record_t>> epochs;
    std::vector<double> offsets;
    for (size_t i = 4; i < a.size(); i++) {
        const size_t at = a[i].find('@'), eq = a[i].find('=');
        if (at == std::string::npos || eq == std::string::npos) return out = "bad record", false;
        obs_record_t d{};
        double offset = 0.0;
        if (!arg_double(a[i].substr(at + 1, eq - at - 1), &offset)) return out = "bad record", false;
        d.time = time_add_seconds(t0, offset);
        d.sat = static_cast<uint8_t>(sat_index_from_text(a[i].substr(0, at).c_str()));
        int k = 0;
        for (const std::string& slot : split(a[i].substr(eq + 1), '|')) {
            const auto f = split(slot, ',');
            double P, L, D;
            int snr, lli;
            // The field count is checked before f is indexed. An empty last field vanishes in
            // split and fails the count, so zeros must be written out.
            if (k >= FREQ_SLOTS || f.size() != 6 || !arg_double(f[1], &P) || !arg_double(f[2], &L) ||
                !arg_double(f[3], &D) || !arg_int(f[4], &snr) || !arg_int(f[5], &lli)) {
                return out = "bad slot", false;
            }
            d.code[k] = obs_code_from_text(f[0].c_str(), nullptr);
            d.P[k] = P;
            d.L[k] = L;
            d.D[k] = static_cast<float>(D);
            d.SNR[k] = static_cast<uint8_t>(snr);
            d.LLI[k] = static_cast<uint8_t>(lli);
            k++;
        }
        // Only the previous offset is compared, so records of one epoch must stand together:
        // offsets 0, 0, 30 give two epochs, while 0, 30, 0 give three.
        if (offsets.empty() || offsets.back() != offset) {
            offsets.push_back(offset);
            epochs.emplace_back();
        }
        epochs.back().push_back(d);
    }
    // An epoch gets its first record right after it is created, so front() has an element; without
    // records both times fall back to t0.
    opt->first_obs = epochs.empty() ? t0 : epochs.front().front().time;
    opt->last_obs = epochs.empty() ? t0 : epochs.back().front().time;
    FILE* fp = std::fopen(a[0].c_str(), "w");
    if (!fp) return out = "cannot open", false;
    int result = outrnxobsh(fp, opt.get());
    // The later epochs are still written after a zero result, and that zero stays in the printed
    // value.
    for (auto& e : epochs) result &= outrnxobsb(fp, opt.get(), e.data(), static_cast<int>(e.size()), 0, 0);
    std::fclose(fp);
    out = fmt::format("{}", result);
    return true;
}

}  // namespace

const std::vector<Command>& rinex_write_commands() {
    static const std::vector<Command> commands = {
        {"rinex_write_obs", "PATH VERSION SYSTEMS TYPES RECORD...", rinex_write_obs_cmd},
    };
    return commands;
}

}  // namespace korvane::probe
