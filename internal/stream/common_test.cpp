/*
 * Checks the stream helpers and the Base64 encoder beneath basicAuthorization() against fixed
 * values. The cases sit mostly at the edges: empty input, padding, unit steps, and text that
 * nearly matches. No network, files or shared state are involved, so the tests are independent of
 * each other.
 */
#include "internal/stream/common.h"

#include <gtest/gtest.h>

#include "internal/base/base64.h"

namespace korvane::stream {
namespace {

TEST(Base64Test, MatchesCoreutils) {
    // Expected values are the output of coreutils: printf '%s' "<input>" | base64 -w0
    struct Case {
        std::string_view in, out;
    };
    for (const Case& c :
         {Case{"", ""}, Case{"a", "YQ=="}, Case{"ab", "YWI="}, Case{"user:pass", "dXNlcjpwYXNz"},
          Case{"rover:p@ss:w0rd/x", "cm92ZXI6cEBzczp3MHJkL3g="}}) {
        EXPECT_EQ(base::base64Encode(c.in), c.out) << c.in;
    }
    // High bytes and a NUL must survive: a signed char or a C-string length would give another
    // result.
    EXPECT_EQ(base::base64Encode(std::string_view("\xff\x00\x80", 3)), "/wCA");
}

TEST(CommonTest, BasicAuthorization) {
    EXPECT_EQ(basicAuthorization("user", "pass"), "Basic dXNlcjpwYXNz");
    // 120 characters of credentials and the ":" make 121 bytes, 164 Base64 characters.
    std::string v = basicAuthorization(std::string(60, 'u'), std::string(60, 'p'));
    // 6 is the length of "Basic ". An encoder that wrapped long output into lines would exceed the
    // sum.
    EXPECT_EQ(v.size(), 6 + 164u);
}

TEST(CommonTest, IsHttp200) {
    for (std::string_view ok : {"HTTP/1.1 200 OK", "HTTP/1.0 200", "HTTP/1.1 200 OK\r\n"})
        EXPECT_TRUE(isHttp200(ok)) << ok;
    // "2000" only begins with the code, "401 200" has it in the reason text, and "HTTP/1.1" has no
    // space at all.
    for (std::string_view bad : {"HTTP/1.1 401 Unauthorized", "HTTP/1.1 2000 Odd", "ICY 200 OK",
                                 "HTTP/1.1 401 200", "HTTP/1.1", ""}) {
        EXPECT_FALSE(isHttp200(bad)) << bad;
    }
}

TEST(CommonTest, BitRateUsesFractionsOfASecond) {
    // Whole-second division would make anything under a second a division by zero.
    EXPECT_EQ(bitRate(1000, std::chrono::milliseconds(500)), 16000u);
    EXPECT_EQ(bitRate(1000, std::chrono::milliseconds(200)), 40000u);
    EXPECT_EQ(bitRate(1000, std::chrono::milliseconds(0)), 0u);
}

TEST(CommonTest, FormatBitRate) {
    struct Case {
        uint64_t bps;
        std::string_view text;
    };
    for (const Case& c :
         {Case{0, "0 bit/s"}, Case{999, "999 bit/s"}, Case{1000, "1.0 kbit/s"}, Case{16000, "16.0 kbit/s"},
          Case{2500000, "2.5 Mbit/s"}, Case{3000000000, "3.0 Gbit/s"}}) {
        EXPECT_EQ(formatBitRate(c.bps), c.text);
    }
}

TEST(CommonTest, HasControlBytes) {
    EXPECT_FALSE(hasControlBytes("caster.example.com"));
    // The bytes of "ö" lie above 0x7F and must not count as control characters.
    EXPECT_FALSE(hasControlBytes("p@ss:wörd"));
    EXPECT_TRUE(hasControlBytes("a\r\nb"));
    // The explicit length keeps the NUL inside the view; a plain literal would end at "a".
    EXPECT_TRUE(hasControlBytes(std::string_view("a\0b", 3)));
    EXPECT_TRUE(hasControlBytes("a\x7f"));
}

}  // namespace
}  // namespace korvane::stream
