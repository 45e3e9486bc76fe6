// Probe commands of the numbering, code priority, SNR mask and bit-field operations.
#include <fmt/format.h>

#include "clas/base/numbering.h"
#include "clas/codecs/bits.h"
#include "tests/engine/probe.h"

namespace korvane::probe {
namespace {

using namespace korvane::clas;

// Takes the system as the engine's numeric code, not as a letter like satpos does. The index is
// printed as returned, so a pair without an index shows as 0 and still counts as a successful
// command.
bool sat_from_prn(const Args& a, std::string& out) {
    int sys = 0, prn = 0;
    // The comma expression stores the message in out first and then yields false, so a failure
    // carries its text in the same string that a result would use.
    if (a.size() != 2 || !arg_int(a[0], &sys) || !arg_int(a[1], &prn)) return out = "bad arguments", false;
    out = fmt::format("{}", sat_index_from_prn(sys, prn));
    return true;
}

bool sat_system(const Args& a, std::string& out) {
    int sat = 0;
    if (a.size() != 1 || !arg_int(a[0], &sat)) return out = "bad arguments", false;
    // Starts at -1 so that a lookup which leaves the PRN unwritten is visible in the output.
    int prn = -1;
    const int sys = sat_system_of(sat, &prn);
    out = fmt::format("{} {}", sys, prn);
    return true;
}

bool sat_from_text(const Args& a, std::string& out) {
    if (a.size() != 1) return out = "bad arguments", false;
    out = fmt::format("{}", sat_index_from_text(a[0].c_str()));
    return true;
}

bool sat_to_text(const Args& a, std::string& out) {
    int sat = 0;
    if (a.size() != 1 || !arg_int(a[0], &sat)) return out = "bad arguments", false;
    char text[8] = "?";
    sat_index_to_text(sat, text);
    // An empty text is printed as two quotes, which keeps a visible token in the reply. The
    // initial "?" shows only if the conversion leaves the buffer untouched.
    out = text[0] ? text : "''";
    return true;
}

bool code_from_text(const Args& a, std::string& out) {
    if (a.size() != 1) return out = "bad arguments", false;
    int freq = -1;
    const int code = obs_code_from_text(a[0].c_str(), &freq);
    out = fmt::format("{} {}", code, freq);
    return true;
}

bool code_to_text(const Args& a, std::string& out) {
    int code = 0;
    if (a.size() != 1 || !arg_int(a[0], &code)) return out = "bad arguments", false;
    int freq = -1;
    const char* text = obs_code_to_text(code, &freq);
    out = fmt::format("{} {}", text[0] ? text : "''", freq);
    return true;
}

bool code_priority(const Args& a, std::string& out) {
    int sys = 0, code = 0;
    if (a.size() < 2 || !arg_int(a[0], &sys) || !arg_int(a[1], &code)) return out = "bad arguments", false;
    // The option text is the rest of the line, its words joined by single blanks.
    std::string opt;
    // The blank goes before each word except the first: arguments "1 2 -A -B" give "-A -B".
    // Without option words the engine gets a null pointer, not an empty string.
    for (size_t i = 2; i < a.size(); ++i) opt += (i > 2 ? " " : "") + a[i];
    out = fmt::format("{}", obs_code_priority(sys, code, a.size() > 2 ? opt.c_str() : nullptr));
    return true;
}

// snr_mask rcv slot el_rad snr enable_rover enable_base m0 .. m8 (the row of the slot)
bool snr_mask(const Args& a, std::string& out) {
    int rcv = 0, slot = 0;
    double el = 0, snr = 0;
    snr_mask_t m{};
    // 15 is the six leading arguments plus nine mask values. The loop below reads SNR_MASK_BINS
    // values from index 6, so this count must change along with that constant.
    if (a.size() != 15 || !arg_int(a[0], &rcv) || !arg_int(a[1], &slot) || !arg_double(a[2], &el) ||
        !arg_double(a[3], &snr) || !arg_int(a[4], &m.enable[0]) || !arg_int(a[5], &m.enable[1]))
        return out = "bad arguments", false;
    for (int k = 0; k < SNR_MASK_BINS; ++k) {
        double v = 0;
        if (!arg_double(a[6 + k], &v)) return out = "bad mask value", false;
        // The same row goes to every slot, so the thresholds are the same whichever slot is asked
        // for.
        for (int s = 0; s < FREQ_SLOTS; ++s) m.mask[s][k] = v;
    }
    out = fmt::format("{}", snr_mask_rejects(rcv, slot, el, snr, &m));
    return true;
}

// bits_get hex start length -> "unsigned signed"
bool bits_get(const Args& a, std::string& out) {
    std::vector<unsigned char> bytes;
    int start = 0, length = 0;
    if (a.size() != 3 || !arg_hex(a[0], &bytes) || !arg_int(a[1], &start) || !arg_int(a[2], &length))
        return out = "bad arguments", false;
    // Index of the last byte the field touches: start 6, length 4 gives (6 + 4 - 1) / 8 = 1, so
    // two bytes are needed. The 64-bit sum cannot overflow for large arguments. A length of zero
    // or less skips the size check.
    const int64_t last = length > 0 ? (int64_t{start} + length - 1) / 8 : 0;
    if (start < 0 || (length > 0 && last >= static_cast<int64_t>(bytes.size())))
        return out = "field outside the bytes", false;
    out = fmt::format("{} {}", bits_get_unsigned(bytes.data(), start, length),
                      bits_get_signed(bytes.data(), start, length));
    return true;
}

// bits_put hex start length value u|s -> hex
bool bits_put(const Args& a, std::string& out) {
    std::vector<unsigned char> bytes;
    int start = 0, length = 0;
    if (a.size() != 5 || !arg_hex(a[0], &bytes) || !arg_int(a[1], &start) || !arg_int(a[2], &length) ||
        (a[4] != "u" && a[4] != "s"))
        return out = "bad arguments", false;
    // As in bits_get, but at most 32 bits are counted, and at least one byte is required even when
    // the length is zero or less.
    const int64_t last = length > 0 ? (int64_t{start} + std::min(length, 32) - 1) / 8 : 0;
    if (start < 0 || last >= static_cast<int64_t>(bytes.size()))
        return out = "field outside the bytes", false;
    // The value is parsed by signedness, so the upper half of the unsigned range is read with "u"
    // and negative numbers with "s".
    if (a[4] == "u") {
        unsigned v = 0;
        if (!arg_uint(a[3], &v)) return out = "bad value", false;
        bits_put_unsigned(bytes.data(), start, length, v);
    } else {
        int v = 0;
        if (!arg_int(a[3], &v)) return out = "bad value", false;
        bits_put_signed(bytes.data(), start, length, v);
    }
    // The whole buffer is printed, not just the field, so changes to neighbouring bits would show.
    out = to_hex(bytes.data(), bytes.size());
    return true;
}

}  // namespace

// The handlers are local to this file and reached through this table. It is built on the first
// call and lives until the program ends, so callers may keep the reference.
const std::vector<Command>& numbering_commands() {
    static const std::vector<Command> commands = {
        {"sat_from_prn", "SYS PRN", sat_from_prn},
        {"sat_system", "SAT", sat_system},
        {"sat_from_text", "TEXT", sat_from_text},
        {"sat_to_text", "SAT", sat_to_text},
        {"code_from_text", "TEXT", code_from_text},
        {"code_to_text", "CODE", code_to_text},
        {"code_priority", "SYS CODE [OPTIONS]", code_priority},
        {"snr_mask", "RCV SLOT EL SNR ENA_R ENA_B M0..M8", snr_mask},
        {"bits_get", "HEX START LENGTH", bits_get},
        {"bits_put", "HEX START LENGTH VALUE u|s", bits_put},
    };
    return commands;
}

}  // namespace korvane::probe
