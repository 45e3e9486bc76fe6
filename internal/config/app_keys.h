// The one way app.json changes: each writer names the members of its own sections that it sets, and
// the file as it stands is rewritten with only those changed, under the writers' lock. Everything else
// (the other writers' sections, keys the user added, even inside a section the writer owns) keeps its
// place and its stored text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace korvane::config {

// One member of one section, and the JSON text of its new value.
struct AppConfigKey {
    std::string section;
    std::string key;
    std::string value;
};

// The key with `value` encoded as the file stores it.
template <class V>
AppConfigKey appConfigKey(std::string section, std::string key, const V& value) {
    base::Result<std::string> text = base::marshal(value);
    return AppConfigKey{std::move(section), std::move(key), text ? std::move(*text) : std::string("null")};
}

struct AppConfigEdit {
    std::vector<AppConfigKey> keys;
    // Top-level keys the writer retires (an older name of its section), by exact name.
    std::vector<std::string> remove;
    // How the writer's reader finds its sections: by exact name, or with letter case aside.
    bool exactSectionNames = false;
    bool finalNewline = false;
};

// `text` (a whole app.json) with only `edit` applied: each section and member is found as the reader
// finds it (members always letter case aside), keeps its place, and every other member keeps its
// stored value; what is missing is added at the end of its object. Empty text and null are an empty
// object. Fails, changing nothing, when the text is not a JSON object or a section to change holds
// something other than an object or null. The result is indented by four spaces per level.
base::Result<std::string> withAppConfigKeys(std::string_view text, const AppConfigEdit& edit);

// Error kind for base::is(): the file holds something the edit cannot be applied to (no JSON, no
// object, or a section to change that is no object); it was left as it is.
inline constexpr std::string_view kAppConfigUnchangeable = "config.app_unchangeable";

// The writer of app.json: under the writers' lock, reads the file at `path` as it is now, applies
// `edit` and stores it with WritePrivateFile; a missing file is created (its directory must exist).
// A file that cannot be read or changed is left as it is, byte for byte. Errors are the file system's
// own, or withAppConfigKeys' reason followed by "; left unchanged" (kind kAppConfigUnchangeable).
base::Status updateAppConfig(const std::string& path, const AppConfigEdit& edit);

}  // namespace korvane::config
