/*
 * Appends integers and floats to one growing buffer, low byte first. Each put returns the builder,
 * so calls chain in wire order.
 */
#include "internal/zod/payload_builder.h"

#include <bit>

namespace korvane::zod {

// Emits the lowest `width` bytes of `v`: 1000 with width 2 becomes E8 03.
PayloadBuilder& PayloadBuilder::putLE(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
}

PayloadBuilder& PayloadBuilder::PutU1(std::uint8_t v) { return putLE(v, 1); }
PayloadBuilder& PayloadBuilder::PutU2(std::uint16_t v) { return putLE(v, 2); }
PayloadBuilder& PayloadBuilder::PutU4(std::uint32_t v) { return putLE(v, 4); }
PayloadBuilder& PayloadBuilder::PutS4(std::int32_t v) { return putLE(static_cast<std::uint32_t>(v), 4); }
PayloadBuilder& PayloadBuilder::PutF4(float v) { return putLE(std::bit_cast<std::uint32_t>(v), 4); }

}  // namespace korvane::zod
