/*
 * Maps the NTRIP client settings to and from JSON through static field tables, and loads and saves
 * them. Loading decodes the text twice: first into a raw object, only to see which top-level names
 * are present, then into the type that fits them. Saving edits single members when the file is
 * named app.json and writes the plain record under other names. The two shapes differ in where the
 * log flag sits: inside the section in app.json, under "log" in the record. That is why the
 * section has a type of its own here, and the loader copies it into BaseConfig.
 */
#include "internal/config/config.h"

#include <filesystem>

#include "internal/config/app_keys.h"
#include "internal/config/private_file.h"

namespace korvane::config {

const base::JsonRecord<NtripClientConfig>& jsonRecord(const NtripClientConfig*) {
    using C = NtripClientConfig;
    // The returned reference outlives the call, so the table and the record built on it need
    // static storage.
    static constexpr base::JsonField<C> fields[] = {
        base::jsonField<&C::Enabled>("enabled"),
        base::jsonField<&C::AutoConnect>("auto_connect"),
        base::jsonField<&C::BaseURL>("base_url"),
        base::jsonField<&C::Port>("port"),
        base::jsonField<&C::Mountpoint>("mountpoint"),
        base::jsonField<&C::SendGGA>("sendGGA"),
        base::jsonField<&C::NtripVer>("ntrip_ver"),
        base::jsonField<&C::User>("user", base::JsonOpt::OmitEmpty),
        base::jsonField<&C::Password>("password", base::JsonOpt::OmitEmpty),
    };
    static constexpr base::JsonRecord<C> record{"NtripClientConfig", fields};
    return record;
}

const base::JsonRecord<LogConfig>& jsonRecord(const LogConfig*) {
    static constexpr base::JsonField<LogConfig> fields[] = {
        base::jsonField<&LogConfig::ToFile>("log_to_file"),
    };
    static constexpr base::JsonRecord<LogConfig> record{"LogConfig", fields};
    return record;
}

const base::JsonRecord<BaseConfig>& jsonRecord(const BaseConfig*) {
    static constexpr base::JsonField<BaseConfig> fields[] = {
        base::jsonField<&BaseConfig::NtripClient>("ntripclient"),
        base::jsonField<&BaseConfig::Log>("log"),
    };
    static constexpr base::JsonRecord<BaseConfig> record{"BaseConfig", fields};
    return record;
}

namespace {

// The section as it stands inside app.json: the client fields plus the correction-log flag.
struct AppNtripSection {
    bool Enabled = false;
    bool AutoConnect = false;
    std::string BaseURL;
    std::int64_t Port = 0;
    std::string Mountpoint;
    bool SendGGA = false;
    std::string NtripVer;
    std::string User;
    std::string Password;
    // Has no counterpart in NtripClientConfig; the loader moves it to BaseConfig::Log.ToFile.
    bool LogToFile = false;
};

// Holds both spellings of the section. After decoding, an absent section looks like one full of
// defaults, so the loader asks the raw object which of them was there.
struct AppConfigFile {
    AppNtripSection Ntrip;
    AppNtripSection NtripClient;
};

const base::JsonRecord<AppNtripSection>& jsonRecord(const AppNtripSection*) {
    using C = AppNtripSection;
    static constexpr base::JsonField<C> fields[] = {
        base::jsonField<&C::Enabled>("enabled"),
        base::jsonField<&C::AutoConnect>("auto_connect"),
        base::jsonField<&C::BaseURL>("base_url"),
        base::jsonField<&C::Port>("port"),
        base::jsonField<&C::Mountpoint>("mountpoint"),
        base::jsonField<&C::SendGGA>("sendGGA"),
        base::jsonField<&C::NtripVer>("ntrip_ver"),
        base::jsonField<&C::User>("user", base::JsonOpt::OmitEmpty),
        base::jsonField<&C::Password>("password", base::JsonOpt::OmitEmpty),
        base::jsonField<&C::LogToFile>("log_to_file"),
    };
    // This name shows up in decoding errors, such as "appNtripSection.ntripclient.port", and a
    // test compares that text in full.
    static constexpr base::JsonRecord<C> record{"appNtripSection", fields};
    return record;
}

const base::JsonRecord<AppConfigFile>& jsonRecord(const AppConfigFile*) {
    static constexpr base::JsonField<AppConfigFile> fields[] = {
        base::jsonField<&AppConfigFile::Ntrip>("ntrip"),
        base::jsonField<&AppConfigFile::NtripClient>("ntripclient"),
    };
    static constexpr base::JsonRecord<AppConfigFile> record{"appConfigFile", fields};
    return record;
}

}  // namespace

base::Result<BaseConfig> LoadBaseConfig(const std::string& path) {
    base::Result<std::string> text = readConfigFile(path);
    if (!text) return base::fail(text.error());

    base::RawObject top;
    base::Status asObject = base::unmarshal(*text, top);
    // A failed probe is not returned here. The text goes on to the record decoding below, and the
    // error from there is the one reported.
    if (asObject) {
        if (top.contains("ntripclient") || top.contains("ntrip")) {
            AppConfigFile file;
            base::Status st = base::unmarshal(*text, file);
            if (!st) return base::fail(st.error());
            // Presence decides, not content: with {"ntrip":{"base_url":"old"},"ntripclient":{}}
            // the empty newer section wins and BaseURL stays empty.
            const AppNtripSection& s = top.contains("ntripclient") ? file.NtripClient : file.Ntrip;
            BaseConfig cfg;
            // The values are positional and must follow the declaration order of
            // NtripClientConfig. Enabled and AutoConnect are both bool, so swapping them would
            // still compile.
            cfg.NtripClient = NtripClientConfig{s.Enabled, s.AutoConnect, s.BaseURL, s.Port,    s.Mountpoint,
                                                s.SendGGA, s.NtripVer,    s.User,    s.Password};
            cfg.Log.ToFile = s.LogToFile;
            return cfg;
        }
        // Both {} and null reach this point with no names at all and give the not-exist error.
        if (!top.contains("NtripClient")) return base::fail(notExistError());
    }
    // The older whole-record form, or text that is not an object: decode the record itself.
    BaseConfig cfg;
    // The field table spells the name "ntripclient" while the older form has "NtripClient", so
    // this depends on unmarshal matching names regardless of case.
    base::Status st = base::unmarshal(*text, cfg);
    if (!st) return base::fail(st.error());
    return cfg;
}

base::Status SaveBaseConfig(const std::string& path, const BaseConfig& cfg) {
    // Only the last path component counts: "conf/app.json" is edited in place, while
    // "conf/ntrip.json" is replaced by the record.
    if (std::filesystem::path(path).filename() != "app.json") {
        base::Result<std::string> text = base::marshalIndent(cfg);
        if (!text) return base::fail(text.error());
        return WritePrivateFile(path, *text);
    }
    // Member by member, so that what the user added to the section stays; the older name of the
    // section goes, since the reader would take this one first from now on.
    const NtripClientConfig& c = cfg.NtripClient;
    const char* s = "ntripclient";
    AppConfigEdit edit;
    edit.exactSectionNames = true;
    edit.remove = {"ntrip"};
    // Members already in the section keep their place and the rest are appended in this order. An
    // empty user or password is written as "", unlike in the record form, where OmitEmpty drops
    // it.
    edit.keys = {
        appConfigKey(s, "auto_connect", c.AutoConnect), appConfigKey(s, "base_url", c.BaseURL),
        appConfigKey(s, "enabled", c.Enabled),          appConfigKey(s, "log_to_file", cfg.Log.ToFile),
        appConfigKey(s, "mountpoint", c.Mountpoint),    appConfigKey(s, "ntrip_ver", c.NtripVer),
        appConfigKey(s, "password", c.Password),        appConfigKey(s, "port", c.Port),
        appConfigKey(s, "sendGGA", c.SendGGA),          appConfigKey(s, "user", c.User),
    };
    return updateAppConfig(path, edit);
}

}  // namespace korvane::config
