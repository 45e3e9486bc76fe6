/*
 * Frames one upload block and computes its CRC, using a 256-entry table built at compile time so
 * that each data byte costs one lookup instead of eight shift steps.
 */
#include "internal/fwupdate/ymodem.h"

#include <array>

namespace korvane::fwupdate::ymodem {
namespace {

constexpr std::array<std::uint16_t, 256> makeTable() {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i << 8;
        // Bits pushed above bit 15 are never tested again, and the cast below drops them: i = 1
        // ends as 0x11021 and is stored as 0x1021.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
        t[i] = static_cast<std::uint16_t>(crc);
    }
    return t;
}

constexpr auto kTable = makeTable();

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> data) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : data) crc = static_cast<std::uint16_t>(crc << 8 ^ kTable[(crc >> 8 ^ b) & 0xFF]);
    return crc;
}

std::vector<std::uint8_t> packet(std::uint8_t start, std::uint8_t block, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> p;
    // The five extra bytes are start, block, complement and the two CRC bytes.
    p.reserve(data.size() + 5);
    p.push_back(start);
    p.push_back(block);
    p.push_back(static_cast<std::uint8_t>(0xFF - block));
    p.insert(p.end(), data.begin(), data.end());
    const std::uint16_t crc = crc16(data);
    p.push_back(static_cast<std::uint8_t>(crc >> 8));
    p.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return p;
}

}  // namespace korvane::fwupdate::ymodem
