// RTCM 2 decoding: messages from the test-side word writer (itself checked against gpsd's
// gpsdecode) fed byte by byte to the engine's reader, and a real RTCM 2 stream against gpsd's
// reading of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/codecs/rtcm.h"
#include "clas/codecs/rtcm2_test_encoder.h"
#include "tests/support/engine_trace.h"

namespace korvane::clas {
namespace {

using testing::Rtcm2Bits;
using testing::Rtcm2Bytes;
using testing::Rtcm2Header;
using testing::Rtcm2Writer;

// 2026-12-14 12:00:00 UTC: GPS week 2449, Monday; 18 s into the GPS hour.
int64_t fixed_clock_ms() { return 1797249600000LL; }
// Must equal the decoder's constant: the writer divides angles by it and the decoder multiplies by
// it, so a different value would show up as an error in the radians.
constexpr double kPiGps = 3.1415926535898;

// One decoder under test with its correction table and its writer. Each test, or each case of a
// table, makes its own, so station id, sequence number and loss counts start from zero.
struct Block {
    // init_rtcm requires a zeroed block, hence calloc. The clock is replaced before a message is
    // fed, because the first one takes its hour from it.
    Block() : rtcm(static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)))), dgps(SAT_COUNT) {
        engine_state_reset();
        engine_state().time.clock_ms = fixed_clock_ms;
        EXPECT_EQ(init_rtcm(rtcm), 1);
        // The decoder writes through this pointer without owning the table; the vector must keep
        // its size while the block lives.
        rtcm->dgps_out = dgps.data();
    }
    // The buffers go before the struct that points to them. The second engine reset keeps the
    // fixed clock from leaking into other tests.
    ~Block() {
        free_rtcm(rtcm);
        std::free(rtcm);
        engine_state_reset();
    }
    // The last non-zero result of feeding the bytes, or 0.
    int feed(const Rtcm2Bytes& bytes) {
        int last = 0;
        for (uint8_t b : bytes) {
            // Most bytes return 0, so only a reported result replaces the last one. A 0 from feed
            // can therefore mean that no message came out or that a message had nothing to report.
            if (int r = input_rtcm2(rtcm, b)) last = r;
        }
        return last;
    }
    int send(const Rtcm2Header& h, const Rtcm2Bits& data = {}) { return feed(writer.message(h, data)); }
    rtcm_ctl_t* operator->() { return rtcm; }
    rtcm_ctl_t* rtcm;
    std::vector<dgps_correction_t> dgps;
    // Shared by the sends of a test, so that its messages form one continuous stream.
    Rtcm2Writer writer;
};

// Collects the level-2 trace written while it lives.
using testsupport::TraceCapture;

// Sum over the message types, used to show that a refused message was not counted under some other
// type either.
uint32_t counted(rtcm_ctl_t* r) {
    uint32_t n = 0;
    for (uint32_t c : r->count2) n += c;
    return n;
}

// The 40-bit correction block in the order decode_type1 reads it, with raw integers: scaling is
// left to the expectations.
Rtcm2Bits type1_block(int fact, int udre, int prn, int prc, int rrc, int iod) {
    Rtcm2Bits b;
    b.put(1, fact).put(2, udre).put(5, prn).put(16, prc).put(8, rrc).put(8, iod);
    return b;
}

// Joins at bit level without padding, since 40-bit blocks do not end on 24-bit word boundaries:
// the second block starts in the middle of a word.
Rtcm2Bits join(std::vector<Rtcm2Bits> parts) {
    Rtcm2Bits all;
    for (const Rtcm2Bits& p : parts) all.bits.insert(all.bits.end(), p.bits.begin(), p.bits.end());
    return all;
}

// Passes the bytes through a temporary file to the external program and returns its output. An
// empty string means the file or the pipe could not be opened, or that nothing was printed; the
// caller's searches then fail.
std::string run_gpsdecode(const Rtcm2Bytes& bytes) {
    char in[] = "/tmp/rtcm2_gpsd_XXXXXX";
    // mkstemp replaces the X's in place, so `in` is the real file name from here on.
    const int fd = mkstemp(in);
    if (fd < 0) return "";
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    std::string out;
    const std::string cmd = std::string("gpsdecode < ") + in + " 2>/dev/null";
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    std::remove(in);
    return out;
}

// ---- the test writer against an independent reader --------------------------------------------

