/*
 * Formats the arguments directly onto standard error, then moves the cursor back to the line
 * start.
 */
#include "clas/base/host_message.h"

#include <cstdarg>
#include <cstdio>

namespace korvane::clas {

int show_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\r', stderr);
    return 0;
}

}  // namespace korvane::clas
