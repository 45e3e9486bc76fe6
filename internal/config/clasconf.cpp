/*
 * Finds, checks, reads and rewrites the engine's text configuration, for the settings whose names
 * begin with "pos2-". Loading resolves the profile path, finds the defaults file, parses both and
 * lays the profile's values over the defaults. Saving loads that merged list again to learn which
 * keys are allowed and what is in force, checks every given value against the engine's option
 * table, and only then edits the profile line by line, keeping comments and unrelated lines. One
 * assignment parser serves the checking, loading and saving, so they agree on what counts as a
 * setting.
 */
#include "internal/config/clasconf.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "clas/base/setting_file.h"
#include "clas/files/options.h"
#include "clas/host/defaults_file.h"
#include "clas/records/options_state.h"
#include "internal/base/format.h"
#include "internal/config/path.h"
#include "internal/config/private_file.h"
#include "internal/config/text.h"

namespace korvane::config {

namespace fs = std::filesystem;

// The unnamed pointer argument only selects the overload and is never read. Both objects are
// static because the returned reference, and the fields the record was built from, are used after
// the call.
const base::JsonRecord<PrtkPos2Setting>& jsonRecord(const PrtkPos2Setting*) {
    static constexpr base::JsonField<PrtkPos2Setting> fields[] = {
        base::jsonField<&PrtkPos2Setting::Key>("key"),
        base::jsonField<&PrtkPos2Setting::Value>("value"),
    };
    static constexpr base::JsonRecord<PrtkPos2Setting> record{"PrtkPos2Setting", fields};
    return record;
}

namespace {

constexpr std::string_view kPos2Prefix = "pos2-";
constexpr std::string_view kBlanks = " \t";

// The length 3 is given because a view made from the bare literal would end at its NUL and miss
// that character.
bool hasLineBreakOrNul(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

// Goes from left to right and does not search the inserted text again. `from` must not be empty:
// the search would then match at the same place for ever.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t at; (at = s.find(from, start)) != s.npos; start = at + from.size()) {
        out.append(s, start, at - start);
        out += to;
    }
    out.append(s, start);
    return out;
}

// Returns at least one item, and a text that ends in a line feed yields an empty last one:
// "a\nb\n" gives "a", "b" and "". Saving depends on this when it restores the file's ending.
std::vector<std::string> splitLines(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t at; (at = s.find('\n', start)) != s.npos; start = at + 1)
        out.emplace_back(s.substr(start, at - start));
    out.emplace_back(s.substr(start));
    return out;
}

base::Result<std::string> readWhole(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return base::fail(base::sysError("open " + path, errno));
    std::string out;
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // fread stops in the same way at the end and on an error, so ferror decides. errno is taken
    // before fclose, which may change it.
    int err = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (err != 0) return base::fail(base::sysError("read " + path, err));
    return out;
}

