// The RTCM 3 encoder against the engine's own decoder (encode, decode, compare within the
// field resolutions), the core's decoder (internal/rtcm) for the raw fields, hand-tabulated
// lock-time tables and golden bit fields. CRCs and a second, independent reading of the frames
// (gpsd's gpsdecode) are in tests/engine/rtcm_encode_oracle.py.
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
#include "clas/codecs/bits.h"
#include "clas/codecs/rtcm.h"
#include "clas/codecs/rtcm_internal.h"
#include "clas/models/ephemeris.h"
#include "internal/rtcm/decode.h"
#include "tests/support/engine_trace.h"

namespace korvane::clas {
namespace {

using namespace rtcm_detail;
using Bytes = std::vector<uint8_t>;

// 2026-12-14 12:00:00 UTC: GPS week 2448, Monday.
int64_t fixed_clock_ms() { return 1797249600000LL; }

// Owns one RTCM control block for the length of a test and plays the encoder side: add() fills the
// epoch, gen() turns it into frames. The memory comes from calloc, so fields that a test leaves
// alone start as zero, and the tests rely on that for absent ranges, phases and corrections.
struct Block {
    Block() : rtcm(static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)))) {
        // The engine state is reached without a handle, so making a second Block or a Decoder in
        // the same test resets it for the earlier ones too. The fixed clock is installed again
        // right after, and must be in place before epoch() asks for the current time.
        engine_state_reset();
        engine_state().time.clock_ms = fixed_clock_ms;
        EXPECT_EQ(init_rtcm(rtcm), 1);
        rtcm->time = epoch();
    }
    ~Block() {
        // The order matters: free_rtcm releases what init_rtcm attached to the block, so it has to
        // run while the block itself still exists.
        free_rtcm(rtcm);
        std::free(rtcm);
    }
    // With the fixed clock this is Monday 12:00:18.25 GPS time, or 129618.25 s into the week. The
    // quarter second shows which messages keep milliseconds (MSM) and which round to whole seconds
    // (SSR).
    static gnss_time_t epoch() { return time_add_seconds(utc_to_gpst(time_now()), 0.25); }
    rtcm_ctl_t* operator->() { return rtcm; }
    // Appends a record to the current epoch. The slot is cleared first because a test may set
    // obs.n back to 0 and use it again, and the record takes its time from the block, so a test
    // that moves the time must do so before calling this.
    obs_record_t& add(int sat) {
        obs_record_t& r = rtcm->obs.data[rtcm->obs.n++];
        r = obs_record_t{};
        r.sat = static_cast<uint8_t>(sat);
        r.time = rtcm->time;
        return r;
    }
    // Encodes one message; its frames, or nothing when refused.
    Bytes gen(int type, int sync = 0) {
        if (!gen_rtcm3(rtcm, type, sync)) return {};
        // A copy is returned because the next call writes into the same frame buffer. One call can
        // yield several frames back to back when an MSM epoch is split.
        return Bytes(rtcm->frame_buf, rtcm->frame_buf + rtcm->frame_bytes);
    }
    rtcm_ctl_t* rtcm;
};

// Feeds frames to a fresh decoder block: the results, the zeros left out.
struct Decoder : Block {
    // The decoder takes one byte at a time and returns nonzero when a message completes something:
    // in these tests 1 is an observation epoch, 2 an ephemeris, 5 station data and 10 SSR
    // corrections. An MSM with its multiple-message flag set gives 0, since more of the epoch is
    // to follow, so the length of the list also shows how messages were grouped.
    std::vector<int> feed(const Bytes& bytes) {
        std::vector<int> out;
        for (uint8_t b : bytes) {
            if (int r = input_rtcm3(rtcm, b)) out.push_back(r);
        }
        return out;
    }
    // Searches by satellite number because the decoder's record order need not be the input's. The
    // pointer refers to the decoder's own buffer, and null means that the satellite did not come
    // through.
    const obs_record_t* find(int sat) const {
        for (int i = 0; i < rtcm->obs.n; ++i) {
            if (rtcm->obs.data[i].sat == sat) return &rtcm->obs.data[i];
        }
        return nullptr;
    }
};

// The core's reading of one frame.
rtcm::Decoded core_decode(const Bytes& frame) {
    rtcm::RTCMMessage msg;
    // The message starts after 24 bits of frame header (8-bit preamble, 6 reserved bits, 10-bit
    // length), so its 12-bit type is at bit 24 and the next field at bit 36. That next field is
    // the station number in observation and station messages, but in ephemerides it begins with
    // the satellite id.
    msg.Type = bits_get_unsigned(frame.data(), 24, 12);
    // The 6 bytes taken off are the 3-byte frame header and the 3-byte CRC.
    msg.Length = static_cast<int64_t>(frame.size()) - 6;
    msg.StationID = static_cast<uint16_t>(bits_get_unsigned(frame.data(), 36, 12));
    msg.Data = frame;
    auto decoded = rtcm::DecodeRTCMMessage(&msg);
    EXPECT_TRUE(decoded.has_value()) << msg.Type;
    return decoded.has_value() ? decoded.value() : rtcm::Decoded{};
}

// The core's record of one frame, of the kind the test expects.
template <class T>
T core_as(const Bytes& frame) {
    const rtcm::Decoded decoded = core_decode(frame);
    // get_if gives null when the frame decoded to another kind of message. The test then fails on
    // the check below but goes on with a default record instead of dereferencing null. The record
    // is returned by value, so callers may bind it to a const reference.
    const T* record = std::get_if<T>(&decoded);
    EXPECT_NE(record, nullptr);
    return record ? *record : T{};
}

// The frames of a buffer holding several back to back.
std::vector<Bytes> split_frames(const Bytes& all) {
    std::vector<Bytes> out;
    for (size_t i = 0; i + 6 <= all.size();) {
        // The length is 10 bits: the low two of the second byte and the whole third byte. Bytes D3
        // 00 16 give 22, so the frame takes 22 + 6 = 28 bytes. The preamble is not checked, as the
        // input is meant to be the encoder's own output with frames that touch.
        const size_t n = ((all[i + 1] & 3) << 8 | all[i + 2]) + 6;
        out.emplace_back(all.begin() + static_cast<long>(i), all.begin() + static_cast<long>(i + n));
        i += n;
    }
    return out;
}

// Positions count from the first bit of the frame, not of the message, so a field at message
// offset x is read at 24 + x. The MSM multiple-message flag at offset 54 is therefore at bit 78.
uint32_t field(const Bytes& f, int pos, int len) { return bits_get_unsigned(f.data(), pos, len); }

// Wavelength in metres of the band a code belongs to. obs_code_to_text is called just for the band
// index it writes through its second argument; 1C gives 299792458 / 1575.42e6, about 0.1903 m.
double lambda_of(int code) {
    int freq = 0;
    obs_code_to_text(code, &freq);
    return SPEED_OF_LIGHT / carrier_frequency(freq);
}

uint8_t code(const char* text) { return obs_code_from_text(text, nullptr); }

using testsupport::TraceCapture;

// A satellite of a VRS-like epoch: three signals with ranges near 22000 km.
void add_vrs_satellite(Block& b, int sat, const char* c1, const char* c2, const char* c3, int seed) {
    obs_record_t& r = b.add(sat);
    const char* codes[3] = {c1, c2, c3};
    for (int f = 0; f < 3; ++f) {
        r.code[f] = code(codes[f]);
        const double lambda = lambda_of(r.code[f]);
        // The ranges are made so that the fine fields have something to carry: bands differ by
        // 3.217 m and satellites by about 123 km. Seed 1 gives 21123457.124 m on the first band,
        // about 70.5 ms, far below the 255 ms limit of the rough range.
        r.P[f] = 21000000.0 + seed * 123457.123 + f * 3.217 + 0.001 * seed;
        // The phase differs from the pseudorange by -1.1, -0.73 and -0.36 m on the three bands,
        // converted to cycles. That is small against the 1171 m the fine phase field can hold, so
        // the phase should come back without a whole-cycle offset.
        r.L[f] = (r.P[f] + 0.37 * f - 1.1) / lambda;
        // Doppler has the opposite sign to the range rate. The extra 0.5 Hz per band is at most
        // about 0.26 m/s, which fits the fine rate field of 1.6384 m/s around the satellite's
        // common rough rate.
        r.D[f] = static_cast<float>(-(228.25 + 7.5 * seed) / lambda + 0.5 * f);  // one range rate, all bands
        // SNR is stored in quarters of a dB-Hz, so the factor 4 makes whole dB-Hz values, which
        // even the 1 dB-Hz field of MSM4 and MSM5 holds exactly. The largest is 4 * (35 + 14 + 2)
        // = 204, within a byte.
        r.SNR[f] = static_cast<uint8_t>(4 * (35 + seed % 15 + f));
    }
}

// ---- MSM -------------------------------------------------------------------------------------

