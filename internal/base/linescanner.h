// Reads text line by line from a byte source with a limit on the line length, as
// links and files are read: a line of limit-1 bytes plus its line feed is
// accepted; a line of limit bytes or more stops the scanner with
// "bufio.Scanner: token too long". A carriage return before the line feed is
// dropped, and a last line without line feed is still returned.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace korvane::base {

inline constexpr std::string_view kTokenTooLong = "bufio.too_long";
inline constexpr std::size_t kDefaultLineLimit = 64 * 1024;

class LineScanner {
  public:
    // Fills the buffer and returns the byte count; 0 at the end of the input.
    using ReadFn = std::function<Result<std::size_t>(std::span<char> buf)>;

    explicit LineScanner(ReadFn read, std::size_t limit = kDefaultLineLimit);
    // Reads from a file descriptor (retrying EINTR); the descriptor stays open.
    static LineScanner fromFd(int fd, std::size_t limit = kDefaultLineLimit);

    // Advances to the next line; false at the end of the input or on an error.
    bool scan();
    // The current line without its line ending; valid until the next scan().
    std::string_view text() const { return line_; }
    // The error that ended scanning; nothing when the input simply ended.
    const std::optional<Error>& err() const { return err_; }

  private:
    ReadFn read_;
    std::size_t limit_;
    std::string buf_;
    std::size_t start_ = 0;     // first unconsumed byte of buf_
    std::size_t searched_ = 0;  // bytes after start_ known to hold no line feed
    std::string_view line_;
    std::optional<Error> err_;
    bool eof_ = false;
    bool done_ = false;
};

}  // namespace korvane::base
