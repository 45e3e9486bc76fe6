/*
 * Normalises slash-separated paths as text alone, so a symbolic link in front of ".." is not
 * considered. cleanPath splits its input into elements and rebuilds it from those that survive;
 * joinPath glues two parts and sends the result through it.
 */
#include "internal/base/path_clean.h"

#include <vector>

namespace korvane::base {

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> kept;
    std::size_t leadingUps = 0;  // ".." elements a relative path cannot resolve
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view elem = path.substr(i, j - i);
        i = j + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            if (!kept.empty()) {
                // For "a/../../b" the first ".." pops "a" and the second is counted, which gives
                // "../b".
                kept.pop_back();
            } else if (!rooted) {
                ++leadingUps;
            }
            continue;
        }
        kept.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < leadingUps; ++k) {
        // After the root "/" no further separator is added, so "/a" does not become "//a".
        if (!out.empty() && out.back() != '/') out += '/';
        out += "..";
    }
    for (auto e : kept) {
        if (!out.empty() && out.back() != '/') out += '/';
        out += e;
    }
    return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
    // Two empty parts give an empty string, not ".".
    if (dir.empty()) return name.empty() ? "" : cleanPath(name);
    if (name.empty()) return cleanPath(dir);
    std::string both(dir);
    both += '/';
    both += name;
    return cleanPath(both);
}

}  // namespace korvane::base