TEST(RtcmEncodeMsm, VrsEpochDecodesToTheInput) {
    Block b;
    b->staid = 0;
    int seed = 0;
    for (int prn : {2, 5, 12, 25, 31})
        add_vrs_satellite(b, sat_index_from_prn(SYS_GPS, prn), "1C", "2W", "5Q", ++seed);
    for (int prn : {1, 11, 36})
        add_vrs_satellite(b, sat_index_from_prn(SYS_GAL, prn), "1C", "5Q", "7Q", ++seed);
    for (int prn : {193, 194, 199})
        add_vrs_satellite(b, sat_index_from_prn(SYS_QZS, prn), "1C", "2L", "5Q", ++seed);
    b->station.pos[0] = -3961904.9869;
    b->station.pos[1] = 3348993.7646;
    b->station.pos[2] = 3698211.7814;
    // This refers to the block's own records and does not copy them, so it is the encoder's live
    // input that the decoded epoch is compared with.
    const obs_set_t input = {b->obs.n, b->obs.n, b->obs.data};

    for (int msm : {4, 5, 6, 7}) {
        Decoder d;
        Bytes stream;
        // The three bases are GPS, Galileo and QZSS. The first two messages set the
        // multiple-message flag and the last clears it, which is why the decoder reports one
        // complete epoch and not three; the 5 after it comes from the 1005 message.
        for (int base : {1070, 1090, 1110}) {
            const Bytes f = b.gen(base + msm, base != 1110);
            ASSERT_FALSE(f.empty()) << base + msm;
            stream.insert(stream.end(), f.begin(), f.end());
        }
        const Bytes sta = b.gen(1005);
        stream.insert(stream.end(), sta.begin(), sta.end());
        EXPECT_EQ(d.feed(stream), (std::vector<int>{1, 5})) << msm;
        EXPECT_EQ(d->obs.n, input.n);
        // The unit of the fine pseudorange, given in milliseconds of light travel and turned into
        // metres: 2^-24 ms is about 17.9 mm and 2^-29 ms about 0.56 mm. Rounding to the nearest
        // unit costs at most half of it, hence the half in the checks; the 1e-9 covers
        // floating-point error.
        const double pr_res =
            (msm >= 6 ? std::ldexp(1.0, -29) : std::ldexp(1.0, -24)) * 0.001 * SPEED_OF_LIGHT;
        // The same for the phase range: 2^-29 ms is about 0.56 mm for MSM4 and MSM5, and 2^-31 ms
        // about 0.14 mm for MSM6 and MSM7.
        const double cp_res =
            (msm >= 6 ? std::ldexp(1.0, -31) : std::ldexp(1.0, -29)) * 0.001 * SPEED_OF_LIGHT;
        for (int i = 0; i < input.n; ++i) {
            const obs_record_t& in = input.data[i];
            const obs_record_t* out = d.find(in.sat);
            ASSERT_NE(out, nullptr) << int(in.sat);
            for (int f = 0; f < 3; ++f) {
                int freq = 0;
                obs_code_to_text(in.code[f], &freq);
                if (freq > 3) continue;  // the decoder keeps three slots: L1, L2, L5 (Galileo E5b has none)
                // Input slots follow the order the codes were listed in, decoder slots follow the
                // band. Galileo 5Q is input slot 1 but has band index 3, so it is looked up in
                // decoder slot 2.
                const int slot = freq == 1 ? 0 : freq == 2 ? 1 : 2;  // the decoder's slot by frequency
                EXPECT_EQ(out->code[slot], in.code[f]) << int(in.sat) << " " << f;
                EXPECT_NEAR(out->P[slot], in.P[f], pr_res / 2 + 1e-9);
                const double lambda = lambda_of(in.code[f]);
                EXPECT_NEAR(out->L[slot] * lambda, in.L[f] * lambda, cp_res / 2 + 1e-9);
                if (msm == 5 || msm == 7) {
                    // MSM4 and MSM6 carry no phase range rate, so Doppler is compared for 5 and 7
                    // alone.
                    EXPECT_NEAR(out->D[slot] * lambda, in.D[f] * lambda,
                                1e-4);  // 0.0001 m/s, Doppler held as float
                }
                // 1 dB-Hz (MSM4, 5) or 1/16 dB-Hz: the input's whole dB-Hz come back unchanged.
                EXPECT_EQ(out->SNR[slot], in.SNR[f]);
            }
        }
        EXPECT_EQ(d->time.time, b->time.time);
        // The MSM epoch field counts milliseconds, so the quarter second survives.
        EXPECT_NEAR(d->time.sec, b->time.sec, 1e-9);
        EXPECT_NEAR(d->station.pos[0], b->station.pos[0], 1e-4);
        EXPECT_NEAR(d->station.pos[2], b->station.pos[2], 1e-4);
    }
}

TEST(RtcmEncodeMsm, MasksAndRawFieldsAgreeWithTheCoreDecoder) {
    Block b;
    b->staid = 77;
    b->seqno = 13;  // IODS takes the low 3 bits
    add_vrs_satellite(b, sat_index_from_prn(SYS_GPS, 3), "1C", "2W", "2L", 1);
    add_vrs_satellite(b, sat_index_from_prn(SYS_GPS, 30), "1Y", "2X", "5X", 2);  // 1Y goes out as 1P
    add_vrs_satellite(b, sat_index_from_prn(SYS_QZS, 193), "1C", "2L", "5Q", 3);
    // The seven MSM types share one header layout, so the same masks are expected from MSM1, which
    // has little cell data, up to MSM7.
    for (int msm = 1; msm <= 7; ++msm) {
        const Bytes f = b.gen(1070 + msm, 1);
        ASSERT_FALSE(f.empty());
        const auto& core = core_as<rtcm::MSMData>(f);
        EXPECT_EQ(core.Header.StationID, 77);
        EXPECT_TRUE(core.Header.MultipleMessage);
        EXPECT_EQ(core.Header.IssueOfDataStation, 5);
        // The mask is sent with satellite 1 in the highest bit, so PRN n is bit 64 - n: PRN 3
        // gives bit 61 and PRN 30 bit 34. The QZSS satellite in the same epoch must not show up
        // here. In the 32-bit signal mask, id n is likewise bit 32 - n.
        EXPECT_EQ(core.Header.SatelliteMask, (uint64_t{1} << 61) | (uint64_t{1} << 34));
        // Signals 1C=2, 1P=3, 2W=10, 2L=16, 2X=17, 5X=24; cells satellite-major.
        EXPECT_EQ(core.Header.SignalMask,
                  (1u << 30) | (1u << 29) | (1u << 22) | (1u << 16) | (1u << 15) | (1u << 8));
        // Two satellites and six signals make a grid of 12 cells, of which 6 hold data. The cells
        // run satellite by satellite with rising signal id: 2, 10, 16 for PRN 3, then 3, 17, 24
        // for PRN 30.
        ASSERT_EQ(core.Signals.size(), 6u);
        const int expected_ids[6] = {2, 10, 16, 3, 17, 24};
        for (int k = 0; k < 6; ++k) EXPECT_EQ(core.Signals[k].Type, expected_ids[k]) << msm;
    }
    const Bytes q = b.gen(1114);
    // The satellite mask starts after 73 bits of header, at bit 24 + 73 = 97. Its other 63 bits
    // are checked in two reads because one read returns at most 32 bits.
    EXPECT_EQ(field(q, 97, 1), 1u);  // PRN 193 is the first satellite of the QZSS mask
    EXPECT_EQ(field(q, 98, 31), 0u);
    EXPECT_EQ(field(q, 129, 32), 0u);
}

TEST(RtcmEncodeMsm, SignalIdsOfCodes) {
    struct Case {
        int sys;
        const char* code;
        int id;
        int freq;
    };
    // Several codes share an id where MSM has no signal of their own: 1Y, 1M and 1N go out as 1P
    // (3), and 2D and 2Y as 2P (9). The last row holds codes that the system does not define and a
    // system without a table here; these give id 0 and band 0.
    const Case cases[] = {
        {SYS_GPS, "1C", 2, 1},  {SYS_GPS, "1Y", 3, 1},  {SYS_GPS, "1M", 3, 1},  {SYS_GPS, "1N", 3, 1},
        {SYS_GPS, "1W", 4, 1},  {SYS_GPS, "2D", 9, 2},  {SYS_GPS, "2Y", 9, 2},  {SYS_GPS, "2W", 10, 2},
        {SYS_GPS, "2L", 16, 2}, {SYS_GPS, "2X", 17, 2}, {SYS_GPS, "5Q", 23, 3}, {SYS_GPS, "1L", 31, 1},
        {SYS_GAL, "1C", 2, 1},  {SYS_GAL, "5Q", 23, 3}, {SYS_GAL, "7Q", 15, 5}, {SYS_GAL, "8Q", 19, 6},
        {SYS_GAL, "6C", 8, 4},  {SYS_QZS, "2L", 16, 2}, {SYS_QZS, "6L", 10, 4}, {SYS_QZS, "1X", 32, 1},
        {SYS_GPS, "7Q", 0, 0},  {SYS_GAL, "2W", 0, 0},  {SYS_QZS, "1P", 0, 0},  {SYS_IRN, "5A", 0, 0},
    };
    for (const Case& c : cases) {
        // Starting at -1 makes sure that the function writes the band even when it finds no signal
        // and the answer is 0.
        int freq = -1;
        EXPECT_EQ(code_to_msm_signal(c.sys, code(c.code), &freq), c.id) << c.sys << " " << c.code;
        EXPECT_EQ(freq, c.freq) << c.code;
    }
    // Code 0 means no signal in the slot, and callers that do not need the band may pass null.
    EXPECT_EQ(code_to_msm_signal(SYS_GPS, 0, nullptr), 0);
}

TEST(RtcmEncodeMsm, EmptyEpochIsA193BitHeader) {
    Block b;
    b->staid = 4095;
    const Bytes f = b.gen(1074);
    // The MSM header up to the end of the signal mask is 73 + 64 + 32 = 169 bits, which makes 193
    // with the 24-bit frame header. Without signals there is no cell mask, and 169 bits round up
    // to 22 bytes.
    ASSERT_EQ(f.size(), 3u + 22u + 3u);
    EXPECT_EQ(field(f, 24, 12), 1074u);
    EXPECT_EQ(field(f, 36, 12), 4095u);
    EXPECT_EQ(field(f, 78, 1), 0u);
    // Bits 82 to 199 run from just after the IODS to the end of the body, so this covers the
    // remaining header fields, both masks and the padding. The last read starts at 178 and is cut
    // to 22 bits to stay clear of the CRC.
    for (int bit = 82; bit < 200; bit += 32) EXPECT_EQ(field(f, bit, std::min(32, 200 - bit)), 0u) << bit;
    int week = 0;
    // The field holds milliseconds of the GPS week, here 129618250.
    EXPECT_EQ(field(f, 48, 30), static_cast<uint32_t>(std::lround(time_to_gps_week(b->time, &week) * 1000)));
    Decoder d;
    // An epoch without satellites is still a complete epoch: the decoder must report it and end
    // with no records, not treat it as an error.
    EXPECT_EQ(d.feed(f), std::vector<int>{1});
    EXPECT_EQ(d->obs.n, 0);
}

