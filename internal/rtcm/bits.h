// Bit-field readers for RTCM 3 frames.
//
// Bit 0 is the most significant bit of the frame's first byte (the preamble 0xD3), so payload
// bit n is frame bit n + 24; every offset used by the decoders is such a frame bit. Fields are
// read most significant bit first and may cross byte boundaries.
//
// Safety rule shared by every reader: a field whose last bit lies beyond the end of the bytes
// reads as 0 as a whole (even when some of its bits are present), and so does a field of width
// 0 or less. No reader ever touches a byte outside the span it was given, which is what makes
// the decoders safe on short and garbled frames.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace korvane::rtcm {

using Bytes = std::span<const std::uint8_t>;

// True when the field [start, start + width) lies wholly inside `data`.
constexpr bool fieldInside(Bytes data, int start, int width) {
    if (width <= 0 || start < 0) return false;
    const std::int64_t last = (static_cast<std::int64_t>(start) + width - 1) / 8;
    return last < static_cast<std::int64_t>(data.size());
}

// The plain unsigned read: the bits as an unsigned number (widths 1 to 64).
constexpr std::uint64_t getBitsUnsigned(Bytes data, int start, int width) {
    if (width > 64 || !fieldInside(data, start, width)) return 0;
    const auto first = static_cast<std::size_t>(start >> 3);
    const int bitInByte = start & 7;
    // Fast path: the field lies inside the 8 bytes from its first one; those the data lacks (at its
    // end) read as 0 and are never part of the field.
    if (bitInByte + width <= 64) {
        std::uint64_t word = 0;
        if (!std::is_constant_evaluated() && first + 8 <= data.size()) {
            // One load instead of eight: this runs for every field of every frame.
            std::memcpy(&word, data.data() + first, 8);
            if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        } else {
            for (std::size_t i = 0; i < 8 && first + i < data.size(); ++i) {
                word |= std::uint64_t{data[first + i]} << (56 - 8 * i);
            }
        }
        word <<= bitInByte;
        return word >> (64 - width);
    }
    std::uint64_t value = 0;
    int pos = start;
    int remaining = width;
    while (remaining > 0) {
        const int available = 8 - (pos & 7);
        const int take = available < remaining ? available : remaining;
        const unsigned byte = data[static_cast<std::size_t>(pos >> 3)];
        const unsigned bits = (byte >> (available - take)) & ((1u << take) - 1u);
        value = (value << take) | bits;
        pos += take;
        remaining -= take;
    }
    return value;
}

// Two's complement, up to 64 bits: the sign is taken for widths 1 to 63; width 64 gives the
// 64-bit pattern as a signed number. signedOf does it for a field already read.
constexpr std::int64_t signedOf(std::uint64_t raw, int width) {
    if (width <= 0 || width >= 64) return static_cast<std::int64_t>(raw);
    // Without a branch on the sign, which is as good as random in measurement data. The shifts
    // are exact in C++20 (two's complement, arithmetic right shift).
    const int unused = 64 - width;
    return static_cast<std::int64_t>(raw << unused) >> unused;
}

constexpr std::int64_t GetBits64(Bytes data, int start, int width) {
    return signedOf(getBitsUnsigned(data, start, width), width);
}

// The field at `start` read from the 8 bytes at `p + start / 8`, all of which must exist, with no
// check of its own: for loops that have checked a whole run of fields (start % 8 + width <= 64).
inline std::uint64_t loadBits(const std::uint8_t* p, int start, int width) {
    std::uint64_t word = 0;
    std::memcpy(&word, p + (start >> 3), 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return (word << (start & 7)) >> (64 - width);
}

// Two's complement, widths 1 to 32: for widths 1 to 31 a set top bit makes the value negative;
// width 32 gives the 32-bit pattern as a signed number.
constexpr std::int32_t GetBits(Bytes data, int start, int width) {
    if (width > 32) return static_cast<std::int32_t>(getBitsUnsigned(data, start, width));
    return static_cast<std::int32_t>(GetBits64(data, start, width));
}

// Despite the name a signed reader: GetBits widened to 64 bits (widths 1 to 32).
constexpr std::int64_t GetBitsU(Bytes data, int start, int width) { return GetBits(data, start, width); }

// A running cursor over a frame: each read takes the next `width` bits and advances, whether or
// not the field lies inside the data, so the positions of later fields never depend on where the
// frame happens to end.
class BitCursor {
  public:
    constexpr BitCursor(Bytes data, int start) : data_(data), pos_(start) {}

    constexpr int pos() const { return pos_; }
    constexpr void skip(int width) { pos_ += width; }
    // True when the next `width` bits lie wholly inside the data.
    constexpr bool fits(int width) const { return fieldInside(data_, pos_, width); }

    constexpr std::uint64_t u(int width) { return take(getBitsUnsigned(data_, pos_, width), width); }
    constexpr std::int64_t s(int width) { return take(GetBits64(data_, pos_, width), width); }
    constexpr bool flag() { return u(1) != 0; }
    // Sign and magnitude (GLONASS fields): the top bit is the sign, the rest the magnitude.
    constexpr std::int64_t signMagnitude(int width) {
        const std::uint64_t raw = u(width);
        if (width < 2) return 0;
        const std::uint64_t magnitude = raw & ((std::uint64_t{1} << (width - 1)) - 1);
        const bool negative = (raw >> (width - 1)) != 0;
        return negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    }

  private:
    template <typename T>
    constexpr T take(T value, int width) {
        pos_ += width;
        return value;
    }

    Bytes data_;
    int pos_;
};

// A cursor for fields known to lie, with the 8 bytes from each field's first byte that a load takes,
// inside the buffer: one unchecked load a field. For the bulk of long frames (1004 blocks, SSR
// satellite blocks), whose extent is checked once before any value is read.
class LoadCursor {
  public:
    LoadCursor(const std::uint8_t* p, int pos) : p_(p), pos_(pos) {}
    int pos() const { return pos_; }
    void skip(int width) { pos_ += width; }
    std::uint64_t u(int width) {
        const std::uint64_t v = loadBits(p_, pos_, width);
        pos_ += width;
        return v;
    }
    std::int64_t s(int width) { return signedOf(u(width), width); }
    bool flag() { return u(1) != 0; }

  private:
    const std::uint8_t* p_;
    int pos_;
};

}  // namespace korvane::rtcm
