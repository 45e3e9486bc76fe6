#include "internal/stream/correction_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "tests/support/test_files.h"

namespace korvane::stream {
namespace {

namespace fs = std::filesystem;

class CorrectionLogTest : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/korvane-corrlog-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ / "logs";
    }
    void TearDown() override { fs::remove_all(root_); }

    CorrectionLog::LogSink sink() {
        return [this](const std::string& line) { lines_.push_back(line); };
    }

    static uint32_t u32(const std::string& b, size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
        return v;
    }

    fs::path root_, dir_;
    std::vector<std::string> lines_;
};

TEST_F(CorrectionLogTest, WritesChunksAndTagRecords) {
    auto before = std::chrono::system_clock::now();
    CorrectionLog log(before, sink(), dir_);
    ASSERT_TRUE(log.logOpen());
    ASSERT_TRUE(log.tagOpen());
    EXPECT_EQ(log.path(), correctionLogPath(before, dir_));
    EXPECT_TRUE(std::regex_match(log.path().filename().string(), std::regex(R"(correction_\d{12}\.log)")));
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], "NTRIP: Logging data to " + log.path().string());

    std::vector<uint8_t> data(175);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    log.write(std::span(data).subspan(0, 100));
    log.write(std::span(data).subspan(100, 50));
    log.write(std::span(data).subspan(150, 25));
    log.close();
    auto after = std::chrono::system_clock::now();

    std::string body = testsupport::readFile(log.path());
    EXPECT_EQ(body, std::string(data.begin(), data.end()));
    std::string tag = testsupport::readFile(fs::path(log.path().string() + ".tag"));
    ASSERT_EQ(tag.size(), 100u);
    EXPECT_EQ(tag.substr(0, 23), "TIMETAG PRTK 1.0.0-rc01");
    EXPECT_EQ(tag.substr(23, 41), std::string(41, '\0'));
    auto secs = [](auto t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    EXPECT_GE(u32(tag, 64), static_cast<uint32_t>(secs(before)));
    EXPECT_LE(u32(tag, 64), static_cast<uint32_t>(secs(after)));
    double frac;
    std::memcpy(&frac, tag.data() + 68, 8);
    EXPECT_GE(frac, 0.0);
    EXPECT_LT(frac, 1.0);
    const uint32_t positions[] = {100, 150, 175};
    uint32_t lastTick = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(u32(tag, 76 + 8 * i), lastTick);
        lastTick = u32(tag, 76 + 8 * i);
        EXPECT_EQ(u32(tag, 80 + 8 * i), positions[i]);
    }
}

TEST_F(CorrectionLogTest, NeverTruncatesAnEarlierLog) {
    auto now = std::chrono::system_clock::now();
    CorrectionLog first(now, sink(), dir_);
    const uint8_t chunk[] = {1, 2, 3};
    first.write(chunk);
    first.close();
    // A second session in the same second gets a name of its own.
    CorrectionLog second(now, sink(), dir_);
    ASSERT_TRUE(second.logOpen());
    ASSERT_TRUE(second.tagOpen());
    EXPECT_NE(second.path(), first.path());
    EXPECT_EQ(second.path().filename().string(), first.path().stem().string() + "_2.log");
    EXPECT_EQ(fs::file_size(first.path()), 3u);
    EXPECT_EQ(fs::file_size(first.path().string() + ".tag"), 84u);
    // Both files of both sessions are owner-only, like everything else Korvane writes.
    for (const fs::path& p : {first.path(), fs::path(first.path().string() + ".tag"), second.path(),
                              fs::path(second.path().string() + ".tag")}) {
        EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_read | fs::perms::owner_write) << p;
    }
}

TEST_F(CorrectionLogTest, NoTagFileStillLogs) {
    auto now = std::chrono::system_clock::now();
    fs::create_directories(dir_);
    fs::path stale = correctionLogPath(now, dir_).string() + ".tag";
    std::ofstream(stale) << "x";
    CorrectionLog log(now, sink(), dir_);
    ASSERT_TRUE(log.logOpen());
    EXPECT_FALSE(log.tagOpen());
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_TRUE(lines_[1].starts_with("NTRIP: Failed to create tag file: ")) << lines_[1];
    const uint8_t chunk[] = {9};
    log.write(chunk);
    EXPECT_EQ(fs::file_size(log.path()), 1u);
    EXPECT_EQ(fs::file_size(stale), 1u);
}

TEST_F(CorrectionLogTest, DirectoryFailureOpensNothing) {
    std::ofstream(root_ / "file") << "x";
    CorrectionLog log(std::chrono::system_clock::now(), sink(), root_ / "file" / "logs");
    EXPECT_FALSE(log.logOpen());
    EXPECT_FALSE(log.tagOpen());
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(lines_[0].starts_with("NTRIP: Failed to create logs directory: ")) << lines_[0];
    const uint8_t chunk[] = {9};
    log.write(chunk);  // nothing to write to, nothing breaks
}

TEST(CorrectionLogPathTest, LocalTimeWithSeconds) {
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 13;
    tm.tm_hour = 14;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    tm.tm_isdst = -1;
    auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    EXPECT_EQ(correctionLogPath(t), fs::path("logs") / "correction_251213140509.log");
}

}  // namespace
}  // namespace korvane::stream
