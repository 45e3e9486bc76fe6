// The core worker's own nine sections of app.json: reading them with defaults and normalisation, and
// changing its own keys in them while everything else in the file keeps its place and stored text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/config/app_keys.h"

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
    std::string path;  // the file that was read, or would have been: the one every save goes to
};

// Reads the file at `path` over the defaults and normalises the TCP time-outs. A file that does not
// decode is reported on `log` ("Error unmarshalling config file %s: %v"); invalid JSON changes
// nothing. Each section decodes on its own: one holding a value of the wrong type is left at its
// defaults whole, named in the log line, while the others are taken. A file that is missing, or a
// directory, gives the defaults quietly; anything else that is not a regular file (a pipe, a device),
// or that is too large, is reported ("Error reading config file %s: %v") and left unread.
LoadedAppConfig loadAppConfigFrom(const std::string& path, const ProcessLog& log);

// The load of the App: loadAppConfigFrom(config::AppConfigPath(), log), the file every other reader
// and writer of app.json uses too.
LoadedAppConfig loadAppConfig(const ProcessLog& log);

// The last TCP target as host:port, the host bracketed when it holds a colon (IPv6); empty unless
// both parts are usable.
std::string lastTcpTarget(const TCPClientSection& tcp);

using config::AppConfigKey;
using config::appConfigKey;

// The core's writer: config::updateAppConfig with `keys` (sections found with letter case aside, as
// the core's reader finds them). Reports "App config saved to %s." or "Error saving app config to
// %s: %v" on `log`; the error when nothing was written.
base::Status saveAppConfigKeys(const std::string& path, const std::vector<AppConfigKey>& keys,
                               const ProcessLog& log);

}  // namespace korvane::tui
