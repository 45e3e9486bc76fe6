/*
 * Derives the process's trace level from an environment variable named in an embedded JSON table,
 * and writes labelled trace lines. The first use parses the table and reads the variable under
 * traceMu; later level checks need only the atomic traceLevel, whose value -1 sends TraceEnabled
 * to initTrace. writeTrace passes its finished line to Logf after traceMu has been released, so
 * the two locks are not held together.
 */
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/parse.h"
#include "internal/base/utf8.h"
#include "internal/logger/logger.h"

namespace korvane::logger {
namespace {

// The trace levels and the variable that selects one. The descriptions document
// the levels; the code reads only values, names and labels.
constexpr std::string_view kTraceDocument = R"json({
    "env_var": "KORV_TRACE_LEVEL",
    "levels": [
        {"value": 0, "name": "OFF",   "label": "OFF", "description": "Disable trace output."},
        {"value": 1, "name": "ERROR", "label": "ERR", "description": "Fatal errors and hard failures."},
        {"value": 2, "name": "WARN",  "label": "WRN", "description": "Disconnects, reconnect scheduling, and timeouts."},
        {"value": 3, "name": "INFO",  "label": "INF", "description": "Open/close/connect state transitions."},
        {"value": 4, "name": "DEBUG", "label": "DBG", "description": "Polling loops, wait states, and control flow."},
        {"value": 5, "name": "TRACE", "label": "TRC", "description": "Byte-level and high-frequency diagnostics."}
    ]
})json";

struct TraceLevelDef {
    std::int64_t Value = 0;
    std::string Name;
    std::string Label;
};

struct TraceConfig {
    std::string EnvVar;
    std::vector<TraceLevelDef> Levels;
};

struct TraceTable {
    bool built = false;
    TraceConfig config;
    std::map<std::int64_t, std::string> labels;  // value -> label
};

std::mutex traceMu;
TraceTable table;  // guarded by traceMu while built; read-only afterwards

// Takes 64 bits so that a huge number is clamped before it is narrowed: 9223372036854775807
// becomes 5 instead of being cut to an int first.
int clampTraceLevel(std::int64_t v) {
    if (v < 0) return 0;
    if (v > 5) return 5;
    return static_cast<int>(v);
}

// parse, at and get throw on malformed text, a missing key or a wrong type, so a bad edit of
// kTraceDocument shows up as an exception when the table is first built.
TraceConfig parseTraceDocument() {
    const auto doc = nlohmann::json::parse(kTraceDocument);
    TraceConfig cfg;
    cfg.EnvVar = doc.at("env_var").get<std::string>();
    for (const auto& level : doc.at("levels")) {
        cfg.Levels.push_back({level.at("value").get<std::int64_t>(), level.at("name").get<std::string>(),
                              level.at("label").get<std::string>()});
    }
    return cfg;
}

bool isSpace(char32_t r) {
    switch (r) {
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The eleven consecutive space characters U+2000 to U+200A.
            return r >= 0x2000 && r <= 0x200A;
    }
}

// Surrounding white space (Unicode) removed, then upper case. Only ASCII letters
// and the two characters whose upper case is ASCII (dotless i, long s) can take
// part in a match, so they are the only ones mapped.
std::string trimUpper(std::string_view s) {
    std::vector<char32_t> runes;
    while (!s.empty()) {
        const base::DecodedRune d = base::decodeRune(s);
        // Width 1 together with kRuneError marks an undecodable byte. It is stored as a value
        // outside Unicode, which keeps it distinct from a properly encoded kRuneError character.
        runes.push_back(d.width == 1 && d.rune == base::kRuneError ? 0xFFFFFFFF : d.rune);
        s.remove_prefix(d.width);
    }
    std::size_t first = 0;
    std::size_t last = runes.size();
    while (first < last && isSpace(runes[first])) ++first;
    while (last > first && isSpace(runes[last - 1])) --last;
    std::string out;
    for (std::size_t i = first; i < last; ++i) {
        char32_t r = runes[i];
        if (r >= U'a' && r <= U'z') r -= 32;
        if (r == 0x131) r = U'I';
        if (r == 0x17F) r = U'S';
        if (r == 0xFFFFFFFF) {
            out += '\xFF';  // an invalid byte matches nothing
        } else {
            base::appendRune(out, r);
        }
    }
    return out;
}

// Caller holds traceMu and the table is built.
int parseTraceLevelLocked(std::string_view text) {
    if (text.empty()) return 1;
    // The number is tried on the untrimmed text. " 3" therefore fails here, is trimmed to "3"
    // below, matches no word and ends as 1.
    if (auto whole = base::parseInt(text, 10, 64)) return clampTraceLevel(*whole);
    const std::string t = trimUpper(text);
    // Labels are compared as stored, so they must be upper case in the document; names are
    // upper-cased before comparison.
    for (const auto& [value, label] : table.labels) {
        if (t == label) return static_cast<int>(value);
    }
    for (const auto& row : table.config.Levels) {
        if (t == trimUpper(row.Name)) return clampTraceLevel(row.Value);
    }
    // WARNING is the one word here that the document's names do not already cover.
    static const std::pair<std::string_view, int> kWords[] = {
        {"OFF", 0}, {"INFO", 3}, {"WARN", 2}, {"DEBUG", 4}, {"ERROR", 1}, {"TRACE", 5}, {"WARNING", 2},
    };
    for (const auto& [word, value] : kWords) {
        if (t == word) return value;
    }
    return 1;
}

// Caller holds traceMu. The labels are filled before the variable is parsed, because parsing
// searches them. The level is stored last, with release order, so a thread that loads a level
// other than -1 also sees the finished table.
void buildLocked() {
    if (table.built) return;
    table.config = parseTraceDocument();
    table.labels.clear();
    for (const auto& row : table.config.Levels) table.labels[row.Value] = row.Label;
    table.built = true;
    const char* env = std::getenv(table.config.EnvVar.c_str());
    detail::traceLevel.store(parseTraceLevelLocked(env ? env : ""), std::memory_order_release);
}

}  // namespace

namespace detail {

std::atomic<int> traceLevel{-1};

// Several threads may see -1 and arrive together; the first builds, and the others find the table
// built and only load the level.
int initTrace() {
    std::lock_guard lock(traceMu);
    buildLocked();
    return traceLevel.load(std::memory_order_acquire);
}

// Reads the labels after initTrace has released the lock, which relies on the table not changing
// once built. The view points into the table and dies with resetTraceForTest.
std::string_view traceLabel(int level) {
    initTrace();
    auto it = table.labels.find(level);
    return it == table.labels.end() ? std::string_view{} : std::string_view(it->second);
}

int parseTraceLevel(std::string_view text) {
    std::lock_guard lock(traceMu);
    buildLocked();
    return parseTraceLevelLocked(text);
}

void writeTrace(int level, std::string message) {
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) message.pop_back();
    std::string label(traceLabel(level));
    for (char& c : label) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    // The message goes in as an argument, so braces inside it are not interpreted a second time.
    Logf("[{}] {}", label, message);
}

// Must not run while other threads trace, since traceLabel reads the table without the lock.
void resetTraceForTest() {
    std::lock_guard lock(traceMu);
    table = TraceTable{};
    traceLevel.store(-1, std::memory_order_release);
}

}  // namespace detail

void SetTraceLevel(int level) {
    std::lock_guard lock(traceMu);
    // Builds first because a later build, such as the one traceLabel triggers, would overwrite
    // this level with the environment's.
    buildLocked();
    detail::traceLevel.store(clampTraceLevel(level), std::memory_order_release);
}

}  // namespace korvane::logger