// Follows symbolic links, unlike the lstat checks on the profile, so the defaults file may be a
// link. Anything stat cannot reach counts as no file.
bool isRegularFile(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Saving recognises the block of an earlier save by this exact text. With other wording, profiles
// already holding it would get a second block.
constexpr std::string_view kKorvaneBlock = "# Positioning options updated by Korvane";

// The engine's row of exactly this name; null for a key the engine does not know.
const clas::option_entry_t* engineOption(std::string_view key) {
    // The table has no count; a row with an empty name ends it.
    for (const clas::option_entry_t* opt = clas::sysopts; *opt->name; ++opt) {
        if (key == opt->name) return opt;
    }
    return nullptr;
}

struct Choice {
    std::string number, label;
};

// "0:off,1:on,2:autocal" as its numbered labels; empty when the comment is a unit, a single
// label such as "0:all", or a bit list such as "1:gps+2:sbas".
std::vector<Choice> choicesOf(std::string_view comment) {
    std::vector<Choice> out;
    if (comment.find(',') == comment.npos) return out;
    for (std::size_t start = 0; start <= comment.size();) {
        // find gives npos for the last item, which the minimum turns into the end of the text.
        // After it, start is size + 1 and the loop stops.
        std::size_t end = std::min(comment.find(',', start), comment.size());
        std::string_view item = comment.substr(start, end - start);
        std::size_t colon = item.find(':');
        // One malformed item voids the whole list, since half a list would refuse valid values.
        // The two tests on colon come first because the digit check uses it as an offset. A
        // trailing comma leaves an empty item and so voids the list too.
        if (colon == 0 || colon == item.npos ||
            !std::all_of(item.begin(), item.begin() + colon, [](char c) { return c >= '0' && c <= '9'; })) {
            return {};
        }
        out.push_back({std::string(item.substr(0, colon)), std::string(item.substr(colon + 1))});
        start = end + 1;
    }
    return out;
}

// With `numbers` the text reads "0 (off), 1 (on)", without it "off, on": the form follows what the
// setting accepts.
std::string listOf(const std::vector<Choice>& choices, bool numbers) {
    std::string out;
    for (const Choice& c : choices) {
        if (!out.empty()) out += ", ";
        out += numbers ? fmt::format("{} ({})", c.number, c.label) : c.label;
    }
    return out;
}

// Whole text in the plain decimal forms a person types: "-12", "0.5", "1e-3". The engine's own
// conversions read a prefix and drop the rest, so "5 m" or "1,5" would silently become 5 and 1.
bool plainDecimal(std::string_view s, bool integer) {
    std::size_t i = 0;
    // Moves i past a run of digits and returns its length, so the callers can require at least
    // one.
    auto digits = [&] {
        std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - from;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t whole = digits();
    if (integer) return whole > 0 && i == s.size();
    std::size_t fraction = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        fraction = digits();
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, "." and "+" do not.
    if (whole + fraction == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    // Text left over fails the whole value: "1,5" stops at the comma with i = 1 of 3.
    return i == s.size();
}

}  // namespace

// Returns the absolute, normalised path of a profile that exists now, or the first reason against
// it. The file's content is not looked at.
base::Result<std::string> resolvePrtkProfile(std::string_view path) {
    std::string_view p = trimSpace(path);
    if (p.empty()) return base::failf("select a PRTK configuration file first");
    if (hasLineBreakOrNul(p))
        return base::failf("PRTK configuration path contains unsupported control characters");
    // Lower-cased for the comparison alone; the returned path keeps its letters. The last dot
    // counts, so "CLAS_a.CONF" passes and "clas.conf.bak" does not.
    std::string name = asciiLower(fs::path(p).filename().string());
    std::size_t dot = name.rfind('.');
    if (!name.starts_with("clas") || dot == name.npos || name.substr(dot) != ".conf") {
        return base::failf("PRTK configuration filename must match clas*.conf");
    }
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(p), ec);
    if (ec) return base::fail(base::wrap("resolve PRTK configuration", base::sysError(ec.value())));
    std::string resolved = abs.lexically_normal().string();
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link is refused below even when it leads to a
    // regular file.
    if (::lstat(resolved.c_str(), &st) != 0) {
        return base::fail(
            base::wrap("inspect PRTK configuration", base::sysError("lstat " + resolved, errno)));
    }
    if (!S_ISREG(st.st_mode)) return base::failf("PRTK configuration must be a regular file");
    return resolved;
}

base::Status checkPrtkProfile(std::string_view path) {
    std::string_view p = trimSpace(path);
    struct stat st {};
    // A missing file is the common mistake (a path typed or moved): say so rather than the lstat text.
    if (!p.empty() && !hasLineBreakOrNul(p) && ::lstat(std::string(p).c_str(), &st) != 0 && errno == ENOENT) {
        return base::failf("PRTK configuration file {} does not exist", p);
    }
    // Blank paths, control characters and lstat failures other than a missing file come through to
    // here and get their message from the resolver.
    base::Result<std::string> resolved = resolvePrtkProfile(p);
    if (!resolved) return base::fail(resolved.error());
    // Looked up before reading, so an oversized file is refused without being loaded into memory.
    if (::lstat(resolved->c_str(), &st) == 0 && st.st_size > clas::kOptionsFileMax) {
        return base::failf("PRTK configuration file {} is larger than the {} bytes the engine reads", p,
                           clas::kOptionsFileMax);
    }
    base::Result<std::string> text = readWhole(*resolved);
    if (!text) return base::fail(base::wrap("read PRTK configuration", text.error()));
    if (text->find('\0') != std::string::npos) {
        return base::failf("{} is not a PRTK configuration file: it holds binary data", p);
    }
    // Counted from 1 and over blank and comment lines too, to match an editor.
    std::size_t number = 0;
    for (const std::string& line : splitLines(*text)) {
        ++number;
        // The comment is cut off first, so a line holding only a comment is as good as blank. What
        // remains must have "=" with a name before it.
        std::string_view body = trimSpace(std::string_view(line).substr(0, line.find('#')));
        if (body.empty()) continue;
        if (!parseConfAssignment(line)) {
            return base::failf(
                "{} is not a PRTK configuration file: line {} is not a \"key = value\" setting", p, number);
        }
    }
    return {};
}

// Tests a value the way the engine would take it and names the allowed values when it does not
// fit. Saving calls this for each setting before it touches the file.
base::Status checkPrtkOption(std::string_view key, std::string_view value) {
    const clas::option_entry_t* opt = engineOption(key);
    // A key the engine has no row for is skipped by its loader: any value is as good as another.
    if (opt == nullptr) return {};
    auto refuse = [&](std::string_view allowed) {
        return base::failf("PRTK setting {} cannot be {}: allowed values are {}", base::quote(key),
                           base::quote(value), allowed);
    };
    const std::string text(value);
    switch (opt->type) {
        case clas::OPT_TYPE_ENUM: {
            // The engine's own reading: a label, the beginning of one, or a choice's number.
            int scratch = 0;
            // A copy of the row that points at scratch, so the trial conversion writes there and
            // not into the variable behind the engine's own row.
            clas::option_entry_t row{opt->name, opt->type, &scratch, opt->comment};
            if (clas::option_from_text(&row, text.c_str()) == 1) return {};
            return refuse(listOf(choicesOf(opt->comment), false));
        }
        case clas::OPT_TYPE_INT: {
            // Counts, switches written as numbers, masks and seconds: none is negative.
            long long n = -1;
            if (plainDecimal(value, true)) {
                // from_chars takes a minus sign but no plus, so "+5" has to lose its sign first.
                std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
                if (ec != std::errc() || end != digits.data() + digits.size()) n = -1;
            }
            std::vector<Choice> choices = choicesOf(opt->comment);
            if (!choices.empty()) {
                // The engine reads these as numbers: "on" would be 0, that is off.
                for (const Choice& c : choices) {
                    // Compared after conversion, so "01" matches the choice "1".
                    if (n >= 0 && std::to_string(n) == c.number) return {};
                }
                return refuse(listOf(choices, true));
            }
            if (n >= 0 && n <= INT_MAX) return {};
            return refuse(fmt::format("whole numbers from 0 to {}", INT_MAX));
        }
        case clas::OPT_TYPE_NUMBER: {
            // Comparisons with NaN are false, so text that is no number, or one out of range such
            // as "1e999", fails each range test below without a check of its own.
            double x = NAN;
            if (plainDecimal(value, false)) {
                std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), x);
                if (ec != std::errc() || end != digits.data() + digits.size()) x = NAN;
            }
            const std::string_view name = opt->name;
            // Comes before the name test, so a setting in degrees gets the upper limit of 90 even
            // when its name starts with "pos2-".
            if (std::strcmp(opt->comment, "deg") == 0) {
                // Elevation masks.
                if (x >= 0 && x <= 90) return {};
                return refuse("numbers from 0 to 90 (degrees of elevation)");
            }
            if (name.starts_with("pos2-") || name.starts_with("stats-")) {
                // Thresholds, ages, sigmas, gains and noise: none is negative.
                if (std::isfinite(x) && x >= 0) return {};
                return refuse("numbers of 0 or more");
            }
            if (std::isfinite(x)) return {};
            return refuse("numbers");
        }
        case clas::OPT_TYPE_TEXT: {
            // The engine cuts a text to its buffer.
            char scratch[clas::OPT_LONG_TEXT_SIZE] = {};
            clas::option_entry_t row{opt->name, opt->type, scratch, opt->comment};
            clas::option_from_text(&row, text.c_str());
            // A value that was cut comes back shorter than it went in. The length that survived is
            // then the limit to report.
            if (std::strlen(scratch) == text.size()) return {};
            return refuse(fmt::format("texts of up to {} characters", std::strlen(scratch)));
        }
        default:
            return {};
    }
}