TEST(RtcmEncodeMsm, EpochOfMoreThan64CellsSplitsIntoMessages) {
    Block b;
    // 25 GPS satellites of three signals: 75 cells.
    for (int prn = 1; prn <= 25; ++prn) add_vrs_satellite(b, prn, "1C", "2W", "5Q", prn);
    const Bytes all = b.gen(1074, 0);
    const std::vector<Bytes> frames = split_frames(all);
    // The cell grid of satellites times signals may not exceed 64. With three signals a message
    // holds 64 / 3 = 21 satellites, so 25 satellites go out as 21 and 4, with 63 and 12 cells.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].size() + frames[1].size(), all.size());
    // The counter is indexed by type minus 1000 and counts the call once, not the two frames it
    // wrote.
    EXPECT_EQ(b->count3[74], 1u);
    int total = 0;
    const int expected_sats[2] = {21, 4};
    const int expected_sync[2] = {1, 0};
    for (int i = 0; i < 2; ++i) {
        const auto& core = core_as<rtcm::MSMData>(frames[i]);
        EXPECT_EQ(core.Header.NumSatellites, expected_sats[i]);
        EXPECT_LE(core.Header.NumSatellites * core.Header.NumSignals, 64);
        EXPECT_EQ(core.Header.MultipleMessage, expected_sync[i] == 1);
        total += static_cast<int>(core.Header.NumCells);
    }
    EXPECT_EQ(total, 75);
    Decoder d;
    // The first frame carries the multiple-message flag although the caller passed 0. Without it
    // the decoder would report two epochs, and the second would not belong visibly to the first.
    EXPECT_EQ(d.feed(all), std::vector<int>{1});
    ASSERT_EQ(d->obs.n, 25);
    for (int prn = 1; prn <= 25; ++prn) {
        const obs_record_t* o = d.find(prn);
        ASSERT_NE(o, nullptr);
        // GPS satellite numbers equal their PRNs and the satellites were added in PRN order, so
        // record prn - 1 is the matching input. The tolerance of 0.01 m is just above half the
        // 17.9 mm unit of MSM4.
        EXPECT_NEAR(o->P[0], b->obs.data[prn - 1].P[0], 0.01);
    }

    // The caller's flag goes on the last message; the others always carry 1.
    const std::vector<Bytes> synced = split_frames(b.gen(1074, 1));
    ASSERT_EQ(synced.size(), 2u);
    EXPECT_EQ(field(synced[0], 78, 1), 1u);
    EXPECT_EQ(field(synced[1], 78, 1), 1u);

    // Satellites with different signals (six in all): each message carries only its own
    // satellites' signals, ten satellites a message.
    Block m;
    for (int prn = 1; prn <= 32; ++prn)
        add_vrs_satellite(m, prn, prn % 2 ? "1C" : "1W", prn % 2 ? "2L" : "2W", prn % 3 ? "5Q" : "5X", prn);
    Decoder md;
    const Bytes mixed = m.gen(1074);
    EXPECT_EQ(md.feed(mixed), std::vector<int>{1});
    EXPECT_EQ(md->obs.n, 32);
    // The six signals are 1C, 1W, 2L, 2W, 5Q and 5X. 64 / 6 gives 10 satellites a message, so 32
    // satellites need messages of 10, 10, 10 and 2.
    EXPECT_EQ(split_frames(mixed).size(), 4u);
    for (const Bytes& f : split_frames(mixed)) {
        const auto& core = core_as<rtcm::MSMData>(f);
        EXPECT_LE(core.Header.NumSatellites * core.Header.NumSignals, 64);
    }
}

TEST(RtcmEncodeMsm, EpochThatDoesNotFitTheBufferIsRefused) {
    Block b;
    TraceCapture trace(2);
    // 36 Galileo satellites over eight signals: five MSM7 messages of about 1.5 kB together.
    const char* codes[8] = {"1C", "1X", "5Q", "5X", "7Q", "7X", "8Q", "8X"};
    for (int prn = 1; prn <= 36; ++prn) {
        obs_record_t& r = b.add(sat_index_from_prn(SYS_GAL, prn));
        for (int f = 0; f < 3; ++f) {
            // Steps of 3 modulo 8 give a satellite three different signals and spread the eight
            // over neighbouring satellites; PRN 1 gets entries 1, 4 and 7, which are 1X, 7Q and
            // 8X. Eight signals allow 8 satellites a message, so 36 satellites need five.
            r.code[f] = code(codes[(prn + f * 3) % 8]);
            r.P[f] = 2.3e7 + prn;
            r.L[f] = r.P[f] / lambda_of(r.code[f]);
            r.SNR[f] = 160;
        }
    }
    // The refusal covers the whole epoch. Messages that would still have fitted are not left
    // behind, the byte count returns to 0 and the counter does not move, so a caller cannot send
    // half an epoch.
    EXPECT_TRUE(b.gen(1097).empty());
    EXPECT_EQ(b->frame_bytes, 0);
    EXPECT_EQ(b->count3[97], 0u);
    EXPECT_NE(trace.text().find("do not fit the frame buffer"), std::string::npos);
}

TEST(RtcmEncodeMsm, CellValueEdges) {
    struct Case {
        const char* what;
        double P;
        double L_offset;  // cycles added to the phase that matches P
        uint8_t snr;
        int fine_pr;  // expected raw MSM4 fields of the second signal
        int fine_cp;  // 0 means "expect the value computed from the offset"
        int cnr;
        bool cp_invalid;
    };
    // 72.5 ms is 74240 / 1024 ms, about 21734953 m, which the rough range (whole milliseconds plus
    // 1/1024 ms) holds exactly. The first signal has this range in each case, so the second
    // signal's fine value is simply its distance from it.
    const double on_boundary = 74240 * (SPEED_OF_LIGHT * 0.001) / 1024.0;  // 72.5 ms: a whole 1/1024 ms
    // Invalid is the most negative value of a field: -16384 for the 15-bit pseudorange and
    // -2097152 for the 22-bit phase. The 300 m row is just past the 2^14 * 2^-24 ms = 292.7 m that
    // the pseudorange field reaches. SNR 255 is 63.75 dB-Hz and would round to 64, one more than
    // the 6-bit field can hold.
    const Case cases[] = {
        {"pseudorange on a 1/1024 ms boundary is sent as 0", on_boundary, 0.0, 100, 0, 0, 25, false},
        {"no pseudorange: invalid", 0.0, 0.0, 100, -16384, 0, 25, false},
        {"pseudorange part beyond 292.7 m", on_boundary + 300.0, 0.0, 100, -16384, 0, 25, false},
        {"no carrier phase: invalid", on_boundary, -1.0, 100, 0, -2097152, 25, true},
        {"CNR 63.75 dB-Hz is clamped to 63", on_boundary, 0.0, 255, 0, 0, 63, false},
        {"CNR 63.25 dB-Hz rounds to 63", on_boundary, 0.0, 253, 0, 0, 63, false},
    };
    for (const Case& c : cases) {
        Block b;
        TraceCapture trace(2);
        obs_record_t& r = b.add(sat_index_from_prn(SYS_GPS, 7));
        r.code[0] = code("1C");
        r.P[0] = on_boundary;
        r.code[1] = code("2W");
        r.P[1] = c.P;
        // Just the sign of the offset is used: negative means no phase. When the pseudorange is
        // missing, the phase is built from the boundary range instead, so that the row tests an
        // invalid pseudorange beside a usable phase.
        r.L[1] = c.L_offset < 0 ? 0.0
                 : c.P == 0.0   ? on_boundary / lambda_of(r.code[1])
                                : c.P / lambda_of(r.code[1]);
        r.SNR[1] = c.snr;
        const Bytes f = b.gen(1074);
        ASSERT_FALSE(f.empty()) << c.what;
        const auto& core = core_as<rtcm::MSMData>(f);
        ASSERT_EQ(core.Signals.size(), 2u) << c.what;
        const auto& cell = core.Signals[1];
        EXPECT_EQ(cell.Pseudorange, c.fine_pr) << c.what;
        // The raw phase value is compared for the row without a phase alone; the other rows'
        // fine_cp is not looked at.
        if (c.cp_invalid) {
            EXPECT_EQ(cell.PhaseRange, c.fine_cp) << c.what;
        }
        EXPECT_EQ(cell.CNR, c.cnr) << c.what;
        const std::string text = trace.text();
        // The trace is expected for the 300 m row alone. A missing pseudorange also goes out as
        // invalid, but it is a normal condition and must not be reported as an overflow.
        EXPECT_EQ(text.find("msm fine pseudorange overflow") != std::string::npos, c.P > on_boundary) << text;
    }

    // A satellite without any pseudorange: integer milliseconds 255 (no trace), modulo 0.
    Block b;
    TraceCapture trace(2);
    obs_record_t& r = b.add(sat_index_from_prn(SYS_GPS, 9));
    r.code[0] = code("1C");
    r.L[0] = 1000.0;
    r.SNR[0] = 120;
    const Bytes f = b.gen(1074);
    const auto& core = core_as<rtcm::MSMData>(f);
    EXPECT_EQ(core.Satellites[0].RangeInteger, 255);
    EXPECT_EQ(core.Satellites[0].RangeModulo, 0.0);
    EXPECT_EQ(core.Signals[0].Pseudorange, -16384);
    EXPECT_EQ(trace.text().find("rough range overflow"), std::string::npos);
}

