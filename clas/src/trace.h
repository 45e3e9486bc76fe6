// The engine's process-wide, level-filtered trace.
#pragma once

namespace korvane::clas {

// Writes a formatted message when level is at or below the trace level in force;
// level 1 also goes to the error output. Messages carry their own line end.
void trace_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace korvane::clas
