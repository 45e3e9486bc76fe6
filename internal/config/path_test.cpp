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

TEST(AppConfigPathTest, FirstExistingEntryEvenADirectory) {
    testing::TempDir dir;
    std::string old = workingDirectory();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    std::vector<std::string> candidates = AppConfigCandidates();
    ASSERT_FALSE(candidates.empty());
    // Nothing exists yet (the executable's directory holds no app.json): the first candidate.
    if (!std::filesystem::exists(candidates.front())) {
        EXPECT_EQ(AppConfigPath(), candidates.front());
    }
    std::filesystem::create_directory(dir.path("app.json"));
    EXPECT_EQ(AppConfigPath(), dir.path("app.json"));
    ASSERT_EQ(::chdir(old.c_str()), 0);
}

}  // namespace
}  // namespace korvane::config
