/*
 * Checks cleanPath against a table of inputs and expected results, and joinPath on pairs that
 * include an empty part, a ".." and a leading slash.
 */
#include "internal/base/path_clean.h"

#include <gtest/gtest.h>

namespace korvane::base {
namespace {

// Cases from Go's own filepath.Clean documentation and tests.
TEST(PathClean, FollowsGoRules) {
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"", "."},
        {".", "."},
        {"abc", "abc"},
        {"abc/", "abc"},
        {"a//b", "a/b"},
        {"a/./b", "a/b"},
        {"./a", "a"},
        {"a/../b", "b"},
        {"a/..", "."},
        {"..", ".."},
        {"../../a", "../../a"},
        {"a/../../b", "../b"},
        {"/", "/"},
        {"//", "/"},
        {"/..", "/"},
        {"/../a", "/a"},
        {"/a/b/../c/", "/a/c"},
        {"conf/./x.cmd", "conf/x.cmd"},
    };
    // The input goes into the failure message, because the cases share one line and would
    // otherwise be hard to tell apart.
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(PathClean, Join) {
    EXPECT_EQ(joinPath("conf", "config_base.cmd"), "conf/config_base.cmd");
    EXPECT_EQ(joinPath("conf", "../x.cmd"), "x.cmd");
    // An absolute name does not replace the directory: "docs//abs.cmd" loses its double separator.
    EXPECT_EQ(joinPath("docs", "/abs.cmd"), "docs/abs.cmd");
    EXPECT_EQ(joinPath("", "a"), "a");
    EXPECT_EQ(joinPath("a", ""), "a");
}

}  // namespace
}  // namespace korvane::base
