// The offline compact SSR decoder on arbitrary bit buffers, consumed the way the L6 test mode
// consumes a subframe's bits: decode the message at the start, shift its bits out, go on while
// messages are consumed. The first byte chooses the RTCM 3 framing and cuts the received bits;
// the rest is the buffer. No field may be read outside the bits received, a message that does
// not fit must be refused, and only the documented results may come back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "clas/base/engine_state.h"
#include "clas/codecs/bits.h"
#include "clas/codecs/rtcm.h"
#include "clas/cssr/cssr_offline.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane::clas;

namespace {

int64_t fixed_clock_ms() { return 1797249600000LL; }

// Moves the bits from pos on to the start of the buffer.
void shift_out(rtcm_ctl_t* rtcm, int pos) {
    uint8_t out[RTCM_FRAME_BUF] = {};
    const int n = rtcm->cssr_bits - pos;
    for (int i = 0; i < n; i += 8) {
        const int len = n - i < 8 ? n - i : 8;
        bits_put_unsigned(out, i, len, bits_get_unsigned(rtcm->frame_buf, pos + i, len));
    }
    std::memcpy(rtcm->frame_buf, out, sizeof out);
    rtcm->cssr_bits = n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    engine_state_reset();
    engine_state().time.clock_ms = fixed_clock_ms;
    reset_cssr_channel(0);
    auto* rtcm = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
    FUZZ_CHECK(rtcm != nullptr && init_rtcm(rtcm) == 1);
    for (int k = 0; k < CSSR_SUBTYPES; ++k) rtcm->week[k] = 2400;
    const int framed = data[0] & 1;
    const size_t body = size - 1 < RTCM_FRAME_BUF ? size - 1 : RTCM_FRAME_BUF;
    std::memcpy(rtcm->frame_buf, data + 1, body);
    rtcm->cssr_bits = static_cast<int>(body * 8) - (data[0] >> 1);
    if (rtcm->cssr_bits < 0) rtcm->cssr_bits = 0;
    const int start = framed ? CSSR_RTCM_HEADER_BITS : 0;
    for (int guard = 0; guard < 2000 && rtcm->cssr_bits > 15; ++guard) {
        const int r = decode_cssr(rtcm, framed);
        FUZZ_CHECK(r == -1 || r == 0 || r == 10);
        if (r < 0) {
            FUZZ_CHECK(rtcm->bit_pos == start);
            break;
        }
        FUZZ_CHECK(rtcm->bit_pos >= start && rtcm->bit_pos <= rtcm->cssr_bits);
        if (rtcm->bit_pos == start) break;
        shift_out(rtcm, rtcm->bit_pos - start);
    }
    FUZZ_CHECK(engine_state().cssr.stray_reads == 0);
    free_rtcm(rtcm);
    std::free(rtcm);
    return 0;
}