// Returns the first defaults file found, in order: the engine's own choice, the profile's
// directory, then the data directory beside the program.
base::Result<std::string> findPrtkDefaults(const std::string& profileDir) {
    // The engine's own search first, so that the editor shows the file the engine will load.
    if (std::string engine = clas::find_prtk_defaults(); !engine.empty()) {
        std::error_code ec;
        fs::path abs = fs::absolute(fs::path(engine), ec);
        // If no absolute path can be formed, the search goes on with the candidates below instead
        // of failing.
        if (!ec) return abs.lexically_normal().string();
    }
    // Where the engine would find none, the profile's own directory and the installed data still
    // let the settings be edited.
    std::vector<std::string> candidates;
    auto add = [&](const fs::path& p) {
        std::string c = p.lexically_normal().string();
        // Paths are normalised before they are compared, so two spellings of one place are tried
        // once.
        if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(c);
    };
    add(fs::path(profileDir) / "prtk_defaults.conf");
    if (std::string e = executablePath(); !e.empty()) {
        add(fs::path(e).parent_path() / "data" / "prtk_defaults.conf");
    }
    for (const std::string& c : candidates) {
        if (isRegularFile(c)) return c;
    }
    return base::failf("data/prtk_defaults.conf was not found");
}

// Splits a line at the first "=" outside the comment: "pos2-x = 2 # note" gives "pos2-x" and "2",
// and "a=b=c" gives "a" and "b=c". The value may be empty, the name may not. Blank lines, comment
// lines and lines without "=" give nothing.
std::optional<std::pair<std::string, std::string>> parseConfAssignment(std::string_view line) {
    std::string_view t = trimSpace(line);
    if (t.empty() || t.front() == '#') return std::nullopt;
    std::string_view body = line.substr(0, line.find('#'));
    std::size_t eq = body.find('=');
    if (eq == body.npos) return std::nullopt;
    std::string_view key = trimSpace(body.substr(0, eq));
    if (key.empty()) return std::nullopt;
    return std::pair{std::string(key), std::string(trimSpace(body.substr(eq + 1)))};
}

