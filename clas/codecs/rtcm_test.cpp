// The RTCM 3 reader and decoder against the standard's example frames, frames built by the core's
// test frame writer (cross-decoded by the core's own decoder) and the decoder's edge tables.
#include "clas/codecs/rtcm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "internal/rtcm/decode.h"
#include "internal/rtcm/parser.h"
#include "internal/rtcm/signals.h"
#include "internal/rtcm/test_frame_writer.h"
#include "tests/support/engine_trace.h"

namespace korvane::clas {
namespace {

using rtcm::testing::BitWriter;
using rtcm::testing::MsmCell;
using rtcm::testing::MsmFields;
using rtcm::testing::MsmSat;
using Bytes = std::vector<uint8_t>;

// Metres that light travels in one millisecond, 299792.458. MSM rough ranges and the 1004
// ambiguity count in this unit, so the expected ranges below are multiples of it.
constexpr double kRangeMs = SPEED_OF_LIGHT * 0.001;

// 2026-12-14 12:00:00 UTC: GPS week 2448, Monday.
int64_t fixed_clock_ms() { return 1797249600000LL; }

// Owns one zeroed control block and resets the process-wide engine state around it. Pinning the
// clock to fixed_clock_ms makes the full times that the decoder derives from a time of week the
// same on each run. The reset comes first, since it would otherwise undo the pinned clock.
struct Block {
    Block() : rtcm(static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)))) {
        engine_state_reset();
        engine_state().time.clock_ms = fixed_clock_ms;
        EXPECT_EQ(init_rtcm(rtcm), 1);
    }
    // The contents go before the block that points to them. The block itself came from calloc, so
    // it is returned with std::free and not with delete.
    ~Block() {
        free_rtcm(rtcm);
        std::free(rtcm);
        engine_state_reset();
    }
    // Results of feeding every byte, the zeros left out.
    std::vector<int> feed(const Bytes& bytes) {
        std::vector<int> out;
        for (uint8_t b : bytes) {
            // A zero means that this byte produced nothing to report, which also covers decoded
            // messages whose result is 0. Negative results are kept, so refused messages show up
            // in the list.
            if (int r = input_rtcm3(rtcm, b)) out.push_back(r);
        }
        return out;
    }
    // Gives the last non-zero result. A 0 is therefore ambiguous between a frame that failed its
    // CRC and a message that decoded to 0; tests that care also look at the counters.
    int feed_frame(const Bytes& frame) {
        std::vector<int> r = feed(frame);
        return r.empty() ? 0 : r.back();
    }
    rtcm_ctl_t* operator->() { return rtcm; }
    rtcm_ctl_t* rtcm;
};

// Milliseconds of the GPS week, the unit of the MSM epoch field; the SSR tests divide by 1000. For
// the pinned clock this is Monday noon, 129600 s, plus the leap seconds between UTC and GPS time.
// Rounding guards against a product that lands just below a whole millisecond.
uint32_t now_tow_ms() {
    int week = 0;
    return static_cast<uint32_t>(std::lround(time_to_gps_week(utc_to_gpst(time_now()), &week) * 1000.0));
}

Bytes frame_of(const BitWriter& w) { return rtcm::testing::frame(w); }

// An MSM of the given satellites and signals with every cell set and plain values.
MsmFields msm(int type, std::vector<int> sats, std::vector<int> sigs, uint32_t epoch, bool multiple = false) {
    MsmFields m;
    m.type = type;
    // Tests that change the station to 8 or filter on station 9 depend on this default being a
    // different number.
    m.station = 7;
    m.epoch = epoch;
    m.multiple = multiple;
    for (int id : sats) {
        MsmSat s;
        s.id = id;
        // Whole milliseconds of range. Ids up to 64 stay at 134 or below, clear of 255, which
        // marks the range as missing.
        s.roughInt = 70 + id;
        s.roughMod = 100 + id;
        s.roughRate = -300 + id;
        m.sats.push_back(s);
    }
    m.signals = sigs;
    // The mask has one entry per satellite and signal pair, satellite by satellite, and the cells
    // follow in the same order. With k counting the pairs, the values below differ from cell to
    // cell, so swapped cells cannot pass unnoticed.
    m.cellMask.assign(sats.size() * sigs.size(), true);
    for (size_t k = 0; k < m.cellMask.size(); ++k) {
        MsmCell c;
        c.pr = 1000 + static_cast<int64_t>(k) * 3;
        c.ph = -5000 + static_cast<int64_t>(k) * 7;
        c.lock = 5;
        // MSM6 and MSM7 carry the signal strength in sixteenths of a dB-Hz, MSM4 and MSM5 in whole
        // ones: 700 / 16 = 43.75, about the same level as 44.
        c.cnr = type % 10 >= 6 ? 700 : 44;
        c.rate = 123 + static_cast<int64_t>(k);
        m.cells.push_back(c);
    }
    return m;
}

// The core's signal table, as the reference for the code of an MSM signal id.
std::string signal_text(int sys, int id) {
    // Picks the row of the core's table. Everything other than GPS and Galileo falls to row 4,
    // which suits QZSS, the one other system that the callers pass; a new system needs its own
    // case.
    const int row = sys == SYS_GPS ? 0 : sys == SYS_GAL ? 2 : 4;
    return std::string(rtcm::signalCode(row, id));
}

// Searches by the engine's satellite index, which for GPS equals the PRN. The pointer refers into
// the block's buffer, which the next observation frame may refill, so the tests look the record up
// again after feeding.
const obs_record_t* find_obs(rtcm_ctl_t* r, int sat) {
    for (int i = 0; i < r->obs.n; ++i) {
        if (r->obs.data[i].sat == sat) return &r->obs.data[i];
    }
    return nullptr;
}

Bytes read_capture(const char* name) {
    return testsupport::readCapture(std::string(KORVANE_SOURCE_DIR) + "/clas/testdata/" + name);
}

// ---- real frames ---------------------------------------------------------------------------

TEST(RtcmInput, StandardExampleFramesDecodeToThePrintedValues) {
    Block b;
    b->msg_text_on = 1;
    const std::vector<int> results = b.feed(read_capture("rtcm3.log"));
    // The length in the text is the 19-byte body plus the 3 header bytes, without the CRC. The
    // text holds the message decoded last, which is the 1005.
    EXPECT_STREQ(b->msg_text, "RTCM 1005 (  22): staid=2003");
    // 1029 (text) is not decoded: 0, but counted; 1005 updates the station record.
    EXPECT_EQ(results, std::vector<int>({5}));
    // The counters are indexed by type minus 1000, so 1029 lands in slot 29 and 1077 in slot 77.
    EXPECT_EQ(b->count3[29], 1u);
    EXPECT_EQ(b->count3[5], 1u);
    EXPECT_EQ(b->staid, 2003);
    EXPECT_EQ(b->station.position_kind, 0);
    EXPECT_NEAR(b->station.pos[0], 1114104.5999, 1e-6);
    EXPECT_NEAR(b->station.pos[1], -4850729.7108, 1e-6);
    EXPECT_NEAR(b->station.pos[2], 3975521.4643, 1e-6);
    EXPECT_EQ(b->station.hgt, 0.0);
}

