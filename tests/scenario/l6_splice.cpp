/*
 * Turns a stream of receiver frames into timed pieces with faults put in. The intact frames are
 * picked out and each record gets a time; copies of the records are then altered inside the fault
 * windows and framed anew, weak copies and garbage are added, and the pieces are sorted by time
 * and can be written out as bytes. The same input and settings give the same output.
 */
#include "tests/scenario/l6_splice.h"

#include <algorithm>

#include "tests/scenario/receiver_frames.h"

namespace korvane::scenario {

namespace {

// A field of 893 becomes 193, while 194 stays as it is.
int prn_of(int field) { return field >= 700 ? field - 700 : field; }

bool in(const std::vector<SpliceWindow>& windows, uint32_t at_ms, int prn) {
    return std::any_of(windows.begin(), windows.end(), [&](const SpliceWindow& w) {
        return (w.prn == 0 || w.prn == prn) && at_ms >= w.at * 1000.0 && at_ms < (w.at + w.seconds) * 1000.0;
    });
}

uint32_t tag_of(const std::vector<uint8_t>& p) {
    return uint32_t(p[6]) << 24 | uint32_t(p[7]) << 16 | uint32_t(p[8]) << 8 | p[9];
}

// A reproducible byte source, so that a failing run can be replayed.
struct Bytes {
    // Must not be 0, from which the shifts and XORs yield nothing but zeros.
    uint64_t s;
    uint8_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint8_t(s >> 24);
    }
};

}  // namespace

std::vector<SpliceRecord> splice_records(const std::vector<uint8_t>& frames) {
    std::vector<SpliceRecord> out;
    const size_t frame_bytes = 6 + kL6RecordBytes + 2;
    for (size_t i = 0; i + frame_bytes <= frames.size();) {
        const bool head = frames[i] == 0xF1 && frames[i + 1] == 0xD9 &&
                          (frames[i + 4] | frames[i + 5] << 8) == kL6RecordBytes;
        if (head) {
            std::vector<uint8_t> payload(frames.begin() + long(i + 6),
                                         frames.begin() + long(i + 6 + kL6RecordBytes));
            // Framing the payload again and comparing every byte tests the checksum. After a
            // mismatch the scan moves on one byte, not a whole frame, so a real frame starting
            // inside a false one is still found.
            const std::vector<uint8_t> again = receiver_frame(frames[i + 2], frames[i + 3], payload);
            if (std::equal(again.begin(), again.end(), frames.begin() + long(i))) {
                // The list is evaluated left to right, so the PRN is read before the payload is
                // moved away.
                out.push_back({payload[0] | payload[1] << 8, 0, std::move(payload)});
                i += frame_bytes;
                continue;
            }
        }
        ++i;
    }
    // Times from the tags while they advance; otherwise one second per round of the PRNs.
    size_t prns = 0;
    for (const SpliceRecord& r : out) {
        if (std::none_of(out.begin(), out.begin() + long(&r - out.data()),
                         [&](const SpliceRecord& o) { return o.prn_field == r.prn_field; }))
            ++prns;
    }
    const bool tagged = !out.empty() && tag_of(out.back().payload) > tag_of(out.front().payload);
    for (size_t k = 0; k < out.size(); ++k) {
        // The division comes first and drops the remainder: with two PRNs, records 4 and 5 both
        // get 2000 ms.
        out[k].at_ms = tagged ? tag_of(out[k].payload) - tag_of(out.front().payload)
                              : uint32_t(k / std::max<size_t>(prns, 1) * 1000);
    }
    return out;
}

std::vector<TimedPiece> splice_faults(const std::vector<uint8_t>& frames, const SpliceFaults& f) {
    const std::vector<SpliceRecord> records = splice_records(frames);
    std::vector<TimedPiece> out;
    const int first_prn = records.empty() ? 0 : records.front().prn_field;
    for (const SpliceRecord& r : records) {
        const int prn = prn_of(r.prn_field);
        std::vector<uint8_t> payload = r.payload;
        // This change and the next go in before framing, so the checksum covers them and the frame
        // still reads as good.
        if (in(f.error_flag, r.at_ms, prn)) payload[11] = 0x01;
        // The message starts at payload byte 12, and its byte 5 holds the pattern in bits 1 and 2:
        // 0x2B under pattern 3 becomes 0x2F.
        if (in(f.pattern_change, r.at_ms, prn))
            payload[12 + 5] = uint8_t((payload[12 + 5] & ~0x06) | (f.changed_ptn & 3) << 1);
        std::vector<uint8_t> frame = receiver_frame(kL6RelayClass, kL6RelayId, payload);
        if (in(f.bad_checksum, r.at_ms, prn)) frame.back() ^= 0x5A;
        out.push_back({r.at_ms, std::move(frame)});
        if (f.weak_prn > 0 && r.prn_field == first_prn) {
            // Copied from the record as read, so the faults above do not reach the weak PRN.
            std::vector<uint8_t> weak = r.payload;
            weak[0] = uint8_t(f.weak_prn & 0xFF);
            weak[1] = uint8_t(f.weak_prn >> 8 & 0xFF);
            weak[10] = uint8_t(f.weak_cn0);
            weak[12 + 5] = uint8_t((weak[12 + 5] & ~0x06) | (f.weak_ptn & 3) << 1);
            out.push_back({r.at_ms, receiver_frame(kL6RelayClass, kL6RelayId, weak)});
        }
    }
    // Adding 1 keeps seed 0 from giving a zero state.
    Bytes rng{f.seed * 0x9E3779B97F4A7C15ull + 1};
    for (const SpliceWindow& w : f.garbage) {
        std::vector<uint8_t> g(size_t(std::max(f.garbage_bytes, 0)));
        for (uint8_t& b : g) b = rng.next();
        // Sync pairs a parser must not trust: a record-sized length and a cut frame, and a length
        // far beyond any record.
        for (size_t k = 0; k + 8 < g.size(); k += 97) {
            // As 97 is odd, the two lengths alternate. With 300 bytes the pairs sit at 0, 97, 194
            // and 291, and the last claims a record that runs past the end of the garbage.
            g[k] = 0xF1;
            g[k + 1] = 0xD9;
            const int length = k % 2 ? kL6RecordBytes : 0xFFFF;
            g[k + 4] = uint8_t(length & 0xFF);
            g[k + 5] = uint8_t(length >> 8);
        }
        out.push_back({uint32_t(w.at * 1000.0), std::move(g)});
    }
    // Stable, so pieces due at the same time keep their order, garbage after that time's records.
    std::stable_sort(out.begin(), out.end(),
                     [](const TimedPiece& a, const TimedPiece& b) { return a.at_ms < b.at_ms; });
    return out;
}

std::vector<uint8_t> timed_file(const std::vector<TimedPiece>& pieces) {
    std::vector<uint8_t> out;
    auto u32 = [&](uint32_t v) {
        // Low byte first: 1000 goes out as E8 03 00 00.
        for (int k = 0; k < 4; ++k) out.push_back(uint8_t(v >> (8 * k)));
    };
    for (const TimedPiece& p : pieces) {
        u32(p.at_ms);
        u32(uint32_t(p.bytes.size()));
        out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    }
    return out;
}

}  // namespace korvane::scenario
