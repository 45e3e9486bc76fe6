#include "clas/streams/external_program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "clas/base/paths.h"
#include "clas/streams/stream_test_fixture.h"

namespace korvane::clas {
namespace {

using namespace stream_test;

// Writes test archives with Python's tarfile, which writes whatever member it is given.
constexpr const char* kMakeTar = R"(
import io, sys, tarfile
kind, path = sys.argv[1], sys.argv[2]
formats = {'gnu_long': tarfile.GNU_FORMAT, 'pax_long': tarfile.PAX_FORMAT, 'pax_dotdot': tarfile.PAX_FORMAT}
def add(t, name, data=b'x', kind=tarfile.REGTYPE, link=''):
    info = tarfile.TarInfo(name)
    info.type, info.linkname = kind, link
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    t.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
with tarfile.open(path, 'w', format=formats.get(kind, tarfile.USTAR_FORMAT)) as t:
    if kind == 'ok':
        add(t, 'set/', kind=tarfile.DIRTYPE)
        add(t, 'set/a.txt', b'alpha')
    elif kind == 'dotdot':
        add(t, 'ok.txt')
        add(t, 'sub/../../x', b'evil')
    elif kind == 'absolute':
        add(t, sys.argv[3], b'evil')
    elif kind == 'symlink':
        add(t, 'link', kind=tarfile.SYMTYPE, link='/etc/passwd')
    elif kind == 'hardlink':
        add(t, 'ok.txt')
        add(t, 'h', kind=tarfile.LNKTYPE, link='ok.txt')
    elif kind == 'device':
        add(t, 'dev', kind=tarfile.CHRTYPE)
    elif kind in ('gnu_long', 'pax_long'):
        add(t, 'd/' + 'n' * 150 + '.txt', b'long')
    elif kind == 'pax_dotdot':
        add(t, '../' + 'n' * 150, b'evil')
)";

class ExternalPrograms : public StreamFixture {
  protected:
    void make_tar(const std::string& kind, const fs::path& path, const std::string& extra = "") {
        ProgramRun run{{"/usr/bin/python3", "-c", kMakeTar, kind, path.string()}, "", "", "", "", {}, false};
        if (!extra.empty()) run.argv.push_back(extra);
        ASSERT_EQ(run_program(run), 0) << kind;
    }
    void gzip(const fs::path& path) {
        ASSERT_EQ(run_program({{"gzip", "-f", path.string()}, "", "", "", "", {}, false}), 0);
    }
    // A folder of stub tools, made the whole search list (with /bin for the shell they use).
    fs::path stub(const std::string& name, const std::string& script) {
        fs::path bin = dir_ / "bin";
        fs::create_directories(bin);
        fs::path tool = bin / name;
        std::ofstream(tool) << "#!/bin/sh\n" << script << "\n";
        fs::permissions(tool, fs::perms::owner_all);
        auto& dirs = engine_state().programs.dirs;
        std::snprintf(dirs[0], sizeof dirs[0], "%s", bin.c_str());
        std::snprintf(dirs[1], sizeof dirs[1], "/usr/bin");
        std::snprintf(dirs[2], sizeof dirs[2], "/bin");
        return tool;
    }
    // Files in dir_ other than the ones named.
    std::vector<std::string> entries() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(ExternalPrograms, CredentialsAreRedacted) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"user:secret@caster:2101/MNT:str", "[redacted]@caster:2101/MNT:str"},
        {"ftp://u:p@w@host/file.gz", "ftp://[redacted]@host/file.gz"},
        {"wget -O /tmp/a@b.gz http://me:pw@h/x", "wget -O /tmp/a@b.gz http://[redacted]@h/x"},
        {"onlyuser@host/f", "[redacted]@host/f"},
        {"host:2101/MNT", "host:2101/MNT"},
        {"/data/x@y.log::T", "/data/x@y.log::T"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_credentials(c.in), c.out) << c.in;
    char small[12];
    redact_credentials("a:b@h/x", small, sizeof small);
    EXPECT_STREQ(small, "[redacted]@");
}

