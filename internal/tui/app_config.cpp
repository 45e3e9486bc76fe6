#include "internal/tui/app_config.h"

#include <fmt/format.h>

#include <filesystem>

#include "internal/base/strings.h"
#include "internal/config/path.h"
#include "internal/config/private_file.h"

namespace korvane::tui {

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

std::int64_t normalizeTCPDialTimeoutMs(std::int64_t ms) { return ms < 1000 ? 10000 : ms; }

std::int64_t normalizeTCPInactiveTimeoutMs(std::int64_t ms) {
    if (ms == 0) return 0;  // no read limit
    if (ms < 0) return 15000;
    return ms < 1000 ? 1000 : ms;
}

std::int64_t normalizeTCPReconnectIntervalMs(std::int64_t ms) { return ms < 1000 ? 3000 : ms; }

namespace {

// Decodes the core's sections of `text` into out.config, each on its own, so that a value of the wrong
// type costs its own section and never half of one: a half-taken section would be written back at the
// next save with the user's value replaced by a default.
void decodeSections(std::string_view text, const std::string& path, LoadedAppConfig& out,
                    const ProcessLog& log) {
    auto report = [&](const base::Error& err, std::string_view section) {
        if (!log) return;
        if (section.empty()) {
            log(fmt::format("Error unmarshalling config file {}: {}", path, err));
        } else {
            log(fmt::format("Error unmarshalling config file {}: {}; section \"{}\" uses its defaults", path,
                            err, section));
        }
    };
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
    std::vector<base::JsonNode> sections(keys.size());
    for (std::size_t i = 0; i < tree->keys.size(); ++i) {
        int idx = base::jsonMatchField(keys, tree->keys[i]);
        if (idx < 0) continue;
        base::JsonNode& section = sections[static_cast<std::size_t>(idx)];
        section.kind = base::JsonKind::Object;
        section.keys.push_back(std::move(tree->keys[i]));
        section.items.push_back(std::move(tree->items[i]));
    }
    for (std::size_t s = 0; s < sections.size(); ++s) {
        if (sections[s].keys.empty()) continue;
        AppConfig before = out.config;
        if (base::Status st = base::decodeNode(sections[s], out.config); !st) {
            out.config = std::move(before);
            out.undecodedSections.emplace_back(keys[s]);
            report(st.error(), keys[s]);
        }
    }
}

}  // namespace

LoadedAppConfig loadAppConfigFrom(const std::vector<std::string>& candidates, const ProcessLog& log) {
    LoadedAppConfig out;
    out.path = "app.json";
    for (const std::string& path : candidates) {
        base::Result<std::string> text = config::readConfigFile(path);
        if (!text) {
            // Missing or unreadable: try the next place. What is there but no settings file (a pipe,
            // a device, something huge) was put there by someone, so it is named; a directory is not.
            std::error_code ec;
            const bool refused = base::is(text.error(), config::kNotRegularFile) ||
                                 base::is(text.error(), config::kFileTooLarge);
            if (refused && !std::filesystem::is_directory(path, ec) && log) {
                log(fmt::format("Error reading config file {}: {}", path, text.error()));
            }
            continue;
        }
        out.path = path;
        decodeSections(*text, path, out, log);
        break;
    }
    TCPClientSection& tcp = out.config.TCPClient;
    tcp.DialTimeoutMs = normalizeTCPDialTimeoutMs(tcp.DialTimeoutMs);
    tcp.InactiveTimeoutMs = normalizeTCPInactiveTimeoutMs(tcp.InactiveTimeoutMs);
    tcp.ReconnectIntervalMs = normalizeTCPReconnectIntervalMs(tcp.ReconnectIntervalMs);
    return out;
}

std::vector<std::string> appConfigLoadCandidates() {
    return {config::AppConfigPath(), "bin/app.json", "app.json"};
}

LoadedAppConfig loadAppConfig(const ProcessLog& log) {
    return loadAppConfigFrom(appConfigLoadCandidates(), log);
}

namespace {

struct BuiltContent {
    std::string text;
    bool replacesUnparseable = false;  // the existing file held something that is not a JSON object
    bool replacesExisting = false;     // there is a file to replace
};

bool onlySpace(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

base::Result<BuiltContent> buildContent(const std::string& path, const AppConfig& cfg) {
    base::Result<std::string> mineText = base::marshal(cfg);
    if (!mineText) return base::fail(mineText.error());
    base::RawObject mine;
    base::Status split = base::unmarshal(*mineText, mine);
    if (!split) return base::fail(split.error());

    BuiltContent out;
    base::RawObject top;
    base::Result<std::string> old = config::readConfigFile(path);
    if (old) {
        out.replacesExisting = true;
        if (!base::unmarshal(*old, top)) {
            top.clear();
            out.replacesUnparseable = !onlySpace(*old);
        }
    } else if (!config::isNotExist(old.error())) {
        return base::fail(old.error());
    }
    for (auto& [key, value] : mine) top.insert_or_assign(key, std::move(value));
    base::Result<std::string> text = base::marshalIndent(top);
    if (!text) return base::fail(text.error());
    out.text = std::move(*text);
    return out;
}

}  // namespace

base::Result<std::string> marshalAppConfigPreservingUnknown(const std::string& path, const AppConfig& cfg) {
    base::Result<BuiltContent> built = buildContent(path, cfg);
    if (!built) return base::fail(built.error());
    return std::move(built->text);
}

bool saveAppConfigFile(const std::string& path, const AppConfig& cfg, const ProcessLog& log,
                       bool keepOldCopy) {
    auto report = [&](std::string line) {
        if (log) log(line);
    };
    base::Result<config::ConfigLock> lock = config::lockConfigFile(path);
    if (!lock) {
        report(fmt::format("Error saving app config to {}: {}", path, lock.error()));
        return false;
    }
    base::Result<BuiltContent> built = buildContent(path, cfg);
    if (!built) {
        report(fmt::format("Error marshalling app config: {}", built.error()));
        return false;
    }
    if (built->replacesUnparseable || (keepOldCopy && built->replacesExisting)) {
        base::Result<std::string> kept = config::backupUnparseable(path);
        if (!kept) {
            report(fmt::format("Error saving app config to {}: {}", path, kept.error()));
            return false;
        }
    }
    base::Status st = config::WritePrivateFile(path, built->text);
    if (!st) {
        report(fmt::format("Error saving app config to {}: {}", path, st.error()));
        return false;
    }
    report(fmt::format("App config saved to {}.", path));
    return true;
}

std::string lastTcpTarget(const TCPClientSection& tcp) {
    if (tcp.LastHost.empty() || tcp.LastPort < 1 || tcp.LastPort > 65535) return {};
    if (tcp.LastHost.find(':') != std::string::npos)
        return fmt::format("[{}]:{}", tcp.LastHost, tcp.LastPort);
    return fmt::format("{}:{}", tcp.LastHost, tcp.LastPort);
}

namespace {

// Whether the member named `name` is the one the reader takes for `wanted`: the exact name, or the
// same name in other letter case.
bool sameKey(std::string_view name, std::string_view wanted) { return base::equalFoldASCII(name, wanted); }

// Writes the members of `node` (an object, or null for none) with `edits` applied.
void writeSection(base::JsonWriter& w, const base::JsonNode* node,
                  const std::vector<const AppConfigKey*>& edits) {
    std::vector<bool> placed(edits.size(), false);
    w.beginObject();
    if (node != nullptr && node->kind == base::JsonKind::Object) {
        for (std::size_t i = 0; i < node->keys.size(); ++i) {
            w.key(node->keys[i]);
            const AppConfigKey* edit = nullptr;
            for (std::size_t e = 0; e < edits.size(); ++e) {
                if (sameKey(node->keys[i], edits[e]->key)) {
                    edit = edits[e];
                    placed[e] = true;
                }
            }
            w.raw(edit != nullptr ? std::string_view(edit->value) : node->items[i].raw);
        }
    }
    for (std::size_t e = 0; e < edits.size(); ++e) {
        if (placed[e]) continue;
        w.key(edits[e]->key);
        w.raw(edits[e]->value);
    }
    w.endObject();
}

}  // namespace

base::Result<std::string> withAppConfigKeys(std::string_view text, const std::vector<AppConfigKey>& keys) {
    base::JsonNode top;
    top.kind = base::JsonKind::Object;
    if (!onlySpace(text)) {
        base::Result<base::JsonNode> tree = base::parseJsonTree(text);
        if (!tree) return base::fail(base::wrap("the file is not valid JSON", tree.error()));
        if (tree->kind != base::JsonKind::Object) return base::failf("the file does not hold a JSON object");
        top = std::move(*tree);
    }
    // The sections to change, in the order first named.
    std::vector<std::string> sections;
    for (const AppConfigKey& k : keys) {
        bool known = false;
        for (const std::string& s : sections) known = known || s == k.section;
        if (!known) sections.push_back(k.section);
    }
    auto editsOf = [&](std::string_view section) {
        std::vector<const AppConfigKey*> edits;
        for (const AppConfigKey& k : keys)
            if (k.section == section) edits.push_back(&k);
        return edits;
    };
    // Which section each top-level member is, if any.
    std::vector<int> sectionOf(top.keys.size(), -1);
    std::vector<bool> present(sections.size(), false);
    for (std::size_t i = 0; i < top.keys.size(); ++i) {
        for (std::size_t s = 0; s < sections.size(); ++s) {
            if (!sameKey(top.keys[i], sections[s])) continue;
            const base::JsonKind kind = top.items[i].kind;
            if (kind != base::JsonKind::Object && kind != base::JsonKind::Null) {
                return base::failf("section \"{}\" is not an object", top.keys[i]);
            }
            sectionOf[i] = static_cast<int>(s);
            present[s] = true;
        }
    }
    base::JsonWriter w;
    w.beginObject();
    for (std::size_t i = 0; i < top.keys.size(); ++i) {
        w.key(top.keys[i]);
        if (sectionOf[i] < 0) {
            w.raw(top.items[i].raw);
        } else {
            writeSection(w, &top.items[i], editsOf(sections[static_cast<std::size_t>(sectionOf[i])]));
        }
    }
    for (std::size_t s = 0; s < sections.size(); ++s) {
        if (present[s]) continue;
        w.key(sections[s]);
        writeSection(w, nullptr, editsOf(sections[s]));
    }
    w.endObject();
    if (w.failed()) return base::fail(*w.error());
    return base::indentJson(w.text());
}

base::Status saveAppConfigKeys(const std::string& path, const std::vector<AppConfigKey>& keys,
                               const ProcessLog& log) {
    auto failed = [&](const base::Error& err) -> base::Status {
        if (log) log(fmt::format("Error saving app config to {}: {}", path, err));
        return base::fail(err);
    };
    base::Result<config::ConfigLock> lock = config::lockConfigFile(path);
    if (!lock) return failed(lock.error());
    std::string old;
    if (base::Result<std::string> read = config::readConfigFile(path); read) {
        old = std::move(*read);
    } else if (!config::isNotExist(read.error())) {
        return failed(read.error());
    }
    base::Result<std::string> text = withAppConfigKeys(old, keys);
    if (!text) return failed(base::Error(fmt::format("{}; left unchanged", text.error())));
    if (base::Status st = config::WritePrivateFile(path, *text); !st) return failed(st.error());
    if (log) log(fmt::format("App config saved to {}.", path));
    return {};
}

}  // namespace korvane::tui