// ---- framing ---------------------------------------------------------------------------------

TEST(RtcmInput, CrcFailureReturnsZeroAndTheNextFrameDecodes) {
    Block b;
    Bytes good =
        frame_of(rtcm::testing::stationWriter({1005, 9, 0, true, false, false, false, false, 10, 20, 30}));
    Bytes bad = good;
    // Byte 8 lies in the body, behind the 3 header bytes. The length field stays intact, so the
    // reader collects the whole frame and the CRC alone turns it down.
    bad[8] ^= 0x10;
    EXPECT_EQ(b.feed(bad), std::vector<int>{});
    EXPECT_EQ(b.feed(good), std::vector<int>{5});
    EXPECT_EQ(b->count3[5], 1u);
}

TEST(RtcmInput, ReservedBitsAndLeadingBytesAreIgnored) {
    Block b;
    Bytes f =
        frame_of(rtcm::testing::stationWriter({1005, 9, 0, true, false, false, false, false, 10, 20, 30}));
    // The upper six bits of the second byte are reserved and the lower two belong to the length. A
    // reader that forgot to mask them would take the length 19 for 0xFC13, or 64531.
    f[1] |= 0xFC;
    // The CRC covers the reserved bits: recompute it.
    const uint32_t crc = rtcm::testing::crc24qBitwise(Bytes(f.begin(), f.end() - 3));
    // The 24-bit CRC goes out with its most significant byte first.
    f[f.size() - 3] = static_cast<uint8_t>(crc >> 16);
    f[f.size() - 2] = static_cast<uint8_t>(crc >> 8);
    f[f.size() - 1] = static_cast<uint8_t>(crc);
    Bytes stream = {0x00, 0x41, 0xFF};
    stream.insert(stream.end(), f.begin(), f.end());
    EXPECT_EQ(b.feed(stream), std::vector<int>{5});
}

// A receiver's whole output: binary frames full of 0xD3 bytes whose random length fields would
// swallow the MSM frames behind them.
TEST(RtcmInput, StrayPreambleBeforeAnMsmBurstLosesNoFrame) {
    Block b;
    const uint32_t tow = now_tow_ms();
    Bytes stream = {0xB5, 0x62, 0xD3, 0x03, 0xFF, 0x01, 0x02};  // a false header announcing 1023 bytes
    std::vector<int> expected;
    for (int k = 0; k < 30; ++k) {
        Bytes f = frame_of(rtcm::testing::msmWriter(msm(1077, {3, 7, 12}, {2, 16}, tow + 100 * k)));
        stream.insert(stream.end(), f.begin(), f.end());
        // The stray byte pairs up with the preamble of the next frame: D3 D3 00 reads as a header
        // whose length is (0xD3 & 3) * 256 = 768. The reader thus has to go back over bytes it
        // already took and find the real frames in them.
        if (k % 7 == 0) stream.push_back(0xD3);  // more stray preambles between the frames
        expected.push_back(1);
    }
    // A false frame of 1023 body bytes spans 1029 bytes with header and CRC. The 1100 zeros below
    // exceed that, so even a false frame opened by the last stray byte gets completed and
    // rejected.
    ASSERT_GT(stream.size(), 1100u);          // the first false frame ends inside the burst
    stream.insert(stream.end(), 1100, 0x00);  // and the last one in the traffic after it
    EXPECT_EQ(b.feed(stream), expected);
    EXPECT_EQ(b->count3[77], 30u);
    // The 30 frames have different epochs, 100 ms apart, so the buffer holds just the three
    // satellites of the last one.
    EXPECT_EQ(b->obs.n, 3);
    EXPECT_NEAR(time_diff_seconds(b->obs.data[0].time, b->time), 0.0, 1e-9);
}