TEST(Rtcm2Writer, GpsdReadsTheWrittenWords) {
    // The tool is optional on a build machine; without it this check is skipped rather than
    // failed.
    if (access("/usr/bin/gpsdecode", X_OK) != 0) GTEST_SKIP() << "gpsdecode (gpsd-clients) not installed";
    Rtcm2Writer w;
    // A few null messages first, for the reader to find the word boundaries.
    Rtcm2Bytes bytes;
    for (int i = 0; i < 3; ++i) {
        const Rtcm2Bytes null_message = w.message({6, 321, 1230 + i, i, 0}, Rtcm2Bits().put(24, 0xAAAAAA));
        bytes.insert(bytes.end(), null_message.begin(), null_message.end());
    }
    // Sequence number and Z-count carry on from the null messages (0 to 2, 1230 to 1232). The two
    // blocks use different scale bits, so both scales are checked by the outside reader.
    const Rtcm2Bytes b1 = w.message(
        {1, 321, 1234, 3, 0}, join({type1_block(0, 1, 12, -175, 3, 92), type1_block(1, 0, 7, 100, -2, 200)}));
    bytes.insert(bytes.end(), b1.begin(), b1.end());
    Rtcm2Bits pos;
    // Coordinates in units of 0.01 m, the first being 3842290.92 m.
    pos.put(32, 384229092).put(32, 66378276).put(32, 503069032);
    const Rtcm2Bytes b3 = w.message({3, 321, 1235, 4, 0}, pos);
    bytes.insert(bytes.end(), b3.begin(), b3.end());
    const std::string out = run_gpsdecode(bytes);
    // 1234 units of 0.6 s are 740.4 s.
    EXPECT_NE(out.find("\"type\":1,\"station_id\":321,\"zcount\":740.4,\"seqnum\":3"), std::string::npos)
        << out;
    // Fine scale: -175 * 0.02 = -3.5 and 3 * 0.002 = 0.006.
    EXPECT_NE(out.find("{\"ident\":12,\"udre\":1,\"iod\":92,\"prc\":-3.500,\"rrc\":0.006}"),
              std::string::npos)
        << out;
    // Coarse scale: 100 * 0.32 = 32 and -2 * 0.032 = -0.064.
    EXPECT_NE(out.find("{\"ident\":7,\"udre\":0,\"iod\":200,\"prc\":32.000,\"rrc\":-0.064}"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"x\":3842290.92,\"y\":663782.76,\"z\":5030690.32"), std::string::npos) << out;
}

// ---- header and station --------------------------------------------------------------------------

TEST(Rtcm2Decode, Type1CorrectionsWithBothScales) {
    Block b;
    b->msg_text_on = 1;
    // Three blocks of 40 bits fill five words exactly, giving 6 + 15 = 21 bytes. Raw 100 appears
    // under both scale bits, and the third block takes the most negative range value.
    EXPECT_EQ(
        b.send({1, 5, 100, 1, 2}, join({type1_block(0, 2, 3, 100, -5, 200), type1_block(1, 1, 0, 100, 5, 7),
                                        type1_block(0, 3, 9, -32768, 127, 255)})),
        7);
    const dgps_correction_t& a = b.dgps[sat_index_from_prn(SYS_GPS, 3) - 1];
    EXPECT_DOUBLE_EQ(a.prc, 2.0);
    EXPECT_DOUBLE_EQ(a.rrc, -0.01);
    EXPECT_EQ(a.iod, 200);
    EXPECT_EQ(a.udre, 2.0);
    const dgps_correction_t& c = b.dgps[sat_index_from_prn(SYS_GPS, 32) - 1];  // PRN 0
    EXPECT_DOUBLE_EQ(c.prc, 32.0);
    EXPECT_DOUBLE_EQ(c.rrc, 0.16);
    EXPECT_EQ(c.iod, 7);
    const dgps_correction_t& e = b.dgps[sat_index_from_prn(SYS_GPS, 9) - 1];
    // -32768 * 0.02: the sign bit has to survive the 16-bit read.
    EXPECT_DOUBLE_EQ(e.prc, -655.36);
    EXPECT_DOUBLE_EQ(e.rrc, 0.254);
    // The hour of the clock (GPS 12:00:18) with the Z-count's 60 s.
    int week = 0;
    EXPECT_DOUBLE_EQ(time_to_gps_week(a.t0, &week), 86400.0 + 12 * 3600.0 + 60.0);
    EXPECT_EQ(week, 2449);
    EXPECT_EQ(b->stah, 2);
    EXPECT_EQ(b->count2[1], 1u);
    // The Z-count field 100 shows as 60.0 s, and the station is printed as received.
    EXPECT_STREQ(b->msg_text, "RTCM  1 (  21) zcnt=   60.0 staid=  5 seqno=1");
}

TEST(Rtcm2Decode, CorrectionsWithoutTableAreNotStored) {
    Block b;
    b->dgps_out = nullptr;
    // The result and the count must not depend on whether there is somewhere to store the
    // corrections.
    EXPECT_EQ(b.send({9, 5, 100, 1, 0}, type1_block(0, 0, 3, 100, 0, 1)), 7);
    EXPECT_EQ(b->count2[9], 1u);
}

TEST(Rtcm2Decode, StationChangeByType3ThenOldStationRejected) {
    Block b;
    Rtcm2Bits pos;
    pos.put(32, 100).put(32, -200).put(32, 300);
    TraceCapture trace(4);
    // No station is set yet, so the first message of type 3 is accepted and fixes the id.
    EXPECT_EQ(b.send({3, 10, 100, 1, 0}, pos), 5);
    EXPECT_EQ(b->staid, 10);
    EXPECT_DOUBLE_EQ(b->station.pos[0], 1.0);
    EXPECT_DOUBLE_EQ(b->station.pos[1], -2.0);
    EXPECT_DOUBLE_EQ(b->station.pos[2], 3.0);
    // Type 3 may change the station, which is traced but not refused.
    EXPECT_EQ(b.send({3, 11, 101, 2, 0}, pos), 5);
    EXPECT_EQ(b->staid, 11);
    // Type 1 may not: it still names station 10 while the block now follows 11.
    EXPECT_EQ(b.send({1, 10, 102, 3, 0}, type1_block(0, 0, 3, 1, 0, 1)), -1);
    const std::string text = trace.text();
    EXPECT_NE(text.find("rtcm2 station id changed: 10->11"), std::string::npos) << text;
    EXPECT_NE(text.find("rtcm2 station id invalid: 10 11"), std::string::npos) << text;
    EXPECT_EQ(b->count2[3], 2u);
    EXPECT_EQ(b->count2[1], 0u);
}

