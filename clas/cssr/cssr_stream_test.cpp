/*
 * Tests the compact SSR decoder from the byte stream down to its helper functions. Most cases
 * build a mask layout, encode it with other messages into a subframe, feed that to the test host,
 * then compare the decoder and receiver state with the layout that went in. Other cases call the
 * length check, the week reference, the satellite list and the signal table directly, with state
 * set by hand. A mask comes first in nearly every stream, because the messages after it take their
 * satellite and signal counts from it. The last cases feed damaged bytes and impossible bit counts
 * and check that positions stay within bounds.
 */
#include <bit>
#include <cstdio>
#include <random>
#include <set>

#include "clas/base/numbering.h"
#include "clas/codecs/bits.h"
#include "clas/cssr/cssr_test_fixture.h"

namespace korvane::clas::testing {
namespace {

using CssrStream = CssrTest;

// Defined signals of GNSS ids 0-5.
constexpr int kSignals[6] = {14, 7, 12, 9, 10, 4};

// A random mask of GPS, Galileo and QZSS (and GLONASS or BeiDou when asked) of at most 72 satellites.
sc::MaskLayout random_mask(std::mt19937& rng, int epoch, int iod, bool unnumbered = false) {
    std::uniform_int_distribution<int> coin(0, 1);
    sc::MaskLayout m;
    m.epoch = epoch;
    m.iod = iod;
    m.udi = static_cast<int>(rng() % 16);
    int total = 0;
    const int ids[] = {0, 1, 2, 3, 4};
    const int prns[] = {32, 24, 36, 37, 10};
    for (int k = 0; k < 5; ++k) {
        const int id = ids[k];
        // Ids 1 and 3 join in only on request. Without them the candidates are 32 + 36 + 10 = 78
        // satellites, still above 72, so the running total is needed in either mode.
        if ((id == 1 || id == 3) && !unnumbered) continue;
        if (rng() % 4 == 0) continue;
        sc::GnssBlock b;
        b.gnss_id = id;
        // Once the total reaches 72 the loop stops at once, so a late block can have an empty
        // satellite mask and still be added with its signals.
        for (int j = 0; j < prns[k] && total < 72; ++j) {
            if (rng() % 3 == 0) continue;
            // The first satellite of a system sits on bit 39 of a 40-bit mask, so j = 0 is bit 39
            // and j = 35 is bit 4.
            b.sat_mask |= uint64_t{1} << (39 - j);
            ++total;
        }
        // Draws again until at least one signal is set. With nsig = 0 the cell draw below would
        // take a remainder by zero.
        while (b.sig_mask == 0) {
            for (int j = 0; j < kSignals[id]; ++j) {
                if (rng() % 3 == 0) b.sig_mask |= static_cast<uint16_t>(0x8000 >> j);
            }
        }
        b.cell_flag = coin(rng);
        const int nsig = std::popcount(static_cast<unsigned>(b.sig_mask));
        if (b.cell_flag) {
            for (int s = 0; s < std::popcount(b.sat_mask); ++s) {
                // Gives 1 to 2^nsig - 1, so no satellite has an empty cell mask: three signals
                // give 1 to 7.
                b.cells.push_back(static_cast<uint16_t>(1 + rng() % ((1u << nsig) - 1)));
            }
        }
        m.blocks.push_back(b);
    }
    return m;
}

// The cell masks the decoder should hold, in list order.
std::vector<uint16_t> expected_cells(const sc::MaskLayout& m) {
    std::vector<uint16_t> out;
    // The outer loop runs over the ids, not the blocks, so the result is in ascending GNSS id
    // whatever order the layout holds its blocks in.
    for (int id = 0; id < 6; ++id) {
        for (const sc::GnssBlock& b : m.blocks) {
            if (b.gnss_id != id) continue;
            const int nsig = std::popcount(static_cast<unsigned>(b.sig_mask));
            for (int s = 0; s < std::popcount(b.sat_mask); ++s) {
                // Without cell masks a satellite has all the signals of its block, which is nsig
                // one bits: three signals give 0b111.
                out.push_back(b.cell_flag ? b.cells[s] : static_cast<uint16_t>((1u << nsig) - 1));
            }
        }
    }
    return out;
}

// Compares the per-system masks first, then the satellite list entry by entry. A system missing
// from the layout must read as zero, which catches values left over from the previous mask.
void expect_mask(const CssrChannel& c, const sc::MaskLayout& m, const std::string& what) {
    const cssr_decoder_t& d = c.decoder;
    EXPECT_EQ(d.iod, m.iod) << what;
    for (int id = 0; id < CSSR_GNSS_IDS; ++id) {
        const sc::GnssBlock* b = nullptr;
        for (const sc::GnssBlock& x : m.blocks) {
            if (x.gnss_id == id) b = &x;
        }
        EXPECT_EQ(d.sat_mask[id], b ? b->sat_mask : 0) << what << " id " << id;
        EXPECT_EQ(d.sig_mask[id], b ? b->sig_mask : 0) << what << " id " << id;
        EXPECT_EQ(d.cell_flag[id], b ? b->cell_flag : 0) << what << " id " << id;
    }
    const std::vector<uint16_t> cells = expected_cells(m);
    const std::vector<sc::ListedSat> listed = sc::list_sats(m);
    // The loop below indexes the channel's list, so a wrong count must end the comparison here.
    // The assertion leaves only this helper, and the calling test goes on.
    ASSERT_EQ(c.nsat, static_cast<int>(listed.size())) << what;
    for (size_t i = 0; i < cells.size(); ++i) {
        EXPECT_EQ(d.cell_mask[i], cells[i]) << what << " sat " << i;
        EXPECT_EQ(c.sats[i].gnss_id, listed[i].gnss_id) << what;
        EXPECT_EQ(c.sats[i].prn, listed[i].prn) << what;
        EXPECT_EQ(c.nsig[i], listed[i].nsig) << what;
    }
}

TEST_F(CssrStream, MasksRoundTripThroughFrames) {
    std::mt19937 rng(42);
    int tow = 450000, week = kWeek;  // the masks cross the end of the week
    for (int i = 0; i < 150; ++i) {
        // Steps of 1 to 2999 s stay within the 3000 s that a mask epoch may move before it is
        // dropped, as TowJumpOfTheMaskEpoch shows.
        tow += 1 + static_cast<int>(rng() % 2999);
        if (tow >= 604800) {
            tow -= 604800;
            ++week;
        }
        const sc::MaskLayout m = random_mask(rng, tow, i % 16);
        sc::CssrHead h;
        h.iod = m.iod;
        // The clock carries seconds of the hour, to be added to the hour taken from the mask: tow
        // 452000 gives hour base 450000 and epoch 2000.
        h.epoch = tow % 3600;  // the clock of the mask's epoch, so that the message time stays
        host().feed(0, subframe({sc::build_mask(m),
                                 sc::build_clock(h, std::vector<int>(sc::list_sats(m).size(), 7))}));
        const std::string what = "mask " + std::to_string(i);
        expect_mask(chan(), m, what);
        EXPECT_EQ(rtcm().hour_base, tow / 3600 * 3600) << what;
        EXPECT_EQ(rtcm().week[0], week) << what;
        EXPECT_EQ(time_diff_seconds(rtcm().time, gps_week_to_time(week, tow)), 0.0) << what;
        EXPECT_EQ(rtcm().bit_pos, -1) << what;  // clock decoded, then the fill
    }
}

// Puts a message of each subtype into the bit buffer and cuts the received-bit count at each
// possible length. The check must report an incomplete message until the last bit is in, and from
// then on the exact end.
TEST_F(CssrStream, CompletenessOfEverySubtype) {
    std::mt19937 rng(7);
    sc::MaskLayout mask = random_mask(rng, kTow, 4, true);
    // Always a Galileo satellite (51-bit orbits) and a GLONASS one (no engine number).
    mask.blocks.push_back({2, uint64_t{1} << 39, 0x8400, false, {}});
    // Two satellites with two signals each, where cell masks 1 and 3 give them one and two
    // signals. Lengths that depend on the cells therefore differ between satellites.
    mask.blocks.push_back({1, uint64_t{3} << 38, 0xA000, true, {1, 3}});
    // The length of the other subtypes depends on the satellites and signals in the decoder, so
    // the mask must be decoded before any length is checked.
    host().feed(0, subframe({sc::build_mask(mask)}));
    ASSERT_EQ(chan().decoder.iod, 4);
    std::vector<sc::CssrMessage> messages = {sc::build_mask(mask)};
    for (sc::CssrMessage& m : sc::every_subtype(mask, 4)) messages.push_back(std::move(m));
    std::set<int> subtypes;
    for (const sc::CssrMessage& m : messages) subtypes.insert(m.subtype);
    ASSERT_EQ(subtypes.size(), 12u);

    constexpr int b = 13;  // messages start anywhere in the buffer
    for (const sc::CssrMessage& m : messages) {
        const int len = m.bits.size();
        ASSERT_LE(b + len, CSSR_SUBFRAME_BITS);
        // The filler is neither all zeros nor all ones, so a length worked out from bits that have
        // not arrived is likely to come out wrong instead of passing by luck.
        std::fill(std::begin(rtcm().frame_buf), std::end(rtcm().frame_buf),
                  0xA5);  // nothing past R may count
        for (int i = 0; i < len; ++i) bits_put_unsigned(rtcm().frame_buf, b + i, 1, m.bits.bit(i));
        const std::string what =
            "subtype " + std::to_string(m.subtype) + " of " + std::to_string(len) + " bits";
        // R is a position in the buffer and not a message length, so values below b mean that not
        // even the start of the message has arrived.
        for (int R = 0; R < b + len; ++R) {
            rtcm().cssr_bits = R;
            ASSERT_EQ(cssr_message_end(&rtcm(), &chan().decoder, m.subtype, b), CSSR_INCOMPLETE)
                << what << " R=" << R;
        }
        rtcm().cssr_bits = b + len;
        EXPECT_EQ(cssr_message_end(&rtcm(), &chan().decoder, m.subtype, b), b + len) << what;
        // With more bits available than the message needs, the end must still be that of the
        // message itself.
        rtcm().cssr_bits = CSSR_SUBFRAME_BITS;
        EXPECT_EQ(cssr_message_end(&rtcm(), &chan().decoder, m.subtype, b), b + len) << what;
    }
    // The named checks agree.
    rtcm().cssr_bits = b;
    // With the received count equal to the start position there are no message bits at all, so
    // both checks must refuse.
    EXPECT_FALSE(check_bit_width_oc(&rtcm(), &chan().decoder, b));
    EXPECT_FALSE(check_bit_width_combo(&rtcm(), &chan().decoder, b));
}

TEST_F(CssrStream, MessagesWaitForThePartThatCompletesThem) {
    std::vector<int> prns;
    for (int p = 1; p <= 20; ++p) prns.push_back(p);
    sc::CssrHead h;
    h.iod = 1;
    std::vector<sc::CssrMessage> messages = {sc::build_mask(gps_mask(kTow, 1, prns))};
    for (int k = 0; k < 5; ++k) messages.push_back(sc::build_clock(h, std::vector<int>(20, k)));
    // The mask is 110 bits and each clock of 20 satellites 337. Four clocks end at 1458 and the
    // fifth at 1795, beyond the 1695 bits that one part carries.
    const int mask_bits = 49 + 61, clock_bits = 37 + 15 * 20;  // the fifth clock spans parts 1 and 2
    const std::vector<uint8_t> bytes = subframe(messages);
    host().feed(0, {bytes.begin(), bytes.begin() + L6_MESSAGE_BYTES});
    EXPECT_EQ(chan().mask_decoded, 1);  // before the second part came
    EXPECT_EQ(rtcm().bit_pos, mask_bits + 4 * clock_bits);
    // The first 200 bytes of the second message must not move the position: a part adds its bits
    // once its whole message is in.
    host().feed(0, {bytes.begin() + L6_MESSAGE_BYTES, bytes.begin() + L6_MESSAGE_BYTES + 200});
    EXPECT_EQ(rtcm().bit_pos, mask_bits + 4 * clock_bits);
    host().feed(0, {bytes.begin() + L6_MESSAGE_BYTES + 200, bytes.end()});
    EXPECT_EQ(rtcm().bit_pos, -1);
    EXPECT_EQ(rtcm().ctype, 0);  // the fill ended it
}

TEST_F(CssrStream, NothingBeforeTheFirstMask) {
    trace_to_file(2);
    sc::CssrHead h;
    h.iod = 1;
    const sc::CssrMessage mask = sc::build_mask(gps_mask(kTow, 1, {3, 4}));
    // The mask behind the clock is not used either. Meeting a clock before any mask gives up the
    // rest of the subframe, so decoding starts with the next subframe that has its mask first.
    host().feed(0, subframe({sc::build_clock(h, {1, 2}), mask}));
    EXPECT_EQ(chan().mask_decoded, 0);
    EXPECT_EQ(rtcm().bit_pos, 0);  // waits for the next subframe start
    EXPECT_EQ(chan().decoder.sat_mask[0], 0u);
    host().feed(0, subframe({mask, sc::build_clock(h, {1, 2})}));
    EXPECT_EQ(chan().mask_decoded, 1);
    const std::string text = trace_text();
    EXPECT_NE(text.find("cssr: skip subtype=3 before first Mask decoded (ch=0)"), std::string::npos);
    EXPECT_NE(text.find("start CSSR decoding: week=2400, tow=345600.0"), std::string::npos);
}

// A mask more than 3000 s from the last accepted one is dropped, in either direction, and the
// reference stays. If the next mask lies close to the dropped one, it becomes the new reference:
// 350010 is 4410 s from 345600 but 10 s from the dropped 350000. In the row of drops, 354000 is
// 8400 s from the reference and 4000 s from the last drop, so it fails too, and 354001 passes.
// Across the week end, 604799 to 0 counts as 1 s.
TEST_F(CssrStream, TowJumpOfTheMaskEpoch) {
    struct Case {
        const char* what;
        std::vector<int> epochs;
        std::vector<bool> accepted;
        const char* trace;
        int week;
    } cases[] = {
        {"3001 s",
         {345600, 348601},
         {true, false},
         "drop cssr mask by tow jump: ch=0 facility=1 tow=348601 prev=345600 dt=3001 iod=1 prev_iod=0",
         kWeek},
        {"3000 s", {345600, 348600}, {true, true}, "", kWeek},
        {"week end", {604799, 0}, {true, true}, "", kWeek + 1},
        {"renewed after a gap",
         {345600, 350000, 350010, 350020},
         {true, false, true, true},
         "cssr mask reference renewed after tow jump: ch=0 facility=1 tow=350010 prev=345600 dropped=350000",
         kWeek},
        {"drops in a row", {345600, 350000, 354000, 354001}, {true, false, false, true}, "dt=8400", kWeek},
        {"backwards", {345600, 342599, 342598}, {true, false, true}, "dt=-3001", kWeek},
    };
    for (const Case& c : cases) {
        // The framework sets the fixture up once per test, so later rows rebuild it by hand. The
        // trace must be opened after that, because SetUp makes a new directory.
        if (&c != cases) {
            TearDown();
            SetUp();
        }
        trace_to_file(1);
        int last_iod = -1;
        for (size_t i = 0; i < c.epochs.size(); ++i) {
            const int iod = static_cast<int>(i);
            // Each mask has its own iod and satellite, so the decoder's iod tells which mask was
            // accepted last.
            host().feed(0, subframe({sc::build_mask(gps_mask(c.epochs[i], iod, {static_cast<int>(i) + 1}))}));
            if (c.accepted[i]) last_iod = iod;
            EXPECT_EQ(chan().decoder.iod, last_iod) << c.what << " " << i;
        }
        EXPECT_EQ(rtcm().week[0], c.week) << c.what;
        EXPECT_NE(trace_text().find(c.trace), std::string::npos) << c.what;
    }
}

// The week moves when the times differ by more than half a week, 302400 s. From 604000 to 10 is
// 603990 s back, so the week goes up by one; from 302410 to 10 is exactly half and changes
// nothing. With a start time of 10, an epoch of 604000 belongs to the week before. Without a mask
// hour neither the week nor the previous time is touched.
TEST_F(CssrStream, WeekReferenceOfASubtype) {
    struct Case {
        const char* what;
        int obstime_sow;  // -1: none
        int prev_tow, hour_base, epoch;
        int week;  // afterwards
        int prev_after;
    } cases[] = {
        {"message far after the start time", 10, 0, 0, 604000, kWeek - 1, 604000},
        {"message before the start time", 500000, 0, 0, 100, kWeek, 100},
        {"rollover", -1, 604000, 0, 10, kWeek + 1, 10},
        {"no rollover at half a week", -1, 302410, 0, 10, kWeek, 10},
        {"no mask hour yet", -1, 604000, -1, 10, kWeek, 604000},
    };
    for (const Case& c : cases) {
        // Each input of the call is written anew for a row, so the rows need no fresh engine
        // between them.
        rtcm_ctl_t& r = rtcm();
        r.week[2] = kWeek;
        r.obstime[2] = c.obstime_sow < 0 ? gnss_time_t{} : gps_week_to_time(kWeek, c.obstime_sow);
        r.prev_tow[2] = c.prev_tow;
        r.hour_base = c.hour_base;
        check_week_ref(&r, c.epoch, 2);
        EXPECT_EQ(r.week[2], c.week) << c.what;
        EXPECT_EQ(r.prev_tow[2], c.prev_after) << c.what;
        // A start time serves once: it must be cleared after the call, or it would be applied
        // again to later messages.
        EXPECT_EQ(r.obstime[2].time, 0) << c.what;
    }
}

// Writes just the 12-bit message number and 4-bit subtype followed by zeros, which allows headers
// that the regular builders are not meant for.
sc::CssrMessage raw_message(int number, int subtype, int extra_bits) {
    sc::CssrMessage m;
    m.subtype = subtype;
    m.bits.u(12, static_cast<uint64_t>(number));
    m.bits.u(4, static_cast<uint64_t>(subtype));
    m.bits.zeros(extra_bits);
    return m;
}

// Each row puts one odd message between a mask and a clock. A foreign message number or subtype 0
// closes the block: position -1, no parts marked. Subtypes 13 and 15 leave the position at the
// message, bit 110, with all five parts marked. Troposphere type 3 also closes the block, and the
// iod of the mask before it is gone as well.
TEST_F(CssrStream, WhatEndsOrStopsASubframe) {
    const int after_mask = 49 + 61;
    sc::AtmosSpec bad_trop;
    bad_trop.trop_avail = 1;
    bad_trop.trop_type = 3;
    sc::CssrHead h;
    h.iod = 1;
    sc::CssrMessage trop3 = sc::build_atmos(h, bad_trop);
    // The extra zeros give the message plenty of bits, so it is turned down for its type and not
    // for being short.
    trop3.bits.zeros(64);
    struct Case {
        const char* what;
        sc::CssrMessage message;
        int bit_pos, frame, iod;
        const char* trace;
    } cases[] = {
        {"message number 4072", raw_message(4072, 2, 40), -1, 0, 1,
         "cssr: decode terminate: frame=01, havebit=1695, nbit=110"},
        {"subtype 0", raw_message(4073, 0, 40), -1, 0, 1,
         "invalid process: frame=01, havebit=1695, nbit=110"},
        {"subtype 13", raw_message(4073, 13, 40), after_mask, 0x1F, 1,
         "cssr: frame=0x1f, ctype=4073, subtype=13"},
        {"subtype 15", raw_message(4073, 15, 0), after_mask, 0x1F, 1, "subtype=15"},
        {"troposphere type 3", trop3, -1, 0, -1, "check_bit_width_atmos(): troposphere type 3 has no length"},
    };
    for (const Case& c : cases) {
        if (&c != cases) {
            TearDown();
            SetUp();
        }
        trace_to_file(4);
        host().feed(0,
                    subframe({sc::build_mask(gps_mask(kTow, 1, {1})), c.message, sc::build_clock(h, {5})}));
        EXPECT_EQ(rtcm().bit_pos, c.bit_pos) << c.what;
        EXPECT_EQ(host().frame(0), c.frame) << c.what;
        EXPECT_EQ(chan().decoder.iod, c.iod) << c.what;
        EXPECT_NE(trace_text().find(c.trace), std::string::npos) << c.what;
    }
}

// The three blocks hold 32 + 36 + 10 = 78 satellites. The list function cuts them to 72, while the
// stream must refuse the whole mask and keep the earlier one.
TEST_F(CssrStream, MaskOfMoreThan72SatellitesIsRefused) {
    host().feed(0, subframe({sc::build_mask(gps_mask(kTow, 1, {1, 2, 3}))}));
    trace_to_file(1);
    sc::MaskLayout big;
    // Only 30 s after the first mask, so the refusal cannot come from the time jump rule.
    big.epoch = kTow + 30;
    big.iod = 2;
    big.blocks = {{0, (uint64_t{1} << 40) - (uint64_t{1} << 8), 0x8000, false, {}},
                  {2, (uint64_t{1} << 40) - (uint64_t{1} << 4), 0x8000, false, {}},
                  {4, (uint64_t{1} << 40) - (uint64_t{1} << 30), 0x8000, false, {}}};
    cssr_listed_sat_t list[CSSR_MAX_SATS];
    EXPECT_EQ(svmask2sat(std::vector<uint64_t>{big.blocks[0].sat_mask, 0, big.blocks[1].sat_mask, 0,
                                               big.blocks[2].sat_mask, 0}
                             .data(),
                         list),
              72);
    // GPS and Galileo fill 68 places, which leaves four for QZSS: PRN 193 to 196. The fifth, j =
    // 4, is the one named in the trace.
    EXPECT_EQ(list[71].prn, 196);
    EXPECT_EQ(list[71].sat, sat_index_from_prn(SYS_QZS, 196));
    host().feed(0, subframe({sc::build_mask(big)}));
    EXPECT_EQ(chan().decoder.iod, 1);
    EXPECT_EQ(chan().decoder.sat_mask[0], uint64_t{7} << 37);
    EXPECT_EQ(chan().decoder.sat_mask[2], 0u);
    EXPECT_EQ(rtcm().bit_pos, -1);
    // One line comes from the direct call above and one from the mask in the stream.
    EXPECT_EQ(count_of(trace_text(), "svmask2sat: nsat overflow (id=4 j=4), truncated to 72"), 2);
}

// Satellites without an engine number stay in the list with sat 0 and keep their signal count,
// while their codes are 0. Dropping them would shift the entries of the satellites behind them.
TEST_F(CssrStream, SignalsAndCodesOfListedSatellites) {
    auto code = [](const char* text) { return static_cast<int>(obs_code_from_text(text, nullptr)); };
    uint64_t sat_mask[CSSR_GNSS_IDS] = {};
    uint16_t sig_mask[CSSR_GNSS_IDS] = {};
    sat_mask[0] = uint64_t{1} << 39;                         // G01
    sig_mask[0] = 0x8000 | 0x0080 | 0x0008;                  // 1C, 2X, 5Q
    sat_mask[1] = uint64_t{1} << 39;                         // GLONASS R01: no engine number
    sig_mask[1] = 0x8000 | 0x2000;                           // 1C, 2C
    sat_mask[2] = (uint64_t{1} << 39) | (uint64_t{1} << 3);  // E01, E37 (no engine number)
    sig_mask[2] = 0x4000 | 0x0800 | 0x0100;                  // 1C, 5Q, 7Q
    sat_mask[4] = uint64_t{1} << 38;                         // J02 (PRN 194)
    sig_mask[4] = 0x8000 | 0x0400 | 0x0080 | 0x0001;         // 1C, 2L, 5Q, and bit 0: signal 15, not defined
    cssr_listed_sat_t list[CSSR_MAX_SATS];
    ASSERT_EQ(svmask2sat(sat_mask, list), 5);
    // A cell mask has one bit per defined signal, the first signal on the highest: 0b101 on G01
    // picks 1C and 5Q and skips 2X. The undefined signal of J02 takes no place, so three bits
    // count there: 0b1011 is read as 011, which is 2L and 5Q.
    const uint16_t cells[] = {0b101, 0b11, 0b111, 0b010, 0b1011};
    // Both arrays start without values, so the call must write all 16 slots of a satellite, zeros
    // included, for the comparison below to hold.
    int nsig[5], codes[5 * 16];
    cssr_signal_to_code(5, list, sig_mask, cells, nsig, codes);
    struct Want {
        int sat, gnss_id, prn, nsig;
        std::vector<int> codes;
    } want[] = {
        {1, 0, 1, 2, {code("1C"), code("5Q")}},
        {0, 1, 1, 2, {0, 0}},
        {sat_index_from_prn(SYS_GAL, 1), 2, 1, 3, {code("1C"), code("5Q"), code("7Q")}},
        {0, 2, 37, 1, {0}},
        {sat_index_from_prn(SYS_QZS, 194), 4, 194, 2, {code("2L"), code("5Q")}},
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(list[i].sat, want[i].sat) << i;
        EXPECT_EQ(list[i].gnss_id, want[i].gnss_id) << i;
        EXPECT_EQ(list[i].prn, want[i].prn) << i;
        EXPECT_EQ(nsig[i], want[i].nsig) << i;
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(codes[i * 16 + k], k < want[i].nsig ? want[i].codes[k] : 0) << i << " " << k;
        }
    }
}

// The first line carries the header and the first system. Further systems and cell masks go on
// lines of their own, with leading commas to keep the columns. Satellite mask 0xa000000000 has
// bits 39 and 37 set, hence PRN 1 and 3 with cells 2 and 3.
TEST_F(CssrStream, HeaderAndMaskDumpLines) {
    cssr_dump_set_t dump{};
    dump.fp[CSSR_DUMP_TYPE1] = std::tmpfile();
    ASSERT_NE(dump.fp[CSSR_DUMP_TYPE1], nullptr);
    sc::MaskLayout m;
    m.epoch = 345600;
    m.udi = 5;
    m.iod = 3;
    m.blocks = {{0, 0xA000000100, 0x8110, false, {}}, {2, 0xA000000000, 0x8400, true, {0b10, 0b11}}};
    const std::vector<uint8_t> bytes = subframe({sc::build_mask(m)});
    // The loop below calls the decoder without the host's feed, so the channel must be chosen
    // here.
    set_cssr_channel(0);
    // Decoding comes before each byte is added, so a finished part is decoded when the next byte
    // arrives. Nothing is decoded after the last byte, which does no harm here as the mask lies in
    // the first part.
    for (uint8_t byte : bytes) {
        cssr_decode_message(&rtcm(), &host().frame(0), &dump);
        input_cssr(&rtcm(), byte, &host().frame(0), &dump);
    }
    std::FILE* fp = dump.fp[CSSR_DUMP_TYPE1];
    // A stream opened for update needs repositioning between writing and reading, and the text
    // starts at the beginning of the file.
    std::rewind(fp);
    char text[1024] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, fp);
    std::fclose(fp);
    EXPECT_EQ(std::string(text, n),
              "4073, 1, 345600, 5, 0, 3, 2, 0, 0xa000000100, 0x8110, 0\n"
              ",,,,,,, 2, 0xa000000000, 0x8400, 1, 1, 0x0002\n"
              ",,,,,,,,,,, 3, 0x0003\n");
}

