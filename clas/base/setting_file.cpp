#include "clas/base/setting_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "clas/base/engine_state.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"

namespace korvane::clas {

namespace {

// A name that is no file at all is the caller's to report (many files are optional); a file that
// is there but cannot be taken is said at once, with its name.
int refuse(const char* path, char* why, size_t why_size, const char* reason, int level = 1) {
    trace_log(level, "%s: %s\n", path, reason);
    if (why && why_size > 0) text_print(why, why_size, "%s", reason);
    return -1;
}

// A stream over a descriptor that ends at a fixed offset.
struct BoundedFile {
    int fd;
    off64_t pos;
    off64_t end;
};

ssize_t bounded_read(void* cookie, char* buf, size_t size) {
    auto* f = static_cast<BoundedFile*>(cookie);
    if (f->pos >= f->end) return 0;
    const off64_t left = f->end - f->pos;
    if (static_cast<off64_t>(size) > left) size = static_cast<size_t>(left);
    ssize_t n;
    do {
        n = ::read(f->fd, buf, size);
    } while (n < 0 && errno == EINTR);
    if (n > 0) f->pos += n;
    return n;
}

int bounded_seek(void* cookie, off64_t* offset, int whence) {
    auto* f = static_cast<BoundedFile*>(cookie);
    const off64_t at = ::lseek64(f->fd, *offset, whence);
    if (at < 0) return -1;
    f->pos = at;
    *offset = at;
    return 0;
}

int bounded_close(void* cookie) {
    auto* f = static_cast<BoundedFile*>(cookie);
    const int rc = ::close(f->fd);
    delete f;
    return rc;
}

// Whether a writer holds the pipe fd (non-blocking) open, asked once its wait is given up: a pipe
// with a writer and no data refuses a read for now, one without a writer reads as ended. Polling
// cannot tell the two apart (neither is readable). A byte that came in the meantime is taken and
// lost, which does not matter to a pipe being given up.
bool writer_holds(int fd) {
    char byte = 0;
    ssize_t n;
    do {
        n = ::read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// A named pipe opened before its writer would read as ended at once. A pipe reader waits for its
// writer, and so does this: a FIFO that has had no writer since it was opened polls as neither
// readable nor hung up, so the wait ends with the writer's first bytes, or with its close when it
// wrote none (the pipe then reads as ended). A pipe that already has data or has lost its writer
// passes at once. The wait is the run's: it ends with the run's own limit and with its stop, each
// with its reason, since a pipe that nobody writes would otherwise hold the run for ever. Null
// when the writer came, else the reason (errno set when polling failed).
const char* wait_for_writer(int fd) {
    const StreamState& stream = engine_state().stream;
    const int64_t limit = stream.pipe_wait_limit_ms;
    const std::atomic<bool>* stop = stream.pipe_wait_stop;
    // The stop flag is looked at between slices of the wait.
    constexpr int kSliceMs = 100;
    // Real time, not the engine's clock, which a replay or a test may hold still while nothing sleeps.
    const auto start = std::chrono::steady_clock::now();
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        if (stop != nullptr && stop->load()) {
            return writer_holds(fd) ? "stopped while the pipe's writer had sent nothing"
                                    : "stopped while waiting for the pipe's writer";
        }
        int slice = stop != nullptr ? kSliceMs : -1;
        if (limit >= 0) {
            const int64_t spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count();
            const int64_t left = limit - spent;
            if (left <= 0) {
                return writer_holds(fd) ? "the pipe's writer sent nothing within the run's limit"
                                        : "no writer opened the pipe within the run's limit";
            }
            if (slice < 0 || left < slice) slice = static_cast<int>(left);
        }
        const int n = ::poll(&p, 1, slice);
        if (n > 0) return nullptr;
        if (n < 0 && errno != EINTR) return std::strerror(errno);
    }
}

int open_input_fd(const char* path, int64_t max_bytes, bool pipes, char* why, size_t why_size) {
    if (why && why_size > 0) why[0] = '\0';
    if (path == nullptr || !path[0]) return refuse("(no file)", why, why_size, "no file name", 2);
    // Without O_NONBLOCK a FIFO's open waits for a writer that may never come; a regular file
    // ignores the flag.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return refuse(path, why, why_size, std::strerror(errno), 2);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return refuse(path, why, why_size, std::strerror(e));
    }
    if (!S_ISREG(st.st_mode) && !(pipes && S_ISFIFO(st.st_mode))) {
        ::close(fd);
        return refuse(path, why, why_size, pipes ? "not a regular file or pipe" : "not a regular file");
    }
    if (max_bytes >= 0 && st.st_size > max_bytes) {
        ::close(fd);
        char reason[64];
        text_print(reason, sizeof reason, "larger than %lld bytes", static_cast<long long>(max_bytes));
        return refuse(path, why, why_size, reason);
    }
    if (S_ISFIFO(st.st_mode)) {
        if (const char* reason = wait_for_writer(fd)) {
            ::close(fd);
            return refuse(path, why, why_size, reason);
        }
    }
    // A pipe stays non-blocking: a writer that holds it open and sends nothing must not hold its
    // reader, and the run's limit and stop behind it. A file's reads never wait for long.
    if (S_ISFIFO(st.st_mode)) return fd;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int e = errno;
        ::close(fd);
        return refuse(path, why, why_size, std::strerror(e));
    }
    return fd;
}

}  // namespace

int open_setting_fd(const char* path, int64_t max_bytes, char* why, size_t why_size) {
    return open_input_fd(path, max_bytes, false, why, why_size);
}

int open_stream_input_fd(const char* path, char* why, size_t why_size) {
    return open_input_fd(path, -1, true, why, why_size);
}

FILE* open_setting_file(const char* path, int64_t max_bytes, char* why, size_t why_size) {
    const int fd = open_setting_fd(path, max_bytes, why, why_size);
    if (fd < 0) return nullptr;
    struct stat st {};
    auto* cookie = ::fstat(fd, &st) == 0 ? new (std::nothrow) BoundedFile{fd, 0, st.st_size} : nullptr;
    FILE* fp =
        cookie ? ::fopencookie(cookie, "r", {bounded_read, nullptr, bounded_seek, bounded_close}) : nullptr;
    if (fp == nullptr) {
        delete cookie;
        ::close(fd);
        refuse(path, why, why_size, "out of memory");
    }
    return fp;
}

}  // namespace korvane::clas
