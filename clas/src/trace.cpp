#include "clas/src/trace.h"

#include <cstdarg>
#include <cstdio>

namespace korvane::clas {

// Minimal form until the trace file lands: errors reach the error output.
void trace_log(int level, const char* format, ...) {
    if (level > 1) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

}  // namespace korvane::clas
