// The u-blox reader and the navigation frame decoders, fed with frames written here from the
// published UBX payload layouts and the interface documents' field tables, and with real
// receiver recordings checked against gpsd's reading of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/codecs/checksums.h"
#include "clas/codecs/raw.h"

namespace korvane::clas {
namespace {

using Bytes = std::vector<uint8_t>;

// --- test-side writers ---------------------------------------------------------------

void le(Bytes& b, uint64_t v, int n) {
    // The lowest byte goes out first, so le(b, 0x1234, 2) pushes 0x34 and then 0x12. Bytes of v
    // above the n-th are dropped, which lets callers pass a wider integer; a 16-bit field holds
    // only the low 16 bits.
    for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The bit pattern is copied into an integer rather than converted, so the reader gets back exactly
// the double that was written and the tests may compare it with EXPECT_EQ.
void le_f64(Bytes& b, double v) {
    uint64_t u;
    memcpy(&u, &v, 8);
    le(b, u, 8);
}
void le_f32(Bytes& b, float v) {
    uint32_t u;
    memcpy(&u, &v, 4);
    le(b, u, 4);
}

// Wraps a payload into a complete frame: two sync bytes, class, id, a two-byte length, the payload
// and two checksum bytes. The frame is therefore eight bytes longer than its payload, which is the
// length the message descriptions show.
Bytes ubx_frame(int cls, int id, const Bytes& payload) {
    Bytes f = {0xB5, 0x62, static_cast<uint8_t>(cls), static_cast<uint8_t>(id)};
    le(f, payload.size(), 2);
    f.insert(f.end(), payload.begin(), payload.end());
    uint8_t a = 0, b = 0;
    // The running sums start at the class byte, so the sync bytes stay outside the checksum while
    // the length is covered. For class 0x0A, id 0x04 and an empty payload, a ends at 0x0E and b
    // runs through 0x0A, 0x18, 0x26 to 0x34.
    for (size_t i = 2; i < f.size(); i++) {
        a = static_cast<uint8_t>(a + f[i]);
        b = static_cast<uint8_t>(b + a);
    }
    f.push_back(a);
    f.push_back(b);
    return f;
}

// The time of week is split into whole milliseconds and a signed nanosecond remainder. The flags
// carry the validity bits: 0x0C sets both the week and the time bit, which the reader demands
// before it takes over the time.
Bytes nav_sol(int week, uint32_t itow_ms, int32_t ftow_ns, int flags) {
    Bytes p;
    le(p, itow_ms, 4);
    le(p, static_cast<uint32_t>(ftow_ns), 4);
    le(p, static_cast<uint16_t>(week), 2);
    p.push_back(3);  // gpsFix
    p.push_back(static_cast<uint8_t>(flags));
    // Twelve bytes are written so far; the zeros fill the payload up to its fixed 52 bytes.
    p.resize(52, 0);
    return ubx_frame(0x01, 0x06, p);
}

// One satellite's entry in a RAWX epoch, in the units of the message: range in metres, phase in
// cycles, Doppler in Hz, lock time in milliseconds. The ints are cut to one byte when written,
// except lock_ms, which gets two.
struct RawxMeas {
    int gnss, sv;
    double pr, cp;
    float dop;
    int lock_ms, cno, cp_stdev, trk, freq_id;
};

// Builds a 16-byte header followed by one 32-byte record per measurement. The order of the pushes
// is the wire layout, so a field moved here shifts everything after it.
Bytes rxm_rawx(double tow, int week, const std::vector<RawxMeas>& meas) {
    Bytes p;
    le_f64(p, tow);
    le(p, static_cast<uint16_t>(week), 2);
    p.push_back(18);  // leapS
    // The count comes from the vector, so it agrees with the payload length as long as there are
    // at most 255 measurements.
    p.push_back(static_cast<uint8_t>(meas.size()));
    p.push_back(1);  // recStat
    p.push_back(1);  // version
    le(p, 0, 2);
    for (const RawxMeas& m : meas) {
        le_f64(p, m.pr);
        le_f64(p, m.cp);
        le_f32(p, m.dop);
        p.push_back(static_cast<uint8_t>(m.gnss));
        p.push_back(static_cast<uint8_t>(m.sv));
        p.push_back(0);  // sigId
        p.push_back(static_cast<uint8_t>(m.freq_id));
        le(p, static_cast<uint16_t>(m.lock_ms), 2);
        p.push_back(static_cast<uint8_t>(m.cno));
        p.push_back(2);  // prStdev
        p.push_back(static_cast<uint8_t>(m.cp_stdev));
        p.push_back(1);  // doStdev
        p.push_back(static_cast<uint8_t>(m.trk));
        p.push_back(0);
    }
    return ubx_frame(0x02, 0x15, p);
}

// Writes an eight-byte header and then the navigation words, each four bytes with the lowest
// first. Ten LNAV words make a payload of 48 bytes and a frame of 56.
Bytes rxm_sfrbx(int gnss, int sv, const std::vector<uint32_t>& words, int freq_id = 0) {
    Bytes p = {static_cast<uint8_t>(gnss),
               static_cast<uint8_t>(sv),
               0,
               static_cast<uint8_t>(freq_id),
               static_cast<uint8_t>(words.size()),
               0,
               2,
               0};
    for (uint32_t w : words) le(p, w, 4);
    return ubx_frame(0x02, 0x13, p);
}

// MSB-first bit writer of the test encoders.
void put_bits(uint8_t* b, int pos, int len, uint64_t v) {
    // Bits of v above len are ignored, and positions count from the top bit of byte 0. Writing 5
    // in 3 bits at position 43 touches byte 5 with shifts 4, 3 and 2 and gives 0x14.
    for (int i = 0; i < len; i++) {
        int bit = static_cast<int>(v >> (len - 1 - i) & 1);
        int p = pos + i;
        // The target bit is cleared before the new one is set, so a field can be written again
        // over an older value. Tests rely on this when they alter one field of a prepared buffer.
        b[p / 8] = static_cast<uint8_t>((b[p / 8] & ~(0x80 >> p % 8)) | bit << (7 - p % 8));
    }
}
// The inverse of put_bits for fields of up to 64 bits. The result is unsigned; a negative field
// comes back as its two's complement pattern without sign extension.
uint64_t get_bits(const uint8_t* b, int pos, int len) {
    uint64_t v = 0;
    for (int i = 0; i < len; i++) v = v << 1 | (b[(pos + i) / 8] >> (7 - (pos + i) % 8) & 1);
    return v;
}

// GPS LNAV subframes, laid out from IS-GPS-200's word tables: raw broadcast integers.
struct Lnav {
    // The defaults are one consistent set: iodc, iode2 and iode3 all hold 94, and toc equals toe.
    // A test that wants a rejected set changes a single one of them.
    int week10 = 69, code = 1, ura = 0, health = 0, iodc = 94, l2p = 0, tgd = 4, toc = 27900;
    int af2 = 0, af1 = -98, af0 = -564075;
    int iode2 = 94, crs = -2629, deltan = 12436;
    int64_t m0 = 711953732;
    int cuc = -2404;
    uint32_t e = 26888654;
    int cus = 3112;
    // This value is above the largest signed 32-bit number, hence the unsigned type. Scaled by
    // 2^-19 it gives a square root of the semi-major axis of about 5153.77.
    uint32_t sqrta = 2702062248u;
    int toe = 27900, fit = 0;
    int cic = -5;
    int64_t omega0 = 1955503549;
    int cis = 0;
    int64_t i0 = 660807403;
    int crc = 8635;
    int64_t omega = 559388649;
    int omegad = -22915, iode3 = 94, idot = -569;
    int tow = 442596 / 6;  // subframe 1's hand-over word count
};

// Words as u-blox delivers them: 24 data bits above 6 parity bits (left zero).
std::vector<uint32_t> to_words(const uint8_t* sf) {
    std::vector<uint32_t> w;
    // The 30 bytes hold 240 bits without parity, which is ten words of 24 bits. The shift by 6
    // leaves room for the parity bits below the data.
    for (int i = 0; i < 10; i++) w.push_back(static_cast<uint32_t>(get_bits(sf, 24 * i, 24)) << 6);
    return w;
}

// Positions count data bits only, parity left out, so bit 24 is the start of the second word. The
// preamble fills the first byte, and the subframe id follows the 17-bit hand-over word count at
// bit 43.
void lnav_header(uint8_t* sf, int tow, int id) {
    put_bits(sf, 0, 8, 0x8B);
    put_bits(sf, 24, 17, static_cast<uint64_t>(tow));
    put_bits(sf, 43, 3, static_cast<uint64_t>(id));
}

std::vector<uint32_t> lnav_subframe(const Lnav& e, int id) {
    uint8_t sf[30] = {};
    // Cuts a signed value to its two's complement in len bits. The af0 of -564075 becomes 4194304
    // - 564075 = 3630229 in 22 bits.
    auto s = [](int64_t v, int len) { return static_cast<uint64_t>(v) & ((1ull << len) - 1); };
    // The count runs in units of six seconds, one per subframe, so subframes 1 to 3 of one set
    // carry tow, tow + 1 and tow + 2.
    lnav_header(sf, e.tow + id - 1, id);
    if (id == 1) {
        put_bits(sf, 48, 10, s(e.week10, 10));
        put_bits(sf, 58, 2, s(e.code, 2));
        put_bits(sf, 60, 4, s(e.ura, 4));
        put_bits(sf, 64, 6, s(e.health, 6));
        // The ten-bit IODC is split: its top two bits go here and its low eight to bit 168. A
        // value of 0x100 | 93 is stored as 1 and 93, and the low part is what must match the IODE
        // of the other subframes.
        put_bits(sf, 70, 2, s(e.iodc >> 8, 2));
        put_bits(sf, 72, 1, s(e.l2p, 1));
        put_bits(sf, 160, 8, s(e.tgd, 8));
        put_bits(sf, 168, 8, s(e.iodc, 8));
        put_bits(sf, 176, 16, s(e.toc, 16));
        put_bits(sf, 192, 8, s(e.af2, 8));
        put_bits(sf, 200, 16, s(e.af1, 16));
        put_bits(sf, 216, 22, s(e.af0, 22));
    } else if (id == 2) {
        put_bits(sf, 48, 8, s(e.iode2, 8));
        put_bits(sf, 56, 16, s(e.crs, 16));
        put_bits(sf, 72, 16, s(e.deltan, 16));
        // A 32-bit field does not fit a 24-bit word, so its top byte ends one word and the other
        // 24 bits fill the next. The eccentricity, the square root of A and the 32-bit angles of
        // subframe 3 are split the same way.
        put_bits(sf, 88, 8, s(e.m0 >> 24, 8));
        put_bits(sf, 96, 24, s(e.m0, 24));
        put_bits(sf, 120, 16, s(e.cuc, 16));
        put_bits(sf, 136, 8, s(e.e >> 24, 8));
        put_bits(sf, 144, 24, s(e.e, 24));
        put_bits(sf, 168, 16, s(e.cus, 16));
        put_bits(sf, 184, 8, s(e.sqrta >> 24, 8));
        put_bits(sf, 192, 24, s(e.sqrta, 24));
        put_bits(sf, 216, 16, s(e.toe, 16));
        // A fit flag of 0 is what the decoder reports as a fit interval of 4 hours.
        put_bits(sf, 232, 1, s(e.fit, 1));
    } else if (id == 3) {
        put_bits(sf, 48, 16, s(e.cic, 16));
        put_bits(sf, 64, 8, s(e.omega0 >> 24, 8));
        put_bits(sf, 72, 24, s(e.omega0, 24));
        put_bits(sf, 96, 16, s(e.cis, 16));
        put_bits(sf, 112, 8, s(e.i0 >> 24, 8));
        put_bits(sf, 120, 24, s(e.i0, 24));
        put_bits(sf, 144, 16, s(e.crc, 16));
        put_bits(sf, 160, 8, s(e.omega >> 24, 8));
        put_bits(sf, 168, 24, s(e.omega, 24));
        put_bits(sf, 192, 24, s(e.omegad, 24));
        put_bits(sf, 216, 8, s(e.iode3, 8));
        put_bits(sf, 224, 14, s(e.idot, 14));
    }
    return to_words(sf);
}

// Angles are broadcast in semicircles. This is the value of pi that the GPS interface
// specification fixes for turning them into radians.
constexpr double kPi = 3.1415926535898;

struct RawDeleter {
    void operator()(raw_ctl_t* r) const {
        // free_raw works on the struct, so it has to run before the struct itself is deleted.
        free_raw(r);
        delete r;
    }
};
using RawPtr = std::unique_ptr<raw_ctl_t, RawDeleter>;

class UbxReader : public ::testing::Test {
  protected:
    // Builds a fresh reader on a reset engine state. Tests that loop over cases call it again by
    // hand, because the reader keeps lock times, half-cycle flags, subframes and options from
    // frame to frame; the reset of raw_ also releases the previous reader.
    void SetUp() override {
        engine_state_reset();
        raw_.reset(new raw_ctl_t);
        ASSERT_EQ(init_raw(raw_.get()), 1);
    }
    // Some tests replace the clock in the engine state, which would otherwise still be in force
    // for the tests that run after them.
    void TearDown() override { engine_state_reset(); }

    // Feeds the bytes; the result of the last completed frame (or of the last byte).
    int feed(const Bytes& bytes) {
        int last = 0;
        for (uint8_t c : bytes) {
            int r = input_raw(raw_.get(), RAW_FORMAT_UBX, c);
            // Zeros are passed over, so a result in the middle of the bytes survives the ones that
            // follow it. A return of 0 means that no byte gave a result, which is also what a good
            // frame without news, such as NAV-SOL, returns.
            if (r != 0) last = r;
        }
        return last;
    }
    int feed_all(std::initializer_list<Bytes> frames) {
        int last = 0;
        for (const Bytes& f : frames) last = feed(f);
        return last;
    }
    raw_ctl_t* raw() { return raw_.get(); }
    // There is no range check, so the epoch must be known to hold entry i. The reference points
    // into the reader's own storage and shows other data once a further epoch has been read.
    const obs_record_t& obs(int i) { return raw_->epoch_obs.data[i]; }

    RawPtr raw_;
};

// --- framing ---------------------------------------------------------------------

TEST_F(UbxReader, FramingErrorsResynchronise) {
    // NAV-SOL returns 0 even when it is decoded, so the test watches msg_time to tell whether the
    // frame was taken.
    Bytes sol = nav_sol(2100, 345600000, 0, 0x0C);
    // A length of 8185 payload bytes cannot fit; the next sync starts a new frame.
    Bytes too_long = {0xB5, 0x62, 0x01, 0x06, 0xF9, 0x1F};
    // The bytes go in one at a time to count the non-zero results: the bad length must be reported
    // once, not once for each remaining byte.
    int results[2] = {};
    int k = 0;
    for (uint8_t c : too_long) {
        int r = input_ubx(raw(), c);
        if (r) results[k++] = r;
    }
    EXPECT_EQ(k, 1);
    EXPECT_EQ(results[0], -1);
    EXPECT_EQ(feed(sol), 0);
    EXPECT_EQ(time_diff_seconds(raw()->msg_time, gps_week_to_time(2100, 345600.0)), 0.0);

    // One wrong checksum byte: -1, nothing decoded.
    Bytes bad = nav_sol(2100, 345700000, 0, 0x0C);
    // The bad frame carries 345700 s, so msg_time staying at 345600 s shows that the checksum is
    // tested before the contents are used.
    bad.back() ^= 1;
    EXPECT_EQ(feed(bad), -1);
    EXPECT_EQ(time_diff_seconds(raw()->msg_time, gps_week_to_time(2100, 345600.0)), 0.0);

    EXPECT_EQ(input_raw(raw(), 0, 0xB5), 0);
    FILE* fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(input_rawf(raw(), 1, fp), -2);
    fclose(fp);
}

TEST_F(UbxReader, FileInputReadsFramesAndEndsWithMinus2) {
    FILE* fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    // 0x55 occurs in neither sync byte, so the reader has to skip all 100 bytes before it finds
    // the frame.
    Bytes junk(100, 0x55);
    Bytes sol = nav_sol(2100, 1000, 0, 0x0C);
    fwrite(junk.data(), 1, junk.size(), fp);
    fwrite(sol.data(), 1, sol.size(), fp);
    fwrite(sol.data(), 1, 20, fp);  // cut inside a frame
    rewind(fp);
    // One call passes over the junk and returns at the end of the first whole frame. The next call
    // meets the end of the file 20 bytes into a 60-byte frame, and calls after the end keep
    // returning -2.
    EXPECT_EQ(input_rawf(raw(), RAW_FORMAT_UBX, fp), 0);
    EXPECT_EQ(time_diff_seconds(raw()->msg_time, gps_week_to_time(2100, 1.0)), 0.0);
    EXPECT_EQ(input_rawf(raw(), RAW_FORMAT_UBX, fp), -2);
    EXPECT_EQ(input_rawf(raw(), RAW_FORMAT_UBX, fp), -2);
    fclose(fp);
}

TEST_F(UbxReader, NavSolNeedsWeekAndTimeValid) {
    // 0x04 sets just one of the two validity bits, so the time must remain unset.
    EXPECT_EQ(feed(nav_sol(2100, 1000, 0, 0x04)), 0);
    EXPECT_EQ(raw()->msg_time.time, 0);
    // The 500000 ns are added to the 1000 ms, which gives 1.0005 s of week.
    EXPECT_EQ(feed(nav_sol(2100, 1000, 500000, 0x0C)), 0);
    EXPECT_NEAR(time_diff_seconds(raw()->msg_time, gps_week_to_time(2100, 1.0)), 0.0005, 1e-9);
}

// --- raw measurements ---------------------------------------------------------------

RawxMeas gps(int sv, double pr, double cp, int lock = 5000, int trk = 0x0F) {
    // The default trk of 0x0F sets four bits: range valid, phase valid, half cycle resolved and
    // half cycle subtracted. Tests clear single bits to get the exceptional cases.
    return RawxMeas{0, sv, pr, cp, -1234.5f, lock, 45, 1, trk, 0};
}

TEST_F(UbxReader, RawxEpochAndItsRecords) {
    // Week 0 stands for a receiver that does not know its time yet, so the whole epoch is refused.
    EXPECT_EQ(feed(rxm_rawx(100.0, 0, {gps(5, 2.1e7, 1.1e8)})), 0);  // week 0
    EXPECT_EQ(raw()->epoch_obs.n, 0);

    RawxMeas glo{6, 3, 2.2e7, 1.2e8, 100.0f, 5000, 40, 1, 0x0F, 9};
    RawxMeas loud = gps(7, 2.3e7, 1.3e8);
    loud.cno = 70;  // 280 quarter dB-Hz does not fit a byte
    RawxMeas gal{2, 11, 2.4e7, 1.4e8, 50.0f, 5000, 41, 1, 0x0F, 0};
    // Five records go in and four come out. A record without a satellite number takes no slot, so
    // the later ones move up: index 1 is PRN 7, index 2 the Galileo satellite and index 3 PRN 9.
    int r = feed(rxm_rawx(200.5, 2100, {gps(5, 2.1e7, -0.5), glo, loud, gal, gps(9, 0.0, 0.0, 5000, 0x00)}));
    ASSERT_EQ(r, 1);
    ASSERT_EQ(raw()->epoch_obs.n, 4);  // the GLONASS record has no satellite number
    EXPECT_EQ(obs(0).sat, sat_index_from_prn(SYS_GPS, 5));
    EXPECT_EQ(obs(0).L[0], 0.0);  // cpMes -0.5: no phase
    EXPECT_EQ(obs(0).LLI[0], 0);
    EXPECT_EQ(obs(0).P[0], 2.1e7);
    // The strength is stored in quarter dB-Hz, so 45 becomes 180. The 70 of the next satellite
    // would be 280 and is held at 255 instead of wrapping round to 24.
    EXPECT_EQ(obs(0).SNR[0], 180);
    EXPECT_FLOAT_EQ(obs(0).D[0], -1234.5f);
    EXPECT_STREQ(obs_code_to_text(obs(0).code[0], nullptr), "1C");
    EXPECT_EQ(obs(1).SNR[0], 255);
    EXPECT_STREQ(obs_code_to_text(obs(2).code[0], nullptr), "1X");
    EXPECT_EQ(obs(3).P[0], 0.0);  // trkStat without valid range and phase
    EXPECT_EQ(obs(3).L[0], 0.0);
    EXPECT_EQ(time_diff_seconds(raw()->msg_time, gps_week_to_time(2100, 200.5)), 0.0);
}

TEST_F(UbxReader, RawxLossOfLockFlags) {
    // Describes the second epoch of each case and the flags expected from it: bit 1 is a possible
    // cycle slip and bit 2 an unresolved half cycle.
    struct Case {
        const char* options;
        int lock2, trk2;
        int want;
    } cases[] = {
        {"", 6000, 0x0F, 0},      // lock time grows
        {"", 4000, 0x0F, 1},      // lock time falls
        {"", 0, 0x0F, 1},         // lock time 0
        {"", 6000, 0x0B, 2},      // half cycle unresolved
        {"", 6000, 0x03, 1 | 2},  // sub-half-cycle flag changed, unresolved
        {"-STD_SLIP=1", 4000, 0x0B, 0},
    };
    for (const Case& c : cases) {
        // Lock time and half-cycle state of the previous case would otherwise decide the flags of
        // this one, and its options would remain set.
        SetUp();
        snprintf(raw()->options, sizeof raw()->options, "%s", c.options);
        // The first epoch sets the reference with lock time 5000 and all tracking bits set. The
        // second repeats the same range and phase, so only lock time and tracking bits can cause a
        // flag.
        ASSERT_EQ(feed(rxm_rawx(100.0, 2100, {gps(5, 2.1e7, 1.1e8, 5000, 0x0F)})), 1);
        ASSERT_EQ(feed(rxm_rawx(101.0, 2100, {gps(5, 2.1e7, 1.1e8, c.lock2, c.trk2)})), 1);
        EXPECT_EQ(obs(0).LLI[0], c.want) << c.options << " lock " << c.lock2 << " trk " << c.trk2;
    }
}

TEST_F(UbxReader, TimeTagAdjustment) {
    snprintf(raw()->options, sizeof raw()->options, "-TADJ=0.1");
    // The option rounds the epoch to a multiple of 0.1 s, here from 100.003 to 100.0. PRN 6 has
    // the range bit cleared (0x0E) but keeps a phase.
    ASSERT_EQ(feed(rxm_rawx(100.003, 2100, {gps(5, 2.1e7, 1.1e8), gps(6, 0.0, 1.2e8, 5000, 0x0E)})), 1);
    EXPECT_NEAR(time_diff_seconds(raw()->msg_time, gps_week_to_time(2100, 100.0)), 0.0, 1e-9);
    // Moving the epoch back by 0.003 s must move the range by the distance light covers in that
    // time, about 899377 m, and the phase by 0.003 s of the L1 carrier, 4726260 cycles. Otherwise
    // time tag and measurements would no longer belong together.
    EXPECT_NEAR(obs(0).P[0], 2.1e7 - 0.003 * 299792458.0, 1e-4);
    EXPECT_NEAR(obs(0).L[0], 1.1e8 - 0.003 * 1575420000.0, 1e-3);
    EXPECT_EQ(obs(1).P[0], 0.0);  // an absent range stays absent
}

TEST_F(UbxReader, TrackingMessagesNeedTheReceiverTime) {
    // Both messages have a full header and one 56-byte record, so the missing receiver time is
    // what the test is about. These messages carry times of week but no week, and without an
    // earlier NAV-SOL they must be dropped quietly rather than reported as errors.
    Bytes d5(80 + 56, 0);
    d5[0] = 3;
    Bytes meas(104 + 56, 0);
    meas[2] = 1;
    EXPECT_EQ(feed(ubx_frame(0x03, 0x0A, d5)), 0);
    EXPECT_EQ(feed(ubx_frame(0x03, 0x10, meas)), 0);
    EXPECT_EQ(raw()->epoch_obs.n, 0);
}

// An eight-byte header and 24-byte records. Each satellite gets the same phase and range; only its
// number and signal strength differ, and lli is shared by the whole epoch.
Bytes rxm_raw(int week, int32_t itow_ms, std::initializer_list<std::pair<int, int>> sv_cno, int lli = 0) {
    Bytes p;
    le(p, static_cast<uint32_t>(itow_ms), 4);
    le(p, static_cast<uint16_t>(week), 2);
    p.push_back(static_cast<uint8_t>(sv_cno.size()));
    p.push_back(0);
    for (auto [sv, cno] : sv_cno) {
        // Phase comes before range here, the reverse of the order in RAWX.
        le_f64(p, 1.1e8);
        le_f64(p, 2.1e7);
        le_f32(p, 500.0f);
        p.push_back(static_cast<uint8_t>(sv));
        p.push_back(7);
        // The strength is a signed byte on the wire: -3 is sent as 0xFD and must be read back as
        // negative, not as 253.
        p.push_back(static_cast<uint8_t>(cno));
        p.push_back(static_cast<uint8_t>(lli));
    }
    return ubx_frame(0x02, 0x10, p);
}

TEST_F(UbxReader, RawEpochSnrPhaseSignAndLockTime) {
    snprintf(raw()->options, sizeof raw()->options, "-INVCP");
    ASSERT_EQ(feed(rxm_raw(2100, 1000000, {{5, 45}, {6, -3}, {7, 70}, {99, 40}})), 1);
    ASSERT_EQ(raw()->epoch_obs.n, 3);  // PRN 99 has no satellite number
    // The three strengths cover the range of the stored byte: 45 gives 180, -3 is held at 0 and 70
    // is held at 255.
    EXPECT_EQ(obs(0).SNR[0], 180);
    EXPECT_EQ(obs(1).SNR[0], 0);
    EXPECT_EQ(obs(2).SNR[0], 255);
    EXPECT_EQ(obs(0).L[0], -1.1e8);
    EXPECT_EQ(obs(0).P[0], 2.1e7);
    int sat = sat_index_from_prn(SYS_GPS, 5);
    // Lock time counts from the first epoch in which the satellite appears, so it starts at 0. The
    // next epoch is 2000 ms later and gives 2.0, and an epoch flagged with loss of lock starts the
    // count again. Satellite numbers begin at 1, hence the index sat - 1.
    EXPECT_EQ(raw()->lock_time[sat - 1][0], 0.0);
    ASSERT_EQ(feed(rxm_raw(2100, 1002000, {{5, 45}})), 1);
    EXPECT_EQ(raw()->lock_time[sat - 1][0], 2.0);
    ASSERT_EQ(feed(rxm_raw(2100, 1003000, {{5, 45}}, 1)), 1);
    EXPECT_EQ(raw()->lock_time[sat - 1][0], 0.0);
    EXPECT_EQ(feed(rxm_raw(0, 1004000, {{5, 45}})), 0);
}

// Tracking records: transmission time and phase in 2^-32 ms / cycles.
int64_t trk_time(double seconds) {
    // For a time near 345600 s the product is about 1.5e18 and fits 64 bits, but a double resolves
    // such a time of week only to about 6e-11 s, or 2 cm of range. The range checks allow 5 cm for
    // that reason.
    return static_cast<int64_t>(std::llround(seconds * 1000.0 * 4294967296.0));
}

TEST_F(UbxReader, TrackingMeasurementsGiveRangesFromTheEpoch) {
    // Supplies the week and a rough time; the record itself only says when the signal left the
    // satellite.
    feed(nav_sol(2100, 345599000, 0, 0x0C));
    auto meas = [](int lock) {
        Bytes p(104 + 56, 0);
        p[2] = 1;
        uint8_t* r = p.data() + 104;
        r[1] = 7;  // quality
        r[4] = 0;  // GPS
        r[5] = 5;
        r[8] = 0xA0;  // phase locked, half cycle resolved
        r[17] = static_cast<uint8_t>(lock);
        // The field counts 1/256 dB-Hz, so 45 is written as 45 * 256 and must come out as 180
        // quarter units.
        uint16_t cno = 45 * 256;
        memcpy(r + 20, &cno, 2);
        int64_t t = trk_time(345599.93);
        memcpy(r + 24, &t, 8);
        // Whole cycles sit above 32 fractional bits. The reader reverses the sign, so -1000 here
        // is expected as +1000 in the observation.
        int64_t phase = static_cast<int64_t>(-1000) << 32;
        memcpy(r + 32, &phase, 8);
        int32_t dop = 1024;
        memcpy(r + 40, &dop, 4);
        return ubx_frame(0x03, 0x10, p);
    };
    ASSERT_EQ(feed(meas(50)), 1);
    ASSERT_EQ(raw()->epoch_obs.n, 1);
    EXPECT_EQ(time_diff_seconds(raw()->msg_time, gps_week_to_time(2100, 345600.0)), 0.0);
    // The signal left at 345599.93 s and the epoch is taken as 345600.0 s, so the travel time is
    // 0.07 s and the range about 20985472 m.
    EXPECT_NEAR(obs(0).P[0], 0.07 * 299792458.0, 0.05);  // seconds of week as doubles
    EXPECT_EQ(obs(0).L[0], 1000.0);
    EXPECT_FLOAT_EQ(obs(0).D[0], 10.0f);
    EXPECT_EQ(obs(0).SNR[0], 180);
    EXPECT_EQ(obs(0).LLI[0], 0);
    // Both records have the same times and phase, so the drop of the lock counter from 50 to 20 is
    // the sole reason for the slip flag.
    ASSERT_EQ(feed(meas(20)), 1);  // the lock counter fell
    EXPECT_EQ(obs(0).LLI[0], 1);

    // The header announces one record but the payload ends after it. The reader must report an
    // error instead of reading past the frame.
    Bytes short_meas(104, 0);
    short_meas[2] = 1;
    EXPECT_EQ(feed(ubx_frame(0x03, 0x10, short_meas)), -1);
}

TEST_F(UbxReader, TrackingD5Records) {
    feed(nav_sol(2100, 345599000, 0, 0x0C));
    Bytes p(80 + 56, 0);
    // With type 3 the records start at byte 80. Their layout differs from the other tracking
    // message: the transmission time stands at offset 0, the phase at 8 and the satellite number
    // at 34.
    p[0] = 3;
    uint8_t* r = p.data() + 80;
    int64_t t = trk_time(345599.93);
    memcpy(r, &t, 8);
    int64_t phase = static_cast<int64_t>(2000) << 32;
    memcpy(r + 8, &phase, 8);
    int32_t dop = 4096 * 3;
    memcpy(r + 16, &dop, 4);
    uint16_t cno = 40 * 256;
    memcpy(r + 32, &cno, 2);
    r[34] = 9;     // PRN
    r[41] = 7;     // quality
    r[54] = 0x09;  // phase locked, half cycle
    ASSERT_EQ(feed(ubx_frame(0x03, 0x0A, p)), 1);
    ASSERT_EQ(raw()->epoch_obs.n, 1);
    EXPECT_EQ(obs(0).sat, sat_index_from_prn(SYS_GPS, 9));
    EXPECT_NEAR(obs(0).P[0], 0.07 * 299792458.0, 0.05);  // seconds of week as doubles
    // The sign is reversed as in the other tracking message, and the half-cycle bit adds half a
    // cycle: 2000 becomes -2000.5.
    EXPECT_EQ(obs(0).L[0], -2000.5);
    EXPECT_FLOAT_EQ(obs(0).D[0], 3.0f);
    EXPECT_EQ(obs(0).SNR[0], 160);
}

TEST_F(UbxReader, MessageDescriptions) {
    // The text is written only on request. The number in brackets is the length of the whole
    // frame, 52 + 8 = 60 for NAV-SOL, and a message the reader has no decoder for is described by
    // its class and id.
    raw()->want_type_text = 1;
    feed(nav_sol(2100, 1000, 0, 0x0C));
    EXPECT_STREQ(raw()->msg_type, "UBX NAV-SOL   (  60):");
    feed(ubx_frame(0x0A, 0x04, {}));
    EXPECT_STREQ(raw()->msg_type, "UBX 0x0A 0x04 (   8)");
    feed(rxm_sfrbx(0, 3, lnav_subframe(Lnav{}, 1)));
    EXPECT_STREQ(raw()->msg_type, "UBX RXM-SFRBX (  56): sys=0 prn=  3");
}

// --- GPS LNAV ---------------------------------------------------------------------

TEST_F(UbxReader, LnavEphemerisDecodesWithinOneLsb) {
    Lnav e;
    int sat = sat_index_from_prn(SYS_GPS, 3);
    // Subframes 1 and 2 are merely stored and give 0. The third completes the set, and the result
    // 2 announces a new ephemeris for the satellite named in eph_sat.
    EXPECT_EQ(feed(rxm_sfrbx(0, 3, lnav_subframe(e, 1))), 0);
    EXPECT_EQ(feed(rxm_sfrbx(0, 3, lnav_subframe(e, 2))), 0);
    ASSERT_EQ(feed(rxm_sfrbx(0, 3, lnav_subframe(e, 3))), 2);
    EXPECT_EQ(raw()->eph_sat, sat);
    const broadcast_eph_t& eph = raw()->nav.eph[sat - 1];
    EXPECT_EQ(eph.sat, sat);
    EXPECT_EQ(eph.iode, 94);
    EXPECT_EQ(eph.iodc, 94);
    EXPECT_EQ(eph.code, 1);
    EXPECT_EQ(eph.week, resolve_gps_week(69));
    EXPECT_NEAR(eph.tgd[0], 4 * std::ldexp(1.0, -31), 1e-20);
    // The tolerance is half of the field's last bit, 2^-31, so a raw integer that is off by one
    // would fail.
    EXPECT_NEAR(eph.f0, -564075 * std::ldexp(1.0, -31), std::ldexp(1.0, -32));
    EXPECT_NEAR(eph.f1, -98 * std::ldexp(1.0, -43), std::ldexp(1.0, -44));
    EXPECT_NEAR(eph.crs, -2629 / 32.0, 1.0 / 64);
    EXPECT_NEAR(eph.deln, 12436 * std::ldexp(1.0, -43) * kPi, std::ldexp(1.0, -44) * kPi);
    EXPECT_NEAR(eph.M0, 711953732 * std::ldexp(1.0, -31) * kPi, std::ldexp(1.0, -32) * kPi);
    EXPECT_NEAR(eph.e, 26888654 * std::ldexp(1.0, -33), std::ldexp(1.0, -34));
    double sqrt_a = 2702062248.0 * std::ldexp(1.0, -19);
    // The engine stores A itself while the message carries its square root, so the comparison is
    // made on the root, in the unit of the broadcast field.
    EXPECT_NEAR(std::sqrt(eph.A), sqrt_a, std::ldexp(1.0, -20));
    // The raw toe counts 16 s: 27900 * 16 = 446400.
    EXPECT_EQ(eph.toes, 446400.0);
    EXPECT_EQ(eph.fit, 4.0);
    EXPECT_NEAR(eph.cic, -5 * std::ldexp(1.0, -29), 1e-15);
    EXPECT_NEAR(eph.OMG0, 1955503549 * std::ldexp(1.0, -31) * kPi, 1e-9);
    EXPECT_NEAR(eph.i0, 660807403 * std::ldexp(1.0, -31) * kPi, 1e-9);
    EXPECT_NEAR(eph.crc, 8635 / 32.0, 1.0 / 64);
    EXPECT_NEAR(eph.omg, 559388649 * std::ldexp(1.0, -31) * kPi, 1e-9);
    EXPECT_NEAR(eph.OMGd, -22915 * std::ldexp(1.0, -43) * kPi, 1e-15);
    EXPECT_NEAR(eph.idot, -569 * std::ldexp(1.0, -43) * kPi, 1e-15);

    // The same set again is no news, unless every ephemeris is wanted.
    for (int id = 1; id <= 3; id++) EXPECT_EQ(feed(rxm_sfrbx(0, 3, lnav_subframe(e, id))), 0);
    // With this option the identical set is reported again with result 2 instead of being
    // suppressed as a repeat.
    snprintf(raw()->options, sizeof raw()->options, "-EPHALL");
    int r = 0;
    for (int id = 1; id <= 3; id++) r = feed(rxm_sfrbx(0, 3, lnav_subframe(e, id)));
    EXPECT_EQ(r, 2);
}

TEST_F(UbxReader, LnavIssueOfDataMustAgree) {
    // The first change sets the IODE of subframe 3 to 95 against 94 in subframe 2; the second
    // gives an IODC whose low byte is 93. The plus signs turn the lambdas into plain function
    // pointers, so that both have one type and can share the list.
    for (auto change : {+[](Lnav& e) { e.iode3 = 95; }, +[](Lnav& e) { e.iodc = 0x100 | 93; }}) {
        SetUp();
        Lnav e;
        change(e);
        for (int id = 1; id <= 2; id++) feed(rxm_sfrbx(0, 3, lnav_subframe(e, id)));
        EXPECT_EQ(feed(rxm_sfrbx(0, 3, lnav_subframe(e, 3))), 0);
        // The IODE of -1 shows that the satellite's slot is still empty and that the mixed set was
        // not stored.
        EXPECT_EQ(raw()->nav.eph[sat_index_from_prn(SYS_GPS, 3) - 1].iode, -1);
    }
}

TEST_F(UbxReader, OldSubframeMessageAndQzssUtcWeek) {
    Lnav e;
    int r = 0;
    for (int id = 1; id <= 3; id++) {
        Bytes p = {0, 3};
        // The older message carries the 24 data bits without room for parity, so the shift of
        // to_words is taken back. Its payload starts with two bytes, of which the second is the
        // satellite number.
        for (uint32_t w : lnav_subframe(e, id)) le(p, w >> 6, 4);
        r = feed(ubx_frame(0x02, 0x11, p));
    }
    EXPECT_EQ(r, 2);
    EXPECT_EQ(raw()->eph_sat, sat_index_from_prn(SYS_GPS, 3));

    // QZSS page 56 of subframe 4: its 8-bit UTC week placed next to the receiver's week 2300.
    feed(nav_sol(2300, 1000, 0, 0x0C));
    // The week with the right low eight bits that lies nearest to 2300 is chosen. 0xFC gives 2300
    // itself, as 2300 is 0x8FC; 0x10 gives 2320, 20 weeks ahead, rather than 2064, which is 236
    // weeks back.
    for (auto [wnt, want] : {std::pair{0xFC, 2300}, std::pair{0x10, 2320}}) {
        uint8_t sf[30] = {};
        lnav_header(sf, 100, 4);
        put_bits(sf, 48, 2, 3);
        put_bits(sf, 50, 6, 56);
        put_bits(sf, 56, 8, 5);
        put_bits(sf, 176, 8, 200);
        put_bits(sf, 184, 8, static_cast<uint64_t>(wnt));
        EXPECT_EQ(feed(rxm_sfrbx(5, 1, to_words(sf))), 9);
        EXPECT_EQ(raw()->nav.ion_qzs[0], 5 * std::ldexp(1.0, -30));
        // The reference time of UTC counts 4096 s: 200 * 4096 = 819200.
        EXPECT_EQ(raw()->nav.utc_qzs[2], 819200.0);
        EXPECT_EQ(raw()->nav.utc_qzs[3], want);
    }
}

// Before the receiver has told its time, an 8-bit UTC week is placed once, next to the clock's
// week when the satellite's subframe 1 has not come yet; a page broadcast again is placed again
// from its own 8 bits, never from the week placed before.
TEST_F(UbxReader, UtcWeekWithoutReceiverTimeIsPlacedOnce) {
    engine_state().time.clock_ms = [] { return int64_t{1797249600000}; };  // GPS week 2449
    uint8_t sf[30] = {};
    lnav_header(sf, 100, 4);
    put_bits(sf, 48, 2, 3);
    put_bits(sf, 50, 6, 56);
    // 0x90 is 144, and 2304 + 144 = 2448 is the week with these low bits that lies nearest to the
    // clock's week 2449.
    put_bits(sf, 184, 8, 0x90);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(feed(rxm_sfrbx(5, 1, to_words(sf))), 9);
        EXPECT_EQ(raw()->nav.utc_qzs[3], 2448.0) << i;
    }
    // A page without UTC parameters leaves the placed week alone.
    put_bits(sf, 50, 6, 51);
    EXPECT_EQ(feed(rxm_sfrbx(5, 1, to_words(sf))), 9);
    EXPECT_EQ(raw()->nav.utc_qzs[3], 2448.0);
}

TEST(LnavSubframes, WeekHandOverAndTgd) {
    struct Case {
        int tow6;  // transmission seconds of week / 6
        int toe16;
        int week_step;
    } cases[] = {{604000 / 6, 608 / 16, +1}, {600 / 6, 604000 / 16, -1}, {442596 / 6, 27900, 0}};
    // The week sent in subframe 1 is that of transmission, while toe may lie across a week change.
    // Sent near 604000 s with toe 608 s, the toe belongs to the next week; sent at 600 s with toe
    // 604000 s, to the previous one. A gap of more than half a week decides this.
    for (const Case& c : cases) {
        Lnav e;
        e.tow = c.tow6;
        e.toe = c.toe16;
        // -128 is the bit pattern that marks the group delay as not available, so the decoder must
        // return 0 rather than the scaled number.
        e.tgd = -128;
        uint8_t sf[3][30];
        broadcast_eph_t eph{};
        for (int id = 1; id <= 3; id++) {
            std::vector<uint32_t> w = lnav_subframe(e, id);
            // Drops the parity bits and packs the 24-bit words together again, the form in which
            // decodefrm takes a subframe.
            for (int i = 0; i < 10; i++) put_bits(sf[id - 1], 24 * i, 24, w[i] >> 6);
            // The return value is the subframe id. The same eph is passed three times because the
            // fields of one set are spread over the subframes, and outputs that are not wanted are
            // passed as null.
            ASSERT_EQ(decodefrm(sf[id - 1], &eph, nullptr, nullptr, nullptr, nullptr), id);
        }
        EXPECT_EQ(eph.tgd[0], 0.0);
        int week = 0;
        time_to_gps_week(eph.toe, &week);
        EXPECT_EQ(week, resolve_gps_week(69) + c.week_step) << c.tow6;
        EXPECT_EQ(eph.week, week);
    }
}

TEST(LnavSubframes, AlmanacAndUtcPages) {
    almanac_t alm[SAT_COUNT] = {};
    double ion[8] = {}, utc[4] = {};
    int leaps = 0;
    gnss_time_t now = gps_week_to_time(2300, 1000.0);

    // An almanac page of PRN 3 before the reference week is known changes nothing.
    uint8_t page[30] = {};
    lnav_header(page, 100, 5);
    put_bits(page, 48, 2, 1);
    // On these pages the satellite field names the satellite whose almanac follows.
    put_bits(page, 50, 6, 3);
    put_bits(page, 56, 16, 1000);    // e
    put_bits(page, 72, 8, 144);      // toa
    put_bits(page, 120, 24, 10554);  // sqrt(A) x 2^11
    // The page has a reference time but no week, so the decoder recognises it and returns 5 while
    // leaving the almanac alone.
    EXPECT_EQ(decodefrm(page, nullptr, alm, ion, utc, &leaps, now), 5);
    int sat3 = sat_index_from_prn(SYS_GPS, 3);
    EXPECT_EQ(alm[sat3 - 1].week, 0);
    EXPECT_EQ(alm[sat3 - 1].e, 0.0);

    // Page 25 of subframe 5: the 8-bit week placed next to the time's week (2300 = 0x8FC).
    uint8_t p25[30] = {};
    lnav_header(p25, 100, 5);
    put_bits(p25, 48, 2, 1);
    put_bits(p25, 50, 6, 51);
    put_bits(p25, 56, 8, 144);
    put_bits(p25, 64, 8, 0xFE);
    // The health fields are six bits each from bit 72 on, beginning with PRN 1, so PRN 3 is two
    // fields further.
    put_bits(p25, 72 + 6 * 2, 6, 0x3F);  // PRN 3 unhealthy
    EXPECT_EQ(decodefrm(p25, nullptr, alm, ion, utc, &leaps, now), 5);
    // 0xFE placed next to week 2300 (0x8FC) gives 0x8FE, or 2302.
    EXPECT_EQ(alm[sat3 - 1].week, 2302);
    EXPECT_EQ(alm[sat3 - 1].svh, 0x3F);
    EXPECT_EQ(alm[sat3 - 1].toas, 144 * 4096.0);
    // The same page that was passed over before is now accepted: the week is known, and its
    // reference time 144 equals the one from page 25.
    EXPECT_EQ(decodefrm(page, nullptr, alm, ion, utc, &leaps, now), 5);
    EXPECT_EQ(alm[sat3 - 1].e, 1000 * std::ldexp(1.0, -21));
    // The page carries the square root in units of 2^-11, and the stored value is its square.
    EXPECT_EQ(alm[sat3 - 1].A, std::pow(10554 / 2048.0, 2));
    EXPECT_EQ(alm[sat3 - 1].week, 2302);

    // Page 18 of subframe 4: ionosphere, UTC and leap seconds.
    uint8_t p18[30] = {};
    lnav_header(p18, 100, 4);
    put_bits(p18, 48, 2, 1);
    put_bits(p18, 50, 6, 56);
    put_bits(p18, 56, 8, 0x0C);        // alpha0 12
    // The eight ionosphere coefficients are signed bytes in a row from bit 56, so the last one
    // stands at bit 112. 0xFD is -3, scaled by 2^16.
    put_bits(p18, 112, 8, 0xFD);       // beta3 -3
    put_bits(p18, 120, 24, 0xFFFFFF);  // A1 -1
    put_bits(p18, 144, 32, 7);         // A0
    put_bits(p18, 176, 8, 200);        // tot
    put_bits(p18, 184, 8, 0xFC);       // WNt
    put_bits(p18, 192, 8, 18);         // leap seconds
    EXPECT_EQ(decodefrm(p18, nullptr, alm, ion, utc, &leaps, now), 4);
    EXPECT_EQ(ion[0], 12 * std::ldexp(1.0, -30));
    EXPECT_EQ(ion[7], -3 * 65536.0);
    EXPECT_EQ(utc[0], 7 * std::ldexp(1.0, -30));
    EXPECT_EQ(utc[1], -std::ldexp(1.0, -50));
    EXPECT_EQ(utc[2], 819200.0);
    // decodefrm hands out the 8-bit week as it was broadcast, 252. Placing it next to a full week
    // is left to the reader, as the tests that go through feed show.
    EXPECT_EQ(utc[3], 0xFC);
    EXPECT_EQ(leaps, 18);
}

// --- Galileo I/NAV ------------------------------------------------------------------

// One I/NAV word (128 bits: 112 of the even part, 16 of the odd part) as the 9 u-blox words
// of its nominal page pair with the CRC-24Q over both parts.
std::vector<uint32_t> inav_page(const uint8_t* word) {
    uint8_t even[16] = {}, odd[16] = {};
    put_bits(even, 0, 1, 0);
    // The first bit tells the halves apart, 0 for even and 1 for odd, and the second marks a
    // nominal page. Data bits start at position 2 in both halves.
    put_bits(even, 1, 1, 0);
    for (int i = 0; i < 112; i++) put_bits(even, 2 + i, 1, get_bits(word, i, 1));
    put_bits(odd, 0, 1, 1);
    put_bits(odd, 1, 1, 0);
    for (int i = 0; i < 16; i++) put_bits(odd, 2 + i, 1, get_bits(word, 112 + i, 1));
    // The CRC covers 114 bits of the even and 82 of the odd half, 196 in all. They are placed at
    // the end of 25 bytes behind four zero bits; this CRC starts from 0, so leading zeros do not
    // change it.
    uint8_t crc_in[25] = {};
    for (int i = 0; i < 114; i++) put_bits(crc_in, 4 + i, 1, get_bits(even, i, 1));
    for (int i = 0; i < 82; i++) put_bits(crc_in, 118 + i, 1, get_bits(odd, i, 1));
    put_bits(odd, 82, 24, crc24q(crc_in, 25));
    std::vector<uint32_t> w;
    // Each half fills four 32-bit words with the first bit on top, unlike the LNAV words, which
    // leave six bits free.
    for (int i = 0; i < 4; i++) w.push_back(static_cast<uint32_t>(get_bits(even, 32 * i, 32)));
    for (int i = 0; i < 4; i++) w.push_back(static_cast<uint32_t>(get_bits(odd, 32 * i, 32)));
    w.push_back(0);  // the receiver's ninth, padding word
    return w;
}

struct InavWords {
    // Seven words of 16 bytes in a row, indexed by word type. decode_gal_inav is given the address
    // of the first and finds the others by this spacing.
    uint8_t w[7][16] = {};
    explicit InavWords(int svid, int iod = 77) {
        for (int t = 0; t < 7; t++) put_bits(w[t], 0, 6, static_cast<uint64_t>(t));
        // Marks the week and time of week in word 0 as valid.
        put_bits(w[0], 6, 2, 2);
        put_bits(w[0], 96, 12, 1100);    // GST week
        put_bits(w[0], 108, 20, 86430);  // GST time of week
        // Words 1 to 4 form one set and must carry the same issue of data; a test breaks a single
        // one to have the set refused.
        for (int t = 1; t <= 4; t++) put_bits(w[t], 6, 10, static_cast<uint64_t>(iod));
        put_bits(w[1], 16, 14, 86400 / 60);  // toe
        put_bits(w[1], 62, 32, 1000000);     // e
        put_bits(w[1], 94, 32, 3e9);         // sqrt(A)
        put_bits(w[3], 120, 8, 107);         // SISA
        put_bits(w[4], 16, 6, static_cast<uint64_t>(svid));
        put_bits(w[4], 54, 14, 86400 / 60);  // toc
        // All 31 bits set is -1 in two's complement, which checks the sign extension of a field
        // that is not a whole number of bytes long.
        put_bits(w[4], 68, 31, 0x7FFFFFFF);  // af0 -1
        put_bits(w[5], 47, 10, 0x3FF);       // BGD E1-E5a -1
        put_bits(w[5], 67, 2, 1);            // E5b HS
    }
};

TEST_F(UbxReader, GalileoPagesCompleteAnEphemeris) {
    InavWords inav(11);
    int sat = sat_index_from_prn(SYS_GAL, 11);
    // Word 2 comes first to show that the order is free up to the last one. Word 6 completes the
    // set, so the result 2 is due at k == 6 and not before.
    int order[7] = {2, 0, 1, 3, 4, 5, 6};
    for (int k = 0; k < 7; k++) {
        int r = feed(rxm_sfrbx(2, 11, inav_page(inav.w[order[k]])));
        EXPECT_EQ(r, k == 6 ? 2 : 0) << "page " << k;
    }
    const broadcast_eph_t& eph = raw()->nav.eph[sat - 1];
    EXPECT_EQ(eph.sat, sat);
    EXPECT_EQ(eph.iode, 77);
    EXPECT_EQ(eph.sva, 107);
    // The E5b health status of 1 lands at bit 7 of the combined health value.
    EXPECT_EQ(eph.svh, 128);
    // Week 0 of Galileo system time is GPS week 1024, so 1100 is stored as 2124.
    EXPECT_EQ(eph.week, 1100 + 1024);
    EXPECT_EQ(eph.toes, 86400.0);
    EXPECT_EQ(eph.e, 1000000 * std::ldexp(1.0, -33));
    EXPECT_EQ(eph.f0, -std::ldexp(1.0, -34));
    EXPECT_EQ(eph.tgd[0], -std::ldexp(1.0, -32));
    EXPECT_EQ(time_diff_seconds(eph.toe, gst_week_to_time(1100, 86400.0)), 0.0);

    // An odd first half, and a broken CRC, are errors.
    std::vector<uint32_t> swapped = inav_page(inav.w[1]);
    std::swap_ranges(swapped.begin(), swapped.begin() + 4, swapped.begin() + 4);
    EXPECT_EQ(feed(rxm_sfrbx(2, 11, swapped)), -1);
    std::vector<uint32_t> broken = inav_page(inav.w[1]);
    // The flipped bit is position 55 of the even half, inside the data, so only the CRC can reveal
    // it.
    broken[1] ^= 0x100;
    EXPECT_EQ(feed(rxm_sfrbx(2, 11, broken)), -1);
}

TEST(GalileoInav, IssueOfDataMustAgree) {
    InavWords inav(11);
    put_bits(inav.w[3], 6, 10, 78);
    broadcast_eph_t eph{};
    EXPECT_EQ(decode_gal_inav(&inav.w[0][0], &eph), 0);
    InavWords ok(11);
    EXPECT_EQ(decode_gal_inav(&ok.w[0][0], &eph), 1);
    // Number 40 has no Galileo satellite in the engine, so even a consistent set gives 0.
    InavWords no_sat(40);
    EXPECT_EQ(decode_gal_inav(&no_sat.w[0][0], &eph), 0);
}

// --- BeiDou D1 -------------------------------------------------------------------------

TEST(BeidouD1, SubframesMustBeSixSecondsApart) {
    uint8_t store[RAW_FRAME_STORE] = {};
    auto subframe = [&](int k, uint32_t sow) {
        // A subframe has 300 bits, which take 38 bytes, and the store holds them one after the
        // other at that spacing.
        uint8_t* sf = store + 38 * (k - 1);
        put_bits(sf, 0, 11, 0x712);
        put_bits(sf, 15, 3, static_cast<uint64_t>(k));
        // The 20-bit seconds of week are split into 8 and 12 bits with the four parity bits at 26
        // to 29 between them.
        put_bits(sf, 18, 8, sow >> 12);
        put_bits(sf, 30, 12, sow & 0xFFF);
    };
    // toe = toc = 3600 s: toc 450 in subframe 1, toe 450 split over subframes 2 and 3.
    auto fill = [&](uint32_t sow1, uint32_t step) {
        for (int k = 1; k <= 3; k++) subframe(k, sow1 + step * (k - 1));
        put_bits(store, 73, 9, 450 >> 8);
        put_bits(store, 90, 8, 450 & 0xFF);
        // The toe has 17 bits in units of 8 s. Its top two close subframe 2 and the rest is spread
        // over subframe 3: 450 splits into 0, 14 and 2, and 14 * 32 + 2 is 450 again.
        put_bits(store + 38, 290, 2, 450 >> 15);
        put_bits(store + 76, 42, 10, (450 >> 5) & 0x3FF);
        put_bits(store + 76, 60, 5, 450 & 0x1F);
        put_bits(store, 60, 13, 800);
    };
    broadcast_eph_t eph{};
    fill(3000, 6);
    EXPECT_EQ(decode_bds_d1(store, &eph), 1);
    EXPECT_EQ(eph.toes, 3600.0);
    EXPECT_EQ(eph.week, 800);
    // The same buffer is filled again with times 3000, 3007 and 3014 s. The ephemeris fields are
    // unchanged, so the spacing alone must lead to the refusal.
    fill(3000, 7);
    EXPECT_EQ(decode_bds_d1(store, &eph), 0);
}

// --- GLONASS strings ---------------------------------------------------------------------

// Check bits of a GLONASS string from the ICD's Hamming equations (bit numbers 85..1; bit
// 85 sits in position 0).
const std::vector<std::vector<int>> kGloChecks = {
    {9,  10, 12, 13, 15, 17, 19, 20, 22, 24, 26, 28, 30, 32, 34, 35, 37, 39, 41, 43, 45,
     47, 49, 51, 53, 55, 57, 59, 61, 63, 65, 66, 68, 70, 72, 74, 76, 78, 80, 82, 84},
    {9,  11, 12, 14, 15, 18, 19, 21, 22, 25, 26, 29, 30, 33, 34, 36, 37, 40, 41, 44, 45,
     48, 49, 52, 53, 56, 57, 60, 61, 64, 65, 67, 68, 71, 72, 75, 76, 79, 80, 83, 84},
    {10, 11, 12, 16, 17, 18, 19, 23, 24, 25, 26, 31, 32, 33, 34, 38, 39, 40, 41, 46,
     47, 48, 49, 54, 55, 56, 57, 62, 63, 64, 65, 69, 70, 71, 72, 77, 78, 79, 80, 85},
    {13, 14, 15, 16, 17, 18, 19, 27, 28, 29, 30, 31, 32, 33, 34, 42, 43, 44, 45, 46,
     47, 48, 49, 58, 59, 60, 61, 62, 63, 64, 65, 73, 74, 75, 76, 77, 78, 79, 80},
};

int glo_bit(const uint8_t* s, int n) { return static_cast<int>(get_bits(s, 85 - n, 1)); }

void glo_set_checks(uint8_t* s) {
    // The table holds the first four checks; the last three cover runs of neighbouring bits and
    // are built here.
    std::vector<std::vector<int>> checks = kGloChecks;
    std::vector<int> c5, c6, c7;
    for (int i = 20; i <= 34; i++) c5.push_back(i);
    for (int i = 50; i <= 65; i++) c5.push_back(i);
    for (int i = 81; i <= 85; i++) c5.push_back(i);
    for (int i = 35; i <= 65; i++) c6.push_back(i);
    for (int i = 66; i <= 85; i++) c7.push_back(i);
    checks.push_back(c5);
    checks.push_back(c6);
    checks.push_back(c7);
    int sum = 0;
    for (int k = 0; k < 7; k++) {
        int p = 0;
        for (int b : checks[static_cast<size_t>(k)]) p ^= glo_bit(s, b);
        // Check bit k + 1 takes the parity of its group, so that group and check bit together have
        // even parity.
        put_bits(s, 85 - (k + 1), 1, static_cast<uint64_t>(p));
        sum ^= p;
    }
    // sum already holds the parity of check bits 1 to 7. With the data bits 9 to 85 added, bit 8
    // makes the parity of the whole string even.
    for (int b = 9; b <= 85; b++) sum ^= glo_bit(s, b);
    put_bits(s, 85 - 8, 1, static_cast<uint64_t>(sum));
}

TEST(GlonassStrings, HammingCheck) {
    uint8_t s[11] = {0x0A, 0x5C, 0x33, 0x91, 0xE7, 0x02, 0x4B, 0xC8, 0x76, 0x1D, 0x00};
    put_bits(s, 0, 1, 0);
    glo_set_checks(s);
    EXPECT_EQ(glostr_hamming_ok(s), 1);
    // A single error in check bits 1 to 7 leaves the data intact, so the string is still accepted.
    for (int k = 1; k <= 7; k++) {
        uint8_t t[11];
        memcpy(t, s, 11);
        t[(85 - k) / 8] ^= static_cast<uint8_t>(0x80 >> (85 - k) % 8);
        EXPECT_EQ(glostr_hamming_ok(t), 1) << "check bit " << k;
    }
    // An error in the overall parity bit 8 or in a data bit must be refused; the function reports
    // the error and corrects nothing.
    for (int n : {8, 9, 40, 84}) {
        uint8_t t[11];
        memcpy(t, s, 11);
        t[(85 - n) / 8] ^= static_cast<uint8_t>(0x80 >> (85 - n) % 8);
        EXPECT_EQ(glostr_hamming_ok(t), 0) << "bit " << n;
    }
}

TEST(GlonassStrings, EngineNumberingHasNoSlot) {
    uint8_t strings[40] = {};
    for (int m = 1; m <= 4; m++) put_bits(strings + 10 * (m - 1), 1, 4, static_cast<uint64_t>(m));
    put_bits(strings + 30, 70, 5, 7);  // slot 7
    glonass_eph_t geph{};
    geph.tof = gps_week_to_time(2100, 1000.0);
    // The strings are numbered 1 to 4 and name slot 7, but the engine has no satellite number for
    // a GLONASS slot, so nothing is decoded. The second call, with string 2 renumbered to 5, must
    // end the same way.
    EXPECT_EQ(decode_glostr(strings, &geph), 0);
    put_bits(strings + 10, 1, 4, 5);
    EXPECT_EQ(decode_glostr(strings, &geph), 0);
}

// --- real receivers ---------------------------------------------------------------------

std::string testdata(const char* name) { return std::string(KORVANE_SOURCE_DIR) + "/clas/testdata/" + name; }

TEST_F(UbxReader, RecordedSubframesAgreeWithGpsd) {
    FILE* fp = fopen(testdata("ublox-ned-m8t-sbfrx3.log").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    int counts[12] = {};
    int checksum_errors = 0;
    for (;;) {
        int r = input_rawf(raw(), RAW_FORMAT_UBX, fp);
        if (r == -2) break;
        counts[r + 2]++;
        // Stops at the first complete set of PRN 3, because a later set would overwrite the slot
        // that is compared below.
        if (r == 2 && raw()->eph_sat == sat_index_from_prn(SYS_GPS, 3)) break;
    }
    (void)checksum_errors;
    fclose(fp);
    // gpsd's first set of G03 (raw fields): IODE 94, toe 27900 (x 16 s), i0 660807403, Crc 8635.
    const broadcast_eph_t& eph = raw()->nav.eph[sat_index_from_prn(SYS_GPS, 3) - 1];
    ASSERT_EQ(eph.iode, 94);
    EXPECT_EQ(eph.iodc, 94);
    EXPECT_EQ(eph.toes, 446400.0);
    EXPECT_NEAR(eph.i0, 660807403 * std::ldexp(1.0, -31) * kPi, 1e-12);
    EXPECT_NEAR(eph.crc, 8635 / 32.0, 1e-12);
    EXPECT_NEAR(eph.f0, -564075 * std::ldexp(1.0, -31), 1e-15);
    EXPECT_NEAR(eph.idot, -569 * std::ldexp(1.0, -43) * kPi, 1e-20);
}

// Every GPS ephemeris gpsd reports from the recording (raw subframe 3 fields) matches one that
// the reader decoded and stored for that satellite and IODE.
TEST_F(UbxReader, RecordedEphemeridesAllAgreeWithGpsd) {
    FILE* fp = fopen(testdata("ublox-ned-m8t-sbfrx3.log").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    std::vector<broadcast_eph_t> decoded;
    for (int r; (r = input_rawf(raw(), RAW_FORMAT_UBX, fp)) != -2;) {
        ASSERT_NE(r, -1);  // one GPS satellite only: every frame must read
        // The slot in nav.eph holds just the latest set of a satellite, so a copy of each decoded
        // one is kept for the comparison.
        if (r == 2) decoded.push_back(raw()->nav.eph[raw()->eph_sat - 1]);
    }
    fclose(fp);
    std::ifstream chk(testdata("ublox-ned-m8t-sbfrx3.log.chk"));
    int compared = 0;
    for (std::string line; std::getline(chk, line);) {
        size_t at = line.find("\"EPHEM3\"");
        if (at == std::string::npos) continue;
        auto field = [&](const char* name) {
            // The search starts at the subframe 3 object, so an equal name earlier in the line is
            // not picked up. The 3 skips the two quotes and the colon around the name.
            size_t p = line.find(std::string("\"") + name + "\":", at);
            return std::stoll(line.substr(p + strlen(name) + 3));
        };
        int sv = static_cast<int>(std::stoll(line.substr(line.find("\"tSV\":") + 6)));
        int iode = static_cast<int>(field("IODE"));
        const broadcast_eph_t* eph = nullptr;
        for (const broadcast_eph_t& e : decoded) {
            if (e.sat == sat_index_from_prn(SYS_GPS, sv) && e.iode == iode) eph = &e;
        }
        ASSERT_NE(eph, nullptr) << line;
        // gpsd prints some signed fields as unsigned 32-bit numbers.
        auto s32 = [](long long v) {
            // A value printed as 4294966727 becomes -569 again; values that were printed with
            // their sign pass through unchanged.
            return static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(v)));
        };
        EXPECT_NEAR(eph->i0, s32(field("i0")) * std::ldexp(1.0, -31) * kPi, 1e-12);
        EXPECT_NEAR(eph->OMG0, s32(field("Omega0")) * std::ldexp(1.0, -31) * kPi, 1e-12);
        EXPECT_NEAR(eph->omg, s32(field("omega")) * std::ldexp(1.0, -31) * kPi, 1e-12);
        EXPECT_NEAR(eph->crc, s32(field("Crc")) / 32.0, 1e-12);
        EXPECT_NEAR(eph->cic, s32(field("Cic")) * std::ldexp(1.0, -29), 1e-15);
        EXPECT_NEAR(eph->idot, s32(field("IDOT")) * std::ldexp(1.0, -43) * kPi, 1e-20);
        EXPECT_NEAR(eph->OMGd, s32(field("Omegad")) * std::ldexp(1.0, -43) * kPi, 1e-20);
        compared++;
    }
    // Without a fixed count the test would also pass if no line of the check file were recognised.
    EXPECT_EQ(compared, 33);
}

// A multi-system receiver's pages: every frame passes its checksum and every Galileo page its
// CRC; BeiDou and GLONASS pages have no satellite number in the engine's numbering.
TEST_F(UbxReader, RecordedMultiSystemPagesRead) {
    FILE* fp = fopen(testdata("ublox-zed-f9p-sfrbx.log").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    int by_system[8][5] = {};  // gnssId x (1: -1, 2: 0 or 9, 4: 2)
    for (int r; (r = input_rawf(raw(), RAW_FORMAT_UBX, fp)) != -2;) {
        // The buffer still holds the frame that was just completed: class and id at bytes 2 and 3,
        // and the first payload byte, the gnssId, at byte 6.
        const uint8_t* f = raw()->frame_buf;
        if (f[2] != 0x02 || f[3] != 0x13) {
            EXPECT_EQ(r, 0);
            continue;
        }
        ASSERT_TRUE(r == -1 || r == 0 || r == 2 || r == 9) << r;
        // The mask keeps the row inside the table, and the assertion above admits just the results
        // that have a column.
        by_system[f[6] & 7][r == -1 ? 1 : r == 2 ? 4 : 2]++;
    }
    fclose(fp);
    EXPECT_EQ(by_system[2][1], 0);  // Galileo: no page rejected
    EXPECT_EQ(by_system[2][2] + by_system[2][4], 29);
    EXPECT_EQ(by_system[0][1], 0);
    EXPECT_EQ(by_system[3][1], 11);  // the twelfth is cut off by the end of the recording
    EXPECT_EQ(by_system[6][1], 10);
}

// The recording holds subframes only, no receiver time: gpsd reads WNt 69 from its page 18, which
// is week 2117 (the satellite's subframe 1 says 2117 too). Replayed years later, every subframe
// 4 after it keeps that week.
TEST_F(UbxReader, RecordedUtcWeekIsTheSatellitesWeek) {
    engine_state().time.clock_ms = [] { return int64_t{1797249600000}; };  // 2026-12-14
    FILE* fp = fopen(testdata("ublox-ned-m8t-sbfrx3.log").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    int pages = 0;
    for (int r; (r = input_rawf(raw(), RAW_FORMAT_UBX, fp)) != -2;) {
        // Until the first page with UTC parameters has come, utc_gps[3] is 0 and there is nothing
        // to check.
        if (r != 9 || raw()->nav.utc_gps[3] == 0.0) continue;
        // 2048 + 69 = 2117. Next to the replaced clock's week 2449 the same 69 would be placed at
        // 2373, so this value shows that the week from subframe 1 was used.
        EXPECT_EQ(raw()->nav.utc_gps[3], 2117.0) << pages;
        pages++;
    }
    fclose(fp);
    EXPECT_GT(pages, 10);
    EXPECT_EQ(raw()->nav.utc_gps[3], 2117.0);
}

TEST_F(UbxReader, RecordedRawxEpochsArePlausible) {
    FILE* fp = fopen(testdata("ublox-neo-m8t.log").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    int epochs = 0, errors = 0, pairs = 0;
    double first_g32 = 0.0, worst_code = 0.0, worst_doppler = 0.0;
    std::vector<obs_record_t> previous;
    // The L1 wavelength, about 0.19 m, turns range differences into cycles. It holds for GPS, and
    // the pairs are limited to that system below.
    const double lambda1 = 299792458.0 / 1575420000.0;
    for (;;) {
        int r = input_rawf(raw(), RAW_FORMAT_UBX, fp);
        if (r == -2) break;
        if (r == -1) errors++;
        if (r != 1) continue;
        epochs++;
        for (int i = 0; i < raw()->epoch_obs.n; i++) {
            const obs_record_t& o = obs(i);
            if (o.P[0] != 0.0) {
                EXPECT_GT(o.P[0], 2e7 * 0.85);
                EXPECT_LT(o.P[0], 3e7);
            }
            if (epochs == 1 && o.sat == sat_index_from_prn(SYS_GPS, 32)) first_g32 = o.P[0];
            // Over consecutive epochs the phase follows the range and the integrated Doppler.
            for (const obs_record_t& p : previous) {
                if (p.sat != o.sat || p.L[0] == 0.0 || o.L[0] == 0.0 || o.LLI[0] ||
                    sat_system_of(o.sat, nullptr) != SYS_GPS) {
                    continue;
                }
                double dt = time_diff_seconds(o.time, p.time);
                double dl = o.L[0] - p.L[0];
                // Phase in cycles grows with the range, so the two differences should agree up to
                // the noise of the code.
                worst_code = std::max(worst_code, std::fabs(dl - (o.P[0] - p.P[0]) / lambda1));
                // Doppler has the opposite sign to the phase rate. The mean of both epochs times
                // dt is the expected change, and adding it to dl should leave almost nothing.
                worst_doppler = std::max(worst_doppler, std::fabs(dl + 0.5 * (o.D[0] + p.D[0]) * dt));
                pairs++;
            }
        }
        // The epoch is copied because the reader uses its buffer again for the next one. This
        // happens after the loop over the satellites, which still needs the epoch before.
        previous.assign(raw()->epoch_obs.data, raw()->epoch_obs.data + raw()->epoch_obs.n);
    }
    fclose(fp);
    // Makes sure that the two worst values below rest on real comparisons and are not just the
    // zeros they started from.
    EXPECT_GT(pairs, 300);
    EXPECT_LT(worst_code, 60.0);    // cycles: code noise and multipath of a few metres
    EXPECT_LT(worst_doppler, 2.0);  // cycles over about a second
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(epochs, 39);  // gpsd reads 39 RAW epochs
    EXPECT_NEAR(first_g32, 18191129.764003, 1e-3);
}

}  // namespace
}  // namespace korvane::clas
