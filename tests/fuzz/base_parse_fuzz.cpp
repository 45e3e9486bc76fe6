// The number and duration parsers on arbitrary text. The first two bytes pick the base and
// the bit size for the integer parsers, the rest is the text. An accepted integer must fit
// the requested size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/parse.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Bases 0 and 2..36 as the parsers allow, and 1 (invalid) now and then.
    const int base = data[0] % 37;
    constexpr int kBits[] = {0, 8, 16, 32, 64, 1, 63, 65};
    const int bits = kBits[data[1] % 8];
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

    if (auto u = base::parseUint(text, base, bits); u && bits > 0 && bits < 64) {
        FUZZ_CHECK(*u < (std::uint64_t{1} << bits));
    }
    if (auto i = base::parseInt(text, base, bits); i && bits > 0 && bits < 64) {
        FUZZ_CHECK(*i < (std::int64_t{1} << (bits - 1)) && *i >= -(std::int64_t{1} << (bits - 1)));
    }
    (void)base::atoi(text);
    (void)base::parseFloat(text);
    (void)base::parseDuration(text);
    return 0;
}
