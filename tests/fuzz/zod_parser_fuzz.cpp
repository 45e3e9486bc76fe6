// The ZOD stream parser on arbitrary receiver traffic. Every frame it hands over is also
// decoded as the product does (NAV-PVT for 01 C1 and 01 C2), and the frames must be
// exactly those of the plain whole-input scan: none lost, none invented, none reordered.
// The framer's window must also stay within one largest frame plus one pending candidate.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/zod/framer.h"
#include "internal/zod/nav_pvt.h"
#include "internal/zod/parser.h"
#include "internal/zod/zod_protocol.h"
#include "tests/fuzz/fletcher_reference.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    std::vector<fuzz::RefFrame> got;
    auto handler =
        std::make_shared<zod::HandlerFunc>([&](std::uint8_t group, std::uint8_t subId, zod::Bytes p) {
            if (group == 0x01 && (subId == 0xC1 || subId == 0xC2)) {
                auto pvt = zod::DecodeNavPVT(p);
                if (pvt) {
                    FUZZ_CHECK(p.size() >= zod::kNavPVTMinSize);
                    (void)pvt->FixTypeName();
                }
            }
            got.push_back({group, subId, std::move(p)});
        });
    zod::Parser parser(handler);
    for (std::uint8_t b : input) parser.Feed(b);
    FUZZ_CHECK(got == fuzz::referenceFletcherFrames(input, zod::kSync1, zod::kSync2));

    zod::FletcherFramer framer(zod::kSync1, zod::kSync2);
    for (std::uint8_t b : input) {
        framer.feed(b, [](const zod::FrameView&) {});
        FUZZ_CHECK(framer.pending() <= 0xFFFF + zod::kFrameOverhead);
    }
    return 0;
}
