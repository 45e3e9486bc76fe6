#include "velm_ui/validation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "internal/base/format.h"
#include "internal/base/parse.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace korvane::velm_ui {

namespace {

using base::failf;
using base::Status;
using Json = nlohmann::json;

constexpr std::array<std::string_view, 30> kAllowedActions{
    "connect",           "disconnect",      "serial_list",   "serial_set",        "tcp_set",
    "raw_log_set",       "msg_bulk_poll",   "msg_bulk_set",  "cfgfixedllax_poll", "cfgfixedllax_set",
    "cfgsurvey_set",     "cfgfixed_unlock", "cfgmsg_poll",   "cfgmsg_set",        "rate_poll",
    "apply_rate",        "elev_poll",       "elev_set",      "simple_rst_set",    "cfg_save",
    "cfg_load",          "send_cmd_file",   "fw_version",    "fw_upgrade",        "ntrip_get",
    "ntrip_sourcetable", "ntrip_save",      "ntrip_connect", "ntrip_disconnect",  "ntrip_status",
};

constexpr std::array<std::string_view, 18> kReceiverActions{
    "msg_bulk_poll",   "msg_bulk_set", "cfgfixedllax_poll", "cfgfixedllax_set", "cfgsurvey_set",
    "cfgfixed_unlock", "cfgmsg_poll",  "cfgmsg_set",        "rate_poll",        "apply_rate",
    "elev_poll",       "elev_set",     "simple_rst_set",    "cfg_save",         "cfg_load",
    "send_cmd_file",   "fw_version",   "fw_upgrade",
};

constexpr std::array<double, 5> kBaudRates{9600, 115200, 230400, 460800, 921600};
constexpr std::array<double, 3> kRates{1, 5, 10};
constexpr std::array<double, 3> kMessageGroups{240, 248, 1};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view s) {
    return std::find(set.begin(), set.end(), s) != set.end();
}

// Limits print as the texts print numbers: 1e+08, 65535, -10000.
std::string num(double v) { return base::formatFloatV(v); }

const Json* lookup(const Payload& p, std::string_view key) {
    auto it = p.find(std::string(key));
    return it == p.end() ? nullptr : &it->second;
}

// Integers of either sign and floats are numbers; booleans and numeric texts are not.
std::optional<double> number(const Payload& p, std::string_view key) {
    const Json* v = lookup(p, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

bool isText(const Payload& p, std::string_view key, const std::string** out = nullptr) {
    const Json* v = lookup(p, key);
    if (v == nullptr || !v->is_string()) return false;
    if (out != nullptr) *out = &v->get_ref<const std::string&>();
    return true;
}

bool isNonEmptyText(const Payload& p, std::string_view key) {
    const std::string* s = nullptr;
    return isText(p, key, &s) && !s->empty();
}

Status checkRange(const Payload& p, std::string_view key, double low, double high) {
    std::optional<double> v = number(p, key);
    if (!v || !std::isfinite(*v) || *v < low || *v > high) {
        return failf("{} must be between {} and {}", key, num(low), num(high));
    }
    return {};
}

Status checkWholeRange(const Payload& p, std::string_view key, double low, double high) {
    std::optional<double> v = number(p, key);
    // NaN has no whole value; the infinities are whole but fail the range.
    if (!v || std::trunc(*v) != *v) return failf("{} must be a whole number", key);
    return checkRange(p, key, low, high);
}

template <std::size_t N>
Status checkChoice(const Payload& p, std::string_view key, const std::array<double, N>& values) {
    std::optional<double> v = number(p, key);
    if (!v || std::find(values.begin(), values.end(), *v) == values.end()) {
        return failf("{} has an unsupported value", key);
    }
    return {};
}

Status checkOptionalBool(const Payload& p, std::string_view key) {
    const Json* v = lookup(p, key);
    if (v != nullptr && !v->is_boolean()) return failf("{} must be a boolean", key);
    return {};
}

Status checkKeys(const Payload& p, std::span<const std::string_view> allowed, std::string_view message) {
    for (const auto& [key, value] : p) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            return base::fail(base::Error(fmt::format(fmt::runtime(message), base::quote(key))));
        }
    }
    return {};
}