// Random bytes and damaged encoder streams: whatever arrives, the state stays inside its buffer.
TEST_F(CssrStream, DamagedStreamsStayInBounds) {
    std::mt19937 rng(2024);
    std::vector<uint8_t> clean;
    int tow = kTow;
    for (int i = 0; i < 40; ++i) {
        const sc::MaskLayout m = random_mask(rng, tow, i % 16, true);
        const std::vector<sc::ListedSat> L = sc::list_sats(m);
        sc::CssrHead h;
        h.iod = m.iod;
        h.epoch = tow % 3600;
        std::vector<std::vector<int>> cb;
        for (const auto& s : L) cb.emplace_back(s.nsig, 1);
        auto sf = subframe({sc::build_mask(m), sc::build_code_bias(h, L, cb),
                            sc::build_clock(h, std::vector<int>(L.size(), 2))});
        clean.insert(clean.end(), sf.begin(), sf.end());
        tow += 30;
    }
    // Feeds the same bytes to both channels, then checks their counters. A position of -1 is
    // allowed and means a closed block; otherwise it may not pass the received bits. The engine is
    // not reset between calls, so each input meets the state left by the one before.
    auto check = [&](const std::vector<uint8_t>& bytes) {
        for (int ch = 0; ch < 2; ++ch) {
            host().feed(ch, bytes);
            const rtcm_ctl_t& r = rtcm(ch);
            ASSERT_GE(r.frame_bytes, 0);
            ASSERT_LT(r.frame_bytes, L6_FRAME_BYTES);
            ASSERT_LE(r.cssr_bits, CSSR_SUBFRAME_BITS);
            ASSERT_GE(r.bit_pos, -1);
            ASSERT_LE(r.bit_pos, r.cssr_bits);
            ASSERT_LE(chan(ch).nsat, CSSR_MAX_SATS);
        }
    };
    for (int round = 0; round < 6; ++round) {
        std::vector<uint8_t> flipped = clean;
        // Each round damages a new copy of the clean stream, with 200 flips in the first round and
        // 1200 in the last.
        for (int k = 0; k < 200 * (round + 1); ++k)
            flipped[rng() % flipped.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        check(flipped);
        std::vector<uint8_t> noise(100000);
        for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
        check(noise);
    }
    // Staying in bounds must come from the stream's own checks: no read may even have been tried
    // and refused outside the buffer.
    EXPECT_EQ(engine_state().cssr.stray_reads, 0);
}

// A block whose received-bit count was damaged by its other user: the message check reads
// nothing past the bit buffer.
TEST_F(CssrStream, ReadsOutsideTheBufferAreRefused) {
    host().feed(0, subframe({sc::build_mask(gps_mask(kTow, 1, {1, 2, 3}))}));
    // Claims 1048576 received bits, so the count alone no longer stops a message check that starts
    // near the end of the buffer at bit 9590.
    rtcm().cssr_bits = 1 << 20;
    for (int subtype = 1; subtype <= 12; ++subtype) cssr_message_end(&rtcm(), &chan().decoder, subtype, 9590);
    // The counter starts at zero with the reset engine, so a positive value shows that reads were
    // refused and counted.
    EXPECT_GT(engine_state().cssr.stray_reads, 0);
    // The stream itself never reads there: it takes such a block for closed.
    const long before = engine_state().cssr.stray_reads;
    // Same position and bit count, but now through the stream decoder with the first part marked.
    // It must return 0 and leave the counter as it was.
    rtcm().bit_pos = 9590;
    host().frame(0) = 1;
    EXPECT_EQ(cssr_decode_message(&rtcm(), &host().frame(0), nullptr), 0);
    EXPECT_EQ(engine_state().cssr.stray_reads, before);
}

}  // namespace
}  // namespace korvane::clas::testing
