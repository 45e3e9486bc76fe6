// Command files composed in the window's "Command file configuration" dialog: the generator's text is
// written to "cmds/cmds_<yyMMddHHmm>.txt" in the working directory, readable by the owner only, and
// replaces an older file of the same minute atomically. The result is an ordinary command file that
// the operator can pick and send later.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "pkg/cmdgen/generate.h"

namespace korvane::velm_ui {

// ".cmd" or ".txt" in any letter case.
bool isCommandFileExtension(std::string_view path);

// "<dir>/cmds/cmds_<yyMMddHHmm>.txt" in local time.
std::string generatedCommandFilePath(std::string_view workDir, base::SysTime t);

// Writes the generated text to `workDir`/cmds (made when missing) and returns the file's absolute
// path. Generator errors are returned unchanged and write nothing.
base::Result<std::string> generateCommandFileIn(std::string_view workDir, const cmdgen::Options& options,
                                                base::SysTime now);

// The bound call: the working directory and the current local time.
base::Result<std::string> GenerateCommandFile(const cmdgen::Options& options);

// Replaces the regular file `path` (or creates it) with `data`, mode 0600, never following a link and
// never replacing a directory: the target is the old file or the whole new one. Returns the absolute
// path.
base::Result<std::string> writeGeneratedCommandFile(const std::string& path, std::string_view data);

}  // namespace korvane::velm_ui
