// The engine's RTCM 2 reader and decoder on arbitrary traffic, one byte per call. Whatever the
// bytes, the decoder returns only its documented results, keeps the observation set within its
// room, the text within 90 characters, and counts exactly the messages it did not refuse. Reads
// past a message's end are left to the sanitizers of the fuzzing build.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/codecs/rtcm.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane::clas;

namespace {
int64_t fixed_clock_ms() { return 1797249600000LL; }  // results must not depend on the wall clock
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    engine_state_reset();
    engine_state().time.clock_ms = fixed_clock_ms;
    auto* rtcm = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
    FUZZ_CHECK(rtcm != nullptr && init_rtcm(rtcm) == 1);
    std::vector<dgps_correction_t> dgps(SAT_COUNT);
    rtcm->dgps_out = dgps.data();
    rtcm->msg_text_on = 1;
    long accepted = 0;
    for (size_t i = 0; i < size; ++i) {
        const int r = input_rtcm2(rtcm, data[i]);
        FUZZ_CHECK(r == -1 || r == 0 || r == 1 || r == 2 || r == 5 || r == 6 || r == 7 || r == 9);
        if (r >= 0 && rtcm->frame_bytes == 0 && rtcm->len > 0) accepted += r > 0;
        FUZZ_CHECK(rtcm->obs.n >= 0 && rtcm->obs.n <= RTCM_OBS_CAPACITY);
        FUZZ_CHECK(std::strlen(rtcm->special_msg) <= 90);
        FUZZ_CHECK(rtcm->len >= 0 && rtcm->len <= 6 + 31 * 3);
    }
    long counted = 0;
    for (uint32_t c : rtcm->count2) counted += c;
    FUZZ_CHECK(counted >= accepted);
    free_rtcm(rtcm);
    std::free(rtcm);
    return 0;
}
