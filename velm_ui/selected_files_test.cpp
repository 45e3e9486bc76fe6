/*
 * Checks the life of a picked file against a real file system: pick, take the authorisation, copy,
 * and the refusals at each stage. The fixture gives a test its own directory tree, with the
 * operator's files under one branch and the private copies under another, so either side can be
 * inspected alone. A fake dialog stands in for the shell's and answers with a path chosen by the
 * test. Tampering happens between pick and copy, and the exact error text then shows which check
 * refused the file.
 */
#include "velm_ui/selected_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/base/format.h"
#include "tests/support/test_files.h"

namespace korvane::velm_ui {
namespace {

namespace fs = std::filesystem;

class SelectedFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // string, and tmpl holds the real directory name afterwards.
        std::string tmpl = (fs::temp_directory_path() / "selected-files-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        fs::create_directory(root_ / "picked");
        fs::create_directory(root_ / "tmp");
        files_ = std::make_unique<SelectedFiles>((root_ / "tmp").string());
    }
    void TearDown() override {
        // The destructor cleans up its private directory under root_, so it has to run before the
        // whole tree is removed.
        files_.reset();
        fs::remove_all(root_);
    }

    std::string write(const std::string& name, const std::string& content) {
        fs::path p = root_ / "picked" / name;
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the path is returned. Writing an existing name truncates it.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }

    // A dialog that answers with `path` and remembers what it was asked.
    OpenFileFunc picker(std::string path) {
        // The path is held by value, but asked_ is reached through this, so the returned function
        // must not outlive the fixture. A later call overwrites what an earlier one recorded.
        return [this, path](const OpenFileDialog& d) -> base::Result<std::string> {
            asked_ = d;
            return path;
        };
    }

    std::vector<std::string> privateFiles() const {
        std::vector<std::string> out;
        std::string dir = files_->tempDir();
        // tempDir() is empty until the first copy, and directory_iterator would throw on an empty
        // path. An empty result therefore means either no private directory or one without files.
        if (dir.empty()) return out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().string());
        return out;
    }

    fs::path root_;
    std::unique_ptr<SelectedFiles> files_;
    OpenFileDialog asked_;
};

using testsupport::readFile;

TEST_F(SelectedFilesTest, PickedCommandFileIsCopiedPrivatelyOnce) {
    const std::string content = "# msg\n!HEX F1 D9 06 01 03 00 F0 00 00 FA 0F\n";
    std::string picked = write("Plan.CMD", content);

    auto path = files_->SelectCommandFile(picker(picked));
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, picked);
    EXPECT_EQ(asked_.title, "Select Commands File");
    ASSERT_EQ(asked_.filters.size(), 1u);
    EXPECT_EQ(asked_.filters[0].displayName, "Command files (*.cmd, *.txt)");
    EXPECT_EQ(asked_.filters[0].patterns, (std::vector<std::string>{"*.cmd", "*.txt"}));

    auto auth = files_->takeCommandAuthorization();
    ASSERT_TRUE(auth);
    EXPECT_FALSE(files_->takeCommandAuthorization()) << "one pick serves one send";

    auto copy = files_->copyAuthorizedCommandFile(*auth);
    ASSERT_TRUE(copy) << copy.error().message();
    const fs::path dir = files_->tempDir();
    EXPECT_EQ(fs::path(*copy).parent_path(), dir);
    EXPECT_TRUE(dir.filename().string().starts_with("korvane-velm-"));
    EXPECT_EQ(dir.parent_path(), root_ / "tmp");
    const std::string name = fs::path(*copy).filename().string();
    EXPECT_TRUE(name.starts_with("commands-")) << name;
    // The pick was "Plan.CMD", so this also pins that the copy's extension is in lower case.
    EXPECT_TRUE(name.ends_with(".cmd")) << name;
    EXPECT_EQ(readFile(*copy), content);

    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask 07777 drops the file type bits but keeps setuid, setgid and sticky, so a stray
    // special bit fails the test as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(copy->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    files_->cleanupTempDir();
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::exists(picked)) << "the operator's file is never touched";
}

