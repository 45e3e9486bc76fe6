#include "clas/base/text_format.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "clas/base/comma_locale_test_fixture.h"

namespace korvane::clas {
namespace {

TEST(TextFormat, PrintIntoBufferReturnsLengthWritten) {
    char buf[16];
    EXPECT_EQ(text_print(buf, sizeof buf, "%d,%.3f", 12, 1.5), 8);
    EXPECT_STREQ(buf, "12,1.500");
    // Cut to the buffer: the result is what was written, so a cursor never passes the end.
    char small[5];
    EXPECT_EQ(text_print(small, sizeof small, "%s", "abcdefgh"), 4);
    EXPECT_STREQ(small, "abcd");
    EXPECT_EQ(text_print(small, 0, "%s", "x"), 0);
    EXPECT_STREQ(small, "abcd");
}

TEST(TextFormat, ScanCountsFields) {
    int a = 0;
    double b = 0;
    char s[8] = {};
    EXPECT_EQ(text_scan("7 2.25 abc", "%d %lf %7s", &a, &b, s), 3);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 2.25);
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(text_scan("x", "%d", &a), 0);
    EXPECT_EQ(text_scan("", "%d", &a), EOF);
}

TEST(TextFormat, PrintToFile) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(text_print_file(f, "%.1f\n", 2.5), 4);
    std::rewind(f);
    char line[8] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "2.5\n");
    std::fclose(f);
    EXPECT_LT(text_print_file(nullptr, "x"), 0);
}

// The desktop toolkit sets the user's locale; a comma-decimal one must not leak into the
// engine's numbers.
TEST(TextFormatIntegration, CommaDecimalLocaleDoesNotLeak) {
    testing::CommaLocale locale;
    ASSERT_TRUE(locale.ok()) << "localedef failed";
    ASSERT_NE(std::setlocale(LC_ALL, testing::CommaLocale::kName), nullptr);
    char plain[16];
    std::snprintf(plain, sizeof plain, "%.1f", 1.5);
    ASSERT_STREQ(plain, "1,5") << "the test locale must use a decimal comma";

    char buf[16];
    EXPECT_EQ(text_print(buf, sizeof buf, "%.1f", 1.5), 3);
    EXPECT_STREQ(buf, "1.5");
    double v = 0;
    EXPECT_EQ(text_scan("1.5", "%lf", &v), 1);
    EXPECT_EQ(v, 1.5);
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    text_print_out("%.2f", 0.25);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "0.25");
    // The caller's locale is back in force after each call.
    std::snprintf(plain, sizeof plain, "%.1f", 2.5);
    EXPECT_STREQ(plain, "2,5");
}

}  // namespace
}  // namespace korvane::clas
