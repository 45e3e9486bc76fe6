// Bit fields of byte arrays, most significant bit first: bit position p lies in byte p / 8 at
// bit 7 - p % 8. The callers keep start + length within their buffer; nothing outside the
// field's own bytes is read or written.
#pragma once

#include <cstdint>

namespace korvane::clas {

// The length bits from start as an unsigned number; above 32 bits only the low 32 are kept,
// a length of 0 or less gives 0.
uint32_t bits_get_unsigned(const uint8_t* buff, int start, int length);

// Two's complement of the given length (1-31 sign-extended; 32 returned as it stands).
int32_t bits_get_signed(const uint8_t* buff, int start, int length);

// Writes the low length bits of value (length 1-32; other lengths write nothing).
void bits_put_unsigned(uint8_t* buff, int start, int length, uint32_t value);

// Writes value as a two's complement field: the top bit is forced to the sign of value.
void bits_put_signed(uint8_t* buff, int start, int length, int32_t value);

// Copies length bits of src from src_start to dst from dst_start (nothing for 0 or less); the
// destination's bits outside the field stay as they are. dst and src may be the same buffer when
// the destination starts at or before the source (a shift towards the start).
void bits_copy(uint8_t* dst, int dst_start, const uint8_t* src, int src_start, int length);

}  // namespace korvane::clas
