// The engine's receiver-frame parser and per-PRN subframe assemblers on arbitrary correction
// bytes, as the correction pump drives them: every record of PRN 0-255 goes to its assembler, and
// every completed subframe is handed to a correction channel (PRN parity) and decoded. The parser
// must stay within its states and buffer; each record must be the bytes of a well-framed, good
// frame that ends at the byte that returned it; assemblers never hold more than five messages and
// always hand on exactly 1090 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "clas/base/engine_state.h"
#include "clas/codecs/rtcm.h"
#include "clas/cssr/cssr.h"
#include "clas/cssr/l6_record.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane::clas;

namespace {

int64_t fixed_clock_ms() { return 1797249600000LL; }

constexpr size_t kFrameBytes = 2 + 4 + kL6RecordPayload + 2;

// The frame of a record that ended at data[end]: sync, length 264, checksum, message, PRN.
void check_record(const uint8_t* data, size_t end, const l6_record_parser_t& p) {
    FUZZ_CHECK(end + 1 >= kFrameBytes);
    const uint8_t* f = data + end + 1 - kFrameBytes;
    FUZZ_CHECK(f[0] == 0xF1 && f[1] == 0xD9);
    FUZZ_CHECK(f[4] == (kL6RecordPayload & 0xFF) && f[5] == kL6RecordPayload >> 8);
    unsigned a = 0, b = 0;
    for (size_t i = 2; i < kFrameBytes - 2; ++i) {
        a = (a + f[i]) & 0xFF;
        b = (b + a) & 0xFF;
    }
    FUZZ_CHECK(f[kFrameBytes - 2] == a && f[kFrameBytes - 1] == b);
    const uint8_t* payload = f + 6;
    const unsigned field = payload[0] | payload[1] << 8;
    FUZZ_CHECK(p.prn == (field >= 700 ? field - 700 : field));
    FUZZ_CHECK(p.cn0 == payload[10] && p.flags == payload[11]);
    FUZZ_CHECK(std::memcmp(p.message, payload + 12, kL6RecordMessage) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    engine_state_reset();
    engine_state().time.clock_ms = fixed_clock_ms;
    reset_cssr_channel(0);
    reset_cssr_channel(1);
    rtcm_ctl_t* rtcm[2];
    uint8_t mask[2] = {0, 0};
    for (auto*& r : rtcm) {
        r = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
        FUZZ_CHECK(r != nullptr && init_rtcm(r) == 1);
        for (int k = 0; k < CSSR_SUBTYPES; ++k) r->week[k] = 2400;
    }
    auto* parser = static_cast<l6_record_parser_t*>(std::calloc(1, sizeof(l6_record_parser_t)));
    auto* asms = static_cast<l6_prn_assembler_t*>(std::calloc(256, sizeof(l6_prn_assembler_t)));
    FUZZ_CHECK(parser && asms);
    for (int prn = 0; prn < 256; ++prn) asms[prn].channel = prn & 1;

    for (size_t i = 0; i < size; ++i) {
        const int r = l6_record_parse(parser, data[i]);
        FUZZ_CHECK(r >= -1 && r <= 1);
        FUZZ_CHECK(parser->state >= 0 && parser->state <= 8);
        if (parser->state == 6) {
            FUZZ_CHECK(parser->length >= kL6RecordMinPayload && parser->length <= kL6RecordPayload);
            FUZZ_CHECK(parser->index >= 4 && parser->index <= parser->length + 3);
        }
        if (r != 1) continue;
        check_record(data, i, *parser);
        if (parser->prn > 255) continue;
        l6_message_record_t rec;
        l6_current_record(parser, &rec);
        l6_prn_assembler_t& a = asms[rec.prn];
        const int done = l6_prn_asm(&a, &rec);
        FUZZ_CHECK(a.count >= 0 && a.count <= kL6SubframeMessages);
        FUZZ_CHECK(done == (a.count == kL6SubframeMessages ? 1 : 0));
        if (!done) continue;
        const int ch = a.channel;
        FUZZ_CHECK(l6_subframe_handoff(&a, rtcm[ch], &mask[ch], nullptr) ==
                   kL6SubframeMessages * kL6HandoffBytes);
        for (int guard = 0; guard < 1000; ++guard) {
            set_cssr_channel(ch);
            const int d = cssr_decode_message(rtcm[ch], &mask[ch], nullptr);
            FUZZ_CHECK(d == 0 || d == 10);
            if (d < 1) break;
        }
        l6_prn_asm_reset(&a);
        FUZZ_CHECK(a.active == 0 && a.count == 0 && a.channel == ch);
    }
    FUZZ_CHECK(engine_state().cssr.stray_reads == 0);
    std::free(asms);
    std::free(parser);
    for (rtcm_ctl_t* r : rtcm) {
        free_rtcm(r);
        std::free(r);
    }
    return 0;
}
