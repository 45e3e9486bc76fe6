// One executable, three modes chosen by the command line.
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

int notBuiltYet(const char* mode) {
    std::fprintf(stderr, "korvane: %s is not available in this build\n", mode);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Every send uses MSG_NOSIGNAL, but a closed pipe to a child must not kill us either.
    std::signal(SIGPIPE, SIG_IGN);

    if (argc > 1 && std::strcmp(argv[1], "--core-worker") == 0) {
        return notBuiltYet("the core worker");
    }
    if (argc > 1 && std::strcmp(argv[1], "--prtk-settings") == 0) {
        return notBuiltYet("the engine settings window");
    }
    return notBuiltYet("the desktop window");
}
