// Text helpers of the configuration readers: the shared ASCII ones.
#pragma once

#include "internal/base/strings.h"

namespace korvane::config {

using base::trimSpace;
inline std::string asciiLower(std::string_view s) { return base::toLowerASCII(s); }

}  // namespace korvane::config
