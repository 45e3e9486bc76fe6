// The u-blox stream parser on arbitrary receiver traffic, with NAV-PVT (01 07) decoded as
// the product does. Its frames must be exactly those of the plain whole-input scan.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/ubx/nav_pvt.h"
#include "internal/ubx/parser.h"
#include "tests/fuzz/fletcher_reference.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    std::vector<fuzz::RefFrame> got;
    auto handler =
        std::make_shared<ubx::HandlerFunc>([&](std::uint8_t msgClass, std::uint8_t msgId, ubx::Bytes p) {
            if (msgClass == 0x01 && msgId == 0x07) {
                if (auto pvt = ubx::DecodeNavPVT(p)) {
                    (void)pvt->QualityName();
                    (void)pvt->UTCTime();
                }
            }
            got.push_back({msgClass, msgId, std::move(p)});
        });
    ubx::Parser parser(handler);
    for (std::uint8_t b : input) parser.Feed(b);
    FUZZ_CHECK(got == fuzz::referenceFletcherFrames(input, ubx::kSync1, ubx::kSync2));
    return 0;
}
