// The core worker's own nine sections of app.json: reading them with defaults and normalisation, and
// writing them back while every other top-level key of the file keeps its stored text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace korvane::tui {

struct DeviceSection {
    std::string Port;
    std::int64_t BaudRate = 230400;
    bool RTSCTS = false;
};

struct LogSection {
    std::string Dir = "logs";
    bool ToFile = false;
    std::int64_t TraceLevel = 1;
};

struct TCPClientSection {
    std::int64_t DialTimeoutMs = 10000;
    std::int64_t InactiveTimeoutMs = 15000;
    std::int64_t ReconnectIntervalMs = 3000;
    std::string LastHost;
    std::int64_t LastPort = 0;
};

// Caster upload. The password is kept only in the owner-only file: never logged or published.
struct NtripServerSection {
    bool Enabled = false;
    std::string Host;
    std::int64_t Port = 0;
    std::string Mountpoint;
    std::string User;      // left out of the file when empty
    std::string Password;  // likewise
};

// An external program and its arguments ("ppp", "plot").
struct ExternalProgramSection {
    std::string Cmd;
    std::string Args;
};

struct AccuracySection {
    std::string CovWindow;  // a duration text; empty or invalid means 10 minutes
    std::string RmsWindow;  // empty or invalid means 4 minutes
};

struct WindowSection {
    std::int64_t Width = 0;
    std::int64_t Height = 0;
    std::string Title;
};

struct AppConfig {
    DeviceSection Device;
    LogSection Log;
    TCPClientSection TCPClient;
    std::int64_t TcpSvr = 0;
    NtripServerSection NtripServer;
    ExternalProgramSection PPP;
    ExternalProgramSection Plot;
    AccuracySection Accuracy;
    WindowSection Window;
};

const base::JsonRecord<DeviceSection>& jsonRecord(const DeviceSection*);
const base::JsonRecord<LogSection>& jsonRecord(const LogSection*);
const base::JsonRecord<TCPClientSection>& jsonRecord(const TCPClientSection*);
const base::JsonRecord<NtripServerSection>& jsonRecord(const NtripServerSection*);
const base::JsonRecord<ExternalProgramSection>& jsonRecord(const ExternalProgramSection*);
const base::JsonRecord<AccuracySection>& jsonRecord(const AccuracySection*);
const base::JsonRecord<WindowSection>& jsonRecord(const WindowSection*);
const base::JsonRecord<AppConfig>& jsonRecord(const AppConfig*);

// Receives process-log lines (the App passes base::plogf's sink; tests collect them).
using ProcessLog = std::function<void(std::string_view line)>;

std::int64_t normalizeTCPDialTimeoutMs(std::int64_t ms);
std::int64_t normalizeTCPInactiveTimeoutMs(std::int64_t ms);
std::int64_t normalizeTCPReconnectIntervalMs(std::int64_t ms);

struct LoadedAppConfig {
    AppConfig config;
    std::string path;  // the file that was read, or "app.json" when none could be
    // Keys of the sections that did not decode and stand at their defaults.
    std::vector<std::string> undecodedSections;
};

// Reads the first readable of `candidates` over the defaults and normalises the TCP time-outs. A file
// that does not decode is reported on `log` ("Error unmarshalling config file %s: %v"); invalid JSON
// changes nothing. Each section decodes on its own: one holding a value of the wrong type is left at
// its defaults whole, named in the log line and in undecodedSections, while the others are taken. A
// candidate that is not a regular file (a pipe, a device; a directory is skipped quietly) or that is
// too large is reported ("Error reading config file %s: %v") and skipped unread.
LoadedAppConfig loadAppConfigFrom(const std::vector<std::string>& candidates, const ProcessLog& log);

// loadAppConfig's candidates: AppConfigPath, then "bin/app.json" and "app.json" in the working directory.
std::vector<std::string> appConfigLoadCandidates();

// The load of the App: loadAppConfigFrom(appConfigLoadCandidates(), log).
LoadedAppConfig loadAppConfig(const ProcessLog& log);

// The complete new content of the file at `path`: the nine sections from `cfg`, replacing those keys
// whole, and every other top-level key of the existing file as stored (re-indented only). A missing
// file, or one that is not a JSON object, starts from an empty object; another reading error fails.
base::Result<std::string> marshalAppConfigPreservingUnknown(const std::string& path, const AppConfig& cfg);

// Steps 3 and 4 of the App's save, under the writers' file lock: builds the content and stores it with
// WritePrivateFile. A file that is not a JSON object is kept as "<path>.bad-<stamp>" before it is
// replaced, and so is any file when `keepOldCopy` is set (a section of it did not decode at start-up).
// Reports "Error marshalling app config: %v", "Error saving app config to %s: %v" or "App config saved
// to %s." on `log`; true when the file was written.
bool saveAppConfigFile(const std::string& path, const AppConfig& cfg, const ProcessLog& log,
                       bool keepOldCopy = false);

// The last TCP target as host:port, the host bracketed when it holds a colon (IPv6); empty unless
// both parts are usable.
std::string lastTcpTarget(const TCPClientSection& tcp);

// One member of one of the core's sections, and the JSON text of its new value.
struct AppConfigKey {
    std::string section;
    std::string key;
    std::string value;
};

// The key with `value` encoded as the file stores it.
template <class V>
AppConfigKey appConfigKey(std::string section, std::string key, const V& value) {
    base::Result<std::string> text = base::marshal(value);
    return AppConfigKey{std::move(section), std::move(key), text ? std::move(*text) : std::string("null")};
}

// `text` (a whole app.json) with only `keys` changed: each section and member is found as the reader
// finds it (letter case aside), keeps its place and every other member keeps its stored value; what
// is missing is added at the end. Empty text is an empty object. Fails, changing nothing, when the
// text is not a JSON object or a section to change holds something other than an object or null.
base::Result<std::string> withAppConfigKeys(std::string_view text, const std::vector<AppConfigKey>& keys);

// The core's writer: under the writers' file lock, reads the file at `path` as it is now, changes only
// `keys` and stores it with WritePrivateFile; a missing file is created. A file that cannot be read or
// changed is left as it is. Reports "App config saved to %s." or "Error saving app config to %s: %v" on
// `log`; the error when nothing was written.
base::Status saveAppConfigKeys(const std::string& path, const std::vector<AppConfigKey>& keys,
                               const ProcessLog& log);

}  // namespace korvane::tui
