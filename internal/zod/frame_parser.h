// The stream parser of both framed receiver protocols: fed every byte the receiver sends, it hands
// each good frame to a handler. ZOD and u-blox frame alike (framer.h); they differ only in the
// sync bytes and in the name of the handler's operation, which are this template's parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "internal/zod/framer.h"

namespace korvane::zod {

// What a handler of either protocol is given: the frame's two id bytes and its payload, the
// frame's own copy of exactly `length` bytes, which the handler may keep.
using FrameFn = std::function<void(std::uint8_t id1, std::uint8_t id2, std::vector<std::uint8_t> payload)>;

// Not safe for concurrent use: one task feeds it, and the handler runs inside Feed.
template <typename Handler, void (Handler::*OnFrame)(std::uint8_t, std::uint8_t, std::vector<std::uint8_t>),
          std::uint8_t Sync1, std::uint8_t Sync2, std::size_t InitialCapacity = 0>
class FrameParser {
  public:
    // Without a handler good frames are consumed and dropped.
    explicit FrameParser(std::shared_ptr<Handler> handler = nullptr)
        : handler_(std::move(handler)), framer_(Sync1, Sync2, InitialCapacity) {}

    // Takes one byte; never fails. Calls the handler synchronously for each frame this byte
    // completes.
    void Feed(std::uint8_t b) {
        framer_.feed(b, [this](const FrameView& f) {
            if (handler_) {
                ((*handler_).*OnFrame)(f.id1, f.id2,
                                       std::vector<std::uint8_t>(f.payload.begin(), f.payload.end()));
            }
        });
    }

  private:
    std::shared_ptr<Handler> handler_;
    FletcherFramer framer_;
};

}  // namespace korvane::zod
