/*
 * Reads and replaces configuration files so that their content stays private to the owner and a
 * crash leaves either the old file or the new one. Writing resolves symbolic links first, then
 * fills a temporary file beside the target and renames it into place. Reading checks type and size
 * before and after opening, and tightens loose permissions on the way. The lock is separate:
 * neither the reader nor the writer takes it, so a caller doing read-modify-write must hold it
 * around both.
 */
#include "internal/config/private_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "internal/logger/logger.h"

namespace korvane::config {

namespace {

std::atomic<WriteHook> gWriteHook{nullptr};

// The pointer is loaded once, so the null check and the call see the same hook even if another
// thread changes it in between.
void runHook(WriteStep step) {
    if (WriteHook hook = gWriteHook.load()) hook(step);
}

// A bare name such as "app.json" has an empty parent path, which could not be opened for the
// directory sync; "." stands in for it.
std::string dirOf(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    return dir.empty() ? "." : dir;
}

// The errno travels inside the error, and isNotExist later reads it back from there.
base::Error pathError(std::string_view op, const std::string& path, int err) {
    return base::sysError(fmt::format("{} {}", op, path), err);
}

// A write may take only part of the data: if 4 of 10 bytes go out, the loop goes on with the
// remaining 6. On false, errno is still that of the failed write, and the caller reports it.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string_view fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

base::Error notRegularError(const std::string& path, mode_t mode) {
    return base::Error(fmt::format("{} is not a regular file ({})", path, fileKind(mode)),
                       std::string(kNotRegularFile));
}

// The shift turns bytes into MiB: 16777216 >> 20 is 16.
base::Error tooLargeError(const std::string& path, std::uint64_t size) {
    return base::Error(
        fmt::format("{} is too large ({} bytes; the limit is {} MiB)", path, size, kMaxConfigFileSize >> 20),
        std::string(kFileTooLarge));
}

}  // namespace

// Resolves one link per round until lstat finds something that is no link.
base::Result<std::string> followLinks(const std::string& path) {
    namespace fs = std::filesystem;
    std::string current = path;
    // As the kernel does: a chain longer than this is a loop.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            // A link to nothing ends here with the name of its missing target, which lets the
            // writer create that target.
            if (errno == ENOENT) return current;
            return base::fail(pathError("stat", current, errno));
        }
        if (!S_ISLNK(st.st_mode)) return current;
        // For a link, st_size is the length of its target, but some file systems report 0, hence
        // the 4096. readlink adds no terminator, so the string is cut to the returned length
        // afterwards.
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0) return base::fail(pathError("readlink", current, errno));
        target.resize(static_cast<std::size_t>(n));
        fs::path next(target);
        // From /a/app.json, a link to "conf/x.json" leads to /a/conf/x.json, whatever the working
        // directory is.
        if (next.is_relative()) next = fs::path(current).parent_path() / next;
        current = next.string();
    }
    return base::fail(pathError("stat", path, ELOOP));
}

void setWritePrivateFileHook(WriteHook hook) { gWriteHook.store(hook); }

