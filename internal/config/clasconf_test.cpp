/*
 * Runs the profile editor against real files in temporary directories and compares the resulting
 * bytes, settings lists and error texts exactly. The file tests share a fixture that moves the
 * process into an empty directory, so the working directory is process-wide state that each test
 * changes and then restores. Most of them write a defaults file and a profile, load or save
 * through the public calls, then read the file back. The option check needs only strings and runs
 * without the fixture. Refusals are judged by their full message, so a change of wording in the
 * implementation shows up here.
 */
#include "internal/config/clasconf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/config/path.h"
#include "internal/config/testutil_test.h"

namespace korvane::config {
namespace {

using testing::fileMode;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

using Settings = std::vector<PrtkPos2Setting>;

// Keeps the files under edit (`dir_`) apart from the directory the process runs in (`work_`,
// inside `root_`). The defaults search looks beside the profile as well as in the working
// directory, and the split lets a test fill either place on its own.
class ClasConfTest : public ::testing::Test {
  protected:
    // The defaults file is looked for in the working directory first (and in its "data" and
    // "../data"), so each test runs in a directory of its own whose parent is its own as well:
    // whatever directory the test program was started in stays out of the search.
    ClasConfTest() {
        // The directory has to exist before `chdir` can enter it.
        std::filesystem::create_directory(root_.path("run"));
        if (::chdir(work_.c_str()) != 0) ADD_FAILURE() << "chdir " << work_;
    }
    ~ClasConfTest() override {
        // A destructor's body runs before the members are destroyed, so the process has left
        // `work_` by the time `root_` goes away.
        if (::chdir(started_.c_str()) != 0) ADD_FAILURE() << "chdir " << started_;
    }
    // A profile beside its own defaults file.
    std::string setUp(const std::string& defaults, const std::string& profile, mode_t mode = 0644) {
        // Both files are written anew on each call, so a test may call this again to start over
        // with other contents. The lower-case name keeps it distinct from GoogleTest's `SetUp`, so
        // it runs only when a test calls it.
        writeFile(dir_.path("prtk_defaults.conf"), defaults, 0644);
        writeFile(dir_.path("clas_test.conf"), profile, mode);
        return dir_.path("clas_test.conf");
    }
    TempDir dir_;
    TempDir root_;
    // Built from `root_`, so it must stay declared after it: members are initialised in
    // declaration order.
    const std::string work_ = root_.path("run");

