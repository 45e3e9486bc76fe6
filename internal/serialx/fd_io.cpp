/*
 * Lets tasks wait on one descriptor while another task may close it. An operation calls begin()
 * for a Use, passes it to wait() and holds it while it works on the descriptor. close() refuses
 * new operations, wakes the waiting ones through the eventfd and sleeps on idle_ until no Use is
 * left.
 */
#include "internal/serialx/fd_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "internal/serialx/stream.h"

namespace korvane::serialx::detail {

base::Result<std::unique_ptr<FdIo>> FdIo::adopt(int fd) {
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        // Saved first, because close() may overwrite errno.
        int err = errno;
        ::close(fd);
        return base::fail(base::sysError("eventfd", err));
    }
    return std::unique_ptr<FdIo>(new FdIo(fd, wake));
}

FdIo::~FdIo() { close(); }

FdIo::Use::~Use() {
    if (io_ == nullptr) return;
    std::lock_guard lock(io_->mu_);
    // Notifying under mu_ keeps idle_ alive: close() cannot return, and so the destructor cannot
    // finish, before this lock is released.
    if (--io_->active_ == 0) io_->idle_.notify_all();
}

int FdIo::Use::fd() const { return io_->fd_; }

base::Result<FdIo::Use> FdIo::begin(std::string_view closedText) {
    std::lock_guard lock(mu_);
    if (closed_) return base::fail(base::Error(std::string(closedText), std::string(kClosed)));
    ++active_;
    return Use(this);
}

base::Result<short> FdIo::wait(const Use& use, short events, std::optional<Clock::time_point> deadline,
                               std::string_view closedText) {
    for (;;) {
        int timeoutMs = -1;
        if (deadline) {
            // Rounds up: with 0.3 ms left, poll waits 1 ms, where rounding down would give 0 and
            // report the time-out early.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return short{0};
            timeoutMs = left.count() > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left.count());
        }
        pollfd fds[2] = {{use.fd(), events, 0}, {wakeFd_, POLLIN, 0}};
        int n = ::poll(fds, 2, timeoutMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(base::sysError("poll", errno));
        }
        // Checked before the descriptor's own events, so a close wins over data that is ready at
        // the same moment.
        if (fds[1].revents != 0)
            return base::fail(base::Error(std::string(closedText), std::string(kClosed)));
        if (n == 0) continue;  // re-check the deadline: poll may return early on coarse clocks
        return fds[0].revents;
    }
}

void FdIo::close() {
    std::unique_lock lock(mu_);
    if (closed_) {
        // fd_ turns negative only once the first caller has released both descriptors, so a second
        // caller returns no earlier.
        idle_.wait(lock, [this] { return fd_ < 0; });
        return;
    }
    closed_ = true;
    std::uint64_t one = 1;
    // The eventfd stays readable from now on, so every later poll wakes at once as well.
    [[maybe_unused]] auto w = ::write(wakeFd_, &one, sizeof one);
    // A task must drop its own Use before calling close(), or this wait never ends.
    idle_.wait(lock, [this] { return active_ == 0; });
    ::close(fd_);
    ::close(wakeFd_);
    fd_ = -1;
    wakeFd_ = -1;
    idle_.notify_all();
}

}  // namespace korvane::serialx::detail
