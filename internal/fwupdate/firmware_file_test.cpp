/*
 * Checks the conversion through the public functions, with containers built in memory. gzipMember,
 * container and cat assemble the bytes, and the fixture writes them under "in" while conversions
 * are told to use "tmp". Keeping the two apart lets a test count what a conversion left behind and
 * see that nothing landed beside the input. Console output is collected in a string, so a refused
 * file can also be shown to print nothing.
 */
#include "internal/fwupdate/firmware_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/test_files.h"

namespace korvane::fwupdate {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// One gzip member holding `plain`.
Bytes gzipMember(const Bytes& plain) {
    z_stream zs{};
    // The 16 added to the window bits selects the gzip wrapper, matching what the reader expects.
    EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // With an output buffer of at least deflateBound bytes, one deflate call with Z_FINISH
    // completes the member, so no loop is needed.
    Bytes out(deflateBound(&zs, plain.size()) + 64);
    zs.next_in = const_cast<Bytef*>(plain.data());
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// A container: magic, header length, header bytes, then the data area.
Bytes container(const Bytes& header, const Bytes& data) {
    // The length is stored high byte first: 3 header bytes give 00 03. It has 16 bits, so a header
    // over 65535 bytes would be recorded with the wrong length.
    Bytes c = {0x0A, 0x11, static_cast<std::uint8_t>(header.size() >> 8),
               static_cast<std::uint8_t>(header.size())};
    c.insert(c.end(), header.begin(), header.end());
    c.insert(c.end(), data.begin(), data.end());
    return c;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

using testsupport::readBytes;

// Gives a test its own directory tree and conversion options pointing into it. The tree is removed
// in TearDown, so conversion results local to a test body are already destroyed by then.
class FirmwareFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "fwupdate-file-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        // Read after mkdtemp, which has put the real name into tmpl.
        dir_ = tmpl;
        fs::create_directories(dir_ / "in");
        fs::create_directories(dir_ / "tmp");
        options_.tempRoot = (dir_ / "tmp").string();
        options_.console = [this](std::string_view s) { console_ += s; };
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The stream is a temporary and is closed at the end of the statement, so the file is complete
    // when its path is returned. Writing the same name again replaces the content.
    std::string write(const std::string& name, const Bytes& content) {
        auto p = dir_ / "in" / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(content.size()));
        return p.string();
    }
    // Counts entries directly under "tmp", where one conversion directory is one entry; 0 means
    // that no conversion left anything.
    std::size_t tempEntries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_ / "tmp"), {}));
    }

    fs::path dir_;
    ConvertOptions options_;
    std::string console_;
};

TEST(FileExtensionTest, LastDotBeforeAnySeparator) {
    // Pairs of path and expected extension. A dot in a directory name does not count, with either
    // kind of separator, and the letter case is returned as found.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"C:\\fw\\image.r2.cyfm", ".cyfm"},
        {"fw/.cyfm", ".cyfm"},
        {"dir.cyfm/image", ""},
        {"dir.cyfm\\image", ""},
        {"image", ""},
        {"a/b.BIN", ".BIN"},
    };
    for (auto [path, want] : cases) EXPECT_EQ(fileExtension(path), want) << path;
}

TEST_F(FirmwareFileTest, OtherPathsComeBackUnopened) {
    // None of these exist: an attempt to open one would fail.
    for (std::string path : {"/nonexistent/fw.bin", "/nonexistent/fw.hex", "/nonexistent/fw",
                             "/nonexistent/dir.cyfm/image", "/nonexistent/x.cyfm.bak"}) {
        // Success for a missing file shows that the choice rests on the name alone. In
        // "x.cyfm.bak" the last extension decides, so it is not a container.
        auto r = MaybeConvertFirmware(path, options_);
        ASSERT_TRUE(r) << path << ": " << r.error().message();
        EXPECT_EQ(r->path(), path);
        EXPECT_FALSE(r->converted());
    }
    EXPECT_EQ(tempEntries(), 0u);
}

