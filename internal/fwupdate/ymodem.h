// YMODEM pieces of the firmware upload: control bytes, the block CRC and block framing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvane::fwupdate::ymodem {

inline constexpr std::uint8_t SOH = 0x01;  // 128-byte block
inline constexpr std::uint8_t STX = 0x02;  // 1024-byte block
inline constexpr std::uint8_t EOT = 0x04;
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t NAK = 0x15;
inline constexpr std::uint8_t CRC_REQUEST = 'C';  // the receiver asks for CRC-16 blocks

// CRC-16/XMODEM: polynomial 0x1021, initial 0, MSB first, no reflection, no final XOR.
// "123456789" gives 0x31C3.
std::uint16_t crc16(std::span<const std::uint8_t> data);

// start byte, block number, its complement, data, CRC of the data (high byte first).
std::vector<std::uint8_t> packet(std::uint8_t start, std::uint8_t block, std::span<const std::uint8_t> data);

}  // namespace korvane::fwupdate::ymodem