TEST_F(SelectedFilesTest, CancelledOrFailedDialogKeepsThePreviousAuthorization) {
    std::string picked = write("a.txt", "x");
    ASSERT_TRUE(files_->SelectCommandFile(picker(picked)));

    auto cancelled = files_->SelectCommandFile(picker(""));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, "");
    auto failed = files_->SelectCommandFile(
        [](const OpenFileDialog&) -> base::Result<std::string> { return base::failf("dialog is gone"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "dialog is gone");

    // Neither the cancelled nor the failed dialog may have replaced the first pick, so its path
    // must still be here.
    auto auth = files_->takeCommandAuthorization();
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->path, picked);
}

TEST_F(SelectedFilesTest, OnlyRegularFilesWithTheRightExtensionArePicked) {
    std::string target = write("real.cmd", "x");
    fs::create_symlink(target, root_ / "picked" / "link.cmd");
    fs::create_directory(root_ / "picked" / "folder.cmd");
    std::string wrongExt = write("image.bin", "x");

    // Each path breaks one rule: a link whose target would be accepted, a directory with a valid
    // extension, a regular file with the wrong extension, and a name that does not exist. They
    // share one message, so the trace names the path that failed.
    for (std::string p :
         {(root_ / "picked" / "link.cmd").string(), (root_ / "picked" / "folder.cmd").string(), wrongExt,
          (root_ / "picked" / "missing.cmd").string()}) {
        SCOPED_TRACE(p);
        auto r = files_->SelectCommandFile(picker(p));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "selected command file must be a regular .cmd or .txt file");
    }
    // The target is a regular file that a command pick would accept, so only its extension can be
    // the reason for this refusal.
    auto fw = files_->SelectFirmwareFile(picker(target));
    ASSERT_FALSE(fw);
    EXPECT_EQ(fw.error().message(), "selected firmware file must be a regular .cyfm or .bin file");
    EXPECT_FALSE(files_->takeCommandAuthorization());
    EXPECT_FALSE(files_->takeFirmwareAuthorization());
}

TEST_F(SelectedFilesTest, RelativePickIsMadeAbsolute) {
    std::string picked = write("rel.txt", "x");
    fs::path old = fs::current_path();
    fs::current_path(root_);
    auto r = files_->SelectCommandFile(picker("picked/../picked/rel.txt"));
    // The working directory belongs to the whole process. It is restored before the assertion,
    // since a failed ASSERT returns at once and would leave later tests in a directory that
    // TearDown removes.
    fs::current_path(old);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, picked);
}

TEST_F(SelectedFilesTest, AppendedByteIsRefusedAndLeavesNoCopy) {
    std::string picked = write("grow.cmd", "!HEX 00\n");
    ASSERT_TRUE(files_->SelectCommandFile(picker(picked)));
    // The file grows from 8 to 9 bytes on the same inode, so size alone gives it away. The message
    // lacks the word "content", unlike the one for a digest mismatch.
    std::ofstream(picked, std::ios::app) << "x";

    auto auth = files_->takeCommandAuthorization();
    ASSERT_TRUE(auth);
    auto copy = files_->copyAuthorizedCommandFile(*auth);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().message(), "command file changed after it was selected");
    EXPECT_TRUE(privateFiles().empty());
}

TEST_F(SelectedFilesTest, SameSizeChangeIsCaughtByTheDigestAndTheCopyIsRemoved) {
    std::string picked = write("same.txt", "!HEX 01\n");
    struct stat before {};
    ASSERT_EQ(::stat(picked.c_str(), &before), 0);
    ASSERT_TRUE(files_->SelectCommandFile(picker(picked)));

    // Same inode, same size, and the modification time put back: only the content tells.
    {
        // Opened without O_TRUNC and overwritten with exactly 8 bytes at offset 0, so inode and
        // size stay as they were.
        int fd = ::open(picked.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "!HEX 02\n", 8, 0), 8);
        ::close(fd);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        // Restores the time to the nanosecond, because FileInfo compares mtimeNs. It holds no
        // change time, which this call cannot put back.
        ASSERT_EQ(::utimensat(AT_FDCWD, picked.c_str(), times, 0), 0);
    }
    auto auth = files_->takeCommandAuthorization();
    ASSERT_TRUE(auth);
    auto copy = files_->copyAuthorizedCommandFile(*auth);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().message(), "command file content changed after it was selected");
    EXPECT_TRUE(privateFiles().empty());
}

