#include "clas/codecs/bits.h"

#include <bit>
#include <cstring>

namespace korvane::clas {

uint32_t bits_get_unsigned(const uint8_t* buff, int start, int length) {
    if (length <= 0) return 0;
    if (length > 32) {
        // Only the low 32 bits survive, and they are the field's last 32 bits.
        start += length - 32;
        length = 32;
    }
    // Gather the (at most five) bytes the field touches, then cut the field out.
    const int first = start >> 3;
    const int last = (start + length - 1) >> 3;
    uint64_t acc = 0;
    for (int i = first; i <= last; ++i) acc = (acc << 8) | buff[i];
    acc >>= 7 - ((start + length - 1) & 7);
    return static_cast<uint32_t>(acc & ((uint64_t{1} << length) - 1));
}

int32_t bits_get_signed(const uint8_t* buff, int start, int length) {
    const uint32_t bits = bits_get_unsigned(buff, start, length);
    if (length <= 0 || length >= 32 || !(bits & (1u << (length - 1)))) return static_cast<int32_t>(bits);
    return static_cast<int32_t>(bits | (~0u << length));
}

void bits_put_unsigned(uint8_t* buff, int start, int length, uint32_t value) {
    if (length < 1 || length > 32) return;
    int pos = start;
    int left = length;
    while (left > 0) {
        const int in_byte = 8 - (pos & 7);  // bits of this byte from pos on
        const int take = in_byte < left ? in_byte : left;
        const unsigned shift = static_cast<unsigned>(in_byte - take);
        const unsigned mask = ((1u << take) - 1u) << shift;
        const unsigned part = static_cast<unsigned>((value >> (left - take)) & ((1u << take) - 1u)) << shift;
        uint8_t& b = buff[pos >> 3];
        b = static_cast<uint8_t>((b & ~mask) | part);
        pos += take;
        left -= take;
    }
}

void bits_put_signed(uint8_t* buff, int start, int length, int32_t value) {
    if (length < 1 || length > 32) return;
    uint32_t bits = static_cast<uint32_t>(value);
    const uint32_t top = 1u << (length - 1);
    if (value < 0) {
        bits |= top;
    } else {
        bits &= ~top;
    }
    bits_put_unsigned(buff, start, length, bits);
}

void bits_copy(uint8_t* dst, int dst_start, const uint8_t* src, int src_start, int length) {
    if (length <= 0) return;
    // Up to the destination's next byte boundary, so that whole destination bytes follow.
    const int head = (8 - (dst_start & 7)) & 7;
    if (head > 0) {
        const int n = head < length ? head : length;
        bits_put_unsigned(dst, dst_start, n, bits_get_unsigned(src, src_start, n));
        dst_start += n;
        src_start += n;
        length -= n;
    }
    uint8_t* d = dst + (dst_start >> 3);
    const uint8_t* s = src + (src_start >> 3);
    const int bytes = length >> 3;
    const unsigned shift = static_cast<unsigned>(src_start & 7);
    if (shift == 0) {
        std::memmove(d, s, static_cast<std::size_t>(bytes));
    } else {
        // Destination byte i is made of source bytes i and i + 1, and both hold bits of the field,
        // so nothing past the field's last byte is read. Each step loads before it stores, which
        // keeps a copy towards the start of the same buffer correct.
        int i = 0;
        for (; i + 8 <= bytes; i += 8) {
            uint64_t w = 0;
            std::memcpy(&w, s + i, sizeof w);
            if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
            w = (w << shift) | (s[i + 8] >> (8 - shift));
            if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
            std::memcpy(d + i, &w, sizeof w);
        }
        for (; i < bytes; ++i) d[i] = static_cast<uint8_t>((s[i] << shift) | (s[i + 1] >> (8 - shift)));
    }
    const int tail = length & 7;
    if (tail > 0) {
        const int done = bytes * 8;
        bits_put_unsigned(dst, dst_start + done, tail, bits_get_unsigned(src, src_start + done, tail));
    }
}

}  // namespace korvane::clas
