#include "internal/tui/tui_ppp.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

namespace korvane::tui {
namespace {

constexpr double kMetresPerDegree = 111132;

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        std::size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

template <typename T>
bool readNumber(std::string_view s, T& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size() &&
           (!std::is_floating_point_v<T> || std::isfinite(out));
}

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
    auto f = fields(line);
    if (f.size() < 7) return std::nullopt;
    PositionState pos;
    if (!readNumber(f[0], pos.Week) || !readNumber(f[1], pos.TOW)) return std::nullopt;
    if (!readNumber(f[2], pos.Lat)) {
        if (log) log(fmt::format("PPP Parse Error (Lat): invalid syntax for field '{}'", f[2]));
        return std::nullopt;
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
    for (std::size_t i = 0; i < history.size(); ++i) {
        if (history[i].Time > cutoff) {
            firstKept = i;
            break;
        }
    }
    if (firstKept < history.size())
        history.erase(history.begin(), history.begin() + static_cast<long>(firstKept));
    if (now - rms.sessionStart < rms.convergence || history.size() < 2) {
        pos.LatRMS = -1;
        pos.LonRMS = -1;
    } else {
        pos.LatRMS = sampleStdev(history, &PositionSample::Lat) * kMetresPerDegree;
        pos.LonRMS =
            std::cos(pos.Lat * M_PI / 180) * kMetresPerDegree * sampleStdev(history, &PositionSample::Lon);
    }
    return pos;
}

}  // namespace korvane::tui
