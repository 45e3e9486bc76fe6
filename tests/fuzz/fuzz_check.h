// What every fuzz target shares: the libFuzzer entry point it defines and a check that
// stops the run with a readable reason. A failed check is a finding like a crash, so it
// aborts in both the libFuzzer build and the plain corpus replay.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace korvane::fuzz {
// Where a failed check is reported: the error output as the run started.
inline int g_check_fd = 2;
}  // namespace korvane::fuzz

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fflush(stderr);                                                                   \
            dprintf(korvane::fuzz::g_check_fd, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, \
                    __LINE__);                                                                     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

#ifdef KORVANE_LIBFUZZER
// The engine reports bad input on its error output, a line or more for many inputs; at fuzzing
// rates that output would cost more than the decoding, and bury the fuzzer's own lines. Unless the
// command line says otherwise, the fuzzer closes the error output (-close_fd_mask=2): its own lines
// and the sanitizers' reports still reach the original, and a failed check writes to a copy of it
// taken here.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    korvane::fuzz::g_check_fd = dup(2);
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp((*argv)[i], "-close_fd_mask=", 15) == 0) return 0;
    }
    static std::vector<char*> args;
    static char quiet[] = "-close_fd_mask=2";
    args.assign(*argv, *argv + *argc);
    args.push_back(quiet);
    args.push_back(nullptr);
    *argv = args.data();
    ++*argc;
    return 0;
}
#endif
