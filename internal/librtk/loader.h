// The optional external RTK library "librtk.so".
//
// Korvane never loads a library at run time: the platform's open operation always refuses, so the
// start-up probe reports that no candidate could be loaded and the core worker runs on. Nothing here
// ever calls dlopen, least of all on a path taken from the environment or the working directory.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace korvane::librtk {

// One opened library.
class Loader {
  public:
    Loader(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    bool IsLoaded() const;
    std::string Path() const;
    // Releases the library; without one it does nothing and succeeds.
    base::Status Close();

  private:
    mutable std::mutex mu_;
    void* handle_;
    std::string path_;
};

// Where the library is looked for, in order: LIBRTK_PATH alone when set, else "lib/win32/librtk.so"
// relative, beside the executable and its parent, then the same under the working directory.
std::vector<std::string> DefaultCandidates();

// The candidate list for given inputs (what DefaultCandidates() reads from the process).
std::vector<std::string> candidatesFor(const std::string& envPath, const std::optional<std::string>& exePath,
                                       const std::optional<std::string>& workDir);

// Opens one library; always fails in Korvane.
base::Result<std::unique_ptr<Loader>> Open(const std::string& path);
// Opens the first candidate that opens.
base::Result<std::unique_ptr<Loader>> OpenDefault();

// Drops empty and repeated entries, keeping the first-seen order.
std::vector<std::string> uniqNonEmpty(const std::vector<std::string>& in);

}  // namespace korvane::librtk