TEST(RtcmInput, HeldFramesComeOutBeforeNewBytesAndNothingIsLost) {
    // The core's framer reads the same stream as the reference for which frames are whole.
    std::mt19937 rng(11);
    const uint32_t tow = now_tow_ms();
    Bytes stream;
    for (int k = 0; k < 40; ++k) {
        Bytes junk(rng() % 40);
        // About a quarter of the junk bytes are forced to the preamble value, so false headers are
        // frequent and often overlap real frames. The generator has a fixed seed and is read
        // directly, without a distribution, which gives the same stream on each platform.
        for (auto& x : junk) x = (rng() % 4 == 0) ? 0xD3 : static_cast<uint8_t>(rng());
        stream.insert(stream.end(), junk.begin(), junk.end());
        Bytes f = frame_of(rtcm::testing::msmWriter(msm(1097, {1 + k % 30}, {2, 15}, tow + 1000 * k)));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    rtcm::Parser parser;
    int core_frames = 0;
    for (uint8_t x : stream) {
        // One byte can settle several frames: when a false frame fails, the bytes it held are
        // scanned again. Next is therefore called until it reports neither a frame nor an error;
        // stopping at the first error would leave good frames behind it uncounted.
        for (auto r = parser.Feed(x); r.complete || r.error; r = parser.Next()) core_frames += r.complete;
    }
    Block b;
    const std::vector<int> results = b.feed(stream);
    // Compared before the zeros are sent, while frames may still be held back behind an open false
    // one. At this point both readers must have released the same number, which may be below 40.
    EXPECT_EQ(static_cast<int>(results.size()), core_frames);
    // Bytes that start no frame complete any false frame still open and let the rest out.
    stream.assign(1100, 0x00);
    for (uint8_t x : stream) {
        for (auto r = parser.Feed(x); r.complete || r.error; r = parser.Next()) core_frames += r.complete;
    }
    b.feed(stream);
    EXPECT_EQ(core_frames, 40);
    EXPECT_EQ(b->count3[97], 40u);
}

TEST(RtcmInput, FileInputMatchesByteInput) {
    const uint32_t tow = now_tow_ms();
    Bytes stream;
    for (int k = 0; k < 5; ++k) {
        Bytes f = frame_of(rtcm::testing::msmWriter(msm(1074, {1, 2}, {2}, tow + 1000 * k)));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    Block by_byte;
    const std::vector<int> expected = by_byte.feed(stream);
    FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    std::fwrite(stream.data(), 1, stream.size(), fp);
    // A switch from writing to reading on the same stream needs a repositioning call in between;
    // rewind does that and also returns to the first byte.
    std::rewind(fp);
    Block by_file;
    std::vector<int> got;
    // The file reader signals the end of input with -2. A 0 just means nothing to report yet, so
    // the loop goes on and drops it, as feed does, which makes the two lists comparable.
    for (int r; (r = input_rtcm3f(by_file.rtcm, fp)) != -2;) {
        if (r) got.push_back(r);
    }
    std::fclose(fp);
    EXPECT_EQ(got, expected);
    FILE* empty = std::tmpfile();
    EXPECT_EQ(input_rtcm3f(by_file.rtcm, empty), -2);
    EXPECT_EQ(input_rtcm2f(by_file.rtcm, empty), -2);
    std::fclose(empty);
}

TEST(RtcmOutput, FrameCloseLimitsTheBodyTo1023Bytes) {
    Block b;
    for (int body : {1023, 1024}) {
        std::memset(b->frame_buf, 0, sizeof b->frame_buf);
        b->frame_buf[0] = 0xD3;
        // Leaves the last body byte three bits short. For 1023 the position is 24 + 8184 - 3 =
        // 8205, padding brings it to 8208 bits or 1026 bytes, and the CRC makes 1029. For 1024 the
        // padded body no longer fits the 10-bit length field.
        b->bit_pos = 24 + body * 8 - 3;  // padding completes the last byte
        const int ok = rtcm3_frame_close(b.rtcm);
        if (body == 1023) {
            ASSERT_EQ(ok, 1);
            EXPECT_EQ(b->frame_bytes, 1029);
            EXPECT_EQ((b->frame_buf[1] & 3) << 8 | b->frame_buf[2], 1023);
            // The frame reads back through a reader with a good CRC (type 0: counted at 0).
            Block reader;
            // The zeroed body starts with twelve zero bits, so it reads as message type 0. That
            // gives no result, and the counter on the next line is what proves that the CRC
            // matched.
            EXPECT_EQ(reader.feed(Bytes(b->frame_buf, b->frame_buf + 1029)), std::vector<int>{});
            EXPECT_EQ(reader->count3[0], 1u);
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(b->frame_bytes, 0);
        }
    }
    EXPECT_EQ(gen_rtcm3(b.rtcm, 1029, 0), 0);  // a type the encoder does not write
    EXPECT_EQ(b->frame_bytes, 0);
    EXPECT_EQ(gen_rtcm2(b.rtcm, 1, 0), 0);
}

// ---- MSM against the core's decoder ---------------------------------------------------------

TEST(RtcmMsm, CellsAgreeWithTheCoreDecoder) {
    std::mt19937 rng(5);
    struct Case {
        int type;
        int sys;
        std::vector<int> sigs;  // each of a different frequency, so each has a slot
    };
    // The types cover MSM4 to MSM7, which differ in field widths and in whether they carry
    // Doppler. If two signals of a case shared a frequency, one would displace the other and the
    // comparison per slot below would fail.
    const Case cases[] = {{1074, SYS_GPS, {2, 16, 22}}, {1075, SYS_GPS, {2, 15, 23}},
                          {1096, SYS_GAL, {2, 22}},     {1097, SYS_GAL, {2, 23}},
                          {1117, SYS_QZS, {2, 16, 23}}, {1077, SYS_GPS, {3, 9}}};
    for (const Case& c : cases) {
        Block b;
        MsmFields m = msm(c.type, {1, 4, 9}, c.sigs, now_tow_ms());
        const int n = c.type % 10;
        const bool high = n >= 6;
        for (auto& s : m.sats) {
            // The remainder stays at 253 or below, so the draw cannot hit 255, the mark for a
            // missing range. The rate keeps within -8000 to 7999, short of the lowest 14-bit
            // value, which marks it as missing.
            s.roughInt = rng() % 254;
            s.roughMod = rng() % 1024;
            s.roughRate = static_cast<int>(rng() % 16000) - 8000;
        }
        for (auto& cell : m.cells) {
            // The limits sit just inside the signed field widths: 20 bits hold up to 524287 and 15
            // bits up to 16383. The most negative value of each field means no data, and these
            // ranges leave it out; the phase and rate draws below follow the same rule.
            cell.pr = static_cast<int>(rng() % (high ? 1000000 : 30000)) - (high ? 500000 : 15000);
            cell.ph = static_cast<int>(rng() % (high ? 16000000 : 4000000)) - (high ? 8000000 : 2000000);
            cell.lock = rng() % (high ? 1024 : 16);
            cell.half = rng() % 2;
            cell.cnr = rng() % (high ? 1024 : 64);
            cell.rate = static_cast<int>(rng() % 32000) - 16000;
        }
        const Bytes f = frame_of(rtcm::testing::msmWriter(m));
        ASSERT_EQ(b.feed_frame(f), 1) << c.type;

        rtcm::RTCMMessage msg;
        msg.Type = c.type;
        // The length counts the body alone, so the 3 header and 3 CRC bytes come off.
        msg.Length = static_cast<int64_t>(f.size()) - 6;
        msg.Data = f;
        auto decoded = rtcm::DecodeRTCMMessage(&msg);
        ASSERT_TRUE(decoded.has_value());
        const auto& core = std::get<rtcm::MSMData>(decoded.value());
        ASSERT_EQ(core.Signals.size(), m.cells.size());
        // Runs on across satellites and is not reset in the outer loop, since the core lists the
        // cells of one satellite after those of the one before. This works because the cell mask
        // is full; a gap in the mask would shift the pairing.
        int cell = 0;
        for (size_t j = 0; j < core.Satellites.size(); ++j) {
            const auto& s = core.Satellites[j];
            // MSM numbers QZSS satellites from 1, while the engine expects PRNs from 193, so id 4
            // becomes 196.
            const int prn = static_cast<int>(s.ID) + (c.sys == SYS_QZS ? 192 : 0);
            const obs_record_t* o = find_obs(b.rtcm, sat_index_from_prn(c.sys, prn));
            ASSERT_NE(o, nullptr) << c.type;
            const double rough = (s.RangeInteger + s.RangeModulo) * kRangeMs;
            for (size_t k = 0; k < c.sigs.size(); ++k, ++cell) {
                const auto& g = core.Signals[cell];
                int freq = 0;
                const std::string text = signal_text(c.sys, c.sigs[k]);
                obs_code_from_text(text.c_str(), &freq);
                // Slots count from 0 and frequency numbers from 1. A code that the table does not
                // know must stop the test here, before a negative slot is used as an index.
                const int slot = freq - 1;
                ASSERT_GE(slot, 0) << text;
                EXPECT_EQ(obs_code_to_text(o->code[slot], nullptr), text);
                const double lambda = SPEED_OF_LIGHT / carrier_frequency(freq);
                // The fine range is a fraction of a millisecond. One step is 2^-29 ms, about 0.56
                // mm, in MSM6 and MSM7, and 2^-24 ms, about 18 mm, in MSM4 and MSM5. The phase
                // below has finer steps of 2^-31 and 2^-29.
                const double fine_pr = g.Pseudorange * (high ? std::ldexp(1.0, -29) : std::ldexp(1.0, -24));
                const double fine_cp = g.PhaseRange * (high ? std::ldexp(1.0, -31) : std::ldexp(1.0, -29));
                EXPECT_NEAR(o->P[slot], rough + fine_pr * kRangeMs, 1e-6);
                EXPECT_NEAR(o->L[slot], (rough + fine_cp * kRangeMs) / lambda, 1e-5);
                if (n == 5 || n == 7) {
                    // A growing range lowers the received frequency, hence the minus sign. The
                    // rough rate is in m/s and the fine part in steps of 0.0001 m/s; dividing by
                    // the wavelength gives hertz.
                    const double doppler = -(s.PhaseRangeRate + g.PhaseRangeRate * 0.0001) / lambda;
                    EXPECT_NEAR(o->D[slot], doppler, 1e-6 * std::fabs(doppler) + 1e-3);  // held as float
                } else {
                    EXPECT_EQ(o->D[slot], 0.0f);
                }
                // The record keeps signal strength in quarters of a dB-Hz, cut and not rounded:
                // 43.75 is stored as 175.
                EXPECT_EQ(o->SNR[slot], static_cast<int>(g.CNR * 4.0));
                // Bit 1 of the indicator, value 2, carries the half-cycle flag. Bit 0 is for loss
                // of lock and is left out of this comparison.
                EXPECT_EQ((o->LLI[slot] & 2) != 0, g.HalfCycleAmbiguity);
            }
        }
    }
}

// ---- MSM edge table ----------------------------------------------------------------------------

TEST(RtcmMsm, CellCountLimit) {
    Block b;
    const uint32_t tow = now_tow_ms();
    EXPECT_EQ(b.feed_frame(frame_of(rtcm::testing::msmWriter(
                  msm(1074, {1, 2, 3, 4, 5, 6, 7, 8}, {2, 3, 4, 8, 9, 10, 15, 16}, tow)))),
              1);
    EXPECT_EQ(b->obs.n, 8);
    EXPECT_EQ(b.feed_frame(frame_of(rtcm::testing::msmWriter(
                  msm(1074, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {2, 3, 4, 8, 9, 10, 15, 16}, tow)))),
              -1);
    EXPECT_EQ(b->count3[74], 1u);  // a rejected message is not counted
}

TEST(RtcmMsm, SlotChoiceByCodePriority) {
    Block b;
    // GPS 1C (id 2) and 1W (id 4) share slot 0: 1C ranks higher; 5Q (id 23) goes to slot 2.
    ASSERT_EQ(b.feed_frame(frame_of(rtcm::testing::msmWriter(msm(1074, {5}, {2, 4, 23}, now_tow_ms())))), 1);
    const obs_record_t* o = find_obs(b.rtcm, 5);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(obs_code_to_text(o->code[0], nullptr), "1C");
    // Code 0 marks an empty slot, so the unused second frequency is visible without looking at its
    // range. The signal text further down still names L1W: it lists what the message announced,
    // not what won a slot.
    EXPECT_EQ(o->code[1], 0);
    EXPECT_STREQ(obs_code_to_text(o->code[2], nullptr), "5Q");
    EXPECT_STREQ(b->sig_text[0], "L1C,L1W,L5Q");
    // Galileo 7Q (id 15, frequency number 5) has no slot; 1C and 5Q do.
    ASSERT_EQ(
        b.feed_frame(frame_of(rtcm::testing::msmWriter(msm(1097, {11}, {2, 15, 23}, now_tow_ms() + 1000)))),
        1);
    o = find_obs(b.rtcm, sat_index_from_prn(SYS_GAL, 11));
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(obs_code_to_text(o->code[0], nullptr), "1C");
    EXPECT_EQ(o->code[1], 0);
    EXPECT_STREQ(obs_code_to_text(o->code[2], nullptr), "5Q");
    // An id without a code text is listed by number.
    ASSERT_EQ(b.feed_frame(frame_of(rtcm::testing::msmWriter(msm(1074, {5}, {2, 7}, now_tow_ms() + 2000)))),
              1);
    EXPECT_STREQ(b->sig_text[0], "L1C,(7)");
}

TEST(RtcmMsm, RoughRange255KeepsOnlyDoppler) {
    Block b;
    MsmFields m = msm(1077, {6}, {2}, now_tow_ms());
    // This value says that the whole milliseconds are unknown, and without them neither range nor
    // phase can be formed. The Doppler depends on the rates alone: the rough rate here is -300 + 6
    // = -294 m/s, so it must be non-zero.
    m.sats[0].roughInt = 255;
    ASSERT_EQ(b.feed_frame(frame_of(rtcm::testing::msmWriter(m))), 1);
    const obs_record_t* o = find_obs(b.rtcm, 6);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->P[0], 0.0);
    EXPECT_EQ(o->L[0], 0.0);
    EXPECT_NE(o->D[0], 0.0f);
}

TEST(RtcmMsm, EpochsStationsAndLock) {
    Block b;
    const uint32_t tow = now_tow_ms();
    // Two messages of one epoch fill one buffer; a satellite in both keeps one record.
    EXPECT_EQ(b.feed_frame(frame_of(rtcm::testing::msmWriter(msm(1074, {1, 2}, {2}, tow, true)))), 0);
    EXPECT_EQ(b.feed_frame(frame_of(rtcm::testing::msmWriter(msm(1074, {2, 3}, {23}, tow)))), 1);
    ASSERT_EQ(b->obs.n, 3);
    const obs_record_t* o = find_obs(b.rtcm, 2);
    EXPECT_NE(o->code[0], 0);
    EXPECT_NE(o->code[2], 0);
    // A new time empties the buffer even without a closing message.
    EXPECT_EQ(b.feed_frame(frame_of(rtcm::testing::msmWriter(msm(1074, {9}, {2}, tow + 1000, true)))), 0);
    EXPECT_EQ(b.feed_frame(frame_of(rtcm::testing::msmWriter(msm(1074, {10}, {2}, tow + 2000, true)))), 0);
    ASSERT_EQ(b->obs.n, 1);
    EXPECT_EQ(b->obs.data[0].sat, 10);
    // A station change inside an epoch is refused and clears the station; the next is accepted.
    MsmFields other = msm(1074, {11}, {2}, tow + 2000, true);
    other.station = 8;
    EXPECT_EQ(b.feed_frame(frame_of(rtcm::testing::msmWriter(other))), -1);
    // Station 0 stands for none chosen yet, which is why sending the very same message again
    // succeeds and sets station 8.
    EXPECT_EQ(b->staid, 0);
    EXPECT_EQ(b.feed_frame(frame_of(rtcm::testing::msmWriter(other))), 0);
    EXPECT_EQ(b->staid, 8);
    // GLONASS MSM7 with sync 0 closes the epoch without records.
    const int before = b->obs.n;
    MsmFields glo = msm(1087, {1, 2}, {2}, 3600000);
    glo.station = 8;
    EXPECT_EQ(b.feed_frame(frame_of(rtcm::testing::msmWriter(glo))), 1);
    EXPECT_EQ(b->obs.n, before);

    // Lock: a falling indicator is a loss of lock; half-cycle sets bit 1.
    Block c;
    MsmFields m = msm(1077, {4}, {2}, tow);
    m.cells[0].lock = 300;
    m.cells[0].half = true;
    ASSERT_EQ(c.feed_frame(frame_of(rtcm::testing::msmWriter(m))), 1);
    // The first epoch has no earlier lock value to fall below, so just the half-cycle bit shows.
    // In the second epoch the indicator drops from 300 to 200 with the flag cleared, which leaves
    // bit 0 alone.
    EXPECT_EQ(find_obs(c.rtcm, 4)->LLI[0], 2);
    m.epoch += 1000;
    m.cells[0].lock = 200;
    m.cells[0].half = false;
    ASSERT_EQ(c.feed_frame(frame_of(rtcm::testing::msmWriter(m))), 1);
    EXPECT_EQ(find_obs(c.rtcm, 4)->LLI[0], 1);
}

TEST(RtcmMsm, WeekRolloverAndStationOption) {
    Block b;
    // An epoch at the end of the previous week (now is Monday noon: tow about 129,600 s).
    ASSERT_EQ(b.feed_frame(frame_of(rtcm::testing::msmWriter(msm(1074, {1}, {2}, 604790000)))), 1);
    int week_now = 0, week = 0;
    time_to_gps_week(utc_to_gpst(time_now()), &week_now);
    EXPECT_NEAR(time_to_gps_week(b->time, &week), 604790.0, 1e-9);
    EXPECT_EQ(week, week_now - 1);

    Block c;
    // The option restricts the block to station 9. Messages from the default station 7 are refused
    // with -1, not silently skipped.
    std::snprintf(c->rcv_opt, sizeof c->rcv_opt, "-STA=9");
    EXPECT_EQ(c.feed_frame(frame_of(rtcm::testing::msmWriter(msm(1074, {1}, {2}, now_tow_ms())))), -1);
    MsmFields m = msm(1074, {1}, {2}, now_tow_ms());
    m.station = 9;
    EXPECT_EQ(c.feed_frame(frame_of(rtcm::testing::msmWriter(m))), 1);
}

// ---- legacy ----------------------------------------------------------------------------------

TEST(RtcmLegacy, Gps1004AgainstTheFieldValues) {
    Block b;
    rtcm::testing::Obs1004 o;
    o.id = 12;
    o.l1Pr = 1234567;
    o.l1Phase = 4000;
    o.l1Lock = 20;
    o.ambiguity = 71;
    o.l1Cnr = 180;
    o.l2Code = 3;
    o.l2Diff = -8192;  // no L2 range, the L2 phase still counts
    o.l2Phase = -3000;
    o.l2Lock = 20;
    o.l2Cnr = 160;
    ASSERT_EQ(b.feed_frame(frame_of(rtcm::testing::msg1004(4, now_tow_ms(), {o}))), 1);
    const obs_record_t* r = find_obs(b.rtcm, 12);
    ASSERT_NE(r, nullptr);
    // The 1004 range is sent modulo one light-millisecond in steps of 0.02 m: 71 * 299792.458 +
    // 24691.34 = 21309955.858 m. The phases are sent as offsets from this range in steps of 0.0005
    // m, so 4000 adds 2 m and -3000 takes off 1.5 m, before the division by the wavelength.
    const double p1 = 71 * kRangeMs + 1234567 * 0.02;
    const double l1 = SPEED_OF_LIGHT / 1575.42e6, l2 = SPEED_OF_LIGHT / 1227.60e6;
    EXPECT_NEAR(r->P[0], p1, 1e-9);
    EXPECT_NEAR(r->L[0], p1 / l1 + 4000 * 0.0005 / l1, 1e-6);
    EXPECT_EQ(r->P[1], 0.0);
    EXPECT_NEAR(r->L[1], p1 / l2 - 3000 * 0.0005 / l2, 1e-6);
    EXPECT_EQ(r->SNR[0], 180);
    EXPECT_EQ(r->SNR[1], 160);
    EXPECT_STREQ(obs_code_to_text(r->code[0], nullptr), "1C");
    EXPECT_STREQ(obs_code_to_text(r->code[1], nullptr), "2W");
    EXPECT_EQ(b->obs_complete, 1);
}

// ---- station messages ------------------------------------------------------------------------

TEST(RtcmStation, LengthsAndTexts) {
    struct Case {
        int extra;  // bytes added to (or cut from) a well-formed frame body
        int type;
        int result;
    };
    // The station messages need their exact length; one byte more is refused just like one byte
    // less. The change is made to the body before framing, so header and CRC match it and the
    // length check alone decides.
    const Case cases[] = {{-1, 1005, -1}, {0, 1005, 5}, {1, 1005, -1}, {0, 1006, 5}, {-1, 1006, -1}};
    for (const Case& c : cases) {
        Block b;
        rtcm::testing::StationFields s{c.type, 3, 11, true, false, false, false, false, 123456789, -2, 77};
        s.antennaHeight = 15000;
        Bytes body = rtcm::testing::stationWriter(s).bytes();
        if (c.extra < 0) body.pop_back();
        if (c.extra > 0) body.push_back(0);
        EXPECT_EQ(b.feed_frame(rtcm::testing::frame(body)), c.result) << c.type << " " << c.extra;
        if (c.result == 5) {
            EXPECT_EQ(b->station.itrf, 11);
            EXPECT_NEAR(b->station.pos[0], 12345.6789, 1e-9);
            EXPECT_NEAR(b->station.pos[1], -0.0002, 1e-12);
            // The height is set for both types, but 1005 has no field for it. A 1006 gives 15000 *
            // 0.0001 = 1.5 m and kind 1; a 1005 must leave the height at 0.
            EXPECT_EQ(b->station.position_kind, c.type == 1006 ? 1 : 0);
            EXPECT_NEAR(b->station.hgt, c.type == 1006 ? 1.5 : 0.0, 1e-12);
        }
    }
    // 1007 with a 40-character descriptor keeps 31 of them; a cut text is refused.
    Block b;
    const std::string des(40, 'A');
    BitWriter w = rtcm::testing::antennaWriter(1007, 3, des, 2, "");
    EXPECT_EQ(b.feed_frame(frame_of(w)), 5);
    EXPECT_EQ(std::string(b->station.antdes), std::string(31, 'A'));
    // The setup number follows the descriptor in the message. Reading 2 here proves that the
    // decoder steps over the full 40 characters even though it stores 31.
    EXPECT_EQ(b->station.antsetup, 2);
    Bytes cut = w.bytes();
    cut.resize(cut.size() - 2);
    EXPECT_EQ(b.feed_frame(rtcm::testing::frame(cut)), -1);
    // 1033 (as the core writes it) fills the receiver texts.
    EXPECT_EQ(
        b.feed_frame(frame_of(rtcm::testing::receiverInfoWriter(3, "ANT X", 1, "S1", "RCV", "1.2", "R9"))),
        5);
    EXPECT_STREQ(b->station.rectype, "RCV");
    EXPECT_STREQ(b->station.recver, "1.2");
    EXPECT_STREQ(b->station.recsno, "R9");
    EXPECT_STREQ(b->station.antsno, "S1");
}

// ---- ephemerides -------------------------------------------------------------------------------

TEST(RtcmEphemeris, Gps1019AgainstTheFieldValuesAndTheUnchangedTest) {
    Block b;
    rtcm::testing::Eph1019 e;
    e.sat = 17;
    e.week = 400;  // 10 bits: 2448 = 2 * 1024 + 400
    e.accuracy = 2;
    e.iode = 33;
    e.iodc = 33;
    e.toc = 8100;
    e.toe = 8100;
    e.sqrtA = 2702000000u;
    e.e = 85899346;  // 0.01
    e.m0 = -1073741824;
    e.af0 = -1000;
    e.tgd = -5;
    e.health = 0;
    e.fit = true;
    const Bytes f = frame_of(rtcm::testing::msg1019(e));
    ASSERT_EQ(b.feed_frame(f), 2);
    const broadcast_eph_t& eph = b->nav.eph[16];
    EXPECT_EQ(b->eph_sat, 17);
    EXPECT_EQ(eph.sat, 17);
    EXPECT_EQ(eph.week, 2448);
    // The field counts in units of 16 s: 8100 * 16 = 129600 s, Monday noon, close to the pinned
    // clock.
    EXPECT_EQ(eph.toes, 8100 * 16.0);
    EXPECT_NEAR(eph.A, std::pow(2702000000.0 / 524288.0, 2), 1e-6);
    EXPECT_NEAR(eph.e, 0.01, 1e-9);
    // Angles arrive in half turns scaled by 2^31. The value sent is -2^30, so -0.5 half turns,
    // turned into radians with the constant for pi that GPS prescribes.
    EXPECT_NEAR(eph.M0, -0.5 * 3.1415926535898, 1e-12);
    EXPECT_NEAR(eph.f0, -1000 * std::ldexp(1.0, -31), 1e-18);
    EXPECT_NEAR(eph.tgd[0], -5 * std::ldexp(1.0, -31), 1e-18);
    EXPECT_EQ(eph.fit, 0.0);
    EXPECT_EQ(b.feed_frame(f), 0);  // same IODE
    std::snprintf(b->rcv_opt, sizeof b->rcv_opt, "-EPHALL");
    EXPECT_EQ(b.feed_frame(f), 2);
    // Too short, and an SBAS id (no index).
    Bytes body = rtcm::testing::msg1019(e).bytes();
    // A 1019 body has 488 bits, which is 61 bytes, so this is one byte short.
    body.resize(60);
    EXPECT_EQ(b.feed_frame(rtcm::testing::frame(body)), -1);
    e.sat = 45;
    EXPECT_EQ(b.feed_frame(frame_of(rtcm::testing::msg1019(e))), -1);
}

// Writes the fields in message order, most of them zero; the non-zero ones are those that the
// tests read back or need for a plausible orbit. The week is 400 in 10 bits, as in the 1019 test,
// and toe counts in units of 16 s. The caller checks the total of 485 bits, which catches a field
// given the wrong width.
BitWriter msg1044(int id, int iode, int iodc, int toe = 2000) {
    BitWriter w;
    w.u(1044, 12).u(id, 4).u(2000, 16).s(0, 8).s(0, 16).s(-77, 22).u(iode, 8).s(0, 16).s(0, 16);
    w.s(0, 32).s(0, 16).u(0, 32).s(0, 16).u(2800000000u, 32).u(toe, 16).s(0, 16).s(0, 32).s(0, 16);
    w.s(0, 32).s(0, 16).s(0, 32).s(0, 24).s(0, 14).u(0, 2).u(400, 10).u(3, 4).u(0, 6).s(-4, 8).u(iodc, 10).u(
        0, 1);
    return w;
}

TEST(RtcmEphemeris, Qzss1044AndGalileo) {
    Block b;
    EXPECT_EQ(msg1044(1, 5, 5).bits(), 485);
    EXPECT_EQ(b.feed_frame(frame_of(msg1044(1, 5, 5))), 2);
    // QZSS id 1 has satellite index 69, and the arrays are indexed from 0, so its record is
    // eph[68].
    EXPECT_EQ(b->eph_sat, 69);
    EXPECT_EQ(b->nav.eph[68].sva, 3);
    EXPECT_EQ(b->nav.eph[68].fit, 2.0);
    EXPECT_NEAR(b->nav.eph[68].tgd[0], -4 * std::ldexp(1.0, -31), 1e-18);
    EXPECT_NEAR(b->nav.eph[68].f0, -77 * std::ldexp(1.0, -31), 1e-18);
    EXPECT_EQ(b.feed_frame(frame_of(msg1044(1, 5, 5))), 0);
    EXPECT_EQ(b.feed_frame(frame_of(msg1044(1, 5, 6))), 2);  // a new IODC alone counts
    EXPECT_EQ(b.feed_frame(frame_of(msg1044(14, 5, 5))), -1);

    rtcm::testing::Eph1046 g{};
    g.sat = 11;
    g.week = 1424;
    g.iodNav = 90;
    g.toc = 1000;
    g.toe = 1000;
    g.e5bHS = 1;
    g.e1bDV = true;
    ASSERT_EQ(b.feed_frame(frame_of(rtcm::testing::msg1046(g))), 2);
    const broadcast_eph_t& eph = b->nav.eph[sat_index_from_prn(SYS_GAL, 11) - 1];
    // Galileo weeks start 1024 weeks after GPS weeks: 1424 + 1024 = 2448. The time of ephemeris
    // counts in minutes, so 1000 becomes 60000 s.
    EXPECT_EQ(eph.week, 2448);
    EXPECT_EQ(eph.toes, 60000.0);
    // The health word packs several fields: the E5b health status 1 lands at bit 7, giving 128,
    // and the E1-B data validity flag at bit 0.
    EXPECT_EQ(eph.svh, 128 + 1);
    EXPECT_EQ(eph.code, 0);
    // GLONASS and BeiDou ephemerides have no index.
    EXPECT_EQ(b.feed_frame(frame_of(rtcm::testing::msg1020({}))), -1);
    EXPECT_EQ(b.feed_frame(frame_of(rtcm::testing::msg1042({}))), -1);
}

// The rule under test: a set newer than the newest takes the first slot and pushes the old one
// beside it; a set between the two replaces the one beside; a set already held or older than both
// gives 0 and changes nothing. So after 85 and 87, a late 86 leaves 87 and 86.
TEST(RtcmEphemeris, TheNewestSetStaysWhereEncodersReadAndTheOneBeforeBesideIt) {
    // Each step sends a set (IOD, time of ephemeris in minutes of the week) and then looks at the
    // satellite's two slots: the one the encoders read and the one beside it (-1: empty).
    struct Step {
        int iod, toe_min;
        int result, newest, before;
    };
    struct Sequence {
        const char* name;
        std::vector<Step> steps;
    };
    const Sequence sequences[] = {
        {"an older set sent again is held already",
         {{85, 120, 2, 85, -1}, {86, 240, 2, 86, 85}, {85, 120, 0, 86, 85}, {87, 360, 2, 87, 86}}},
        {"the newest sent again", {{85, 120, 2, 85, -1}, {86, 240, 2, 86, 85}, {86, 240, 0, 86, 85}}},
        {"a late set newer than the one beside the newest",
         {{85, 120, 2, 85, -1}, {87, 360, 2, 87, 85}, {86, 240, 2, 87, 86}}},
        {"a set older than both", {{86, 240, 2, 86, -1}, {87, 360, 2, 87, 86}, {85, 120, 0, 87, 86}}},
        {"an older set first", {{86, 240, 2, 86, -1}, {85, 120, 2, 86, 85}, {87, 360, 2, 87, 86}}},
    };
    struct System {
        int type, sat;
    };
    const System systems[] = {{1019, sat_index_from_prn(SYS_GPS, 7)},
                              {1044, sat_index_from_prn(SYS_QZS, 195)},
                              {1046, sat_index_from_prn(SYS_GAL, 26)}};
    // Turns a step into a frame of the given type. 1019 and 1044 count toe in units of 16 s, so
    // the minutes must be a multiple of 4 to survive the integer division: 120 * 60 / 16 = 450.
    // 1046 takes minutes directly. The week fields 400 and 1424 both mean GPS week 2448.
    auto frame_for = [](int type, const Step& s) {
        if (type == 1044) return frame_of(msg1044(3, s.iod, s.iod, s.toe_min * 60 / 16));
        if (type == 1046) {
            rtcm::testing::Eph1046 g{};
            g.sat = 26;
            g.week = 1424;
            g.iodNav = static_cast<uint64_t>(s.iod);
            g.toe = g.toc = static_cast<uint64_t>(s.toe_min);
            return frame_of(rtcm::testing::msg1046(g));
        }
        rtcm::testing::Eph1019 e;
        e.sat = 7;
        e.week = 400;
        e.iode = e.iodc = static_cast<uint64_t>(s.iod);
        e.toe = e.toc = static_cast<uint64_t>(s.toe_min * 60 / 16);
        e.sqrtA = 2702000000u;
        return frame_of(rtcm::testing::msg1019(e));
    };
    for (const System& sys : systems) {
        for (const Sequence& seq : sequences) {
            Block b;
            for (size_t k = 0; k < seq.steps.size(); ++k) {
                const Step& s = seq.steps[k];
                SCOPED_TRACE(std::to_string(sys.type) + ", " + seq.name + ": step " + std::to_string(k));
                EXPECT_EQ(b.feed_frame(frame_for(sys.type, s)), s.result);
                const broadcast_eph_t& newest = b->nav.eph[sys.sat - 1];
                // The array holds two blocks of SAT_COUNT records, and the earlier set of a
                // satellite sits at the same position in the second block. An empty record there
                // has IODE -1, which is why the time comparison below is skipped for it.
                const broadcast_eph_t& before = b->nav.eph[SAT_COUNT + sys.sat - 1];
                EXPECT_EQ(newest.sat, sys.sat);
                EXPECT_EQ(newest.iode, s.newest);
                EXPECT_EQ(before.iode, s.before);
                if (s.before >= 0) {
                    EXPECT_LT(time_diff_seconds(before.toe, newest.toe), 0.0);
                }
            }
        }
    }
}

// ---- SSR -------------------------------------------------------------------------------------

TEST(RtcmSsr, OrbitClockAndCodeBias) {
    Block b;
    const uint32_t epoch = now_tow_ms() / 1000;
    BitWriter orbit;
    // The update interval is sent as an index: 3 stands for 10 s. The result 10 comes from the
    // cleared multiple-message flag, and the satellite without an index does not spoil it.
    orbit.u(1057, 12).u(epoch, 20).u(3, 4).bit(false).bit(true).u(6, 4).u(0, 16).u(0, 4).u(2, 6);
    rtcm::testing::writeOrbit(orbit, {5, 40, 1000, -250, 10, 3, 0, -1});
    rtcm::testing::writeOrbit(orbit, {33, 41, 1, 1, 1, 1, 1, 1});  // GPS id 33: no index
    EXPECT_EQ(b.feed_frame(frame_of(orbit)), 10);
    const ssr_sat_t& s = b->ssr[4];
    EXPECT_EQ(s.iode, 40);
    EXPECT_EQ(s.refd, 1);
    // Radial steps are 0.1 mm, so 1000 gives 0.1 m. The along-track steps are 0.4 mm, so -250
    // gives -0.1 m.
    EXPECT_NEAR(s.deph[0], 0.1, 1e-12);
    EXPECT_NEAR(s.deph[1], -0.1, 1e-12);
    EXPECT_NEAR(s.ddeph[2], -4e-6, 1e-15);
    EXPECT_EQ(s.iod[SSR_ORBIT], 6);
    EXPECT_EQ(s.udi[SSR_ORBIT], 10.0);
    int week = 0;
    EXPECT_EQ(time_to_gps_week(s.t0[SSR_ORBIT], &week), epoch);

    BitWriter bias;
    bias.u(1059, 12).u(epoch, 20).u(0, 4).bit(true).u(1, 4).u(0, 16).u(0, 4).u(1, 6);
    // Pairs of signal id and bias in steps of 0.01 m. Id 0 is 1C with 1.5 m and id 15 is 5Q with
    // -0.2 m. Id 17 lies just past the 17 GPS entries, and the reader must drop it and still read
    // the pair behind it.
    rtcm::testing::writeCodeBias(bias, 5, {{0, 150}, {17, 9}, {15, -20}});
    EXPECT_EQ(b.feed_frame(frame_of(bias)), 0);  // multiple-message flag set
    int c1c = obs_code_from_text("1C", nullptr), c5q = obs_code_from_text("5Q", nullptr);
    EXPECT_FLOAT_EQ(b->ssr[4].cbias[c1c - 1], 1.5f);
    EXPECT_FLOAT_EQ(b->ssr[4].cbias[c5q - 1], -0.2f);

    // A satellite block cut short is not read; an empty message is a complete set.
    BitWriter clock;
    clock.u(1058, 12).u(epoch, 20).u(0, 4).bit(false).u(1, 4).u(0, 16).u(0, 4).u(2, 6);
    rtcm::testing::writeClock(clock, {7, 100, 0, 0});
    rtcm::testing::writeClock(clock, {8, 100, 0, 0});
    Bytes cut = clock.bytes();
    // The whole message has 67 header bits and two blocks of 76, 219 bits in 28 bytes. With 25
    // bytes left, the first block ends at bit 143 and fits, while the second is incomplete; its
    // satellite keeps a zero time.
    cut.resize(cut.size() - 3);
    EXPECT_EQ(b.feed_frame(rtcm::testing::frame(cut)), 10);
    EXPECT_NEAR(b->ssr[6].dclk[0], 0.01, 1e-12);
    EXPECT_EQ(b->ssr[7].t0[SSR_CLOCK].time, 0);
    // Galileo orbit (10-bit IODE): each satellite's orbit group carries the header's epoch and IOD.
    BitWriter gal;
    gal.u(1240, 12).u(epoch + 5, 20).u(2, 4).bit(false).bit(false).u(9, 4).u(0, 16).u(0, 4).u(2, 6);
    for (int id : {3, 36})
        gal.u(id, 6).u(900 + id, 10).s(-10, 22).s(0, 20).s(0, 20).s(0, 21).s(0, 19).s(0, 19);
    EXPECT_EQ(b.feed_frame(frame_of(gal)), 10);
    for (int id : {3, 36}) {
        const ssr_sat_t& g = b->ssr[sat_index_from_prn(SYS_GAL, id) - 1];
        EXPECT_EQ(g.iode, 900 + id);
        EXPECT_EQ(g.iod[SSR_ORBIT], 9);
        EXPECT_EQ(g.udi[SSR_ORBIT], 5.0);
        EXPECT_EQ(time_to_gps_week(g.t0[SSR_ORBIT], &week), epoch + 5);
        EXPECT_NEAR(g.deph[0], -0.001, 1e-12);
    }
    // No satellites, and a code-bias block with no biases (which clears the satellite's array).
    BitWriter empty;
    empty.u(1058, 12).u(epoch, 20).u(0, 4).bit(false).u(1, 4).u(0, 16).u(0, 4).u(0, 6);
    EXPECT_EQ(b.feed_frame(frame_of(empty)), 10);
    BitWriter none;
    none.u(1059, 12).u(epoch, 20).u(0, 4).bit(false).u(1, 4).u(0, 16).u(0, 4).u(1, 6);
    // This satellite got 1.5 m for 1C above. The empty block must overwrite that with 0, so stale
    // biases do not outlive the message that dropped them.
    rtcm::testing::writeCodeBias(none, 5, {});
    EXPECT_EQ(b.feed_frame(frame_of(none)), 10);
    EXPECT_EQ(b->ssr[4].cbias[c1c - 1], 0.0f);
    // A header that does not fit is refused.
    Bytes short_head = clock.bytes();
    short_head.resize(8);  // 88 of the 91 header bits
    EXPECT_EQ(b.feed_frame(rtcm::testing::frame(short_head)), -1);
}

}  // namespace
}  // namespace korvane::clas

