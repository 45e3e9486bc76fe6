// The UTF-8 decoder on arbitrary bytes: every byte belongs to exactly one character, the
// count agrees with decoding one character at a time, a text is valid exactly when no
// byte decodes to the error character by itself, and a valid text encodes back to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/utf8.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t count = 0;
    bool valid = true;
    std::string reencoded;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        const base::DecodedRune r = base::decodeRune(text.substr(pos));
        FUZZ_CHECK(r.width >= 1 && r.width <= 4 && pos + r.width <= text.size());
        FUZZ_CHECK(r.rune <= 0x10FFFF && !(r.rune >= 0xD800 && r.rune <= 0xDFFF));
        if (r.rune == base::kRuneError && r.width == 1) valid = false;
        base::appendRune(reencoded, r.rune);
        pos += r.width;
    }
    FUZZ_CHECK(base::decodeRune(std::string_view()).width == 0);
    FUZZ_CHECK(base::runeCount(text) == count);
    FUZZ_CHECK(base::validUtf8(text) == valid);
    if (valid) FUZZ_CHECK(reencoded == text);
    return 0;
}
