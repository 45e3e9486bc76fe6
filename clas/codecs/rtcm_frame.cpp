// The RTCM control block, the RTCM 3 frame reader and writer, and RTCM 2 word assembly.
#include <cstdlib>
#include <cstring>

#include "clas/base/record_storage.h"
#include "clas/base/trace.h"
#include "clas/codecs/bits.h"
#include "clas/codecs/checksums.h"
#include "clas/codecs/rtcm.h"
#include "clas/codecs/rtcm_internal.h"

namespace korvane::clas {
namespace {

constexpr uint8_t kPreamble = 0xD3;
constexpr int kMaxBody = 1023;
constexpr int kMaxFrame = 3 + kMaxBody + 3;
constexpr uint8_t kRtcm2Preamble = 0x66;
constexpr int kFileChunk = 4096;

static_assert(RTCM_FRAME_BUF >= kMaxFrame + 1, "the reader holds one frame plus the byte of a call");

int frame_length_field(const uint8_t* buf) { return static_cast<int>(bits_get_unsigned(buf, 14, 10)); }

// Drops the first n buffered bytes and everything up to the next preamble after them.
void drop_buffered(rtcm_ctl_t* rtcm, int n) {
    uint8_t* buf = rtcm->frame_buf;
    const void* next =
        n < rtcm->frame_bytes ? std::memchr(buf + n, kPreamble, rtcm->frame_bytes - n) : nullptr;
    if (next == nullptr) {
        rtcm->frame_bytes = 0;
        return;
    }
    const int from = static_cast<int>(static_cast<const uint8_t*>(next) - buf);
    rtcm->frame_bytes -= from;
    std::memmove(buf, buf + from, rtcm->frame_bytes);
    if (rtcm->frame_bytes >= 3) rtcm->len = frame_length_field(buf) + 3;
}

// Examines the buffered bytes, which start with a preamble: returns the decoder's result for
// the first complete frame that passes its CRC, or 0 once only an incomplete candidate is left.
int scan_buffered(rtcm_ctl_t* rtcm) {
    while (rtcm->frame_bytes >= 3 && rtcm->frame_bytes >= rtcm->len + 3) {
        const int len = rtcm->len;
        if (crc24q(rtcm->frame_buf, len) == bits_get_unsigned(rtcm->frame_buf, len * 8, 24)) {
            const int result = decode_rtcm3(rtcm);
            drop_buffered(rtcm, len + 3);
            return result;
        }
        trace_log(2, "rtcm3 parity error: len=%d\n", len);
        // The candidate was a stray preamble inside other data: real frames may start in the
        // bytes it swallowed.
        drop_buffered(rtcm, 1);
    }
    return 0;
}

}  // namespace

int init_rtcm(rtcm_ctl_t* rtcm) {
    trace_log(3, "init_rtcm:\n");
    rtcm->staid = rtcm->stah = rtcm->seqno = rtcm->msg_text_on = 0;
    rtcm->time = rtcm->start_time = gnss_time_t{};
    station_info_t& sta = rtcm->station;
    sta.name[0] = sta.marker[0] = sta.antdes[0] = sta.antsno[0] = '\0';
    sta.rectype[0] = sta.recver[0] = sta.recsno[0] = '\0';
    sta.antsetup = sta.itrf = sta.position_kind = sta.delta_type = 0;
    for (int i = 0; i < 3; ++i) sta.pos[i] = sta.del[i] = 0.0;
    sta.hgt = 0.0;
    rtcm->dgps_out = nullptr;
    for (ssr_sat_t& ssr : rtcm->ssr) {
        ssr = ssr_sat_t{};
        ssr.iode = -1;
    }
    rtcm->special_msg[0] = rtcm->msg_text[0] = '\0';
    for (auto& text : rtcm->sig_text) text[0] = '\0';
    rtcm->obs_complete = rtcm->eph_sat = 0;
    std::memset(rtcm->phase_prev, 0, sizeof rtcm->phase_prev);
    std::memset(rtcm->lock_prev, 0, sizeof rtcm->lock_prev);
    std::memset(rtcm->loss_count, 0, sizeof rtcm->loss_count);
    std::memset(rtcm->lock_time, 0, sizeof rtcm->lock_time);
    rtcm->frame_bytes = rtcm->bit_pos = rtcm->len = 0;
    rtcm->rtcm2_word = 0;
    std::memset(rtcm->count2, 0, sizeof rtcm->count2);
    std::memset(rtcm->count3, 0, sizeof rtcm->count3);
    rtcm->rcv_opt[0] = '\0';

    rtcm->obs = obs_set_t{};
    rtcm->nav.n = rtcm->nav.nmax = rtcm->nav.ng = rtcm->nav.ngmax = rtcm->nav.ns = rtcm->nav.nsmax = 0;
    rtcm->nav.eph = nullptr;
    rtcm->nav.geph = nullptr;
    rtcm->nav.seph = nullptr;
    auto* obs = static_cast<obs_record_t*>(std::calloc(RTCM_OBS_CAPACITY, sizeof(obs_record_t)));
    auto* eph = static_cast<broadcast_eph_t*>(std::calloc(RTCM_EPH_SLOTS, sizeof(broadcast_eph_t)));
    if (obs == nullptr || eph == nullptr) {
        std::free(obs);
        std::free(eph);
        free_rtcm(rtcm);
        return 0;
    }
    rtcm->obs.data = obs;
    rtcm->obs.nmax = RTCM_OBS_CAPACITY;
    for (int i = 0; i < RTCM_EPH_SLOTS; ++i) eph[i].iode = -1;
    rtcm->nav.eph = eph;
    rtcm->nav.n = rtcm->nav.nmax = RTCM_EPH_SLOTS;
    // GLONASS and SBAS ephemerides have no satellite index here: their arrays stay empty.
    return 1;
}

void free_rtcm(rtcm_ctl_t* rtcm) {
    trace_log(3, "free_rtcm:\n");
    free_obs_nav(&rtcm->obs, &rtcm->nav);
}

// frame_buf holds the bytes received from the current candidate preamble on (frame_bytes of
// them); after a rescan it may hold more than the candidate's frame. len is the candidate's
// header plus body length once three bytes are in.
int input_rtcm3(rtcm_ctl_t* rtcm, uint8_t data) {
    trace_log(5, "input_rtcm3: data=%02x\n", data);
    if (rtcm->frame_bytes == 0) {
        if (data != kPreamble) return 0;
    } else if (rtcm->frame_bytes >= 3 && rtcm->frame_bytes >= rtcm->len + 3) {
        // A frame found by an earlier rescan is still waiting: it comes out first, and this
        // byte joins the buffer behind it (there is always room: see scan_buffered).
        rtcm->frame_buf[rtcm->frame_bytes++] = data;
        return scan_buffered(rtcm);
    }
    rtcm->frame_buf[rtcm->frame_bytes++] = data;
    if (rtcm->frame_bytes < 3) return 0;
    if (rtcm->frame_bytes == 3) rtcm->len = frame_length_field(rtcm->frame_buf) + 3;
    if (rtcm->frame_bytes < rtcm->len + 3) return 0;
    return scan_buffered(rtcm);
}

namespace {
int input_file(rtcm_ctl_t* rtcm, FILE* fp, int (*input)(rtcm_ctl_t*, uint8_t)) {
    for (int i = 0; i < kFileChunk; ++i) {
        const int c = std::fgetc(fp);
        if (c == EOF) return -2;
        const int result = input(rtcm, static_cast<uint8_t>(c));
        if (result != 0) return result;
    }
    return 0;
}
}  // namespace

int input_rtcm3f(rtcm_ctl_t* rtcm, FILE* fp) {
    trace_log(4, "input_rtcm3f: data=%02x\n", 0);
    return input_file(rtcm, fp, input_rtcm3);
}

// A message may end inside a byte whose remaining bits begin the next message's preamble: the
// byte is always shifted in whole, and the completed message's result is returned after it.
int input_rtcm2(rtcm_ctl_t* rtcm, uint8_t data) {
    trace_log(5, "input_rtcm2: data=%02x\n", data);
    if ((data & 0xC0) != 0x40) return 0;  // not a six-of-eight byte
    int result = 0;
    for (int i = 0; i < 6; ++i) {
        rtcm->rtcm2_word = (rtcm->rtcm2_word << 1) | ((data >> i) & 1u);
        if (rtcm->frame_bytes == 0) {
            // Unsynchronised: a preamble (inverted after a word ending in 1) in a word whose
            // parity holds opens a message.
            uint8_t preamble = static_cast<uint8_t>(rtcm->rtcm2_word >> 22);
            if (rtcm->rtcm2_word & 0x40000000u) preamble ^= 0xFF;
            if (preamble != kRtcm2Preamble) continue;
            if (!decodeword(rtcm->rtcm2_word, rtcm->frame_buf)) continue;
            rtcm->frame_bytes = 3;
            rtcm->bit_pos = 0;
            continue;
        }
        if (++rtcm->bit_pos < 30) continue;
        rtcm->bit_pos = 0;
        if (!decodeword(rtcm->rtcm2_word, rtcm->frame_buf + rtcm->frame_bytes)) {
            trace_log(2, "rtcm2 partity error: i=%d word=%08x\n", i, rtcm->rtcm2_word);
            rtcm->frame_bytes = 0;
            rtcm->rtcm2_word &= 0x3;
            continue;
        }
        rtcm->frame_bytes += 3;
        if (rtcm->frame_bytes == 6) rtcm->len = (rtcm->frame_buf[5] >> 3) * 3 + 6;
        if (rtcm->frame_bytes < rtcm->len) continue;
        rtcm->frame_bytes = 0;
        rtcm->rtcm2_word &= 0x3;
        // At most one message ends per byte: the shortest takes two words.
        result = decode_rtcm2(rtcm);
    }
    return result;
}

int input_rtcm2f(rtcm_ctl_t* rtcm, FILE* fp) {
    trace_log(4, "input_rtcm2f: data=%02x\n", 0);
    return input_file(rtcm, fp, input_rtcm2);
}

void rtcm_detail::rtcm3_frame_open(rtcm_ctl_t* rtcm) {
    const int start = rtcm->frame_bytes;
    bits_put_unsigned(rtcm->frame_buf, start * 8, 8, kPreamble);
    bits_put_unsigned(rtcm->frame_buf, start * 8 + 8, 16, 0);  // reserved bits and length
    rtcm->bit_pos = start * 8 + 24;
}

// The length is checked before the padding is written: an encoder whose body ran past the
// buffer has counted bits it could not write.
int rtcm_detail::rtcm3_frame_close_at(rtcm_ctl_t* rtcm, int start) {
    const int body = (rtcm->bit_pos - start * 8 - 24 + 7) / 8;
    if (start < 0 || body < 0 || body > kMaxBody || start + 3 + body + 3 > RTCM_FRAME_BUF) {
        trace_log(2, "generate rtcm 3 message length error len=%d\n", body);
        rtcm->bit_pos = rtcm->len = rtcm->frame_bytes = 0;
        return 0;
    }
    while (rtcm->bit_pos % 8 != 0) bits_put_unsigned(rtcm->frame_buf, rtcm->bit_pos++, 1, 0);
    uint8_t* frame = rtcm->frame_buf + start;
    rtcm->len = 3 + body;
    bits_put_unsigned(frame, 14, 10, static_cast<uint32_t>(body));
    bits_put_unsigned(frame, rtcm->len * 8, 24, crc24q(frame, rtcm->len));
    rtcm->frame_bytes = start + rtcm->len + 3;
    return 1;
}

int rtcm3_frame_close(rtcm_ctl_t* rtcm) { return rtcm_detail::rtcm3_frame_close_at(rtcm, 0); }

int gen_rtcm3(rtcm_ctl_t* rtcm, int type, int sync) {
    trace_log(4, "gen_rtcm3: type=%d sync=%d\n", type, sync);
    rtcm->len = rtcm->frame_bytes = 0;
    rtcm_detail::rtcm3_frame_open(rtcm);
    if (!encode_rtcm3(rtcm, type, sync)) {
        rtcm->bit_pos = rtcm->frame_bytes = 0;
        return 0;
    }
    // An epoch split into several messages leaves its finished frames before frame_bytes.
    return rtcm_detail::rtcm3_frame_close_at(rtcm, rtcm->frame_bytes);
}

int gen_rtcm2(rtcm_ctl_t* rtcm, int type, int sync) {
    trace_log(4, "gen_rtcm2: type=%d sync=%d\n", type, sync);
    rtcm->frame_bytes = rtcm->len = 0;
    return 0;
}

}  // namespace korvane::clas
