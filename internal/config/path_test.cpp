#include "internal/config/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/config/testutil_test.h"

namespace korvane::config {
namespace {

TEST(AppConfigCandidatesTest, OrderAndDuplicates) {
    struct Case {
        std::string exe, cwd;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"/d/bin/korvane", "/d", {"/d/bin/app.json", "/d/bin/bin/app.json", "/d/app.json"}},
        {"/d/korvane", "/d", {"/d/app.json", "/d/bin/app.json", "/bin/app.json"}},
        {"/opt/k/./x/../korvane", "", {"/opt/k/app.json", "/opt/k/bin/app.json", "/opt/bin/app.json"}},
        {"", "/w", {"/w/bin/app.json", "/w/app.json"}},
        {"", "", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(appConfigCandidatesFor(c.exe, c.cwd), c.want) << c.exe << " " << c.cwd;
    }
}

// Every reader and writer asks this one function, so a first start with no file must name the place
// that every writer then creates: app.json in the working directory, never beside the executable.
TEST(AppConfigPathTest, FirstExistingElseTheWorkingDirectory) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path("w"));
    std::filesystem::create_directories(dir.path("build"));
    const std::string w = dir.path("w");
    const std::vector<std::string> candidates =
        appConfigCandidatesFor(dir.path("build/korvane"), w);  // build/app.json first
    EXPECT_EQ(appConfigPathFor(candidates, w), "app.json");
    EXPECT_EQ(appConfigPathFor(candidates, ""), dir.path("build/app.json"));
    EXPECT_EQ(appConfigPathFor({}, ""), "app.json");

    // The first that exists wins, a directory too (its readers then fail rather than pick another).
    std::filesystem::create_directories(dir.path("w/bin/app.json"));
    EXPECT_EQ(appConfigPathFor(candidates, w), dir.path("w/bin/app.json"));
    testing::writeFile(dir.path("build/app.json"), "{}");
    EXPECT_EQ(appConfigPathFor(candidates, w), dir.path("build/app.json"));
}

TEST(AppConfigPathTest, TheRunningProcessFallsBackToItsWorkingDirectory) {
    testing::TempDir dir;
    std::string old = workingDirectory();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    std::vector<std::string> candidates = AppConfigCandidates();
    bool anyExists = false;
    for (const std::string& c : candidates) anyExists = anyExists || std::filesystem::exists(c);
    if (!anyExists) {
        EXPECT_EQ(AppConfigPath(), "app.json");
    }
    ASSERT_EQ(::chdir(old.c_str()), 0);
}

}  // namespace
}  // namespace korvane::config
