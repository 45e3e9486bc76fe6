// Printability of code points, as quoting decides which characters to escape.
#pragma once

namespace korvane::base {

// True for letters, marks, numbers, punctuation, symbols and U+0020.
bool isPrintable(char32_t r);

}  // namespace korvane::base