std::vector<PrtkPos2Setting> parsePos2Settings(std::string_view text) {
    std::vector<PrtkPos2Setting> out;
    std::map<std::string, std::size_t> index;
    for (const std::string& line : splitLines(replaceAll(text, "\r\n", "\n"))) {
        auto a = parseConfAssignment(line);
        if (!a || !a->first.starts_with(kPos2Prefix)) continue;
        // Maps each name to its place in `out`. A repeated name keeps its first place and takes
        // the last value: pos2-a=1, pos2-b=2, pos2-a=3 gives a=3, b=2.
        auto [it, inserted] = index.try_emplace(a->first, out.size());
        if (inserted) {
            out.push_back({a->first, a->second});
        } else {
            out[it->second].Value = a->second;
        }
    }
    return out;
}

// Swaps the value and leaves the rest of the line: "pos2-x =1  # note" with 25 becomes "pos2-x =25
// # note". It expects a line that parseConfAssignment accepted, where the first "=" lies before
// any "#".
std::string replaceConfValue(std::string_view line, std::string_view value) {
    std::size_t eq = line.find('=');
    if (eq == line.npos) return std::string(line);
    std::string_view rest = line.substr(eq + 1);
    std::string_view comment;
    if (std::size_t hash = rest.find('#'); hash != rest.npos) {
        comment = rest.substr(hash);
        rest = rest.substr(0, hash);
    }
    // The value goes directly after "=": the engine's loader would keep a leading blank as part of it.
    std::size_t lastNonBlank = rest.find_last_not_of(kBlanks);
    // When the old value is empty, all the blanks count as trailing and end up between the new
    // value and the comment.
    std::string_view trailing = lastNonBlank == rest.npos ? rest : rest.substr(lastNonBlank + 1);
    std::string out(line.substr(0, eq + 1));
    out += value;
    out += trailing;
    out += comment;
    return out;
}

