// The correction input's first two steps: a byte-at-a-time parser of the receiver frames that
// relay QZSS L6 messages, and the per-PRN collector of the five messages of one CLAS subframe,
// with the hand-off of a completed subframe to a correction channel's L6 frame synchroniser.
#pragma once

#include <cstdint>

#include "clas/cssr/cssr.h"
#include "clas/records/records_rtcm.h"

namespace korvane::clas {

inline constexpr int kL6RecordPayload = 264;   // payload length that carries an L6 record
inline constexpr int kL6RecordMinPayload = 8;  // shorter and longer lengths abort the frame
inline constexpr int kL6RecordMessage = 252;   // the 250-byte message and two ignored bytes
inline constexpr int kL6PrnOffset = 700;       // PRN fields from 700 up carry the PRN plus this
inline constexpr int kL6SubframeMessages = 5;
inline constexpr int kL6HandoffBytes = 218;  // preamble to the end of the data part; parity never used

// Receiver frame parser: class, id, length and payload are kept until the checksum is known.
// The fields from prn on are the current record, valid after a result of 1 until the next one.
struct l6_record_parser_t {
    int state;  // 0 hunting, 1 after 0xF1, 2 class, 3 id, 4-5 length, 6 payload, 7-8 checksum
    int index;
    int length;
    uint8_t buffer[4 + kL6RecordPayload];
    uint8_t ck_a;
    uint8_t ck_b;
    uint16_t prn;
    uint8_t cn0;
    uint8_t flags;
    uint32_t time_tag_ms;
    uint8_t message[kL6RecordMessage];
};

// What an assembler is offered: one L6 message of one PRN.
struct l6_message_record_t {
    uint16_t prn;
    uint32_t time_tag_ms;
    uint8_t message[kL6RecordMessage];
};

// Collector of one PRN's subframe. prn, channel and assigned survive a reset.
struct l6_prn_assembler_t {
    int active;
    uint16_t prn;
    int channel;  // correction channel a completed subframe goes to; -1 once the PRN lost its bank
    int count;    // messages collected, 0-5
    int assigned;
    uint8_t slots[kL6SubframeMessages][kL6RecordMessage];
};

// Subframe indicator and delivery pattern (0-3) from the message type byte.
inline int l6_message_si(const uint8_t* message) { return message[5] & 1; }
inline int l6_message_ptn(const uint8_t* message) { return (message[5] >> 1) & 3; }

// One correction byte: 1 when it completed a good frame with an L6 record (the current record is
// filled), -1 when it completed a frame with a wrong checksum, 0 otherwise.
int l6_record_parse(l6_record_parser_t* parser, uint8_t byte);
// The current record as an assembler takes it.
void l6_current_record(const l6_record_parser_t* parser, l6_message_record_t* out);

// Offers a record to the assembler of its PRN: 1 when it completed a subframe of five messages.
// The caller hands the subframe on and resets the assembler.
int l6_prn_asm(l6_prn_assembler_t* a, const l6_message_record_t* r);
// Every field to 0 except prn, channel and assigned.
void l6_prn_asm_reset(l6_prn_assembler_t* a);
// Makes the assembler's channel current and feeds bytes 0-217 of each collected message in order
// to that channel's frame synchroniser with its control block and data-part mask byte. The bytes
// fed (1090), or 0 when the assembler has no channel or no complete subframe.
int l6_subframe_handoff(const l6_prn_assembler_t* a, rtcm_ctl_t* rtcm, uint8_t* part_mask,
                        const cssr_dump_set_t* dump);

}  // namespace korvane::clas
