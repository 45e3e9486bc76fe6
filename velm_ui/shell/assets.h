// The page files embedded in the executable: a read-only table sorted by path.
#pragma once

#include <span>
#include <string_view>

namespace korvane::shell {

struct Asset {
    std::string_view path;  // "/index.html", "/assets/main-X_NcgMM0.js"
    std::string_view data;
};

// The pages built from velm_ui/frontend, sorted by path.
std::span<const Asset> embeddedAssets();

// The file at `path` in a sorted table, or nullptr.
const Asset* findAsset(std::span<const Asset> table, std::string_view path);

// The Content-Type for a file name by its extension.
std::string_view mimeType(std::string_view path);

}  // namespace korvane::shell
