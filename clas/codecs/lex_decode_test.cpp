// QZSS LEX decoding: data parts written by a test-side frame builder (field by field from the
// message layouts, sharing nothing with the decoder), SSR messages inside type 12 built by the
// engine's RTCM 3 encoder, and the log reader, writer and frame converter on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/codecs/lex.h"
#include "clas/codecs/rtcm.h"
#include "tests/support/engine_trace.h"

namespace korvane::clas {
namespace {

// Checks where the LEX decoder finds its fields, how it scales them, moves weeks, pairs
// corrections and reports bad input, then checks the log and frame files around it. Decode tests
// lay out a message bit by bit, pass it to lexupdatecorr with the navigation data of an Env, and
// compare what was stored or traced. Orbits and clocks of type 12 wait for each other in the
// engine state, which outlives a single call, so an Env resets that state at both ends of its
// life. File tests work in a TempDir and read written logs back through readmsgs.
int64_t fixed_clock_ms() { return 1797249600000LL; }  // 2026-12-14 12:00:00 UTC, GPS week 2448

// Writes fields into a LEX data part, most significant bit first.
struct DataBuilder {
    // Zeroed at the start, so bits that no test writes read as 0; in a type 12 message such a tail
    // reads as message number 0, which ends decoding.
    lex_message_t msg{};
    DataBuilder(int type, int prn = 193) {
        msg.type = type;
        msg.prn = prn;
    }
    // Stores the low n bits of v from bit pos on, counted from the top bit of data[0]. Bit 20, for
    // example, is mask 0x08 of data[2]. The cast to unsigned keeps the two's complement pattern,
    // so negative values go in at their field width without further care.
    void put(int pos, int n, int64_t v) {
        for (int i = 0; i < n; ++i) {
            const int bit = static_cast<int>((static_cast<uint64_t>(v) >> (n - 1 - i)) & 1u);
            const int at = pos + i;
            if (bit) {
                msg.data[at / 8] = static_cast<uint8_t>(msg.data[at / 8] | (0x80 >> (at % 8)));
            } else {
                // Zero bits are cleared as well as ones set, so a field can be written again over
                // old contents; the type 11 test replaces an all-ones field this way.
                msg.data[at / 8] = static_cast<uint8_t>(msg.data[at / 8] & ~(0x80 >> (at % 8)));
            }
        }
    }
    // The three fields fill bits 0 to 48, so the caller's next field starts at bit 49. The
    // ephemeris epoch is counted in steps of 15 s: a count of 20 means 300 s.
    void time(int tow, int week, int toe_count) {
        put(0, 20, tow);
        put(20, 13, week);
        put(33, 16, toe_count);
    }
};

struct LexEphFields {
    int prn = 193, ura = 3;
    int64_t pos[3] = {-3859500123LL, 3310200456LL, 2414500789LL};  // 2^-6 m (33-bit values)
    int64_t vel[3] = {-12345678, 2345678, -345678};                // 2^-15 m/s
    int64_t acc[3] = {1234, -2345, 3456};                          // 2^-24 m/s2
    int64_t jerk[3] = {-12, 34, -56};                              // 2^-32 m/s3
    int64_t af0 = -1234567, af1 = 4321, tgd = -321;
    int64_t isc[7] = {1, -2, 3, -4, 5, -6, 7};
};

// Writes one ephemeris block of 477 bits (386 up to the biases, then 7 x 13). Blocks therefore
// follow each other at 224, 701 and 1178. The position, velocity, acceleration and jerk fields are
// grouped by quantity, x y z within each, not by axis.
void put_eph(DataBuilder& b, int pos, const LexEphFields& e) {
    b.put(pos, 8, e.prn);
    b.put(pos + 8, 4, e.ura);
    for (int i = 0; i < 3; ++i) {
        b.put(pos + 12 + 33 * i, 33, e.pos[i]);
        b.put(pos + 111 + 28 * i, 28, e.vel[i]);
        b.put(pos + 195 + 24 * i, 24, e.acc[i]);
        b.put(pos + 267 + 20 * i, 20, e.jerk[i]);
    }
    b.put(pos + 327, 26, e.af0);
    b.put(pos + 353, 20, e.af1);
    b.put(pos + 373, 13, e.tgd);
    for (int i = 0; i < 7; ++i) b.put(pos + 386 + 13 * i, 13, e.isc[i]);
}

struct Env {
    // The navigation data is zeroed on the heap, so a time of 0 in it later means that nothing was
    // stored there. The clock is set after the reset so that the reset cannot undo it.
    Env() : nav(static_cast<nav_data_t*>(std::calloc(1, sizeof(nav_data_t)))) {
        engine_state_reset();
        engine_state().time.clock_ms = fixed_clock_ms;
    }
    // Resetting here too keeps stocked orbits and clocks, and the fixed clock, from reaching the
    // next test.
    ~Env() {
        std::free(nav);
        engine_state_reset();
    }
    nav_data_t* nav;
};

using testsupport::TraceCapture;

// ---- types 10, 11, 20 ------------------------------------------------------------------------

TEST(LexDecode, Type10HealthEphemeridesAndToeWeekMove) {
    Env env;
    DataBuilder b(10);
    // The count of 20 gives 300 s, far more than half a week before 604000 s, so the epoch belongs
    // to week 2001 and not to the transmitted 2000.
    b.time(604000, 2000, 20);  // ephemeris epoch 300 s: next week
    // 35 health values of 5 bits fill bits 49 to 223, right up to the first ephemeris block at
    // 224. The factor 7 gives neighbouring slots different values, so a slot shifted by one shows
    // up.
    for (int i = 0; i < 35; ++i) b.put(49 + 5 * i, 5, (i * 7) % 32);
    const LexEphFields e;
    put_eph(b, 224, e);
    LexEphFields none;
    // PRN 255 marks an unused block, which must be passed over without a trace, unlike a PRN that
    // is out of range.
    none.prn = 255;
    put_eph(b, 701, none);
    LexEphFields bad;
    bad.prn = 40;
    put_eph(b, 1178, bad);
    TraceCapture trace(2);
    gnss_time_t tof{};
    EXPECT_EQ(lexupdatecorr(&b.msg, env.nav, &tof), 1);
    int week = 0;
    EXPECT_DOUBLE_EQ(time_to_gps_week(tof, &week), 604000.0);
    EXPECT_EQ(week, 2000);
    for (int i = 0; i < 35; ++i) {
        // The first three health slots are QZSS 193 to 195, the other 32 are GPS PRN 1 to 32: slot
        // 3 is PRN 1 and slot 34 is PRN 32.
        const int sat = i < 3 ? sat_index_from_prn(SYS_QZS, 193 + i) : sat_index_from_prn(SYS_GPS, i - 2);
        EXPECT_EQ(env.nav->lexeph[sat - 1].health, (i * 7) % 32) << i;
        EXPECT_EQ(env.nav->lexeph[sat - 1].tof.time, tof.time) << i;
    }
    const int sat = sat_index_from_prn(SYS_QZS, 193);
    const lex_eph_t& x = env.nav->lexeph[sat - 1];
    EXPECT_EQ(x.sat, sat);
    EXPECT_DOUBLE_EQ(time_to_gps_week(x.toe, &week), 300.0);
    EXPECT_EQ(week, 2001);
    EXPECT_EQ(x.ura, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(x.pos[i], std::ldexp(static_cast<double>(e.pos[i]), -6)) << i;
        EXPECT_DOUBLE_EQ(x.vel[i], std::ldexp(static_cast<double>(e.vel[i]), -15)) << i;
        EXPECT_DOUBLE_EQ(x.acc[i], std::ldexp(static_cast<double>(e.acc[i]), -24)) << i;
        EXPECT_DOUBLE_EQ(x.jerk[i], std::ldexp(static_cast<double>(e.jerk[i]), -32)) << i;
    }
    EXPECT_DOUBLE_EQ(x.af0, std::ldexp(-1234567.0, -35));
    EXPECT_DOUBLE_EQ(x.af1, std::ldexp(4321.0, -48));
    EXPECT_DOUBLE_EQ(x.tgd, std::ldexp(-321.0, -35));
    for (int i = 0; i < 7; ++i)
        EXPECT_DOUBLE_EQ(x.isc[i], std::ldexp(static_cast<double>(e.isc[i]), -35)) << i;
    // The message carries seven biases while the array has an eighth place, which has to stay
    // zero.
    EXPECT_EQ(x.isc[7], 0.0);
    // Only the first ephemeris is stored: PRN 255 is skipped silently, PRN 40 with a trace.
    int stored = 0;
    // Stored blocks are counted by toe, because the health loop has already given tof to all 35
    // satellites whether or not they have an ephemeris.
    for (const lex_eph_t& l : env.nav->lexeph) stored += l.toe.time != 0;
    EXPECT_EQ(stored, 1);
    const std::string text = trace.text();
    EXPECT_NE(text.find("lex ephemeris prn error prn=40"), std::string::npos) << text;
    EXPECT_EQ(text.find("prn=255"), std::string::npos) << text;
}

TEST(LexDecode, ToeMovesBackAWeekToo) {
    Env env;
    DataBuilder b(10);
    // The reverse case: an epoch of 604500 s (count 40300) seen from second 100 lies more than
    // half a week ahead, so it belongs to the week before, 1999.
    b.time(100, 2000, 604500 / 15);
    put_eph(b, 224, LexEphFields{});
    gnss_time_t tof{};
    EXPECT_EQ(lexupdatecorr(&b.msg, env.nav, &tof), 1);
    int week = 0;
    EXPECT_DOUBLE_EQ(time_to_gps_week(env.nav->lexeph[sat_index_from_prn(SYS_QZS, 193) - 1].toe, &week),
                     604500.0);
    EXPECT_EQ(week, 1999);
}

TEST(LexDecode, Type11IonosphereAndItsAbsence) {
    Env env;
    DataBuilder b(11);
    b.time(345600, 2448, 345600 / 15);
    LexEphFields g;
    g.prn = 5;
    put_eph(b, 224, g);
    LexEphFields q;
    q.prn = 195;
    put_eph(b, 701, q);
    // All ones in the 20-bit time field mean that no ionosphere data follows. The value 77 put
    // into tspan below shows that the old ionosphere is then left alone, while the two ephemerides
    // are still stored.
    b.put(1178, 20, 0xFFFFF);
    env.nav->lexion.tspan = 77.0;
    gnss_time_t tof{};
    EXPECT_EQ(lexupdatecorr(&b.msg, env.nav, &tof), 1);
    EXPECT_EQ(env.nav->lexion.tspan, 77.0);
    EXPECT_EQ(env.nav->lexeph[sat_index_from_prn(SYS_GPS, 5) - 1].sat, sat_index_from_prn(SYS_GPS, 5));
    EXPECT_EQ(env.nav->lexeph[sat_index_from_prn(SYS_QZS, 195) - 1].sat, sat_index_from_prn(SYS_QZS, 195));

    const int p = 1178;
    b.put(p, 20, 345000);
    b.put(p + 20, 13, 2448);
    // The time span is sent in minutes: 10 becomes 600 s.
    b.put(p + 33, 8, 10);
    b.put(p + 41, 19, -61234);
    b.put(p + 60, 20, 243210);
    const int64_t coef[6] = {1000, -200, 300, -400, 500, -600};
    // Six signed 22-bit coefficients, ordered by the first index of coef within the second. Their
    // scales differ: 1e-3 for the first, 1e-2 for the next four and 1e-1 for the last, so 1000
    // gives 1.0, -200 gives -2.0 and -600 gives -60.0.
    for (int i = 0; i < 6; ++i) b.put(p + 80 + 22 * i, 22, coef[i]);
    EXPECT_EQ(lexupdatecorr(&b.msg, env.nav, &tof), 1);
    const lex_iono_t& ion = env.nav->lexion;
    int week = 0;
    EXPECT_DOUBLE_EQ(time_to_gps_week(ion.t0, &week), 345000.0);
    EXPECT_EQ(week, 2448);
    EXPECT_DOUBLE_EQ(ion.tspan, 600.0);
    EXPECT_DOUBLE_EQ(ion.pos0[0], -61234 * 1e-5);
    EXPECT_DOUBLE_EQ(ion.pos0[1], 243210 * 1e-5);
    EXPECT_DOUBLE_EQ(ion.coef[0][0], 1.0);
    EXPECT_DOUBLE_EQ(ion.coef[1][0], -2.0);
    EXPECT_DOUBLE_EQ(ion.coef[2][0], 3.0);
    EXPECT_DOUBLE_EQ(ion.coef[0][1], -4.0);
    EXPECT_DOUBLE_EQ(ion.coef[1][1], 5.0);
    EXPECT_DOUBLE_EQ(ion.coef[2][1], -60.0);
}

TEST(LexDecode, Type20AndUnknownTypesDecodeNothing) {
    Env env;
    for (int type : {20, 13, 0}) {
        DataBuilder b(type);
        b.time(1000, 2448, 1);
        gnss_time_t tof{};
        // A marker value: when a type decodes nothing, the caller's time must keep it, even though
        // the message holds a valid time field.
        tof.time = 42;
        EXPECT_EQ(lexupdatecorr(&b.msg, env.nav, &tof), 0) << type;
        EXPECT_EQ(tof.time, 42) << type;
    }
}

// ---- type 12 -----------------------------------------------------------------------------------

constexpr int kWeek = 2448;
constexpr int kTow = 129600;  // the fixed clock's GPS time of week, whole minutes

// One SSR message body (number and fields, no frame) from the engine's RTCM 3 encoder.
std::vector<uint8_t> ssr_body(int type, int sat, double tow, const ssr_sat_t& values) {
    auto* enc = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
    EXPECT_EQ(init_rtcm(enc), 1);
    enc->time = gps_week_to_time(kWeek, tow);
    enc->ssr[sat - 1] = values;
    // Only this satellite has its update flag set; the zeroed allocation leaves the others at 0.
    enc->ssr[sat - 1].update = 1;
    std::vector<uint8_t> body;
    if (gen_rtcm3(enc, type, 0)) {
        // The length is the 10-bit number in the low two bits of the second byte and the whole
        // third byte. Copying starts after the 3 header bytes and stops before the checksum, since
        // type 12 carries bare messages.
        const int len = (enc->frame_buf[1] & 3) << 8 | enc->frame_buf[2];
        body.assign(enc->frame_buf + 3, enc->frame_buf + 3 + len);
    }
    free_rtcm(enc);
    std::free(enc);
    EXPECT_FALSE(body.empty()) << type;
    return body;
}

// A type 12 message of frame time kTow carrying the bodies back to back from bit 33.
lex_message_t type12(const std::vector<std::vector<uint8_t>>& bodies, int tow = kTow) {
    DataBuilder b(12);
    // Written by hand instead of with time(), because type 12 has no epoch count: the first SSR
    // message begins at bit 33, directly after the week.
    b.put(0, 20, tow);
    b.put(20, 13, kWeek);
    int pos = 33;
    for (const auto& body : bodies) {
        for (uint8_t byte : body) {
            // Starting at bit 33 means that no body byte lines up with a data byte, so each one is
            // written as an 8-bit field.
            b.put(pos, 8, byte);
            pos += 8;
        }
    }
    return b.msg;
}

ssr_sat_t orbit(int iod, double radial) {
    ssr_sat_t s{};
    s.iod[SSR_ORBIT] = iod;
    s.udi[SSR_ORBIT] = 5.0;
    s.iode = 45;
    s.deph[0] = radial;
    s.deph[1] = 0.5;
    s.deph[2] = -0.25;
    return s;
}

ssr_sat_t hrclock(int iod, double value) {
    ssr_sat_t s{};
    s.iod[SSR_HRCLOCK] = iod;
    s.udi[SSR_HRCLOCK] = 1.0;
    s.hrclk = value;
    return s;
}

const int kSat = 7;  // GPS PRN 7

// One exchange of two separate frames: which part arrives first, the IOD and epoch of each, and
// whether the pair should reach the navigation data.
struct Pairing {
    const char* what;
    bool orbit_first;
    int orbit_iod, clock_iod;
    double orbit_tow, clock_tow;
    bool published;
};

TEST(LexDecode, Type12PairsOrbitsWithHighRateClocks) {
    // A pair is published when both IODs match and the epochs are less than 60 s apart, whichever
    // part arrives first: 59 s passes and 60 s does not.
    const Pairing cases[] = {
        {"orbit 30 s after the clock", true, 3, 3, kTow + 30, kTow, true},
        {"orbit 60 s after the clock", true, 3, 3, kTow + 60, kTow, false},
        {"orbit 30 s before the clock", true, 3, 3, kTow - 30, kTow, true},
        {"orbit 90 s before the clock", true, 3, 3, kTow - 90, kTow, false},
        {"clock first, orbit 90 s later", false, 5, 5, kTow + 90, kTow, false},
        {"clock first, orbit 30 s later", false, 5, 5, kTow + 30, kTow, true},
        {"clock first, orbit 59 s earlier", false, 5, 5, kTow - 59, kTow, true},
        {"clock first, another IOD", false, 5, 6, kTow + 30, kTow, false},
        {"orbit first, another IOD", true, 5, 6, kTow + 30, kTow, false},
    };
    const int sat = sat_index_from_prn(SYS_GPS, kSat);
    for (const Pairing& c : cases) {
        Env env;
        const auto orbit_body = ssr_body(1057, sat, c.orbit_tow, orbit(c.orbit_iod, 1.25));
        const auto clock_body = ssr_body(1062, sat, c.clock_tow, hrclock(c.clock_iod, -0.75));
        gnss_time_t tof{};
        const lex_message_t first = type12({c.orbit_first ? orbit_body : clock_body});
        const lex_message_t second = type12({c.orbit_first ? clock_body : orbit_body});
        EXPECT_EQ(lexupdatecorr(&first, env.nav, &tof), 1) << c.what;
        // The first half returns 1 because the frame was decoded, yet it is only kept in stock
        // until its partner arrives.
        EXPECT_EQ(env.nav->ssr[sat - 1].t0[SSR_ORBIT].time, 0) << c.what << ": nothing published alone";
        EXPECT_EQ(lexupdatecorr(&second, env.nav, &tof), 1) << c.what;
        const ssr_sat_t& p = env.nav->ssr[sat - 1];
        if (!c.published) {
            EXPECT_EQ(p.t0[SSR_ORBIT].time, 0) << c.what;
            continue;
        }
        // Each part keeps its own epoch after pairing; neither is moved to the other's time or to
        // the time of the frame.
        EXPECT_DOUBLE_EQ(time_to_gps_week(p.t0[SSR_ORBIT], nullptr), c.orbit_tow) << c.what;
        EXPECT_DOUBLE_EQ(time_to_gps_week(p.t0[SSR_CLOCK], nullptr), c.clock_tow) << c.what;
        EXPECT_EQ(p.iod[SSR_ORBIT], c.orbit_iod) << c.what;
        EXPECT_EQ(p.iod[SSR_CLOCK], c.clock_iod) << c.what;
        EXPECT_EQ(p.iode, 45) << c.what;
        // The tolerances follow the resolution of the RTCM fields: 0.1 mm for radial and clock,
        // 0.4 mm for along-track.
        EXPECT_NEAR(p.deph[0], 1.25, 1e-4) << c.what;
        EXPECT_NEAR(p.deph[1], 0.5, 4e-4) << c.what;
        EXPECT_NEAR(p.dclk[0], -0.75, 1e-4) << c.what;
        // The high-rate value becomes the constant clock term, and the rate and acceleration terms
        // are zero so that nothing is extrapolated from it.
        EXPECT_EQ(p.dclk[1], 0.0) << c.what;
        EXPECT_EQ(p.dclk[2], 0.0) << c.what;
        EXPECT_DOUBLE_EQ(p.udi[SSR_CLOCK], 1.0) << c.what;
    }
}

TEST(LexDecode, Type12StockLivesUntilTheEngineStateIsReset) {
    const int sat = sat_index_from_prn(SYS_GPS, kSat);
    {
        Env env;
        const lex_message_t m = type12({ssr_body(1057, sat, kTow, orbit(3, 1.0))});
        gnss_time_t tof{};
        lexupdatecorr(&m, env.nav, &tof);
        // An orbit without its clock waits in the engine state, not in the navigation data, which
        // is how it can outlast the call that decoded it.
        EXPECT_EQ(engine_state().lex.stock[sat - 1].iod[SSR_ORBIT], 3);
    }
    Env env;
    EXPECT_EQ(engine_state().lex.stock[sat - 1].t0[SSR_ORBIT].time, 0);
}

TEST(LexDecode, Type12CodeBiasAndSeveralMessagesInOneFrame) {
    Env env;
    const int sat = sat_index_from_prn(SYS_GPS, 21);
    ssr_sat_t bias{};
    bias.iod[SSR_CBIAS] = 2;
    bias.udi[SSR_CBIAS] = 30.0;
    // Biases are indexed by observation code minus one. Both values are whole multiples of the
    // 0.01 m field step, so they survive encoding and can be compared as floats.
    bias.cbias[obs_code_from_text("1C", nullptr) - 1] = 1.5f;
    bias.cbias[obs_code_from_text("2W", nullptr) - 1] = -2.25f;
    const int sat7 = sat_index_from_prn(SYS_GPS, kSat);
    // The bias message stands first, so the orbit and clock are reached only if its length was
    // computed correctly. Those two then pair within a single frame, with epochs 10 s apart and
    // both with IOD 4.
    const lex_message_t m =
        type12({ssr_body(1059, sat, kTow, bias), ssr_body(1057, sat7, kTow + 10, orbit(4, 2.0)),
                ssr_body(1062, sat7, kTow, hrclock(4, 0.5))});
    gnss_time_t tof{};
    EXPECT_EQ(lexupdatecorr(&m, env.nav, &tof), 1);
    int week = 0;
    EXPECT_DOUBLE_EQ(time_to_gps_week(tof, &week), kTow);
    EXPECT_EQ(week, kWeek);
    const ssr_sat_t& p = env.nav->ssr[sat - 1];
    EXPECT_FLOAT_EQ(p.cbias[obs_code_from_text("1C", nullptr) - 1], 1.5f);
    EXPECT_FLOAT_EQ(p.cbias[obs_code_from_text("2W", nullptr) - 1], -2.25f);
    EXPECT_EQ(p.iod[SSR_CBIAS], 2);
    // The update flag set for the encoder does not travel with the message, and publishing a bias
    // leaves the flag in the navigation data at 0.
    EXPECT_EQ(p.update, 0);
    EXPECT_NEAR(env.nav->ssr[sat7 - 1].dclk[0], 0.5, 1e-4);
    EXPECT_NEAR(env.nav->ssr[sat7 - 1].deph[0], 2.0, 1e-4);
}

TEST(LexDecode, Type12EndsOnNumberZeroUnsupportedNumbersAndOverlongMessages) {
    const int sat = sat_index_from_prn(SYS_GPS, kSat);
    struct Case {
        const char* what;
        lex_message_t msg;
        const char* trace;  // or null
    };
    // An orbit message claiming 63 satellites runs far past the data part.
    std::vector<uint8_t> overlong = ssr_body(1057, sat, kTow, orbit(1, 1.0));
    // The satellite count of message 1057 occupies bits 62 to 67: the low two bits of byte 7 and
    // the top four of byte 8. Setting all six claims 63 satellites, or 68 + 63 x 135 = 8573 bits,
    // where the data part holds fewer than 1700.
    overlong[7] = static_cast<uint8_t>((overlong[7] & 0xFC) | 0x3);
    overlong[8] = static_cast<uint8_t>(overlong[8] | 0xF0);
    std::vector<uint8_t> unsupported = {0x42, 0xE0, 0, 0};  // message number 1070
    const Case cases[] = {
        {"number 0", type12({}), nullptr},
        {"unsupported", type12({unsupported}), "lex 12: unsupported type=1070"},
        {"overlong", type12({overlong}), "lex 12: invalid ssr size: len="},
    };
    for (const Case& c : cases) {
        Env env;
        TraceCapture trace(2);
        gnss_time_t tof{};
        // A frame that ends early still counts as decoded: the return value is 1 and the frame
        // time is set, whatever stopped the walk through its messages.
        EXPECT_EQ(lexupdatecorr(&c.msg, env.nav, &tof), 1) << c.what;
        EXPECT_DOUBLE_EQ(time_to_gps_week(tof, nullptr), kTow) << c.what;
        for (const ssr_sat_t& s : env.nav->ssr) EXPECT_EQ(s.t0[SSR_ORBIT].time, 0) << c.what;
        const std::string text = trace.text();
        if (c.trace) {
            EXPECT_NE(text.find(c.trace), std::string::npos) << c.what << text;
        }
    }
    // Zero-satellite URA messages (9 bytes) and two one-satellite ones (10 bytes) bring the next
    // message to bit 1633, where an orbit message's satellite count would lie past the data part.
    Env env;
    DataBuilder b(12);
    b.put(0, 20, kTow);
    b.put(20, 13, kWeek);
    int pos = 33;
    // Header of 67 bits rounds up to 9 bytes; one satellite adds 12 bits, making 79 and so 10
    // bytes. Twenty short and two longer messages take 1440 + 160 bits, and with the 33 before
    // them that ends at 1633.
    for (int k = 0; k < 22; ++k) {
        b.put(pos, 12, 1061);
        const int nsat = k < 20 ? 0 : 1;
        b.put(pos + 61, 6, nsat);
        pos += nsat == 0 ? 72 : 80;
    }
    ASSERT_EQ(pos, 1633);
    b.put(pos, 12, 1057);
    TraceCapture trace(2);
    gnss_time_t tof{};
    EXPECT_EQ(lexupdatecorr(&b.msg, env.nav, &tof), 1);
    // When even the satellite count cannot be read, no length can be computed and the trace shows
    // -1.
    EXPECT_NE(trace.text().find("lex 12: invalid ssr size: len=  -1"), std::string::npos);
}

// ---- logs and frame files ---------------------------------------------------------------------

struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/lex_test_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        // The error_code overload does not throw on a filesystem error, which would end the
        // program if it escaped a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const char* name) const { return path + "/" + name; }
    std::string path;
};

// Fills the data with a pattern that depends on position and seed, wrapping at 256, so shifted
// bytes or two swapped messages fail the comparison.
lex_message_t sample(int prn, int type, int alert, int seed) {
    lex_message_t m{};
    m.prn = prn;
    m.type = type;
    m.alert = alert;
    for (int i = 0; i < LEX_DATA_BYTES; ++i) m.data[i] = static_cast<uint8_t>(i * 37 + seed);
    return m;
}

TEST(LexLog, WriteThenReadRoundTripWithSelection) {
    TempDir dir;
    const std::string path = dir.file("msgs.lex");
    FILE* fp = std::fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    const lex_message_t a = sample(193, 10, 0, 1), b = sample(194, 12, 1, 2);
    EXPECT_EQ(lexoutmsg(fp, &a), 1);
    lexoutmsg(fp, &b);
    std::fclose(fp);
    std::ifstream in(path);
    std::string first;
    std::getline(in, first);
    // The prefix "193 10 0 : " is 11 characters, followed by two hex digits for each of the 212
    // data bytes. With seed 1 the first bytes are 1 and 1 + 37 = 38, printed as 0126.
    EXPECT_EQ(first.size(), 11u + 424u);
    EXPECT_EQ(first.substr(0, 15), "193 10 0 : 0126");

    lex_message_list_t list{};
    EXPECT_EQ(readmsgs(path.c_str(), 0, &list), 1);
    ASSERT_EQ(list.n, 2);
    EXPECT_EQ(list.nmax, 1024);
    EXPECT_EQ(list.msgs[0].prn, 193);
    EXPECT_EQ(list.msgs[0].type, 10);
    EXPECT_EQ(std::memcmp(list.msgs[0].data, a.data, LEX_DATA_BYTES), 0);
    EXPECT_EQ(list.msgs[1].alert, 1);
    EXPECT_EQ(std::memcmp(list.msgs[1].data, b.data, LEX_DATA_BYTES), 0);
    // Appending with a selection takes only that PRN's lines.
    EXPECT_EQ(readmsgs(path.c_str(), 194, &list), 1);
    ASSERT_EQ(list.n, 3);
    EXPECT_EQ(list.msgs[2].prn, 194);
    std::free(list.msgs);
}

TEST(LexLog, NamesMalformedLinesAndShortData) {
    TempDir dir;
    const std::string upper = dir.file("MSGS.LEX");
    {
        // The inner block closes the stream, so the text is on disk before it is read. Bad lines
        // are traced and skipped without failing the whole read, which still returns 1.
        std::ofstream out(upper);
        out << "193 10 0 : 0A0b\n"     // short data: the rest stays zero
            << "garbage line\n"        // no integers
            << "193 10 0 0A0B\n"       // no separator
            << "195 11 1 : 1Z3456\n";  // a pair that is not hexadecimal stays zero
    }
    TraceCapture trace(2);
    lex_message_list_t list{};
    EXPECT_EQ(readmsgs(upper.c_str(), 0, &list), 1);
    ASSERT_EQ(list.n, 2);
    EXPECT_EQ(list.msgs[0].data[0], 0x0A);
    EXPECT_EQ(list.msgs[0].data[1], 0x0B);
    EXPECT_EQ(list.msgs[0].data[2], 0);
    EXPECT_EQ(list.msgs[1].data[0], 0);
    // A bad pair still uses up its byte: 1Z leaves data[0] at 0, and 34 and 56 land in the second
    // and third bytes.
    EXPECT_EQ(list.msgs[1].data[1], 0x34);
    EXPECT_EQ(list.msgs[1].data[2], 0x56);
    const std::string text = trace.text();
    EXPECT_NE(text.find("invalid lex log: garbage line"), std::string::npos) << text;
    EXPECT_NE(text.find("invalid lex log: 193 10 0 0A0B"), std::string::npos) << text;
    std::free(list.msgs);
    list = lex_message_list_t{};

    const std::string other = dir.file("msgs.txt");
    std::ofstream(other) << "193 10 0 : 00\n";
    // The file has a valid line, so its refusal comes from the .txt extension. The comparison
    // ignores case, as MSGS.LEX was accepted above.
    EXPECT_EQ(readmsgs(other.c_str(), 0, &list), 0);
    EXPECT_EQ(readmsgs(dir.file("missing.lex").c_str(), 0, &list), 0);
    EXPECT_EQ(readmsgs(dir.file("lex").c_str(), 0, &list), 0);
    EXPECT_EQ(list.n, 0);
}

TEST(LexLog, FailedGrowthEmptiesTheList) {
    TempDir dir;
    const std::string path = dir.file("m.lex");
    std::ofstream(path) << "193 10 0 : 00\n";
    lex_message_list_t list{};
    // The array holds one message although n claims 2^30. The reader must therefore give up before
    // it stores anything at index n. Doubling would give 2^31, one more than INT_MAX.
    list.msgs = static_cast<lex_message_t*>(std::malloc(sizeof(lex_message_t)));
    list.n = list.nmax = INT_MAX / 2 + 1;  // doubling would overflow
    TraceCapture trace(2);
    EXPECT_EQ(readmsgs(path.c_str(), 0, &list), 0);
    EXPECT_EQ(list.n, 0);
    EXPECT_EQ(list.nmax, 0);
    // The test does not free the array: after a failed growth the list must be empty with a null
    // pointer, so a caller is left with nothing to release.
    EXPECT_EQ(list.msgs, nullptr);
    EXPECT_NE(trace.text().find("lexreadmsg malloc error: nmax="), std::string::npos);
}

// A raw LEX frame: preamble, PRN, type, alert and the data bits from bit 49.
std::vector<uint8_t> raw_frame(const lex_message_t& m, uint32_t preamble = 0x1ACFFC1D) {
    std::vector<uint8_t> f(250, 0);
    auto put = [&](int pos, int n, uint32_t v) {
        for (int i = 0; i < n; ++i) {
            if ((v >> (n - 1 - i)) & 1u) f[(pos + i) / 8] |= static_cast<uint8_t>(0x80 >> ((pos + i) % 8));
        }
    };
    put(0, 32, preamble);
    put(32, 8, static_cast<uint32_t>(m.prn));
    put(40, 8, static_cast<uint32_t>(m.type));
    put(48, 1, static_cast<uint32_t>(m.alert));
    for (int i = 0; i < LEX_DATA_BYTES; ++i) put(49 + 8 * i, 8, m.data[i]);
    // Ones in the parity area make it visible if a converter copies too far, since zeros there
    // would look like an empty tail.
    for (int i = 49 + 8 * LEX_DATA_BYTES; i < 2000; ++i) put(i, 1, 1);  // parity bits
    return f;
}

TEST(LexConvert, BareAndPrefixedFramesWithFilterAndBadPreamble) {
    // Runs the same frames twice: format 0 has them back to back, format 1 puts 24 extra bytes
    // before each one.
    for (int format : {0, 1}) {
        TempDir dir;
        const std::string in = dir.file("frames.bin"), out = dir.file("out.lex");
        const lex_message_t msgs[] = {sample(193, 10, 0, 3), sample(193, 12, 1, 4), sample(194, 12, 0, 5)};
        {
            std::ofstream f(in, std::ios::binary);
            auto write = [&](const std::vector<uint8_t>& frame) {
                if (format != 0) f << std::string(24, 'P');
                f.write(reinterpret_cast<const char*>(frame.data()), static_cast<long>(frame.size()));
            };
            write(raw_frame(msgs[0]));
            // The damaged frame is traced and skipped, and the frames after it must still be found
            // at their proper places.
            write(raw_frame(msgs[0], 0xDEADBEEF));
            write(raw_frame(msgs[1]));
            write(raw_frame(msgs[2]));
            // Five trailing bytes are not a complete frame; the reader must stop there without
            // printing a fourth frame number.
            f << "short";
        }
        TraceCapture trace(2);
        ::testing::internal::CaptureStderr();
        // The filter keeps only type 12, so the leading type 10 frame is read but not written, and
        // the log ends up with msgs[1] and msgs[2].
        EXPECT_EQ(lexconvbin(12, format, in.c_str(), out.c_str()), 1);
        const std::string progress = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(progress.find("frame=    3 prn=194 type=12 alert=0\r"), std::string::npos) << progress;
        EXPECT_EQ(progress.find("frame=    4"), std::string::npos) << progress;
        EXPECT_EQ(progress.back(), '\n');
        EXPECT_NE(trace.text().find("lex frame preamble error: preamb=DEADBEEF"), std::string::npos);
        lex_message_list_t list{};
        ASSERT_EQ(readmsgs(out.c_str(), 0, &list), 1);
        ASSERT_EQ(list.n, 2) << format;
        for (int i = 0; i < 2; ++i) {
            lex_message_t want = msgs[i + 1];
            // The last bit of the final byte is not message data, so the converter writes it as 0.
            // It matters for seed 4, where that byte is 0x83 and has to come back as 0x82.
            want.data[LEX_DATA_BYTES - 1] &= 0xFE;
            EXPECT_EQ(list.msgs[i].prn, want.prn);
            EXPECT_EQ(list.msgs[i].type, 12);
            EXPECT_EQ(list.msgs[i].alert, want.alert);
            EXPECT_EQ(std::memcmp(list.msgs[i].data, want.data, LEX_DATA_BYTES), 0) << format << " " << i;
        }
        std::free(list.msgs);
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        // The owner must be able to read and write the log. Read permission for others is left
        // unchecked.
        EXPECT_EQ(st.st_mode & 0600, 0600u);
        EXPECT_EQ(st.st_mode & 0133, 0u);  // never executable, never writable by others
    }
}

TEST(LexConvert, UnopenableFilesAndSymlinkedOutput) {
    TempDir dir;
    const std::string in = dir.file("in.bin"), target = dir.file("target"), link = dir.file("link.lex");
    // The input exists and can be opened, so the second and third calls fail because of their
    // output paths alone.
    std::ofstream(in) << "x";
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    TraceCapture trace(2);
    EXPECT_EQ(lexconvbin(0, 0, dir.file("none.bin").c_str(), dir.file("o.lex").c_str()), 0);
    EXPECT_EQ(lexconvbin(0, 0, in.c_str(), link.c_str()), 0);
    EXPECT_EQ(lexconvbin(0, 0, in.c_str(), dir.file("no/such/dir.lex").c_str()), 0);
    std::ifstream t(target);
    std::string kept;
    std::getline(t, kept);
    // The symlink was refused without being followed, otherwise opening it for writing would have
    // emptied the target.
    EXPECT_EQ(kept, "keep");
    const std::string text = trace.text();
    EXPECT_NE(text.find("lexconvbin infile open error: "), std::string::npos) << text;
    EXPECT_NE(text.find("lexconvbin outfile open error: " + link), std::string::npos) << text;
}

}  // namespace
}  // namespace korvane::clas