TEST(Rtcm2Decode, Type23And24TakeTheStationId) {
    Block b;
    // Result 0, as nothing is reported, yet the station id is taken and the message counted.
    EXPECT_EQ(b.send({23, 44, 100, 1, 0}, Rtcm2Bits().put(24, 0)), 0);
    EXPECT_EQ(b->staid, 44);
    EXPECT_EQ(b.send({24, 45, 101, 2, 0}, Rtcm2Bits().put(24, 0)), 0);
    EXPECT_EQ(b->staid, 45);
    EXPECT_EQ(b->count2[23], 1u);
    EXPECT_EQ(b->count2[24], 1u);
    // Any other type of the station is now accepted and counted in its slot.
    EXPECT_EQ(b.send({6, 45, 102, 3, 0}), 0);
    EXPECT_EQ(b->count2[6], 1u);
}

TEST(Rtcm2Decode, ZCountLimitAndHourPlacement) {
    struct Case {
        int zfield;
        int result;
        double tow;  // expected seconds of week when accepted
    };
    // The clock is 18 s into GPS hour 36 of the week: Z-counts more than 30 min ahead belong to
    // the hour before.
    const Case cases[] = {
        {5999, 7, 86400.0 + 11 * 3600.0 + 5999 * 0.6},
        {6000, -1, 0},
        {8191, -1, 0},
        {0, 7, 86400.0 + 12 * 3600.0},
        {3029, 7, 86400.0 + 12 * 3600.0 + 3029 * 0.6},
        {3032, 7, 86400.0 + 11 * 3600.0 + 3032 * 0.6},
    };
    // A fresh block for each case, because an accepted message moves the block's time and would
    // shift the hour chosen for the next. The turning point is 18 + 1800 = 1818 s: field 3029
    // (1817.4 s) stays in hour 36, 3032 (1819.2 s) falls back to hour 35.
    for (const Case& c : cases) {
        Block b;
        TraceCapture trace(4);
        EXPECT_EQ(b.send({1, 5, c.zfield, 1, 0}, type1_block(0, 0, 3, 1, 0, 1)), c.result) << c.zfield;
        if (c.result < 0) {
            EXPECT_EQ(counted(b.rtcm), 0u);
            char want[64];
            std::snprintf(want, sizeof want, "rtcm2 modified z-count error: zcnt=%.1f", c.zfield * 0.6);
            EXPECT_NE(trace.text().find(want), std::string::npos) << c.zfield;
        } else {
            // Compared with a tolerance because the hour and a multiple of 0.6 are added in
            // floating point.
            EXPECT_NEAR(time_to_gps_week(b->time, nullptr), c.tow, 1e-6) << c.zfield;
        }
    }
}

TEST(Rtcm2Decode, SequenceGapIsTracedAndDecodingGoesOn) {
    Block b;
    TraceCapture trace(4);
    EXPECT_EQ(b.send({1, 5, 100, 1, 0}, type1_block(0, 0, 3, 1, 0, 1)), 7);
    EXPECT_EQ(b.send({1, 5, 101, 2, 0}, type1_block(0, 0, 3, 1, 0, 1)), 7);
    // Sequence 5 after 2 still gives the normal result; the gap leaves only a trace.
    EXPECT_EQ(b.send({1, 5, 102, 5, 0}, type1_block(0, 0, 3, 1, 0, 1)), 7);
    const std::string text = trace.text();
    EXPECT_EQ(text.find("seqno=1->2"), std::string::npos) << text;
    EXPECT_NE(text.find("rtcm2 message outage: seqno=2->5"), std::string::npos) << text;
    // The received number is kept, so the next message is expected to carry 6.
    EXPECT_EQ(b->seqno, 5);
}

TEST(Rtcm2Decode, FlippedBitIsAParityError) {
    Block b;
    TraceCapture trace(4);
    Rtcm2Bytes bytes = b.writer.message({1, 5, 100, 1, 0}, type1_block(0, 0, 3, 1, 0, 1));
    // A word is five bytes of six bits, so bytes 10 to 14 are the first word after the header.
    bytes[12] ^= 0x04;  // a data bit of the third word
    // The header words were good, yet nothing may come out of a message with a damaged word.
    EXPECT_EQ(b.feed(bytes), 0);
    EXPECT_EQ(counted(b.rtcm), 0u);
    EXPECT_NE(trace.text().find("rtcm2 partity error: i="), std::string::npos);
}

// ---- the message types ------------------------------------------------------------------------------

