// The engine profile editor: lists the positioning options ("pos2-*") of a clas*.conf profile merged
// over the shared defaults file prtk_defaults.conf, and writes new values back in place, keeping
// every other byte of each line, comments, blank lines, the line-ending style and the file's mode.
//
// Profile lines look like
//     pos2-armode       =fix-and-hold # (0:off,1:continuous,2:instantaneous,3:fix-and-hold)
// and the engine's loader keeps blanks after "=", so values are written directly after it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"

namespace korvane::config {

struct PrtkPos2Setting {
    std::string Key;
    std::string Value;
    bool operator==(const PrtkPos2Setting&) const = default;
};

const base::JsonRecord<PrtkPos2Setting>& jsonRecord(const PrtkPos2Setting*);

// The merged pos2-* settings of the profile at `path`: the defaults' keys in their order, then the
// profile's own further keys; the profile's value wins.
base::Result<std::vector<PrtkPos2Setting>> LoadPrtkPos2Settings(const std::string& path);

// Writes new values for exactly the keys LoadPrtkPos2Settings lists, each once, after checking each
// with checkPrtkOption. A key the profile lacks is appended under a comment line when its value
// differs from the one the engine reads now. A failed save changes nothing.
base::Status SavePrtkPos2Settings(const std::string& path, const std::vector<PrtkPos2Setting>& settings);

// Whether the engine reads `value` for `key` as written, by the engine's own option table: a label
// (or its number) of an enumeration, a whole number where it takes one, a plain decimal number in
// the option's range, a text that fits its buffer. The refusal names the key and the allowed values.
// Keys the engine has no option for pass.
base::Status checkPrtkOption(std::string_view key, std::string_view value);
// Checks the path (clas*.conf, a regular file, not a symbolic link) and makes it absolute.
base::Result<std::string> resolvePrtkProfile(std::string_view path);
// Whether the engine can load the profile at `path`: a clas*.conf regular file (not a symbolic link)
// that can be read, no larger than the engine takes, whose every line is blank, a comment or a
// "key = value" setting. The error says which of these it is not.
base::Status checkPrtkProfile(std::string_view path);
// The defaults file the engine loads (its search from the working directory), else the one beside
// the profile, else in <executable's dir>/data.
base::Result<std::string> findPrtkDefaults(const std::string& profileDir);
// One file's pos2-* settings in first-appearance order, each with its last value.
std::vector<PrtkPos2Setting> parsePos2Settings(std::string_view text);
// The key and value of an assignment line, or nothing for comments, blanks and other lines.
std::optional<std::pair<std::string, std::string>> parseConfAssignment(std::string_view line);
// The line with its value replaced, keeping the blanks after the value and any comment.
std::string replaceConfValue(std::string_view line, std::string_view value);
// Atomic rewrite that keeps the profile's permission bits; refuses anything but a regular file.
base::Status writePrtkProfile(const std::string& path, std::string_view text);

}  // namespace korvane::config
