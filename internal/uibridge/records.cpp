/*
 * Turns commands and events into single JSON lines and back. Commands use their field table in
 * both directions. Events are decoded through their table but written directly by `encodeLine`, so
 * the key names and order there must stay in step with `jsonRecord(const Event*)`. Both
 * `encodeEventLine` forms end in that one function and differ only in how the payload is supplied.
 */
#include "internal/uibridge/records.h"

#include "internal/base/json.h"
#include "internal/base/timefmt.h"

namespace korvane::uibridge {

// The payload has hand-written functions because leaving it out depends on two members: an empty
// map is still written as `{}` when `HasPayload` is set.
const base::JsonRecord<Command>& jsonRecord(const Command*) {
    static constexpr base::JsonField<Command> fields[] = {
        base::jsonField<&Command::ID>("id", base::JsonOpt::OmitEmpty),
        base::jsonField<&Command::Action>("action"),
        {"payload", base::JsonOpt::OmitEmpty,
         [](base::JsonWriter& w, const Command& c) { base::encodeJson(w, c.Payload); },
         [](const Command& c) { return c.Payload.empty() && !c.HasPayload; },
         [](base::JsonDecoder& d, const base::JsonNode& n, Command& c) {
             base::decodeJson(d, n, c.Payload);
             // Assigned on each occurrence of the key, not just set to true, so a later
             // `"payload":null` clears what an earlier `{}` had set.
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
    // The line feed ends the record for the reader and is added only after encoding has succeeded.
    text->push_back('\n');
    return text;
}

namespace {

// A PayloadMap as a payload writer; an empty map leaves "payload" out.
class MapPayload final : public PayloadWriter {
  public:
    explicit MapPayload(const PayloadMap& p) : p_(p) {}
    void write(base::JsonWriter& w) const override { base::encodeJson(w, p_); }
    std::size_t sizeHint() const override { return p_.empty() ? 0 : 256; }
    bool empty() const { return p_.empty(); }

  private:
    // Refers to the caller's map without copying it, so the adapter must not outlive the call that
    // made it.
    const PayloadMap& p_;
};

// A null `payload` leaves the key out altogether.
base::Result<std::string> encodeLine(std::string_view type, const PayloadWriter* payload,
                                     std::chrono::system_clock::time_point now) {
    // The payload is encoded in place rather than copied into an Event first: Publish runs on
    // every task of the core and the payload can be large.
    base::JsonWriter w;
    // Allocated once: the envelope is under 80 bytes, the payload says what it needs.
    w.text().reserve(96 + type.size() + (payload ? payload->sizeHint() : 0));
    w.beginObject();
    w.key("type");
    w.string(type);
    w.key("ts");
    w.string(base::rfc3339NanoUTC(now));
    if (payload) {
        w.key("payload");
        payload->write(w);
    }
    w.endObject();
    // The writer remembers a failure, so one check at the end covers the whole payload, and a
    // half-written line is never returned.
    if (w.failed()) return base::fail(*w.error());
    w.text().push_back('\n');
    return std::move(w.text());
}

}  // namespace

base::Result<std::string> encodeEventLine(std::string_view type, const PayloadMap& payload,
                                          std::chrono::system_clock::time_point now) {
    const MapPayload p(payload);
    // An empty map becomes null here, which is what drops the key.
    return encodeLine(type, p.empty() ? nullptr : &p, now);
}

base::Result<std::string> encodeEventLine(std::string_view type, const PayloadWriter& payload,
                                          std::chrono::system_clock::time_point now) {
    // The writer is passed on even if it has no members to write, so "payload" appears in the line
    // in any case.
    return encodeLine(type, &payload, now);
}

base::Result<Command> decodeCommand(std::string_view line) {
    Command c;
    auto st = base::unmarshal(line, c);
    // The error alone is returned; fields filled before the failure are discarded with `c`.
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