TEST(RtcmEncodeMsm, OutOfRangeValuesAreSentInvalidWithTheirTraces) {
    Block b;
    TraceCapture trace(2);
    obs_record_t& r = b.add(sat_index_from_prn(SYS_GPS, 4));
    r.code[0] = code("1C");
    // 8.0e7 m is about 266.9 ms of light travel. The 8-bit millisecond field ends at 255, which
    // itself means invalid.
    r.P[0] = 8.0e7;     // beyond 255 ms
    // 50000 Hz on L1 is about 9515 m/s, while the rough rate has 14 signed bits in units of 1 m/s,
    // so it reaches 8191 and uses -8192 for invalid. On L2, 60000 Hz is about 14650 m/s, thousands
    // of m/s away from the L1 rate.
    r.D[0] = 50000.0f;  // beyond the 14-bit rough rate
    r.code[1] = code("2W");
    r.P[1] = 8.0e7;
    r.D[1] = 60000.0f;  // fine rate far beyond 1.6384 m/s
    const Bytes f = b.gen(1077);
    // A value out of range spoils its own field, not the message: the frame is still produced,
    // with the invalid markers and a trace for each kind of overflow.
    ASSERT_FALSE(f.empty());
    const auto& core = core_as<rtcm::MSMData>(f);
    EXPECT_EQ(core.Satellites[0].RangeInteger, 255);
    EXPECT_EQ(core.Satellites[0].PhaseRangeRate, -8192);
    EXPECT_EQ(core.Signals[1].PhaseRangeRate, -16384);
    const std::string text = trace.text();
    for (const char* t : {"msm rough range overflow", "msm rough phase-range-rate overflow",
                          "msm fine phase-range-rate overflow"})
        EXPECT_NE(text.find(t), std::string::npos) << t << "\n" << text;
}

TEST(RtcmEncodeMsm, LockTimePhaseJumpAndHalfCycle) {
    Block b;
    const int sat = sat_index_from_prn(SYS_GPS, 11);
    const double lambda = lambda_of(code("1C"));
    struct Step {
        double dt;    // since the first epoch (s)
        double jump;  // cycles added to the phase
        uint8_t lli;
        int lock;  // expected 4-bit indicator
        int half;
    };
    // The lock time is counted from the last restart, not from the first epoch. The jump of 7000
    // cycles is about 1332 m and happens once, at 3 s; later rows keep it so that the phase stays
    // continuous. The last row is 20 s after the loss of lock at 5 s, and 16.384 <= 20 < 32.768
    // gives indicator 10. LLI 2 marks a half-cycle ambiguity and does not restart the lock.
    const Step steps[] = {
        {0.0, 0, 0, 0, 0},      {1.0, 0, 0, 5, 0},     // 1 s: 0.032 x 2^4 <= 1 < 0.032 x 2^5
        {2.0, 0, 2, 6, 1},      {3.0, 7000, 0, 0, 0},  // a jump beyond 1171 m restarts the lock
        {4.0, 7000, 0, 5, 0},   {5.0, 7000, 1, 0, 0},  // loss of lock restarts it
        {25.0, 7000, 0, 10, 0},
    };
    // The start is saved because the block's time is moved at each step. The same Block is used
    // for the whole sequence, since the encoder keeps its lock times and phase offsets there
    // between calls.
    const gnss_time_t t0 = b->time;
    for (const Step& s : steps) {
        b->obs.n = 0;
        b->time = time_add_seconds(t0, s.dt);
        obs_record_t& r = b.add(sat);
        r.code[0] = code("1C");
        r.P[0] = 2.2e7 + 10.0 * s.dt;
        // The phase follows the range as it grows by 10 m/s, so between rows of equal jump the
        // encoder sees no change in phase minus range.
        r.L[0] = r.P[0] / lambda + 0.25 + s.jump;
        r.LLI[0] = s.lli;
        r.SNR[0] = 160;
        const Bytes f = b.gen(1074);
        const auto& core = core_as<rtcm::MSMData>(f);
        EXPECT_EQ(core.Signals[0].PhaseRangeLockTime, s.lock) << s.dt;
        EXPECT_EQ(core.Signals[0].HalfCycleAmbiguity, s.half == 1) << s.dt;
        // The fine phase range stays within its field: the whole-cycle offset follows jumps.
        const double fine = core.Signals[0].PhaseRange * std::ldexp(1.0, -29) * SPEED_OF_LIGHT * 0.001;
        EXPECT_LT(std::fabs(fine), 1171.0) << s.dt;
    }
}

// Published lock-time tables, tabulated by hand: (time, indicator) on both sides of each boundary.
TEST(RtcmEncodeMsm, LockIndicatorTables) {
    // Indicator i of 1 or more starts at 0.032 * 2^(i-1) s: 0.064 s is the first time of indicator
    // 2, while 0.063 s still gives 1. Negative times count as 0, and from 524.288 s the indicator
    // stays at 15.
    const std::pair<double, int> four[] = {
        {-1.0, 0},     {0.0, 0},      {0.031, 0},    {0.032, 1},    {0.063, 1},    {0.064, 2},
        {0.127, 2},    {0.128, 3},    {0.255, 3},    {0.256, 4},    {0.511, 4},    {0.512, 5},
        {1.023, 5},    {1.024, 6},    {2.047, 6},    {2.048, 7},    {4.095, 7},    {4.096, 8},
        {8.191, 8},    {8.192, 9},    {16.383, 9},   {16.384, 10},  {32.767, 10},  {32.768, 11},
        {65.535, 11},  {65.536, 12},  {131.071, 12}, {131.072, 13}, {262.143, 13}, {262.144, 14},
        {524.287, 14}, {524.288, 15}, {1e6, 15},
    };
    for (auto [t, i] : four) EXPECT_EQ(lock_indicator_4bit(t), i) << t;

    // 10 bits: indicator i stands for t = a * i - b ms in each range (DF407).
    struct Range {
        int first, last, a, b;
    };
    const Range ranges[] = {
        {0, 63, 1, 0},
        {64, 95, 2, 64},
        {96, 127, 4, 256},
        {128, 159, 8, 768},
        {160, 191, 16, 2048},
        {192, 223, 32, 5120},
        {224, 255, 64, 12288},
        {256, 287, 128, 28672},
        {288, 319, 256, 65536},
        {320, 351, 512, 147456},
        {352, 383, 1024, 327680},
        {384, 415, 2048, 720896},
        {416, 447, 4096, 1572864},
        {448, 479, 8192, 3407872},
        {480, 511, 16384, 7340032},
        {512, 543, 32768, 15728640},
        {544, 575, 65536, 33554432},
        {576, 607, 131072, 71303168},
        {608, 639, 262144, 150994944},
        {640, 671, 524288, 318767104},
        {672, 703, 1048576, 671088640},
    };
    for (const Range& r : ranges) {
        // The row {64, 95, 2, 64} as an example: indicator 64 starts at 2 * 64 - 64 = 64 ms and
        // also covers 65 ms, and indicator 95 starts at 126 ms. The added 1e-7 s keeps a whole
        // millisecond from landing just under its boundary when it is multiplied by 0.001.
        for (int i : {r.first, r.first + 1, r.last}) {
            const int64_t ms = int64_t{r.a} * i - r.b;
            EXPECT_EQ(lock_indicator_10bit(ms * 0.001 + 1e-7), i) << ms;
            if (r.a > 1) {
                EXPECT_EQ(lock_indicator_10bit((ms + r.a - 1) * 0.001 + 1e-7), i) << ms;
            }
        }
        // The millisecond before a range must give the last indicator of the range before; for the
        // row starting at 64 that is 63 ms and indicator 63. The first row has nothing below it
        // and is skipped.
        const int64_t below = int64_t{r.a} * r.first - r.b - 1;
        if (below >= 0) {
            EXPECT_EQ(lock_indicator_10bit(below * 0.001 + 1e-7), r.first - 1) << below;
        }
    }
    // Indicator 703 starts at 66060288 ms and is 1048576 ms wide, so its last millisecond is
    // 67108863. From the next one on the indicator is 704, the highest value.
    EXPECT_EQ(lock_indicator_10bit(67108.863), 703);
    EXPECT_EQ(lock_indicator_10bit(67108.864), 704);
    EXPECT_EQ(lock_indicator_10bit(-0.5), 0);

    // 7 bits (DF013): indicator i stands for t = a * i - b s.
    const Range seven[] = {{0, 23, 1, 0},    {24, 47, 2, 24},     {48, 71, 4, 120},
                           {72, 95, 8, 408}, {96, 119, 16, 1176}, {120, 126, 32, 3096}};
    for (const Range& r : seven) {
        for (int i : {r.first, r.last}) {
            const int s = r.a * i - r.b;
            EXPECT_EQ(lock_indicator_7bit(s), i) << s;
            // The last half second of each step must still give the same indicator. For 126, which
            // starts at 32 * 126 - 3096 = 936 s, a full step would pass 937 s, where 127 takes
            // over, so the check is skipped there.
            if (s + r.a - 0.5 < 937) {
                EXPECT_EQ(lock_indicator_7bit(s + r.a - 0.5), i) << s;
            }
        }
        if (r.first > 0) {
            EXPECT_EQ(lock_indicator_7bit(r.a * r.first - r.b - 0.5), r.first - 1);
        }
    }
    EXPECT_EQ(lock_indicator_7bit(936.9), 126);
    EXPECT_EQ(lock_indicator_7bit(937), 127);
    EXPECT_EQ(lock_indicator_7bit(-3), 0);
}

