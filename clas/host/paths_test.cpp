/*
 * Checks how file paths are expanded, listed, trimmed and given directories, and which permissions
 * the engine's output files get. The expansion tests go through a helper that pairs the result
 * code with the output text, and the list tests hand the calls a set of fixed-size buffers. The
 * file tests work on real files in temporary directories that they remove at the end. Engine state
 * is reset before and after a test, so that none depends on what another left behind.
 */
#include "clas/base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/files/nav_file.h"
#include "clas/filters/solution_status.h"
#include "clas/host/prtk_run.h"
#include "clas/records/records_nav.h"
#include "clas/streams/stream_file.h"

namespace korvane::clas {
namespace {

namespace fs = std::filesystem;

gnss_time_t cal(double y, double mo, double d, double h = 0, double mi = 0, double s = 0) {
    const double ep[6] = {y, mo, d, h, mi, s};
    return calendar_to_time(ep);
}

struct Expansion {
    int stat;
    std::string path;
    bool operator==(const Expansion&) const = default;
};

// Reads the output buffer whatever the result code, so it relies on reppath leaving a terminated
// string on failure too; the tests compare that text for some of the -1 cases.
Expansion expand(const std::string& path, gnss_time_t t, const char* rov = "", const char* base = "") {
    char out[kPathSize];
    int stat = reppath(path.c_str(), out, t, rov, base);
    return {stat, out};
}

// A list of kPathSize buffers for the list-producing calls.
struct PathList {
    // The pointers are taken once all strings exist and refer to their character storage, so
    // storage must not be resized afterwards. A copied PathList would still point into the
    // original's buffers.
    explicit PathList(int n) : storage(n, std::string(kPathSize, '\0')) {
        for (auto& s : storage) pointers.push_back(s.data());
    }
    // The strings keep their full kPathSize length, so c_str() is used to cut the text at its
    // first NUL.
    std::string at(int i) const { return storage[i].c_str(); }
    std::vector<std::string> storage;
    std::vector<char*> pointers;
};

class Paths : public ::testing::Test {
  protected:
    void SetUp() override { engine_state_reset(); }
    void TearDown() override { engine_state_reset(); }
};

TEST_F(Paths, WorkedExample) {
    // 2024-03-05 13:47:09 GPS: day of year 65, GPS week 2304, day of week 2 (Tuesday).
    gnss_time_t t = cal(2024, 3, 5, 13, 47, 9.75);
    // %ha, %hb and %hc round the hour down to a multiple of 3, 6 or 12, so 13 gives 12 for each,
    // while 23 below gives 21, 18 and 12. %H is a letter counted from a for hour 0, so 13 gives n.
    // Seconds are cut, not rounded: 9.75 prints as 09.
    Expansion e = expand("/data/%r/%Y/%n/%r%ha%H_%W%D.obs", t, "ABCD");
    EXPECT_EQ(e.stat, 1);
    EXPECT_EQ(e.path, "/data/ABCD/2024/065/ABCD12n_23042.obs");

    struct Case {
        const char* path;
        const char* want;
    } cases[] = {
        {"%ha %hb %hc %h", "12 12 12 13"},
        {"%Y %y %m %d", "2024 24 03 05"},
        {"%M %S %t", "47 09 45"},
        {"%n %W %D %H", "065 2304 2 n"},
        {"%hx", "13x"},
        {"%%Y", "%2024"},
    };
    for (const Case& c : cases) EXPECT_EQ(expand(c.path, t).path, c.want) << c.path;
    EXPECT_EQ(expand("%ha%hb%hc", cal(2024, 1, 1, 23)).path, "211812");
    EXPECT_EQ(expand("%H%ha%t", cal(2024, 1, 1, 0, 14)).path, "a0000");
}

// The code is 1 when something was replaced, 0 when nothing was, and -1 on failure. A zero time
// fails only if a time keyword is present, and the output then still holds the names already
// filled in.
TEST_F(Paths, ResultCodes) {
    gnss_time_t t = cal(2024, 3, 5, 13, 47, 9);
    gnss_time_t zero{0, 0.0};
    struct Case {
        const char* path;
        gnss_time_t time;
        const char* rov;
        const char* base;
        int stat;
        const char* out;
    } cases[] = {
        {"plain/rtk.trace", t, "ROV", "BAS", 0, "plain/rtk.trace"},
        {"base_%b.log", t, "ROV", "", 0, "base_%b.log"},  // no base name: kept
        {"base_%b.log", t, "ROV", "BAS", 1, "base_BAS.log"},
        {"%r_%Y.log", zero, "ROV", "", -1, "ROV_%Y.log"},  // zero time, time keyword left
        {"%r_%b.log", zero, "ROV", "BAS", 1, "ROV_BAS.log"},
        {"%x%q.log", t, "", "", 0, "%x%q.log"},  // unknown keywords stay
        {"%r%r", t, "%r", "", 1, "%r%r"},        // a replacement is not scanned again
    };
    for (const Case& c : cases) {
        Expansion e = expand(c.path, c.time, c.rov, c.base);
        EXPECT_EQ(e.stat, c.stat) << c.path;
        EXPECT_EQ(e.path, c.out) << c.path;
    }
}

TEST_F(Paths, TooLongExpansionFails) {
    gnss_time_t t = cal(2024, 3, 5);
    std::string fits(1019, 'x');
    EXPECT_EQ(expand(fits + "%Y", t), (Expansion{1, fits + "2024"}));  // 1023 characters
    // The pattern itself has 1022 characters and would fit; its expansion to 1024 does not. The
    // output is then empty rather than cut short.
    EXPECT_EQ(expand(fits + "x%Y", t).stat, -1);
    EXPECT_EQ(expand(fits + "x%Y", t).path, "");
    EXPECT_EQ(expand(std::string(1024, 'y'), t).stat, -1);
    std::string rover(600, 'r');
    // One rover name of 600 characters fits, but two and a slash make 1201, so the limit applies
    // to the accumulated output.
    EXPECT_EQ(expand("%r/%r", t, rover.c_str()).stat, -1);
}

TEST_F(Paths, TimeSpanLists) {
    PathList list(10);
    gnss_time_t start = cal(2024, 3, 5, 0, 0, 0);
    gnss_time_t end = cal(2024, 3, 5, 2, 30, 0);
    ASSERT_EQ(reppaths("obs_%Y%m%d%h.rtcm", list.pointers.data(), 10, start, end, "", ""), 3);
    EXPECT_EQ(list.at(0), "obs_2024030500.rtcm");
    EXPECT_EQ(list.at(1), "obs_2024030501.rtcm");
    EXPECT_EQ(list.at(2), "obs_2024030502.rtcm");

    // Daily keywords step by a day; repeated expansions are kept once.
    ASSERT_EQ(reppaths("nav_%n_%r.rnx", list.pointers.data(), 10, cal(2024, 3, 5, 12), cal(2024, 3, 7, 1),
                       "S1", ""),
              3);
    // Day 067 is reached although 48 hours after the start at 12:00 lies beyond the end at 01:00,
    // because stepping begins at the start of the day.
    EXPECT_EQ(list.at(2), "nav_067_S1.rnx");
    ASSERT_EQ(reppaths("fixed.rnx", list.pointers.data(), 10, start, cal(2024, 3, 9), "", ""), 1);
    // 15-minute keywords, cut at nmax.
    ASSERT_EQ(reppaths("%h%t.rtcm", list.pointers.data(), 2, cal(2024, 3, 5, 0, 20), end, "", ""), 2);
    // The start 00:20 is rounded down to its quarter hour, so the file that covers the start is
    // included.
    EXPECT_EQ(list.at(0), "0015.rtcm");
    EXPECT_EQ(list.at(1), "0030.rtcm");

    EXPECT_EQ(reppaths("%Y", list.pointers.data(), 10, gnss_time_t{0, 0.0}, end, "", ""), 0);
    EXPECT_EQ(reppaths("%Y", list.pointers.data(), 10, start, gnss_time_t{0, 0.0}, "", ""), 0);
    EXPECT_EQ(reppaths("%Y", list.pointers.data(), 10, end, start, "", ""), 0);
}

TEST_F(Paths, WildcardLists) {
    char name[] = "/tmp/korvane-expathXXXXXX";
    fs::path dir = mkdtemp(name);
    for (const char* file : {"b2.obs", "a1.obs", "a10.obs", "A3.obs", "a1.nav"})
        std::ofstream(dir / file) << "x";
    fs::create_directory(dir / "a4.obs");  // directories never count

    PathList list(10);
    // Matching is case-sensitive, which leaves out A3.obs, and a4.obs is skipped as a directory.
    // a1.obs sorts before a10.obs because '.' precedes '0' in byte order.
    std::string pattern = (dir / "a*.obs").string();
    ASSERT_EQ(expath(pattern.c_str(), list.pointers.data(), 10), 2);
    EXPECT_EQ(list.at(0), (dir / "a1.obs").string());
    EXPECT_EQ(list.at(1), (dir / "a10.obs").string());

    pattern = (dir / "*.obs").string();
    // Four files match and the limit of 3 drops b2.obs, the last in order. The kept names are the
    // first of the sorted matches, not the first the directory happens to return.
    ASSERT_EQ(expath(pattern.c_str(), list.pointers.data(), 3), 3);  // byte order: capitals first
    EXPECT_EQ(list.at(0), (dir / "A3.obs").string());
    EXPECT_EQ(list.at(2), (dir / "a10.obs").string());

    pattern = (dir / "?1.*").string();
    ASSERT_EQ(expath(pattern.c_str(), list.pointers.data(), 10), 2);
    EXPECT_EQ(list.at(0), (dir / "a1.nav").string());

    // Nothing matches (or only a directory does): the list is the path itself.
    for (std::string none : {(dir / "z*.obs").string(), (dir / "a4.*").string()}) {
        ASSERT_EQ(expath(none.c_str(), list.pointers.data(), 10), 1);
        EXPECT_EQ(list.at(0), none);
    }
    // With no room in the list the result is 0, although the pattern matches two files.
    EXPECT_EQ(expath(pattern.c_str(), list.pointers.data(), 0), 0);
    fs::remove_all(dir);
}

// Trimming works in place on both ends and removes spaces alone: inner spaces and a leading tab
// stay.
TEST_F(Paths, TrimSpaces) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"  abc  ", "abc"}, {"a b", "a b"}, {"   ", ""}, {"", ""}, {"\tx ", "\tx"}, {"x", "x"}};
    for (const Case& c : cases) {
        char text[16];
        std::snprintf(text, sizeof text, "%s", c.in);
        trim_spaces(text);
        EXPECT_STREQ(text, c.out) << "\"" << c.in << "\"";
    }
}

