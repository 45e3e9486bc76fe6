/*
 * Loads the "plugin" and "prtk" sections of app.json and writes "prtk" back. On loading, the file
 * is first split into raw section texts, then one section is decoded over a record that already
 * holds its defaults. Saving goes the other way: trim, validate, create the directory, encode, and
 * hand the single members to updateAppConfig, which edits the file. The same validation guards
 * both directions, and the field tables fix the JSON keys for both.
 */
#include "internal/config/prtk.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/config/app_keys.h"
#include "internal/config/private_file.h"
#include "internal/config/text.h"

namespace korvane::config {

// The pointer parameter only selects the overload and is not read, so a typed null pointer will
// do. The tables are static, which keeps the returned reference and the field list inside it valid
// after the call. The keys are the stored format: renaming one loses the values in existing files.
const base::JsonRecord<PluginConfig>& jsonRecord(const PluginConfig*) {
    using C = PluginConfig;
    static constexpr base::JsonField<C> fields[] = {
        base::jsonField<&C::Prtk>("prtk"),
        base::jsonField<&C::Madoca>("madoca"),
        base::jsonField<&C::RTK>("rtk"),
        base::jsonField<&C::HAS>("has"),
    };
    static constexpr base::JsonRecord<C> record{"PluginConfig", fields};
    return record;
}

// Describes the nested object stored under "known_position" in the PrtkConfig table below.
const base::JsonRecord<PrtkKnownPosition>& jsonRecord(const PrtkKnownPosition*) {
    using C = PrtkKnownPosition;
    static constexpr base::JsonField<C> fields[] = {
        base::jsonField<&C::Enabled>("enabled"),
        base::jsonField<&C::Latitude>("latitude"),
        base::jsonField<&C::Longitude>("longitude"),
        base::jsonField<&C::Height>("height"),
    };
    static constexpr base::JsonRecord<C> record{"PrtkKnownPosition", fields};
    return record;
}

// The order of the rows matters: SavePrtkConfig walks this table, so new members are handed over
// for the file in this order.
const base::JsonRecord<PrtkConfig>& jsonRecord(const PrtkConfig*) {
    using C = PrtkConfig;
    static constexpr base::JsonField<C> fields[] = {
        base::jsonField<&C::Enabled>("enabled"),
        base::jsonField<&C::ConfigFile>("config_file"),
        base::jsonField<&C::TraceLevel>("trace_level"),
        base::jsonField<&C::CycleMS>("cycle_ms"),
        base::jsonField<&C::Output1>("output_1"),
        base::jsonField<&C::Output2>("output_2"),
        base::jsonField<&C::OutputRTCM3>("output_rtcm3"),
        base::jsonField<&C::VRSPosition>("vrs_position"),
        base::jsonField<&C::KnownPosition>("known_position"),
        base::jsonField<&C::ResetCSSRSec>("reset_cssr_sec"),
        base::jsonField<&C::ResetRTKSec>("reset_rtk_sec"),
    };
    static constexpr base::JsonRecord<C> record{"PrtkConfig", fields};
    return record;
}

// Start from this and not from a bare PrtkConfig, whose CycleMS of 0 fails validation. Members not
// set here keep the initial values given in the struct.
PrtkConfig defaultPrtkConfig() {
    PrtkConfig cfg;
    cfg.ConfigFile = "data/clas_L1CL5.conf";
    cfg.CycleMS = 20;
    return cfg;
}

namespace {

// The app.json sections as raw text; `missing` tells a file that does not exist.
struct RawFile {
    base::RawObject top;
    bool missing = false;
};

// A missing file is a success with no sections, which lets the loaders fall through to their
// defaults. Other read errors and text that is not a JSON object are failures, told apart by the
// "read" and "parse" prefixes.
base::Result<RawFile> readRawFile(const std::string& path) {
    RawFile out;
    base::Result<std::string> text = readConfigFile(path);
    if (!text) {
        if (isNotExist(text.error())) {
            out.missing = true;
            return out;
        }
        return base::fail(base::wrap("read app configuration", text.error()));
    }
    base::Status st = base::unmarshal(*text, out.top);
    if (!st) return base::fail(base::wrap("parse app configuration", st.error()));
    return out;
}

// The section's raw text, or null when it is absent or the JSON null.
const base::RawJson* section(const base::RawObject& top, const std::string& key) {
    // The result points into `top`, so the RawFile has to live as long as the pointer is used.
    auto it = top.find(key);
    if (it == top.end() || it->second.text == "null") return nullptr;
    return &it->second;
}

bool hasLineBreakOrNul(std::string_view s) {
    // The length 3 is given because a view made from the bare literal would end before the NUL and
    // leave it out of the search.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

// Creates each missing level in turn: for "a/b" first "a", then "a/b". Normalising first drops "."
// and "x/.." parts, so no directory is made for them. A level that already exists, perhaps made by
// another process a moment ago, is no error.
base::Status mkdirAll(const std::string& dir) {
    std::filesystem::path p = std::filesystem::path(dir).lexically_normal();
    std::filesystem::path cur;
    for (const auto& part : p) {
        cur /= part;
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
            return base::fail(base::sysError("mkdir " + cur.string(), errno));
        }
    }
    // EEXIST is also what mkdir reports when a plain file has the name, so the end result is
    // checked here. stat follows links, and a link to a directory is therefore accepted.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return base::fail(base::sysError("stat " + p.string(), errno));
    if (!S_ISDIR(st.st_mode)) return base::fail(base::sysError("mkdir " + p.string(), ENOTDIR));
    return {};
}

}  // namespace

base::Result<PluginConfig> LoadPluginConfig(const std::string& path) {
    base::Result<RawFile> file = readRawFile(path);
    if (!file) return base::fail(file.error());
    PluginConfig cfg;
    const base::RawJson* raw = section(file->top, "plugin");
    // An absent or null section leaves the four flags at false, and so does a key missing from a
    // section that is there.
    if (raw == nullptr) return cfg;
    base::Status st = base::unmarshal(raw->text, cfg);
    if (!st) return base::fail(base::wrap("parse plugin configuration", st.error()));
    return cfg;
}

base::Result<PrtkConfig> LoadPrtkConfig(const std::string& path) {
    base::Result<RawFile> file = readRawFile(path);
    if (!file) return base::fail(file.error());
    // The defaults go in before decoding, so keys absent from the file keep them: {"enabled":true}
    // still yields a cycle of 20 ms and the default profile.
    PrtkConfig cfg = defaultPrtkConfig();
    const base::RawJson* raw = section(file->top, "prtk");
    if (raw == nullptr) return cfg;
    base::Status st = base::unmarshal(raw->text, cfg);
    if (!st) return base::fail(base::wrap("parse PRTK configuration", st.error()));
    // A rule broken in the stored file fails the load; the values are not corrected. The message
    // is passed on without a prefix.
    base::Status valid = ValidatePrtkConfig(cfg);
    if (!valid) return base::fail(valid.error());
    return cfg;
}

// Each std::string is built from the trimmed view before the assignment, so the text is not
// overwritten while it is being copied.
PrtkConfig trimPrtkConfig(PrtkConfig cfg) {
    cfg.ConfigFile = std::string(trimSpace(cfg.ConfigFile));
    cfg.Output1 = std::string(trimSpace(cfg.Output1));
    cfg.Output2 = std::string(trimSpace(cfg.Output2));
    cfg.OutputRTCM3 = std::string(trimSpace(cfg.OutputRTCM3));
    return cfg;
}

base::Status validatePrtkOutputURI(std::string_view value) {
    constexpr std::size_t kMaxPath = 1023;
    constexpr std::size_t kMaxNetworkTarget = 255;
    std::string_view v = trimSpace(value);
    if (v.empty()) return {};
    if (v.size() > kMaxPath) return base::failf("stream path exceeds {} bytes", kMaxPath);
    std::size_t sep = v.find("://");
    // Without "://" the value is a plain path, and the length above is its only limit.
    if (sep == v.npos) return {};
    std::string_view scheme = v.substr(0, sep);
    std::string_view target = v.substr(sep + 3);
    if (target.empty()) return base::failf("URI target is required");
    std::string lower = asciiLower(scheme);
    if (lower == "file" || lower == "serial") return {};
    if (lower == "udp" || lower == "tcpcli" || lower == "tcpsvr" || lower == "ntripcli" ||
        lower == "ntripsvr") {
        if (target.size() > kMaxNetworkTarget)
            return base::failf("network target exceeds {} bytes", kMaxNetworkTarget);
        return {};
    }
    // Quotes the scheme as typed, not in its lower-case form.
    return base::failf("unsupported URI scheme {}", base::quote(scheme));
}

bool prtkNtripURIHasCredentials(std::string_view value) {
    std::string_view v = trimSpace(value);
    std::size_t sep = v.find("://");
    if (sep == v.npos) return false;
    std::string scheme = asciiLower(v.substr(0, sep));
    if (scheme != "ntripcli" && scheme != "ntripsvr") return false;
    return v.substr(sep + 3).find('@') != v.npos;
}

base::Status ValidatePrtkConfig(const PrtkConfig& cfg) {
    if (cfg.TraceLevel < 0 || cfg.TraceLevel > 5) return base::failf("trace level must be between 0 and 5");
    if (cfg.CycleMS < 1 || cfg.CycleMS > 60000)
        return base::failf("cycle interval must be between 1 and 60000 ms");
    if (cfg.ResetCSSRSec < 0 || cfg.ResetRTKSec < 0) return base::failf("reset intervals cannot be negative");
    const PrtkKnownPosition& kp = cfg.KnownPosition;
    // The isfinite test is needed for NaN, which compares false with both bounds and would
    // otherwise pass. The position is checked even while its Enabled flag is off.
    if (!std::isfinite(kp.Latitude) || kp.Latitude < -90 || kp.Latitude > 90) {
        return base::failf("latitude must be between -90 and 90");
    }
    if (!std::isfinite(kp.Longitude) || kp.Longitude < -180 || kp.Longitude > 180) {
        return base::failf("longitude must be between -180 and 180");
    }
    if (!std::isfinite(kp.Height)) return base::failf("height must be a finite number");

    struct Labelled {
        std::string_view label;
        // A reference into the caller's record, so these entries must not outlive cfg.
        const std::string& value;
    };
    // The configuration file has to stay first, because the stream checks below skip the first
    // entry.
    const Labelled texts[] = {
        {"configuration file", cfg.ConfigFile},
        {"output 1", cfg.Output1},
        {"output 2", cfg.Output2},
        {"RTCM3 output", cfg.OutputRTCM3},
    };
    for (const Labelled& t : texts) {
        if (hasLineBreakOrNul(t.value))
            return base::failf("{} contains unsupported control characters", t.label);
    }
    // A blank profile is accepted as long as the engine is disabled.
    if (cfg.Enabled && trimSpace(cfg.ConfigFile).empty()) {
        return base::failf("configuration file is required when PRTK is enabled");
    }
    // The profile is a file name and not a stream, so the URI rules start at the second entry. The
    // label becomes the prefix, as in "output 2: URI target is required".
    for (const Labelled& t : std::span(texts).subspan(1)) {
        base::Status st = validatePrtkOutputURI(t.value);
        if (!st) return base::fail(base::wrap(t.label, st.error()));
        // The engine's trace would show the caster login.
        if (cfg.TraceLevel > 0 && prtkNtripURIHasCredentials(t.value)) {
            return base::failf("{}: authenticated NTRIP output requires trace level 0", t.label);
        }
    }
    return {};
}

base::Status SavePrtkConfig(const std::string& path, PrtkConfig cfg) {
    // Trimming comes first so that the rules judge exactly the text that is stored. Validation
    // comes before any change on disk, so a refused record leaves file and directory as they were.
    cfg = trimPrtkConfig(std::move(cfg));
    base::Status valid = ValidatePrtkConfig(cfg);
    if (!valid) return valid;

    const std::string dir = std::filesystem::path(path).parent_path().string();
    // A bare file name has no parent part, and there is then no directory to create.
    if (!dir.empty()) {
        base::Status made = mkdirAll(dir);
        if (!made) return base::fail(base::wrap("create app configuration directory", made.error()));
    }
    // Member by member, so that a key the user added to the section stays where it is.
    base::Result<std::string> encoded = base::marshal(cfg);
    if (!encoded) return base::fail(base::wrap("encode PRTK configuration", encoded.error()));
    // The encoded record is taken apart again to get the JSON text of each single member, such as
    // "20" for cycle_ms.
    base::RawObject members;
    if (base::Status st = base::unmarshal(*encoded, members); !st) {
        return base::fail(base::wrap("encode PRTK configuration", st.error()));
    }
    AppConfigEdit edit;
    edit.exactSectionNames = true;
    edit.finalNewline = true;
    // Walks the field table and not `members`, which fixes the order of the keys. The null pointer
    // only picks the jsonRecord overload.
    for (const auto& field : jsonRecord(static_cast<const PrtkConfig*>(nullptr)).fields) {
        auto it = members.find(std::string(field.key));
        if (it != members.end()) edit.keys.push_back({"prtk", it->first, it->second.text});
    }
    base::Status st = updateAppConfig(path, edit);
    if (!st) {
        // A file whose content cannot be edited, such as one that is not JSON, is reported as a
        // parse error; any other failure counts as a failed save.
        const bool unchangeable = base::is(st.error(), kAppConfigUnchangeable);
        return base::fail(
            base::wrap(unchangeable ? "parse app configuration" : "save app configuration", st.error()));
    }
    return {};
}

}  // namespace korvane::config
