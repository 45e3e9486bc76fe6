// Arbitrary bytes through the solution reader, one byte at a time as a stream would hand
// them, under each line format and with a cyclic and a growing buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "clas/codecs/solution_in.h"
#include "clas/codecs/solution_out.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane::clas;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the options; the rest is the stream.
    sol_options_t opt{};
    opt.solformat = data[0] % 5;
    opt.degform = (data[0] >> 3) & 1;
    opt.timesys = (data[0] >> 4) % 3;
    static const char* const kSeps[] = {",", " ", "\\t", ";"};
    std::strcpy(opt.fieldsep, kSeps[(data[0] >> 6) & 3]);
    for (int cyclic = 0; cyclic <= 1; cyclic++) {
        solution_buffer_t buf;
        initsolbuf(&buf, cyclic, 3);
        for (std::size_t i = 1; i < size; i++) {
            const int r = inputsol(data[i], gnss_time_t{}, gnss_time_t{}, 0.0, 0, &opt, &buf);
            FUZZ_CHECK(r >= -1 && r <= 1);
            FUZZ_CHECK(buf.n >= 0 && buf.n <= (cyclic ? 2 : buf.nmax));
            FUZZ_CHECK(buf.nb >= 0 && buf.nb <= kSolutionLineMax);
        }
        for (int i = 0; i < buf.n; i++) FUZZ_CHECK(getsol(&buf, i) != nullptr);
        FUZZ_CHECK(getsol(&buf, buf.n) == nullptr);
        freesolbuf(&buf);
    }
    return 0;
}
