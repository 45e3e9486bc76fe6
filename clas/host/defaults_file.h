// Where the engine's defaults file is: the one search that both the engine and the profile
// editor use, so that they always read the same file.
#pragma once

#include <string>

namespace korvane::clas {

// "prtk_defaults.conf", then "data/prtk_defaults.conf", then "../data/prtk_defaults.conf",
// relative to the working directory: the first regular file that opens for reading, as tried;
// "" when none does.
std::string find_prtk_defaults();

}  // namespace korvane::clas
