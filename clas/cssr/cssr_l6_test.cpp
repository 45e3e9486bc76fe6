#include <cstdio>

#include "clas/codecs/bits.h"
#include "clas/cssr/cssr_test_fixture.h"

namespace korvane::clas::testing {
namespace {

using CssrL6 = CssrTest;

// A whole L6 message assembled by hand from the frame and mask layouts (250 bytes):
//   1a cf fc 1d          preamble
//   c1                   PRN 193
//   23                   001 vendor | 00 facility id | 01 pattern | 1 subframe start
//                        (facility id 0 with a pattern other than 0: facility number 2)
//   then, from bit 48:   0 alert
//     111111101001       message number 4073
//     0001               subtype 1 (mask)
//     01010100011000000000  epoch 345600 s of week
//     0101 0 0011        update interval index 5 (30 s), multiple message 0, IOD 3
//     0001               one GNSS block
//     0000               GNSS id 0 (GPS)
//     1010 0000 ... 0001 0000 0000  satellite mask 0xA000000100: PRN 1, 3, 32
//     1000000100010000   signal mask 0x8110: signals 0 (1C), 7 (2L), 11 (5I)
//     0                  no cell masks
//   zero to byte 217, then 32 parity bytes (0x55 from the encoder)
const uint8_t kMaskFrameHead[] = {0x1a, 0xcf, 0xfc, 0x1d, 0xc1, 0x23, 0x7f, 0x48, 0xaa, 0x30,
                                  0x02, 0x8c, 0x42, 0x80, 0x00, 0x00, 0x04, 0x02, 0x04, 0x40};

TEST_F(CssrL6, HandAssembledMaskFrameIsEncodedAndRead) {
    std::vector<uint8_t> expected(kMaskFrameHead, kMaskFrameHead + sizeof kMaskFrameHead);
    expected.resize(L6_FRAME_BYTES, 0);
    expected.resize(L6_MESSAGE_BYTES, 0x55);

    sc::MaskLayout mask;
    mask.epoch = 345600;
    mask.udi = 5;
    mask.iod = 3;
    mask.blocks.push_back({0, 0xA000000100, 0x8110, false, {}});
    sc::L6Header h;
    h.prn = 193;
    h.facility = 2;
    h.pattern = 1;
    h.subframe_start = true;
    const std::vector<uint8_t> encoded = sc::l6_message(h, sc::build_mask(mask).bits);
    ASSERT_EQ(encoded, expected);

    host().feed(0, encoded);
    const cssr_decoder_t& d = chan().decoder;
    EXPECT_EQ(d.sat_mask[0], 0xA000000100u);
    EXPECT_EQ(d.sig_mask[0], 0x8110);
    EXPECT_EQ(d.cell_flag[0], 0);
    EXPECT_EQ(d.cell_mask[0], 7);
    EXPECT_EQ(d.cell_mask[2], 7);
    EXPECT_EQ(d.cell_mask[3], 0);
    EXPECT_EQ(d.iod, 3);
    EXPECT_EQ(d.mask_prn, 193);
    EXPECT_EQ(d.mask_facility, 2);
    EXPECT_EQ(chan().l6_pattern, 1);
    EXPECT_EQ(chan().mask_decoded, 1);
    EXPECT_EQ(rtcm().hour_base, 345600);
    int week = 0;
    EXPECT_EQ(time_to_gps_week(rtcm().time, &week), 345600.0);
    EXPECT_EQ(week, kWeek);
    EXPECT_EQ(host().results(), std::vector<int>{10});
    // The fill after the mask ended the subframe.
    EXPECT_EQ(rtcm().bit_pos, -1);
    EXPECT_EQ(host().frame(0), 0);
}

TEST_F(CssrL6, FacilityNumberFromTypeByteAndBack) {
    // facility id, pattern not 0, pattern 0
    const int table[4][2] = {{2, 0}, {0, 2}, {3, 1}, {1, 3}};
    for (int f = 0; f < 4; ++f) {
        for (int p = 0; p < 4; ++p) {
            const int want = table[f][p == 0 ? 1 : 0];
            EXPECT_EQ(l6_facility_of_type(static_cast<uint8_t>(0xE0 | f << 3 | p << 1 | 1)), want) << f << p;
            EXPECT_EQ(sc::facility_id_for(want, p), f) << f << p;
        }
    }
}

TEST_F(CssrL6, PreambleIsFoundAcrossCallsAndInsideParity) {
    trace_to_file(3);
    // Noise with a broken preamble, then a frame cut into two feeds at every place of its preamble.
    for (int cut = 1; cut < 5; ++cut) {
        const std::vector<uint8_t> noise = {0x00, 0x1a, 0xcf, 0xfc, 0x1c, 0x1a, 0x1a, 0xcf};
        const std::vector<uint8_t> f = frame(193 + cut, true);
        host().feed_raw(0, join({noise, {f.begin(), f.begin() + cut}}));
        EXPECT_EQ(rtcm().frame_bytes, cut == 4 ? 4 : 0) << cut;
        host().feed_raw(0, {f.begin() + cut, f.end()});
        EXPECT_EQ(chan().l6_prn, 193 + cut);
        EXPECT_EQ(chan().sync.subframe_prn, 193 + cut);
    }
    // A preamble in the parity bytes starts a frame there: it swallows the next message, whose
    // own preamble is then only data.
    std::vector<uint8_t> a = frame(193, true);
    const uint8_t inner[] = {0x1a, 0xcf, 0xfc, 0x1d, 199, 0x22};
    std::copy(std::begin(inner), std::end(inner), a.begin() + L6_FRAME_BYTES + 3);
    host().feed_raw(0, join({a, frame(193, false)}));
    EXPECT_EQ(chan().l6_prn, 199);
    EXPECT_EQ(chan().sync.in_subframe, 0);
    EXPECT_NE(trace_text().find("CSSR PRN changed during subframe: expected=193 actual=199 [RESET]"),
              std::string::npos);
}

TEST_F(CssrL6, SubframeAssemblyStates) {
    // Frames fed without decoding, so that the decoder never closes the subframe itself.
    struct Frame {
        int prn;
        bool start;
    };
    const Frame S{193, true}, P{193, false};
    struct Case {
        const char* what;
        std::vector<Frame> frames;
        int bits, mask, bit_pos, in_subframe;
        const char* trace;  // a line that must appear
    } cases[] = {
        {"first", {S}, 1695, 0x01, 0, 1, "CSSR frame first recieve [RESET/RECOVERY]: tow=345600.0"},
        {"five parts", {S, P, P, P, P}, 8475, 0x1F, 0, 1, ""},
        {"sixth part",
         {S, P, P, P, P, P},
         0,
         0,
         -1,
         0,
         "CSSR too many dataparts without restart: prn=193 nframe=5 [RESET]"},
        {"restart after 1",
         {S, S},
         1695,
         1,
         0,
         1,
         "CSSR subframe restarted before completion: prn=193 nframe=1 [RESET]"},
        {"restart after 2", {S, P, S}, 1695, 1, 0, 1, "restarted before completion: prn=193 nframe=2"},
        {"restart after 3", {S, P, P, S}, 1695, 1, 0, 1, "restarted before completion: prn=193 nframe=3"},
        {"restart after 4", {S, P, P, P, S}, 1695, 1, 0, 1, "restarted before completion: prn=193 nframe=4"},
        {"next after 5", {S, P, P, P, P, S, P}, 3390, 3, 0, 1, ""},
        {"L6E inside",
         {S, P, {205, true}, P, {203, false}, P, P},
         8475,
         0x1F,
         0,
         1,
         "input_cssr: skip L6E frame prn=205"},
        {"PRN change",
         {S, P, {194, false}},
         0,
         0,
         -1,
         0,
         "CSSR PRN changed during subframe: expected=193 actual=194 [RESET]"},
        {"part without subframe", {P}, 0, 0, -1, 0, ""},
    };
    for (const Case& c : cases) {
        if (&c != cases) {
            TearDown();
            SetUp();
        }
        trace_to_file(3);
        for (const Frame& f : c.frames) host().feed_raw(0, frame(f.prn, f.start));
        EXPECT_EQ(rtcm().cssr_bits, c.bits) << c.what;
        EXPECT_EQ(host().frame(0), c.mask) << c.what;
        EXPECT_EQ(rtcm().bit_pos, c.bit_pos) << c.what;
        EXPECT_EQ(chan().sync.in_subframe, c.in_subframe) << c.what;
        EXPECT_EQ(chan().l6_prn,
                  c.frames.back().prn == 205 || c.frames.back().prn == 203 ? 193 : c.frames.back().prn)
            << c.what;
        const std::string text = trace_text();
        EXPECT_NE(text.find(c.trace), std::string::npos) << c.what << "\n" << text;
        // Only the very first subframe of the channel is a first reception here.
        EXPECT_EQ(count_of(text, "first recieve"), c.frames.front().start ? 1 : 0) << c.what;
        if (c.bits == 0) {
            EXPECT_EQ(count_of(text, "restarted"), 0) << c.what;
        }
    }
}

TEST_F(CssrL6, DataPartsLandInOrder) {
    sc::BitWriter data;
    uint32_t x = 12345;
    for (int i = 0; i < sc::kL6SubframeBits; ++i) {
        x = x * 1103515245u + 12345u;
        data.u(1, (x >> 16) & 1);
    }
    host().feed_raw(0, sc::l6_subframe({}, data));
    ASSERT_EQ(rtcm().cssr_bits, CSSR_SUBFRAME_BITS);
    for (int i = 0; i < CSSR_SUBFRAME_BITS; ++i) {
        ASSERT_EQ(bits_get_unsigned(rtcm().frame_buf, i, 1), data.bit(i) ? 1u : 0u) << i;
    }
}

TEST_F(CssrL6, AlertFrameIsTracedAndUsed) {
    trace_to_file(1);
    host().feed(0, subframe({sc::build_mask(gps_mask(kTow, 1, {5}))}, {193, 1, 2, 1, false, true}));
    EXPECT_EQ(count_of(trace_text(), "CSSR frame alert!: tow=345600.0"), 5);
    EXPECT_EQ(chan().decoder.sat_mask[0], uint64_t{1} << 35);
}

TEST_F(CssrL6, DecoderEndingTheSubframeMakesTheNextAFirstReception) {
    trace_to_file(3);
    const auto sf = subframe({sc::build_mask(gps_mask(kTow, 1, {5}))});
    host().feed(0, sf);
    EXPECT_EQ(rtcm().bit_pos, -1);  // the fill after the mask
    host().feed(0, sf);
    EXPECT_EQ(count_of(trace_text(), "CSSR frame first recieve [RESET/RECOVERY]"), 2);
}

TEST_F(CssrL6, ChannelsKeepTheirOwnFramesAndMasks) {
    const auto a = subframe({sc::build_mask(gps_mask(kTow, 1, {1, 2}))}, {193, 1, 0, 1, false, false});
    const auto b = subframe({sc::build_mask(gps_mask(kTow + 5, 2, {7}))}, {194, 1, 3, 0, false, false});
    // Interleaved in pieces of 97 bytes, as two receivers' records arrive.
    for (size_t i = 0; i < a.size(); i += 97) {
        host().feed(0, {a.begin() + i, a.begin() + std::min(a.size(), i + 97)});
        host().feed(1, {b.begin() + i, b.begin() + std::min(b.size(), i + 97)});
    }
    EXPECT_EQ(chan(0).decoder.sat_mask[0], uint64_t{3} << 38);
    EXPECT_EQ(chan(0).decoder.iod, 1);
    EXPECT_EQ(chan(0).decoder.mask_facility, 0);
    EXPECT_EQ(chan(1).decoder.sat_mask[0], uint64_t{1} << 33);
    EXPECT_EQ(chan(1).decoder.iod, 2);
    EXPECT_EQ(chan(1).decoder.mask_prn, 194);
    EXPECT_EQ(chan(1).decoder.mask_facility, 3);
    EXPECT_EQ(chan(1).l6_pattern, 0);

    set_cssr_channel(1);
    EXPECT_EQ(&cssr_current(), &chan(1));
    set_cssr_channel(2);  // not a channel
    EXPECT_EQ(get_cssr_channel(), 1);
    set_cssr_channel(0);
    reset_cssr_channel(1);  // current again, decoder kept
    EXPECT_EQ(get_cssr_channel(), 1);
    EXPECT_EQ(chan(1).decoder.iod, 2);
    EXPECT_EQ(chan(1).mask_decoded, 1);
}

TEST_F(CssrL6, HeaderDumpLines) {
    cssr_dump_set_t dump{};
    dump.fp[CSSR_DUMP_HEADER] = std::tmpfile();
    ASSERT_NE(dump.fp[CSSR_DUMP_HEADER], nullptr);
    sc::CssrHead h;
    h.epoch = 30;
    const auto first = subframe({sc::build_mask(gps_mask(kTow + 10, 1, {5}))});
    const auto second = subframe({sc::build_clock(h, {1})});
    host().feed_raw(0, {first.begin(), first.begin() + 2 * L6_MESSAGE_BYTES}, &dump);
    host().feed_raw(0, {second.begin(), second.begin() + L6_MESSAGE_BYTES}, &dump);
    host().feed_raw(0, frame(193, true), &dump);  // no message number: no epoch
    std::FILE* fp = dump.fp[CSSR_DUMP_HEADER];
    std::rewind(fp);
    char text[1024] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, fp);
    std::fclose(fp);
    EXPECT_EQ(std::string(text, n),
              "345610, 0x1a-0xcf-0xfc-0x1d, 193, 43, 1, 1, 1, 1, 0\n"
              "345611, 0x1a-0xcf-0xfc-0x1d, 193, 42, 1, 1, 1, 0, 0\n"
              "345630, 0x1a-0xcf-0xfc-0x1d, 193, 43, 1, 1, 1, 1, 0\n"
              "#N/A, 0x1a-0xcf-0xfc-0x1d, 193, 43, 1, 1, 1, 1, 0\n");
}

}  // namespace
}  // namespace korvane::clas::testing
