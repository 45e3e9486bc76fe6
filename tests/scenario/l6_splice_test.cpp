// The fault splicer's output read back by the engine's own receiver-frame parser: each fault is
// what it claims to be, and everything else arrives intact and on time.
#include "tests/scenario/l6_splice.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "clas/cssr/l6_record.h"
#include "tests/scenario/receiver_frames.h"

namespace korvane::scenario {
namespace {

// Two PRNs, one record each per second for `seconds`, patterns 0 and 1, tags counting up.
std::vector<uint8_t> two_prn_stream(int seconds) {
    std::vector<uint8_t> out;
    for (int s = 0; s < seconds; ++s) {
        for (int k = 0; k < 2; ++k) {
            L6Record r;
            r.prn_field = 194 + k;
            r.time_tag_ms = 500000000u + uint32_t(s) * 1000;
            r.cn0 = 45;
            r.message.assign(250, uint8_t(s));
            r.message[5] = uint8_t(k << 1 | (s % 5 == 0));
            const std::vector<uint8_t> f = l6_record_frame(r);
            out.insert(out.end(), f.begin(), f.end());
        }
    }
    return out;
}

struct Parsed {
    int prn, cn0, flags, ptn, tag_second;
    uint32_t at_ms;
};

struct Readback {
    std::vector<Parsed> records;
    int bad_checksums = 0;
};

Readback parse(const std::vector<TimedPiece>& pieces) {
    auto parser = std::make_unique<clas::l6_record_parser_t>();
    clas::l6_record_parser_t* p = parser.get();
    Readback out;
    for (const TimedPiece& piece : pieces) {
        for (uint8_t b : piece.bytes) {
            const int r = clas::l6_record_parse(p, b);
            if (r < 0) ++out.bad_checksums;
            if (r != 1) continue;
            out.records.push_back(Parsed{p->prn, p->cn0, p->flags, clas::l6_message_ptn(p->message),
                                         int((p->time_tag_ms - 500000000u) / 1000), piece.at_ms});
        }
    }
    return out;
}

TEST(L6SpliceTest, CleanStreamKeepsEveryRecordOnItsSecond) {
    const std::vector<uint8_t> in = two_prn_stream(10);
    const std::vector<SpliceRecord> recs = splice_records(in);
    ASSERT_EQ(recs.size(), 20u);
    EXPECT_EQ(recs[3].at_ms, 1000u);
    const Readback got = parse(splice_faults(in, {}));
    ASSERT_EQ(got.records.size(), 20u);
    for (const Parsed& r : got.records) {
        EXPECT_EQ(r.at_ms, uint32_t(r.tag_second) * 1000);
        EXPECT_EQ(r.flags, 0);
        EXPECT_EQ(r.ptn, r.prn - 194);
    }
    EXPECT_EQ(got.bad_checksums, 0);
}

TEST(L6SpliceTest, EachFaultIsWhatItClaims) {
    SpliceFaults f;
    f.garbage = {{2.0, 0, 0}};
    f.bad_checksum = {{4.0, 2.0, 195}};
    f.error_flag = {{6.0, 1.0, 0}};
    f.pattern_change = {{8.0, 3.0, 194}};
    f.changed_ptn = 3;
    f.weak_prn = 196;
    f.weak_cn0 = 30;
    f.weak_ptn = 2;
    const std::vector<TimedPiece> pieces = splice_faults(two_prn_stream(12), f);
    for (size_t k = 1; k < pieces.size(); ++k) EXPECT_LE(pieces[k - 1].at_ms, pieces[k].at_ms);
    const Readback got = parse(pieces);

    std::map<int, int> per_prn;
    for (const Parsed& r : got.records) {
        ++per_prn[r.prn];
        // The weak PRN is spliced beside the stream, untouched by the other faults.
        EXPECT_EQ(r.flags != 0, r.tag_second == 6 && r.prn != 196) << "second " << r.tag_second;
        if (r.prn == 196) {
            EXPECT_EQ(r.cn0, 30);
            EXPECT_EQ(r.ptn, 2);
        } else if (r.prn == 194) {
            EXPECT_EQ(r.ptn, r.tag_second >= 8 && r.tag_second < 11 ? 3 : 0) << "second " << r.tag_second;
        }
        if (r.prn == 195) {
            EXPECT_FALSE(r.tag_second == 4 || r.tag_second == 5);
        }
    }
    // The garbage may swallow the frame that follows it (a lying record-sized length): at most one.
    EXPECT_GE(per_prn[194], 11);
    EXPECT_EQ(per_prn[196], 12);
    EXPECT_GE(per_prn[195] + per_prn[194], 12 + 10 - 1);
    EXPECT_LE(per_prn[195], 10);
    EXPECT_GE(got.bad_checksums, 2);

    // The timed file holds the pieces in order, each with its time and length.
    const std::vector<uint8_t> file = timed_file(pieces);
    size_t at = 0, n = 0;
    while (at + 8 <= file.size()) {
        const uint32_t ms = file[at] | file[at + 1] << 8 | file[at + 2] << 16 | uint32_t(file[at + 3]) << 24;
        const uint32_t len =
            file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 | uint32_t(file[at + 7]) << 24;
        ASSERT_LT(n, pieces.size());
        EXPECT_EQ(ms, pieces[n].at_ms);
        EXPECT_EQ(len, pieces[n].bytes.size());
        at += 8 + len;
        ++n;
    }
    EXPECT_EQ(at, file.size());
    EXPECT_EQ(n, pieces.size());
}

}  // namespace
}  // namespace korvane::scenario
