// The engine's LEX decoder on arbitrary messages: the first byte picks the message type (10, 11,
// 12 or another), the rest fills the data part, and a longer input carries further messages that
// go through the same navigation data and SSR stock. Whatever the bits, the decoder returns its
// documented result, stores LEX ephemerides only of GPS and QZSS satellites and keeps the frame
// time untouched for the types it does not decode. Reads past the data part are left to the
// sanitizers of the fuzzing build.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "clas/base/engine_state.h"
#include "clas/base/numbering.h"
#include "clas/codecs/lex.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane::clas;

namespace {
int64_t fixed_clock_ms() { return 1797249600000LL; }
constexpr int kTypes[4] = {10, 11, 12, 20};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    engine_state_reset();
    engine_state().time.clock_ms = fixed_clock_ms;
    auto* nav = static_cast<nav_data_t*>(std::calloc(1, sizeof(nav_data_t)));
    FUZZ_CHECK(nav != nullptr);
    for (size_t at = 0; at < size; at += 1 + LEX_DATA_BYTES) {
        lex_message_t msg{};
        msg.type = data[at] < 0xF0 ? kTypes[data[at] % 4] : data[at];
        const size_t n = size - at - 1 < LEX_DATA_BYTES ? size - at - 1 : LEX_DATA_BYTES;
        std::memcpy(msg.data, data + at + 1, n);
        gnss_time_t tof{};
        tof.time = 7;
        const int r = lexupdatecorr(&msg, nav, &tof);
        const bool decoded = msg.type == 10 || msg.type == 11 || msg.type == 12;
        FUZZ_CHECK(r == (decoded ? 1 : 0));
        if (!decoded) FUZZ_CHECK(tof.time == 7);
        for (int sat = 1; sat <= SAT_COUNT; ++sat) {
            const lex_eph_t& e = nav->lexeph[sat - 1];
            if (e.sat == 0) continue;
            FUZZ_CHECK(e.sat == sat);
            const int sys = sat_system_of(sat, nullptr);
            FUZZ_CHECK(sys == SYS_GPS || sys == SYS_QZS);
        }
    }
    std::free(nav);
    engine_state_reset();
    return 0;
}