TEST(Rtcm2Decode, Type14SetsWeekHourAndLeapSeconds) {
    Block b;
    // The week is one before the clock's 2449, so the result shows that the message overrides the
    // time taken from the clock. The Z-count 1000 adds 600 s to hour 50.
    EXPECT_EQ(b.send({14, 5, 1000, 1, 0}, Rtcm2Bits().put(10, 2448 % 1024).put(8, 50).put(6, 18)), 6);
    int week = 0;
    EXPECT_DOUBLE_EQ(time_to_gps_week(b->time, &week), 50 * 3600.0 + 600.0);
    EXPECT_EQ(week, 2448);
    EXPECT_EQ(b->nav.leaps, 18);
}

TEST(Rtcm2Decode, Type16KeepsNinetyCharacters) {
    Block b;
    // The longest message on the wire, 31 words, carries 93 characters.
    Rtcm2Bits text;
    std::string sent;
    for (int i = 0; i < 93; ++i) {
        sent.push_back(static_cast<char>('A' + i % 26));
        text.put(8, sent.back());
    }
    EXPECT_EQ(b.send({16, 5, 100, 1, 0}, text), 9);
    EXPECT_EQ(std::string(b->special_msg), sent.substr(0, 90));
    // A buffer of 100 characters handed to the decoder directly keeps 90 as well.
    b->len = 6 + 100;
    std::memset(b->frame_buf + 6, 'x', 100);
    EXPECT_EQ(decode_rtcm2(b.rtcm), 9);
    EXPECT_EQ(std::string(b->special_msg), std::string(90, 'x'));
    // 0x48, 0x49 and 0x21 are the characters of "HI!". The short text also shows that the longer
    // one before it is cut off by the terminator.
    EXPECT_EQ(b.send({16, 5, 101, 2, 0}, Rtcm2Bits().put(24, 0x484921)), 9);
    EXPECT_STREQ(b->special_msg, "HI!");
    // No body at all is a valid, empty text.
    EXPECT_EQ(b.send({16, 5, 102, 3, 0}), 9);
    EXPECT_STREQ(b->special_msg, "");
}

// A plausible GPS ephemeris and its fields written at their scales.
struct Eph17 {
    // PRN 0 stands for satellite 32, and iode equals the low eight bits of iodc (333 = 256 + 77),
    // as in a real GPS set.
    int week = 2448 % 1024, iode = 77, iodc = 333, prn = 0, code = 1, ura = 2, health = 0, l2p = 1;
    // toc and toe are multiples of their 16 s unit, so they can be compared exactly; other values
    // fall between steps and need a tolerance.
    double idot = -3.2e-10, toc = 1600, af1 = -1.1e-12, af2 = 0, crs = -45.5, deln = 4.6e-9, cuc = -2.3e-6,
           e = 0.0123, cus = 7.8e-6, sqrta = 5153.6, toe = 1600, omg0 = 1.234, cic = 1.1e-7, i0 = 0.96,
           cis = -5.2e-8, omg = -1.7, crc = 230.4, omgd = -8.1e-9, m0 = 2.5, af0 = 1.5e-4, tgd = -1.1e-8;
};

// Inverse of the decoder's scaling, rounded to the nearest step: 230.4 with e = 5 is 7372.8, sent
// as 7373 and read back as 230.40625. The error is at most half a step.
int64_t lsb(double v, int e) { return std::llround(std::ldexp(v, e)); }

// Must follow the field order and widths of decode_type17 bit for bit, 477 bits in all; one wrong
// width would shift the fields behind it. Angles are divided by pi to give semicircles.
Rtcm2Bits type17_bits(const Eph17& x) {
    Rtcm2Bits b;
    b.put(10, x.week).put(14, lsb(x.idot / kPiGps, 43)).put(8, x.iode).put(16, lsb(x.toc / 16, 0));
    b.put(16, lsb(x.af1, 43)).put(8, lsb(x.af2, 55)).put(16, lsb(x.crs, 5)).put(16, lsb(x.deln / kPiGps, 43));
    b.put(16, lsb(x.cuc, 29)).put(32, lsb(x.e, 33)).put(16, lsb(x.cus, 29)).put(32, lsb(x.sqrta, 19));
    b.put(16, lsb(x.toe / 16, 0)).put(32, lsb(x.omg0 / kPiGps, 31)).put(16, lsb(x.cic, 29));
    b.put(32, lsb(x.i0 / kPiGps, 31)).put(16, lsb(x.cis, 29)).put(32, lsb(x.omg / kPiGps, 31));
    b.put(16, lsb(x.crc, 5)).put(24, lsb(x.omgd / kPiGps, 43)).put(32, lsb(x.m0 / kPiGps, 31));
    // The three zero bits after the PRN are the fill that the decoder passes over.
    b.put(10, x.iodc).put(22, lsb(x.af0, 31)).put(5, x.prn).put(3, 0).put(8, lsb(x.tgd, 31));
    b.put(2, x.code).put(4, x.ura).put(6, x.health).put(1, x.l2p);
    return b;
}

