// The engine's RTCM 3 reader and decoder on arbitrary traffic, one byte per call. Whatever the
// bytes, the reader must hand the decoder exactly the frames that a plain rescan of the whole
// input finds (at each 0xD3: a complete frame with a good CRC is taken and skipped, anything else
// moves on one byte), keep its buffer within one frame, and return only the documented results.
// Reads past a frame's end are left to the sanitizers of the fuzzing build.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/codecs/checksums.h"
#include "clas/codecs/rtcm.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane::clas;

namespace {

int64_t fixed_clock_ms() { return 1797249600000LL; }  // results must not depend on the wall clock

long rescan_frames(const uint8_t* data, size_t size) {
    long found = 0;
    size_t i = 0;
    while (i < size) {
        if (data[i] != 0xD3 || i + 3 > size) {
            ++i;
            continue;
        }
        const size_t n = (size_t{data[i + 1] & 3u} << 8) | data[i + 2];
        if (i + n + 6 > size) break;
        const uint8_t* c = data + i + 3 + n;
        const uint32_t got = (uint32_t{c[0]} << 16) | (uint32_t{c[1]} << 8) | c[2];
        if (crc24q(data + i, static_cast<int>(n + 3)) == got) {
            ++found;
            i += n + 6;
        } else {
            ++i;
        }
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    engine_state_reset();
    engine_state().time.clock_ms = fixed_clock_ms;
    auto* rtcm = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
    FUZZ_CHECK(rtcm != nullptr && init_rtcm(rtcm) == 1);
    long rejected = 0;
    for (size_t i = 0; i < size; ++i) {
        const int r = input_rtcm3(rtcm, data[i]);
        FUZZ_CHECK(r == -1 || r == 0 || r == 1 || r == 2 || r == 5 || r == 10);
        rejected += r == -1;
        FUZZ_CHECK(rtcm->frame_bytes >= 0 && rtcm->frame_bytes <= 1029);
        FUZZ_CHECK(rtcm->obs.n >= 0 && rtcm->obs.n <= RTCM_OBS_CAPACITY);
    }
    // Frames held back by a rescan come out on the following calls: push them out with zero
    // bytes, which join the reader's input, until the first buffered candidate is incomplete.
    std::vector<uint8_t> seen(data, data + size);
    while (rtcm->frame_bytes >= 3 && rtcm->frame_bytes >= rtcm->len + 3) {
        seen.push_back(0);
        rejected += input_rtcm3(rtcm, 0) == -1;
    }
    long counted = 0;
    for (uint32_t c : rtcm->count3) counted += c;
    FUZZ_CHECK(counted + rejected == rescan_frames(seen.data(), seen.size()));
    free_rtcm(rtcm);
    std::free(rtcm);
    return 0;
}
