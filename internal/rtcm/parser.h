// Byte-fed RTCM 3 framer.
//
// Every call takes one byte; a frame that passes its CRC-24Q check comes out as an RTCMMessage,
// a frame that fails it is dropped silently, and a header announcing a zero-length payload is
// reported as "invalid rtcm payload length 0".
//
// A stray 0xD3 inside other traffic (NMEA text, ZOD or u-blox frames share the stream) starts a
// false frame that swallows up to 1023 + 5 bytes before its CRC check fails. Those bytes may hold
// real frames, so after a failure the parser rescans every byte after the false preamble instead
// of throwing them away. A rescan can find several complete frames at once; Feed returns the
// first and keeps the rest, which come out of Next() (or, one per call, out of later Feed calls
// if the caller never asks). The usual loop is therefore:
//
//     for (auto r = parser.Feed(b); r.complete || r.error; r = parser.Next()) { ... }
//
// When a call returns nothing (complete false, no error) nothing is held back.
//
// Push() is Feed without the result: it takes the byte and says whether Next() has anything to
// give, which spares a hot loop one result record per byte:
//
//     if (parser.Push(b)) for (auto r = parser.Next(); r.complete || r.error; r = parser.Next()) { ... }
//
// Take() does the same for a block of bytes, stopping right after the byte that makes a frame
// (or an error) ready, so that a caller still sees each frame at its place in the stream.
//
// A caller done with a message may hand it back with Recycle(): the next frame's copy and summary
// then reuse its storage instead of allocating afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/rtcm/message.h"

namespace korvane::rtcm {

struct FeedResult {
    // Not an aggregate: `return {}` then sets three flags instead of zeroing the whole record,
    // which matters at one call per received byte.
    FeedResult() noexcept {}

    // True exactly when `message` holds a frame that passed its CRC check.
    bool complete = false;
    std::optional<RTCMMessage> message;
    // Only "invalid rtcm payload length 0"; callers drop it silently.
    std::optional<base::Error> error;
};

// Owned and fed by one task at a time. A default-constructed parser is ready for use.
class Parser {
  public:
    FeedResult Feed(std::uint8_t b) {
        if (!Push(b)) return {};
        return Next();
    }
    // Takes one byte; true when Next() may give a frame or an error.
    bool Push(std::uint8_t b) {
        if (head_ == buf_.size()) {
            if (b != 0xD3) return false;
            startFrame();
        }
        buf_.push_back(b);
        // Most bytes are payload bytes of a frame whose length is already known.
        return buf_.size() - head_ >= need_;
    }
    // Push for many bytes: takes bytes from the front of `bytes` until Next() may give a frame or an
    // error (then `ready` is true) or until every byte is taken, and returns how many it took. The
    // gap before a preamble is skipped with one search and the rest of a frame whose length is known
    // is copied at once, where Push looks at every byte.
    std::size_t Take(std::span<const std::uint8_t> bytes, bool& ready);
    // Continues with bytes held back by an earlier rescan, without taking a new byte.
    FeedResult Next();
    // Keeps the storage of a message the caller no longer needs for the next frame.
    void Recycle(RTCMMessage&& msg) {
        spareData_ = std::move(msg.Data);
        spareSummary_ = std::move(msg.Summary);
    }

  private:
    void startFrame();
    void dropTo(std::size_t from);

    // Bytes from the current candidate preamble (buf_[head_] == 0xD3) onwards; reused from frame
    // to frame. Empty (head_ == size) while waiting for a preamble.
    std::vector<std::uint8_t> buf_;
    std::size_t head_ = 0;
    // Bytes from head_ on that the current candidate needs before it can be examined further.
    std::size_t need_ = 0;
    // Storage handed back through Recycle(), for the next message.
    std::vector<std::uint8_t> spareData_;
    std::string spareSummary_;
};

}  // namespace korvane::rtcm
