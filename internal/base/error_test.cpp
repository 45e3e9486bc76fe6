/*
 * Checks that wrapping builds the full message, outermost context first, while kind and errno stay
 * findable through the cause chain.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace korvane::base {
namespace {

TEST(ErrorTest, WrapKeepsCauseTestable) {
    Error leaf("no such section", "config.missing");
    Error outer = wrap("read app configuration", wrap("parse", leaf));
    EXPECT_EQ(outer.message(), "read app configuration: parse: no such section");
    EXPECT_TRUE(is(outer, "config.missing"));
    EXPECT_FALSE(is(outer, "other"));
    EXPECT_EQ(fmt::format("{}", outer), outer.message());
}

TEST(ErrorTest, SystemErrorsCarryErrno) {
    // ENOENT sits two levels below `e`: sysError() wraps the leaf once and wrap() adds the outer
    // layer.
    Error e = wrap("failed to open run.log", sysError("open", ENOENT));
    EXPECT_EQ(errnoOf(e), ENOENT);
    EXPECT_EQ(e.message(), "failed to open run.log: open: No such file or directory");
}

}  // namespace
}  // namespace korvane::base
