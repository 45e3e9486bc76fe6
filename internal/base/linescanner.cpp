#include "internal/base/linescanner.h"

#include <unistd.h>

#include <cerrno>

namespace korvane::base {

LineScanner::LineScanner(ReadFn read, std::size_t limit)
    : read_(std::move(read)), limit_(limit == 0 ? 1 : limit) {}

LineScanner LineScanner::fromFd(int fd, std::size_t limit) {
    return LineScanner(
        [fd](std::span<char> buf) -> Result<std::size_t> {
            for (;;) {
                const ssize_t n = ::read(fd, buf.data(), buf.size());
                if (n >= 0) return static_cast<std::size_t>(n);
                if (errno != EINTR) return fail(sysError("read", errno));
            }
        },
        limit);
}

bool LineScanner::scan() {
    line_ = {};
    if (done_) return false;
    for (;;) {
        const std::string_view pending = std::string_view(buf_).substr(start_);
        const auto lf = pending.find('\n', searched_);
        // The line (without its line feed) must leave room for the line feed
        // within the limit.
        const std::size_t lineLen = lf == std::string_view::npos ? pending.size() : lf;
        if (lineLen >= limit_) {
            if (err_) {
                done_ = true;
                return false;
            }
            err_ = Error("bufio.Scanner: token too long", std::string(kTokenTooLong));
            done_ = true;
            return false;
        }
        if (lf != std::string_view::npos || (eof_ && !pending.empty())) {
            std::string_view line = pending.substr(0, lineLen);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            start_ += lf == std::string_view::npos ? pending.size() : lf + 1;
            searched_ = 0;
            line_ = line;
            return true;
        }
        if (eof_) {
            done_ = true;
            return false;
        }
        searched_ = pending.size();
        // Drop consumed bytes before reading more so that the buffer stays near the limit.
        if (start_ > 0) {
            buf_.erase(0, start_);
            start_ = 0;
        }
        const std::size_t chunk = 4096;
        const std::size_t old = buf_.size();
        buf_.resize(old + chunk);
        Result<std::size_t> n = read_(std::span<char>(buf_.data() + old, chunk));
        if (!n) {
            // What was read before the failure is still delivered as a last line.
            buf_.resize(old);
            err_ = n.error();
            eof_ = true;
            continue;
        }
        buf_.resize(old + *n);
        if (*n == 0) eof_ = true;
    }
}

}  // namespace korvane::base
