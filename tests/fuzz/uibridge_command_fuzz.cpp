// Bridge record lines as they arrive from the peer process: decoded as a command and as
// an event. A decoded command must encode again, and the encoded line must decode to a
// command that encodes to the very same line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/uibridge/records.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    (void)uibridge::decodeEvent(line);
    auto cmd = uibridge::decodeCommand(line);
    if (!cmd) return 0;
    auto encoded = uibridge::encodeCommandLine(*cmd);
    FUZZ_CHECK(encoded.has_value() && !encoded->empty() && encoded->back() == '\n');
    FUZZ_CHECK(encoded->find('\n') == encoded->size() - 1);
    auto back = uibridge::decodeCommand(std::string_view(*encoded).substr(0, encoded->size() - 1));
    FUZZ_CHECK(back.has_value());
    auto again = uibridge::encodeCommandLine(*back);
    FUZZ_CHECK(again.has_value() && *again == *encoded);
    return 0;
}
