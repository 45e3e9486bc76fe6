// The u-blox stream framer: the same framing as ZOD with sync bytes B5 62. Fed every byte
// the receiver sends, it hands each good frame to a Handler and drops bad ones silently.
// An ACK-ACK (class 0x05, id 0x01) for a CFG-MSG (06 01):
//
//   B5 62 05 01 02 00 06 01 0F 38
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "internal/zod/framer.h"

namespace korvane::ubx {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kSync1 = 0xB5;
inline constexpr std::uint8_t kSync2 = 0x62;

class Handler {
  public:
    virtual ~Handler() = default;
    // `payload` is the frame's own copy, exactly `length` bytes; the handler may keep it.
    virtual void OnUBXPacket(std::uint8_t msgClass, std::uint8_t msgId, Bytes payload) = 0;
};

// Adapts a plain function to a Handler.
class HandlerFunc final : public Handler {
  public:
    using Fn = std::function<void(std::uint8_t msgClass, std::uint8_t msgId, Bytes payload)>;
    explicit HandlerFunc(Fn fn) : fn_(std::move(fn)) {}
    void OnUBXPacket(std::uint8_t msgClass, std::uint8_t msgId, Bytes payload) override {
        fn_(msgClass, msgId, std::move(payload));
    }

  private:
    Fn fn_;
};

// Not safe for concurrent use: one task feeds it, and the handler runs inside Feed.
class Parser {
  public:
    explicit Parser(std::shared_ptr<Handler> handler = nullptr);

    // Takes one byte; never fails.
    void Feed(std::uint8_t b);

  private:
    std::shared_ptr<Handler> handler_;
    zod::FletcherFramer framer_;
};

Parser NewParser(std::shared_ptr<Handler> handler);

}  // namespace korvane::ubx
