/*
 * Loads app.json over the built-in defaults and passes single changed keys to the shared config
 * writer. The jsonRecord overloads tie struct members to JSON keys, and the one for AppConfig
 * doubles as the list of sections that decodeSections walks. loadAppConfigFrom reads the text, has
 * it decoded section by section into the result, then normalises the TCP times whether or not a
 * file was read. Saving does not start from an AppConfig: saveAppConfigKeys forwards just the keys
 * it is given, so defaults filled in by a load are not among them.
 */
#include "internal/tui/app_config.h"

#include <fmt/format.h>

#include <filesystem>

#include "internal/config/path.h"
#include "internal/config/private_file.h"

namespace korvane::tui {

// The pointer serves only to select the overload and is not read, so a null one will do. The
// record is static because it is returned by reference.
const base::JsonRecord<DeviceSection>& jsonRecord(const DeviceSection*) {
    using C = DeviceSection;
    static constexpr base::JsonField<C> fields[] = {
        base::jsonField<&C::Port>("port"),
        base::jsonField<&C::BaudRate>("baudrate"),
        base::jsonField<&C::RTSCTS>("rtscts"),
    };
    static constexpr base::JsonRecord<C> record{"DeviceConfig", fields};
    return record;
}

const base::JsonRecord<LogSection>& jsonRecord(const LogSection*) {
    using C = LogSection;
    // These spellings are the file format: "to-file" has a hyphen where "trace_level" has an
    // underscore. Renaming one would leave the value in existing files unmatched.
    static constexpr base::JsonField<C> fields[] = {
        base::jsonField<&C::Dir>("dir"),
        base::jsonField<&C::ToFile>("to-file"),
        base::jsonField<&C::TraceLevel>("trace_level"),
    };
    static constexpr base::JsonRecord<C> record{"LogConfig", fields};
    return record;
}

const base::JsonRecord<TCPClientSection>& jsonRecord(const TCPClientSection*) {
    using C = TCPClientSection;
    static constexpr base::JsonField<C> fields[] = {
        base::jsonField<&C::DialTimeoutMs>("dial_timeout_ms"),
        base::jsonField<&C::InactiveTimeoutMs>("inactive_timeout_ms"),
        base::jsonField<&C::ReconnectIntervalMs>("reconnect_interval_ms"),
        base::jsonField<&C::LastHost>("last_host"),
        base::jsonField<&C::LastPort>("last_port"),
    };
    static constexpr base::JsonRecord<C> record{"TCPClientConfig", fields};
    return record;
}

const base::JsonRecord<NtripServerSection>& jsonRecord(const NtripServerSection*) {
    using C = NtripServerSection;
    static constexpr base::JsonField<C> fields[] = {
        base::jsonField<&C::Enabled>("enabled"),
        base::jsonField<&C::Host>("host"),
        base::jsonField<&C::Port>("port"),
        base::jsonField<&C::Mountpoint>("mountpoint"),
        base::jsonField<&C::User>("user", base::JsonOpt::OmitEmpty),
        base::jsonField<&C::Password>("password", base::JsonOpt::OmitEmpty),
    };
    static constexpr base::JsonRecord<C> record{"NtripServerConfig", fields};
    return record;
}

const base::JsonRecord<ExternalProgramSection>& jsonRecord(const ExternalProgramSection*) {
    using C = ExternalProgramSection;
    // Both AppConfig::PPP and AppConfig::Plot use this record, so a key added here appears in the
    // two sections alike.
    static constexpr base::JsonField<C> fields[] = {
        base::jsonField<&C::Cmd>("cmd"),
        base::jsonField<&C::Args>("args"),
    };
    static constexpr base::JsonRecord<C> record{"ExternalProgramConfig", fields};
    return record;
}

const base::JsonRecord<AccuracySection>& jsonRecord(const AccuracySection*) {
    using C = AccuracySection;
    static constexpr base::JsonField<C> fields[] = {
        base::jsonField<&C::CovWindow>("cov_window"),
        base::jsonField<&C::RmsWindow>("rms_window"),
    };
    static constexpr base::JsonRecord<C> record{"AccuracyConfig", fields};
    return record;
}

const base::JsonRecord<WindowSection>& jsonRecord(const WindowSection*) {
    using C = WindowSection;
    static constexpr base::JsonField<C> fields[] = {
        base::jsonField<&C::Width>("width"),
        base::jsonField<&C::Height>("height"),
        base::jsonField<&C::Title>("title"),
    };
    static constexpr base::JsonRecord<C> record{"WindowConfig", fields};
    return record;
}

const base::JsonRecord<AppConfig>& jsonRecord(const AppConfig*) {
    using C = AppConfig;
    // decodeSections builds its key list from this table, so a member of AppConfig without a line
    // here is not read. "tcpsvr" is a bare number, yet counts as a section of its own.
    static constexpr base::JsonField<C> fields[] = {
        base::jsonField<&C::Device>("device"),
        base::jsonField<&C::Log>("log"),
        base::jsonField<&C::TCPClient>("tcp_client"),
        base::jsonField<&C::TcpSvr>("tcpsvr"),
        base::jsonField<&C::NtripServer>("ntripserver"),
        base::jsonField<&C::PPP>("ppp"),
        base::jsonField<&C::Plot>("plot"),
        base::jsonField<&C::Accuracy>("accuracy"),
        base::jsonField<&C::Window>("window"),
    };
    static constexpr base::JsonRecord<C> record{"AppConfig", fields};
    return record;
}

// A value under the minimum falls back to the default instead of being raised to the minimum: 999
// gives 10000, while 1000 stays 1000.
std::int64_t normalizeTCPDialTimeoutMs(std::int64_t ms) { return ms < 1000 ? 10000 : ms; }

// Unlike the other two, this one raises small positive values to the minimum: 500 gives 1000, and
// only a negative value gives the default 15000.
std::int64_t normalizeTCPInactiveTimeoutMs(std::int64_t ms) {
    if (ms == 0) return 0;  // no read limit
    if (ms < 0) return 15000;
    return ms < 1000 ? 1000 : ms;
}

// Zero and negative values count as too small here, with no special meaning for 0: 0, -1 and 999
// all give 3000.
std::int64_t normalizeTCPReconnectIntervalMs(std::int64_t ms) { return ms < 1000 ? 3000 : ms; }

namespace {

// Decodes the core's sections of `text` into out.config, each on its own, so that a value of the wrong
// type costs its own section and never half of one: a half-taken section would be written back at the
// next save with the user's value replaced by a default.
void decodeSections(std::string_view text, const std::string& path, LoadedAppConfig& out,
                    const ProcessLog& log) {
    // An empty section name means that the error concerns the whole text. The sink may be empty,
    // and calling an empty std::function throws, hence the test.
    auto report = [&](const base::Error& err, std::string_view section) {
        if (!log) return;
        if (section.empty()) {
            log(fmt::format("Error unmarshalling config file {}: {}", path, err));
        } else {
            log(fmt::format("Error unmarshalling config file {}: {}; section \"{}\" uses its defaults", path,
                            err, section));
        }
    };
    // The whole text is parsed before anything is decoded, so a syntax error at its very end still
    // leaves out.config untouched.
    base::Result<base::JsonNode> tree = base::parseJsonTree(text);
    if (!tree) return report(tree.error(), {});
    if (tree->kind != base::JsonKind::Object) {
        // null changes nothing; any other value is one type error for the whole record.
        if (base::Status st = base::decodeNode(*tree, out.config); !st) report(st.error(), {});
        return;
    }
    const base::JsonRecord<AppConfig>& record = jsonRecord(static_cast<const AppConfig*>(nullptr));
    std::vector<std::string_view> keys;
    for (const auto& field : record.fields) keys.push_back(field.key);
    // One slot for each known key, at the same index as in `keys`. A slot whose key list stays
    // empty marks a section that the file does not hold.
    std::vector<base::JsonNode> sections(keys.size());
    for (std::size_t i = 0; i < tree->keys.size(); ++i) {
        int idx = base::jsonMatchField(keys, tree->keys[i]);
        if (idx < 0) continue;
        base::JsonNode& section = sections[static_cast<std::size_t>(idx)];
        section.kind = base::JsonKind::Object;
        // Each slot becomes a small object such as {"device": {...}}, which decodeNode can apply
        // to AppConfig as if it were the whole file. Duplicates, "device" and "DEVICE" say, share
        // a slot in file order and so are taken or dropped together.
        section.keys.push_back(std::move(tree->keys[i]));
        section.items.push_back(std::move(tree->items[i]));
    }
    for (std::size_t s = 0; s < sections.size(); ++s) {
        if (sections[s].keys.empty()) continue;
        // decodeNode may have set some members before it fails. The copy already holds the
        // sections decoded in earlier rounds, so restoring it undoes this section alone.
        AppConfig before = out.config;
        if (base::Status st = base::decodeNode(sections[s], out.config); !st) {
            out.config = std::move(before);
            // The name comes from the table, not from the file: a bad "DEVICE" is logged as
            // "device".
            report(st.error(), keys[s]);
        }
    }
}

}  // namespace

LoadedAppConfig loadAppConfigFrom(const std::string& path, const ProcessLog& log) {
    LoadedAppConfig out;
    out.path = path;
    base::Result<std::string> text = config::readConfigFile(path);
    if (text) {
        decodeSections(*text, path, out, log);
    } else {
        // What is there but no settings file (a pipe, a device, something huge) was put there by
        // someone, so it is named; a directory is not.
        std::error_code ec;
        // Only these two errors are worth a line; others, a missing file among them, leave the
        // defaults quietly.
        const bool refused =
            base::is(text.error(), config::kNotRegularFile) || base::is(text.error(), config::kFileTooLarge);
        if (refused && !std::filesystem::is_directory(path, ec) && log) {
            log(fmt::format("Error reading config file {}: {}", path, text.error()));
        }
    }
    // Runs for a failed read too; the defaults 10000, 15000 and 3000 pass through unchanged.
    TCPClientSection& tcp = out.config.TCPClient;
    tcp.DialTimeoutMs = normalizeTCPDialTimeoutMs(tcp.DialTimeoutMs);
    tcp.InactiveTimeoutMs = normalizeTCPInactiveTimeoutMs(tcp.InactiveTimeoutMs);
    tcp.ReconnectIntervalMs = normalizeTCPReconnectIntervalMs(tcp.ReconnectIntervalMs);
    return out;
}

LoadedAppConfig loadAppConfig(const ProcessLog& log) {
    return loadAppConfigFrom(config::AppConfigPath(), log);
}

// The default port 0 counts as no target. Without brackets the port could not be told from an IPv6
// address: "fe80::1" with 5018 gives "[fe80::1]:5018".
std::string lastTcpTarget(const TCPClientSection& tcp) {
    if (tcp.LastHost.empty() || tcp.LastPort < 1 || tcp.LastPort > 65535) return {};
    if (tcp.LastHost.find(':') != std::string::npos)
        return fmt::format("[{}]:{}", tcp.LastHost, tcp.LastPort);
    return fmt::format("{}:{}", tcp.LastHost, tcp.LastPort);
}

base::Status saveAppConfigKeys(const std::string& path, const std::vector<AppConfigKey>& keys,
                               const ProcessLog& log) {
    config::AppConfigEdit edit;
    edit.keys = keys;
    if (base::Status st = config::updateAppConfig(path, edit); !st) {
        // The error is both logged and returned, so a caller that passes no sink still learns of
        // the failure.
        if (log) log(fmt::format("Error saving app config to {}: {}", path, st.error()));
        return st;
    }
    if (log) log(fmt::format("App config saved to {}.", path));
    return {};
}

}  // namespace korvane::tui