// ---- legacy observations ---------------------------------------------------------------------

TEST(RtcmEncodeLegacy, ObservationsDecodeToTheInput) {
    Block b;
    b->staid = 321;
    const double l1 = lambda_of(code("1C")), l2 = lambda_of(code("2W"));
    struct Sat {
        int prn;
        const char* c1;
        const char* c2;
        double P1, dP2, dL1, dL2;  // L offsets in cycles against P / lambda
    };
    // The second satellite sits near the field limits: -163.8 m is -8190 units of 0.02 m in a
    // 14-bit field whose -8192 means invalid, and 740 cycles on L2 are about 181 m of the 262 m
    // that the 20-bit phase difference can hold.
    const Sat sats[] = {{3, "1C", "2W", 21234567.891, 3.4, 2.25, -1.5},
                        {17, "1W", "2L", 24999999.5, -163.8, -700.0, 740.0},
                        {29, "1C", "2X", 20100000.0, 1.0, 0.0, 0.0}};
    for (const Sat& s : sats) {
        obs_record_t& r = b.add(s.prn);
        r.code[0] = code(s.c1);
        r.code[1] = code(s.c2);
        r.P[0] = s.P1;
        r.P[1] = s.P1 + s.dP2;
        r.L[0] = s.P1 / l1 + s.dL1;
        r.L[1] = s.P1 / l2 + s.dL2;
        r.SNR[0] = 180;
        r.SNR[1] = 150;
    }
    b.add(sat_index_from_prn(SYS_GAL, 5)).P[0] = 2e7;  // not a GPS record: left out
    Decoder d;
    EXPECT_EQ(d.feed(b.gen(1004)), std::vector<int>{1});
    ASSERT_EQ(d->obs.n, 3);
    for (const Sat& s : sats) {
        const obs_record_t* o = d.find(s.prn);
        ASSERT_NE(o, nullptr);
        // L1 pseudoranges are sent in units of 0.02 m, so rounding costs at most 0.01 m. The L2
        // range is sent as a difference from the L1 range and gets twice the tolerance.
        EXPECT_NEAR(o->P[0], s.P1, 0.01);
        EXPECT_NEAR(o->P[1], s.P1 + s.dP2, 0.02);
        EXPECT_NEAR(o->L[0] * l1, (s.P1 / l1 + s.dL1) * l1, 0.02);  // the phase rides on the rounded range
        EXPECT_NEAR(o->L[1] * l2, (s.P1 / l2 + s.dL2) * l2, 0.02);
        EXPECT_EQ(o->SNR[0], 180);
        EXPECT_EQ(o->SNR[1], 150);
        // The message has one bit for the L1 code, C/A or P(Y), so 1W cannot be told from other
        // P-type codes and comes back as 1P.
        EXPECT_EQ(obs_code_to_text(o->code[0], nullptr), std::string(std::strcmp(s.c1, "1W") ? "1C" : "1P"));
    }
    // The core reads the same frame: 1001-1004 headers and 1004 blocks.
    const auto& core = core_as<rtcm::ObservationData>(b.gen(1004));
    ASSERT_EQ(core.N, 3);
    EXPECT_EQ(core.StationID, 321);
    EXPECT_NEAR(core.P[1][0], sats[1].P1, 0.01);
    EXPECT_NEAR(core.P[1][1], sats[1].P1 + sats[1].dP2, 0.02);
    const auto& core1001 = core_as<rtcm::ObservationData>(b.gen(1001));
    ASSERT_EQ(core1001.N, 3);
    EXPECT_EQ(core1001.SatID[2], 29);

    // Field layouts of the four types: header 88 bits, then 58, 74, 101 or 125 bits a satellite.
    const int per_sat[4] = {58, 74, 101, 125};
    for (int t = 0; t < 4; ++t) {
        const Bytes f = b.gen(1001 + t);
        // The 88-bit header includes the 24 bits of the frame header, which leaves 64 in the body.
        // Type 1001 has 64 + 3 * 58 = 238 bits, or 30 bytes, and a frame of 36; type 1004 has 439
        // bits, or 55 bytes, and a frame of 61.
        EXPECT_EQ(f.size(), 6u + (64 + 3 * per_sat[t] + 7) / 8) << 1001 + t;
        EXPECT_EQ(field(f, 79, 5), 3u);
        EXPECT_EQ(field(f, 88, 6), 3u);  // first satellite id
    }

    // Without an L1 pseudorange the phase and L2 fields are invalid.
    Block nop;
    obs_record_t& r = nop.add(8);
    r.code[0] = code("1C");
    r.L[0] = 1e8;
    r.code[1] = code("2W");
    r.P[1] = 2e7;
    const Bytes f = nop.gen(1004);
    // Offsets within a 1004 satellite block: the L1 phase difference is at 31, after the id (6),
    // code bit (1) and pseudorange (24); the L2 range difference is at 76 and the L2 phase
    // difference at 90. These three are differences from the L1 pseudorange, so without it they
    // are sent as invalid even though the record has an L2 range.
    EXPECT_EQ(bits_get_signed(f.data(), 88 + 31, 20), -524288);
    EXPECT_EQ(bits_get_signed(f.data(), 88 + 76, 14), -8192);
    EXPECT_EQ(bits_get_signed(f.data(), 88 + 90, 20), -524288);
    // GLONASS: no satellite has an index, so the header alone (85 bits).
    EXPECT_EQ(nop.gen(1012).size(), 6u + 8u);
}

TEST(RtcmEncodeLegacy, IndicatorsAndTheSatelliteCount) {
    const std::pair<const char*, int> l2[] = {{"2D", 2}, {"2S", 0}, {"2L", 0}, {"2X", 0}, {"2P", 1},
                                              {"2W", 3}, {"2Y", 1}, {"2M", 0}, {"2N", 3}};
    for (auto [text, indicator] : l2) {
        Block b;
        obs_record_t& r = b.add(5);
        r.code[0] = code("1C");
        r.P[0] = 2.1e7;
        r.code[1] = code(text);
        // In a 1003 block the L1 part is 6 + 1 + 24 + 20 + 7 = 58 bits, and the 2-bit L2 code
        // indicator follows it directly.
        EXPECT_EQ(field(b.gen(1003), 88 + 58, 2), static_cast<uint32_t>(indicator)) << text;
    }
    for (const char* text : {"1P", "1W", "1Y", "1N", "1C", "1L"}) {
        Block b;
        obs_record_t& r = b.add(5);
        r.code[0] = code(text);
        r.P[0] = 2.1e7;
        EXPECT_EQ(field(b.gen(1001), 88 + 6, 1), text[1] == 'C' || text[1] == 'L' ? 0u : 1u) << text;
    }
    // 32 GPS records cannot be counted in 5 bits: refused rather than miscounted.
    Block b;
    TraceCapture trace(2);
    for (int prn = 1; prn <= 32; ++prn) b.add(prn).P[0] = 2e7;
    // The count field has 5 bits and ends at 31; 32 would wrap to 0 and describe a message without
    // satellites. Dropping one record below shows that 31 itself is accepted.
    EXPECT_TRUE(b.gen(1004).empty());
    EXPECT_NE(trace.text().find("do not fit the satellite count"), std::string::npos);
    b->obs.n = 31;
    EXPECT_FALSE(b.gen(1004).empty());
}

// ---- station messages ---------------------------------------------------------------------------

TEST(RtcmEncodeStation, PositionFieldsAndIndicators) {
    Block b;
    b->staid = 2003;
    b->station.pos[0] = 1.23456;   // 12345.6 units of 0.1 mm: truncated to 12345
    b->station.pos[1] = -1.23456;  // -12345.6: truncated downward to -12346
    b->station.pos[2] = -6378137.0;
    Bytes f = b.gen(1005);
    ASSERT_EQ(f.size(), 25u);
    // Coordinates are signed 38-bit values, too wide for one read, so the upper 32 bits are read
    // as signed and the lower 6 as unsigned. This holds for negative values too: -12346 is read as
    // -193 and 6, and -193 * 64 + 6 = -12346.
    const auto coordinate = [&f](int pos) {
        return static_cast<int64_t>(bits_get_signed(f.data(), pos, 32)) * 64 + field(f, pos + 32, 6);
    };
    // X, Y and Z start 40 bits apart: 38 bits of value and two bits of other fields between them.
    // One of those is bit 96, right after X, checked below.
    EXPECT_EQ(coordinate(58), 12345);
    EXPECT_EQ(coordinate(98), -12346);
    EXPECT_EQ(coordinate(138), -63781370000);
    EXPECT_EQ(field(f, 54, 4), 0b0001u);  // no GPS or Galileo in the epoch; a computed station
    EXPECT_EQ(field(f, 96, 1), 1u);
    b.add(sat_index_from_prn(SYS_GAL, 3));
    f = b.gen(1005);
    // The four bits are GPS, GLONASS, Galileo and the reference-station type. The system bits
    // follow the satellites now in the epoch, so adding a Galileo record sets the third bit and
    // adding a GPS record the first.
    EXPECT_EQ(field(f, 54, 4), 0b0011u);
    b.add(sat_index_from_prn(SYS_GPS, 3));
    f = b.gen(1005);
    EXPECT_EQ(field(f, 54, 4), 0b1011u);
    const auto& core = core_as<rtcm::StationCoordinates>(f);
    EXPECT_TRUE(core.GPS && core.Galileo && !core.GLONASS && core.ReferencePoint);
    EXPECT_EQ(core.StationID, 2003);
    EXPECT_NEAR(core.Z, -6378137.0, 1e-9);

    b->station.hgt = 1.5;
    f = b.gen(1006);
    ASSERT_EQ(f.size(), 27u);
    // The antenna height follows Z at bit 138 + 38 = 176, in units of 0.1 mm: 1.5 m is 15000.
    EXPECT_EQ(field(f, 176, 16), 15000u);
    EXPECT_NEAR(core_as<rtcm::StationCoordinatesAlt>(f).AntennaHeight, 1.5, 1e-9);
    Decoder d;
    EXPECT_EQ(d.feed(f), std::vector<int>{5});
    EXPECT_NEAR(d->station.hgt, 1.5, 1e-9);
    // The decoder returns the truncated value: -1.23456 m was sent as -12346 units, so it reads
    // -1.2346.
    EXPECT_NEAR(d->station.pos[1], -1.2346, 1e-9);
}