base::Status writePrtkProfile(const std::string& path, std::string_view text) {
    struct stat st {};
    // Looked at again just before writing, because the file may have changed since the path was
    // resolved. The mode is needed as well: its permission bits go to the replacement.
    if (::lstat(path.c_str(), &st) != 0) return base::fail(base::sysError("lstat " + path, errno));
    if (!S_ISREG(st.st_mode)) return base::failf("PRTK configuration must be a regular file");
    return replaceFileAtomically(
        path, text, {".korvane-clas-", ".conf", static_cast<unsigned>(st.st_mode & 07777), false});
}

// Returns the settings in force, in the order of the defaults file; names found only in the
// profile follow at the end.
base::Result<std::vector<PrtkPos2Setting>> LoadPrtkPos2Settings(const std::string& path) {
    base::Result<std::string> profile = resolvePrtkProfile(path);
    if (!profile) return base::fail(profile.error());
    base::Result<std::string> defaultsPath = findPrtkDefaults(fs::path(*profile).parent_path().string());
    if (!defaultsPath) return base::fail(defaultsPath.error());
    base::Result<std::string> defaultsText = readWhole(*defaultsPath);
    if (!defaultsText) return base::fail(base::wrap("read PRTK defaults", defaultsText.error()));
    base::Result<std::string> profileText = readWhole(*profile);
    if (!profileText) return base::fail(base::wrap("read PRTK configuration", profileText.error()));

    std::vector<PrtkPos2Setting> merged = parsePos2Settings(*defaultsText);
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < merged.size(); ++i) index[merged[i].Key] = i;
    for (PrtkPos2Setting& s : parsePos2Settings(*profileText)) {
        if (auto it = index.find(s.Key); it != index.end()) {
            merged[it->second].Value = std::move(s.Value);
        } else {
            // The index needs no entry for an appended name, since the parser returns each name
            // once.
            merged.push_back(std::move(s));
        }
    }
    if (merged.empty()) return base::failf("no pos2-* settings found in PRTK configuration");
    return merged;
}

