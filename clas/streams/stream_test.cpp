/*
 * Checks what streams share whatever their kind: option limits, byte counts and rates, status,
 * tracing, commands and play time. Most tests open a file stream in the fixture's temporary
 * directory, drive it through the public calls and compare counters or the file's contents. Rates
 * and status depend on elapsed time, so the clock is moved with advance_ms between calls. A rate
 * is brought up to date by a later read or write, not by strsum, which is why empty transfers come
 * before the checks. Written files are read back only after strclose.
 */
#include "clas/streams/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clas/streams/stream_file.h"
#include "clas/streams/stream_test_fixture.h"

namespace korvane::clas {
namespace {

using namespace stream_test;

class Streams : public StreamFixture {
  protected:
    void TearDown() override {
        strclose(&stream_);
        StreamFixture::TearDown();
    }
    stream_ctl_t stream_;
};

TEST_F(Streams, InertKindsOpenAndMoveNothing) {
    // Type 42 stands for no known kind and must behave like the inert ones: the open succeeds, the
    // state stays 0 and the three bytes offered are not counted as written.
    for (int type : {STR_NONE, STR_UDP, 42}) {
        SCOPED_TRACE(type);
        strinit(&stream_);
        EXPECT_EQ(stropen(&stream_, type, STR_MODE_RW, ""), 1);
        uint8_t buff[16] = {1, 2, 3};
        EXPECT_EQ(strstat(&stream_, nullptr), 0);
        EXPECT_EQ(strread(&stream_, buff, sizeof buff), 0);
        EXPECT_EQ(strwrite(&stream_, buff, 3), 0);
        strclose(&stream_);
    }
}

TEST_F(Streams, OptionsAreClamped) {
    struct Case {
        int opt[8];
        StreamOptions want;
    } cases[] = {
        {{500, 200, 50, 1000, -5, 0, 0, 0}, {1000, 1000, 100, 4096, 0}},
        {{0, 1000, 100, 4096, 0, 0, 0, 0}, {0, 1000, 100, 4096, 0}},
        {{-3, 5000, 2000, 65536, 30, 0, 0, 0}, {-3, 5000, 2000, 65536, 30}},
        {{1000, 999, 99, 4095, 1, 0, 0, 0}, {1000, 1000, 100, 4096, 1}},
    };
    for (const auto& c : cases) {
        strsetopt(c.opt);
        const StreamOptions& o = engine_state().stream.options;
        EXPECT_EQ(o.toinact, c.want.toinact);
        EXPECT_EQ(o.tirecon, c.want.tirecon);
        EXPECT_EQ(o.rate_window, c.want.rate_window);
        EXPECT_EQ(o.buffer_size, c.want.buffer_size);
        EXPECT_EQ(o.swap_margin, c.want.swap_margin);
    }
}

TEST_F(Streams, RatesOverOneWindowIn64Bits) {
    fs::path data = dir_ / "in.bin";
    write_bytes(data, std::vector<uint8_t>(1 << 20, 0x5A));
    strinit(&stream_);
    ASSERT_EQ(stropen(&stream_, STR_FILE, STR_MODE_R, data.c_str()), 1);
    std::vector<uint8_t> buff(1 << 20);
    // 1000 bytes in one window: 8000 bit/s once the window closes.
    EXPECT_EQ(strread(&stream_, buff.data(), 600), 600);
    advance_ms(500);
    EXPECT_EQ(strread(&stream_, buff.data(), 400), 400);
    int inb = 0, inr = -1;
    strsum(&stream_, &inb, &inr, nullptr, nullptr);
    // Only 500 ms have passed, so the window is still open and the rate keeps its starting value
    // of 0.
    EXPECT_EQ(inr, 0);
    advance_ms(500);
    // The empty read closes the window at exactly 1000 ms: 600 + 400 bytes, times 8000, over 1000
    // ms gives 8000 bit/s.
    EXPECT_EQ(strread(&stream_, buff.data(), 0), 0);
    strsum(&stream_, &inb, &inr, nullptr, nullptr);
    EXPECT_EQ(inb, 1000);
    EXPECT_EQ(inr, 8000);
    // 1 MB in a window: bytes x 8000 no longer fits 32 bits.
    EXPECT_EQ(strread(&stream_, buff.data(), 1000000), 1000000);
    advance_ms(1000);
    strread(&stream_, buff.data(), 0);
    strsum(&stream_, nullptr, &inr, nullptr, nullptr);
    // The product on the way is 1000000 * 8000 = 8000000000, beyond the 32-bit range, although the
    // final rate fits an int.
    EXPECT_EQ(inr, 8000000);
}

TEST_F(Streams, WriteRateWindowClosesOnlyAfterItsLength) {
    strinit(&stream_);
    ASSERT_EQ(stropen(&stream_, STR_FILE, STR_MODE_W, (dir_ / "out.bin").c_str()), 1);
    std::vector<uint8_t> block(1000, 1);
    EXPECT_EQ(strwrite(&stream_, block.data(), 1000), 1000);
    advance_ms(1000);
    strwrite(&stream_, block.data(), 0);  // exactly one window: not yet closed for writes
    int outb = 0, outr = -1;
    strsum(&stream_, nullptr, nullptr, &outb, &outr);
    EXPECT_EQ(outr, 0);
    advance_ms(1);
    strwrite(&stream_, block.data(), 0);
    strsum(&stream_, nullptr, nullptr, &outb, &outr);
    EXPECT_EQ(outb, 1000);
    // 1000 * 8000 / 1001 is 7992.007..., cut to a whole number. Reads close their window at 1000
    // ms, writes only past it, which gives the extra millisecond.
    EXPECT_EQ(outr, 7992);  // 1000 bytes over 1001 ms
}

TEST_F(Streams, StatusFollowsActivityAndReadOnlyRefusesWrites) {
    fs::path data = dir_ / "in.bin";
    write_bytes(data, std::vector<uint8_t>(100, 7));
    strinit(&stream_);
    ASSERT_EQ(stropen(&stream_, STR_FILE, STR_MODE_R, data.c_str()), 1);
    uint8_t buff[100];
    ASSERT_EQ(strread(&stream_, buff, 10), 10);
    // At 150 ms after the read the stream still counts as active (3); at 250 ms it is merely open
    // (2).
    advance_ms(150);
    EXPECT_EQ(strstat(&stream_, nullptr), 3);
    advance_ms(100);
    EXPECT_EQ(strstat(&stream_, nullptr), 2);
    EXPECT_EQ(strwrite(&stream_, buff, 10), 0);
    int outb = -1;
    strsum(&stream_, nullptr, nullptr, &outb, nullptr);
    EXPECT_EQ(outb, 0);
}

TEST_F(Streams, CloseWithoutPortTracesAndResets) {
    start_trace(3);
    // A stream of type none has no port behind it, so closing it takes the path that only traces
    // and clears the fields. The trace must be started first to catch that line.
    strinit(&stream_);
    stropen(&stream_, STR_NONE, STR_MODE_R, "");
    strclose(&stream_);
    EXPECT_NE(trace_text().find("no port to close stream: type=0"), std::string::npos);
    EXPECT_EQ(stream_.type, 0);
    EXPECT_EQ(stream_.state, 0);
}

TEST_F(Streams, CredentialsNeverReachTraceOrMessage) {
    engine_state().stream.download_dir[0] = '\0';
    start_trace(5);
    stream_ctl_t ftp;
    strinit(&ftp);
    ASSERT_EQ(stropen(&ftp, STR_FTP, STR_MODE_R, "user:secret@127.0.0.1:1/a/b.gz::T=0,3600,0,60"), 1);
    stream_ctl_t tcp;
    strinit(&tcp);
    // The result is not checked: whether or not this open succeeds, the password must stay out of
    // the message and the trace.
    stropen(&tcp, STR_NTRIPCLI, STR_MODE_R, "user:secret@caster:2101/MOUNT");
    char msg[1024];
    strstat(&ftp, msg);
    EXPECT_EQ(std::string(msg).find("secret"), std::string::npos);
    strstat(&tcp, msg);
    EXPECT_EQ(std::string(msg).find("secret"), std::string::npos);
    strclose(&ftp);
    strclose(&tcp);
    // Taken after both closes, so that whatever they trace is searched too.
    std::string text = trace_text();
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    // Proves that the open was traced at all; an empty trace would pass the check above.
    EXPECT_NE(text.find("stropen: type=8 mode=1 path=[redacted]@127.0.0.1:1/a/b.gz"), std::string::npos)
        << text;
}

TEST_F(Streams, CommandsAreWrittenLineByLine) {
    fs::path out = dir_ / "cmd.bin";
    strinit(&stream_);
    ASSERT_EQ(stropen(&stream_, STR_FILE, STR_MODE_W, out.c_str()), 1);
    // Either line-end character ends a line, and empty lines, the comment, the wait and the
    // unknown "!OTHER" write nothing. Plain lines get "\r\n" added, also the last one, which has
    // no line end of its own.
    strsendcmd(
        &stream_,
        "# comment\r\n$PCMD,1\n\n!WAIT 5\r!HEX b5 62 06 zz\n!HEX 01 ff\n!UBX CFG-RATE 1000\n!OTHER\nLAST");
    strclose(&stream_);
    // "!HEX" stops at the first field that is not a byte; "!UBX" writes the CFG frame.
    const char want_bytes[] =
        "$PCMD,1\r\n\xb5\x62\x06\x01\xff"
        "\xb5\x62\x06\x08\x06\x00\xe8\x03\x00\x00\x00\x00\xff\x33"
        "LAST\r\n";
    // The frame contains zero bytes, so the length has to come from the array, less its closing
    // null. In the frame, 1000 is stored low byte first as e8 03, and ff 33 are the two running
    // sums over the ten bytes from 06 08 on.
    std::string want(want_bytes, sizeof want_bytes - 1);
    EXPECT_EQ(readFile(out), want);
}

TEST_F(Streams, HexCommandsStopAt256Bytes) {
    std::string line;
    for (int i = 0; i < 300; i++) line += " 7f";
    // Larger than the limit, so that the 256 returned comes from the function's own limit and not
    // from the size of this array.
    uint8_t buff[300];
    EXPECT_EQ(gen_hex(line.c_str(), buff), 256);
}

TEST_F(Streams, NmeaPositionIsOneGgaSentence) {
    fs::path out = dir_ / "gga.txt";
    strinit(&stream_);
    ASSERT_EQ(stropen(&stream_, STR_FILE, STR_MODE_W, out.c_str()), 1);
    // Earth-centred x, y and z in metres.
    const double pos[3] = {-3961904.9, 3348993.8, 3698211.8};
    strsendnmea(&stream_, pos);
    strclose(&stream_);
    std::string text = readFile(out);
    // The time can be written out here only because the fixture's clock starts at a set moment.
    ASSERT_TRUE(text.starts_with("$GPGGA,134709.00,")) << text;
    EXPECT_NE(text.find(",1,"), std::string::npos) << text;  // quality 1: single point
    EXPECT_TRUE(text.ends_with("\r\n"));
}

TEST_F(Streams, PlayTimeIsRecordingStartPlusOffset) {
    strinit(&stream_);
    gnss_time_t now = utc_to_gpst(time_now());
    // With nothing open there is no recording to follow, so the play time is the current time on
    // the GPS scale.
    EXPECT_EQ(strplaytime(&stream_).time, now.time);

    fs::path rec = dir_ / "rec.bin";
    stream_ctl_t w;
    strinit(&w);
    ASSERT_EQ(stropen(&w, STR_FILE, STR_MODE_W, (rec.string() + "::T").c_str()), 1);
    strclose(&w);
    // An hour passes between recording and replay, so a result taken from the current clock would
    // be far off.
    advance_ms(3600 * 1000);
    ASSERT_EQ(stropen(&stream_, STR_FILE, STR_MODE_R, (rec.string() + "::T::+12.5").c_str()), 1);
    gnss_time_t play = strplaytime(&stream_);
    EXPECT_EQ(play.time, now.time + 12);
    // The offset of 12.5 s is split into 12 whole seconds and a fraction of 0.5, which assumes
    // that the recording began on a whole second.
    EXPECT_DOUBLE_EQ(play.sec, 0.5);
}

}  // namespace
}  // namespace korvane::clas
