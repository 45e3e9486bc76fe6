// The u-blox stream framer: the same framing as ZOD with sync bytes B5 62. Fed every byte
// the receiver sends, it hands each good frame to a Handler and drops bad ones silently.
// An ACK-ACK (class 0x05, id 0x01) for a CFG-MSG (06 01):
//
//   B5 62 05 01 02 00 06 01 0F 38
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "internal/zod/frame_parser.h"

namespace korvane::ubx {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kSync1 = 0xB5;
inline constexpr std::uint8_t kSync2 = 0x62;
// Room for a NAV-PVT frame without growing.
inline constexpr std::size_t kInitialCapacity = 128;

class Handler {
  public:
    virtual ~Handler() = default;
    // `payload` is the frame's own copy, exactly `length` bytes; the handler may keep it.
    virtual void OnUBXPacket(std::uint8_t msgClass, std::uint8_t msgId, Bytes payload) = 0;
};

// Adapts a plain function (class, id, payload) to a Handler.
class HandlerFunc final : public Handler {
  public:
    explicit HandlerFunc(zod::FrameFn fn) : fn_(std::move(fn)) {}
    void OnUBXPacket(std::uint8_t msgClass, std::uint8_t msgId, Bytes payload) override {
        fn_(msgClass, msgId, std::move(payload));
    }

  private:
    zod::FrameFn fn_;
};

using Parser = zod::FrameParser<Handler, &Handler::OnUBXPacket, kSync1, kSync2, kInitialCapacity>;

Parser NewParser(std::shared_ptr<Handler> handler);

}  // namespace korvane::ubx
