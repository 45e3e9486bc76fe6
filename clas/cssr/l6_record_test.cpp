/*
 * Drives the L6 input path with synthetic receiver frames and checks each step by its return
 * values, its state and its trace text. The parser tests push whole byte streams through one
 * parser, whose state carries over from byte to byte and from frame to frame. The assembler tests
 * mostly skip the parser and offer bare headers, because collection turns on the PRN and the
 * subframe indicator. The last test joins everything: parsed records are copied out, collected
 * into a subframe, handed to channel 1 and decoded there, while channel 0 has to stay empty.
 */
#include "clas/cssr/l6_record.h"

#include <vector>

#include "clas/cssr/cssr_test_fixture.h"
#include "tests/scenario/receiver_frames.h"

namespace korvane::clas::testing {
namespace {

using L6Record = CssrTest;

// What the parser made of a byte stream: every non-zero result, and the PRN of each record.
struct Parsed {
    std::vector<int> results;
    std::vector<int> prns;
};

// Runs a stream through a parser owned by the caller, so a second call continues where the first
// stopped. The PRN is taken straight after a result of 1, since the parser's record holds only
// until the next one.
Parsed parse(l6_record_parser_t* p, const std::vector<uint8_t>& bytes) {
    Parsed out;
    for (uint8_t b : bytes) {
        const int r = l6_record_parse(p, b);
        if (r != 0) out.results.push_back(r);
        if (r == 1) out.prns.push_back(p->prn);
    }
    return out;
}

// Builds a record whose message repeats the PRN without its offset: fields 893 and 193 both put
// 193 in byte 4. The indicator goes to bit 0 of byte 5 and the pattern to bits 1-2, so si 1 with
// ptn 2 gives 0x25.
sc::L6Record record(int prn_field, int si = 0, int ptn = 1) {
    sc::L6Record r;
    r.prn_field = prn_field;
    r.message.assign(250, 0);
    r.message[0] = 0x1A;
    r.message[1] = 0xCF;
    r.message[2] = 0xFC;
    r.message[3] = 0x1D;
    r.message[4] = static_cast<uint8_t>(prn_field % 700);
    r.message[5] = static_cast<uint8_t>(0x20 | ptn << 1 | si);
    return r;
}

// Takes the vector by value, so the caller's frame stays whole; it must not be empty.
std::vector<uint8_t> without_first(std::vector<uint8_t> v) {
    v.erase(v.begin());
    return v;
}

TEST_F(L6Record, FramesAreFoundAroundNoiseAndBrokenHeaders) {
    const std::vector<uint8_t> good = sc::l6_record_frame(record(193));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<int> results;
    };
    // Lengths are sent low byte first: 0x09 0x01 is 256 + 9 = 265, one above the longest payload,
    // and 0x07 0x00 is one below the shortest. The class and id case repeats the sync bytes 0xF1
    // 0xD9 in those two places, where they have to be taken as plain values.
    const std::vector<Case> cases = {
        {"plain", good, {1}},
        {"F1 F1 D9 starts a frame", join({{0xF1}, good}), {1}},
        {"F1 then other byte hunts again", join({{0xF1, 0x00, 0xD9, 0x02}, good}), {1}},
        {"length 7 abandoned", join({{0xF1, 0xD9, 0x02, 0x72, 0x07, 0x00}, good}), {1}},
        {"length 265 abandoned", join({{0xF1, 0xD9, 0x02, 0x72, 0x09, 0x01}, good}), {1}},
        // The length's high byte 0xF1 is the first sync byte of the frame that follows.
        {"length high byte F1 resyncs",
         join({{0xF1, 0xD9, 0x02, 0x72, 0x08, 0xF1}, without_first(good)}),
         {1}},
        {"any class and id", sc::receiver_frame(0xF1, 0xD9, sc::l6_record_payload(record(194))), {1}},
        {"two frames back to back", join({good, good}), {1, 1}},
    };
    for (const Case& c : cases) {
        l6_record_parser_t p{};
        EXPECT_EQ(parse(&p, c.bytes).results, c.results) << c.name;
        // Back to hunting, so no case leaves a half-read frame behind.
        EXPECT_EQ(p.state, 0) << c.name;
    }
}

TEST_F(L6Record, BadChecksumIsReportedOnceAndItsBytesAreNotSearchedAgain) {
    std::vector<uint8_t> bad = sc::l6_record_frame(record(193));
    // Spoils the second checksum byte; the outer frame below has its first one spoilt, so each of
    // the two bytes is shown to count.
    bad.back() ^= 0x01;
    // A whole good frame inside the payload of a frame whose checksum fails stays unseen.
    std::vector<uint8_t> inner = sc::receiver_frame(0x02, 0x72, {1, 2, 3, 4, 5, 6, 7, 8});
    std::vector<uint8_t> payload = sc::l6_record_payload(record(195));
    std::copy(inner.begin(), inner.end(), payload.begin() + 100);
    std::vector<uint8_t> outer = sc::receiver_frame(0x02, 0x72, payload);
    outer[outer.size() - 2] ^= 0x10;

    l6_record_parser_t p{};
    const Parsed got = parse(&p, join({bad, outer, sc::l6_record_frame(record(196))}));
    EXPECT_EQ(got.results, (std::vector<int>{-1, -1, 1}));
    EXPECT_EQ(got.prns, std::vector<int>{196});
}

// One parser takes every length from 8 to 263 in turn, so a frame that left state behind would
// upset the next one.
TEST_F(L6Record, OnlyTheRecordLengthYieldsARecord) {
    l6_record_parser_t p{};
    for (int len = kL6RecordMinPayload; len < kL6RecordPayload; ++len) {
        std::vector<uint8_t> payload(static_cast<size_t>(len), 0x5A);
        payload[0] = 0x7D;
        payload[1] = 0x03;
        // A value the parser does not return, so the check after the loop fails if no byte was
        // fed.
        int last = 9;
        for (uint8_t b : sc::receiver_frame(0x02, 0x72, payload)) {
            const int r = l6_record_parse(&p, b);
            ASSERT_EQ(r, 0) << len;
            last = r;
        }
        EXPECT_EQ(last, 0);
        EXPECT_EQ(p.state, 0) << len;
    }
    // The same parser still accepts a full record after 256 frames that held none.
    EXPECT_EQ(parse(&p, sc::l6_record_frame(record(193))).results, std::vector<int>{1});
}

TEST_F(L6Record, RecordFieldsAreReadFromThePayload) {
    struct Case {
        int prn_field;
        int prn;
    };
    // The offset comes off from 700 up: 893 gives 193 and 700 gives 0, while 699 just below the
    // limit stays as it is.
    for (const Case c : {Case{893, 193}, Case{699, 699}, Case{700, 0}, Case{199, 199}}) {
        sc::L6Record r = record(c.prn_field, 1, 2);
        // Four different bytes, so a wrong byte order cannot go unnoticed.
        r.time_tag_ms = 0x01020304;
        r.cn0 = 47;
        r.flags = 0x04;  // a receiver-reported error still comes back as a record
        r.message[249] = 0xEE;
        l6_record_parser_t p{};
        ASSERT_EQ(parse(&p, sc::l6_record_frame(r)).results, std::vector<int>{1}) << c.prn_field;
        EXPECT_EQ(p.prn, c.prn);
        EXPECT_EQ(p.time_tag_ms, 0x01020304u);
        EXPECT_EQ(p.cn0, 47);
        EXPECT_EQ(p.flags, 0x04);
        // Only 250 of the 252 stored bytes are compared; the last two are not part of the message.
        EXPECT_EQ(std::vector<uint8_t>(p.message, p.message + 250), r.message);
        EXPECT_EQ(l6_message_si(p.message), 1);
        EXPECT_EQ(l6_message_ptn(p.message), 2);
        l6_message_record_t m;
        l6_current_record(&p, &m);
        EXPECT_EQ(m.prn, c.prn);
        EXPECT_EQ(m.time_tag_ms, 0x01020304u);
        EXPECT_EQ(m.message[249], 0xEE);
    }
}

// State 9 lies outside the parser's 0-8. It is not brought back to hunting, so even a good frame
// passes without a result and the index stays at 17.
TEST_F(L6Record, UnknownParserStateChangesNothing) {
    l6_record_parser_t p{};
    p.state = 9;
    p.index = 17;
    for (uint8_t b : sc::l6_record_frame(record(193))) EXPECT_EQ(l6_record_parse(&p, b), 0);
    EXPECT_EQ(p.state, 9);
    EXPECT_EQ(p.index, 17);
}

class L6Assembler : public CssrTest {
  protected:
    // A record of the PRN whose message is a bare L6 header with the subframe indicator si.
    static l6_message_record_t msg(int prn, int si) {
        l6_message_record_t r{};
        r.prn = static_cast<uint16_t>(prn);
        // Pattern 1 in bits 1-2 with the indicator in bit 0: 0x22 for a continuation, 0x23 for a
        // subframe start.
        r.message[5] = static_cast<uint8_t>(0x22 | si);
        r.message[6] = static_cast<uint8_t>(prn);  // tells the slots apart
        return r;
    }
    // Offers one message per indicator and collects the results. It never resets the assembler
    // after a 1, which the stray-message test relies on for its sixth message.
    std::vector<int> offer(l6_prn_assembler_t* a, int prn, const std::vector<int>& si) {
        std::vector<int> out;
        for (int s : si) {
            const l6_message_record_t r = msg(prn, s);
            out.push_back(l6_prn_asm(a, &r));
        }
        return out;
    }
};

TEST_F(L6Assembler, FiveMessagesFromTheSubframeStartCompleteIt) {
    // Level 4 is needed for the count lines; the completion line already appears at level 3.
    trace_to_file(4);
    l6_prn_assembler_t a{};
    EXPECT_EQ(offer(&a, 193, {1, 0, 0, 0, 0}), (std::vector<int>{0, 0, 0, 0, 1}));
    EXPECT_EQ(a.count, 5);
    EXPECT_EQ(a.active, 1);
    const std::string t = trace_text();
    EXPECT_NE(t.find("4 l6_prn_asm: PRN=193 start count=1\n4 l6_prn_asm: PRN=193 count=2\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("4 l6_prn_asm: PRN=193 count=5\n3 l6_prn_asm: PRN=193 subframe complete (5/5)\n"),
              std::string::npos)
        << t;
}

TEST_F(L6Assembler, ANewStartRestartsCollection) {
    trace_to_file(3);
    l6_prn_assembler_t a{};
    // The third message starts over at count 1, so four more continuations are needed and only the
    // seventh message completes the subframe.
    EXPECT_EQ(offer(&a, 194, {1, 0, 1, 0, 0, 0, 0}), (std::vector<int>{0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(trace_text(),
              "3 l6_prn_asm: PRN=194 restarted before completion, had count=2\n"
              "3 l6_prn_asm: PRN=194 subframe complete (5/5)\n");
}

TEST_F(L6Assembler, StrayContinuationsAreDroppedAndResetTheAssembler) {
    trace_to_file(3);
    l6_prn_assembler_t a{};
    // Non-zero values, so that the checks after a reset can tell a kept field from a cleared one.
    a.channel = 1;
    a.assigned = 1;
    // Idle: nothing started.
    EXPECT_EQ(offer(&a, 195, {0}), std::vector<int>{0});
    EXPECT_EQ(a.active, 0);
    EXPECT_EQ(a.count, 0);
    // Complete but not yet reset by its caller: a sixth message is a stray.
    EXPECT_EQ(offer(&a, 195, {1, 0, 0, 0, 0, 0}), (std::vector<int>{0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(a.active, 0);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.prn, 195);
    EXPECT_EQ(a.channel, 1);
    EXPECT_EQ(a.assigned, 1);
    // Another PRN's continuation in the middle of a subframe.
    EXPECT_EQ(offer(&a, 195, {1, 0}), (std::vector<int>{0, 0}));
    // The stray PRN costs the subframe in progress: the two messages of 195 are lost, as the
    // trace's count=2 shows, and nothing is started for 196.
    EXPECT_EQ(offer(&a, 196, {0}), std::vector<int>{0});
    EXPECT_EQ(a.active, 0);
    EXPECT_EQ(trace_text(),
              "3 l6_prn_asm: PRN=195 drop continuation (active=0 st_prn=0 count=0) [RESET]\n"
              "3 l6_prn_asm: PRN=195 subframe complete (5/5)\n"
              "3 l6_prn_asm: PRN=195 drop continuation (active=1 st_prn=195 count=5) [RESET]\n"
              "3 l6_prn_asm: PRN=196 drop continuation (active=1 st_prn=195 count=2) [RESET]\n");
}

// Encoded corrections in receiver frames, through parser, assembler and hand-off, into the
// frame synchroniser and decoder of the assembler's channel.
TEST_F(L6Assembler, ACompletedSubframeReachesItsChannelAsExactly1090Bytes) {
    sc::L6Header h;
    h.facility = 2;
    const std::vector<uint8_t> l6 = subframe({sc::build_mask(gps_mask(kTow, 3, {1, 3, 32}))}, h);
    const std::vector<uint8_t> frames = sc::l6_record_frames(l6, 193 + 700, 45, 6000);

    l6_record_parser_t p{};
    l6_prn_assembler_t a{};
    a.channel = 1;
    int complete = 0;
    for (uint8_t b : frames) {
        // Both 0 and -1 are passed over, as neither leaves a new record to copy.
        if (l6_record_parse(&p, b) != 1) continue;
        l6_message_record_t r;
        l6_current_record(&p, &r);
        // The assembler is not reset on completion, because the hand-off below reads the messages
        // from its slots.
        complete += l6_prn_asm(&a, &r);
    }
    ASSERT_EQ(complete, 1);
    // The tag belongs to the fifth and last record: 6000 plus four steps of 1000 ms.
    EXPECT_EQ(p.time_tag_ms, 10000u);

    // Every byte input_cssr takes is traced at level 5.
    trace_to_file(5);
    // Channel 0 is made current on purpose: the bytes must reach channel 1 because the assembler
    // names it, not because it was already selected.
    set_cssr_channel(0);
    EXPECT_EQ(l6_subframe_handoff(&a, &rtcm(1), &host().frame(1), nullptr), 1090);
    // Five messages of 218 bytes make 1090; the parity behind byte 217 of each message is not fed.
    EXPECT_EQ(count_of(trace_text(), "input_cssr: data="), 1090);
    EXPECT_EQ(rtcm(1).cssr_bits, 5 * L6_DATA_BITS);
    // Bits 0-4 set, one for each of the five data parts.
    EXPECT_EQ(host().frame(1), 0x1F);
    EXPECT_EQ(rtcm(0).cssr_bits, 0);
    EXPECT_EQ(host().frame(0), 0);

    set_cssr_channel(1);
    EXPECT_EQ(cssr_decode_message(&rtcm(1), &host().frame(1), nullptr), 10);
    EXPECT_EQ(chan(1).decoder.iod, 3);
    EXPECT_NE(chan(1).decoder.sat_mask[0], 0u);
    EXPECT_EQ(chan(0).decoder.sat_mask[0], 0u);

    // The caller's reset keeps the channel; nothing is handed on without a whole subframe or a
    // channel.
    l6_prn_asm_reset(&a);
    EXPECT_EQ(a.channel, 1);
    EXPECT_EQ(l6_subframe_handoff(&a, &rtcm(1), &host().frame(1), nullptr), 0);
    a.count = 5;
    a.channel = -1;
    EXPECT_EQ(l6_subframe_handoff(&a, &rtcm(1), &host().frame(1), nullptr), 0);
}

}  // namespace
}  // namespace korvane::clas::testing
