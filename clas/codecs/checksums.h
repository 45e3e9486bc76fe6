// Checksums of the engine: the CRC-24Q of RTCM 3 frames, a CRC-32 and a CRC-16, and
// the parity of a GPS navigation word.
#pragma once

#include <cstdint>

namespace korvane::clas {

// Polynomial 0x1864CFB, initial 0, no reflection, no final inversion; 24 bits in the low
// bits. A length of 0 or less gives 0 (as for every CRC here).
uint32_t crc24q(const uint8_t* buff, int len);

// Reflected polynomial 0xEDB88320, initial 0 and no final inversion: not the common file
// CRC-32, which starts from and inverts with all ones.
uint32_t crc32(const uint8_t* buff, int len);

// CCITT polynomial 0x1021, initial 0, no reflection, no final inversion (XMODEM).
uint16_t crc16(const uint8_t* buff, int len);

// word: D29* in bit 31, D30* in bit 30, data bits D1-D24 in bits 29-6, parity D25-D30 in
// bits 5-0. When D30* is set the data bits are inverted first. 1 when the parity holds,
// with the 24 data bits in data[0..2]; else 0 and data untouched.
int decodeword(uint32_t word, uint8_t* data);

}  // namespace korvane::clas