TEST(Rtcm2Decode, Type17EphemerisWithinOneLsb) {
    Block b;
    const Eph17 x;
    EXPECT_EQ(b.send({17, 5, 100, 1, 0}, type17_bits(x)), 2);
    const int sat = sat_index_from_prn(SYS_GPS, 32);
    // Fatal on failure, since the lines below look into the slot of this satellite.
    ASSERT_EQ(b->eph_sat, sat);
    const broadcast_eph_t& e = b->nav.eph[sat - 1];
    // Size of one step of a field with scale 2^-exp, used as the tolerance. Angles are compared in
    // radians, so their step is multiplied by pi as well.
    auto lsb_of = [](int exp) { return std::ldexp(1.0, -exp); };
    EXPECT_EQ(e.sat, sat);
    EXPECT_EQ(e.week, 2448);
    EXPECT_EQ(e.iode, 77);
    EXPECT_EQ(e.iodc, 333);
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.sva, 2);
    EXPECT_EQ(e.svh, 0);
    EXPECT_EQ(e.flag, 1);
    EXPECT_DOUBLE_EQ(e.toes, 1600.0);
    int week = 0;
    EXPECT_DOUBLE_EQ(time_to_gps_week(e.toe, &week), 1600.0);
    EXPECT_EQ(week, 2448);
    EXPECT_DOUBLE_EQ(time_to_gps_week(e.toc, nullptr), 1600.0);
    // The reception time is the block's time, which the header's Z-count has set.
    EXPECT_EQ(e.ttr.time, b->time.time);
    EXPECT_NEAR(e.idot, x.idot, lsb_of(43) * kPiGps);
    EXPECT_NEAR(e.f1, x.af1, lsb_of(43));
    EXPECT_NEAR(e.crs, x.crs, lsb_of(5));
    EXPECT_NEAR(e.deln, x.deln, lsb_of(43) * kPiGps);
    EXPECT_NEAR(e.cuc, x.cuc, lsb_of(29));
    EXPECT_NEAR(e.e, x.e, lsb_of(33));
    EXPECT_NEAR(e.cus, x.cus, lsb_of(29));
    // The message carries the square root and the decoder stores its square, so the root is taken
    // again to compare at the step of the sent field.
    EXPECT_NEAR(std::sqrt(e.A), x.sqrta, lsb_of(19));
    EXPECT_NEAR(e.OMG0, x.omg0, lsb_of(31) * kPiGps);
    EXPECT_NEAR(e.cic, x.cic, lsb_of(29));
    EXPECT_NEAR(e.i0, x.i0, lsb_of(31) * kPiGps);
    EXPECT_NEAR(e.cis, x.cis, lsb_of(29));
    EXPECT_NEAR(e.omg, x.omg, lsb_of(31) * kPiGps);
    EXPECT_NEAR(e.crc, x.crc, lsb_of(5));
    EXPECT_NEAR(e.OMGd, x.omgd, lsb_of(43) * kPiGps);
    EXPECT_NEAR(e.M0, x.m0, lsb_of(31) * kPiGps);
    EXPECT_NEAR(e.f0, x.af0, lsb_of(31));
    EXPECT_NEAR(e.tgd[0], x.tgd, lsb_of(31));
    EXPECT_EQ(e.f2, 0.0);
}

// One satellite block of message 18 (phase) or 19 (range).
Rtcm2Bits obs_block(int type, int sync, int pcode, int glo, int prn, int loss, int64_t value) {
    Rtcm2Bits b;
    b.put(1, sync).put(1, pcode).put(1, glo).put(5, prn);
    if (type == 18) {
        b.put(3, 0).put(5, loss).put(32, value);
    } else {
        b.put(8, 0).put(32, value);
    }
    return b;
}

// Puts the 24-bit head (frequency, two spare bits, microseconds) before the blocks, so the first
// block starts at bit 72 of the message, where the decoder's loop begins.
Rtcm2Bits obs_message(int freq, int usec, std::vector<Rtcm2Bits> blocks) {
    Rtcm2Bits b;
    b.put(2, freq).put(2, 0).put(20, usec);
    blocks.insert(blocks.begin(), b);
    return join(blocks);
}