base::Status replaceFileAtomically(const std::string& path, std::string_view data,
                                   const AtomicWriteOptions& opts) {
    const std::string dir = dirOf(path);
    // The temporary file shares the target's directory because rename cannot cross file systems.
    // mkostemps fills in the six X's in place and needs the suffix length to find them.
    std::string tmp = fmt::format("{}/{}XXXXXX{}", dir, opts.tempPrefix, opts.tempSuffix);
    // Errors name the file being replaced, never the temporary one: the operator knows that name and
    // cannot act on a file that is already gone again.
    int fd = ::mkostemps(tmp.data(), static_cast<int>(opts.tempSuffix.size()), O_CLOEXEC);  // 0600, exclusive
    if (fd < 0) return base::fail(pathError("write", path, errno));

    // The errno comes in as an argument, so it is captured before close and unlink can overwrite
    // it.
    auto abandon = [&](int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return base::fail(pathError("write", path, err));
    };
    // mkostemps creates the file as 0600; fchmod sets any other requested mode exactly, without
    // the umask.
    if (::fchmod(fd, opts.mode) != 0) return abandon(errno);
    if (!writeAll(fd, data)) return abandon(errno);
    // The data must be on disk before the rename; otherwise a crash could leave the final name
    // pointing at incomplete content.
    if (::fsync(fd) != 0) return abandon(errno);
    int closeResult = ::close(fd);
    // Cleared even when close failed, so that abandon does not close the same number again.
    fd = -1;
    if (closeResult != 0) return abandon(errno);
    runHook(WriteStep::BeforeRename);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return base::fail(pathError("replace", path, err));
    }
    runHook(WriteStep::AfterRename);
    // From here on the new content is already in place, so an error no longer means that the old
    // file is still there.
    if (opts.chmodAfterRename && ::chmod(path.c_str(), opts.mode) != 0) {
        return base::fail(pathError("chmod", path, errno));
    }
    // The rename is durable only once the directory entry is on disk.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return base::fail(pathError("open", dir, errno));
    int syncResult = ::fsync(dfd);
    int syncErr = errno;
    ::close(dfd);
    // EINVAL means the file system cannot sync a directory, which is tolerated.
    if (syncResult != 0 && syncErr != EINVAL) return base::fail(pathError("sync", dir, syncErr));
    return {};
}

base::Status WritePrivateFile(const std::string& path, std::string_view data) {
    // Replacing the link itself would leave the file the user linked to behind, no longer updated.
    base::Result<std::string> target = followLinks(path);
    if (!target) return base::fail(target.error());
    struct stat st {};
    // A failing stat is no reason to stop, since a file that does not exist yet is the normal
    // first save.
    if (::stat(target->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return base::fail(notRegularError(path, st.st_mode));
    }
    return replaceFileAtomically(*target, data, {".korvane-config-", "", 0600, true});
}

// The source is set to -1 so that its destructor does not release the lock that was just handed
// over.
ConfigLock::ConfigLock(ConfigLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ConfigLock& ConfigLock::operator=(ConfigLock&& other) noexcept {
    // Without this check, self-assignment would close the descriptor and drop the lock.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

ConfigLock::~ConfigLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the flock
}

base::Result<ConfigLock> lockConfigFile(const std::string& path) {
    // The lock needs a file of its own: a save renames a new file over the configuration, and a
    // flock on the old one would no longer keep others out.
    const std::string lockPath = path + ".lock";
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::fail(pathError("open", lockPath, errno));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return base::fail(pathError("lock", lockPath, err));
    }
    return ConfigLock(fd);
}

base::Result<std::string> readConfigFile(const std::string& path) {
    // Looked at before it is opened: opening a pipe blocks until a writer comes, and opening a device
    // can act on it. The open is non-blocking all the same, for a file swapped in between.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::fail(pathError("open", path, errno));
    if (!S_ISREG(st.st_mode)) return base::fail(notRegularError(path, st.st_mode));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return base::fail(pathError("open", path, errno));
    // Checked again on the descriptor, so that type, size and owner belong to the file actually
    // opened.
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return base::fail(pathError("stat", path, err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return base::fail(notRegularError(path, st.st_mode));
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigFileSize) {
        ::close(fd);
        return base::fail(tooLargeError(path, static_cast<std::uint64_t>(st.st_size)));
    }
    // With mode 0644 the mask leaves 044, so the file is tightened; 0600 leaves 0. If fchmod
    // fails, reading goes on without a log line.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
        if (::fchmod(fd, 0600) == 0) {
            logger::Logf("app configuration {} was readable by other users; permissions set to 0600", path);
        }
    }
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return base::fail(pathError("read", path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // A file that grows while it is read is bounded all the same.
        if (out.size() > kMaxConfigFileSize) {
            ::close(fd);
            return base::fail(tooLargeError(path, out.size()));
        }
    }
    ::close(fd);
    return out;
}

bool isNotExist(const base::Error& err) { return base::errnoOf(err) == ENOENT; }

// Carries ENOENT, so callers handle a missing section just like a missing file.
base::Error notExistError() { return base::Error("file does not exist", {}, ENOENT); }

}  // namespace korvane::config
