#include "internal/config/clasconf.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "clas/base/setting_file.h"
#include "clas/host/defaults_file.h"
#include "internal/base/format.h"
#include "internal/config/path.h"
#include "internal/config/private_file.h"
#include "internal/config/text.h"

namespace korvane::config {

namespace fs = std::filesystem;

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

bool hasLineBreakOrNul(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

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
    int err = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (err != 0) return base::fail(base::sysError("read " + path, err));
    return out;
}

bool isRegularFile(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

base::Result<std::string> resolvePrtkProfile(std::string_view path) {
    std::string_view p = trimSpace(path);
    if (p.empty()) return base::failf("select a PRTK configuration file first");
    if (hasLineBreakOrNul(p))
        return base::failf("PRTK configuration path contains unsupported control characters");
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
    base::Result<std::string> resolved = resolvePrtkProfile(p);
    if (!resolved) return base::fail(resolved.error());
    if (::lstat(resolved->c_str(), &st) == 0 && st.st_size > clas::kOptionsFileMax) {
        return base::failf("PRTK configuration file {} is larger than the {} bytes the engine reads", p,
                           clas::kOptionsFileMax);
    }
    base::Result<std::string> text = readWhole(*resolved);
    if (!text) return base::fail(base::wrap("read PRTK configuration", text.error()));
    if (text->find('\0') != std::string::npos) {
        return base::failf("{} is not a PRTK configuration file: it holds binary data", p);
    }
    std::size_t number = 0;
    for (const std::string& line : splitLines(*text)) {
        ++number;
        std::string_view body = trimSpace(std::string_view(line).substr(0, line.find('#')));
        if (body.empty()) continue;
        if (!parseConfAssignment(line)) {
            return base::failf(
                "{} is not a PRTK configuration file: line {} is not a \"key = value\" setting", p, number);
        }
    }
    return {};
}

base::Result<std::string> findPrtkDefaults(const std::string& profileDir) {
    // The engine's own search first, so that the editor shows the file the engine will load.
    if (std::string engine = clas::find_prtk_defaults(); !engine.empty()) {
        std::error_code ec;
        fs::path abs = fs::absolute(fs::path(engine), ec);
        if (!ec) return abs.lexically_normal().string();
    }
    // Where the engine would find none, the profile's own directory and the installed data still
    // let the settings be edited.
    std::vector<std::string> candidates;
    auto add = [&](const fs::path& p) {
        std::string c = p.lexically_normal().string();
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
        auto [it, inserted] = index.try_emplace(a->first, out.size());
        if (inserted) {
            out.push_back({a->first, a->second});
        } else {
            out[it->second].Value = a->second;
        }
    }
    return out;
}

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
    std::string_view trailing = lastNonBlank == rest.npos ? rest : rest.substr(lastNonBlank + 1);
    std::string out(line.substr(0, eq + 1));
    out += value;
    out += trailing;
    out += comment;
    return out;
}

base::Status writePrtkProfile(const std::string& path, std::string_view text) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return base::fail(base::sysError("lstat " + path, errno));
    if (!S_ISREG(st.st_mode)) return base::failf("PRTK configuration must be a regular file");
    return replaceFileAtomically(
        path, text, {".korvane-clas-", ".conf", static_cast<unsigned>(st.st_mode & 07777), false});
}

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
            merged.push_back(std::move(s));
        }
    }
    if (merged.empty()) return base::failf("no pos2-* settings found in PRTK configuration");
    return merged;
}

base::Status SavePrtkPos2Settings(const std::string& path, const std::vector<PrtkPos2Setting>& settings) {
    base::Result<std::string> profile = resolvePrtkProfile(path);
    if (!profile) return base::fail(profile.error());
    base::Result<std::vector<PrtkPos2Setting>> current = LoadPrtkPos2Settings(*profile);
    if (!current) return base::fail(current.error());
    std::set<std::string> allowed;
    for (const PrtkPos2Setting& s : *current) allowed.insert(s.Key);

    std::vector<PrtkPos2Setting> given;
    std::map<std::string, std::string> values;
    for (const PrtkPos2Setting& s : settings) {
        std::string key(trimSpace(s.Key));
        std::string value(trimSpace(s.Value));
        if (!allowed.contains(key) || !key.starts_with(kPos2Prefix)) {
            return base::failf("unsupported PRTK setting {}", base::quote(key));
        }
        if (values.contains(key)) return base::failf("duplicate PRTK setting {}", base::quote(key));
        if (hasLineBreakOrNul(value)) {
            return base::failf("PRTK setting {} contains unsupported control characters", base::quote(key));
        }
        // Everything from "#" on is a comment to the engine: the value would come back cut.
        if (value.find('#') != value.npos) {
            return base::failf("PRTK setting {} cannot contain \"#\"", base::quote(key));
        }
        values[key] = value;
        given.push_back({key, value});
    }
    if (given.size() != allowed.size()) return base::failf("all pos2-* settings must be provided");

    base::Result<std::string> text = readWhole(*profile);
    if (!text) return base::fail(base::wrap("read PRTK configuration", text.error()));
    const std::string eol = text->find("\r\n") != std::string::npos ? "\r\n" : "\n";
    const bool endedWithNewline = !text->empty() && text->back() == '\n';
    std::vector<std::string> lines = splitLines(replaceAll(*text, "\r\n", "\n"));
    if (endedWithNewline) lines.pop_back();

    std::set<std::string> written;
    for (std::string& line : lines) {
        auto a = parseConfAssignment(line);
        if (!a) continue;
        auto it = values.find(a->first);
        if (it == values.end()) continue;
        line = replaceConfValue(line, it->second);
        written.insert(a->first);
    }
    bool appended = false;
    for (const PrtkPos2Setting& s : given) {
        if (written.contains(s.Key)) continue;
        if (!appended) {
            if (!lines.empty() && !trimSpace(lines.back()).empty()) lines.emplace_back();
            lines.emplace_back("# Positioning options updated by Korvane");
            appended = true;
        }
        lines.push_back(fmt::format("{:<20}={}", s.Key, s.Value));
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += eol;
        out += lines[i];
    }
    if (endedWithNewline || appended) out += eol;
    base::Status st = writePrtkProfile(*profile, out);
    if (!st) return base::fail(base::wrap("save PRTK configuration", st.error()));
    return {};
}

}  // namespace korvane::config
