// rtcm-decode: frames and decodes an RTCM 3 stream read on stdin, the way the receiver read loop
// does (byte by byte through the framer, every frame decoded into one reused record, storage handed
// back to the framer), and prints each frame's summary line.
//
//   rtcm-decode [-q] < stream
//
// -q prints no summaries and builds none: the frames are only decoded. At the end one line goes to
// stderr:
//
//   frames 1205 errors 0 1005:6 1019:240 1074:60 ...
//
// "frames" counts the frames that passed their CRC check; "errors" the frames that could not be
// decoded (an unsupported message number among them) and headers announcing an empty payload; then
// the frames per message number, in ascending order. Exit status 0, 1 on a read error, 2 on a usage
// error.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal/rtcm/decode.h"
#include "internal/rtcm/parser.h"

namespace {

using namespace korvane::rtcm;

struct Counts {
    long frames = 0;
    long errors = 0;
    // Indexed by message number + 1 (the 12-bit numbers, and -1 for payloads too short to have one).
    std::array<long, 4097> perType{};
};

void handleFrame(RTCMMessage& msg, Decoder& decoder, bool quiet, Counts& n) {
    ++n.frames;
    ++n.perType[static_cast<std::size_t>(msg.Type + 1)];
    if (quiet) {
        if (!decoder.DecodeRecord(msg)) ++n.errors;
        return;
    }
    if (!decoder.Decode(msg)) ++n.errors;
    std::fwrite(msg.Summary.data(), 1, msg.Summary.size(), stdout);
    std::fputc('\n', stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-q") == 0) {
            quiet = true;
        } else {
            std::fprintf(stderr, "usage: rtcm-decode [-q] < stream\n");
            return 2;
        }
    }

    Parser parser;
    Decoder decoder;
    Counts n;
    std::vector<std::uint8_t> buf(64 * 1024);
    int status = 0;
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            std::fprintf(stderr, "rtcm-decode: read stdin: %s\n", std::strerror(errno));
            status = 1;
            break;
        }
        if (got == 0) break;
        std::span<const std::uint8_t> block(buf.data(), static_cast<std::size_t>(got));
        while (!block.empty()) {
            bool ready = false;
            block = block.subspan(parser.Take(block, ready));
            if (!ready) continue;
            for (auto r = parser.Next(); r.complete || r.error; r = parser.Next()) {
                if (!r.complete || !r.message) {
                    ++n.errors;
                    continue;
                }
                handleFrame(*r.message, decoder, quiet, n);
                parser.Recycle(std::move(*r.message));
            }
        }
    }
    std::fflush(stdout);

    std::string tail = "frames " + std::to_string(n.frames) + " errors " + std::to_string(n.errors);
    for (std::size_t i = 0; i < n.perType.size(); ++i) {
        if (n.perType[i] == 0) continue;
        tail += " " + std::to_string(static_cast<long>(i) - 1) + ":" + std::to_string(n.perType[i]);
    }
    std::fprintf(stderr, "%s\n", tail.c_str());
    return status;
}