// host:port as the network layer splits it: "[v6]:port" in brackets, otherwise exactly one colon.
bool splitHostPort(std::string_view hp, std::string_view& host, std::string_view& port) {
    std::size_t i = hp.rfind(':');
    if (i == hp.npos) return false;
    std::size_t j = 0, k = 0;
    if (!hp.empty() && hp[0] == '[') {
        std::size_t end = hp.find(']');
        if (end == hp.npos || end + 1 != i) return false;
        host = hp.substr(1, end - 1);
        j = 1;
        k = end + 1;
    } else {
        host = hp.substr(0, i);
        if (host.find(':') != host.npos) return false;
    }
    if (hp.substr(j).find('[') != hp.npos || hp.substr(k).find(']') != hp.npos) return false;
    port = hp.substr(i + 1);
    return true;
}

Status validateTcp(const Payload& p) {
    const std::string* addr = nullptr;
    std::string_view host, port;
    if (!isText(p, "addr", &addr) || addr->size() > 320 || addr->find_first_of(" \t\r\n") != addr->npos ||
        !splitHostPort(*addr, host, port) || host.empty() || port.empty()) {
        return failf("TCP address must use IP:port format");
    }
    base::Result<int> n = base::atoi(port);
    if (!n || *n < 1 || *n > 65535) return failf("TCP port must be between 1 and 65535");
    return {};
}

Status validateCfgmsg(const Payload& p) {
    if (auto st = checkChoice(p, "group", kMessageGroups); !st) return st;
    return checkWholeRange(p, "class_id", 0, 255);
}

Status validateFirmware(std::string_view action, const Payload& p) {
    const bool upgrade = action == "fw_upgrade";
    if (upgrade && !isNonEmptyText(p, "file")) return failf("firmware file is required");
    static constexpr std::string_view kKeys[] = {"baud_new", "verify", "debug", "file"};
    std::span<const std::string_view> keys(kKeys, upgrade ? 4 : 3);
    if (auto st = checkKeys(p, keys, "firmware payload field {} is not allowed"); !st) return st;
    if (lookup(p, "baud_new") != nullptr) {
        if (auto st = checkChoice(p, "baud_new", kBaudRates); !st) return st;
    }
    for (std::string_view key : {"verify", "debug"}) {
        const Json* v = lookup(p, key);
        if (v == nullptr) continue;
        if (!v->is_boolean()) return failf("{} must be a boolean", key);
        // The window offers neither: a verifying or debug upgrade is a bench tool's job.
        if (v->get<bool>()) return failf("{} is not available in the Velm UI", key);
    }
    return {};
}

// The server field names a host, a name or an address, and nothing else: what the operator typed
// instead is named, so that the fix is plain.
Status checkNtripServer(std::string_view url) {
    if (url.find("://") != url.npos) {
        return failf("NTRIP server must be a host name or address, without a scheme such as http://");
    }
    if (url.find('@') != url.npos) {
        return failf("NTRIP server must be a host name or address, without a user (use the user field)");
    }
    if (url.find('/') != url.npos)
        return failf("NTRIP server must be a host name or address, without a path");
    if (url.find_first_of(" \t\r\n") != url.npos) {
        return failf("NTRIP server must be a host name or address, without spaces");
    }
    if (url.size() > 253) return failf("NTRIP server must be at most 253 characters");
    return {};
}

Status validateNtrip(std::string_view action, const Payload& p) {
    const bool save = action == "ntrip_save";
    static constexpr std::string_view kKeys[] = {"base_url",     "port",      "user",          "password",
                                                 "mountpoint",   "sendGGA",   "log_to_file",   "enabled",
                                                 "auto_connect", "ntrip_ver", "clear_password"};
    std::span<const std::string_view> keys(kKeys, save ? 11 : 4);
    if (auto st = checkKeys(p, keys, "NTRIP payload field {} is not allowed"); !st) return st;
    const std::string* url = nullptr;
    if (!isText(p, "base_url", &url) || url->empty()) return failf("NTRIP server is required");
    if (auto st = checkNtripServer(*url); !st) return st;
    if (auto st = checkWholeRange(p, "port", 1, 65535); !st) return st;
    for (std::string_view key : {"user", "password"}) {
        const Json* v = lookup(p, key);
        if (v != nullptr && (!v->is_string() || v->get_ref<const std::string&>().size() > 512)) {
            return failf("{} must be text of at most 512 characters", key);
        }
    }
    if (!save) return {};
    const std::string* mount = nullptr;
    if (!isText(p, "mountpoint", &mount) || !validNtripMountpoint(*mount)) {
        return failf("NTRIP mountpoint must not contain whitespace, controls, or backslashes");
    }
    const std::string* ver = nullptr;
    if (!isText(p, "ntrip_ver", &ver) || (*ver != "v1" && *ver != "v2")) {
        return failf("NTRIP version must be v1 or v2");
    }
    for (std::string_view key : {"sendGGA", "log_to_file", "enabled", "auto_connect", "clear_password"}) {
        if (auto st = checkOptionalBool(p, key); !st) return st;
    }
    return {};
}

}  // namespace

