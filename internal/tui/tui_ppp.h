// The external PPP program's solution lines as the core reads them from its feed.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/tui/tui_position.h"

namespace korvane::tui {

// What the RMS of a PPP solution is computed over: the samples of the last `window`, once
// `convergence` has passed since `sessionStart`.
struct PppRmsWindow {
    std::chrono::system_clock::time_point sessionStart;
    std::chrono::nanoseconds convergence{0};
    std::chrono::nanoseconds window{0};
};

// Turns one trimmed solution line ("week tow lat lon height quality satellites") into the position it
// gives, appending the sample to `history` and dropping the samples older than the window. Lines of
// fewer than 7 fields, comments ("%", "#") and lines whose fields do not read give nothing; a bad
// latitude is reported through `log`. LatRMS and LonRMS are -1 while converging or with fewer than two
// samples, else the samples' standard deviations in metres.
std::optional<PositionState> parsePppPositionLine(std::string_view line,
                                                  std::chrono::system_clock::time_point now,
                                                  std::deque<PositionSample>& history,
                                                  const PppRmsWindow& rms,
                                                  const std::function<void(const std::string&)>& log);

}  // namespace korvane::tui
