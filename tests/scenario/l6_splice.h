// Bad correction bytes for the engine's fault tests: takes a correction stream of receiver frames
// around L6 records and gives it back as timed pieces (when each byte is due, from the records'
// time tags) with faults spliced in: garbage between frames, frames whose checksum is broken,
// records that carry the receiver's error flags, a weak extra PRN, and a PRN whose delivery pattern
// changes for a while. A caster serves the pieces at their times (korvane-caster --timed-file).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::scenario {

// A fault over the seconds [at, at + seconds) of the stream; prn 0 means every PRN.
struct SpliceWindow {
    double at = 0.0;
    double seconds = 1.0;
    int prn = 0;
};

struct SpliceFaults {
    std::vector<SpliceWindow> garbage;       // 'seconds' is unused: `garbage_bytes` at `at`
    int garbage_bytes = 300;                 // with sync pairs and lying lengths among them
    std::vector<SpliceWindow> bad_checksum;  // the window's records go out with a broken checksum
    std::vector<SpliceWindow> error_flag;    // the window's records carry error flag 0x01
    // A third PRN: a copy of the first PRN's records under `weak_prn` at C/N0 `weak_cn0` and
    // delivery pattern `weak_ptn` (0-3) through the whole stream; none when weak_prn is 0.
    int weak_prn = 0;
    int weak_cn0 = 30;
    int weak_ptn = 2;
    // The window's records of its PRN go out under delivery pattern `changed_ptn` (0-3).
    std::vector<SpliceWindow> pattern_change;
    int changed_ptn = 3;
    uint64_t seed = 1;
};

// One piece of the output: its bytes and when it is due, in ms from the start of the stream.
struct TimedPiece {
    uint32_t at_ms = 0;
    std::vector<uint8_t> bytes;
};

// The L6 records of a receiver-frame stream, with their PRN field and time (ms from the first
// record's tag; records whose tags do not advance are spaced by one second per round of PRNs).
struct SpliceRecord {
    int prn_field = 0;
    uint32_t at_ms = 0;
    std::vector<uint8_t> payload;  // the 264-byte record
};
// Whole frames with a good checksum and a record-sized payload; other bytes are skipped.
std::vector<SpliceRecord> splice_records(const std::vector<uint8_t>& frames);

// The stream with the faults spliced in, in time order.
std::vector<TimedPiece> splice_faults(const std::vector<uint8_t>& frames, const SpliceFaults& faults);

// The pieces in the caster's timed-file layout: per piece a little-endian u32 time in ms, a u32
// length and the bytes.
std::vector<uint8_t> timed_file(const std::vector<TimedPiece>& pieces);

}  // namespace korvane::scenario