TEST(Rtcm2Decode, Types18And19AssembleAnEpochUntilTheSyncFlagClears) {
    Block b;
    int seq = 1;
    auto send = [&](int type, int freq, int usec, std::vector<Rtcm2Bits> blocks) {
        seq = (seq + 1) % 8;
        return b.send({type, 5, 100, seq, 0}, obs_message(freq, usec, std::move(blocks)));
    };
    const int s3 = sat_index_from_prn(SYS_GPS, 3), s32 = sat_index_from_prn(SYS_GPS, 32);
    // PRN 0 gives satellite 32. Both blocks have sync set, so the epoch stays open and the result
    // is 0.
    EXPECT_EQ(send(18, 0, 500000, {obs_block(18, 1, 0, 0, 3, 4, -2560), obs_block(18, 1, 1, 0, 0, 9, 512)}),
              0);
    // Frequency 2 fills slot 1 of the record that satellite 3 already has; station, Z-count and
    // microseconds are the same, so no new set is started.
    EXPECT_EQ(send(18, 2, 500000, {obs_block(18, 1, 1, 0, 3, 4, 256)}), 0);
    EXPECT_EQ(send(19, 0, 500000, {obs_block(19, 1, 0, 0, 3, 0, 1000000000)}), 0);
    // The cleared sync flag closes the epoch: four messages have made two records.
    EXPECT_EQ(send(19, 2, 500000, {obs_block(19, 0, 1, 0, 3, 0, 1000000050)}), 1);
    ASSERT_EQ(b->obs.n, 2);
    const obs_record_t& r = b->obs.data[0];
    EXPECT_EQ(r.sat, s3);
    // The Z-count gives 60 s and the message's 500000 microseconds the remaining half second.
    EXPECT_DOUBLE_EQ(time_to_gps_week(r.time, nullptr), 86400.0 + 12 * 3600.0 + 60.5);
    // -2560 / 256 with the sign turned; the raw 256 on L2 likewise becomes -1.
    EXPECT_DOUBLE_EQ(r.L[0], 10.0);
    EXPECT_DOUBLE_EQ(r.L[1], -1.0);
    // 1000000000 units of 0.02 m; the 50 more units on L2 add one metre.
    EXPECT_DOUBLE_EQ(r.P[0], 20000000.0);
    EXPECT_DOUBLE_EQ(r.P[1], 20000001.0);
    EXPECT_EQ(r.code[0], 1);   // 1C
    EXPECT_EQ(r.code[1], 19);  // 2P
    EXPECT_EQ(b->obs.data[1].sat, s32);
    EXPECT_EQ(b->obs.data[1].code[0], 2);  // 1P
    // The first epoch's loss counts are new: loss of lock set.
    EXPECT_EQ(r.LLI[0], 1);
    EXPECT_EQ(b->obs_complete, 1);

    // The next epoch starts a new set; the same count clears loss of lock, a changed one sets it.
    EXPECT_EQ(send(18, 0, 600000, {obs_block(18, 1, 0, 0, 3, 4, 0), obs_block(18, 0, 0, 0, 0, 10, 0)}), 1);
    ASSERT_EQ(b->obs.n, 2);
    EXPECT_EQ(b->obs.data[0].LLI[0], 0);
    EXPECT_EQ(b->obs.data[1].LLI[0], 1);
    // The phase on L2 came from the epoch before and must not remain in the reused record.
    EXPECT_EQ(b->obs.data[0].L[1], 0.0);
    // Both blocks clear the sync flag. It takes effect only at the end of the message, so the
    // second block still joins the first in one set.
    EXPECT_EQ(send(18, 0, 700000, {obs_block(18, 0, 0, 0, 3, 4, 0), obs_block(18, 0, 0, 0, 0, 10, 0)}), 1);
    EXPECT_EQ(b->obs.data[0].LLI[0], 0);
    EXPECT_EQ(b->obs.data[1].LLI[0], 0);
    // A message with room for no block clears the flag.
    EXPECT_EQ(send(18, 0, 700000, {}), 0);
    EXPECT_EQ(b->obs_complete, 0);
}

TEST(Rtcm2Decode, Types18And19SkipGlonassAndRefuseOddFrequencies) {
    Block b;
    TraceCapture trace(4);
    // Refused for its frequency before a block is read, so the observation set is left alone.
    EXPECT_EQ(b.send({18, 5, 100, 1, 0}, obs_message(1, 0, {obs_block(18, 0, 0, 0, 3, 0, 0)})), -1);
    // The GLONASS block is passed over, and the GPS block behind it is still stored and closes the
    // epoch.
    EXPECT_EQ(b.send({19, 5, 100, 2, 0},
                     obs_message(0, 0, {obs_block(19, 1, 0, 1, 7, 0, 5), obs_block(19, 0, 0, 0, 4, 0, 5)})),
              1);
    EXPECT_EQ(b->obs.n, 1);
    EXPECT_EQ(b->obs.data[0].sat, sat_index_from_prn(SYS_GPS, 4));
    const std::string text = trace.text();
    EXPECT_NE(text.find("rtcm2 18 not supported frequency: freq=1"), std::string::npos) << text;
    // sys=4 is the printed value of SYS_GLO.
    EXPECT_NE(text.find("rtcm2 19 satellite number error: sys=4 prn=7"), std::string::npos) << text;
}

TEST(Rtcm2Decode, Type22DeltasAndHeight) {
    struct Case {
        const char* what;
        Rtcm2Bits data;
        double hgt;
    };
    // One data word ends exactly at the required 72 bits; the other two cases fill 96. A height of
    // 51200 is 2.0 m at 25600 units per metre, and the flag makes the same number count as no
    // height.
    const Case cases[] = {
        {"one word", Rtcm2Bits().put(8, 25).put(8, -50).put(8, 127), 0.0},
        {"height", Rtcm2Bits().put(8, 25).put(8, -50).put(8, 127).put(5, 0).put(1, 0).put(18, 51200), 2.0},
        {"no-height flag", Rtcm2Bits().put(8, 25).put(8, -50).put(8, 127).put(5, 0).put(1, 1).put(18, 51200),
         0.0},
    };
    for (const Case& c : cases) {
        Block b;
        // A leftover height, to show that a message without one sets it to 0 instead of keeping
        // the old value.
        b->station.hgt = 9.0;
        EXPECT_EQ(b.send({22, 5, 100, 1, 0}, c.data), 5) << c.what;
        EXPECT_EQ(b->station.delta_type, 1) << c.what;
        EXPECT_DOUBLE_EQ(b->station.del[0], 25 / 25600.0) << c.what;
        EXPECT_DOUBLE_EQ(b->station.del[1], -50 / 25600.0) << c.what;
        EXPECT_DOUBLE_EQ(b->station.del[2], 127 / 25600.0) << c.what;
        EXPECT_DOUBLE_EQ(b->station.hgt, c.hgt) << c.what;
        EXPECT_EQ(b->staid, 5);
    }
}

