// The ZOD stream parser: fed every byte the receiver sends, it hands each good frame to a
// Handler. Bad frames are dropped without a report (see framer.h for how a false start
// or a corrupted length is recovered from). The receiver's acknowledgement of an output
// rate command, group 0x05 sub-id 0x01 with the acknowledged id 06 44 as payload:
//
//   F1 D9 05 01 02 00 06 44 52 7B
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "internal/zod/frame_parser.h"
#include "internal/zod/zod_protocol.h"

namespace korvane::zod {

class Handler {
  public:
    virtual ~Handler() = default;
    // `payload` is the frame's own copy, exactly `length` bytes; the handler may keep it.
    virtual void OnZODPacket(std::uint8_t group, std::uint8_t subId, Bytes payload) = 0;
};

// Adapts a plain function (group, sub-id, payload) to a Handler.
class HandlerFunc final : public Handler {
  public:
    explicit HandlerFunc(FrameFn fn) : fn_(std::move(fn)) {}
    void OnZODPacket(std::uint8_t group, std::uint8_t subId, Bytes payload) override {
        fn_(group, subId, std::move(payload));
    }

  private:
    FrameFn fn_;
};

using Parser = FrameParser<Handler, &Handler::OnZODPacket, kSync1, kSync2>;

Parser NewParser(std::shared_ptr<Handler> handler);

}  // namespace korvane::zod
