// korvane-rtcm-probe: the core's own RTCM 3 framer and decoder over a byte stream on stdin, one JSON
// line per frame on stdout, for end-to-end checks of what another program sends:
//   {"type":1074,"station":0,"epoch_ms":302400000,"sync":true,"sats":9}   an MSM
//   {"type":1005,"station":0,"x":-3957500.1234,"y":...,"z":...}          a station position
//   {"type":1019,"station":...}                                          anything else
//   {"type":1074,"error":"..."}                                          a frame that did not decode
// Frames that fail their CRC are skipped by the framer, as the core skips them.
#include <cstdio>
#include <string>
#include <variant>

#include "internal/rtcm/decode.h"
#include "internal/rtcm/parser.h"

using namespace korvane::rtcm;

namespace {

void print(RTCMMessage& msg) {
    std::string line =
        "{\"type\":" + std::to_string(msg.Type) + ",\"station\":" + std::to_string(msg.StationID);
    auto decoded = DecodeRTCMMessage(&msg);
    char buf[160];
    if (!decoded) {
        line += ",\"error\":\"decode failed\"";
    } else if (const auto* m = std::get_if<MSMData>(&*decoded)) {
        std::snprintf(buf, sizeof buf, ",\"epoch_ms\":%u,\"sync\":%s,\"sats\":%lld,\"cells\":%lld",
                      m->Header.Epoch, m->Header.MultipleMessage ? "true" : "false",
                      static_cast<long long>(m->Header.NumSatellites),
                      static_cast<long long>(m->Header.NumCells));
        line += buf;
    } else if (const auto* s = std::get_if<StationCoordinates>(&*decoded)) {
        std::snprintf(buf, sizeof buf, ",\"x\":%.4f,\"y\":%.4f,\"z\":%.4f", s->X, s->Y, s->Z);
        line += buf;
    } else if (const auto* s = std::get_if<StationCoordinatesAlt>(&*decoded)) {
        std::snprintf(buf, sizeof buf, ",\"x\":%.4f,\"y\":%.4f,\"z\":%.4f", s->X, s->Y, s->Z);
        line += buf;
    }
    line += "}\n";
    std::fputs(line.c_str(), stdout);
}

}  // namespace

int main() {
    Parser parser;
    unsigned char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) {
        for (size_t i = 0; i < n; ++i) {
            for (auto r = parser.Feed(buf[i]); r.complete || r.error; r = parser.Next()) {
                if (r.complete) print(*r.message);
            }
        }
    }
    return 0;
}
