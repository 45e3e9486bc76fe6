#include "clas/base/engine_fatal.h"

#include <cstdarg>
#include <cstdio>

#include "clas/base/trace.h"

namespace korvane::clas {

void fatal_error_exit(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Level 1 reaches the error output as well as the trace file.
    trace_log(1, "%s", text);
    throw EngineFatalError(text);
}

}  // namespace korvane::clas
