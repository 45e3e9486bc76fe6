// Little-endian payload writer for the receiver's command frames.
#pragma once

#include <cstdint>

#include "internal/zod/zod_protocol.h"

namespace korvane::zod {

class PayloadBuilder {
  public:
    PayloadBuilder& PutU1(std::uint8_t v);
    PayloadBuilder& PutU2(std::uint16_t v);
    PayloadBuilder& PutU4(std::uint32_t v);
    PayloadBuilder& PutS4(std::int32_t v);
    // IEEE 754 single precision, written as its bit pattern.
    PayloadBuilder& PutF4(float v);

    const zod::Bytes& Bytes() const { return buf_; }

  private:
    PayloadBuilder& putLE(std::uint64_t v, int width);
    zod::Bytes buf_;
};

inline PayloadBuilder NewPayloadBuilder() { return PayloadBuilder(); }

}  // namespace korvane::zod