// The result is 1 only when a directory was made. A name without a separator, an existing
// directory and a missing grandparent all give 0. Both slash and backslash end the directory part.
TEST_F(Paths, CreateDirOfAFilePath) {
    char name[] = "/tmp/korvane-createdirXXXXXX";
    fs::path dir = mkdtemp(name);
    EXPECT_EQ(createdir("no_directory.log"), 0);
    std::string file = (dir / "out" / "sol.pos").string();
    EXPECT_EQ(createdir(file.c_str()), 1);
    EXPECT_TRUE(fs::is_directory(dir / "out"));
    EXPECT_EQ(createdir(file.c_str()), 0);  // exists already
    std::string windows = (dir / "win").string() + "\\sol.pos";
    EXPECT_EQ(createdir(windows.c_str()), 1);
    EXPECT_TRUE(fs::is_directory(dir / "win"));
    std::string deep = (dir / "x" / "y" / "sol.pos").string();
    EXPECT_EQ(createdir(deep.c_str()), 0);  // one level only
    fs::remove_all(dir);
}

TEST_F(Paths, EngineOutputFilesAreOwnerOnly) {
    const fs::path dir = fs::temp_directory_path() / ("korvane-private-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // With this mask a plainly created file would come out as 0644, so the 0600 checked below has
    // to come from the writers and not from a strict mask in the caller's environment.
    const mode_t saved = ::umask(022);
    auto nav = std::make_unique<nav_data_t>();
    struct Writer {
        const char* name;
        std::function<void(const std::string&)> write;
        const char* beside = nullptr;  // a second file the writer makes
    };
    const Writer writers[] = {
        {"trace",
         [](const std::string& p) {
             trace_open(p.c_str());
             trace_close();
         }},
        {"solution stream",
         [](const std::string& p) {
             char msg[1024] = "";
             // The ::T option makes the stream write a time-tag file next to its output, the .tag
             // file checked through beside.
             closefile(openfile((p + "::T").c_str(), 2, msg));
         },
         ".tag"},
        {"solution status",
         [](const std::string& p) {
             ASSERT_EQ(rtkopenstat(p.c_str(), 1), 1);
             rtkclosestat();
         }},
        {"correction dump", [](const std::string& p) { std::fclose(open_corr_dump(p.c_str())); }},
        {"navigation file", [&](const std::string& p) { ASSERT_EQ(savenav(p.c_str(), nav.get()), 1); }},
    };
    auto mode = [](const fs::path& p) {
        // Zeroed so that a failed stat yields mode 0, which cannot pass for 0600. The mask strips
        // the file type and keeps the permission bits.
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    for (const auto& w : writers) {
        std::string stem = w.name;
        std::replace(stem.begin(), stem.end(), ' ', '_');
        const fs::path fresh = dir / (stem + ".new");
        w.write(fresh.string());
        EXPECT_EQ(mode(fresh), 0600u) << w.name;
        if (w.beside) {
            EXPECT_EQ(mode(fresh.string() + w.beside), 0600u) << w.name;
        }

        // An earlier run's file that others could read is tightened as it is rewritten.
        const fs::path old = dir / (stem + ".old");
        std::ofstream(old) << "earlier run\n";
        ::chmod(old.c_str(), 0644);
        if (w.beside) {
            std::ofstream(old.string() + w.beside) << "earlier run\n";
            ::chmod((old.string() + w.beside).c_str(), 0644);
        }
        w.write(old.string());
        EXPECT_EQ(mode(old), 0600u) << w.name;
        if (w.beside) {
            EXPECT_EQ(mode(old.string() + w.beside), 0600u) << w.name;
        }
        std::ifstream in(old);
        std::string first;
        std::getline(in, first);
        EXPECT_NE(first, "earlier run") << w.name;  // truncated, not appended to
    }
    // A device named as the output is written, never re-permissioned.
    const mode_t null = mode("/dev/null");
    FILE* fp = create_private_file("/dev/null", "w");
    ASSERT_NE(fp, nullptr);
    std::fclose(fp);
    EXPECT_EQ(mode("/dev/null"), null);
    ::umask(saved);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace korvane::clas