  private:
    // Initialised before the constructor's body runs, and so holds the directory from before the
    // `chdir`.
    const std::string started_ = workingDirectory();
};

TEST_F(ClasConfTest, ProfileNames) {
    writeFile(dir_.path("CLAS_L1CL5.CONF"), "pos2-a=1\n");
    writeFile(dir_.path("myclas.conf"), "");
    writeFile(dir_.path("clas.conf.bak"), "");
    std::filesystem::create_symlink(dir_.path("CLAS_L1CL5.CONF"), dir_.path("clas_link.conf"));
    std::filesystem::create_directory(dir_.path("clas_dir.conf"));
    struct Case {
        std::string path, want;
    };
    // The first row covers outer blanks and upper-case names, both accepted. The link points at
    // that same valid profile, so it is refused for being a link and not for its target. The name
    // with a line break has no file behind it, so that check has to come before the file is
    // inspected.
    const Case cases[] = {
        {"  " + dir_.path("CLAS_L1CL5.CONF") + " ", ""},
        {dir_.path("myclas.conf"), "PRTK configuration filename must match clas*.conf"},
        {dir_.path("clas.conf.bak"), "PRTK configuration filename must match clas*.conf"},
        {dir_.path("prtk_defaults.conf"), "PRTK configuration filename must match clas*.conf"},
        {dir_.path("clas_link.conf"), "PRTK configuration must be a regular file"},
        {dir_.path("clas_dir.conf"), "PRTK configuration must be a regular file"},
        {"   ", "select a PRTK configuration file first"},
        {dir_.path("clas\n.conf"), "PRTK configuration path contains unsupported control characters"},
    };
    for (const Case& c : cases) {
        base::Result<std::string> r = resolvePrtkProfile(c.path);
        EXPECT_EQ(r ? std::string() : r.error().message(), c.want) << c.path;
    }
    base::Result<std::string> missing = resolvePrtkProfile(dir_.path("clas_none.conf"));
    ASSERT_FALSE(missing);
    // `rfind` with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(missing.error().message().rfind("inspect PRTK configuration: ", 0), 0u);
}

TEST_F(ClasConfTest, MergeOrderAndLastValueWins) {
    // The defaults fix the order k1, k2, and k3 follows as the profile's own key. k2 goes from d2
    // to p2 and ends as p2b, still in second place. The pos1 key and the commented k9 must not
    // appear.
    std::string profile = setUp("# defaults\npos2-k1 = d1\npos2-k2 = d2\npos1-other = x\n",
                                "pos2-k2=p2 # first\npos2-k3 = p3\npos2-k2 = p2b\n  # pos2-k9 = commented\n");
    base::Result<Settings> got = LoadPrtkPos2Settings(profile);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (Settings{{"pos2-k1", "d1"}, {"pos2-k2", "p2b"}, {"pos2-k3", "p3"}}));
}

TEST_F(ClasConfTest, SaveKeepsLayoutCrlfAndMode) {
    // The profile sets k2 twice, has an empty k3, lacks k1 and ends without a line break, so one
    // save meets all these cases.
    const std::string before =
        "# profile\r\n"
        "pos2-k2   = old   # keep me\r\n"
        "\r\n"
        "pos1-x=1\r\n"
        "pos2-k3 =\t \r\n"
        "pos2-k2=again";
    std::string profile = setUp("pos2-k1=1\npos2-k2=2\npos2-k3=3\n", before, 0644);
    ASSERT_TRUE(SavePrtkPos2Settings(profile, {{" pos2-k3 ", " v3 "}, {"pos2-k1", "v1"}, {"pos2-k2", "v2"}}));
    // Both k2 lines get the new value, so it holds whichever the reader takes. The last line gains
    // a CRLF because text now follows it, and the added lines use CRLF too. The new key is padded
    // to 20 columns: 7 characters and 13 blanks before "=".
    EXPECT_EQ(readFile(profile),
              "# profile\r\n"
              "pos2-k2   =v2   # keep me\r\n"
              "\r\n"
              "pos1-x=1\r\n"
              "pos2-k3 =v3\t \r\n"
              "pos2-k2=v2\r\n"
              "\r\n"
              "# Positioning options updated by Korvane\r\n"
              "pos2-k1             =v1\r\n");
    EXPECT_EQ(fileMode(profile), 0644);
    base::Result<Settings> back = LoadPrtkPos2Settings(profile);
    ASSERT_TRUE(back);
    // k1 comes first although its line is last in the file, because the defaults decide the order.
    EXPECT_EQ(*back, (Settings{{"pos2-k1", "v1"}, {"pos2-k2", "v2"}, {"pos2-k3", "v3"}}));
}

TEST_F(ClasConfTest, NoFinalLineEndStaysUnlessLinesAreAppended) {
    std::string profile = setUp("pos2-a=1\n", "pos2-a = 1");
    ASSERT_TRUE(SavePrtkPos2Settings(profile, {{"pos2-a", "2"}}));
    // The blank after "=" goes and the one before it stays.
    EXPECT_EQ(readFile(profile), "pos2-a =2");
    // A file already ending in an empty line gets no second one.
    profile = setUp("pos2-a=1\npos2-b=1\n", "pos2-a=1\n\n");
    ASSERT_TRUE(SavePrtkPos2Settings(profile, {{"pos2-a", "2"}, {"pos2-b", "3"}}));
    EXPECT_EQ(readFile(profile),
              "pos2-a=2\n\n# Positioning options updated by Korvane\npos2-b              =3\n");
}

TEST_F(ClasConfTest, RefusedListsChangeNothing) {
    // pos2-b stands only in the profile, yet a list without it is incomplete: the required keys
    // are those of the merged list.
    const std::string text = "pos2-a=1\npos2-b=2\n";
    std::string profile = setUp("pos2-a=1\n", text);
    struct Case {
        Settings list;
        std::string want;
    };
    // The duplicate row has two entries, as many as the merged list, so comparing sizes alone
    // would let it through.
    const Case cases[] = {
        {{{"pos2-a", "1"}}, "all pos2-* settings must be provided"},
        {{{"pos2-a", "1"}, {"pos2-b", "2"}, {"pos1-posmode", "x"}},
         "unsupported PRTK setting \"pos1-posmode\""},
        {{{"pos2-a", "1"}, {"pos2-a", "2"}}, "duplicate PRTK setting \"pos2-a\""},
        {{{"pos2-a", "1\n"}, {"pos2-b", "2"}}, ""},  // trimmed away: accepted
        {{{"pos2-a", "1\nx"}, {"pos2-b", "2"}},
         "PRTK setting \"pos2-a\" contains unsupported control characters"},
        {{{"pos2-a", "1 # x"}, {"pos2-b", "2"}}, "PRTK setting \"pos2-a\" cannot contain \"#\""},
    };
    for (const Case& c : cases) {
        base::Status st = SavePrtkPos2Settings(profile, c.list);
        EXPECT_EQ(st ? std::string() : st.error().message(), c.want);
        // The accepted row writes the values already there, 1 and 2, so the file still equals
        // `text` for the rows after it.
        if (!c.want.empty()) {
            EXPECT_EQ(readFile(profile), text);
        }
    }
}

TEST_F(ClasConfTest, DefaultsSearchOrder) {
    const auto at = [&](const std::string& name) { return work_ + "/" + name; };
    std::filesystem::create_directory(at("data"));
    writeFile(at("data/prtk_defaults.conf"), "pos2-w=1\n");
    std::filesystem::create_directory(dir_.path("p"));
    writeFile(dir_.path("p/clas_x.conf"), "pos2-p=1\n");
    // Each lookup depends on the files present at that moment, so the writes, removals and calls
    // must keep this order. The results are checked together at the end.
    base::Result<std::string> found = findPrtkDefaults(dir_.path("p"));
    base::Result<Settings> merged = LoadPrtkPos2Settings(dir_.path("p/clas_x.conf"));
    // The engine loads the working directory's file, so the editor keeps to it.
    writeFile(dir_.path("p/prtk_defaults.conf"), "pos2-beside=1\n");
    base::Result<std::string> still = findPrtkDefaults(dir_.path("p"));
    writeFile(at("prtk_defaults.conf"), "pos2-top=1\n");
    base::Result<std::string> top = findPrtkDefaults(dir_.path("p"));
    std::filesystem::remove(at("prtk_defaults.conf"));
    std::filesystem::remove(at("data/prtk_defaults.conf"));
    base::Result<std::string> beside = findPrtkDefaults(dir_.path("p"));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, at("data/prtk_defaults.conf"));
    ASSERT_TRUE(merged);
    // The defaults' keys lead the merged list, so pos2-w in front shows that the file in "data"
    // was used.
    EXPECT_EQ(merged->front().Key, "pos2-w");
    ASSERT_TRUE(still);
    EXPECT_EQ(*still, at("data/prtk_defaults.conf"));
    ASSERT_TRUE(top);
    EXPECT_EQ(*top, at("prtk_defaults.conf"));
    ASSERT_TRUE(beside);
    EXPECT_EQ(*beside, dir_.path("p/prtk_defaults.conf"));
}

