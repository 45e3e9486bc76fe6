#include "internal/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "internal/base/textlog.h"
#include "internal/base/timefmt.h"

namespace korvane::logger {
namespace {

// A run.log older than this is started afresh.
constexpr auto kRotateAfter = std::chrono::seconds(259200);  // 72 hours

std::mutex logMu;
int logFd = -1;  // guarded by logMu

// Writes `text` and flushes it to disk; failures lose the text silently.
void writeRaw(std::string_view text) {
    if (logFd < 0) return;
    if (base::writeAllFd(logFd, text)) ::fdatasync(logFd);
}

void closeLocked() {
    if (logFd < 0) return;
    writeRaw(
        fmt::format("=== Run Log Ended at {} ===\n", base::rfc3339Local(std::chrono::system_clock::now())));
    ::close(logFd);
    logFd = -1;
}

bool olderThanRotation(const struct stat& st) {
    using namespace std::chrono;
    const auto mtime = system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
    return system_clock::now() - mtime > kRotateAfter;
}

base::Status openLocked(std::string_view dir) {
    const std::filesystem::path dirPath =
        dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
    if (auto made = makeDirs(dirPath); !made)
        return base::fail(base::wrap("failed to create log directory", made.error()));
    const std::string path = (dirPath / "run.log").string();

    // Rotation looks at the name itself: a symbolic link is left alone (and refused below).
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && olderThanRotation(st)) {
        ::unlink(path.c_str());  // a failed removal leaves the old file to be appended to
    }

    // Secure an existing file before opening it, without following a link: a
    // link planted as run.log must not redirect the log or its permissions.
    if (::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        if (err == EOPNOTSUPP || err == ENOTSUP) {
            // Either a link, or a system without /proc where only the open file can
            // be changed (done below).
            struct stat lst {};
            err = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) ? ELOOP : 0;
        }
        if (err != 0 && err != ENOENT) {
            return base::fail(base::wrap("failed to secure run.log", base::sysError("chmod " + path, err)));
        }
    }

    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return base::fail(base::wrap("failed to open run.log", base::sysError("open " + path, errno)));
    if (::fchmod(fd, 0600) != 0) {
        const int err = errno;
        ::close(fd);
        return base::fail(base::wrap("failed to secure run.log", base::sysError("chmod " + path, err)));
    }
    logFd = fd;
    writeRaw(fmt::format("\n=== Run Log Started at {} ===\n",
                         base::rfc3339Local(std::chrono::system_clock::now())));
    return {};
}

}  // namespace

base::Status makeDirs(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0755) == 0) continue;
        const int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return base::fail(base::sysError("mkdir " + partial.string(), err == EEXIST ? ENOTDIR : err));
    }
    return {};
}

namespace detail {

LockedLog::LockedLog() : lock_(logMu) {}

bool LockedLog::open() const { return logFd >= 0; }

void LockedLog::writeLine(std::string_view message) {
    std::string line = "[" + base::clockMillis(std::chrono::system_clock::now()) + "] ";
    line += message;
    line += '\n';
    writeRaw(line);
}

}  // namespace detail

base::Status Init(std::string_view dir) {
    std::lock_guard lock(logMu);
    // A second Init replaces the open log.
    closeLocked();
    return openLocked(dir);
}

void Close() {
    std::lock_guard lock(logMu);
    closeLocked();
}

void LogLine(std::string_view message) {
    detail::LockedLog log;
    if (!log.open()) return;
    log.writeLine(message);
}

}  // namespace korvane::logger
