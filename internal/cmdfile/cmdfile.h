// Command files: text files of receiver frames in hexadecimal, one frame per line, sent
// to the receiver byte for byte as written.
//
//   # comment            ; comment            // comment
//   !HEX F1 D9 06 09 08 00 00 00 00 00 07 00 00 00 1E 17
//   F1D9_0644_0000_4AE4
//
// Blanks, tabs and underscores may stand anywhere in the hexadecimal text. Frames are
// not checked: a frame with a wrong checksum is loaded and sent as written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace korvane::cmdfile {

using Frame = std::vector<std::uint8_t>;

// Reads the file at `path` into its frames, in file order. A line with its line end may
// hold 64 KiB. The first bad line fails the whole load, so nothing of a faulty file is
// sent.
base::Result<std::vector<Frame>> Load(const std::string& path);

// The largest command file LoadRegular accepts.
inline constexpr std::uint64_t kMaxFileSize = 1 << 20;

// Load for a file named from outside: only a regular file of at most kMaxFileSize, opened without
// following a final symbolic link and without blocking on a FIFO, and read through the descriptor
// that was checked, so that the file cannot be swapped meanwhile. A link, a FIFO or a directory
// gives `notRegular`; a larger file "command file exceeds 1 MiB".
base::Result<std::vector<Frame>> LoadRegular(const std::string& path, const base::Error& notRegular);

}  // namespace korvane::cmdfile
