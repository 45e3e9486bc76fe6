#include "internal/zod/parser.h"

namespace korvane::zod {

Parser::Parser(std::shared_ptr<Handler> handler) : handler_(std::move(handler)), framer_(kSync1, kSync2) {}

void Parser::Feed(std::uint8_t b) {
    framer_.feed(b, [this](const FrameView& f) {
        if (handler_) handler_->OnZODPacket(f.id1, f.id2, Bytes(f.payload.begin(), f.payload.end()));
    });
}

Parser NewParser(std::shared_ptr<Handler> handler) { return Parser(std::move(handler)); }

}  // namespace korvane::zod
