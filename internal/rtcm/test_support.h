// Helpers shared by the rtcm tests: feeding streams through a Parser.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "internal/rtcm/parser.h"
#include "internal/rtcm/test_frame_writer.h"

namespace korvane::rtcm::testing {

struct Outcome {
    std::size_t byteIndex = 0;  // index of the byte whose Feed (or the Next after it) produced this
    std::optional<RTCMMessage> message;
    std::optional<std::string> error;
};

// Feeds every byte and drains held-back frames with Next(), the way a read loop should.
inline std::vector<Outcome> feedAll(Parser& p, const std::vector<std::uint8_t>& bytes) {
    std::vector<Outcome> out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        for (auto r = p.Feed(bytes[i]); r.complete || r.error; r = p.Next()) {
            Outcome o;
            o.byteIndex = i;
            o.message = std::move(r.message);
            if (r.error) o.error = r.error->message();
            out.push_back(std::move(o));
        }
    }
    return out;
}

// The one message a frame yields when fed to a fresh parser.
inline RTCMMessage parseFrame(const std::vector<std::uint8_t>& f) {
    Parser p;
    auto outcomes = feedAll(p, f);
    if (outcomes.size() != 1 || !outcomes[0].message) throw std::runtime_error("frame did not parse");
    return std::move(*outcomes[0].message);
}

inline RTCMMessage parseFrame(const BitWriter& w) { return parseFrame(frame(w)); }

}  // namespace korvane::rtcm::testing
