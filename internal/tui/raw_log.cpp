/*
 * Appends received bytes to a file whose opening and closing follow both an on/off switch and the
 * link. Public methods take mu and then call the Locked helpers, which need it held because the
 * mutex is not recursive. A negative file means nothing is open, and path is filled only while a
 * file is. A failed open or write clears enabled, so later links open nothing until setEnabled
 * switches logging on again.
 */
#include "internal/tui/raw_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/timefmt.h"

namespace korvane::tui {
namespace {

base::Status writeAllToFd(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(base::sysError("write", errno));
        }
        // A write may take only part of the span: 300 of 1024 bytes leaves 724 for the next round.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// mkdir with 0755 that accepts an existing directory (or a link to one) and refuses anything else.
base::Status makeLogDir(const char* dir) {
    if (::mkdir(dir, 0755) == 0) return {};
    int err = errno;
    if (err == EEXIST) {
        struct stat st {};
        if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return {};
        // EEXIST would hide the cause when, say, a regular file holds the name, so the error
        // becomes ENOTDIR.
        err = ENOTDIR;
    }
    return base::fail(base::sysError(std::string("mkdir ") + dir, err));
}

}  // namespace

std::string rawLogFileName(std::chrono::system_clock::time_point t) {
    return "rov_" + base::yyMMddHHmm(t) + ".log";
}

rawDeviceLogger::rawDeviceLogger() : writeFn_(writeAllToFd) {}

rawDeviceLogger::~rawDeviceLogger() {
    std::lock_guard lock(mu);
    if (file >= 0) ::close(file);
}

void rawDeviceLogger::setWriteFuncForTest(WriteFunc fn) {
    std::lock_guard lock(mu);
    // An empty function restores the default, so write can call writeFn_ without checking it.
    writeFn_ = fn ? std::move(fn) : WriteFunc(writeAllToFd);
}

rawDeviceLogger::Status rawDeviceLogger::state() {
    std::lock_guard lock(mu);
    return Status{enabled, file >= 0, path};
}

base::Status rawDeviceLogger::openLocked(SysTime t) {
    if (auto st = makeLogDir(kRawLogDir); !st)
        return base::fail(base::wrap("create logs directory", st.error()));
    std::string name = (std::filesystem::path(kRawLogDir) / rawLogFileName(t)).string();
    // O_NOFOLLOW: a link planted under the name must not redirect the receiver's bytes elsewhere.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return base::fail(base::wrap("create receiver raw log", base::sysError("open " + name, errno)));
    file = fd;
    path = std::move(name);
    return {};
}

base::Status rawDeviceLogger::closeLocked() {
    path.clear();
    if (file < 0) return {};
    int fd = file;
    // Cleared before close, so that even a failed close leaves no stale descriptor to be written
    // to or closed again.
    file = -1;
    if (::close(fd) != 0) return base::fail(base::sysError("close", errno));
    return {};
}

base::Status rawDeviceLogger::setEnabled(bool on, bool linkUp, SysTime now) {
    std::lock_guard lock(mu);
    enabled = on;
    if (on) {
        // A file already open is kept under its first name; now does not rename it.
        if (!linkUp || file >= 0) return {};
        if (auto st = openLocked(now); !st) {
            enabled = false;
            return st;
        }
        return {};
    }
    return closeLocked();
}

base::Status rawDeviceLogger::startConnection(SysTime now) {
    std::lock_guard lock(mu);
    if (!enabled || file >= 0) return {};
    if (auto st = openLocked(now); !st) {
        enabled = false;
        return st;
    }
    return {};
}

base::Status rawDeviceLogger::stopConnection() {
    std::lock_guard lock(mu);
    return closeLocked();
}

base::Status rawDeviceLogger::write(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mu);
    if (file < 0) return {};
    if (auto st = writeFn_(file, bytes); !st) {
        (void)closeLocked();
        // The close error is dropped so that the caller gets the write error that caused it.
        enabled = false;
        return st;
    }
    return {};
}

}  // namespace korvane::tui