// Takes the complete list as loaded, with values changed. Every setting is checked before the
// first write, so one bad value leaves the file as it was.
base::Status SavePrtkPos2Settings(const std::string& path, const std::vector<PrtkPos2Setting>& settings) {
    base::Result<std::string> profile = resolvePrtkProfile(path);
    if (!profile) return base::fail(profile.error());
    base::Result<std::vector<PrtkPos2Setting>> current = LoadPrtkPos2Settings(*profile);
    if (!current) return base::fail(current.error());
    std::set<std::string> allowed;
    std::map<std::string, std::string> reads;  // what the engine reads now, the profile over the defaults
    for (const PrtkPos2Setting& s : *current) {
        allowed.insert(s.Key);
        reads[s.Key] = s.Value;
    }

    std::vector<PrtkPos2Setting> given;
    std::map<std::string, std::string> values;
    for (const PrtkPos2Setting& s : settings) {
        std::string key(trimSpace(s.Key));
        std::string value(trimSpace(s.Value));
        // The engine table accepts any value for a name it does not know, so unknown names have to
        // be stopped here.
        if (!allowed.contains(key) || !key.starts_with(kPos2Prefix)) {
            return base::failf("unsupported PRTK setting {}", base::quote(key));
        }
        if (values.contains(key)) return base::failf("duplicate PRTK setting {}", base::quote(key));
        // A line break would carry the rest of the value onto a line of its own, where it could
        // read as another setting.
        if (hasLineBreakOrNul(value)) {
            return base::failf("PRTK setting {} contains unsupported control characters", base::quote(key));
        }
        // Everything from "#" on is a comment to the engine: the value would come back cut.
        if (value.find('#') != value.npos) {
            return base::failf("PRTK setting {} cannot contain \"#\"", base::quote(key));
        }
        // The engine reports a value it cannot read only in its own log and runs on without it.
        if (base::Status st = checkPrtkOption(key, value); !st) return st;
        values[key] = value;
        given.push_back({key, value});
    }
    // Each accepted name is allowed and occurs once, so equal counts mean that none is missing:
    // with three allowed names, two given ones fail here.
    if (given.size() != allowed.size()) return base::failf("all pos2-* settings must be provided");

    base::Result<std::string> text = readWhole(*profile);
    if (!text) return base::fail(base::wrap("read PRTK configuration", text.error()));
    // A single CRLF decides for the whole file, so one with mixed line ends comes out with CRLF
    // throughout.
    const std::string eol = text->find("\r\n") != std::string::npos ? "\r\n" : "\n";
    const bool endedWithNewline = !text->empty() && text->back() == '\n';
    std::vector<std::string> lines = splitLines(replaceAll(*text, "\r\n", "\n"));
    // Drops the empty item after the last line feed; otherwise added lines would follow a stray
    // blank line. The line end is put back when the text is joined.
    if (endedWithNewline) lines.pop_back();

    std::set<std::string> written;
    // Every line that sets a given name is rewritten, repeated ones included, so it does not
    // matter which of them the engine heeds.
    for (std::string& line : lines) {
        auto a = parseConfAssignment(line);
        if (!a) continue;
        auto it = values.find(a->first);
        if (it == values.end()) continue;
        line = replaceConfValue(line, it->second);
        written.insert(a->first);
    }
    // A key the profile lacks is added only when its value changes: one the defaults already give
    // would bury the profile's own few lines under a copy of the defaults. Added lines join the
    // block of an earlier save rather than start another one.
    std::vector<std::string> added;
    for (const PrtkPos2Setting& s : given) {
        // Each name was checked against the loaded list, so the lookup finds an entry and inserts
        // none.
        if (written.contains(s.Key) || reads[s.Key] == s.Value) continue;
        // The name is padded to 20 columns so that the "=" signs line up; a longer name is not
        // cut.
        added.push_back(fmt::format("{:<20}={}", s.Key, s.Value));
    }
    const bool appended = !added.empty();
    if (appended) {
        auto block = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return trimSpace(l) == kKorvaneBlock; });
        if (block != lines.end()) {
            // The block ends at the first line after its heading that is no assignment, such as a
            // blank line or a comment. The new lines go in front of it, or at the end of the file.
            auto end = std::find_if(std::next(block), lines.end(),
                                    [](const std::string& l) { return !parseConfAssignment(l); });
            lines.insert(end, added.begin(), added.end());
        } else {
            // Sets the new block off with a blank line, unless the file already ends in one.
            if (!lines.empty() && !trimSpace(lines.back()).empty()) lines.emplace_back();
            lines.emplace_back(kKorvaneBlock);
            lines.insert(lines.end(), added.begin(), added.end());
        }
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Goes between the lines only; the last line end is decided below.
        if (i > 0) out += eol;
        out += lines[i];
    }
    // A file that had no final line end keeps it that way unless lines were added.
    if (endedWithNewline || appended) out += eol;
    base::Status st = writePrtkProfile(*profile, out);
    if (!st) return base::fail(base::wrap("save PRTK configuration", st.error()));
    return {};
}

}  // namespace korvane::config
