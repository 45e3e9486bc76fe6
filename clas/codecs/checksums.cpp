#include "clas/codecs/checksums.h"

#include <array>
#include <initializer_list>

#include "clas/base/trace.h"

namespace korvane::clas {

namespace {

// CRC-24Q tables for eight bytes per step. The register is kept in the top 24 bits of a
// 32-bit word, so that the eight-byte step is the usual most-significant-first slicing;
// table[0] is the byte-at-a-time table shifted left by 8.
using Crc24qTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Crc24qTables make_crc24q_tables() {
    Crc24qTables t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; bit++) crc = (crc & 0x80000000u) ? ((crc << 1) ^ 0x864CFB00u) : (crc << 1);
        t[0][i] = crc;
    }
    for (int k = 1; k < 8; k++) {
        for (uint32_t i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    }
    return t;
}

constexpr std::array<uint16_t, 256> make_crc16_table() {
    std::array<uint16_t, 256> table{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t crc = i << 8;
        for (int bit = 0; bit < 8; bit++) crc = (crc & 0x8000u) ? ((crc << 1) ^ 0x1021u) : (crc << 1);
        table[i] = static_cast<uint16_t>(crc);
    }
    return table;
}

constexpr Crc24qTables kCrc24q = make_crc24q_tables();
constexpr auto kCrc16Table = make_crc16_table();

// Parity masks over the whole word: each equation of the GPS navigation word sums D29*
// or D30* (bits 31, 30) and a set of the data bits D1-D24 (D1 in bit 29).
constexpr uint32_t data_bits(std::initializer_list<int> ds) {
    uint32_t mask = 0;
    for (int d : ds) mask |= 1u << (30 - d);
    return mask;
}
constexpr uint32_t kD29Star = 1u << 31;
constexpr uint32_t kD30Star = 1u << 30;
constexpr uint32_t kParityMasks[6] = {
    kD29Star | data_bits({1, 2, 3, 5, 6, 10, 11, 12, 13, 14, 17, 18, 20, 23}),     // D25
    kD30Star | data_bits({2, 3, 4, 6, 7, 11, 12, 13, 14, 15, 18, 19, 21, 24}),     // D26
    kD29Star | data_bits({1, 3, 4, 5, 7, 8, 12, 13, 14, 15, 16, 19, 20, 22}),      // D27
    kD30Star | data_bits({2, 4, 5, 6, 8, 9, 13, 14, 15, 16, 17, 20, 21, 23}),      // D28
    kD30Star | data_bits({1, 3, 5, 6, 7, 9, 10, 14, 15, 16, 17, 18, 21, 22, 24}),  // D29
    kD29Star | data_bits({3, 5, 6, 8, 9, 10, 11, 13, 15, 19, 22, 23, 24}),         // D30
};

}  // namespace

uint32_t crc24q(const uint8_t* buff, int len) {
    trace_log(4, "crc24q: len=%d\n", len);
    uint32_t crc = 0;  // in the top 24 bits
    int i = 0;
    for (; i + 8 <= len; i += 8) {
        const uint8_t* b = buff + i;
        uint32_t a = crc ^ (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
        crc = kCrc24q[7][a >> 24] ^ kCrc24q[6][(a >> 16) & 0xFF] ^ kCrc24q[5][(a >> 8) & 0xFF] ^
              kCrc24q[4][a & 0xFF] ^ kCrc24q[3][b[4]] ^ kCrc24q[2][b[5]] ^ kCrc24q[1][b[6]] ^
              kCrc24q[0][b[7]];
    }
    for (; i < len; i++) crc = (crc << 8) ^ kCrc24q[0][(crc >> 24) ^ buff[i]];
    return crc >> 8;
}

uint32_t crc32(const uint8_t* buff, int len) {
    trace_log(4, "crc32: len=%d\n", len);
    uint32_t crc = 0;
    for (int i = 0; i < len; i++) {
        crc ^= buff[i];
        for (int bit = 0; bit < 8; bit++) crc = (crc & 1u) ? ((crc >> 1) ^ 0xEDB88320u) : (crc >> 1);
    }
    return crc;
}

uint16_t crc16(const uint8_t* buff, int len) {
    trace_log(4, "crc16: len=%d\n", len);
    uint16_t crc = 0;
    for (int i = 0; i < len; i++) {
        crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ buff[i]) & 0xFFu]);
    }
    return crc;
}

int decodeword(uint32_t word, uint8_t* data) {
    trace_log(5, "decodeword: word=%08x\n", word);
    if (word & kD30Star) word ^= 0x3FFFFFC0u;
    uint32_t parity = 0;
    for (uint32_t mask : kParityMasks) parity = (parity << 1) | (__builtin_popcount(word & mask) & 1u);
    if (parity != (word & 0x3Fu)) return 0;
    data[0] = static_cast<uint8_t>(word >> 22);
    data[1] = static_cast<uint8_t>(word >> 14);
    data[2] = static_cast<uint8_t>(word >> 6);
    return 1;
}

}  // namespace korvane::clas
