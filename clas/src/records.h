// Records shared by every area of the positioning engine. C-compatible: standard layout,
// trivially copyable, fixed capacities.
#pragma once

#include <cstdint>

namespace korvane::clas {

// The engine's time value: whole seconds since 1970-01-01 00:00:00 in the context's time
// system (GPS time unless a conversion says otherwise) and a fraction kept in [0, 1).
// A zero whole-seconds field means "no time".
struct gnss_time_t {
    int64_t time;
    double sec;
};

}  // namespace korvane::clas
