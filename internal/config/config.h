// The NTRIP client's settings in app.json ("ntripclient", with its correction-log flag) and their
// reader and writer.
//
// The caster password is stored as plain text in this owner-only file because the caster login needs
// it back; it is returned to callers and written nowhere else (never to a log).
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/json.h"

namespace korvane::config {

struct NtripClientConfig {
    bool Enabled = false;
    bool AutoConnect = false;
    std::string BaseURL;
    std::int64_t Port = 0;
    std::string Mountpoint;
    bool SendGGA = false;
    std::string NtripVer;
    std::string User;      // left out of the record's own JSON form when empty
    std::string Password;  // likewise
};

struct LogConfig {
    bool ToFile = false;  // "log_to_file": write the NTRIP correction log
};

struct BaseConfig {
    NtripClientConfig NtripClient;
    LogConfig Log;
};

const base::JsonRecord<NtripClientConfig>& jsonRecord(const NtripClientConfig*);
const base::JsonRecord<LogConfig>& jsonRecord(const LogConfig*);
const base::JsonRecord<BaseConfig>& jsonRecord(const BaseConfig*);

// Reads the NTRIP client settings from "ntripclient" (or the older "ntrip", or the older whole-record
// "NtripClient" form). No defaults are applied. A missing file or section gives the not-exist error
// (isNotExist); a reading or decoding error is returned unchanged.
base::Result<BaseConfig> LoadBaseConfig(const std::string& path);

// Stores the settings. Into a file named app.json, through updateAppConfig: the ten members of
// "ntripclient" set in place (other members, sections and their order stay), "ntrip" removed; a file
// that cannot be read or holds no JSON object is left as it is and the save fails. Any other name
// gets the record itself. The directory is not created.
base::Status SaveBaseConfig(const std::string& path, const BaseConfig& cfg);

}  // namespace korvane::config
