// Probe commands of the RTCM 3 reader and frame writer.
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "clas/base/engine_state.h"
#include "clas/codecs/rtcm.h"
#include "tests/engine/probe.h"

namespace korvane::probe {
namespace {

using namespace korvane::clas;

// Feeds the bytes to a fresh block: the non-zero results, then "|", then the station id and
// position (m, 4 decimals) of the block.
bool rtcm3_feed(const Args& a, std::string& out) {
    std::vector<unsigned char> bytes;
    if (a.size() != 1 || !arg_hex(a[0], &bytes)) return out = "bad arguments", false;
    auto* rtcm = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
    if (rtcm == nullptr || !init_rtcm(rtcm)) {
        std::free(rtcm);
        return out = "no memory", false;
    }
    for (unsigned char b : bytes) {
        if (const int r = input_rtcm3(rtcm, b)) out += fmt::format("{} ", r);
    }
    out += fmt::format("| {} {:.4f} {:.4f} {:.4f}", rtcm->staid, rtcm->station.pos[0], rtcm->station.pos[1],
                       rtcm->station.pos[2]);
    free_rtcm(rtcm);
    std::free(rtcm);
    return true;
}

// Wraps a body (type first) into a frame: the frame in hex, or "refused".
bool rtcm3_close(const Args& a, std::string& out) {
    std::vector<unsigned char> body;
    if (a.size() != 1 || !arg_hex(a[0], &body) || body.size() > 1100) return out = "bad arguments", false;
    auto* rtcm = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
    if (rtcm == nullptr) return out = "no memory", false;
    rtcm->frame_buf[0] = 0xD3;
    std::memcpy(rtcm->frame_buf + 3, body.data(), body.size());
    rtcm->bit_pos = 24 + static_cast<int>(body.size()) * 8;
    out = rtcm3_frame_close(rtcm) ? to_hex(rtcm->frame_buf, rtcm->frame_bytes) : "refused";
    std::free(rtcm);
    return true;
}

}  // namespace

const std::vector<Command>& rtcm_commands() {
    static const std::vector<Command> commands = {
        {"rtcm3_feed", "HEX: results of feeding the bytes, then | staid x y z", rtcm3_feed},
        {"rtcm3_close", "BODYHEX: the frame built around the body, or refused", rtcm3_close},
    };
    return commands;
}

}  // namespace korvane::probe
