// A fresh temporary directory per test, and small file helpers.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/test_files.h"

namespace korvane::config::testing {

// Gives a test a directory of its own and small helpers to write files, read their permission bits
// and count names. The directory lives as long as the object. The destructor first gives the owner
// full rights back, since a test may have taken them away and removal would then fail; its errors
// are dropped.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-config-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name = {}) const { return name.empty() ? path_ : path_ + "/" + name; }

  private:
    std::string path_;
};

// The stream is a temporary, so the data is flushed and the file closed before the mode is set;
// the explicit chmod keeps the umask out of the result.
inline void writeFile(const std::string& path, const std::string& data, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    ::chmod(path.c_str(), mode);
}

using testsupport::readFile;

// Uses lstat, so a symbolic link reports its own mode, not its target's. A result of 0 also stands
// for a path that cannot be examined.
inline mode_t fileMode(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Names in `dir` that begin with `prefix`.
inline int countWithPrefix(const std::string& dir, const std::string& prefix) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

}  // namespace korvane::config::testing
