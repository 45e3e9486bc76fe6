/*
 * Runs the command file writer against a real temporary folder and checks names, modes, contents
 * and refusals. The fixture gives each test its own folder, sets the time zone to Tokyo and the
 * umask to 022, and puts both back afterwards, since they belong to the whole process and would
 * leak into other tests. Tests that need a known file name pass a fixed time; the bound call reads
 * the clock, so only the shape of its name is checked. Expected contents come from the generator
 * itself, so they follow its output.
 */
#include "velm_ui/command_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "tests/support/test_files.h"

namespace korvane::velm_ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CommandFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "command-files-test-XXXXXX").string();
        // mkdtemp fills the X's in place, so dir_ can be set only after this call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        const char* tz = std::getenv("TZ");
        // The value is copied now because the setenv below may invalidate the pointer. hadTz_ is
        // kept apart from it so that an unset TZ is not restored as an empty one.
        if (tz != nullptr) oldTz_ = tz;
        hadTz_ = tz != nullptr;
        ::setenv("TZ", "Asia/Tokyo", 1);
        ::tzset();
        // The folder is created 0755 under the usual umask; the test's own must not decide.
        oldMask_ = ::umask(022);
    }
    void TearDown() override {
        ::umask(oldMask_);
        if (hadTz_) {
            ::setenv("TZ", oldTz_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
        // remove_all deletes links themselves and does not follow them, so the link tests clean up
        // with the same call.
        fs::remove_all(dir_);
    }

    std::vector<std::string> entries(const fs::path& d) const {
        std::vector<std::string> out;
        // The iteration order is unspecified, so callers compare a single entry or just the count.
        for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
        return out;
    }

    fs::path dir_;
    std::string oldTz_;
    bool hadTz_ = false;
    mode_t oldMask_ = 022;
};

cmdgen::Options options(std::vector<std::string> messages) {
    cmdgen::Options o;
    o.EnabledMessages = std::move(messages);
    o.ConfigSave = true;
    return o;
}

TEST_F(CommandFilesTest, WritesPrivateFileNamedByLocalMinuteAndReplacesItWithinTheMinute) {
    // 05:06:07 UTC is 14:06 in Tokyo.
    const base::SysTime t = base::dateUTC(2026, 3, 4, 5, 6, 7);
    auto first = generateCommandFileIn(dir_.string(), options({"GGA"}), t);
    ASSERT_TRUE(first) << first.error().message();
    const fs::path expected = dir_ / "cmds" / "cmds_2603041406.txt";
    EXPECT_EQ(*first, expected.string());
    EXPECT_EQ(testsupport::readFile(expected), *cmdgen::Generate(options({"GGA"}), t));

    struct stat st {};
    ASSERT_EQ(::stat(expected.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits,
    // so a stray special bit would fail the check too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dir_ / "cmds").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // 14:06:07 plus 40 seconds is 14:06:47, still the same minute, so the second call gets the
    // same name and must replace the first file's text.
    auto second = generateCommandFileIn(dir_.string(), options({"RMC", "1005"}), t + 40s);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(testsupport::readFile(expected), *cmdgen::Generate(options({"RMC", "1005"}), t + 40s));
    EXPECT_EQ(entries(dir_ / "cmds"), std::vector<std::string>{"cmds_2603041406.txt"}) << "no temporary left";
}

// The operator's own "cmds" folder, or a link to a folder elsewhere, is written into as it is: its
// mode is never widened, and a link is neither replaced nor followed to change the folder behind it.
TEST_F(CommandFilesTest, AnExistingCommandFolderKeepsItsMode) {
    const base::SysTime t = base::dateUTC(2026, 3, 4, 5, 6, 7);
    auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    struct Case {
        const char* name;
        bool viaLink;
        mode_t mode;
    };
    const Case cases[] = {
        {"private folder", false, 0700},
        {"link to a private folder", true, 0700},
        {"link to a group folder", true, 0750},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path work = dir_ / c.name;
        // In the link cases the real folder lies beside the work folder and "cmds" inside it is
        // only a link, so the mode of the folder behind the link can be checked on its own.
        const fs::path folder = c.viaLink ? dir_ / (std::string(c.name) + " target") : work / "cmds";
        fs::create_directories(work);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        // chmod is not cut by the umask, so the folder starts with exactly the mode of the case.
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.viaLink) fs::create_directory_symlink(folder, work / "cmds");

        for (int i = 0; i < 2; ++i) {  // a second call must not change it either
            // The two calls fall at 14:06 and 14:07, which gives two names and therefore the two
            // entries expected below.
            auto r = generateCommandFileIn(work.string(), options({"GGA"}), t + i * 60s);
            ASSERT_TRUE(r) << r.error().message();
            // The returned path keeps the link's name, because the writer normalises paths without
            // resolving links.
            EXPECT_EQ(fs::path(*r).parent_path(), work / "cmds");
        }
        EXPECT_EQ(mode(folder), c.mode);
        EXPECT_EQ(entries(folder).size(), 2u);
        EXPECT_EQ(fs::is_symlink(work / "cmds"), c.viaLink);
    }

    // Something that is not a folder where the folder should be is refused, and stays.
    const fs::path work = dir_ / "file in the way";
    fs::create_directories(work);
    std::ofstream(work / "cmds") << "notes";
    auto r = generateCommandFileIn(work.string(), options({"GGA"}), t);
    ASSERT_FALSE(r);
    // Only the start is compared, since the rest holds the folder's path and the system's own
    // error text.
    EXPECT_TRUE(r.error().message().starts_with("create command output directory: mkdir "))
        << r.error().message();
    EXPECT_EQ(testsupport::readFile(work / "cmds"), "notes");
}

TEST_F(CommandFilesTest, DirectoryOrLinkAtTheTargetIsNotReplaced) {
    const base::SysTime t = base::dateUTC(2026, 3, 4, 5, 6, 7);
    // The name is the one the writer derives from t, so this directory stands exactly where the
    // file would go.
    fs::create_directories(dir_ / "cmds" / "cmds_2603041406.txt");
    auto r = generateCommandFileIn(dir_.string(), options({"GGA"}), t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "generated command file target must be a regular file");
    EXPECT_TRUE(fs::is_directory(dir_ / "cmds" / "cmds_2603041406.txt"));

    const fs::path victim = dir_ / "victim.txt";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, dir_ / "cmds" / "cmds_2603041407.txt");
    // One minute later the name is cmds_2603041407.txt, which is the link made above.
    r = generateCommandFileIn(dir_.string(), options({"GGA"}), t + 60s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "generated command file target must be a regular file");
    EXPECT_EQ(testsupport::readFile(victim), "keep");
    EXPECT_TRUE(fs::is_symlink(dir_ / "cmds" / "cmds_2603041407.txt"));
    // The two entries are the directory and the link; a temporary left behind would be a third.
    EXPECT_EQ(entries(dir_ / "cmds").size(), 2u) << "no temporary left";
}

TEST_F(CommandFilesTest, GeneratorErrorIsReturnedUnchangedAndWritesNothing) {
    const base::SysTime t = base::dateUTC(2026, 3, 4, 5, 6, 7);
    cmdgen::Options bad = options({"GGA", "NOPE"});
    // The expected message is taken from the generator directly, so any wrapping added on the way
    // would show as a difference.
    auto want = cmdgen::Generate(bad, t);
    ASSERT_FALSE(want);
    auto r = generateCommandFileIn(dir_.string(), bad, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want.error().message());
    // A missing folder shows that the refusal came before the folder step, not merely before the
    // write.
    EXPECT_FALSE(fs::exists(dir_ / "cmds"));

    // A second refusal, this time from the rate settings while the message list is valid.
    cmdgen::Options rate = options({"GGA"});
    rate.OutputRate = true;
    rate.OutputRateHz = 2;
    EXPECT_FALSE(generateCommandFileIn(dir_.string(), rate, t));
    EXPECT_FALSE(fs::exists(dir_ / "cmds"));
}

TEST_F(CommandFilesTest, BoundCallWritesIntoTheWorkingDirectory) {
    fs::path old = fs::current_path();
    fs::current_path(dir_);
    auto r = GenerateCommandFile(options({"GGA"}));
    // The old directory is restored before the first assertion, because a failed ASSERT returns at
    // once and would leave the process inside a folder that TearDown removes.
    fs::current_path(old);
    ASSERT_TRUE(r) << r.error().message();
    const fs::path p(*r);
    // The temporary folder may itself be reached through a link, while the working directory is
    // reported with links resolved; canonical brings the expected side to the same form.
    EXPECT_EQ(p.parent_path(), fs::canonical(dir_) / "cmds");
    EXPECT_TRUE(p.filename().string().starts_with("cmds_"));
    EXPECT_EQ(p.filename().string().size(), std::string("cmds_2603041406.txt").size());
}

TEST_F(CommandFilesTest, WriterChecksExtension) {
    auto r = writeGeneratedCommandFile((dir_ / "x.bin").string(), "data");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "generated command file must use .cmd or .txt");
    // The upper-case name is accepted and kept as given: the file on disk is X.CMD.
    auto ok = writeGeneratedCommandFile((dir_ / "X.CMD").string(), "data");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(testsupport::readFile(dir_ / "X.CMD"), "data");
    EXPECT_TRUE(isCommandFileExtension("a.TxT"));
    EXPECT_FALSE(isCommandFileExtension("cmd"));
}

}  // namespace
}  // namespace korvane::velm_ui
