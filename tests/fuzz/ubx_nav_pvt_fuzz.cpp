// The u-blox NAV-PVT decoder on any payload, including the derived texts and the UTC time
// that a receiver without time (or a damaged payload) can push out of range.
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/ubx/nav_pvt.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto pvt = ubx::DecodeNavPVT(std::span<const std::uint8_t>(data, size));
    FUZZ_CHECK(pvt.has_value() == (size >= ubx::kNavPVTMinSize));
    if (!pvt) return 0;
    (void)pvt->FixTypeName();
    (void)pvt->QualityName();
    (void)pvt->UTCTime();
    return 0;
}
