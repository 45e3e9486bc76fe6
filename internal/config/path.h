// Where app.json lies: the first that exists of the places beside the executable and in the working
// directory; when there is none, app.json in the working directory. Every reader and writer of the
// file, in both processes, asks AppConfigPath at the moment of use, so that all find the same file.
#pragma once

#include <string>
#include <vector>

namespace korvane::config {

// The places where app.json may lie, most preferred first, without duplicates or empty entries.
std::vector<std::string> AppConfigCandidates();

// The first candidate that exists (a directory counts); else app.json in the working directory; else
// the first candidate; else "app.json".
std::string AppConfigPath();

// AppConfigPath over given candidates and working directory (either may be empty).
std::string appConfigPathFor(const std::vector<std::string>& candidates, const std::string& workDir);

// AppConfigCandidates for a given executable path and working directory (either may be empty).
std::vector<std::string> appConfigCandidatesFor(const std::string& exePath, const std::string& workDir);

// The running executable's path, or empty when it cannot be determined.
std::string executablePath();

// The working directory, or empty when it cannot be determined.
std::string workingDirectory();

}  // namespace korvane::config