TEST_F(SelectedFilesTest, FirmwareWithUpperCaseExtensionAndLargeImage) {
    // Larger than one read buffer, so the digest runs over several pieces.
    std::string image(3 * 1024 * 1024 + 17, '\0');
    // Since 131 is odd, i * 131 alone would repeat every 256 bytes. The shifted term adds one more
    // every 512 bytes, so byte 0 is 0 and byte 512 is 1.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 131 + (i >> 9));
    std::string picked = write("ORLO_V2.BIN", image);

    auto path = files_->SelectFirmwareFile(picker(picked));
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(asked_.title, "Select Firmware File");
    ASSERT_EQ(asked_.filters.size(), 3u);
    EXPECT_EQ(asked_.filters[1].displayName, "CYFM files (*.cyfm)");
    EXPECT_EQ(asked_.filters[2].patterns, std::vector<std::string>{"*.bin"});

    auto auth = files_->takeFirmwareAuthorization();
    ASSERT_TRUE(auth);
    // sha256sum is an independent oracle for the digest.
    std::string cmd = "sha256sum '" + picked + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    // One byte more than the 64 hex digits that sha256sum prints first; the zero left at the end
    // terminates the string.
    char hex[65] = {};
    ASSERT_EQ(std::fread(hex, 1, 64, p), 64u);
    ::pclose(p);
    EXPECT_EQ(base::hexLower(auth->digest), std::string(hex));

    auto copy = files_->copyAuthorizedFirmwareFile(*auth);
    ASSERT_TRUE(copy) << copy.error().message();
    const std::string name = fs::path(*copy).filename().string();
    EXPECT_TRUE(name.starts_with("firmware-")) << name;
    EXPECT_TRUE(name.ends_with(".bin")) << name;
    EXPECT_EQ(readFile(*copy), image);
}

TEST_F(SelectedFilesTest, FirmwareCopyRefusals) {
    std::string picked = write("fw.cyfm", "image");
    ASSERT_TRUE(files_->SelectFirmwareFile(picker(picked)));
    auto auth = files_->takeFirmwareAuthorization();
    ASSERT_TRUE(auth);

    // The variants each spoil one field of a good authorisation. Here the path names a real file
    // that is also not the picked one, yet the extension message is expected, so that check must
    // come before the identity check.
    Authorization wrongExt = *auth;
    wrongExt.path = write("fw.img", "image");
    EXPECT_EQ(files_->copyAuthorizedFirmwareFile(wrongExt).error().message(),
              "firmware file must use .cyfm or .bin");

    Authorization noDigest = *auth;
    noDigest.digestSet = false;
    EXPECT_EQ(files_->copyAuthorizedFirmwareFile(noDigest).error().message(),
              "firmware file content authorization is unavailable");

    Authorization noInfo = *auth;
    noInfo.info.reset();
    EXPECT_EQ(files_->copyAuthorizedFirmwareFile(noInfo).error().message(),
              "firmware file authorization is unavailable");

    // Replaced by another file of the same name and content: a different identity.
    fs::rename(write("fw2.cyfm", "image"), picked);
    // Both files existed at once, so their inodes differ, while name, size (5 bytes) and digest
    // still match. Identity has to be compared, as the digest would let this one through.
    EXPECT_EQ(files_->copyAuthorizedFirmwareFile(*auth).error().message(),
              "firmware file changed after it was selected");
    // Covers all four refusals above: none may leave a copy behind.
    EXPECT_TRUE(privateFiles().empty());
}

TEST_F(SelectedFilesTest, ClearSelectedFilesForgetsBoth) {
    // Both picks are asserted first, so the empty results below can only come from the clearing.
    ASSERT_TRUE(files_->SelectCommandFile(picker(write("c.cmd", "x"))));
    ASSERT_TRUE(files_->SelectFirmwareFile(picker(write("f.bin", "y"))));
    files_->clearSelectedFiles();
    EXPECT_FALSE(files_->takeCommandAuthorization());
    EXPECT_FALSE(files_->takeFirmwareAuthorization());
}

}  // namespace
}  // namespace korvane::velm_ui