TEST(RtcmEncodeStation, RefusedPositions) {
    struct Case {
        const char* what;
        double pos[3];
        double height;
        int type;
        const char* trace;
    };
    // The height has 16 unsigned bits of 0.1 mm, so it must lie between 0 and 6.5535 m. A
    // coordinate has 38 signed bits of 0.1 mm and reaches about 13743895 m, which 1.4e7 m exceeds.
    // NaN has no place in either and must be caught as out of range too.
    const Case cases[] = {
        {"antenna height 7 m", {1, 2, 3}, 7.0, 1006, "antenna height error: h=7.0000"},
        {"negative antenna height", {1, 2, 3}, -0.1, 1006, "antenna height error: h=-0.1000"},
        {"coordinate beyond 38 bits", {1.4e7, 0, 0}, 0.0, 1005, "station position out of range"},
        {"coordinate not a number", {NAN, 0, 0}, 0.0, 1005, "station position out of range"},
    };
    for (const Case& c : cases) {
        Block b;
        TraceCapture trace(2);
        for (int i = 0; i < 3; ++i) b->station.pos[i] = c.pos[i];
        b->station.hgt = c.height;
        EXPECT_TRUE(b.gen(c.type).empty()) << c.what;
        EXPECT_EQ(b->frame_bytes, 0) << c.what;
        EXPECT_EQ(b->count3[c.type - 1000], 0u) << c.what;
        EXPECT_NE(trace.text().find(c.trace), std::string::npos) << c.what;
    }
    Block b;
    b->station.hgt = 6.5535;
    // The largest height that fits is accepted and fills the field.
    EXPECT_EQ(field(b.gen(1006), 176, 16), 65535u);
}

TEST(RtcmEncodeStation, RealStationFrameComesBackUnchanged) {
    Decoder d;
    // The results are ignored, as the capture may hold other messages too; what counts is the
    // station position left in the block at the end.
    for (uint8_t x : testsupport::readCapture(std::string(KORVANE_SOURCE_DIR) + "/clas/testdata/rtcm3.log"))
        input_rtcm3(d.rtcm, x);
    ASSERT_EQ(d->staid, 2003);
    // The decoded position goes out again to the same 0.1 mm.
    Block b;
    b->staid = d->staid;
    std::memcpy(b->station.pos, d->station.pos, sizeof b->station.pos);
    const Bytes f = b.gen(1005);
    Decoder again;
    EXPECT_EQ(again.feed(f), std::vector<int>{5});
    // The comparison is exact on purpose. The encoder truncates to 0.1 mm, so a decoded value that
    // fell just under its whole number of units in floating point would come back 0.1 mm lower.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(again->station.pos[i], d->station.pos[i]) << i;
    EXPECT_NEAR(again->station.pos[0], 1114104.5999, 1e-9);
}

TEST(RtcmEncodeStation, DescriptorTexts) {
    Block b;
    b->staid = 42;
    std::strcpy(b->station.antdes, "ANTENNA-DESCRIPTOR-OF-FORTY-CHARACTERS-X");  // 40 characters
    std::strcpy(b->station.antsno, "SN123");
    std::strcpy(b->station.rectype, "ORLO R1");
    std::strcpy(b->station.recver, "1.2.3");
    std::strcpy(b->station.recsno, "");
    b->station.antsetup = 7;
    const Bytes f1007 = b.gen(1007);
    // The count byte at bit 48 holds 31, the longest text these messages carry, so a 40-character
    // name is cut to its first 31 characters and the count describes the cut text.
    EXPECT_EQ(field(f1007, 48, 8), 31u);
    // 12 bits of type, 12 of station, 8 of count, 31 characters and 8 of setup id make 288 bits,
    // or 36 bytes, and a frame of 42.
    EXPECT_EQ(f1007.size(), 6u + (12 + 12 + 8 + 31 * 8 + 8 + 7) / 8);
    for (int type : {1007, 1008, 1033}) {
        // A fresh decoder for each type, so that the empty strings expected below prove that the
        // message did not carry the field: 1007 has no antenna serial number, and receiver texts
        // come with 1033 alone.
        Decoder d;
        EXPECT_EQ(d.feed(b.gen(type)), std::vector<int>{5}) << type;
        EXPECT_EQ(std::string(d->station.antdes), std::string(b->station.antdes, 31));
        EXPECT_EQ(d->station.antsetup, 7);
        EXPECT_EQ(std::string(d->station.antsno), type == 1007 ? "" : "SN123");
        EXPECT_EQ(std::string(d->station.rectype), type == 1033 ? "ORLO R1" : "");
        EXPECT_EQ(std::string(d->station.recver), type == 1033 ? "1.2.3" : "");
    }
    EXPECT_EQ(core_as<rtcm::AntennaDescriptor>(f1007).AntennaType, std::string(b->station.antdes, 31));
    EXPECT_EQ(core_as<rtcm::AntennaDescriptorSerial>(b.gen(1008)).AntennaSerial, "SN123");
    const auto& core = core_as<rtcm::ReceiverInfo>(b.gen(1033));
    EXPECT_EQ(core.ReceiverType, "ORLO R1");
    EXPECT_EQ(core.AntennaSerial, "SN123");
    EXPECT_EQ(core.AntennaSetupID, 7);
}

// ---- ephemerides --------------------------------------------------------------------------------

broadcast_eph_t sample_ephemeris(int sat, int week) {
    broadcast_eph_t e{};
    e.sat = sat;
    e.iode = 77;
    // 333 is 256 + 77, so the low 8 bits of the IODC equal the IODE, as in a consistent GPS set.
    e.iodc = 333;
    e.sva = 3;
    e.svh = 0;
    e.week = week;
    e.code = 1;
    e.flag = 1;
    // Half a week, a multiple of both 16 s and 60 s, so the GPS and the Galileo time units hold it
    // without rounding.
    e.toes = 302400.0;
    e.toe = gps_week_to_time(week, e.toes);
    e.toc = gps_week_to_time(week, 302400.0);
    // The stored value is the semi-major axis, while the messages carry its square root, here
    // 5153.6.
    e.A = 5153.6 * 5153.6;
    e.e = 0.0123;
    e.i0 = 0.97;
    e.OMG0 = -2.1;
    e.omg = 1.3;
    e.M0 = -0.4;
    e.deln = 4.5e-9;
    e.OMGd = -8.1e-9;
    e.idot = 2.0e-10;
    e.crc = 210.5;
    e.crs = -35.25;
    e.cuc = -1.8e-6;
    e.cus = 7.5e-6;
    e.cic = 1.1e-7;
    e.cis = -6.0e-8;
    e.f0 = 1.2e-4;
    e.f1 = -3.4e-12;
    e.f2 = 0.0;
    e.tgd[0] = -5.1e-9;
    e.tgd[1] = -5.6e-9;
    e.fit = 4.0;
    return e;
}

// Compares a decoded orbit and clock with the original, allowing one unit of the broadcast field
// where rounding costs up to half. The messages differ in some units, so the limit is the coarser
// one, as with the 60 s of Galileo's reference time. Issue, week and satellite must match exactly.
void expect_orbit_near(const broadcast_eph_t& got, const broadcast_eph_t& want, const char* what) {
    EXPECT_EQ(got.sat, want.sat) << what;
    EXPECT_EQ(got.iode, want.iode) << what;
    EXPECT_EQ(got.week, want.week) << what;
    EXPECT_NEAR(got.toes, want.toes, 60.0) << what;
    EXPECT_NEAR(std::sqrt(got.A), std::sqrt(want.A), std::ldexp(1.0, -19)) << what;
    EXPECT_NEAR(got.e, want.e, std::ldexp(1.0, -33)) << what;
    // Angles are broadcast in semicircles, so a unit of 2^-31 is multiplied by pi to get radians;
    // the value of pi is the one the GPS specification fixes.
    const double angle = std::ldexp(3.1415926535898, -31);
    EXPECT_NEAR(got.i0, want.i0, angle) << what;
    EXPECT_NEAR(got.OMG0, want.OMG0, angle) << what;
    EXPECT_NEAR(got.omg, want.omg, angle) << what;
    EXPECT_NEAR(got.M0, want.M0, angle) << what;
    EXPECT_NEAR(got.deln, want.deln, std::ldexp(3.1415926535898, -43)) << what;
    EXPECT_NEAR(got.OMGd, want.OMGd, std::ldexp(3.1415926535898, -43)) << what;
    EXPECT_NEAR(got.idot, want.idot, std::ldexp(3.1415926535898, -43)) << what;
    EXPECT_NEAR(got.crc, want.crc, 1.0 / 32) << what;
    EXPECT_NEAR(got.crs, want.crs, 1.0 / 32) << what;
    EXPECT_NEAR(got.cuc, want.cuc, std::ldexp(1.0, -29)) << what;
    EXPECT_NEAR(got.cus, want.cus, std::ldexp(1.0, -29)) << what;
    EXPECT_NEAR(got.cic, want.cic, std::ldexp(1.0, -29)) << what;
    EXPECT_NEAR(got.cis, want.cis, std::ldexp(1.0, -29)) << what;
    EXPECT_NEAR(got.f0, want.f0, std::ldexp(1.0, -31)) << what;
    EXPECT_NEAR(got.f1, want.f1, std::ldexp(1.0, -43)) << what;
    EXPECT_NEAR(got.tgd[0], want.tgd[0], std::ldexp(1.0, -31)) << what;
}