namespace korvane::clas {
namespace {

// A frame with its body cut to n bytes (a fresh CRC, so only the length is wrong).
Bytes cut_body(const BitWriter& w, size_t n) {
    Bytes body = w.bytes();
    // Meant for n up to the body's length; a larger n would append zero bytes instead of cutting.
    body.resize(n);
    return rtcm::testing::frame(body);
}

TEST(RtcmBadInput, RefusedMessagesAreNotCounted) {
    const uint32_t tow = now_tow_ms();
    const BitWriter msm7 = rtcm::testing::msmWriter(msm(1077, {1, 2}, {2, 16}, tow));
    BitWriter nobody;
    // A bare MSM header of 169 bits with empty satellite and signal masks. The multiple-message
    // flag lies among the 19 zero bits, so the message closes its epoch and gives 1 without
    // records.
    nobody.u(1077, 12).u(7, 12).u(tow, 30).u(0, 19).u(0, 64).u(0, 32);
    rtcm::testing::Obs1004 o;
    o.id = 3;
    const BitWriter legacy = rtcm::testing::msg1004(4, tow, {o});
    struct Case {
        const char* what;
        Bytes frame;
        int result;
    };
    // The sizes sit at the limits. 21 bytes are 168 bits, one short of the MSM header; the 1004
    // header takes 64 bits, so 7 bytes fail and 8 hold it without satellites. A one-byte body
    // cannot even hold the 12-bit type.
    const Case cases[] = {
        {"MSM header of 192 bits", cut_body(msm7, 21), -1},
        {"MSM cut in the cell data", cut_body(msm7, msm7.bytes().size() - 4), -1},
        {"MSM without satellites", frame_of(nobody), 1},
        {"1004 header cut", cut_body(legacy, 7), -1},
        {"1004 satellite block cut: header only", cut_body(legacy, 8), 1},
        {"empty body", rtcm::testing::frame(Bytes{}), -1},
        {"one-byte body", rtcm::testing::frame(Bytes{0x3E}), -1},
        {"1012 (GLONASS) satellites dropped", frame_of(rtcm::testing::gpsObsHeader(1012, 4, 1000, false, 0)),
         1},
    };
    for (const Case& c : cases) {
        Block b;
        EXPECT_EQ(b.feed_frame(c.frame), c.result) << c.what;
        // Summing the whole array also catches a message counted under the wrong type, which a
        // look at one slot would miss.
        uint32_t counted = 0;
        for (uint32_t n : b->count3) counted += n;
        EXPECT_EQ(counted, c.result < 0 ? 0u : 1u) << c.what;
        EXPECT_EQ(b->obs.n, 0) << c.what;
    }
}

TEST(RtcmBadInput, ParityErrorIsTracedWithTheFrameLength) {
    Block b;
    // The capture has to be in place before the frame is fed, since the trace line is written
    // during decoding. The length in it is 3 header bytes plus the 19 of the 1005 body.
    testsupport::TraceCapture trace(2);
    Bytes f =
        frame_of(rtcm::testing::stationWriter({1005, 9, 0, true, false, false, false, false, 10, 20, 30}));
    f[10] ^= 1;
    EXPECT_EQ(b.feed(f), std::vector<int>{});
    const std::string text = trace.text();
    EXPECT_NE(text.find("rtcm3 parity error: len=22"), std::string::npos) << text;
}

TEST(RtcmOptions, RealTimeInputTakesTheCurrentSecond) {
    Block b;
    std::snprintf(b->rcv_opt, sizeof b->rcv_opt, "-RT_INP");
    // Any message sets the block's time to the current GPS time cut to whole seconds.
    EXPECT_EQ(b.feed_frame(frame_of(
                  rtcm::testing::stationWriter({1005, 9, 0, true, false, false, false, false, 10, 20, 30}))),
              5);
    // Reading the time again after decoding gives an equal value because Block pins the clock;
    // with a running clock this comparison could straddle a second.
    const gnss_time_t now = utc_to_gpst(time_now());
    EXPECT_EQ(b->time.time, now.time);
    EXPECT_EQ(b->time.sec, 0.0);
}

}  // namespace
}  // namespace korvane::clas