// The shipped profiles, edited as the settings window does.
TEST_F(ClasConfTest, ShippedProfilesLoadAndSave) {
    const std::string data = std::string(KORVANE_SOURCE_DIR) + "/data";
    for (const char* name : {"clas_L1CL5.conf", "clas_L1CL2.conf"}) {
        // The shipped files are copied into `dir_`, so saving leaves the source tree alone.
        std::string profile = setUp(readFile(data + "/prtk_defaults.conf"), readFile(data + "/" + name));
        base::Result<Settings> got = LoadPrtkPos2Settings(profile);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_GT(got->size(), 40u);
        for (const PrtkPos2Setting& s : *got) {
            EXPECT_FALSE(s.Value.empty() && s.Key != "pos2-rectype") << s.Key;
        }
        Settings changed = *got;
        for (PrtkPos2Setting& s : changed) {
            if (s.Key == "pos2-arthres") s.Value = "2.5";
        }
        ASSERT_TRUE(SavePrtkPos2Settings(profile, changed));
        base::Result<Settings> back = LoadPrtkPos2Settings(profile);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, changed);
        // Seven blanks make the key 19 columns wide, while an appended key is padded to 20. A
        // match therefore means the existing line was edited in place.
        EXPECT_NE(readFile(profile).find("pos2-arthres       =2.5\n"), std::string::npos);
    }
}

