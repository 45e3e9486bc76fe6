#include "internal/uibridge/records.h"

#include "internal/base/json.h"
#include "internal/base/timefmt.h"

namespace korvane::uibridge {

const base::JsonRecord<Command>& jsonRecord(const Command*) {
    static constexpr base::JsonField<Command> fields[] = {
        base::jsonField<&Command::ID>("id", base::JsonOpt::OmitEmpty),
        base::jsonField<&Command::Action>("action"),
        {"payload", base::JsonOpt::OmitEmpty,
         [](base::JsonWriter& w, const Command& c) { base::encodeJson(w, c.Payload); },
         [](const Command& c) { return c.Payload.empty() && !c.HasPayload; },
         [](base::JsonDecoder& d, const base::JsonNode& n, Command& c) {
             base::decodeJson(d, n, c.Payload);
             c.HasPayload = n.kind == base::JsonKind::Object;
         }},
    };
    static constexpr base::JsonRecord<Command> record{"Command", fields};
    return record;
}

const base::JsonRecord<Event>& jsonRecord(const Event*) {
    static constexpr base::JsonField<Event> fields[] = {
        base::jsonField<&Event::Type>("type"),
        base::jsonField<&Event::Timestamp>("ts"),
        base::jsonField<&Event::Payload>("payload", base::JsonOpt::OmitEmpty),
    };
    static constexpr base::JsonRecord<Event> record{"Event", fields};
    return record;
}

base::Result<std::string> encodeCommandLine(const Command& c) {
    auto text = base::marshal(c);
    if (!text) return text;
    text->push_back('\n');
    return text;
}

base::Result<std::string> encodeEventLine(std::string_view type, const PayloadMap& payload,
                                          std::chrono::system_clock::time_point now) {
    // The payload is encoded in place rather than copied into an Event first: Publish runs on
    // every task of the core and the payload can be large.
    base::JsonWriter w;
    // Most event lines are a few hundred bytes: start there instead of growing from nothing.
    w.text().reserve(384);
    w.beginObject();
    w.key("type");
    w.string(type);
    w.key("ts");
    w.string(base::rfc3339NanoUTC(now));
    if (!payload.empty()) {
        w.key("payload");
        base::encodeJson(w, payload);
    }
    w.endObject();
    if (w.failed()) return base::fail(*w.error());
    w.text().push_back('\n');
    return std::move(w.text());
}

base::Result<Command> decodeCommand(std::string_view line) {
    Command c;
    auto st = base::unmarshal(line, c);
    if (!st) return base::fail(st.error());
    return c;
}

base::Result<Event> decodeEvent(std::string_view line) {
    Event e;
    auto st = base::unmarshal(line, e);
    if (!st) return base::fail(st.error());
    return e;
}

}  // namespace korvane::uibridge
