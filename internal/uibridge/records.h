// The two records of the bridge: commands from the desktop process to the core, events back.
// Each travels as one compact JSON object followed by a line feed:
//
//   {"id":"7","action":"connect","payload":{"baud":115200,"device":"/dev/ttyUSB0"}}
//   {"type":"command.ok","ts":"2024-05-01T09:30:12.25Z","payload":{"action":"connect","id":"7"}}
//
// Payload keys are written in byte order; decoded numbers are doubles.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace korvane::base {
class JsonWriter;
}

namespace korvane::uibridge {

// An object with string keys and any JSON values; empty means "left out".
using PayloadMap = nlohmann::json::object_t;

struct Command {
    std::string ID;      // "id", left out when empty
    std::string Action;  // "action", always written
    PayloadMap Payload;  // "payload", left out when empty unless HasPayload
    // The line carried "payload" as an object, even an empty one. `{}` and no payload mean different
    // things to some actions (an empty message selection against the default one).
    bool HasPayload = false;
};

struct Event {
    std::string Type;       // "type", lower case and dotted ("command.ok")
    std::string Timestamp;  // "ts", RFC 3339 in UTC with the fraction trimmed
    PayloadMap Payload;     // "payload", left out when empty
};

// A payload that writes itself into an event line: one object, members in key byte order, written
// with the JSON writer's own rules, so that the line is byte for byte what the same payload held as
// a PayloadMap gives. The hottest events take this way and skip building a tree.
class PayloadWriter {
  public:
    virtual ~PayloadWriter() = default;
    virtual void write(base::JsonWriter& w) const = 0;
    // About how many bytes the payload takes, so that the line is allocated once.
    virtual std::size_t sizeHint() const { return 256; }
};

// Compact JSON plus one line feed.
base::Result<std::string> encodeCommandLine(const Command& c);
// The event stamped with `now` (RFC 3339 UTC, fraction trimmed: "2024-05-01T09:30:12.25Z"); fails when a
// payload value has no JSON form (NaN, infinity).
base::Result<std::string> encodeEventLine(std::string_view type, const PayloadMap& payload,
                                          std::chrono::system_clock::time_point now);
base::Result<std::string> encodeEventLine(std::string_view type, const PayloadWriter& payload,
                                          std::chrono::system_clock::time_point now);

// One line without its line feed. Keys match ignoring letter case; unknown keys are ignored;
// a value of the wrong type makes the whole line undecodable, as it does for its writer.
base::Result<Command> decodeCommand(std::string_view line);
base::Result<Event> decodeEvent(std::string_view line);

}  // namespace korvane::uibridge