namespace korvane::clas {
namespace {

// A real RTCM 2 stream and gpsd's reading of it (`.chk`, one JSON object per message): the word
// assembly must deliver the same messages in the same order, each with gpsd's type and station.
TEST(Rtcm2Input, RealStreamGivesTheMessagesGpsdReads) {
    std::vector<std::pair<int, int>> want;
    std::ifstream chk(std::string(KORVANE_SOURCE_DIR) + "/clas/testdata/naujoks-rtcm2.log.chk");
    for (std::string line; std::getline(chk, line);) {
        const size_t t = line.find("\"type\":"), s = line.find("\"station_id\":");
        // Lines that lack either key are skipped. The offsets 7 and 13 below are the lengths of
        // the two quoted keys with their colons, and stoi stops at the character behind the
        // number.
        if (t == std::string::npos || s == std::string::npos) continue;
        want.emplace_back(std::stoi(line.substr(t + 7)), std::stoi(line.substr(s + 13)));
    }
    // A file that failed to open gives an empty list, so this check also stops the test before it
    // compares nothing.
    ASSERT_EQ(want.size(), 85u);
    Block b;
    std::vector<std::pair<int, int>> got;
    for (uint8_t x : read_capture("naujoks-rtcm2.log")) {
        const int before = b->frame_bytes;
        input_rtcm2(b.rtcm, x);
        // The byte count falls back to 0 when a message is finished but also when one is given up.
        // They are told apart by the length: words add 3 data bytes each, so the count before the
        // last word plus 3 must equal the announced length.
        if (before > 0 && b->frame_bytes == 0 && before + 3 == b->len) {
            // A whole message: preamble, then 6 bits of type and 10 of station in word 1.
            EXPECT_EQ(b->frame_buf[0], 0x66);
            got.emplace_back(b->frame_buf[1] >> 2, (b->frame_buf[1] & 3) << 8 | b->frame_buf[2]);
        }
    }
    // gpsd's reading starts six messages into the stream; those six are whole messages of the
    // same station with parity-checked words. From there on both agree message by message.
    ASSERT_EQ(got.size(), want.size() + 6);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(got[i].second, 688) << "message " << i;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i + 6].first, want[i].first) << "message " << i + 6;
        EXPECT_EQ(got[i + 6].second, want[i].second) << "message " << i + 6;
    }
}

}  // namespace
}  // namespace korvane::clas