TEST(Rtcm2Decode, TooShortMessagesAreRefusedUncounted) {
    struct Case {
        int type;
        int words;
        const char* trace;
    };
    // Each case is one word short of its minimum: types 3 and 17 need 18 and 66 bytes, the others
    // 9. That catches a length test that is one word too lax.
    const Case cases[] = {
        {3, 3, "rtcm2 3 length error: len=15"},    {14, 0, "rtcm2 14 length error: len=6"},
        {17, 19, "rtcm2 17 length error: len=63"}, {18, 0, "rtcm2 18 length error: len=6"},
        {19, 0, "rtcm2 19 length error: len=6"},   {22, 0, "rtcm2 22 length error: len=6"},
    };
    for (const Case& c : cases) {
        Block b;
        TraceCapture trace(4);
        Rtcm2Bits data;
        for (int i = 0; i < c.words; ++i) data.put(24, 0x123456);
        EXPECT_EQ(b.send({c.type, 5, 100, 1, 0}, data), -1) << c.type;
        // The length error is found after dispatch, so the sum shows that the count follows the
        // result.
        EXPECT_EQ(counted(b.rtcm), 0u) << c.type;
        EXPECT_NE(trace.text().find(c.trace), std::string::npos) << c.type;
    }
}

// ---- a real stream --------------------------------------------------------------------------

std::vector<uint8_t> read_capture(const char* name) {
    return testsupport::readCapture(std::string(KORVANE_SOURCE_DIR) + "/clas/testdata/" + name);
}

// Returns the first number stored under the key, or NAN when the key is absent, which makes a
// later EXPECT_NEAR fail. Callers that want one satellite's values pass just that satellite's part
// of the line, as the keys repeat.
double json_number(const std::string& line, const char* key) {
    const size_t at = line.find(std::string("\"") + key + "\":");
    // The 3 covers the two quotes and the colon around the key; stod stops at the comma or brace
    // after the number.
    return at == std::string::npos ? NAN : std::stod(line.substr(at + std::strlen(key) + 3));
}

// Every message gpsd reads is decoded with its station and Z-count; where the decoder takes the
// message, the corrections of type 1 and the positions of type 3 agree with gpsd's values.
TEST(Rtcm2Decode, RealStreamAgreesWithGpsd) {
    std::vector<std::string> want;
    std::ifstream chk(std::string(KORVANE_SOURCE_DIR) + "/clas/testdata/naujoks-rtcm2.log.chk");
    for (std::string line; std::getline(chk, line);) {
        if (line.find("\"class\":\"RTCM2\"") != std::string::npos) want.push_back(line);
    }
    // Guards against a missing or cut reference file, with which the loops below would check
    // nothing.
    ASSERT_EQ(want.size(), 85u);
    Block b;
    b->msg_text_on = 1;
    std::vector<int> results;
    std::vector<std::string> texts;
    // Copies taken as each message ends, because later messages overwrite the table and the
    // station.
    std::vector<std::vector<dgps_correction_t>> tables;
    std::vector<station_info_t> stations;
    for (uint8_t x : read_capture("naujoks-rtcm2.log")) {
        const int before = b->frame_bytes;
        // Cleared before each byte, so a message refused before its text is written is recorded
        // with an empty text rather than the previous one.
        b->msg_text[0] = '\0';
        const int r = input_rtcm2(b.rtcm, x);
        // Recognises the byte that completes a message: the last word's three bytes bring the
        // count to len and the count returns to 0. The result alone would not do, since 0 and -1
        // are also recorded.
        if (before > 0 && b->frame_bytes == 0 && before + 3 == b->len) {
            results.push_back(r);
            texts.emplace_back(b->msg_text);
            tables.push_back(b.dgps);
            stations.push_back(b->station);
        }
    }
    // gpsd's reading starts six messages into the stream.
    ASSERT_EQ(results.size(), want.size() + 6);
    int type1 = 0, type3 = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const std::string& w = want[i];
        const size_t k = i + 6;
        const int type = static_cast<int>(json_number(w, "type"));
        char head[96];
        // Same format as the decoder's own text, filled from gpsd's values. gpsd gives the length
        // in data words, so 6 + 3 * length is the byte count with the header.
        std::snprintf(head, sizeof head, "RTCM %2d (%4d) zcnt=%7.1f staid=%3d seqno=%d", type,
                      6 + 3 * static_cast<int>(json_number(w, "length")), json_number(w, "zcount"),
                      static_cast<int>(json_number(w, "station_id")),
                      static_cast<int>(json_number(w, "seqnum")));
        EXPECT_EQ(texts[k], head) << w;
        // A type 1 message that was not accepted stored nothing, so its table is not compared; the
        // count at the end keeps this exception from hiding a general failure.
        if (type == 1 && results[k] == 7) {
            ++type1;
            for (size_t at = w.find("{\"ident\""); at != std::string::npos;
                 at = w.find("{\"ident\"", at + 1)) {
                // Cuts out one satellite's object, so that the key search cannot run on into the
                // next.
                const std::string s = w.substr(at, w.find('}', at) - at);
                const int prn = static_cast<int>(json_number(s, "ident"));
                const dgps_correction_t& c = tables[k][sat_index_from_prn(SYS_GPS, prn) - 1];
                // gpsd prints three decimals; the tolerance is half of the last one.
                EXPECT_NEAR(c.prc, json_number(s, "prc"), 5e-4) << s;
                EXPECT_NEAR(c.rrc, json_number(s, "rrc"), 5e-4) << s;
                EXPECT_EQ(c.iod, static_cast<int>(json_number(s, "iod"))) << s;
                EXPECT_EQ(c.udre, json_number(s, "udre")) << s;
            }
        } else if (type == 3) {
            ++type3;
            EXPECT_EQ(results[k], 5) << w;
            // Half of the 0.01 m step in which coordinates are sent.
            EXPECT_NEAR(stations[k].pos[0], json_number(w, "x"), 5e-3) << w;
            EXPECT_NEAR(stations[k].pos[1], json_number(w, "y"), 5e-3) << w;
            EXPECT_NEAR(stations[k].pos[2], json_number(w, "z"), 5e-3) << w;
        } else if (type == 14 || type == 16) {
            EXPECT_EQ(results[k], type == 14 ? 6 : 9) << w;
        }
    }
    // Without these counts the comparisons above could pass by never being reached.
    EXPECT_GE(type1, 30);
    EXPECT_EQ(type3, 5);
    EXPECT_STREQ(b->special_msg, "SAPOS_EPS");
    // Taken from type 14 messages, the one place where the RTCM 2 decoder sets leap seconds.
    EXPECT_EQ(b->nav.leaps, 15);
}

