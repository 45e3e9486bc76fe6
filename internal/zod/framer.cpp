#include "internal/zod/framer.h"

#include <cstring>

#include "internal/zod/zod_protocol.h"

namespace korvane::zod {

FletcherFramer::FletcherFramer(std::uint8_t sync1, std::uint8_t sync2, std::size_t initialCapacity)
    : sync1_(sync1), sync2_(sync2) {
    bytes_.reserve(initialCapacity);
    sumA_.reserve(initialCapacity);
    sumB_.reserve(initialCapacity);
}

bool FletcherFramer::push(std::uint8_t b) {
    if (head_ == bytes_.size()) {
        // Nothing pending: outside a candidate only a first sync byte is worth keeping.
        bytes_.clear();
        sumA_.clear();
        sumB_.clear();
        head_ = 0;
        if (b != sync1_) return false;
    } else if (head_ != 0 && head_ >= bytes_.size() - head_) {
        // Drop resolved bytes once they outnumber the pending ones: each byte moves at
        // most once per byte consumed, and the window stays under two frames' worth.
        auto drop = static_cast<std::ptrdiff_t>(head_);
        bytes_.erase(bytes_.begin(), bytes_.begin() + drop);
        sumA_.erase(sumA_.begin(), sumA_.begin() + drop);
        sumB_.erase(sumB_.begin(), sumB_.begin() + drop);
        head_ = 0;
    }
    runA_ = static_cast<std::uint8_t>(runA_ + b);
    runB_ = static_cast<std::uint8_t>(runB_ + runA_);
    bytes_.push_back(b);
    sumA_.push_back(runA_);
    sumB_.push_back(runB_);
    return true;
}

void FletcherFramer::skipToSync(std::size_t from) {
    const std::size_t n = bytes_.size();
    if (from >= n) {
        head_ = n;
        return;
    }
    const void* hit = std::memchr(bytes_.data() + from, sync1_, n - from);
    head_ =
        hit == nullptr ? n : static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes_.data());
}

std::optional<FrameView> FletcherFramer::next() {
    for (;;) {
        const std::size_t avail = bytes_.size() - head_;
        if (avail < 2) return std::nullopt;  // a lone sync1, or nothing
        const std::uint8_t* f = bytes_.data() + head_;
        if (f[1] != sync2_) {
            skipToSync(head_ + 1);
            continue;
        }
        if (avail < kHeaderSize) return std::nullopt;
        const std::size_t length = f[4] | (std::size_t{f[5]} << 8);
        if (avail < length + kFrameOverhead) return std::nullopt;

        // Sums after the second sync byte (index h+1) and after the last payload byte
        // (index h+5+length); checksum range is id1 .. last payload byte.
        const std::size_t before = head_ + 1;
        const std::size_t last = head_ + kHeaderSize - 1 + length;
        const auto a = static_cast<std::uint8_t>(sumA_[last] - sumA_[before]);
        const auto steps = static_cast<std::uint8_t>(last - before);
        const auto b = static_cast<std::uint8_t>(sumB_[last] - sumB_[before] - steps * sumA_[before]);
        if (a == f[kHeaderSize + length] && b == f[kHeaderSize + length + 1]) {
            FrameView frame{f[2], f[3], std::span<const std::uint8_t>(f + kHeaderSize, length)};
            skipToSync(head_ + length + kFrameOverhead);
            return frame;
        }
        skipToSync(head_ + 1);
    }
}

}  // namespace korvane::zod
