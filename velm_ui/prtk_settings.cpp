#include "velm_ui/prtk_settings.h"

#include <cmath>
#include <optional>

#include "internal/base/strings.h"
#include "internal/config/clasconf.h"
#include "internal/config/prtk.h"

namespace korvane::velm_ui {

namespace {

// Where the password of an output's login sits: [begin, end) of the trimmed text.
struct PasswordSpan {
    std::size_t begin, end;
};

std::optional<PasswordSpan> passwordSpan(std::string_view v) {
    std::size_t sep = v.find("://");
    if (sep == v.npos) return std::nullopt;
    std::size_t target = sep + 3;
    std::size_t at = v.rfind('@');
    if (at == v.npos || at < target) return std::nullopt;
    std::size_t colon = v.find(':', target);
    if (colon == v.npos || colon > at || colon + 1 == at) return std::nullopt;  // no password
    return PasswordSpan{colon + 1, at};
}

}  // namespace

std::string maskPrtkOutput(std::string_view value) {
    std::string_view v = base::trimSpace(value);
    auto span = passwordSpan(v);
    if (!span) return std::string(value);
    std::string out(v);
    out.replace(span->begin, span->end - span->begin, kMaskedPassword);
    return out;
}

base::Result<std::string> unmaskPrtkOutput(std::string_view given, std::string_view stored) {
    std::string_view g = base::trimSpace(given);
    if (passwordSpan(base::trimSpace(stored)) && g == maskPrtkOutput(stored)) return std::string(stored);
    if (auto span = passwordSpan(g);
        span && g.substr(span->begin, span->end - span->begin) == kMaskedPassword) {
        return base::failf("enter the password again for the changed address");
    }
    return std::string(given);
}

base::Status checkPrtkSettingsUsable(const config::PrtkConfig& cfg) {
    if (cfg.Enabled) {
        if (base::Status st = config::checkPrtkProfile(cfg.ConfigFile); !st) return st;
    }
    // From below the deepest dry land to above the highest summit, whatever the geoid does there;
    // a value beyond is a typing slip (a unit or a few digits too many), not an antenna.
    constexpr double kLowest = -1000, kHighest = 10000;
    const config::PrtkKnownPosition& kp = cfg.KnownPosition;
    if (kp.Enabled && !(kp.Height >= kLowest && kp.Height <= kHighest)) {
        return base::failf("height must be between {} and {} m", kLowest, kHighest);
    }
    return {};
}

const PrtkPathSelector* prtkPathSelector(std::string_view kind) {
    static const PrtkPathSelector selectors[] = {
        {"config",
         false,
         "Select PRTK Configuration File",
         {{"CLAS configuration files (clas*.conf)", {"clas*.conf"}}}},
        {"output_1", true, "Select Output File", {}},
        {"output_2", true, "Select Output File", {}},
        {"output_rtcm3", true, "Select Output File", {}},
    };
    for (const PrtkPathSelector& s : selectors) {
        if (s.kind == kind) return &s;
    }
    return nullptr;
}

}  // namespace korvane::velm_ui
