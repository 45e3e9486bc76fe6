/*
 * Runs a line-driven loop: each input line is split into words, the first word selects a command
 * from the area lists, and the rest go to that command's run function, which fills a result or a
 * reason. The parsing and formatting helpers at the top are shared by the commands of all areas.
 * Engine state is reset once at start and again on "reset", but not between commands, so what one
 * command leaves in the engine can affect the next.
 */
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>

#include "clas/base/engine_state.h"
#include "tests/engine/probe.h"

namespace korvane::probe {

// The end check makes trailing characters an error: "12x" parses as 12 but stops at the x, so it
// is refused. Empty text, a leading plus sign and out-of-range values fail too. After a partial
// parse *v already holds the number, so callers must go by the result.
template <typename T>
bool whole_number(const std::string& text, T* v) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, *v);
    return ec == std::errc() && p == end;
}

bool arg_int(const std::string& text, int* v) { return whole_number(text, v); }
bool arg_int64(const std::string& text, int64_t* v) { return whole_number(text, v); }
bool arg_uint(const std::string& text, unsigned* v) { return whole_number(text, v); }

bool arg_double(const std::string& text, double* v) {
    if (text == "nan") {
        *v = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, *v);
    return ec == std::errc() && p == end;
}

bool arg_hex(const std::string& text, std::vector<unsigned char>* bytes) {
    if (text.size() % 2) return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
        // For a pair such as "1g", from_chars succeeds after one digit, and only the position
        // check refuses it. Pairs decoded earlier stay in bytes.
        if (ec != std::errc() || p != text.data() + i + 2) return false;
        bytes->push_back(static_cast<unsigned char>(v));
    }
    return true;
}

std::string to_hex(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

// The comma operator stores the reason first and then yields false.
bool bad(std::string& out, const char* why) { return out = why, false; }

void put(std::string& out, const double* v, int n) {
    // The blank depends on out being non-empty, so successive calls on one string chain into a
    // single list.
    for (int i = 0; i < n; ++i) out += fmt::format("{}{:.17g}", out.empty() ? "" : " ", v[i]);
}

namespace {

// Every area's command list; an area adds its list here.
std::vector<const std::vector<Command>*> command_lists() {
    // One list per line, so that each new area adds a line of its own.
    // clang-format off
    return {
        &numbering_commands(),
        &estimation_commands(),
        &time_commands(),
        &frames_commands(),
        &rtcm_commands(),
        &options_commands(),
        &solution_commands(),
        &ephemeris_commands(),
        &rtcm_encode_commands(),
        &atmosphere_commands(),
        &cssr_commands(),
        &rinex_commands(),
        &rinex_write_commands(),
        &ubx_commands(),
        &positioning_commands(),
        &grid_commands(),
        &vrs_commands(),
        &ppprtk_commands(),
        &run_commands(),
    };
    // clang-format on
}

const Command* find(const std::string& name) {
    for (const auto* list : command_lists()) {
        for (const auto& c : *list) {
            // Points into the area's own list, not into the temporary list of lists, so it
            // outlives this call.
            if (name == c.name) return &c;
        }
    }
    return nullptr;
}

Args split(const std::string& line) {
    Args words;
    std::istringstream in(line);
    // Extraction skips blanks and can't yield an empty word, hence the '' marker.
    for (std::string w; in >> w;) words.push_back(w == "''" ? std::string() : w);
    return words;
}

}  // namespace
}  // namespace korvane::probe

// Usage: engine_probe < commands; "help" lists the commands. A word '' stands for an empty text.
int main() {
    using namespace korvane::probe;
    korvane::clas::engine_state_reset();
    std::string line;
    while (std::getline(std::cin, line)) {
        Args words = split(line);
        if (words.empty()) continue;
        std::string out;
        if (words[0] == "help") {
            for (const auto* list : command_lists()) {
                for (const auto& c : *list) std::cout << c.name << " " << c.usage << "\n";
            }
            std::cout << std::flush;
            continue;
        }
        if (words[0] == "reset") {
            korvane::clas::engine_state_reset();
            std::cout << "ok\n";
            continue;
        }
        const Command* c = find(words[0]);
        // Drops the name so that a command's arguments start at index 0.
        words.erase(words.begin());
        if (!c) {
            std::cout << "error: unknown command\n";
        } else if (!c->run(words, out)) {
            std::cout << "error: " << out << " (usage: " << c->name << " " << c->usage << ")\n";
        } else {
            std::cout << out << "\n";
        }
    }
    return 0;
}
