// Lexical path cleaning with Go's filepath.Clean rules, for comparing candidate paths as texts.
#pragma once

#include <string>
#include <string_view>

namespace korvane::base {

// The shortest equivalent path by pure text processing: repeated separators become one, "."
// elements go, ".." removes the element before it (at the root it is dropped, in a relative path
// that has nothing left to remove it stays), trailing separators go; an empty result is ".".
std::string cleanPath(std::string_view path);

// `dir` and `name` joined by one separator, then cleaned (Go's filepath.Join).
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace korvane::base
