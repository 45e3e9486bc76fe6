// Owner-only configuration files: the atomic writer, the writers' lock and the reader that tightens
// permissions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace korvane::config {

// Error kinds for base::is(): a configuration file that is not a regular file (a device, a pipe, a
// directory) after following links, and one beyond kMaxConfigFileSize.
inline constexpr std::string_view kNotRegularFile = "config.not_regular";
inline constexpr std::string_view kFileTooLarge = "config.too_large";
// app.json holds settings of a few kilobytes; anything near this is not one.
inline constexpr std::size_t kMaxConfigFileSize = 16u << 20;

// Replaces the file at `path` with `data` atomically, readable and writable by its owner only:
// a ".korvane-config-*" temporary file in the same directory (0600), write, fsync, close, rename
// over `path`, chmod 0600, fsync the directory. The directory must exist. On a failure before the
// rename the temporary file is removed and `path` is untouched. Errors are the file system's own.
// A symbolic link at `path` is kept: the file it leads to is replaced, in that file's directory (a
// link to nothing creates its target). A target that exists and is not a regular file is refused.
base::Status WritePrivateFile(const std::string& path, std::string_view data);

// The file `path` finally names, symbolic links followed (a relative link from its own directory);
// `path` itself when it is no link or does not exist.
base::Result<std::string> followLinks(const std::string& path);

struct AtomicWriteOptions {
    std::string_view tempPrefix;  // temporary name: <prefix><random><suffix>, in the target's directory
    std::string_view tempSuffix;
    unsigned mode = 0600;  // permissions of the temporary file, and so of the result
    bool chmodAfterRename = false;
};
// The writer behind WritePrivateFile, for files with other names or permissions.
base::Status replaceFileAtomically(const std::string& path, std::string_view data,
                                   const AtomicWriteOptions& opts);

// Points in the atomic writers where a test may stop the process.
enum class WriteStep {
    BeforeRename,  // the temporary file is complete, flushed and closed
    AfterRename,   // the new content is in place, permissions not yet set
};
using WriteHook = void (*)(WriteStep step);
// Installs a hook called at each WriteStep (nullptr removes it). For tests only.
void setWritePrivateFileHook(WriteHook hook);

// An exclusive flock on "<path>.lock" (0600), held while the object lives. Every read-modify-write
// of app.json holds it, so that writers in the core worker and in the settings window, which are
// different processes, do not lose each other's changes.
class ConfigLock {
  public:
    ConfigLock() = default;
    ConfigLock(ConfigLock&& other) noexcept;
    ConfigLock& operator=(ConfigLock&& other) noexcept;
    ConfigLock(const ConfigLock&) = delete;
    ConfigLock& operator=(const ConfigLock&) = delete;
    ~ConfigLock();

  private:
    friend base::Result<ConfigLock> lockConfigFile(const std::string& path);
    explicit ConfigLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Waits for and takes the lock of the configuration file at `path`.
base::Result<ConfigLock> lockConfigFile(const std::string& path);

// Reads a configuration file whole. The file holds caster passwords: when it is ours and readable
// by group or others, it is set to 0600 first and the run log says so once. Only a regular file (after
// following links) of at most kMaxConfigFileSize bytes is read; anything else is refused before a
// byte is read, with an error naming the path and what it is (kinds kNotRegularFile, kFileTooLarge).
base::Result<std::string> readConfigFile(const std::string& path);

// True when the error means the file (or the section asked for) does not exist.
bool isNotExist(const base::Error& err);
// The not-exist error, for a missing section.
base::Error notExistError();

}  // namespace korvane::config
