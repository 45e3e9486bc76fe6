// One executable, three modes chosen by the command line.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "pkg/coreworker/worker.h"

namespace {

int notBuiltYet(const char* mode) {
    std::fprintf(stderr, "korvane: %s is not available in this build\n", mode);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Every send uses MSG_NOSIGNAL, but a closed pipe to a child must not kill us either.
    std::signal(SIGPIPE, SIG_IGN);

    // Exactly one argument selects the core worker; anything else beside it does not.
    if (argc == 2 && std::strcmp(argv[1], "--core-worker") == 0) {
        if (auto st = korvane::coreworker::Run(); !st) {
            std::fprintf(stderr, "core worker error: %s\n", st.error().message().c_str());
            return 1;
        }
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--prtk-settings") == 0) {
        return notBuiltYet("the engine settings window");
    }
    return notBuiltYet("the desktop window");
}
