// The command-file reader on arbitrary file contents. The reader only takes a path, so the
// input is placed in an anonymous memory file and read back through /proc/self/fd.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/cmdfile/cmdfile.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("cmdfile-fuzz", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    for (std::size_t off = 0; off < size;) {
        const ssize_t n = ::write(fd, data + off, size - off);
        FUZZ_CHECK(n > 0);
        off += static_cast<std::size_t>(n);
    }
    auto frames = cmdfile::Load("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);
    if (frames) {
        // Two hexadecimal digits per byte: no frame can hold more bytes than half the file.
        std::size_t total = 0;
        for (const auto& f : *frames) {
            FUZZ_CHECK(!f.empty());
            total += f.size();
        }
        FUZZ_CHECK(!frames->empty() && total <= size / 2);
    }
    return 0;
}
