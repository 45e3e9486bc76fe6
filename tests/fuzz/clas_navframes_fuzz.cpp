// The engine's navigation frame decoders on arbitrary bits: each 30-byte piece as an LNAV
// subframe (into one ephemeris, the almanacs and the ionosphere/UTC parameters), and the
// first 113 bytes as a Galileo I/NAV word store. Results stay within the documented set and
// what is written stays within the records.
#include <cstddef>
#include <cstdint>
#include <cstring>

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
    static almanac_t alm[SAT_COUNT];
    std::memset(alm, 0, sizeof alm);
    double ion[8] = {}, utc[4] = {};
    int leaps = 0;
    broadcast_eph_t eph{};
    for (size_t i = 0; i + 30 <= size; i += 30) {
        const int r = decodefrm(data + i, &eph, alm, ion, utc, &leaps);
        FUZZ_CHECK(r >= 0 && r <= 5);
    }
    uint8_t store[RAW_GAL_FLAGS + 1] = {};
    std::memcpy(store, data, size < sizeof store ? size : sizeof store);
    broadcast_eph_t gal{};
    const int r = decode_gal_inav(store, &gal);
    FUZZ_CHECK(r == 0 || r == 1);
    if (r == 1) FUZZ_CHECK(gal.sat >= 1 && gal.sat <= SAT_COUNT);
    return 0;
}
