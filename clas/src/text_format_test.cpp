#include "clas/src/text_format.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace korvane::clas {
namespace {

namespace fs = std::filesystem;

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
// engine's numbers. The German locale is compiled with localedef into a private directory.
TEST(TextFormatIntegration, CommaDecimalLocaleDoesNotLeak) {
    const fs::path dir = fs::temp_directory_path() / ("korvane-locale-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string target = (dir / "de_DE.UTF-8").string();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        execlp("localedef", "localedef", "-i", "de_DE", "-f", "UTF-8", target.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "localedef failed: " << status;

    setenv("LOCPATH", dir.c_str(), 1);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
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
    testing::internal::CaptureStdout();
    text_print_out("%.2f", 0.25);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "0.25");
    // The caller's locale is back in force after each call.
    std::snprintf(plain, sizeof plain, "%.1f", 2.5);
    EXPECT_STREQ(plain, "2,5");

    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace korvane::clas
