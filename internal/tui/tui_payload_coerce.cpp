/*
 * Turns loosely typed JSON payloads into typed values, message selections and a rate command. The
 * readers that take a key share one lookup and return an empty optional when the key is absent or
 * its type does not fit, so the caller chooses the default. The rate reader falls back to 1
 * instead, which keeps its result usable as the divisor in the rate command. Nothing here keeps
 * state between calls.
 */
#include "internal/tui/tui_payload_coerce.h"

#include <cstdlib>
#include <limits>

#include "internal/base/numbers.h"
#include "internal/base/parse.h"
#include "internal/base/strings.h"

namespace korvane::tui {
namespace {

// The returned pointer refers into `payload`, so it is good only while that object lives
// unchanged. A key holding JSON null still yields a pointer; the callers' type checks then turn it
// away.
const nlohmann::json* member(const nlohmann::json& payload, std::string_view key) {
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
}

// A JSON number truncated toward zero to a signed 64-bit integer; nothing beyond that range.
std::optional<std::int64_t> truncatedNumber(const nlohmann::json& v) {
    // The unsigned test has to come first: is_number_integer() is also true for unsigned values,
    // and reading one above the signed maximum as int64 would wrap to a negative number.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return base::doubleToInt<std::int64_t>(v.get<double>());
}

}  // namespace

std::optional<double> floatFromPayload(const nlohmann::json& payload, std::string_view key) {
    const auto* v = member(payload, key);
    if (v == nullptr) return std::nullopt;
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) {
        auto parsed = base::parseFloat(v->get_ref<const std::string&>());
        if (parsed) return *parsed;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> uint32FromPayload(const nlohmann::json& payload, std::string_view key) {
    const auto* v = member(payload, key);
    if (v == nullptr) return std::nullopt;
    if (v->is_number()) {
        auto n = truncatedNumber(*v);
        // Keeps the low 32 bits: 2.9 gives 2, -1 gives 4294967295 and 4294967296 gives 0. A number
        // beyond the 64-bit range also gives 0, not an empty result, whereas a string that fails
        // to parse gives none.
        return n ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n)) : 0u;
    }
    if (v->is_string()) {
        auto parsed = base::parseUint(v->get_ref<const std::string&>(), 0, 32);
        if (parsed) return static_cast<std::uint32_t>(*parsed);
    }
    return std::nullopt;
}

std::optional<bool> boolFromPayload(const nlohmann::json& payload, std::string_view key) {
    const auto* v = member(payload, key);
    if (v == nullptr) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    if (v->is_string()) {
        // Trimming and lowercasing let " Yes " match. An unknown word such as "maybe" ends as no
        // value, which the caller can tell from false.
        const std::string word = base::toLowerASCII(base::trimSpace(v->get_ref<const std::string&>()));
        if (word == "true" || word == "1" || word == "yes" || word == "on") return true;
        if (word == "false" || word == "0" || word == "no" || word == "off") return false;
    }
    return std::nullopt;
}

std::optional<std::string> textFromPayload(const nlohmann::json& payload, std::string_view key) {
    const auto* v = member(payload, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::int64_t rateHzFromPayload(const nlohmann::json& payload) {
    std::int64_t hz = 1;
    if (const auto* v = member(payload, "hz")) {
        if (v->is_number()) {
            hz = truncatedNumber(*v).value_or(1);
        } else if (v->is_string()) {
            auto parsed = base::parseInt(v->get_ref<const std::string&>(), 10, 64);
            if (parsed) hz = *parsed;
        }
    }
    // Zero and negative rates are raised to 1; there is no upper limit.
    return hz < 1 ? 1 : hz;
}

// Merges into `target`: names missing from `value` keep their entries, as do those whose value is
// null, an array or an object.
void fillBoolMap(std::map<std::string, bool>& target, const nlohmann::json& value) {
    if (!value.is_object()) return;
    for (const auto& [name, v] : value.items()) {
        if (v.is_boolean()) {
            target[name] = v.get<bool>();
        } else if (v.is_number()) {
            target[name] = v.get<double>() != 0;
        } else if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            // A string always sets the entry, so "yes" stores false here although boolFromPayload
            // reads it as true.
            target[name] = s == "1" || base::equalFoldASCII(s, "true");
        }
    }
}

uimodel::MessageSelection selectionFromPayload(const nlohmann::json& payload) {
    uimodel::MessageSelection sel;
    // A null payload lists the known names, all off; an object yields only the names it carries.
    if (payload.is_null()) {
        for (auto name : uimodel::nmeaMessageOrder) sel.NMEA[std::string(name)] = false;
        for (auto name : uimodel::navMessageOrder) sel.NAV[std::string(name)] = false;
        for (const auto& [eph, msm] : uimodel::rtcmMessagePairs) {
            sel.RTCM[std::string(eph)] = false;
            sel.RTCM[std::string(msm)] = false;
        }
        sel.RTCM["1005"] = false;
        return sel;
    }
    if (const auto* v = member(payload, "nmea")) fillBoolMap(sel.NMEA, *v);
    if (const auto* v = member(payload, "rtcm")) fillBoolMap(sel.RTCM, *v);
    if (const auto* v = member(payload, "nav")) fillBoolMap(sel.NAV, *v);
    return sel;
}

// An unset variable and a blank one both come back as an empty string.
std::string getenvTrim(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(base::trimSpace(v));
}

zod::Bytes makeRateCommand(std::int64_t hz) {
    // `hz` must not be 0. The division drops the remainder, so 3 gives 333.
    const auto period = static_cast<std::uint16_t>(1000 / hz);
    // The period goes low byte first: 1 Hz gives 1000, stored as 0xE8, 0x03. The six bytes not
    // listed are zero.
    const std::uint8_t payload[16] = {0x00,
                                      0x00,
                                      0x01,
                                      0x00,
                                      static_cast<std::uint8_t>(hz & 0xFF),
                                      0x00,
                                      0x00,
                                      0x00,
                                      static_cast<std::uint8_t>(period & 0xFF),
                                      static_cast<std::uint8_t>(period >> 8)};
    return zod::GenerateZODPacket(0x0644, payload);
}

}  // namespace korvane::tui
