// The engine's u-blox reader on arbitrary traffic, one byte per call, with the receiver options
// that change decoding switched on for half the inputs. Whatever the bytes, results stay within
// the documented set, the frame in progress stays within its buffer and the epoch within its
// array. Reads past a frame's end are left to the sanitizers of the fuzzing build.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "clas/base/engine_state.h"
#include "clas/codecs/raw.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane::clas;

namespace {
int64_t fixed_clock_ms() { return 1797249600000LL; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    engine_state_reset();
    engine_state().time.clock_ms = fixed_clock_ms;
    auto raw = std::make_unique<raw_ctl_t>();
    FUZZ_CHECK(init_raw(raw.get()) == 1);
    raw->want_type_text = 1;
    if (size > 0 && (data[0] & 1))
        std::snprintf(raw->options, sizeof raw->options, "-TADJ=0.1 -EPHALL -INVCP");
    for (size_t i = 0; i < size; ++i) {
        const int r = input_ubx(raw.get(), data[i]);
        FUZZ_CHECK(r == -1 || r == 0 || r == 1 || r == 2 || r == 3 || r == 9);
        FUZZ_CHECK(raw->byte_count >= 0 && raw->byte_count < RAW_FRAME_BUF);
        FUZZ_CHECK(raw->epoch_obs.n >= 0 && raw->epoch_obs.n <= raw->epoch_obs.nmax);
        if (r == 2) FUZZ_CHECK(raw->eph_sat >= 1 && raw->eph_sat <= SAT_COUNT);
    }
    free_raw(raw.get());
    return 0;
}
