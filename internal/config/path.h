// Where app.json lies: beside the executable first, then in the working directory.
#pragma once

#include <string>
#include <vector>

namespace korvane::config {

// The places where app.json may lie, most preferred first, without duplicates or empty entries.
std::vector<std::string> AppConfigCandidates();

// The first candidate that exists (a directory counts); else the first candidate; else "app.json".
std::string AppConfigPath();

// AppConfigCandidates for a given executable path and working directory (either may be empty).
std::vector<std::string> appConfigCandidatesFor(const std::string& exePath, const std::string& workDir);

// The running executable's path, or empty when it cannot be determined.
std::string executablePath();

// The working directory, or empty when it cannot be determined.
std::string workingDirectory();

}  // namespace korvane::config
