/*
 * Tells whether a parent process still runs, by comparing getppid() with the stored pid and then
 * polling a pidfd. A probe owns its descriptor: a move hands it over and leaves -1 behind, and
 * state() on a closed or moved-from probe reports Undetermined.
 */
#include "internal/platform/parent_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace korvane::platform {

pid_t parentPid() { return ::getppid(); }

base::Result<ParentProbe> ParentProbe::open(pid_t pid) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return base::fail(base::sysError("pidfd_open", errno));
    return ParentProbe(pid, fd);
}

ParentProbe::ParentProbe(ParentProbe&& other) noexcept
    : pid_(other.pid_), fd_(std::exchange(other.fd_, -1)) {}

ParentProbe& ParentProbe::operator=(ParentProbe&& other) noexcept {
    if (this != &other) {
        (void)close();
        pid_ = other.pid_;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ParentProbe::~ParentProbe() { (void)close(); }

ParentState ParentProbe::state(base::Error* err) const {
    if (fd_ < 0) {
        if (err) *err = base::Error("process handle closed");
        return ParentState::Undetermined;
    }
    // Once the parent has gone we are re-parented, even if the pidfd was opened too late to see it.
    if (::getppid() != pid_) return ParentState::Exited;
    // A pidfd turns readable when its process terminates. The zero timeout makes poll a plain
    // check, so a result of 0 means the process is still running.
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    if (n < 0) {
        if (err) *err = base::sysError("poll", errno);
        return ParentState::Undetermined;
    }
    if (n == 0) return ParentState::Alive;
    if (p.revents & POLLIN) return ParentState::Exited;
    return ParentState::Undetermined;
}

base::Status ParentProbe::close() {
    if (fd_ < 0) return {};
    // Cleared before ::close, so a failed close is not repeated on a number the kernel may have
    // given to another file.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return base::fail(base::wrap("close process handle", base::sysError(errno)));
    return {};
}

}  // namespace korvane::platform
