/*
 * Checks the order and content of the candidate paths, then that opening fails with stable
 * messages and leaves nothing loaded. The path cases pass their inputs directly, so they don't
 * depend on where the test runs; the probe test has to set LIBRTK_PATH for the whole process and
 * clears it afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "internal/librtk/loader.h"
#include "internal/librtk/manager.h"

namespace korvane::librtk {
namespace {

TEST(LibrtkTest, CandidateLists) {
    const std::string rel = "lib/win32/librtk.so";
    struct Case {
        std::string name;
        std::string env;
        std::optional<std::string> exe, cwd;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"env alone", "/opt/x/librtk.so", "/d/korvane", "/d", {"/opt/x/librtk.so"}},
        {"exe and cwd in D", "", "/d/korvane", "/d", {rel, "/d/" + rel, "/" + rel}},
        {"exe in D/bin, cwd D", "", "/d/bin/korvane", "/d", {rel, "/d/bin/" + rel, "/d/" + rel, "/" + rel}},
        {"nothing known", "", std::nullopt, std::nullopt, {rel}},
    };
    // With the executable in /d/bin, its parent and the working directory both yield
    // /d/lib/win32/librtk.so, which must appear once, at its earlier place.
    for (const auto& c : cases) EXPECT_EQ(candidatesFor(c.env, c.exe, c.cwd), c.want) << c.name;
    EXPECT_EQ(uniqNonEmpty({"", "a", "b", "a", ""}), (std::vector<std::string>{"a", "b"}));
}

TEST(LibrtkTest, NothingEverLoads) {
    auto empty = Open("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "empty librtk path");

    auto one = Open("/tmp/librtk.so");
    ASSERT_FALSE(one);
    EXPECT_EQ(
        one.error().message(),
        "dlopen \"/tmp/librtk.so\" failed: loading an external library is not available on this platform");
    // The wrapped platform error must stay reachable as the cause, not just as text in the
    // message.
    ASSERT_NE(one.error().cause(), nullptr);

    ::setenv("LIBRTK_PATH", "/nowhere/librtk.so", 1);
    for (int attempt = 0; attempt < 2; ++attempt) {  // a second probe tries again and fails again
        auto st = InitDefault();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "failed to load librtk from candidates: [/nowhere/librtk.so]");
    }
    ::unsetenv("LIBRTK_PATH");
    EXPECT_EQ(LoadedPath(), "");
    EXPECT_TRUE(Close());
    // A manager that never tried to load must also close cleanly and report an empty path.
    Manager m;
    EXPECT_TRUE(m.Close());
    EXPECT_EQ(m.LoadedPath(), "");
}

}  // namespace
}  // namespace korvane::librtk
