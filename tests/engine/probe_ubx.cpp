// Probe commands of the u-blox command generator. Texts travel as hex so that their blanks
// survive the probe's own splitting.
#include <string>
#include <vector>

#include "clas/streams/stream.h"
#include "tests/engine/probe.h"

namespace korvane::probe {
namespace {

using namespace korvane::clas;

// genubx TEXT_HEX -> the frame in hex, or "0" when gen_ubx builds none.
bool genubx(const Args& a, std::string& out) {
    std::vector<unsigned char> text;
    if (a.size() != 1 || !arg_hex(a[0], &text) || text.size() >= 1024) return out = "bad arguments", false;
    std::string msg(text.begin(), text.end());
    uint8_t frame[138];
    int n = gen_ubx(msg.c_str(), frame);
    out = n > 0 ? to_hex(frame, static_cast<size_t>(n)) : "0";
    return true;
}

}  // namespace

const std::vector<Command>& ubx_commands() {
    static const std::vector<Command> commands = {
        {"genubx", "TEXT_HEX", genubx},
    };
    return commands;
}

}  // namespace korvane::probe
