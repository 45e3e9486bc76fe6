/*
 * Turns a text file of hexadecimal lines into byte frames. Both loaders end in the same parser,
 * which takes lines from a scanner, skips blank and comment lines, strips the optional prefix and
 * hands the rest to the hex decoder. The stricter loader first checks an open descriptor and then
 * lets the plain one read through it. Frames are collected in a local list and returned only when
 * the whole input was good, and errors gain the line number on their way up.
 */
#include "internal/cmdfile/cmdfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "internal/base/linescanner.h"
#include "internal/base/strings.h"
#include "internal/base/unicode_print.h"
#include "internal/base/utf8.h"

namespace korvane::cmdfile {

namespace {

constexpr std::size_t kLineLimit = 64 * 1024;

// Owns one open descriptor and closes it on every way out of the scope. Copying is deleted because
// two owners would close the same number twice.
class FdCloser {
  public:
    explicit FdCloser(int fd) : fd_(fd) {}
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    ~FdCloser() { ::close(fd_); }

  private:
    int fd_;
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The hexadecimal decoder's description of a byte that is no digit: the byte as a code
// point, with the character itself when it is printable ("U+005A 'Z'").
base::Error invalidByte(unsigned char b) {
    std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", b);
    if (base::isPrintable(b)) {
        text += " '";
        base::appendRune(text, b);
        text += "'";
    }
    return base::Error(std::move(text));
}

base::Result<Frame> decodeHexLine(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    // Separators go before the digits are paired, so they may even split a byte: "F 1_D9" is F1
    // D9.
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '_') digits.push_back(c);
    }
    // Tested before the loop, which reads digits[i + 1] without a bounds check. It also means that
    // an odd count is reported ahead of a bad digit.
    if (digits.size() % 2 != 0) return base::fail(base::Error("hex string has odd length"));
    Frame frame;
    frame.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int hi = hexValue(digits[i]);
        if (hi < 0) return base::fail(base::wrap("invalid hex data", invalidByte(digits[i])));
        const int lo = hexValue(digits[i + 1]);
        if (lo < 0) return base::fail(base::wrap("invalid hex data", invalidByte(digits[i + 1])));
        frame.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return frame;
}

base::Result<std::vector<Frame>> parse(base::LineScanner& lines) {
    std::vector<Frame> frames;
    // Skipped lines count as well, since the step sits in the loop header, so the number in an
    // error is the one an editor shows.
    for (int lineNo = 1; lines.scan(); ++lineNo) {
        std::string_view line = base::trimSpace(lines.text());
        if (line.empty() || line.front() == '#' || line.front() == ';' || line.starts_with("//")) continue;
        if (base::hasPrefixFoldASCII(line, "!HEX")) {
            line = base::trimSpace(line.substr(4));
            if (line.empty()) return base::failf("line {}: !HEX command contains no data", lineNo);
        }
        auto frame = decodeHexLine(line);
        if (!frame) return base::fail(base::wrap(fmt::format("line {}", lineNo), frame.error()));
        // A line of only underscores decodes to nothing and is passed over.
        if (!frame->empty()) frames.push_back(std::move(*frame));
    }
    // The loop ends in the same way at the end of the input and on a scan error. The error is
    // tested first, or a file cut short by it could pass as complete.
    if (lines.err()) return base::fail(base::wrap("scan command file", *lines.err()));
    if (frames.empty()) return base::fail(base::Error("command file contains no commands"));
    return frames;
}

}  // namespace

base::Result<std::vector<Frame>> Load(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::fail(base::wrap("open command file", base::sysError("open " + path, errno)));
    // Declared before the scanner and so destroyed after it: the descriptor stays open as long as
    // the scanner exists.
    FdCloser closer(fd);
    base::LineScanner lines = base::LineScanner::fromFd(fd, kLineLimit);
    return parse(lines);
}

base::Result<std::vector<Frame>> LoadRegular(const std::string& path, const base::Error& notRegular) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Kept at once, because later calls may overwrite errno. ELOOP is what O_NOFOLLOW gives
        // for a final symbolic link.
        const int err = errno;
        if (err == ELOOP) return base::fail(notRegular);
        return base::fail(base::wrap("open command file", base::sysError("open " + path, err)));
    }
    FdCloser closer(fd);
    struct stat st {};
    // Asks the descriptor rather than the path, so the answer is about the file that was opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::fail(notRegular);
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
        return base::fail(base::Error("command file exceeds 1 MiB"));
    }
    // Opening this name reaches the file behind fd whatever the path names by now. The closer
    // holds fd open until Load has returned.
    return Load("/proc/self/fd/" + std::to_string(fd));
}

}  // namespace korvane::cmdfile
