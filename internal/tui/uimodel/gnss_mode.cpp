/*
 * Holds the mode and rate choices as single shared records, built on first use and returned by
 * reference, and maps a mode to its message preset.
 */
#include "internal/tui/uimodel/gnss_mode.h"

#include <algorithm>
#include <array>

#include "internal/base/parse.h"

namespace korvane::uimodel {

const OptionSpec& gnssModeOption() {
    static const OptionSpec option{"gnss.mode", "dropdown", "Mode", "Custom", {"Custom", "Rover", "Base"},
                                   {}};
    return option;
}

const OptionSpec& gnssRateOption() {
    static const OptionSpec option{"gnss.rate",
                                   "dropdown",
                                   "Rate",
                                   "1Hz",
                                   {"1Hz", "5Hz", "10Hz"},
                                   [](std::string_view v) -> base::Status {
                                       // Repeats the option list above; a rate added only there
                                       // would be offered and then refused.
                                       if (v == "1Hz" || v == "5Hz" || v == "10Hz") return {};
                                       return base::failf("invalid rate option: {}", v);
                                   }};
    return option;
}

int ParseHzOrDefault(std::string_view text, int def) {
    // Validating first also protects the suffix cut: an empty text is refused before size() - 2
    // could wrap around. "10Hz" is cut to "10".
    if (!gnssRateOption().validator(text)) return def;
    // Every rate option is a number followed by "Hz".
    auto hz = base::atoi(text.substr(0, text.size() - 2));
    return hz && *hz != 0 ? *hz : def;
}

std::optional<ModePreset> modePreset(std::string_view mode) {
    // Static, because the returned preset holds spans into these arrays and they must outlive the
    // call.
    static constexpr std::array<std::string_view, 4> kRoverNMEA{"GGA", "GSA", "GSV", "RMC"};
    static constexpr std::array<std::string_view, 6> kBaseRTCM{"1077", "1087", "1097",
                                                               "1117", "1127", "1005"};
    if (mode == "Rover") return ModePreset{kRoverNMEA, {}};
    if (mode == "Base") return ModePreset{{}, kBaseRTCM};
    return std::nullopt;
}

}  // namespace korvane::uimodel