bool isAllowedAction(std::string_view action) { return contains(kAllowedActions, action); }
bool isReceiverAction(std::string_view action) { return contains(kReceiverActions, action); }
bool isFirmwareAction(std::string_view action) { return action == "fw_version" || action == "fw_upgrade"; }

bool validNtripMountpoint(std::string_view mountpoint) {
    std::string_view m = base::trimSpace(mountpoint);
    if (m.empty() || m.size() > 255) return false;
    for (std::size_t i = 0; i < m.size();) {
        auto [r, size] = base::decodeRune(m.substr(i));
        if (r <= 0x20 || r == 0x7F || r == '\\') return false;
        i += size;
    }
    return true;
}

Status validateCommand(std::string_view action, const Payload& p) {
    if (!isAllowedAction(action)) {
        return failf("action {} is not available in the configuration UI", base::quote(action));
    }
    if (action == "tcp_set") return validateTcp(p);
    if (action == "serial_set") {
        if (!isNonEmptyText(p, "device")) return failf("serial device is required");
        return checkChoice(p, "baud", kBaudRates);
    }
    if (action == "raw_log_set") {
        if (p.size() != 1) return failf("raw log payload only accepts enabled");
        const Json* v = lookup(p, "enabled");
        if (v == nullptr || !v->is_boolean()) return failf("enabled must be a boolean");
        return {};
    }
    if (action == "apply_rate") return checkChoice(p, "hz", kRates);
    if (action == "msg_bulk_set") {
        if (auto st = checkChoice(p, "hz", kRates); !st) return st;
        return checkWholeRange(p, "interval_ms", 100, 300);
    }
    if (action == "cfgmsg_poll") return validateCfgmsg(p);
    if (action == "cfgmsg_set") {
        if (auto st = validateCfgmsg(p); !st) return st;
        return checkWholeRange(p, "period", 0, 255);
    }
    if (action == "elev_set") {
        if (auto st = checkRange(p, "trk_deg", -90, 90); !st) return st;
        return checkRange(p, "navi_deg", -90, 90);
    }
    if (action == "simple_rst_set") return checkWholeRange(p, "mode", 0, 3);
    if (action == "cfgsurvey_set") {
        if (auto st = checkWholeRange(p, "duralimi_s", 1, 86400); !st) return st;
        return checkWholeRange(p, "acclim_mm", 1, 100000000);
    }
    if (action == "cfgfixedllax_set") {
        if (auto st = checkRange(p, "lat", -90, 90); !st) return st;
        if (auto st = checkRange(p, "lon", -180, 180); !st) return st;
        return checkRange(p, "h", -10000, 100000);
    }
    if (action == "send_cmd_file") {
        if (!isNonEmptyText(p, "file")) return failf("command file is required");
        return checkWholeRange(p, "interval_ms", 100, 300);
    }
    if (isFirmwareAction(action)) return validateFirmware(action, p);
    if (action == "ntrip_save" || action == "ntrip_sourcetable") return validateNtrip(action, p);
    return {};
}

Payload canonicalFirmwarePayload(const Payload& payload, const std::string* file) {
    Payload out{{"verify", false}, {"debug", false}};
    if (file != nullptr) out["file"] = *file;
    if (const Json* baud = lookup(payload, "baud_new"); baud != nullptr && baud->is_number()) {
        out["baud_new"] = baud->get<double>();
    }
    return out;
}

}  // namespace korvane::velm_ui
