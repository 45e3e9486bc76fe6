/*
 * Exercises the line scanner through a scripted source, a failing source and a real pipe. Each
 * test builds a scanner, drains it with one helper into a list of lines plus an error text, and
 * compares both. The table cases run with several read sizes, so the outcome must not depend on
 * where a read happens to end.
 */
#include "internal/base/linescanner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace korvane::base {
namespace {

// A source that hands out `data` in pieces of at most `piece` bytes, so that
// lines straddle reads.
LineScanner::ReadFn source(std::string data, std::size_t piece) {
    // The lambda owns the data and its position, hence mutable. Once pos reaches the end, n is 0,
    // which the scanner takes as the end of the input.
    return [data = std::move(data), piece,
            pos = std::size_t{0}](std::span<char> buf) mutable -> Result<std::size_t> {
        const std::size_t n = std::min({piece, buf.size(), data.size() - pos});
        std::memcpy(buf.data(), data.data() + pos, n);
        pos += n;
        return n;
    };
}

struct Scanned {
    std::vector<std::string> lines;
    std::string err;
};

// Each line is copied into a string because the view from text() does not survive the next scan().
Scanned scanAll(LineScanner s) {
    Scanned out;
    while (s.scan()) out.lines.emplace_back(s.text());
    if (s.err()) out.err = s.err()->message();
    return out;
}

TEST(LineScannerTest, LinesAndLimit) {
    const std::string nine(9, 'x');
    const std::string ten(10, 'x');
    struct Case {
        std::string name, input;
        std::vector<std::string> lines;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"plain", "a\nbb\n", {"a", "bb"}, ""},
        {"crlf dropped", "a\r\nb\r\n", {"a", "b"}, ""},
        {"lone cr kept inside", "a\rb\n", {"a\rb"}, ""},
        {"last line without lf", "a\nlast", {"a", "last"}, ""},
        {"last line cr dropped", "a\nlast\r", {"a", "last"}, ""},
        {"empty lines", "\n\n", {"", ""}, ""},
        {"empty input", "", {}, ""},
        {"limit-1 bytes plus lf accepted", nine + "\n" + "ok\n", {nine, "ok"}, ""},
        {"limit bytes plus lf too long", "a\n" + ten + "\n", {"a"}, "bufio.Scanner: token too long"},
        {"cr counts toward the limit", nine + "\r\n", {}, "bufio.Scanner: token too long"},
        {"long last line", ten, {}, "bufio.Scanner: token too long"},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
            // With a limit of 10, nine bytes plus a line feed pass and ten fail. A piece of 1 puts
            // a carriage return and its line feed in separate reads.
            const Scanned got = scanAll(LineScanner(source(c.input, piece), 10));
            EXPECT_EQ(got.lines, c.lines) << c.name << " piece " << piece;
            EXPECT_EQ(got.err, c.err) << c.name << " piece " << piece;
        }
    }
}

TEST(LineScannerTest, ReadErrorEndsScanningAfterPendingText) {
    int calls = 0;
    LineScanner s(
        [&](std::span<char> buf) -> Result<std::size_t> {
            // The first call delivers both words; the second fails while "two" still waits without
            // a line feed.
            if (calls++ > 0) return fail(sysError("read", EIO));
            std::memcpy(buf.data(), "one\ntwo", 7);
            return 7;
        },
        100);
    const Scanned got = scanAll(std::move(s));
    EXPECT_EQ(got.lines, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(got.err, "read: Input/output error");
}

TEST(LineScannerTest, ReadsFromDescriptor) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string text = "$GPGGA,1\r\n$GPRMC,2\n";
    // The short text fits the pipe's buffer, so the write finishes before anyone reads.
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    // The write end has to be closed by now, or the scanner's last read would block instead of
    // returning 0.
    const Scanned got = scanAll(LineScanner::fromFd(fds[0]));
    ::close(fds[0]);
    EXPECT_EQ(got.lines, (std::vector<std::string>{"$GPGGA,1", "$GPRMC,2"}));
    EXPECT_EQ(got.err, "");
}

}  // namespace
}  // namespace korvane::base
