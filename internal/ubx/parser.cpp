#include "internal/ubx/parser.h"

namespace korvane::ubx {

namespace {
// Room for a NAV-PVT frame without growing.
constexpr std::size_t kInitialCapacity = 128;
}  // namespace

Parser::Parser(std::shared_ptr<Handler> handler)
    : handler_(std::move(handler)), framer_(kSync1, kSync2, kInitialCapacity) {}

void Parser::Feed(std::uint8_t b) {
    framer_.feed(b, [this](const zod::FrameView& f) {
        if (handler_) handler_->OnUBXPacket(f.id1, f.id2, Bytes(f.payload.begin(), f.payload.end()));
    });
}

Parser NewParser(std::shared_ptr<Handler> handler) { return Parser(std::move(handler)); }

}  // namespace korvane::ubx
