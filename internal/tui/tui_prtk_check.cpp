// Checks of the engine results relayed through the core: every payload travels on to all clients and
// into snapshots, so only well-formed, bounded results of the three known kinds pass.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/tui/tui_prtk.h"

namespace korvane::tui {
namespace {

// The limit applies to the encoded event_payload alone, and a payload of exactly 262144 bytes
// still passes.
constexpr std::size_t kMaxEventBytes = 256 * 1024;
// Indexed by solution_state, so the order matters: state 2 must come with "FLOAT". The size has to
// agree with the 0 to 7 range in validatePosition.
constexpr std::array<std::string_view, 8> kQualityByState = {"NONE", "FIX",    "FLOAT", "SBAS",
                                                             "DGPS", "SINGLE", "PPP",   "DR"};
// App::handlePrtkPublish reads the state as a string without checking it again, and treats "error"
// and "stopped" as the end of the relay; a new state would count as active there.
constexpr std::array<std::string_view, 6> kEngineStates = {"error",    "running",     "stopped",
                                                           "starting", "waiting_rov", "waiting_correction"};
constexpr std::string_view kSystemLetters = "GREJCIS";

// The result points into obj and is valid only as long as obj is unchanged. A member that is
// present but null gives a non-null pointer, so callers still have to check the type.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A missing member, one of another type and a non-finite number all come back empty, so callers
// refuse them alike.
std::optional<double> number(const nlohmann::json& obj, std::string_view key) {
    const auto* v = member(obj, key);
    return v == nullptr ? std::nullopt : numericPayloadValue(*v);
}

bool isBool(const nlohmann::json& obj, std::string_view key) {
    const auto* v = member(obj, key);
    return v != nullptr && v->is_boolean();
}

// A string member of `min` to `max` bytes.
bool textOfLength(const nlohmann::json& obj, std::string_view key, std::size_t min, std::size_t max) {
    const auto* v = member(obj, key);
    if (v == nullptr || !v->is_string()) return false;
    const auto n = v->get_ref<const std::string&>().size();
    return n >= min && n <= max;
}

// An empty value fails. The test is on the value and not on the JSON type, so 3.0 passes like 3,
// while 2.5 does not.
bool wholeInRange(std::optional<double> v, double lo, double hi) {
    return v && std::trunc(*v) == *v && *v >= lo && *v <= hi;
}

base::Status fail(std::string text) { return base::fail(base::Error(std::move(text))); }

base::Status validateSignal(const nlohmann::json& sig) {
    if (!sig.is_object()) return fail("satellite.update signal must be an object");
    auto snr = number(sig, "snr");
    // Both snr limits are exclusive: 0 and 100 are refused, 0.1 and 99.9 pass.
    if (!textOfLength(sig, "code", 1, 3) || !textOfLength(sig, "band", 1, 7) || !snr || !(*snr > 0) ||
        !(*snr < 100)) {
        return fail("satellite.update signal fields are invalid");
    }
    if (!isBool(sig, "used")) return fail("satellite.update signal used must be boolean");
    return {};
}

base::Status validateSatellite(const nlohmann::json& sat) {
    if (!sat.is_object()) return fail("satellite.update satellite must be an object");
    const auto* system = member(sat, "system");
    // The length must be 1 because only the first character is looked up; without that, "GR" would
    // pass as "G".
    const bool systemOK =
        system != nullptr && system->is_string() && system->get_ref<const std::string&>().size() == 1 &&
        kSystemLetters.find(system->get_ref<const std::string&>()[0]) != std::string_view::npos;
    if (!textOfLength(sat, "id", 2, 4) || !systemOK || !wholeInRange(number(sat, "prn"), 1, 999)) {
        return fail("satellite.update satellite identity is invalid");
    }
    if (!isBool(sat, "used")) return fail("satellite.update satellite used must be boolean");
    const auto* signals = member(sat, "signals");
    // The array must be present but may be empty, as for a satellite without signals.
    if (signals == nullptr || !signals->is_array() || signals->size() > 16) {
        return fail("satellite.update signals must be a bounded array");
    }
    for (const auto& sig : *signals) {
        if (auto st = validateSignal(sig); !st) return st;
    }
    return {};
}

base::Status validatePosition(const nlohmann::json& p) {
    if (!isBool(p, "valid")) return fail("position.update valid must be boolean");
    auto state = number(p, "solution_state");
    if (!wholeInRange(state, 0, 7))
        return fail("position.update solution_state must be an integer from 0 to 7");
    // The check above has to come first: it guarantees a whole number from 0 to 7, which makes
    // both the cast and the table index below valid.
    const int s = static_cast<int>(*state);
    const auto* q = member(p, "quality");
    // A missing or non-text quality becomes an empty string, which matches no table entry and is
    // therefore refused below.
    const std::string quality = q != nullptr && q->is_string() ? q->get<std::string>() : std::string();
    if (quality != kQualityByState[static_cast<std::size_t>(s)]) {
        return fail(fmt::format("position.update quality {} does not match solution_state {}",
                                base::quote(quality), s));
    }
    // The member is known to exist and to be boolean from the first check, so it is read without a
    // null test. A valid position needs a state other than 0 and an invalid one needs exactly 0;
    // coordinates are looked at only when valid.
    if (member(p, "valid")->get<bool>()) {
        if (s == 0) return fail("valid position.update cannot use solution_state 0");
        auto lat = number(p, "lat"), lon = number(p, "lon"), alt = number(p, "alt");
        // The limits themselves are allowed, such as latitude 90 or longitude -180. Altitude only
        // has to be a finite number.
        if (!lat || !lon || !alt || *lat < -90 || *lat > 90 || *lon < -180 || *lon > 180) {
            return fail("position.update coordinates are invalid");
        }
    } else if (s != 0) {
        return fail("invalid position.update must use solution_state 0");
    }
    return {};
}

}  // namespace

std::optional<double> numericPayloadValue(const nlohmann::json& v) {
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>();
    // A json value built in code can hold NaN or infinity, which would get past range tests
    // written as "less than" or "greater than".
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

base::Status validatePrtkSatellites(const nlohmann::json& satellites) {
    if (!satellites.is_array()) return fail("satellite.update satellites must be an array");
    if (satellites.size() > 256) return fail("satellite.update contains too many satellites");
    // The first bad satellite refuses the whole list, so clients do not get a partial one.
    for (const auto& sat : satellites) {
        if (auto st = validateSatellite(sat); !st) return st;
    }
    return {};
}

base::Status validatePrtkEventPayload(std::string_view type, const nlohmann::json& p) {
    // Position and satellite events need a sequence, with no upper limit; status events are
    // exempt.
    if (type != "prtk.status" &&
        !wholeInRange(number(p, "sequence"), 0, std::numeric_limits<double>::infinity())) {
        return fail(fmt::format("{} sequence must be a non-negative integer", type));
    }
    if (type == "prtk.status") {
        const auto* state = member(p, "state");
        if (state == nullptr || !state->is_string() ||
            std::find(kEngineStates.begin(), kEngineStates.end(), state->get_ref<const std::string&>()) ==
                kEngineStates.end()) {
            return fail("prtk.status state is invalid");
        }
        return {};
    }
    if (type == "position.update") return validatePosition(p);
    // What remains is handled as satellite.update, so the caller must have ruled out other types,
    // as validatePrtkPublishCommand does.
    const auto* complete = member(p, "complete");
    if (complete == nullptr || !complete->is_boolean() || !complete->get<bool>()) {
        return fail("satellite.update complete must be true");
    }
    const auto* sats = member(p, "satellites");
    // A missing list is passed on as null, which then fails the array check with the same message
    // as a list of the wrong type.
    return validatePrtkSatellites(sats == nullptr ? nlohmann::json() : *sats);
}

base::Result<PrtkEvent> validatePrtkPublishCommand(std::string_view /*id*/, std::string_view /*action*/,
                                                   const nlohmann::json& payload) {
    const auto* type = member(payload, "event_type");
    if (type == nullptr || !type->is_string()) return base::fail(base::Error("missing payload.event_type"));
    PrtkEvent ev;
    ev.type = type->get<std::string>();
    if (ev.type != "prtk.status" && ev.type != "position.update" && ev.type != "satellite.update") {
        return base::failf("unsupported PRTK event type: {}", ev.type);
    }
    const auto* body = member(payload, "event_payload");
    if (body == nullptr || !body->is_object())
        return base::fail(base::Error("missing payload.event_payload"));
    const auto* source = member(*body, "source");
    // The comparison is exact, so "PRTK" is refused here, although App::prtkAllowsEvent ignores
    // case.
    if (source == nullptr || !source->is_string() || source->get_ref<const std::string&>() != "prtk") {
        return base::fail(base::Error("PRTK event source must be prtk"));
    }
    auto schema = number(*body, "schema_version");
    if (!schema || *schema != 1) return base::fail(base::Error("PRTK event schema_version must be 1"));
    // The size is taken from a fresh encoding of the body and not from the text received. It is
    // checked before the type's own rules, so an oversized event is refused for its size whatever
    // else is wrong with it.
    auto encoded = base::marshal(*body);
    if (!encoded) return base::fail(base::wrap("encode PRTK event", encoded.error()));
    if (encoded->size() > kMaxEventBytes) return base::fail(base::Error("PRTK event exceeds 256 KiB"));
    if (auto st = validatePrtkEventPayload(ev.type, *body); !st) return base::fail(st.error());
    // The body is copied whole, including members that no check looks at; these count towards the
    // size limit as well.
    ev.payload = *body;
    return ev;
}

}  // namespace korvane::tui