TEST(RtcmEncodeEphemeris, MessagesDecodeToTheStoredEphemeris) {
    struct Case {
        int type;
        int sat;
        int svh;
        double fit;
        int body_bits;
    };
    const Case cases[] = {
        {1019, sat_index_from_prn(SYS_GPS, 14), 0, 4.0, 488},
        {1019, sat_index_from_prn(SYS_GPS, 32), 0x3F, 0.0, 488},
        {1044, sat_index_from_prn(SYS_QZS, 193), 1, 2.0, 485},
        {1044, sat_index_from_prn(SYS_QZS, 202), 0, 0.0, 485},
        {1045, sat_index_from_prn(SYS_GAL, 36), 0x38, 0.0, 496},
        {1046, sat_index_from_prn(SYS_GAL, 1), 0x1C7, 0.0, 502},
    };
    for (const Case& c : cases) {
        Block b;
        broadcast_eph_t e = sample_ephemeris(c.sat, 2448);
        e.svh = c.svh;
        e.fit = c.fit;
        // 1045 is the Galileo F/NAV message and 1046 the I/NAV one, so the stored set gets a
        // different code for each.
        if (c.type >= 1045) e.code = c.type == 1045 ? 1 : 0;
        b->nav.eph[c.sat - 1] = e;
        // The encoder sends the set of the satellite named here, from slot number satellite - 1.
        b->eph_sat = c.sat;
        const Bytes f = b.gen(c.type);
        // The body is padded to whole bytes: 488 and 485 bits both take 61 bytes, 496 take 62 and
        // 502 take 63.
        ASSERT_EQ(f.size(), 6u + (c.body_bits + 7) / 8) << c.type;
        EXPECT_EQ(b->count3[c.type - 1000], 1u);
        Decoder d;
        EXPECT_EQ(d.feed(f), std::vector<int>{2}) << c.type;
        const broadcast_eph_t& got = d->nav.eph[c.sat - 1];
        const std::string what = std::to_string(c.type) + " sat " + std::to_string(c.sat);
        expect_orbit_near(got, e, what.c_str());
        EXPECT_EQ(got.svh, c.svh) << what;
        EXPECT_EQ(got.fit, c.fit) << what;
        if (c.type == 1046) {
            EXPECT_NEAR(got.tgd[1], e.tgd[1], std::ldexp(1.0, -32)) << what;
        }
        if (c.type < 1045) {
            EXPECT_EQ(got.iodc, e.iodc) << what;
            EXPECT_EQ(got.sva, e.sva) << what;
            EXPECT_EQ(got.code, e.code) << what;
        }
    }

    // Field positions: QZSS PRN 193 is id 1; GPS week 2300 is Galileo week 1276.
    Block b;
    const int j = sat_index_from_prn(SYS_QZS, 193);
    b->nav.eph[j - 1] = sample_ephemeris(j, 2300);
    b->eph_sat = j;
    // The id is the PRN less 192, in 4 bits right after the message type.
    EXPECT_EQ(field(b.gen(1044), 36, 4), 1u);
    const int g = sat_index_from_prn(SYS_GAL, 12);
    b->nav.eph[g - 1] = sample_ephemeris(g, 2300);
    b->eph_sat = g;
    // Galileo weeks begin 1024 weeks after GPS weeks, so 2300 - 1024 = 1276. The field follows the
    // 12-bit type and a 6-bit satellite id, at bit 24 + 18 = 42.
    EXPECT_EQ(field(b.gen(1045), 42, 12), 1276u);
    const auto& gal = core_as<rtcm::GalileoEphemeris>(b.gen(1046));
    EXPECT_EQ(gal.SatID, 12);
    EXPECT_EQ(gal.Week, 1276);
    EXPECT_EQ(gal.IODNav, 77);
    const int p = sat_index_from_prn(SYS_GPS, 9);
    b->nav.eph[p - 1] = sample_ephemeris(p, 2300);
    b->eph_sat = p;
    const auto& gps = core_as<rtcm::GPSEphemeris>(b.gen(1019));
    EXPECT_EQ(gps.SatID, 9);
    // GPS sends the week in 10 bits, so 2300 arrives as 252. The core leaves it like that, whereas
    // the engine's decoder restores the full week, as the checks above show.
    EXPECT_EQ(gps.Week, 2300 % 1024);
    EXPECT_EQ(gps.IODC, 333);
    EXPECT_NEAR(gps.SqrtA, 5153.6, std::ldexp(1.0, -19));
    EXPECT_NEAR(gps.Af0, 1.2e-4, std::ldexp(1.0, -31));
}

