/*
 * Turns the operator's options into the text of a command file in two stages. Generate first
 * checks the message names, the mask and the rate, and returns an error at the first bad one. Only
 * then does it collect commands as description and frame pairs, in the order the file will have,
 * and print them under a header.
 */
#include "pkg/cmdgen/generate.h"

#include <algorithm>
#include <numbers>
#include <set>

#include "internal/base/format.h"
#include "internal/zod/zod_commands.h"
#include "internal/zod/zod_protocol.h"

namespace korvane::cmdgen {

namespace {

// Survey-in parameters every generated file uses.
constexpr std::uint32_t kSurveyMinDurationS = 60;
// 10000 mm is the 10 m named in the survey description, which is fixed text and has to be changed
// together with these constants.
constexpr std::uint32_t kSurveyAccLimitMm = 10000;
constexpr std::uint8_t kAllPorts = 0xFF;

struct GeneratedCommand {
    std::string Description;
    zod::Bytes Packet;
};

// Trims blanks at both ends and upper-cases ASCII letters only, whatever the locale. Inner blanks
// stay, so " gga " becomes "GGA" but "g ga" becomes "G GA" and matches no message.
std::string normalise(std::string_view s) {
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    std::string out(s);
    std::ranges::transform(out, out.begin(),
                           [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    return out;
}

}  // namespace

bool knownMessage(std::string_view name) {
    return std::ranges::any_of(supportedMessages, [&](const MessageDefinition& m) { return m.Name == name; });
}

base::Result<std::string> Generate(const Options& opts, base::SysTime generatedAt) {
    // The set folds duplicates together, and std::less<> lets it be searched with a string_view
    // without building a string.
    std::set<std::string, std::less<>> enabled;
    for (const std::string& text : opts.EnabledMessages) {
        std::string name = normalise(text);
        // The error quotes the text as given, not its normalised form.
        if (!knownMessage(name)) return base::failf("unsupported message {}", base::quote(text));
        enabled.insert(std::move(name));
    }
    const int deg = opts.ElevationMaskDeg;
    if (opts.ElevationMask && deg != 0 && deg != 5 && deg != 10 && deg != 15) {
        return base::fail(base::Error("elevation mask must be 0, 5, 10, or 15 degrees"));
    }
    const int hz = opts.OutputRateHz;
    if (opts.OutputRate && hz != 1 && hz != 5 && hz != 10) {
        return base::fail(base::Error("output rate must be 1, 5, or 10 Hz"));
    }

    std::vector<GeneratedCommand> commands;
    if (opts.OutputRate) {
        // The cast loses nothing, since hz is 1, 5 or 10 by now.
        commands.push_back({fmt::format("Set output rate to {} Hz", hz),
                            zod::ConfigOutputRate(static_cast<std::uint8_t>(hz))});
    }
    // Walks the table rather than the operator's list, so each message gets one command, on or
    // off, in table order.
    for (const MessageDefinition& m : supportedMessages) {
        const bool on = enabled.contains(m.Name);
        commands.push_back(
            {fmt::format("{} {} output (rate {})", on ? "Enable" : "Disable", m.Name, on ? 1 : 0),
             zod::ConfigMessage(m.ID, on ? 1 : 0, kAllPorts)});
    }
    if (opts.SurveyIn) {
        commands.push_back({"Start Survey-in (60 s, 10 m accuracy limit)",
                            zod::ConfigSurvey(kSurveyMinDurationS, kSurveyAccLimitMm)});
    }
    if (opts.ElevationMask) {
        const auto rad = static_cast<float>(deg * std::numbers::pi / 180);
        commands.push_back({fmt::format("Set Track and Navigation elevation masks to {} degrees", deg),
                            zod::SetElevMask(rad, rad)});
    }
    // Comes last, so that the save follows the settings made above it.
    if (opts.ConfigSave) commands.push_back({"Save configuration", zod::ConfigSave()});

    std::string text = fmt::format("## {}\n##\n\n", base::rfc3339Local(generatedAt));
    for (const GeneratedCommand& c : commands) {
        text += fmt::format("# {}\n!HEX {}\n\n", c.Description, zod::FormatPacketHex(c.Packet));
    }
    return text;
}

}  // namespace korvane::cmdgen