// Values are checked against the engine's option table before anything is written.
TEST(PrtkOptionCheck, EngineTableDecides) {
    struct Case {
        std::string key, value, allowed;  // allowed: empty when the value is accepted
    };
    // The upper bound is the largest signed 32-bit integer, which is why 3000000000 is refused
    // below.
    const std::string counts = "whole numbers from 0 to 2147483647";
    // Several rows sit at a limit: 91 is just past 90, and 64 characters are one more than 63. For
    // pos2-gloarmode the number 2 stands for autocal, counting from off as 0, while 7 matches no
    // choice.
    const Case cases[] = {
        {"pos2-gloarmode", "banana", "off, on, autocal"},
        {"pos2-gloarmode", "autocal", ""},
        {"pos2-gloarmode", "2", ""},  // a choice's number
        {"pos2-gloarmode", "7", "off, on, autocal"},
        {"pos2-gloarmode", "", "off, on, autocal"},
        {"pos2-armode", "fix-and-hold", ""},
        {"pos2-aralpha", "5%", ""},
        {"pos2-aralpha", "7%", "0.1%, 0.5%, 1%, 5%, 10%, 20%"},
        // A switch the engine reads as a number: "on" would be read as 0.
        {"pos2-l6mrg", "on", "0 (off), 1 (on)"},
        {"pos2-l6mrg", "1", ""},
        {"pos2-l6mrg", "2", "0 (off), 1 (on)"},
        {"pos2-arlockcnt", "+7", ""},
        {"pos2-arlockcnt", "-5", counts},
        {"pos2-arlockcnt", "5.5", counts},
        {"pos2-arlockcnt", "3000000000", counts},
        {"pos2-arlockcnt", "5 epochs", counts},
        {"pos2-arthres", "2.5", ""},
        {"pos2-arthres", "1e-3", ""},
        {"pos2-arthres", "abc", "numbers of 0 or more"},
        {"pos2-arthres", "", "numbers of 0 or more"},
        {"pos2-arthres", "3,5", "numbers of 0 or more"},
        {"pos2-arthres", "nan", "numbers of 0 or more"},
        {"pos2-maxage", "-1", "numbers of 0 or more"},
        {"pos2-arelmask", "15", ""},
        {"pos2-arelmask", "91", "numbers from 0 to 90 (degrees of elevation)"},
        {"pos2-rectype", "", ""},
        {"pos2-rectype", std::string(64, 'x'), "texts of up to 63 characters"},
        {"pos2-notanoption", "banana", ""},  // the engine skips keys it does not know
    };
    for (const Case& c : cases) {
        base::Status st = checkPrtkOption(c.key, c.value);
        std::string want = c.allowed.empty() ? ""
                                             : "PRTK setting \"" + c.key + "\" cannot be \"" + c.value +
                                                   "\": allowed values are " + c.allowed;
        EXPECT_EQ(st ? std::string() : st.error().message(), want) << c.key << "=" << c.value;
    }
}

// The shipped profile as the settings window edits it: nonsense is refused before anything is
// written, an unchanged list leaves the file as it was, and keys the profile lacks are added once,
// in one block, only when their values change.
TEST_F(ClasConfTest, ShippedProfileRefusesNonsenseAndAddsOnlyChanges) {
    const std::string data = std::string(KORVANE_SOURCE_DIR) + "/data";
    const std::string shipped = readFile(data + "/clas_L1CL5.conf");
    std::string profile = setUp(readFile(data + "/prtk_defaults.conf"), shipped);
    base::Result<Settings> loaded = LoadPrtkPos2Settings(profile);
    ASSERT_TRUE(loaded) << loaded.error().message();
    // Starts from the list as first loaded on each call, so changes don't add up between saves: a
    // later call must name every key that is to differ. A key missing from that list is ignored.
    auto with = [&](std::vector<std::pair<std::string, std::string>> changes) {
        Settings list = *loaded;
        for (PrtkPos2Setting& s : list) {
            for (const auto& [key, value] : changes) {
                if (s.Key == key) s.Value = value;
            }
        }
        return list;
    };

    // The valid pos2-arthres change travels with the bad value, so an unchanged file shows that
    // one refusal stops the whole list.
    base::Status refused =
        SavePrtkPos2Settings(profile, with({{"pos2-arthres", "2.5"}, {"pos2-gloarmode", "banana"}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "PRTK setting \"pos2-gloarmode\" cannot be \"banana\": allowed values are off, on, autocal");
    EXPECT_EQ(readFile(profile), shipped);

    ASSERT_TRUE(SavePrtkPos2Settings(profile, *loaded));
    EXPECT_EQ(readFile(profile), shipped);

    // All three saves work on the same file. The second changes pos2-gloarmode again and brings in
    // pos2-bdsarmode; the third repeats it and must add nothing. One heading with one line for
    // each key has to remain.
    ASSERT_TRUE(SavePrtkPos2Settings(profile, with({{"pos2-gloarmode", "off"}})));
    ASSERT_TRUE(
        SavePrtkPos2Settings(profile, with({{"pos2-gloarmode", "autocal"}, {"pos2-bdsarmode", "off"}})));
    ASSERT_TRUE(
        SavePrtkPos2Settings(profile, with({{"pos2-gloarmode", "autocal"}, {"pos2-bdsarmode", "off"}})));
    EXPECT_EQ(readFile(profile), shipped +
                                     "\n# Positioning options updated by Korvane\n"
                                     "pos2-gloarmode      =autocal\n"
                                     "pos2-bdsarmode      =off\n");
    base::Result<Settings> back = LoadPrtkPos2Settings(profile);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, with({{"pos2-gloarmode", "autocal"}, {"pos2-bdsarmode", "off"}}));
}

}  // namespace
}  // namespace korvane::config
