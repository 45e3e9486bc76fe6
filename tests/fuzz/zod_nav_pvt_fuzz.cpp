// The ZOD NAV-PVT decoder on any payload, without the framing in front of it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/zod/nav_pvt.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto pvt = zod::DecodeNavPVT(std::span<const std::uint8_t>(data, size));
    FUZZ_CHECK(pvt.has_value() == (size >= zod::kNavPVTMinSize));
    if (pvt) (void)pvt->FixTypeName();
    return 0;
}
