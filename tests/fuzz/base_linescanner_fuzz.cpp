// The line scanner on arbitrary bytes, read in uneven pieces. Two header bytes choose the
// line limit, the piece sizes, and whether the input ends with a read error instead of
// the end of input; the rest is the text. The lines must be those of splitting the whole
// text at each line feed (a last line without one included, one carriage return before
// the line end dropped), up to the first line of `limit` bytes or more, which stops the
// scanner with an error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/linescanner.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    constexpr std::size_t kLimits[] = {1,   2,    3,    4,    7,    16,
                                       100, 4095, 4096, 4097, 8192, base::kDefaultLineLimit};
    const std::size_t limit = kLimits[data[0] % std::size(kLimits)];
    const bool endWithError = (data[0] & 0x80) != 0;
    const std::uint8_t pieces = data[1];
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

    // Expected lines, and whether a too-long line cuts them short.
    std::vector<std::string> want;
    bool tooLong = false;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t lf = text.find('\n', start);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::string_view raw = text.substr(start, end - start);
        if (raw.size() >= limit) {
            tooLong = true;
            break;
        }
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        want.emplace_back(raw);
        start = lf == std::string_view::npos ? text.size() : lf + 1;
    }

    std::size_t pos = 0;
    std::size_t call = 0;
    base::LineScanner scanner(
        [&](std::span<char> buf) -> base::Result<std::size_t> {
            if (pos == text.size()) {
                if (endWithError) return base::fail(base::Error("link lost", "fuzz.read"));
                return 0;
            }
            // Piece sizes cycle through 1..16 bytes or take all that fits, by the bits of `pieces`.
            const std::size_t bit = call++ % 8;
            std::size_t n = (pieces >> bit) & 1 ? 1 + (call * 7 + pieces) % 16 : buf.size();
            n = std::min({n, buf.size(), text.size() - pos});
            std::copy_n(text.data() + pos, n, buf.data());
            pos += n;
            return n;
        },
        limit);

    std::vector<std::string> got;
    while (scanner.scan()) {
        FUZZ_CHECK(scanner.text().find('\n') == std::string_view::npos);
        got.emplace_back(scanner.text());
        FUZZ_CHECK(got.size() <= want.size());
    }
    if (tooLong) {
        FUZZ_CHECK(got == want);
        FUZZ_CHECK(scanner.err().has_value());
        if (!endWithError) FUZZ_CHECK(base::is(*scanner.err(), base::kTokenTooLong));
    } else {
        FUZZ_CHECK(got == want);
        FUZZ_CHECK(scanner.err().has_value() == endWithError);
        if (endWithError) FUZZ_CHECK(base::is(*scanner.err(), "fuzz.read"));
    }
    return 0;
}
