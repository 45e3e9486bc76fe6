// Settings of the GNSS mode page: the mode and rate choices and the mode presets.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace korvane::uimodel {

// One selectable setting of the mode page.
struct OptionSpec {
    std::string key;
    std::string kind;
    std::string label;
    std::string defaultValue;
    std::vector<std::string> options;
    // Checks a chosen text; empty when any text is accepted.
    std::function<base::Status(std::string_view)> validator;
};

const OptionSpec& gnssModeOption();
// Its validator accepts exactly "1Hz", "5Hz" or "10Hz", else "invalid rate option: %s".
const OptionSpec& gnssRateOption();

// The rate in Hz of a rate option text ("5Hz" gives 5); `def` when the text is not one
// of the rate options.
int ParseHzOrDefault(std::string_view text, int def);

// The messages a mode switches on; "Custom" has no preset.
struct ModePreset {
    std::span<const std::string_view> nmea;
    std::span<const std::string_view> rtcm;
};
std::optional<ModePreset> modePreset(std::string_view mode);

}  // namespace korvane::uimodel