TEST_F(ExternalPrograms, CommandsRunWithoutAShell) {
    fs::path marker = dir_ / "marker";
    struct Case {
        std::string cmd;
        int result;
    } cases[] = {
        {"true", 0},
        {"false", 1},
        {"sh -c \"exit 3\"", 3},
        {"no-such-tool-here", -1},
        {"./true", -1},  // never from the working directory
        {"", -1},
        {"sh -c \"unterminated", -1},
        // Shell syntax in a word is only text: no command after ";" runs.
        {"echo hi; touch " + marker.string(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(execcmd(c.cmd.c_str()), c.result) << c.cmd;
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ExternalPrograms, HangingToolIsKilledWithItsChildren) {
    fs::path pidfile = dir_ / "pid";
    stub("hang", "sleep 30 &\necho $! > " + pidfile.string() + "\nwait");
    engine_state().programs.time_limit_ms = 300;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(execcmd("hang"), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    pid_t grandchild = std::stoi(readFile(pidfile));
    bool gone = false;
    for (int i = 0; i < 200 && !gone; i++) {
        gone = kill(grandchild, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) kill(grandchild, SIGKILL);
    EXPECT_TRUE(gone);
}

TEST_F(ExternalPrograms, GzipAndTarIntoAPrivateFolder) {
    fs::path text = dir_ / "data.txt";
    std::ofstream(text) << "hello";
    gzip(text);
    make_tar("ok", dir_ / "set.tar");
    gzip(dir_ / "set.tar");
    std::ofstream(dir_ / "plain.obs") << "obs";
    auto before = entries();

    char out[kPathSize];
    EXPECT_EQ(uncompress((dir_ / "plain.obs").c_str(), out), 0);
    EXPECT_STREQ(out, "");

    ASSERT_EQ(uncompress((dir_ / "data.txt.gz").c_str(), out), 1);
    fs::path got(out);
    EXPECT_EQ(got.filename(), "data.txt");
    EXPECT_TRUE(got.parent_path().filename().string().starts_with(".uncompress-"));
    EXPECT_EQ(got.parent_path().parent_path(), dir_);
    EXPECT_EQ(readFile(got), "hello");
    EXPECT_EQ(fs::status(got.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    uncompress_remove(out);
    EXPECT_FALSE(fs::exists(got.parent_path()));

    ASSERT_EQ(uncompress((dir_ / "set.tar.gz").c_str(), out), 1);
    got = out;
    EXPECT_EQ(got.filename(), "set");
    EXPECT_EQ(readFile(got / "a.txt"), "alpha");
    EXPECT_FALSE(fs::exists(got.parent_path() / "set.tar"));  // the intermediate is gone
    uncompress_remove(out);
    EXPECT_EQ(entries(), before);  // nothing was written beside the inputs
}

TEST_F(ExternalPrograms, UnsafeArchivesWriteNothing) {
    fs::path outside = dir_.parent_path() / (dir_.filename().string() + "-abs");
    struct Case {
        std::string kind;
        bool safe;
    } cases[] = {{"ok", true},        {"gnu_long", true},  {"pax_long", true},
                 {"dotdot", false},   {"absolute", false}, {"symlink", false},
                 {"hardlink", false}, {"device", false},   {"pax_dotdot", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        fs::path tar = dir_ / (c.kind + ".tar");
        make_tar(c.kind, tar, outside.string());
        EXPECT_EQ(tar_members_safe(tar.c_str()), c.safe);
        auto before = entries();
        char out[kPathSize];
        int stat = uncompress(tar.c_str(), out);
        EXPECT_EQ(stat, c.safe ? 1 : -1);
        if (stat == 1) uncompress_remove(out);
        EXPECT_EQ(entries(), before);
        EXPECT_FALSE(fs::exists(dir_ / "x"));
        EXPECT_FALSE(fs::exists(outside));
    }
    // A file that is no tar at all.
    std::ofstream(dir_ / "junk.tar") << std::string(700, 'j');
    EXPECT_FALSE(tar_members_safe((dir_ / "junk.tar").c_str()));
}

TEST_F(ExternalPrograms, FailingOrHangingToolsLeaveNoPartialOutput) {
    // A gzip file cut short: gzip reports the damage after writing part of the output.
    std::ofstream(dir_ / "bad") << std::string(100000, 'b');
    gzip(dir_ / "bad");
    fs::resize_file(dir_ / "bad.gz", fs::file_size(dir_ / "bad.gz") - 12);
    auto before = entries();
    char out[kPathSize];
    EXPECT_EQ(uncompress((dir_ / "bad.gz").c_str(), out), -1);
    EXPECT_EQ(entries(), before);

    // A gzip that writes part of its output and then hangs.
    stub("gzip", "echo partial\nsleep 30");
    engine_state().programs.time_limit_ms = 300;
    std::ofstream(dir_ / "slow.gz") << "x";
    before = entries();
    EXPECT_EQ(uncompress((dir_ / "slow.gz").c_str(), out), -1);
    EXPECT_EQ(entries(), before);
}

TEST_F(ExternalPrograms, CompactRinexThroughTheConverter) {
    stub("crx2rnx", "echo converted\ncat");
    std::ofstream(dir_ / "site0010.14d") << "crinex";
    std::ofstream(dir_ / "SITE0010.14D") << "CRINEX";
    std::ofstream(dir_ / "zip0010.14d") << "zipped";
    gzip(dir_ / "zip0010.14d");
    struct Case {
        const char* in;
        const char* name;
        const char* content;
    } cases[] = {
        {"site0010.14d", "site0010.14o", "converted\ncrinex"},
        {"SITE0010.14D", "SITE0010.14O", "converted\nCRINEX"},
        {"zip0010.14d.gz", "zip0010.14o", "converted\nzipped"},
    };
    for (const auto& c : cases) {
        char out[kPathSize];
        ASSERT_EQ(uncompress((dir_ / c.in).c_str(), out), 1) << c.in;
        EXPECT_EQ(fs::path(out).filename(), c.name);
        EXPECT_EQ(readFile(out), c.content);
        // Only the converted file is left in the private folder.
        int count = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(out).parent_path())) count++;
        EXPECT_EQ(count, 1);
        uncompress_remove(out);
    }
    stub("crx2rnx", "echo half\nexit 2");
    auto before = entries();
    char out[kPathSize];
    EXPECT_EQ(uncompress((dir_ / "site0010.14d").c_str(), out), -1);
    EXPECT_EQ(entries(), before);
}

}  // namespace
}  // namespace korvane::clas
