// A caster's source-table reply on arbitrary bytes. The reply is read twice, in uneven
// pieces chosen by the first byte and all at once, and both reads must give the same
// records or the same error: the result cannot depend on how the network cut the bytes.
// Every record must encode as the JSON of the "ntrip.sourcetable" event.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/stream/sourcetable.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane;

namespace {

base::Result<std::vector<stream::MountPoint>> readReply(std::string_view reply, std::uint8_t pieces) {
    std::size_t pos = 0;
    std::size_t call = 0;
    return stream::parseSourceTableResponse([&](char* buf, std::size_t n) -> base::Result<std::size_t> {
        const std::size_t bit = call++ % 8;
        std::size_t take = (pieces >> bit) & 1 ? 1 + (call * 5 + pieces) % 32 : n;
        take = std::min({take, n, reply.size() - pos});
        std::copy_n(reply.data() + pos, take, buf);
        pos += take;
        return take;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);
    // Each line on its own, as a record parser that never saw the reply around it.
    for (std::size_t start = 0; start <= reply.size();) {
        const std::size_t lf = std::min(reply.find('\n', start), reply.size());
        if (auto m = stream::parseSTRLine(reply.substr(start, lf - start))) {
            FUZZ_CHECK(!m->Mountpoint.empty());
            FUZZ_CHECK(base::marshal(*m).has_value());
        }
        start = lf + 1;
    }
    auto whole = readReply(reply, 0);
    auto cut = readReply(reply, data[0]);
    FUZZ_CHECK(whole.has_value() == cut.has_value());
    if (!whole) {
        FUZZ_CHECK(whole.error().message() == cut.error().message());
        return 0;
    }
    FUZZ_CHECK(*whole == *cut);
    for (const stream::MountPoint& m : *whole) {
        FUZZ_CHECK(!m.Mountpoint.empty());
        FUZZ_CHECK(base::marshal(m).has_value());
    }
    return 0;
}