TEST_F(FirmwareFileTest, UnpacksIntoAPrivateDirectoryRemovedAfterUse) {
    // The header holds 1F 8B, which must not be taken for the payload; junk precedes the first
    // member; two members make one image; the image starts at the first 55 55.
    const Bytes plain1 = {0x00, 0x55, 0x00, 0x55, 0x55, 0x01};
    const Bytes plain2 = {0x02, 0x03};
    // The two members join to 00 55 00 55 55 01 02 03. The lone 55 at index 1 does not match; the
    // pair at index 3 does, which leaves 55 55 01 02 03, the 5 bytes expected below.
    const Bytes file =
        container({0x1F, 0x8B, 0xAA}, cat({{0x00, 0x1F, 0x00}, gzipMember(plain1), gzipMember(plain2)}));
    // The upper-case extension exercises the case folding, and the extra dot shows that only the
    // last extension is replaced.
    const std::string input = write("image.r2.CYFM", file);

    // Declared outside the block so that the paths can still be checked after the owning object is
    // gone.
    std::string convertedPath, tempDir;
    {
        auto r = MaybeConvertFirmware(input, options_);
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(r->converted());
        convertedPath = r->path();
        EXPECT_EQ(fs::path(convertedPath).filename(), "image.r2.bin");
        tempDir = fs::path(convertedPath).parent_path().string();
        EXPECT_EQ(fs::path(tempDir).parent_path(), dir_ / "tmp");
        struct stat st {};
        ASSERT_EQ(::stat(tempDir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(readBytes(convertedPath), (Bytes{0x55, 0x55, 0x01, 0x02, 0x03}));
        EXPECT_FALSE(fs::exists(dir_ / "in" / "image.r2.bin"));  // never beside the input
        EXPECT_EQ(console_, "CYFM converted: " + input + " -> " + convertedPath + " (" +
                                std::to_string(file.size()) + " -> 5 bytes)\n");

        // Moving must carry the ownership along without deleting the file. At the end of the block
        // moved is destroyed first and removes the directory; r, emptied by the move, has nothing
        // left to remove.
        FirmwareFile moved = std::move(*r);
        EXPECT_EQ(moved.path(), convertedPath);
        EXPECT_TRUE(fs::exists(convertedPath));
    }
    EXPECT_FALSE(fs::exists(tempDir));

    // A file called just ".cyfm" gives ".bin"; each conversion gets a directory of its own.
    auto a = MaybeConvertFirmware(write(".cyfm", container({}, gzipMember({0x55, 0x55}))), options_);
    // Converts the same input again while the first result is alive, so both images exist at once
    // and their paths must differ.
    auto b = MaybeConvertFirmware((dir_ / "in" / ".cyfm").string(), options_);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(fs::path(a->path()).filename(), ".bin");
    EXPECT_NE(a->path(), b->path());
}

TEST_F(FirmwareFileTest, BadContainersAreRefusedWithTheirReason) {
    const Bytes good = gzipMember({0x55, 0x55, 0x01});
    Bytes badCrc = good;
    // A gzip member ends with a 4-byte CRC and a 4-byte length, so size - 8 is the first CRC byte.
    // The compressed data itself stays intact.
    badCrc[badCrc.size() - 8] ^= 0xFF;
    Bytes badMethod = good;
    // Byte 2 of a gzip header is the compression method. Only 8, deflate, is defined, so 7 is
    // refused while the header is parsed.
    badMethod[2] = 0x07;
    // Holds two 55 bytes that are not adjacent, so it unpacks well but has no start tag.
    const Bytes noTag = gzipMember({0x01, 0x55, 0x02, 0x55});
    // Claims 65535 header bytes in a file of 1000, so the length check must refuse it before the
    // data area is formed.
    Bytes hugeHeader = {0x0A, 0x11, 0xFF, 0xFF};
    hugeHeader.resize(1000, 0x1F);

    struct Case {
        const char* name;
        Bytes file;
        std::string want;  // %s stands for the input path
    };
    // The prefix shows the stage reached. "decompress" means the first gzip header failed; "read
    // decompressed data" means that it was accepted. Trailing garbage therefore gets the second
    // prefix although the cause is an invalid header, as it is parsed as a further member. The
    // truncated member loses 3 bytes of its trailer, so its data is whole but the stored length is
    // cut short.
    const Case cases[] = {
        {"three bytes", {0x0A, 0x11, 0x00}, "file '%s' is too small"},
        {"bad magic", {0x0A, 0x12, 0x00, 0x00, 0x1F, 0x8B}, "file '%s' has invalid magic"},
        {"empty data area", {0x0A, 0x11, 0x00, 0x00}, "file '%s' has no valid gzip payload"},
        {"header length 65535", hugeHeader, "file '%s' header length exceeds file size"},
        {"gzip id only in the header", container({0x1F, 0x8B}, {0x00, 0x01}),
         "file '%s' has no valid gzip payload"},
        {"bad gzip header", container({}, badMethod), "decompress '%s' failed: gzip: invalid header"},
        {"gzip id and nothing else", container({}, {0x1F, 0x8B}), "decompress '%s' failed: unexpected EOF"},
        {"truncated member", container({}, Bytes(good.begin(), good.end() - 3)),
         "read decompressed data from '%s' failed: unexpected EOF"},
        {"trailing garbage",
         container({}, cat({good, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}})),
         "read decompressed data from '%s' failed: gzip: invalid header"},
        {"bad checksum", container({}, badCrc),
         "read decompressed data from '%s' failed: gzip: incorrect data check"},
        {"no start tag", container({}, noTag), "file '%s' decompressed without firmware start tag"},
    };
    for (const auto& c : cases) {
        const std::string input = write("case.cyfm", c.file);
        auto r = MaybeConvertFirmware(input, options_);
        ASSERT_FALSE(r) << c.name;
        std::string want = c.want;
        // Replaces the two characters of the placeholder, so the whole message is compared, path
        // included.
        want.replace(want.find("%s"), 2, input);
        EXPECT_EQ(r.error().message(), want) << c.name;
    }
    // None of the refusals above may leave a directory or print a conversion line.
    EXPECT_EQ(tempEntries(), 0u);
    EXPECT_TRUE(console_.empty());
}

TEST_F(FirmwareFileTest, OnlyRegularFilesWithinTheSizeLimits) {
    const std::string missing = (dir_ / "in" / "missing.cyfm").string();
    auto r = MaybeConvertFirmware(missing, options_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "read fw file '" + missing + "' failed: open " + missing + ": No such file or directory");

    // A directory can be opened for reading, so it is the file type check after the open that
    // refuses it.
    const std::string directory = (dir_ / "in" / "dir.cyfm").string();
    fs::create_directory(directory);
    const std::string fifo = (dir_ / "in" / "pipe.cyfm").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // must not hang waiting for a writer
    for (const auto& path : {directory, fifo}) {
        auto nr = MaybeConvertFirmware(path, options_);
        ASSERT_FALSE(nr) << path;
        EXPECT_EQ(nr.error().message(),
                  "read fw file '" + path + "' failed: " + path + " is not a regular file");
    }

    // One byte over the input limit (a sparse file, so nothing large is written).
    const std::string big = (dir_ / "in" / "big.cyfm").string();
    // resize_file needs an existing file, so one byte is written first. The stated size alone then
    // leads to the refusal, before the content is read.
    std::ofstream(big).put('\0');
    fs::resize_file(big, kMaxFirmwareInput + 1);
    auto br = MaybeConvertFirmware(big, options_);
    ASSERT_FALSE(br);
    EXPECT_EQ(br.error().message(), "read fw file '" + big + "' failed: " + big + " is larger than 64 MiB");

    EXPECT_EQ(tempEntries(), 0u);
}

// Unpacking 64 MiB takes a while on some systems, so this runs with the slower tests.
class FirmwareLimitIntegrationTest : public FirmwareFileTest {};

TEST_F(FirmwareLimitIntegrationTest, DecompressedSizeIsCapped) {
    // A small container that unpacks to one byte over the image limit: 64 members of 1 MiB
    // each and one of a single byte.
    const Bytes mib = gzipMember(Bytes(1u << 20, 0x55));
    Bytes members;
    // The shift gives 64 rounds, so these members alone unpack to exactly the limit, which is
    // accepted. The single byte added below is what tips it over.
    for (std::size_t i = 0; i < kMaxFirmwareImage >> 20; ++i)
        members.insert(members.end(), mib.begin(), mib.end());
    const Bytes last = gzipMember({0x55});
    members.insert(members.end(), last.begin(), last.end());
    const std::string bomb = write("bomb.cyfm", container({}, members));
    auto bombResult = MaybeConvertFirmware(bomb, options_);
    ASSERT_FALSE(bombResult);
    EXPECT_EQ(bombResult.error().message(),
              "read decompressed data from '" + bomb + "' failed: decompressed data exceeds 64 MiB");
    EXPECT_EQ(tempEntries(), 0u);
}

TEST_F(FirmwareFileTest, UnusableTemporaryRootIsAWriteError) {
    const std::string input = write("fw.cyfm", container({}, gzipMember({0x55, 0x55})));
    // Uses a regular file as the root, so no directory can be created below it.
    options_.tempRoot = write("not-a-directory", {});
    auto r = MaybeConvertFirmware(input, options_);
    ASSERT_FALSE(r);
    // The message keeps the X pattern because no real name was made. The comparison stops after
    // "mkdtemp ", leaving the system's error text open.
    EXPECT_TRUE(r.error().message().starts_with("write bin file '" + options_.tempRoot +
                                                "/korvane-fw-XXXXXX/fw.bin' failed: mkdtemp "))
        << r.error().message();
    EXPECT_TRUE(console_.empty());
}

}  // namespace
}  // namespace korvane::fwupdate
