// The firmware updater's check of one reply frame. A frame it accepts must be exactly
// what the input holds: its length within the input, its payload copied from there, and
// its checksum the one computed over it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/fwupdate/zod_parser.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    auto msg = fwupdate::ParseZODMessage(input);
    if (!msg) return 0;
    FUZZ_CHECK(input.size() >= std::size_t{msg->Length} + 8);
    FUZZ_CHECK(msg->Payload.size() == msg->Length);
    FUZZ_CHECK(std::equal(msg->Payload.begin(), msg->Payload.end(), input.begin() + 6));
    FUZZ_CHECK(msg->Checksum == fwupdate::zodChecksum(input.subspan(2, 4 + std::size_t{msg->Length})));
    return 0;
}
