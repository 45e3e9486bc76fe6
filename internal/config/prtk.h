// The engine's sections of app.json: "plugin" (feature flags, written by nothing) and "prtk" (the
// engine settings, written by the engine settings window).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace korvane::config {

struct PluginConfig {
    bool Prtk = false;
    bool Madoca = false;
    bool RTK = false;
    bool HAS = false;
};

struct PrtkKnownPosition {
    bool Enabled = false;
    double Latitude = 0;   // degrees
    double Longitude = 0;  // degrees
    double Height = 0;     // metres
};

// Output streams are a plain file path or "<scheme>://<target>". An NTRIP output carries its caster
// login in the target; it is stored only in the owner-only app.json.
struct PrtkConfig {
    bool Enabled = false;
    std::string ConfigFile;
    std::int64_t TraceLevel = 0;
    std::int64_t CycleMS = 0;
    std::string Output1;
    std::string Output2;
    std::string OutputRTCM3;
    bool VRSPosition = false;
    PrtkKnownPosition KnownPosition;
    std::int64_t ResetCSSRSec = 0;
    std::int64_t ResetRTKSec = 0;
};

const base::JsonRecord<PluginConfig>& jsonRecord(const PluginConfig*);
const base::JsonRecord<PrtkKnownPosition>& jsonRecord(const PrtkKnownPosition*);
const base::JsonRecord<PrtkConfig>& jsonRecord(const PrtkConfig*);

// The defaults: profile "data/clas_L1CL5.conf", a 20 ms cycle, everything else off or zero.
PrtkConfig defaultPrtkConfig();

// The four flags; all false when the file or the section is missing or null, and on an error.
base::Result<PluginConfig> LoadPluginConfig(const std::string& path);

// The engine settings over their defaults, validated. A missing file or section gives the defaults
// unvalidated. Loading trims nothing.
base::Result<PrtkConfig> LoadPrtkConfig(const std::string& path);

// Trims and validates the settings and sets them as the members of "prtk" through updateAppConfig
// (other members, sections and their order stay). The directory is created (0755) when missing; a
// file that is not a JSON object is refused untouched.
base::Status SavePrtkConfig(const std::string& path, PrtkConfig cfg);

// The first rule the record breaks, or success.
base::Status ValidatePrtkConfig(const PrtkConfig& cfg);

// Surrounding white space removed from the profile path and the three outputs.
PrtkConfig trimPrtkConfig(PrtkConfig cfg);
// One output's rules: empty or a plain path up to 1023 bytes, or a known scheme with a target.
base::Status validatePrtkOutputURI(std::string_view value);
// Whether an output is an NTRIP URI whose target holds a login ("user:pass@host...").
bool prtkNtripURIHasCredentials(std::string_view value);

}  // namespace korvane::config
