// Opening the files that settings name (options, grid definition, RINEX, antenna models, and
// every other table or recording the engine reads). A name can point at anything: a FIFO with no writer would
// hold an ordinary open for ever, a device such as /dev/zero never ends, and a directory reads as an empty
// file. Only regular files are taken, and each kind of file has a size it may not exceed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace korvane::clas {

// Size bounds by kind of file.
constexpr int64_t kOptionsFileMax = int64_t{1} << 20;  // options and profiles: a few hundred lines
constexpr int64_t kGridFileMax = int64_t{4} << 20;     // 32 networks x 128 points, one line each
// Antenna models, earth rotation, ocean loading, biases, orbits and clocks, ionosphere maps,
// leap seconds: tables of a few MB at most.
constexpr int64_t kTableFileMax = int64_t{256} << 20;
// Observations, solutions, geoid models and correction recordings: a day of multi-system
// observations at 1 Hz, or a fine global geoid grid.
constexpr int64_t kDataFileMax = int64_t{4} << 30;

// Opens path for reading without ever blocking on it: a regular file of at most max_bytes (no
// bound when max_bytes < 0). Returns the descriptor, in blocking mode, or -1 with the reason in
// why ("not a regular file", "larger than N bytes", or the system's error text); the reason is
// also traced with the file's name, at level 1 (which reaches the error output) for a file that
// is there but refused, at level 2 when there is none.
int open_setting_fd(const char* path, int64_t max_bytes, char* why = nullptr, size_t why_size = 0);

// For an input stream (a recording, or corrections fed through a named pipe or /dev/stdin): the
// same open, and a FIFO is taken as well as a regular file. A FIFO opened before its writer waits,
// as a pipe reader does, until the writer has sent its first bytes or closed it; its descriptor
// stays non-blocking, so that a writer that holds the pipe and sends nothing holds no reader. No
// size bound: a stream has none. Any other kind is refused with "not a regular file or pipe".
int open_stream_input_fd(const char* path, char* why = nullptr, size_t why_size = 0);

// The same as a stream that reads no further than the size the file had when opened, so that a
// file growing under the reader cannot keep it going. Seeks are allowed. Null on failure.
FILE* open_setting_file(const char* path, int64_t max_bytes, char* why = nullptr, size_t why_size = 0);

}  // namespace korvane::clas
