// The byte-fed framer shared by the ZOD and u-blox streams. Both protocols frame a
// message the same way and differ only in their two sync bytes:
//
//   sync1 sync2 | id1 id2 | length (u16 LE) | payload | CK_A CK_B
//
// with an 8-bit Fletcher checksum over id1 through the last payload byte.
//
// A frame that fails its checksum is not trusted as a frame at all: its false start
// could be a stray sync pair inside other traffic, or its length could be corrupted and
// swallow up to 64 KiB of good frames. So the framer keeps every byte from the current
// candidate start, and after a failure resumes the search one byte past that start.
// No good frame is lost; one that sits inside a delivered frame's payload is part of it.
//
// Running Fletcher sums are kept per byte so that any candidate is checked in O(1) when
// its last byte arrives, and every byte is searched for a start at most once: the work
// per byte is constant even when a corrupted length makes the framer look back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvane::zod {

// A delivered frame; `payload` points into the framer and is valid only inside the sink.
struct FrameView {
    std::uint8_t id1 = 0;
    std::uint8_t id2 = 0;
    std::span<const std::uint8_t> payload;
};

class FletcherFramer {
  public:
    FletcherFramer(std::uint8_t sync1, std::uint8_t sync2, std::size_t initialCapacity = 0);

    // Takes one byte and calls sink(const FrameView&) for every frame it completes, in
    // stream order. Usually at most one; more only when a failed candidate released
    // frames that were already complete behind its false start.
    template <typename Sink>
    void feed(std::uint8_t b, Sink&& sink) {
        if (!push(b)) return;
        while (std::optional<FrameView> frame = next()) sink(*frame);
    }

    // Bytes held for the pending candidate (for tests of the memory bound).
    std::size_t pending() const { return bytes_.size() - head_; }

  private:
    bool push(std::uint8_t b);
    std::optional<FrameView> next();
    void skipToSync(std::size_t from);

    std::uint8_t sync1_;
    std::uint8_t sync2_;
    // Window of unresolved bytes, bytes_[head_] is the candidate start. sumA_[i] and
    // sumB_[i] are the running Fletcher sums after bytes_[i], continued across frames:
    // the checksum of any range is a difference of two entries.
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint8_t> sumA_;
    std::vector<std::uint8_t> sumB_;
    std::size_t head_ = 0;
    std::uint8_t runA_ = 0;
    std::uint8_t runB_ = 0;
};

}  // namespace korvane::zod
