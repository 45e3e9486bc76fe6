// The engine's fatal stop.
//
// The engine runs inside the desktop window's process, so a condition it cannot recover from
// (memory exhausted while it builds its work arrays) must not end that process. The stop
// reports its message and raises EngineFatalError; only the engine's entry points catch it
// and put the engine in its error state. Everything on the way up releases what it holds.
#pragma once

#include <stdexcept>
#include <string>

namespace korvane::clas {

class EngineFatalError : public std::runtime_error {
  public:
    explicit EngineFatalError(const std::string& what) : std::runtime_error(what) {}
};

// Prints the formatted message (which carries its own line end) to the error output and
// the trace, then throws EngineFatalError with that text. Never returns.
[[noreturn]] void fatal_error_exit(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace korvane::clas
