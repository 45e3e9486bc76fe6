/*
 * Turns a page's selection into frames for the receiver. One walk over the selection yields a full
 * id and a wanted rate per message, and the full, differential and poll builders all start from
 * that list, so they agree on order. The two configuring builders put a rate frame in front; the
 * poll builders use only the ids. Nothing is kept between calls: what the receiver is known to
 * have comes in as an argument.
 */
#include "internal/tui/uimodel/msg_config.h"

#include "internal/base/parse.h"
#include "internal/zod/zod_commands.h"

namespace korvane::uimodel {

namespace {

constexpr std::uint8_t kAllPorts = 0xFF;

std::optional<std::uint16_t> idByName(std::span<const MessageID> table, std::string_view name) {
    for (const auto& m : table) {
        if (m.name == name) return m.fullId;
    }
    return std::nullopt;
}

// The view returned points at a string literal in the table, so it stays valid after the call.
std::optional<std::string_view> nameById(std::span<const MessageID> table, std::uint16_t fullId) {
    for (const auto& m : table) {
        if (m.fullId == fullId) return m.name;
    }
    return std::nullopt;
}

bool isOn(const std::map<std::string, bool>& m, std::string_view name) {
    // The map has no transparent comparator, so the lookup needs a std::string key.
    const auto it = m.find(std::string(name));
    return it != m.end() && it->second;
}

struct Target {
    std::uint16_t fullId;
    std::uint8_t rate;  // wanted: 1 on, 0 off
};

// Every message a selection configures, in command order (the rate frame aside).
std::vector<Target> targets(const MessageSelection& sel) {
    std::vector<Target> out;
    auto add = [&](std::uint16_t id, bool on) { out.push_back({id, static_cast<std::uint8_t>(on ? 1 : 0)}); };
    // The order array sets the sequence, not the id table, which is sorted by id: ZDA (0xF007)
    // comes before VTG (0xF006).
    for (std::string_view name : nmeaMessageOrder) {
        if (auto id = nmeaMessageID(name)) add(*id, isOn(sel.NMEA, name));
    }
    // std::map keeps the labels sorted by bytes.
    for (const auto& [label, on] : sel.RTCM) {
        // Unlike NMEA and NAV names, an RTCM message absent from the selection gets no target at
        // all. To switch one off, the selection must hold its label with false. Labels that are
        // not numbers or have no id are passed over.
        const auto number = ParseRTCMLabelDecimal(label);
        if (!number) continue;
        if (auto id = RTCMProtoID(*number)) add(*id, on);
    }
    for (std::string_view name : navMessageOrder) {
        if (auto id = navMessageID(name)) add(*id, isOn(sel.NAV, name));
    }
    return out;
}

Frame rateFrame(int hz) { return zod::ConfigOutputRate(static_cast<std::uint8_t>(hz <= 0 ? 1 : hz)); }

}  // namespace

std::optional<std::uint16_t> nmeaMessageID(std::string_view name) { return idByName(nmeaMessageIDs, name); }
std::optional<std::string_view> nmeaMessageName(std::uint16_t fullId) {
    return nameById(nmeaMessageIDs, fullId);
}
std::optional<std::uint16_t> navMessageID(std::string_view name) { return idByName(navMessageIDs, name); }
std::optional<std::string_view> navMessageName(std::uint16_t fullId) {
    return nameById(navMessageIDs, fullId);
}

std::optional<int> ParseRTCMLabelDecimal(std::string_view label) {
    auto v = base::atoi(label);
    if (!v) return std::nullopt;
    return *v;
}

std::optional<std::uint16_t> RTCMProtoID(int number) {
    for (const auto& m : rtcmMessageIDs) {
        if (m.number == number) return m.fullId;
    }
    return std::nullopt;
}

std::vector<std::uint16_t> RTCMProtoIDsForDecimal(int number) {
    if (auto id = RTCMProtoID(number)) return {*id};
    return {};
}

std::vector<Frame> BuildConfigCommands(int hz, const MessageSelection& sel) {
    std::vector<Frame> frames{rateFrame(hz)};
    for (const Target& t : targets(sel)) frames.push_back(zod::ConfigMessage(t.fullId, t.rate, kAllPorts));
    return frames;
}

DiffConfigCommands BuildDiffConfigCommands(int hz, const MessageSelection& sel,
                                           const std::map<std::uint16_t, std::uint8_t>& knownRates) {
    DiffConfigCommands out;
    out.frames.push_back(rateFrame(hz));
    for (const Target& t : targets(sel)) {
        // An id with no known rate is sent, and so is one whose rate differs: a known 5 is not the
        // wanted 1.
        if (const auto it = knownRates.find(t.fullId); it != knownRates.end() && it->second == t.rate) {
            ++out.skipped;
            continue;
        }
        out.frames.push_back(zod::ConfigMessage(t.fullId, t.rate, kAllPorts));
    }
    return out;
}

std::vector<std::uint16_t> BuildPollIDs(const MessageSelection& sel) {
    std::vector<std::uint16_t> ids;
    // The wanted rate is dropped, so messages that are off are polled as well.
    for (const Target& t : targets(sel)) ids.push_back(t.fullId);
    return ids;
}

std::vector<Frame> BuildPollCommands(const MessageSelection& sel) {
    std::vector<Frame> frames;
    for (std::uint16_t id : BuildPollIDs(sel)) frames.push_back(zod::PollMsgConfig(id));
    return frames;
}

}  // namespace korvane::uimodel
