#include "internal/rtcm/crc24q.h"

#include <array>

namespace korvane::rtcm {
namespace {

constexpr std::uint32_t kPolynomial = 0x1864CFB;

// Every frame the framer accepts is checked, so the CRC runs over every received byte: it takes
// eight bytes per step ("slicing by 8"). The register is kept in the top 24 bits of 32, which makes
// the steps those of an ordinary 32-bit MSB-first CRC; tables[k][i] is the register after byte i
// followed by k zero bytes.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables makeTables() {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ ((kPolynomial & 0xFFFFFFu) << 8) : crc << 1;
        t[0][i] = crc;
    }
    for (std::size_t k = 1; k < t.size(); ++k) {
        for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    }
    return t;
}

constexpr Tables kTables = makeTables();

}  // namespace

std::uint32_t crc24q(Bytes data) {
    std::uint32_t crc = 0;  // the 24-bit register, shifted up by 8
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    for (; n >= 8; n -= 8, p += 8) {
        const std::uint32_t hi = crc ^ ((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                        (std::uint32_t{p[2]} << 8) | p[3]);
        crc = kTables[7][hi >> 24] ^ kTables[6][(hi >> 16) & 0xFF] ^ kTables[5][(hi >> 8) & 0xFF] ^
              kTables[4][hi & 0xFF] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^
              kTables[0][p[7]];
    }
    for (; n > 0; --n, ++p) crc = (crc << 8) ^ kTables[0][(crc >> 24) ^ *p];
    return crc >> 8;
}

}  // namespace korvane::rtcm
