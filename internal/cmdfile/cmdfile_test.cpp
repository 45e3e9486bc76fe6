/*
 * Checks the loader through real files: each case writes its text into a fresh temporary
 * directory, loads it back, and compares either the frames or the exact error message. The
 * accepted spellings and the failures are tables of cases; the line limit and a missing file have
 * tests of their own. The fixture makes the directory before each test and removes it with its
 * contents afterwards.
 */
#include "internal/cmdfile/cmdfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace korvane::cmdfile {
namespace {

class CmdFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // made.
        char tmpl[] = "/tmp/cmdfile_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Each call takes a new number, so one test can hold several files. Binary mode keeps CRLF as
    // given, and the temporary stream is closed at the end of its statement, before the path is
    // handed out for loading.
    std::string write(const std::string& text) {
        const std::string path = dir_ / ("f" + std::to_string(++count_) + ".cmd");
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::filesystem::path dir_;
    int count_ = 0;
};

const Frame kSave{0xF1, 0xD9, 0x06, 0x09, 0x08, 0x00, 0x00, 0x00,
                  0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x1E, 0x17};
const Frame kPollRate{0xF1, 0xD9, 0x06, 0x44, 0x00, 0x00, 0x4A, 0xE4};

TEST_F(CmdFileTest, ReadsCommandLines) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Frame> want;
    } cases[] = {
        {"lower-case prefix", "!hex f1 d9 06 09 08 00 00 00 00 00 07 00 00 00 1e 17\n", {kSave}},
        {"underscores, no prefix", "F1D9_0644_0000_4AE4\n", {kPollRate}},
        {"prefix without blank", "!HEXF1D9064400004AE4", {kPollRate}},
        {"mixed-case prefix, tabs", "\t!Hex\tF1 D9\t06 44 00 00 4A E4  \n", {kPollRate}},
        {"comments and order",
         "# generated\n; note\n   ; indented comment\n// slashes\n\n!HEX F1 D9 06 44 00 00 4A E4\n"
         "F1D906090800000000000700 00001E17\n",
         {kPollRate, kSave}},
        {"CRLF line ends",
         "# c\r\n!HEX F1 D9 06 44 00 00 4A E4\r\n\r\nF1D9064400004AE4\r\n",
         {kPollRate, kPollRate}},
        {"underscores only are passed over", "____\n!HEX __\nF1D9064400004AE4\n", {kPollRate}},
        // Frames are not checked: a wrong checksum is sent as written.
        {"wrong checksum kept",
         "F1 D9 06 44 00 00 4A E5\n",
         {Frame{0xF1, 0xD9, 0x06, 0x44, 0x00, 0x00, 0x4A, 0xE5}}},
        {"any bytes", "00\n", {Frame{0x00}}},
    };
    // ASSERT_TRUE guards the dereference below it, so a failed load ends the test; a mere
    // difference in frames lets the remaining cases run.
    for (const auto& c : cases) {
        auto frames = Load(write(c.text));
        ASSERT_TRUE(frames) << c.name << ": " << frames.error().message();
        EXPECT_EQ(*frames, c.want) << c.name;
    }
}

TEST_F(CmdFileTest, Errors) {
    // The texts are built to reach one particular check. "F1 D9 0x44" has eight characters once
    // the blanks are gone, so it passes the length check and fails at "x", while "F1 D9 0" has
    // five and fails earlier. The literal with \x01 is in two pieces because the escape would
    // otherwise take the following "0" as another hex digit; that byte is not printable, so its
    // message shows no character.
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"", "command file contains no commands"},
        {"# only\n\n; comments\n// here\n", "command file contains no commands"},
        {"____\n", "command file contains no commands"},
        {"# a\n# b\n!HEX\n", "line 3: !HEX command contains no data"},
        {"!hex   \n", "line 1: !HEX command contains no data"},
        {"F1 D9 0\n", "line 1: hex string has odd length"},
        {"# a\n\nF1 D9 ZZ\n", "line 3: invalid hex data: encoding/hex: invalid byte: U+005A 'Z'"},
        {"F1 D9 0x44\n", "line 1: invalid hex data: encoding/hex: invalid byte: U+0078 'x'"},
        {"F1\x01"
         "0\n",
         "line 1: invalid hex data: encoding/hex: invalid byte: U+0001"},
        // A good first line is not loaded when a later line is bad.
        {"F1D9064400004AE4\nF1 D9 G1\n", "line 2: invalid hex data: encoding/hex: invalid byte: U+0047 'G'"},
    };
    for (const auto& c : cases) {
        auto frames = Load(write(c.text));
        ASSERT_FALSE(frames) << c.text;
        EXPECT_EQ(frames.error().message(), c.want) << c.text;
    }
}

TEST_F(CmdFileTest, LineLimitIs64KiBWithLineEnd) {
    // 65,534 digits and a two-byte end make exactly 65,536 bytes, and decode to 65,534 / 2 =
    // 32,767 bytes.
    const std::string hex(65534, 'A');
    auto atLimit = Load(write(hex + " \n"));  // 65,536 bytes with the line feed
    ASSERT_TRUE(atLimit) << atLimit.error().message();
    ASSERT_EQ(atLimit->size(), 1u);
    EXPECT_EQ((*atLimit)[0].size(), 32767u);

    // The carriage return counts towards the limit just as the blank did above.
    auto crlf = Load(write(hex + "\r\n"));
    ASSERT_TRUE(crlf) << crlf.error().message();

    // The short first line shows that a good line does not save the load when a later one is too
    // long.
    auto over = Load(write("# first\n" + hex + "AA\n"));  // 65,537 bytes
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "scan command file: bufio.Scanner: token too long");
}

TEST_F(CmdFileTest, MissingFile) {
    const std::string path = (dir_ / "missing.cmd").string();
    auto frames = Load(path);
    ASSERT_FALSE(frames);
    EXPECT_EQ(frames.error().message(), "open command file: open " + path + ": No such file or directory");
    // The error number must survive the wrapping, so that callers can tell a missing file without
    // reading the message.
    EXPECT_EQ(base::errnoOf(frames.error()), ENOENT);
}

}  // namespace
}  // namespace korvane::cmdfile
