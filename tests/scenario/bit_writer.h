// A growable bit string written most significant bit first, the way L6 frames and compact SSR
// messages lay out their fields.
#pragma once

#include <cstdint>
#include <vector>

namespace korvane::scenario {

class BitWriter {
  public:
    // The low `width` bits of value (width 0-64).
    void u(int width, uint64_t value) {
        for (int i = width - 1; i >= 0; --i) push((value >> i) & 1);
    }
    // Two's complement in `width` bits.
    void s(int width, int64_t value) { u(width, static_cast<uint64_t>(value) & mask(width)); }
    void append(const BitWriter& other) {
        for (int i = 0; i < other.size(); ++i) push(other.bit(i));
    }
    void zeros(int n) {
        for (int i = 0; i < n; ++i) push(false);
    }
    void set(int pos, bool value) {
        uint8_t& byte = bytes_[pos / 8];
        const uint8_t b = static_cast<uint8_t>(0x80 >> (pos % 8));
        byte = value ? (byte | b) : (byte & ~b);
    }
    bool bit(int pos) const { return (bytes_[pos / 8] >> (7 - pos % 8)) & 1; }
    int size() const { return nbits_; }
    // The first n bits (n <= size) as a new string.
    BitWriter prefix(int n) const {
        BitWriter w;
        for (int i = 0; i < n; ++i) w.push(bit(i));
        return w;
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

  private:
    static uint64_t mask(int width) { return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1; }
    void push(bool b) {
        if (nbits_ % 8 == 0) bytes_.push_back(0);
        if (b) bytes_.back() |= static_cast<uint8_t>(0x80 >> (nbits_ % 8));
        ++nbits_;
    }
    std::vector<uint8_t> bytes_;
    int nbits_ = 0;
};

}  // namespace korvane::scenario
