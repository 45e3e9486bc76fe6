/*
 * Checks file streams by driving them through the stream calls against a simulated clock and real
 * files in a scratch folder. The fixture records a small tagged file, and the playback tests
 * reopen such files and compare the bytes, messages and ticks each read gives as the clock moves.
 * Other tests build tag files by hand, from random bytes or with the correction log, to cover both
 * record widths and damaged input. The clock must be set or advanced before the open, write or
 * read it should affect, since those calls take their times from it.
 */
#include "clas/streams/stream_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "clas/streams/external_program.h"
#include "clas/streams/stream.h"
#include "clas/streams/stream_test_fixture.h"
#include "internal/stream/correction_log.h"

namespace korvane::clas {
namespace {

using namespace stream_test;

// Prints the tag file as Python's struct module reads it: header text, open tick, start
// seconds and fraction, then one "tick size" line per 12-byte record.
constexpr const char* kTagDump = R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
print(len(data))
print(data[:60].rstrip(b'\0').decode())
tick, sec, frac = struct.unpack_from('<IId', data, 60)
print(tick, sec, repr(frac))
for off in range(76, len(data), 12):
    print(*struct.unpack_from('<IQ', data, off))
)";

// Supplies a reference recording and an independent reader of tag files. The dump goes through
// Python's struct module rather than the stream code, so an error shared by writing and reading
// the tags can't hide itself.
class FileStreams : public StreamFixture {
  protected:
    std::string python_dump(const fs::path& tag) {
        fs::path out = dir_ / "dump.txt";
        // A dump left by an earlier call must not pass for this one's result if the program fails
        // to run.
        fs::remove(out);
        ProgramRun run{
            {"/usr/bin/python3", "-c", kTagDump, tag.string()}, "", "", out.string(), "", {}, false};
        EXPECT_EQ(run_program(run), 0);
        return readFile(out);
    }
    // Records "rec.bin" with tags: writes of 100, 50 and 25 bytes one second apart.
    fs::path record(const std::string& name = "rec.bin") {
        fs::path path = dir_ / name;
        stream_ctl_t s;
        strinit(&s);
        EXPECT_EQ(stropen(&s, STR_FILE, STR_MODE_W, (path.string() + "::T").c_str()), 1);
        std::vector<uint8_t> data(175);
        // Each byte equals its own offset (0 to 174), so a shifted, repeated or lost block shows
        // up when the playback is compared.
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
        strwrite(&s, data.data(), 100);
        advance_ms(1000);
        strwrite(&s, data.data() + 100, 50);
        advance_ms(1000);
        strwrite(&s, data.data() + 150, 25);
        strclose(&s);
        return path;
    }
};

TEST_F(FileStreams, TaggedOutputAsPythonReadsIt) {
    g_tick = 123456;
    // 9.25 has an exact binary fraction, so Python's repr prints 0.25 with no rounding digits.
    set_gps_clock(2024, 3, 5, 13, 47, 9.25);
    fs::path path = record("out.bin");
    EXPECT_EQ(fs::file_size(path), 175u);
    const double ep[6] = {2024, 3, 5, 13, 47, 9};
    gnss_time_t start = calendar_to_time(ep);
    // 112 is the 76-byte header plus three 12-byte records. Ticks count from the open, not from
    // 123456, and sizes are running totals: 100, then 150, then 175.
    std::string want = "112\nTIMETAG PRTK 1.0.0\n123456 " + std::to_string(start.time) +
                       " 0.25\n0 100\n1000 150\n2000 175\n";
    EXPECT_EQ(python_dump(dir_ / "out.bin.tag"), want);
}

TEST_F(FileStreams, OpenWithoutTagsRemovesAnOldTagFile) {
    fs::path path = record("same.bin");
    ASSERT_TRUE(fs::exists(dir_ / "same.bin.tag"));
    stream_ctl_t s;
    strinit(&s);
    // A tag file left from the tagged recording would describe data that this open has truncated,
    // so it has to go.
    ASSERT_EQ(stropen(&s, STR_FILE, STR_MODE_W, path.c_str()), 1);
    strclose(&s);
    EXPECT_FALSE(fs::exists(dir_ / "same.bin.tag"));
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(FileStreams, BadPathsAndOptions) {
    // Malformed options keep their defaults; a missing folder is made for a write-only open.
    file_stream_t* f = nullptr;
    char msg[1024] = "";
    // The speed and start offset aren't numbers, the period is negative and the last option is
    // unknown. The valid T stands after the bad ones, so it also shows that parsing carries on
    // past them.
    std::string path = (dir_ / "new" / "x.bin").string() + "::xfast::+soon::S=-3::T::junk";
    ASSERT_TRUE((f = openfile(path.c_str(), STR_MODE_W, msg))) << msg;
    EXPECT_EQ(f->speed, 0.0);
    EXPECT_EQ(f->start_offset, 0.0);
    EXPECT_EQ(f->swap_interval, 0.0);
    EXPECT_EQ(f->use_tags, 1);
    closefile(f);
    EXPECT_TRUE(fs::exists(dir_ / "new" / "x.bin.tag"));

    // Short enough to keep, too long once its keywords are expanded.
    std::string long_path = dir_.string() + "/";
    // The folders add 906 characters and the keywords 80, which with the scratch folder must stay
    // under 1024. With four-digit years the 40 keywords grow to 160 characters, which takes the
    // path over the limit.
    for (int i = 0; i < 6; i++) long_path += std::string(150, 'a') + "/";
    for (int i = 0; i < 40; i++) long_path += "%Y";
    ASSERT_LT(long_path.size(), 1024u);
    struct Case {
        std::string path;
        int mode;
        std::string message;
    } cases[] = {
        {(dir_ / "none" / "x.bin").string(), STR_MODE_R,
         "file open error: " + (dir_ / "none/x.bin").string()},
        {(dir_ / "x.bin").string(), 0, ""},
        {long_path, STR_MODE_W, "file path error: " + long_path},
    };
    for (const auto& c : cases) {
        stream_ctl_t s;
        strinit(&s);
        EXPECT_EQ(stropen(&s, STR_FILE, c.mode, c.path.c_str()), 0) << c.path;
        EXPECT_EQ(s.state, -1);
        // The message buffer holds 1023 characters and a terminator, and the prefix plus the long
        // path can exceed that.
        EXPECT_EQ(std::string(s.message), c.message.substr(0, 1023));
    }
}

TEST_F(FileStreams, EmptyPathWritesStandardOutput) {
    fs::path out = dir_ / "stdout.txt";
    fflush(stdout);
    // Keeps a second descriptor for the real standard output, because freopen gives up the one the
    // stream had.
    int saved = dup(1);
    FILE* redirected = freopen(out.c_str(), "wb", stdout);
    ASSERT_TRUE(redirected);
    stream_ctl_t s;
    strinit(&s);
    ASSERT_EQ(stropen(&s, STR_FILE, STR_MODE_W, ""), 1);
    EXPECT_EQ(strwrite(&s, reinterpret_cast<const uint8_t*>("hello\n"), 6), 6);
    strclose(&s);
    // Must come before dup2: text still buffered would otherwise go to the restored output and be
    // missing from the file.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(readFile(out), "hello\n");
}

// One write at the given time, and which periods' files should be open just after it.
struct SwapStep {
    double minute, second;  // GPS time within hour 13 (minute >= 60 runs into hour 14)
    bool hour13_open, hour14_open;
};

// With a margin of 30 the hour 14 file opens 30 s before the hour and the hour 13 file closes 30 s
// after it, so writes at 59:31 and 60:29 fall in the overlap. With 0 the change happens in one
// step.
TEST_F(FileStreams, SwapsAtThePeriodWithItsMargin) {
    struct Case {
        int margin;
        std::vector<SwapStep> steps;
    } cases[] = {
        {0, {{59, 50, true, false}, {60, 5, false, true}}},
        {30,
         {{59, 0, true, false},
          {59, 29, true, false},
          {59, 31, true, true},
          {60, 29, true, true},
          {60, 31, false, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.margin);
        engine_state().stream.options.swap_margin = c.margin;
        // Both cases use the same file names, so the first one's files are cleared away.
        fs::remove_all(dir_ / "swap");
        set_gps_clock(2024, 3, 5, 13, 58, 0);
        stream_ctl_t s;
        strinit(&s);
        std::string path = (dir_ / "swap" / "h%h.bin").string() + "::S=1::T";
        ASSERT_EQ(stropen(&s, STR_FILE, STR_MODE_W, path.c_str()), 1);
        auto* f = static_cast<file_stream_t*>(s.port);
        uint8_t byte = 'a';
        for (const auto& step : c.steps) {
            set_gps_clock(2024, 3, 5, 13, step.minute, step.second);
            strwrite(&s, &byte, 1);
            // During the overlap open_path already names the new file and the old one lives on in
            // fp_tmp, so hour 13 counts as open in either place. These fields are valid only until
            // strclose.
            bool h13 = (f->fp && std::string(f->open_path).ends_with("h13.bin")) || f->fp_tmp;
            bool h14 = std::string(f->open_path).ends_with("h14.bin");
            EXPECT_EQ(h13, step.hour13_open) << step.minute << ":" << step.second;
            EXPECT_EQ(h14, step.hour14_open) << step.minute << ":" << step.second;
            byte++;
        }
        strclose(&s);
        // Both periods' files hold what was written while they were open.
        std::string h13 = readFile(dir_ / "swap" / "h13.bin"), h14 = readFile(dir_ / "swap" / "h14.bin");
        if (c.margin == 0) {
            EXPECT_EQ(h13, "a");
            EXPECT_EQ(h14, "b");
        } else {
            // Writes a and b come before the overlap, c and d go to both files, and e comes after
            // the old file has closed.
            EXPECT_EQ(h13, "abcd");
            EXPECT_EQ(h14, "cde");
            EXPECT_EQ(fs::file_size(dir_ / "swap" / "h14.bin.tag"), 76u + 3 * 12);
        }
    }
}

// Without keywords both periods expand to the same name. Opening it again for writing would
// truncate it and lose "ab", so the stream has to stay on the file it has.
TEST_F(FileStreams, PathWithoutKeywordsNeverSwaps) {
    engine_state().stream.options.swap_margin = 0;
    start_trace(3);
    set_gps_clock(2024, 3, 5, 13, 59, 0);
    stream_ctl_t s;
    strinit(&s);
    ASSERT_EQ(stropen(&s, STR_FILE, STR_MODE_W, (dir_ / "plain.bin::S=1").c_str()), 1);
    strwrite(&s, reinterpret_cast<const uint8_t*>("ab"), 2);
    set_gps_clock(2024, 3, 5, 14, 0, 1);
    strwrite(&s, reinterpret_cast<const uint8_t*>("cd"), 2);
    strclose(&s);
    EXPECT_EQ(readFile(dir_ / "plain.bin"), "abcd");
    EXPECT_NE(trace_text().find("swapfile: no need to swap"), std::string::npos);
}

// Playback of the 100/50/25-byte recording: how many bytes each read returns as the tick
// moves on. A record is read up to the first record that is not yet due.
TEST_F(FileStreams, PlaybackBySpeedAndStartOffset) {
    // One read and what it should give; the message shows the time of the last record reached.
    struct Read {
        int after_ms;  // tick advance before this read
        int n;
        int bytes;
        const char* message;
    };
    struct Case {
        const char* options;
        std::vector<Read> reads;
    } cases[] = {
        {"::T::x1",
         {{0, 4096, 150, "T+1.0s"},
          {500, 4096, 0, "T+1.0s"},
          {500, 4096, 25, "T+2.0s"},
          {1000, 4096, 0, "end"}}},
        {"::T::x2",
         {{0, 4096, 150, "T+1.0s"},
          {250, 4096, 0, "T+1.0s"},
          {250, 4096, 25, "T+2.0s"},
          {500, 4096, 0, "end"}}},
        {"::T::x1::+1", {{0, 4096, 175, "T+2.0s"}, {1000, 4096, 0, "end"}}},
        // A backlog larger than the buffer is skipped, not read.
        {"::T::x1::+1", {{0, 64, 0, "T+2.0s"}, {0, 64, 0, "end"}}},
        // Without a speed every read takes the next record.
        {"::T",
         {{0, 4096, 100, "T+0.0s"}, {0, 4096, 50, "T+1.0s"}, {0, 4096, 25, "T+2.0s"}, {0, 4096, 0, "end"}}},
    };
    fs::path path = record();
    std::string data = readFile(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        stream_ctl_t s;
        strinit(&s);
        ASSERT_EQ(stropen(&s, STR_FILE, STR_MODE_R, (path.string() + c.options).c_str()), 1);
        std::string got;
        for (const auto& r : c.reads) {
            advance_ms(r.after_ms);
            std::vector<uint8_t> buff(r.n);
            int n = strread(&s, buff.data(), r.n);
            EXPECT_EQ(n, r.bytes) << r.after_ms;
            EXPECT_STREQ(s.message, r.message);
            got.append(buff.begin(), buff.begin() + std::max(n, 0));
        }
        // Compares only the part received; the byte counts above fix how long it must be. The
        // skipped backlog leaves it empty.
        EXPECT_EQ(got, data.substr(0, got.size()));
        strclose(&s);
    }
}

TEST_F(FileStreams, FollowerPlaysByTheLeadersTicks) {
    fs::path lead = record("lead.bin");
    advance_ms(5000);  // the follower's recording opened 5 s after the leader's
    fs::path follow = record("follow.bin");
    stream_ctl_t a, b;
    strinit(&a);
    strinit(&b);
    ASSERT_EQ(stropen(&a, STR_FILE, STR_MODE_R, (lead.string() + "::T::x1").c_str()), 1);
    ASSERT_EQ(stropen(&b, STR_FILE, STR_MODE_R, (follow.string() + "::T").c_str()), 1);
    strpair(&a, &b);
    auto* f = static_cast<file_stream_t*>(b.port);
    EXPECT_EQ(f->follower, 1);
    // Recording the leader itself moves the clock 2 s, and with the 5 s added above the two opens
    // lie 7000 ms apart.
    EXPECT_EQ(f->tick_offset, -7000);  // leader's open tick minus the follower's
    // A reference into the engine state: the leader's reads set it, and the assignments below move
    // the follower without the leader.
    uint32_t& lead_tick = engine_state().stream.lead_tick;
    uint8_t buff[4096];
    EXPECT_EQ(strread(&a, buff, sizeof buff), 150);
    EXPECT_EQ(lead_tick, 1000u);
    // The follower's clock is the leader's tick less 7 s: only its first record is read.
    EXPECT_EQ(strread(&b, buff, sizeof buff), 100);
    EXPECT_EQ(strread(&b, buff, sizeof buff), 0);
    advance_ms(1000);
    EXPECT_EQ(strread(&a, buff, sizeof buff), 25);
    EXPECT_EQ(lead_tick, 2000u);
    EXPECT_EQ(strread(&b, buff, sizeof buff), 0);
    lead_tick = 8000;
    // 8000 - 7000 = 1000, so the record at 1000 is due and the one at 2000 is the first that
    // isn't; both are read, 50 + 25 bytes. At 9000 the follower's clock reaches 2000 and the
    // recording ends.
    EXPECT_EQ(strread(&b, buff, sizeof buff), 75);
    lead_tick = 9000;
    EXPECT_EQ(strread(&b, buff, sizeof buff), 0);
    EXPECT_STREQ(b.message, "end");
    strclose(&a);
    strclose(&b);
}

// Builds the 76-byte header by hand, leaving the fraction of the second at zero. The integers are
// copied in host byte order, which matches the file on a little-endian machine.
std::vector<uint8_t> tag_header(uint32_t tick, uint32_t seconds) {
    std::vector<uint8_t> h(76, 0);
    std::memcpy(h.data(), "TIMETAG PRTK 1.0.0", 18);
    std::memcpy(h.data() + 60, &tick, 4);
    std::memcpy(h.data() + 64, &seconds, 4);
    return h;
}

TEST_F(FileStreams, FourBytePositionsAreDetected) {
    fs::path data = dir_ / "four.bin";
    write_bytes(data, std::vector<uint8_t>(300, 1));
    std::vector<uint8_t> tag = tag_header(0, 1700000000);
    // Positions are running totals (100, 200, 300). The 24 bytes of records would also divide
    // evenly into two 12-byte ones, so the length alone doesn't settle the format.
    for (uint32_t i = 1; i <= 3; i++) {
        uint32_t rec[2] = {i * 1000, i * 100};
        tag.insert(tag.end(), reinterpret_cast<uint8_t*>(rec), reinterpret_cast<uint8_t*>(rec) + 8);
    }
    write_bytes(dir_ / "four.bin.tag", tag);
    // Tracing has to start before the open, which is when the format is detected and reported.
    start_trace(3);
    stream_ctl_t s;
    strinit(&s);
    ASSERT_EQ(stropen(&s, STR_FILE, STR_MODE_R, (data.string() + "::T").c_str()), 1);
    uint8_t buff[512];
    EXPECT_EQ(strread(&s, buff, sizeof buff), 100);
    EXPECT_EQ(strread(&s, buff, sizeof buff), 100);
    strclose(&s);
    EXPECT_NE(trace_text().find("openfile_: tag format detected: fpos=4 rec=8"), std::string::npos);
}

TEST_F(FileStreams, CorrectionLogOfTheCorePlaysBack) {
    std::vector<std::string> chunks = {"first chunk", "second", "the third chunk of bytes"};
    fs::path log_path;
    {
        // The inner block destroys the log before playback opens its files; the path is copied out
        // first because it is needed afterwards.
        stream::CorrectionLog log(
            std::chrono::system_clock::now(), [](const std::string&) {}, dir_ / "logs");
        ASSERT_TRUE(log.tagOpen());
        for (const auto& c : chunks) {
            log.write(std::span(reinterpret_cast<const uint8_t*>(c.data()), c.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        log_path = log.path();
    }
    start_trace(3);
    stream_ctl_t s;
    strinit(&s);
    ASSERT_EQ(stropen(&s, STR_FILE, STR_MODE_R, (log_path.string() + "::T").c_str()), 1);
    EXPECT_EQ(static_cast<file_stream_t*>(s.port)->fpos_size, 4);
    // No speed is given, so each read returns one record, which must match one write of the log
    // exactly.
    for (const auto& c : chunks) {
        uint8_t buff[256];
        int n = strread(&s, buff, sizeof buff);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buff), std::max(n, 0)), c);
    }
    strclose(&s);
    EXPECT_NE(trace_text().find("fpos=4 rec=8"), std::string::npos);
}

TEST_F(FileStreams, RandomTagFilesNeverCrashPlayback) {
    // The fixed seed makes a failing trial repeatable.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 20; trial++) {
        // Either file may be empty, and the tag file may be shorter than its 76-byte header; the
        // open must still succeed.
        std::vector<uint8_t> data(rng() % 4096), tag(rng() % 2048);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        for (auto& b : tag) b = static_cast<uint8_t>(rng());
        write_bytes(dir_ / "rnd.bin", data);
        write_bytes(dir_ / "rnd.bin.tag", tag);
        for (const char* opts : {"::T", "::T::x1"}) {
            stream_ctl_t s;
            strinit(&s);
            ASSERT_EQ(stropen(&s, STR_FILE, STR_MODE_R, (dir_ / "rnd.bin").string().append(opts).c_str()), 1);
            auto* f = static_cast<file_stream_t*>(s.port);
            EXPECT_TRUE(f->fpos_size == 4 || f->fpos_size == 8);
            uint8_t buff[512];
            // Random ticks may lie far in the future and never come due, so the number of reads is
            // bounded instead of waiting for the end.
            for (int i = 0; i < 400 && std::strcmp(s.message, "end") != 0; i++) {
                advance_ms(100);
                int n = strread(&s, buff, sizeof buff);
                ASSERT_GE(n, 0);
                ASSERT_LE(n, 512);
            }
            strclose(&s);
        }
    }
}

}  // namespace
}  // namespace korvane::clas
