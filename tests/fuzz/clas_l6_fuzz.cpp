// The engine's L6 frame synchroniser and compact SSR message stream on arbitrary bytes, fed as
// the engine host feeds a raw L6 stream: the decoder drained before every byte. The same bytes
// go to both correction channels, interleaved byte by byte; the channels must end in the same
// state (nothing of one leaks into the other, decoded corrections included), every state must
// stay within its buffer, and only the documented results may come back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "clas/base/engine_state.h"
#include "clas/codecs/rtcm.h"
#include "clas/cssr/cssr.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane::clas;

namespace {

int64_t fixed_clock_ms() { return 1797249600000LL; }  // results must not depend on the wall clock

void check_state(const rtcm_ctl_t* rtcm, uint8_t frame, int ch) {
    const CssrChannel& c = cssr_channel_state(ch);
    FUZZ_CHECK(rtcm->frame_bytes >= 0 && rtcm->frame_bytes < L6_FRAME_BYTES);
    FUZZ_CHECK(rtcm->cssr_bits >= 0 && rtcm->cssr_bits <= CSSR_SUBFRAME_BITS &&
               rtcm->cssr_bits % L6_DATA_BITS == 0);
    FUZZ_CHECK(rtcm->bit_pos >= -1 && rtcm->bit_pos <= rtcm->cssr_bits);
    FUZZ_CHECK(c.sync.part_count >= 0 && c.sync.part_count <= L6_DATA_PARTS);
    if (frame != 0) {
        FUZZ_CHECK(frame == (1u << c.sync.part_count) - 1);
        FUZZ_CHECK(rtcm->cssr_bits == c.sync.part_count * L6_DATA_BITS);
    }
    FUZZ_CHECK(c.nsat >= 0 && c.nsat <= CSSR_MAX_SATS);
}

int drain(rtcm_ctl_t* rtcm, uint8_t* frame, int ch) {
    set_cssr_channel(ch);
    int decoded = 0;
    for (int guard = 0; guard < 1000; ++guard) {
        const int r = cssr_decode_message(rtcm, frame, nullptr);
        FUZZ_CHECK(r == 0 || r == 10);
        if (r < 1) break;
        ++decoded;
    }
    return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    engine_state_reset();
    engine_state().time.clock_ms = fixed_clock_ms;
    reset_cssr_channel(0);
    reset_cssr_channel(1);
    set_cssr_channel(0);
    rtcm_ctl_t* rtcm[2];
    uint8_t frame[2] = {0, 0};
    for (auto*& r : rtcm) {
        r = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
        FUZZ_CHECK(r != nullptr && init_rtcm(r) == 1);
        for (int k = 0; k < CSSR_SUBTYPES; ++k) r->week[k] = 2400;
    }
    int decoded[2] = {0, 0};
    for (size_t i = 0; i < size; ++i) {
        for (int ch = 0; ch < 2; ++ch) {
            decoded[ch] += drain(rtcm[ch], &frame[ch], ch);
            set_cssr_channel(ch);
            FUZZ_CHECK(input_cssr(rtcm[ch], data[i], &frame[ch], nullptr) == 0);
            check_state(rtcm[ch], frame[ch], ch);
        }
    }
    for (int ch = 0; ch < 2; ++ch) decoded[ch] += drain(rtcm[ch], &frame[ch], ch);
    FUZZ_CHECK(decoded[0] == decoded[1]);
    FUZZ_CHECK(frame[0] == frame[1]);
    FUZZ_CHECK(rtcm[0]->bit_pos == rtcm[1]->bit_pos && rtcm[0]->cssr_bits == rtcm[1]->cssr_bits);
    FUZZ_CHECK(std::memcmp(rtcm[0]->frame_buf, rtcm[1]->frame_buf, sizeof rtcm[0]->frame_buf) == 0);
    const cssr_decoder_t &d0 = cssr_channel_state(0).decoder, &d1 = cssr_channel_state(1).decoder;
    FUZZ_CHECK(d0.iod == d1.iod && d0.mask_prn == d1.mask_prn && d0.mask_facility == d1.mask_facility);
    FUZZ_CHECK(std::memcmp(d0.sat_mask, d1.sat_mask, sizeof d0.sat_mask) == 0);
    FUZZ_CHECK(std::memcmp(d0.sig_mask, d1.sig_mask, sizeof d0.sig_mask) == 0);
    FUZZ_CHECK(std::memcmp(d0.cell_flag, d1.cell_flag, sizeof d0.cell_flag) == 0);
    FUZZ_CHECK(std::memcmp(d0.cell_mask, d1.cell_mask, sizeof d0.cell_mask) == 0);
    FUZZ_CHECK(rtcm[0]->hour_base == rtcm[1]->hour_base && rtcm[0]->week[0] == rtcm[1]->week[0]);
    FUZZ_CHECK(engine_state().cssr.stray_reads == 0);
    // The corrections decoded into each channel's SSR records and bank agree as well.
    FUZZ_CHECK(std::memcmp(rtcm[0]->nav.ssr, rtcm[1]->nav.ssr, sizeof rtcm[0]->nav.ssr) == 0);
    const cssr_bank_t &b0 = cssr_channel_state(0).bank, &b1 = cssr_channel_state(1).bank;
    FUZZ_CHECK(b0.facility == b1.facility && b0.combined_networks == b1.combined_networks);
    FUZZ_CHECK(b0.next_orbit == b1.next_orbit && b0.next_clock == b1.next_clock &&
               b0.next_bias == b1.next_bias);
    FUZZ_CHECK(std::memcmp(b0.orbit, b1.orbit, sizeof b0.orbit) == 0);
    FUZZ_CHECK(std::memcmp(b0.clock, b1.clock, sizeof b0.clock) == 0);
    for (rtcm_ctl_t* r : rtcm) {
        free_rtcm(r);
        std::free(r);
    }
    return 0;
}
