/*
 * Pins text forms, float-to-integer conversion and number parsing on small hand-written cases. The
 * cases sit on edges: empty input, invalid UTF-8, values one step past a type's range, NaN and
 * infinities. The tests share no state and can run in any order. A failed expectation is reported
 * and the test goes on, so one run can show several mismatches.
 */
#include "internal/base/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "internal/base/numbers.h"
#include "internal/base/parse.h"

namespace korvane::base {
namespace {

TEST(FormatTest, HexForms) {
    const std::vector<std::uint8_t> bytes{0x0A, 0xB5, 0x62, 0x00, 0xFF};
    EXPECT_EQ(hexUpper(bytes), "0AB56200FF");
    EXPECT_EQ(hexSpaced(bytes), "0A B5 62 00 FF");
    EXPECT_EQ(hexLower(bytes), "0ab56200ff");
    // The length is given explicitly, so the view does not depend on a terminating zero. 0x01 must
    // keep its leading zero, as each byte takes two digits.
    EXPECT_EQ(hexUpper(std::string_view("\x01\xfe", 2)), "01FE");
    // No bytes means no digits and no separator: blanks stand between bytes, not after each one.
    EXPECT_EQ(hexSpaced(std::string_view()), "");
}

TEST(FormatTest, PaddingCountsCharactersNotBytes) {
    struct Case {
        std::string_view in;
        std::size_t width;
        std::string right, left;
    };
    const Case cases[] = {
        {"ab", 4, "ab  ", "  ab"},
        {"µs", 4, "µs  ", "  µs"},                  // two characters, three bytes
        {"日本", 3, "日本 ", " 日本"},              // two characters, six bytes
        {"\xff\xfe", 3, "\xff\xfe ", " \xff\xfe"},  // each invalid byte is one character
        {"toolong", 3, "toolong", "toolong"},
        {"", 2, "  ", "  "},
    };
    // quote keeps invalid bytes readable in a failure message.
    for (const Case& c : cases) {
        EXPECT_EQ(padRight(c.in, c.width), c.right) << quote(c.in);
        EXPECT_EQ(padLeft(c.in, c.width), c.left) << quote(c.in);
    }
}

TEST(FormatTest, ListsInDefaultForm) {
    // A braced list cannot deduce the template's Range, so this call reaches the overload for a
    // vector of strings.
    EXPECT_EQ(formatList({"bin/rtkppp", "/opt/bin/rtkppp"}), "[bin/rtkppp /opt/bin/rtkppp]");
    EXPECT_EQ(formatList(std::vector<std::string>{}), "[]");
    EXPECT_EQ(formatList(std::vector<int>{1, -2}), "[1 -2]");
    EXPECT_EQ(formatList(std::vector<double>{1e6, 0.5}), "[1e+06 0.5]");
}

TEST(NumbersTest, DoubleToIntTruncatesAndRefusesOutOfRange) {
    EXPECT_EQ(doubleToInt<int>(2.9), 2);
    // Truncation goes toward zero, not down: -2.9 gives -2 rather than -3.
    EXPECT_EQ(doubleToInt<int>(-2.9), -2);
    // The range applies to the truncated value, so 255.99 still fits and 256.0 is refused.
    EXPECT_EQ(doubleToInt<std::uint8_t>(255.99), 255);
    EXPECT_EQ(doubleToInt<std::uint8_t>(256.0), std::nullopt);
    EXPECT_EQ(doubleToInt<std::uint8_t>(-0.5), 0);  // truncates to zero, in range
    EXPECT_EQ(doubleToInt<std::uint8_t>(-1.0), std::nullopt);
    EXPECT_EQ(doubleToInt<std::int32_t>(2147483647.0), 2147483647);
    EXPECT_EQ(doubleToInt<std::int32_t>(2147483648.0), std::nullopt);
    // The fraction goes first here too: -2147483648.9 becomes -2147483648, the lowest int32.
    EXPECT_EQ(doubleToInt<std::int32_t>(-2147483648.9), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(doubleToInt<std::int32_t>(-2147483649.0), std::nullopt);
    EXPECT_EQ(doubleToInt<std::int64_t>(9223372036854775807.0), std::nullopt);  // rounds up to 2^63
    // -2^63 is exact in a double and is the lowest int64, so this end of the range is accepted.
    EXPECT_EQ(doubleToInt<std::int64_t>(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(doubleToInt<std::uint64_t>(18446744073709551615.0), std::nullopt);  // 2^64
    EXPECT_EQ(doubleToInt<int>(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
    EXPECT_EQ(doubleToInt<int>(std::numeric_limits<double>::infinity()), std::nullopt);
    EXPECT_EQ(doubleToInt<int>(-std::numeric_limits<double>::infinity()), std::nullopt);
}

TEST(ParseTest, ErrorsCarryKinds) {
    // Base 0 takes the base from the prefix. Without one the text is read as decimal, and the x
    // makes it a syntax error.
    EXPECT_TRUE(is(parseUint("12x", 0, 32).error(), kSyntaxError));
    // 0x100000000 is 2^32, one more than 32 bits can hold.
    EXPECT_TRUE(is(parseUint("0x100000000", 0, 32).error(), kRangeError));
    EXPECT_TRUE(is(parseFloat("1e400").error(), kRangeError));
    EXPECT_EQ(parseUint("0x_ff", 0, 32).value(), 255u);
    // int is 32 bits here: a wider value is refused, not truncated.
    EXPECT_EQ(atoi("-2147483648").value(), -2147483647 - 1);
    EXPECT_EQ(atoi("2147483648").error().message(),
              "strconv.Atoi: parsing \"2147483648\": value out of range");
}

}  // namespace
}  // namespace korvane::base