TEST(RtcmEncodeEphemeris, TheReplacedSetStaysForCorrectionsThatStillCiteIt) {
    // A receiver sends each satellite's next set as soon as it has it, while the corrections keep
    // citing the set before for up to a minute: both are found by their IOD, the older one only
    // until a third set replaces it.
    struct Case {
        int type, sat;
    };
    const Case cases[] = {{1019, sat_index_from_prn(SYS_GPS, 7)},
                          {1044, sat_index_from_prn(SYS_QZS, 195)},
                          {1046, sat_index_from_prn(SYS_GAL, 26)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Block b;
        Decoder d;
        const int iods[] = {85, 86, 87};
        for (int k = 0; k < 3; ++k) {
            broadcast_eph_t e = sample_ephemeris(c.sat, 2175);
            e.iode = e.iodc = iods[k];
            e.toes += 600.0 * k;
            e.toe = gps_week_to_time(2175, e.toes);
            if (c.type == 1046) e.code = 0;
            b->nav.eph[c.sat - 1] = e;
            b->eph_sat = c.sat;
            ASSERT_EQ(d.feed(b.gen(c.type)), std::vector<int>{2});
            // A repeated set must not be reported, and it must not push the older set out either:
            // the lookups below still expect that one to be there.
            ASSERT_EQ(d.feed(b.gen(c.type)), std::vector<int>{});  // the same set again: nothing new
            const gnss_time_t t = gps_week_to_time(2175, e.toes);
            for (int j = 0; j <= k; ++j) {
                const broadcast_eph_t* got = seleph(t, c.sat, iods[j], &d->nav);
                // After set k, sets k and k - 1 are found. With k = 2 that leaves issues 86 and
                // 87, while 85 must give null and not a neighbouring set.
                const bool kept = j >= k - 1;
                ASSERT_EQ(got != nullptr, kept) << "set " << j << " after " << k;
                if (kept) {
                    EXPECT_EQ(got->iode, iods[j]);
                }
            }
            EXPECT_EQ(d->nav.eph[c.sat - 1].iode, iods[k]);  // the newest stays where encoders look
        }
    }
}

TEST(RtcmEncodeEphemeris, WrongSystemOrEmptySlotIsRefused) {
    Block b;
    const int gps = sat_index_from_prn(SYS_GPS, 5), gal = sat_index_from_prn(SYS_GAL, 5);
    // The GPS slot is filled, so the refusals of 1044, 1045 and 1046 for it come from the wrong
    // system and not from an empty slot.
    b->nav.eph[gps - 1] = sample_ephemeris(gps, 2448);
    struct Case {
        int type;
        int sat;
    };
    const Case cases[] = {{1044, gps}, {1045, gps}, {1046, gps}, {1019, gal}, {1019, 0},
                          {1019, 82},  {1020, gps}, {1042, gps}, {63, gps}};
    for (const Case& c : cases) {
        b->eph_sat = c.sat;
        EXPECT_TRUE(b.gen(c.type).empty()) << c.type << " " << c.sat;
        EXPECT_EQ(b->frame_bytes, 0);
    }
    b->eph_sat = gal;  // a Galileo satellite whose slot holds nothing
    EXPECT_TRUE(b.gen(1046).empty());
    b->eph_sat = gps;
    EXPECT_FALSE(b.gen(1019).empty());
    uint32_t counted = 0;
    for (uint32_t n : b->count3) counted += n;
    // The single count belongs to the one accepted 1019; the refusals before it left the counters
    // alone.
    EXPECT_EQ(counted, 1u);
}

// ---- SSR ---------------------------------------------------------------------------------------

void set_ssr(ssr_sat_t& s, int k) {
    // Marks the satellite as having new corrections; the encoder leaves out satellites without
    // this mark.
    s.update = 1;
    // An SSR header has one update interval and one IOD for the whole message, so the kinds get
    // the same values and the combined orbit and clock message has no conflict between its two
    // parts.
    for (int kind = 0; kind < SSR_KINDS; ++kind) {
        s.iod[kind] = 9;
        s.udi[kind] = 5.0;
    }
    s.refd = 1;
    s.iode = 100 + k;
    // The values are multiples of the field units, 0.1 mm for the radial part and 0.4 mm for the
    // other two, and k keeps satellites apart, so a mix-up between them would show.
    s.deph[0] = 0.1234 * k;
    s.deph[1] = -0.5 + 0.0008 * k;
    s.deph[2] = 0.0404;
    s.ddeph[0] = 0.000123;
    s.ddeph[1] = -0.000404;
    s.ddeph[2] = 0.000008;
    s.dclk[0] = -1.2345;
    s.dclk[1] = 0.000321;
    s.dclk[2] = 0.00000004;
    s.hrclk = 0.0777;
    s.ura = 0x2A;
    // Biases are indexed by code number minus 1, since code 0 means no signal.
    s.cbias[code("1C") - 1] = 0.25f;
}

TEST(RtcmEncodeSsr, SubtypesDecodeToTheInput) {
    struct Case {
        int sys;
        int first_type;
        std::vector<int> prns;
    };
    const Case cases[] = {{SYS_GPS, 1057, {1, 7, 32}}, {SYS_GAL, 1240, {2, 36}}, {SYS_QZS, 1246, {193, 199}}};
    for (const Case& c : cases) {
        Block b;
        int k = 0;
        for (int prn : c.prns) set_ssr(b->ssr[sat_index_from_prn(c.sys, prn) - 1], ++k);
        for (int subtype = 1; subtype <= 6; ++subtype) {
            // The six subtypes have consecutive numbers: orbit, clock, code bias, orbit and clock
            // combined, URA and high-rate clock. The GPS URA message, subtype 5, is 1057 + 4 =
            // 1061.
            const int type = c.first_type + subtype - 1;
            Decoder d;
            EXPECT_EQ(d.feed(b.gen(type)), std::vector<int>{10}) << type;
            EXPECT_EQ(b->count3[type - 1000], 1u) << type;
            k = 0;
            for (int prn : c.prns) {
                ++k;
                const ssr_sat_t& in = b->ssr[sat_index_from_prn(c.sys, prn) - 1];
                const ssr_sat_t& out = d->ssr[sat_index_from_prn(c.sys, prn) - 1];
                EXPECT_EQ(out.update, 1) << type << " " << prn;
                if (subtype == 1 || subtype == 4) {
                    EXPECT_EQ(out.iode, in.iode);
                    EXPECT_EQ(out.refd, 1);
                    EXPECT_EQ(out.iod[SSR_ORBIT], 9);
                    EXPECT_EQ(out.udi[SSR_ORBIT], 5.0);
                    // The tolerances are half a field unit: 0.1 mm radial, 0.4 mm along and across
                    // track, with rates in units a hundred times finer.
                    EXPECT_NEAR(out.deph[0], in.deph[0], 0.00005);
                    EXPECT_NEAR(out.deph[1], in.deph[1], 0.0002);
                    EXPECT_NEAR(out.deph[2], in.deph[2], 0.0002);
                    EXPECT_NEAR(out.ddeph[0], in.ddeph[0], 0.0000005);
                    EXPECT_NEAR(out.ddeph[1], in.ddeph[1], 0.000002);
                    EXPECT_NEAR(out.ddeph[2], in.ddeph[2], 0.000002);
                    // SSR epochs are whole seconds, so 129618.25 s goes out as 129618 and the
                    // decoded time is a quarter second earlier.
                    EXPECT_EQ(time_diff_seconds(out.t0[SSR_ORBIT], b->time), -0.25) << "whole seconds";
                }
                if (subtype == 2 || subtype == 4) {
                    EXPECT_NEAR(out.dclk[0], in.dclk[0], 0.00005);
                    EXPECT_NEAR(out.dclk[1], in.dclk[1], 0.0000005);
                    EXPECT_NEAR(out.dclk[2], in.dclk[2], 0.00000001);
                }
                if (subtype == 3) {
                    EXPECT_NEAR(out.cbias[code("1C") - 1], 0.25, 0.005);
                }
                if (subtype == 5) {
                    EXPECT_EQ(out.ura, 0x2A);
                }
                if (subtype == 6) {
                    EXPECT_NEAR(out.hrclk, 0.0777, 0.00005);
                }
            }
        }
    }
}

TEST(RtcmEncodeSsr, HeadersAndCodeBiases) {
    Block b;
    // 1057 without updated satellites: the 68-bit header, count, IOD and interval 0.
    Bytes f = b.gen(1057, 1);
    EXPECT_EQ(f.size(), 6u + (68 + 7) / 8);
    int week = 0;
    // The SSR epoch is the second of the GPS week in 20 bits, rounded to the nearest: 129618.25
    // gives 129618.
    EXPECT_EQ(field(f, 36, 20), static_cast<uint32_t>(std::floor(time_to_gps_week(b->time, &week) + 0.5)));
    EXPECT_EQ(field(f, 56, 4), 0u);
    EXPECT_EQ(field(f, 60, 1), 1u);
    EXPECT_EQ(field(f, 86, 6), 0u);

    // 1059 with biases of 1C and 2W only: count 2, ids 0 and 11.
    ssr_sat_t& s = b->ssr[sat_index_from_prn(SYS_GPS, 21) - 1];
    s.update = 1;
    s.udi[SSR_CBIAS] = 30.0;
    s.iod[SSR_CBIAS] = 3;
    s.cbias[code("1C") - 1] = 1.5f;
    s.cbias[code("2W") - 1] = -0.73f;
    f = b.gen(1059);
    // header: 12 + 20 + 4 + 1 + 4 + 16 + 4 + 6 = 67 bits from bit 24
    EXPECT_EQ(field(f, 56, 4), 5u);  // 30 s
    EXPECT_EQ(field(f, 61, 4), 3u);
    EXPECT_EQ(field(f, 85, 6), 1u);
    EXPECT_EQ(field(f, 91, 6), 21u);
    // After the 6-bit satellite id comes a 5-bit count, then 19 bits for each bias: a 5-bit signal
    // id and a 14-bit value in units of 0.01 m. The second bias therefore starts at 102 + 19 =
    // 121, and 1.5 m and -0.73 m read as 150 and -73.
    EXPECT_EQ(field(f, 97, 5), 2u);
    EXPECT_EQ(field(f, 102, 5), 0u);
    EXPECT_EQ(bits_get_signed(f.data(), 107, 14), 150);
    EXPECT_EQ(field(f, 121, 5), 11u);
    EXPECT_EQ(bits_get_signed(f.data(), 126, 14), -73);

    // QZSS: a 4-bit count and 4-bit satellite ids.
    b->ssr[sat_index_from_prn(SYS_QZS, 195) - 1].update = 1;
    b->ssr[sat_index_from_prn(SYS_QZS, 195) - 1].ura = 5;
    f = b.gen(1250);  // QZSS URA
    EXPECT_EQ(field(f, 24, 12), 1250u);
    // The QZSS count starts at bit 85 like the GPS one but has 4 bits. The satellite id follows at
    // 89 (195 - 192 = 3) and the URA at 93, which ends the message at bit 99. The GPS satellite
    // marked above is not counted.
    EXPECT_EQ(field(f, 85, 4), 1u);
    EXPECT_EQ(field(f, 89, 4), 3u);
    EXPECT_EQ(field(f, 93, 6), 5u);
    EXPECT_EQ(f.size(), 6u + (99 - 24 + 7) / 8);

    // Systems without satellites here still give a header; the update-interval codes.
    for (int type : {1063, 1068, 1252, 1257, 1258, 1263}) EXPECT_FALSE(b.gen(type).empty()) << type;
    // An interval between two table steps takes the longer one: 1.5 s gives code 1, which is 2 s,
    // and 7201 s gives code 15, which is 10800 s.
    const std::pair<double, int> udi[] = {{0, 0},     {1, 0},     {1.5, 1},   {5, 2},     {10, 3},
                                          {15, 4},    {30, 5},    {60, 6},    {120, 7},   {240, 8},
                                          {300, 9},   {600, 10},  {900, 11},  {1800, 12}, {3600, 13},
                                          {7200, 14}, {7201, 15}, {10800, 15}};
    for (auto [u, code_value] : udi) {
        // The header is written directly here, without gen(). Setting the byte count to 0 makes
        // each frame start at the beginning of the buffer, and as the frame is not closed, just
        // its first 16 bytes are looked at.
        b->frame_bytes = 0;
        rtcm3_frame_open(b.rtcm);
        encode_ssr_head(2, b.rtcm, SYS_GPS, 0, 0, 0, u, 0);
        EXPECT_EQ(field(Bytes(b->frame_buf, b->frame_buf + 16), 56, 4), static_cast<uint32_t>(code_value))
            << u;
    }
    // A system without SSR messages gives 0, which stands for failure.
    EXPECT_EQ(encode_ssr_head(1, b.rtcm, SYS_IRN, 0, 0, 0, 1, 0), 0);
}

// ---- refusals ---------------------------------------------------------------------------------

TEST(RtcmEncodeBadInput, RefusalsWriteNoFrameAndCountNothing) {
    Block b;
    TraceCapture trace(2);
    for (int type : {0, 999, 1013, 1029, 1070, 1078, 1131, 1230, 1264, 4095}) {
        EXPECT_TRUE(b.gen(type).empty()) << type;
        EXPECT_EQ(b->frame_bytes, 0) << type;
    }
    // Galileo code biases of every signal for 36 satellites: a body of about 1.7 kB.
    for (int prn = 1; prn <= 36; ++prn) {
        ssr_sat_t& s = b->ssr[sat_index_from_prn(SYS_GAL, prn) - 1];
        s.update = 1;
        // The other code-bias test left its remaining biases at zero and they were not sent; here
        // they are all nonzero, so the message takes each signal Galileo has an id for.
        for (float& bias : s.cbias) bias = 1.0f;
    }
    // The frame header has 10 bits for the length, so a body may have at most 1023 bytes. SSR
    // messages are not split like MSM, and a body that is too long is refused as a whole.
    EXPECT_TRUE(b.gen(1242).empty());
    EXPECT_EQ(b->frame_bytes, 0);
    uint32_t counted = 0;
    for (uint32_t n : b->count3) counted += n;
    EXPECT_EQ(counted, 0u);
    EXPECT_NE(trace.text().find("generate rtcm 3 message length error"), std::string::npos);
}

}  // namespace
}  // namespace korvane::clas
