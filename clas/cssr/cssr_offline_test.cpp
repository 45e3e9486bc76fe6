// The offline compact SSR path: single messages on the offline decoder, against messages of
// the independent test encoder.
#include "clas/cssr/cssr_offline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "clas/cssr/cssr_test_fixture.h"

namespace korvane::clas::testing {
namespace {

// Checks the offline functions against messages and frames built by the test encoder, so the
// expected values do not come from the decoder itself. The fixture supplies the control blocks,
// channels and a temporary directory; load places one message in the bit buffer, and the
// frame-based tests feed whole subframes instead. Most messages refer to a mask by its IOD, so the
// tests decode or load a mask before they expect another subtype to succeed.
class CssrOfflineTest : public CssrTest {
  protected:
    // Puts the message into the block's bit buffer at bit start (after a zero RTCM 3 header when
    // start is 24) and sets the received bits to its end.
    static void load(rtcm_ctl_t& r, const sc::BitWriter& bits, int start = 0) {
        // Bits are only ORed in below, so the remains of an earlier message have to go first.
        std::memset(r.frame_buf, 0, sizeof r.frame_buf);
        for (int i = 0; i < bits.size(); ++i) {
            // Bits run from the top of each byte: with start 24, message bit 0 lands in byte 3
            // under mask 0x80.
            if (bits.bit(i)) r.frame_buf[(start + i) / 8] |= static_cast<uint8_t>(0x80 >> ((start + i) % 8));
        }
        r.cssr_bits = start + bits.size();
    }
};

// Decodes a mask, an orbit and a clock message in turn; the offline decoder has to remember the
// mask between the calls.
TEST_F(CssrOfflineTest, DecodesSingleMessagesOnItsOwnDecoder) {
    const sc::MaskLayout mask = gps_mask(kTow, 4, {3, 7});
    const sc::CssrMessage m = sc::build_mask(mask);
    for (int framed : {0, 1}) {
        const int start = framed ? CSSR_RTCM_HEADER_BITS : 0;
        load(rtcm(), m.bits, start);
        EXPECT_EQ(decode_cssr(&rtcm(), framed), 10);
        EXPECT_EQ(rtcm().bit_pos, start + m.bits.size());
        EXPECT_EQ(rtcm().subtype, 1);
    }
    EXPECT_EQ(cssr_offline().decoder.iod, 4);
    // Satellite n sits at bit 40 - n of the mask, so 3 gives bit 37 and 7 gives bit 33.
    EXPECT_EQ(cssr_offline().decoder.sat_mask[0], (uint64_t{1} << 37) | (uint64_t{1} << 33));
    // The channels' decoders are not the offline one.
    EXPECT_EQ(chan(0).mask_decoded, 0);
    EXPECT_EQ(chan(0).decoder.sat_mask[0], 0u);

    sc::CssrHead h;
    h.epoch = 10;
    h.iod = 4;
    const auto listed = sc::list_sats(mask);
    // The rows follow the mask's satellites, so the first belongs to satellite 3 (index 2) and the
    // second to satellite 7 (index 6).
    const sc::CssrMessage orbit = sc::build_orbit(h, listed, {{45, 1000, -10, 1}, {46, -16384, 0, 0}});
    load(rtcm(), orbit.bits);
    EXPECT_EQ(decode_cssr(&rtcm(), 0), 10);
    EXPECT_EQ(rtcm().bit_pos, orbit.bits.size());
    EXPECT_EQ(rtcm().nav.ssr[2].iode, 45);
    // 1000 steps of 0.0016 make 1.6, and -10 steps of 0.0064 make -0.064.
    EXPECT_DOUBLE_EQ(rtcm().nav.ssr[2].deph[0], 1000 * 0.0016);
    EXPECT_DOUBLE_EQ(rtcm().nav.ssr[2].deph[1], -10 * 0.0064);
    // The raw value -16384 has to come out as the invalid mark, not as -16384 * 0.0016 = -26.2144.
    EXPECT_EQ(rtcm().nav.ssr[6].deph[0], CSSR_INVALID);
    // Without a mask of the same IOD the message is refused.
    h.iod = 5;
    load(rtcm(), sc::build_clock(h, {1, 2}).bits);
    EXPECT_EQ(decode_cssr(&rtcm(), 0), -1);
}

// Feeds each message once a bit short and once whole, then heads that must be refused or passed
// over.
TEST_F(CssrOfflineTest, RefusesWhatDoesNotFitAndPassesOverUndefinedSubtypes) {
    const sc::MaskLayout mask = gps_mask(kTow, 1, {1, 2, 3, 4});
    load(rtcm(), sc::build_mask(mask).bits);
    // The mask of IOD 1 has to be in the decoder first, since the messages of the loop refer to
    // it.
    ASSERT_EQ(decode_cssr(&rtcm(), 0), 10);
    sc::CssrHead h;
    h.iod = 1;
    for (const sc::CssrMessage& m : sc::every_subtype(mask, 1)) {
        load(rtcm(), m.bits);
        rtcm().cssr_bits = m.bits.size() - 1;  // one bit short
        EXPECT_EQ(decode_cssr(&rtcm(), 0), -1) << "subtype " << m.subtype;
        // A refusal leaves the position at the message start, here bit 0.
        EXPECT_EQ(rtcm().bit_pos, 0);
        rtcm().cssr_bits = m.bits.size();
        // Both 10 and 0 count as accepted; what matters is that the position reaches the exact end
        // of the message.
        EXPECT_NE(decode_cssr(&rtcm(), 0), -1) << "subtype " << m.subtype;
        EXPECT_EQ(rtcm().bit_pos, m.bits.size()) << "subtype " << m.subtype;
    }
    // A received-bit count beyond the buffer, subtype 0, and fewer bits than a message head.
    rtcm().cssr_bits = RTCM_FRAME_BUF * 8 + 1;
    EXPECT_EQ(decode_cssr(&rtcm(), 0), -1);
    sc::BitWriter w;
    w.u(12, 4073);
    w.u(4, 0);
    w.zeros(100);
    load(rtcm(), w);
    EXPECT_EQ(decode_cssr(&rtcm(), 0), -1);
    // 15 bits are one fewer than the 12-bit type and 4-bit subtype need.
    load(rtcm(), w.prefix(15));
    EXPECT_EQ(decode_cssr(&rtcm(), 0), -1);
    for (int subtype : {13, 14, 15}) {
        sc::BitWriter x;
        x.u(12, 4073);
        x.u(4, subtype);
        // The head alone is enough here, because these subtypes return before any length is worked
        // out.
        load(rtcm(), x);
        EXPECT_EQ(decode_cssr(&rtcm(), 0), 0);
    }
    EXPECT_EQ(engine_state().cssr.stray_reads, 0);
}

// Random and bit-flipped messages never read outside the bits received.
TEST_F(CssrOfflineTest, ArbitraryBuffersStayWithinTheirBits) {
    const sc::MaskLayout mask = gps_mask(kTow, 2, {1, 5, 9, 13, 17, 21});
    std::vector<sc::CssrMessage> all = sc::every_subtype(mask, 2);
    all.insert(all.begin(), sc::build_mask(mask));
    // The fixed seed repeats the same messages on each run, so a failing round can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        const sc::CssrMessage& m = all[round % all.size()];
        sc::BitWriter w = m.bits;
        // One to five flips per round; two flips may hit the same bit and cancel out.
        for (int k = 0; k < 1 + round % 5; ++k) {
            const int pos = static_cast<int>(rng() % w.size());
            w.set(pos, !w.bit(pos));
        }
        // Every third round cuts the message to a random length from 0 to one bit below its size.
        load(rtcm(), round % 3 ? w : w.prefix(static_cast<int>(rng() % w.size())));
        // Every seventh round replaces message and length with random ones; the count stays below
        // the buffer's bits, so the upper limit check does not refuse it.
        if (round % 7 == 0) {
            for (uint8_t& b : rtcm().frame_buf) b = static_cast<uint8_t>(rng());
            rtcm().cssr_bits = static_cast<int>(rng() % (RTCM_FRAME_BUF * 8));
        }
        // Odd rounds decode as framed although load put the message at bit 0, so the decoder
        // starts 24 bits into it and meets an arbitrary head.
        const int r = decode_cssr(&rtcm(), round % 2);
        EXPECT_TRUE(r == -1 || r == 0 || r == 10);
        // The position is compared with the received bits only for accepted messages, as a refused
        // framed one may leave it at 24 with fewer bits received.
        if (r >= 0) {
            EXPECT_LE(rtcm().bit_pos, rtcm().cssr_bits);
        }
    }
    EXPECT_EQ(engine_state().cssr.stray_reads, 0);
}

TEST_F(CssrOfflineTest, AssemblesASubframeFromTheFrameWithTheIndicator) {
    uint8_t frames[L6_DATA_PARTS][L6_FRAME_BYTES];
    // Builds five frames with the indicator on frame start only, or on none for -1. Each data part
    // carries its frame number in its first and last 16 bits, so a shift at either end of a part
    // shows.
    auto make = [&](int start) {
        for (int i = 0; i < L6_DATA_PARTS; ++i) {
            sc::BitWriter data;
            data.u(16, 0xA000 + i);
            // 16 + (L6_DATA_BITS - 32) + 16 fills the part exactly.
            data.zeros(L6_DATA_BITS - 32);
            data.u(16, 0xB000 + i);  // the last bits of the part
            const std::vector<uint8_t> m = frame(193 + i, i == start, data, i == start);
            std::memcpy(frames[i], m.data(), L6_FRAME_BYTES);
        }
    };
    make(3);
    // Arbitrary values that the assembly must leave alone.
    rtcm().cssr_bits = 1234;
    rtcm().bit_pos = 56;
    EXPECT_EQ(assemble_cssr_subframe(&rtcm(), frames), 0);
    // Entry k is (3 + k) % 5, the wrap from frame 4 to frame 0.
    const int order[L6_DATA_PARTS] = {3, 4, 0, 1, 2};
    for (int k = 0; k < L6_DATA_PARTS; ++k) {
        EXPECT_EQ(cssr_field(rtcm().frame_buf, k * L6_DATA_BITS, 16), 0xA000u + order[k]) << k;
        EXPECT_EQ(cssr_field(rtcm().frame_buf, (k + 1) * L6_DATA_BITS - 16, 16), 0xB000u + order[k]) << k;
    }
    EXPECT_EQ(rtcm().cssr_bits, 1234);
    EXPECT_EQ(rtcm().bit_pos, 56);

    make(-1);
    // Filled with ones, so that the zeroing can be seen.
    std::memset(rtcm().frame_buf, 0xFF, sizeof rtcm().frame_buf);
    EXPECT_EQ(assemble_cssr_subframe(&rtcm(), frames), 0);
    for (uint8_t b : rtcm().frame_buf) ASSERT_EQ(b, 0);
}

// Takes the masks that channel 0 received, puts them into channel 1 and shows that channel 1 can
// then decode with them.
TEST_F(CssrOfflineTest, SavedDecoderRestoresMasksOnAnotherChannel) {
    const sc::MaskLayout mask = gps_mask(kTow, 3, {2, 4, 6});
    host().feed(0, subframe({sc::build_mask(mask)}));
    cssr_decoder_t saved{};
    int flag = 0;
    save_cssr_decoder(0, &saved, &flag);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(saved.iod, 3);
    EXPECT_EQ(saved.sat_mask[0], chan(0).decoder.sat_mask[0]);

    // Channels other than 0 and 1 do nothing.
    cssr_decoder_t untouched{};
    // 99 and 7 are marks that a stray write would change.
    untouched.iod = 99;
    int untouched_flag = 7;
    save_cssr_decoder(2, &untouched, &untouched_flag);
    save_cssr_decoder(-1, &untouched, &untouched_flag);
    EXPECT_EQ(untouched.iod, 99);
    EXPECT_EQ(untouched_flag, 7);
    load_cssr_decoder(2, &untouched, 1);

    // A zero flag copies the decoder but leaves the channel's own flag at 0.
    load_cssr_decoder(1, &saved, 0);
    EXPECT_EQ(chan(1).mask_decoded, 0);
    load_cssr_decoder(1, &saved, 1);
    EXPECT_EQ(chan(1).mask_decoded, 1);
    EXPECT_EQ(std::memcmp(chan(1).decoder.cell_mask, saved.cell_mask, sizeof saved.cell_mask), 0);
    // nsat belongs to the channel, not to the copied decoder; the 3 comes from the refresh at the
    // end of load_cssr_decoder.
    EXPECT_EQ(chan(1).nsat, 3);
    // Channel 1 now decodes messages of that mask without a mask of its own.
    sc::CssrHead h;
    h.iod = 3;
    host().feed(1, subframe({sc::build_clock(h, {10, 20, 30})}));
    // One result is the mask on channel 0, the other the clock on channel 1.
    EXPECT_EQ(host().results().size(), 2u);
    // The second clock value belongs to satellite 4, index 3: 20 * 0.0016 = 0.032.
    EXPECT_DOUBLE_EQ(rtcm(1).nav.ssr[3].dclk[0], 20 * 0.0016);
}

TEST_F(CssrOfflineTest, L6FileInputStopsAtMessagesAndAtTheEnd) {
    const sc::MaskLayout mask = gps_mask(kTow, 1, {1, 2});
    sc::CssrHead h;
    h.iod = 1;
    // The first call uses up 4096 of these bytes; the second passes the other 904 before it meets
    // the first frame.
    std::vector<uint8_t> bytes(5000, 0x00);  // more than one batch without a frame
    const std::vector<uint8_t> sub = subframe({sc::build_mask(mask), sc::build_clock(h, {1, 2})});
    bytes.insert(bytes.end(), sub.begin(), sub.end());
    const std::filesystem::path path = dir_ / "x.l6";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    FILE* fp = std::fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(input_cssrf(&rtcm(), fp, nullptr), 0);   // 4096 bytes of nothing
    EXPECT_EQ(input_cssrf(&rtcm(), fp, nullptr), 10);  // the mask, as soon as its part is in
    EXPECT_EQ(input_cssrf(&rtcm(), fp, nullptr), 10);  // the clock
    // Nothing is left to decode, so the call reads on to the end of the file.
    EXPECT_EQ(input_cssrf(&rtcm(), fp, nullptr), -2);
    std::fclose(fp);
    EXPECT_DOUBLE_EQ(rtcm().nav.ssr[1].dclk[0], 2 * 0.0016);
}

TEST_F(CssrOfflineTest, BadInputsGiveTheirMessages) {
    // "a.l6.obs" contains ".l6", but only its last extension counts.
    const std::string missing = (dir_ / "missing.l6").string(), other = (dir_ / "a.l6.obs").string();
    const char* none[] = {other.c_str(), "rover.obs"};
    struct Case {
        std::vector<const char*> inputs;
        std::string err;
    } cases[] = {
        {{none[0], none[1]}, "No L6 message file in input files.\n"},
        {{}, "No L6 message file in input files.\n"},
        {{none[0], missing.c_str()}, "L6 message file open error. " + missing + "\n"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(open_l6_file(c.inputs.data(), static_cast<int>(c.inputs.size())), nullptr);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
        file_options_t fopt{};
        ::testing::internal::CaptureStderr();
        // Having no L6 file is not an error, and the empty grid path does no harm because the L6
        // file is looked for first.
        EXPECT_EQ(decode_l6_file(c.inputs.data(), static_cast<int>(c.inputs.size()), nullptr, &fopt), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    }
    // A grid definition that cannot be read: written to the error output and shown to the user.
    const std::filesystem::path l6 = dir_ / "c.L6";
    // The content does not matter: the file only has to open, so that the grid definition is
    // reached.
    std::ofstream(l6) << "x";
    const std::string l6s = l6.string();
    const char* inputs[] = {l6s.c_str()};
    file_options_t fopt{};
    std::snprintf(fopt.cssrgridfile, sizeof fopt.cssrgridfile, "%s", (dir_ / "nogrid.txt").c_str());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(decode_l6_file(inputs, 1, nullptr, &fopt), -1);
    const std::string line = std::string("Grid file read error. ") + fopt.cssrgridfile + "\n";
    // The line appears twice, from the direct write to the error output and from show_message,
    // which adds the carriage return here.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + line + "\r");
}

TEST_F(CssrOfflineTest, DumpFilesThatCannotBeOpenedLeaveNoneOpen) {
    // A directory of that name makes opening the file for writing fail.
    std::filesystem::create_directory(dir_ / "d_type5.csv");  // the fifth file cannot be created
    ASSERT_EQ(set_cssr_dump_base((dir_ / "d").c_str()), 0);
    cssr_dump_set_t dump{};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(open_cssr_dump_files(&dump), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("d_type5.csv"), std::string::npos);
    for (FILE* fp : dump.fp) EXPECT_EQ(fp, nullptr);
    // The first four were closed again but stay on disk; the sixth was never tried.
    for (const char* name : {"d_type1.csv", "d_type2.csv", "d_type3.csv", "d_type4.csv"})
        EXPECT_TRUE(std::filesystem::exists(dir_ / name)) << name;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "d_type6.csv"));

    // A base name that leaves no room for the file names is refused before any file is made.
    const std::string base =
        (dir_ / std::string(CSSR_DUMP_BASE_SIZE - 1 - dir_.string().size() - 1, 'b')).string();
    // Directory, slash and filler add up to 511 characters, the longest base that fits in 512
    // bytes with its zero. It can be stored, but leaves no room for a suffix.
    ASSERT_EQ(base.size(), static_cast<size_t>(CSSR_DUMP_BASE_SIZE - 1));
    ASSERT_EQ(set_cssr_dump_base(base.c_str()), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(open_cssr_dump_files(&dump), -1);
    EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
    for (FILE* fp : dump.fp) EXPECT_EQ(fp, nullptr);
    // One character more no longer fits, and the stored base stays as it was.
    EXPECT_EQ(set_cssr_dump_base((base + "x").c_str()), -1);
    EXPECT_STREQ(cssr_offline().dump_base, base.c_str());
    size_t files = 0;
    // The filler is made of the letter b, so a dump file made from this base would start with it.
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        files += e.path().filename().string()[0] == 'b';
    EXPECT_EQ(files, 0u);
}

}  // namespace
}  // namespace korvane::clas::testing
