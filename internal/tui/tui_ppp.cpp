/*
 * Parses one solution line into a position and derives its horizontal RMS from recent samples.
 * Fields are read in order and the first bad one ends the call, so the caller's history changes
 * only once the whole line has been read. The new sample then joins the history, old ones are
 * trimmed, and the spread is computed over what remains. Nothing here locks: the panel calls it
 * with mu held, which guards the history.
 */
#include "internal/tui/tui_ppp.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "internal/base/parse.h"
#include "internal/base/strings.h"
#include "internal/termui/tags.h"

namespace korvane::tui {
namespace {

constexpr double kMetresPerDegree = 111132;

// Numbers read as the program's own number parser reads them; a value that is not finite is refused,
// since no position or RMS can be made of it.
bool readNumber(std::string_view s, double& out) {
    auto v = base::parseFloat(s);
    if (!v || !std::isfinite(*v)) return false;
    out = *v;
    return true;
}

bool readNumber(std::string_view s, std::int64_t& out) {
    auto v = base::atoi(s);
    if (!v) return false;
    out = *v;
    return true;
}

// A code without a name keeps its number, so 3 gives "Q=3".
std::string qualityText(std::int64_t code) {
    switch (code) {
        case 1:
            return "Single";
        case 2:
            return "DGPS";
        case 4:
            return "RTK Fixed";
        case 5:
            return "RTK Float";
        case 6:
            return "PPP";
        default:
            return fmt::format("Q={}", code);
    }
}

double sampleStdev(const std::deque<PositionSample>& h, double PositionSample::*member) {
    double mean = 0;
    for (const auto& s : h) mean += s.*member;
    mean /= static_cast<double>(h.size());
    double sum = 0;
    for (const auto& s : h) sum += (s.*member - mean) * (s.*member - mean);
    return std::sqrt(sum / static_cast<double>(h.size() - 1));
}

}  // namespace

std::optional<PositionState> parsePppPositionLine(std::string_view line,
                                                  std::chrono::system_clock::time_point now,
                                                  std::deque<PositionSample>& history,
                                                  const PppRmsWindow& rms,
                                                  const std::function<void(const std::string&)>& log) {
    if (line.starts_with('%') || line.starts_with('#')) return std::nullopt;
    auto f = base::fields(line);
    if (f.size() < 7) return std::nullopt;
    PositionState pos;
    if (!readNumber(f[0], pos.Week) || !readNumber(f[1], pos.TOW)) return std::nullopt;
    if (auto lat = base::parseFloat(f[2]); !lat || !std::isfinite(*lat)) {
        // The field comes from the program: it reaches the log view with its brackets escaped.
        const std::string why = lat ? "value is not finite" : lat.error().message();
        // An empty std::function would throw if called. The panel's callback only stores the text,
        // and logs it after releasing mu.
        if (log)
            log(fmt::format("PPP Parse Error (Lat): {} for field '{}'", termui::escapeTags(why),
                            termui::escapeTags(f[2])));
        return std::nullopt;
    } else {
        pos.Lat = *lat;
    }
    std::int64_t quality = 0;
    if (!readNumber(f[3], pos.Lon) || !readNumber(f[4], pos.Alt) || !readNumber(f[5], quality) ||
        !readNumber(f[6], pos.Satellites)) {
        return std::nullopt;
    }
    pos.Quality = qualityText(quality);
    pos.Time = now;
    pos.Source = "PPP";

    history.push_back({now, pos.Lat, pos.Lon});
    const auto cutoff = now - rms.window;
    std::size_t firstKept = history.size();
    // Samples are appended in arrival order, so the first one newer than the cutoff marks where
    // the kept run begins.
    for (std::size_t i = 0; i < history.size(); ++i) {
        if (history[i].Time > cutoff) {
            firstKept = i;
            break;
        }
    }
    if (firstKept < history.size())
        history.erase(history.begin(), history.begin() + static_cast<long>(firstKept));
    // Samples gather during convergence too, so the first RMS afterwards can already use them.
    if (now - rms.sessionStart < rms.convergence || history.size() < 2) {
        pos.LatRMS = -1;
        pos.LonRMS = -1;
    } else {
        pos.LatRMS = sampleStdev(history, &PositionSample::Lat) * kMetresPerDegree;
        // A degree of longitude shrinks with the cosine of latitude: at 35 degrees it is about
        // 91034 m.
        pos.LonRMS =
            std::cos(pos.Lat * M_PI / 180) * kMetresPerDegree * sampleStdev(history, &PositionSample::Lon);
    }
    return pos;
}

}  // namespace korvane::tui
