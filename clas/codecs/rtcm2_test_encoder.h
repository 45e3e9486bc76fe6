// A test-side RTCM 2 writer, written from the published word layout and sharing nothing with
// the engine's reader: 24 data bits plus 6 GPS parity bits per 30-bit word, data bits sent
// complemented after a word whose last parity bit is 1, and each word sent as five bytes of six
// bits (first bit in the byte's bit 0, the byte's top two bits 01).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace korvane::clas::testing {

using Rtcm2Bytes = std::vector<uint8_t>;

// Data bits of one message, most significant bit first.
struct Rtcm2Bits {
    std::vector<int> bits;
    // The low n bits of v (two's complement for a negative v).
    Rtcm2Bits& put(int n, int64_t v) {
        for (int i = n - 1; i >= 0; --i)
            bits.push_back(static_cast<int>((static_cast<uint64_t>(v) >> i) & 1u));
        return *this;
    }
};

struct Rtcm2Header {
    int type = 1;
    int station = 5;
    int zcount = 100;  // field value, units of 0.6 s
    int seqno = 1;
    int health = 0;
};

class Rtcm2Writer {
  public:
    // One message: the two header words and the data bits padded with zeros to whole words.
    Rtcm2Bytes message(const Rtcm2Header& h, const Rtcm2Bits& data) {
        std::vector<uint32_t> words;
        const size_t nwords = (data.bits.size() + 23) / 24;
        words.push_back(0x66u << 16 | static_cast<uint32_t>(h.type & 63) << 10 |
                        static_cast<uint32_t>(h.station & 1023));
        words.push_back(static_cast<uint32_t>(h.zcount & 8191) << 11 |
                        static_cast<uint32_t>(h.seqno & 7) << 8 | static_cast<uint32_t>(nwords & 31) << 3 |
                        static_cast<uint32_t>(h.health & 7));
        for (size_t w = 0; w < nwords; ++w) {
            uint32_t v = 0;
            for (size_t i = 0; i < 24; ++i) {
                const size_t k = w * 24 + i;
                v = v << 1 | static_cast<uint32_t>(k < data.bits.size() ? data.bits[k] : 0);
            }
            words.push_back(v);
        }
        Rtcm2Bytes out;
        for (uint32_t d : words) {
            const uint32_t word = with_parity(d);
            for (int g = 0; g < 5; ++g) {
                uint8_t byte = 0x40;
                for (int k = 0; k < 6; ++k) {
                    const int bit = static_cast<int>(word >> (29 - (g * 6 + k))) & 1;
                    byte = static_cast<uint8_t>(byte | bit << k);
                }
                out.push_back(byte);
            }
        }
        return out;
    }

  private:
    // The 30-bit word of 24 data bits d1..d24 after the previous word's D29 and D30.
    uint32_t with_parity(uint32_t data) {
        auto d = [&](int i) { return static_cast<int>(data >> (24 - i)) & 1; };
        auto x = [&](std::initializer_list<int> idx) {
            int p = 0;
            for (int i : idx) p ^= d(i);
            return p;
        };
        const int D25 = p29_ ^ x({1, 2, 3, 5, 6, 10, 11, 12, 13, 14, 17, 18, 20, 23});
        const int D26 = p30_ ^ x({2, 3, 4, 6, 7, 11, 12, 13, 14, 15, 18, 19, 21, 24});
        const int D27 = p29_ ^ x({1, 3, 4, 5, 7, 8, 12, 13, 14, 15, 16, 19, 20, 22});
        const int D28 = p30_ ^ x({2, 4, 5, 6, 8, 9, 13, 14, 15, 16, 17, 20, 21, 23});
        const int D29 = p30_ ^ x({1, 3, 5, 6, 7, 9, 10, 14, 15, 16, 17, 18, 21, 22, 24});
        const int D30 = p29_ ^ x({3, 5, 6, 8, 9, 10, 11, 13, 15, 19, 22, 23, 24});
        const uint32_t sent = p30_ ? (~data & 0xFFFFFFu) : data;
        p29_ = D29;
        p30_ = D30;
        return sent << 6 | static_cast<uint32_t>(D25 << 5 | D26 << 4 | D27 << 3 | D28 << 2 | D29 << 1 | D30);
    }
    int p29_ = 0, p30_ = 0;
};

}  // namespace korvane::clas::testing