// A recording of type 9 messages sent back to back (gpsd's test capture "sample.rtcm2" from a
// DGPSIP server, with garbage in front), checked against gpsdecode's reading of the same bytes
// (the .chk beside it is `gpsdecode -j` output). Where one message ends inside a six-of-eight
// byte, the rest of that byte starts the next preamble: every message must still come out, with
// gpsdecode's header and corrections.
TEST(Rtcm2Decode, BackToBackMessagesAllAgreeWithGpsdecode) {
    std::vector<std::string> want;
    std::ifstream chk(std::string(KORVANE_SOURCE_DIR) + "/clas/testdata/dgpsip-rtcm2.log.chk");
    for (std::string line; std::getline(chk, line);) {
        if (line.find("\"class\":\"RTCM2\"") != std::string::npos) want.push_back(line);
    }
    ASSERT_EQ(want.size(), 131u);
    Block b;
    b->msg_text_on = 1;
    size_t k = 0;
    for (uint8_t x : read_capture("dgpsip-rtcm2.log")) {
        const int before = b->frame_bytes;
        const int r = input_rtcm2(b.rtcm, x);
        // The same test for a completed message as in the stream test above. Here the comparison
        // is made at once, before the next byte can change the block, so no copies are needed.
        if (!(before > 0 && b->frame_bytes == 0 && before + 3 == b->len)) continue;
        // Fatal, because the next line would read past the end of the list.
        ASSERT_LT(k, want.size()) << "more messages than gpsdecode reads";
        const std::string& w = want[k++];
        char head[96];
        std::snprintf(head, sizeof head, "RTCM %2d (%4d) zcnt=%7.1f staid=%3d seqno=%d",
                      static_cast<int>(json_number(w, "type")),
                      6 + 3 * static_cast<int>(json_number(w, "length")), json_number(w, "zcount"),
                      static_cast<int>(json_number(w, "station_id")),
                      static_cast<int>(json_number(w, "seqnum")));
        EXPECT_EQ(std::string(b->msg_text), head) << w;
        // With this capture each message must be accepted, not merely recognised.
        EXPECT_EQ(r, 7) << w;
        EXPECT_EQ(b->stah, static_cast<int>(json_number(w, "station_health"))) << w;
        int sats = 0;
        for (size_t at = w.find("{\"ident\""); at != std::string::npos; at = w.find("{\"ident\"", at + 1)) {
            const std::string s = w.substr(at, w.find('}', at) - at);
            const int prn = static_cast<int>(json_number(s, "ident"));
            const dgps_correction_t& c = b.dgps[sat_index_from_prn(SYS_GPS, prn) - 1];
            EXPECT_NEAR(c.prc, json_number(s, "prc"), 5e-4) << s;
            EXPECT_NEAR(c.rrc, json_number(s, "rrc"), 5e-4) << s;
            EXPECT_EQ(c.iod, static_cast<int>(json_number(s, "iod"))) << s;
            EXPECT_EQ(c.udre, json_number(s, "udre")) << s;
            ++sats;
        }
        // A line without satellites would pass the loop above unchecked.
        EXPECT_GT(sats, 0) << w;
    }
    // The other half of the check on the number of messages: none may be missing at the end.
    EXPECT_EQ(k, want.size());
    // The decoder's own counter agrees, so no message was refused or filed under another type.
    EXPECT_EQ(b->count2[9], want.size());
}

}  // namespace
}  // namespace korvane::clas
