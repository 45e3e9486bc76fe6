#include "clas/cssr/l6_record.h"

#include <cstring>

#include "clas/base/trace.h"

namespace korvane::clas {

namespace {

constexpr uint8_t kSync1 = 0xF1;
constexpr uint8_t kSync2 = 0xD9;
constexpr int kHeaderBytes = 4;  // class, id, length low, length high

// Payload offsets of an L6 record.
constexpr int kPrnAt = 0;
constexpr int kTimeTagAt = 6;
constexpr int kCn0At = 10;
constexpr int kFlagsAt = 11;
constexpr int kMessageAt = 12;

// Running sum and sum of running sums over class, id, length and payload, modulo 256.
bool checksum_ok(const l6_record_parser_t* p) {
    uint8_t a = 0, b = 0;
    for (int i = 0; i < p->length + kHeaderBytes; ++i) {
        a = static_cast<uint8_t>(a + p->buffer[i]);
        b = static_cast<uint8_t>(b + a);
    }
    return a == p->ck_a && b == p->ck_b;
}

int verify(l6_record_parser_t* p) {
    if (!checksum_ok(p)) return -1;
    const uint8_t* payload = p->buffer + kHeaderBytes;
    int prn = payload[kPrnAt] | payload[kPrnAt + 1] << 8;
    if (prn >= kL6PrnOffset) prn -= kL6PrnOffset;
    p->prn = static_cast<uint16_t>(prn);
    // A payload too short to hold the C/N0 leaves the previous value rather than one of an
    // earlier frame's bytes.
    if (p->length > kCn0At) p->cn0 = payload[kCn0At];
    if (p->length < kL6RecordPayload) return 0;
    p->flags = payload[kFlagsAt];
    p->time_tag_ms = static_cast<uint32_t>(payload[kTimeTagAt]) << 24 |
                     static_cast<uint32_t>(payload[kTimeTagAt + 1]) << 16 |
                     static_cast<uint32_t>(payload[kTimeTagAt + 2]) << 8 | payload[kTimeTagAt + 3];
    std::memcpy(p->message, payload + kMessageAt, kL6RecordMessage);
    return 1;
}

}  // namespace

// A relayed L6 message as the receiver frames it (272 bytes):
//   f1 d9          sync
//   cc ii          class and id, not examined
//   08 01          payload length 264, little-endian
//   2d 03          PRN field 813 (PRN 193 + 700), little-endian
//   00 00 00 00    reserved
//   00 5b 8d 80    time tag 6,000,000 ms, big-endian
//   2a             C/N0 42 dB-Hz
//   00             error flags: none
//   1a cf fc 1d c1 23 ...   the 250-byte L6 message, then two ignored bytes
//   CK_A CK_B      running sum and sum of running sums, class to the end of the payload
int l6_record_parse(l6_record_parser_t* p, uint8_t b) {
    switch (p->state) {
        case 0:
            if (b == kSync1) p->state = 1;
            return 0;
        case 1:
            p->state = b == kSync2 ? 2 : b == kSync1 ? 1 : 0;
            return 0;
        case 2:
        case 3:
        case 4:
            p->buffer[p->state - 2] = b;
            ++p->state;
            return 0;
        case 5:
            p->buffer[3] = b;
            p->length = p->buffer[2] | b << 8;
            if (p->length >= kL6RecordMinPayload && p->length <= kL6RecordPayload) {
                p->index = kHeaderBytes;
                p->state = 6;
            } else {
                // The length's high byte may itself begin the next frame.
                p->state = b == kSync1 ? 1 : 0;
            }
            return 0;
        case 6:
            p->buffer[p->index++] = b;
            if (p->index > p->length + 3) p->state = 7;
            return 0;
        case 7:
            p->ck_a = b;
            p->state = 8;
            return 0;
        case 8:
            p->ck_b = b;
            p->state = 0;
            return verify(p);
        default:
            return 0;
    }
}

void l6_current_record(const l6_record_parser_t* p, l6_message_record_t* out) {
    out->prn = p->prn;
    out->time_tag_ms = p->time_tag_ms;
    std::memcpy(out->message, p->message, kL6RecordMessage);
}

int l6_prn_asm(l6_prn_assembler_t* a, const l6_message_record_t* r) {
    if (l6_message_si(r->message)) {
        if (a->active && a->count >= 1 && a->count <= 4) {
            trace_log(3, "l6_prn_asm: PRN=%d restarted before completion, had count=%d\n", a->prn, a->count);
        }
        a->active = 1;
        a->count = 1;
        a->prn = r->prn;
        std::memcpy(a->slots[0], r->message, kL6RecordMessage);
        trace_log(4, "l6_prn_asm: PRN=%d start count=1\n", a->prn);
        return 0;
    }
    if (a->active && a->prn == r->prn && a->count >= 1 && a->count <= 4) {
        std::memcpy(a->slots[a->count], r->message, kL6RecordMessage);
        ++a->count;
        trace_log(4, "l6_prn_asm: PRN=%d count=%d\n", a->prn, a->count);
        if (a->count < kL6SubframeMessages) return 0;
        trace_log(3, "l6_prn_asm: PRN=%d subframe complete (5/5)\n", a->prn);
        return 1;
    }
    trace_log(3, "l6_prn_asm: PRN=%d drop continuation (active=%d st_prn=%d count=%d) [RESET]\n", r->prn,
              a->active, a->prn, a->count);
    l6_prn_asm_reset(a);
    return 0;
}

void l6_prn_asm_reset(l6_prn_assembler_t* a) {
    const uint16_t prn = a->prn;
    const int channel = a->channel;
    const int assigned = a->assigned;
    std::memset(a, 0, sizeof *a);
    a->prn = prn;
    a->channel = channel;
    a->assigned = assigned;
}

int l6_subframe_handoff(const l6_prn_assembler_t* a, rtcm_ctl_t* rtcm, uint8_t* part_mask,
                        const cssr_dump_set_t* dump) {
    // Another channel would take the bytes silently into the wrong bank; a part subframe would
    // join the synchroniser's buffer with data of another period.
    if (a->channel < 0 || a->channel >= CORR_CHANNELS || a->count != kL6SubframeMessages) return 0;
    set_cssr_channel(a->channel);
    int fed = 0;
    for (int m = 0; m < kL6SubframeMessages; ++m) {
        for (int i = 0; i < kL6HandoffBytes; ++i, ++fed) input_cssr(rtcm, a->slots[m][i], part_mask, dump);
    }
    return fed;
}

}  // namespace korvane::clas
