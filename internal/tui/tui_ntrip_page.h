// The NTRIP client page's pieces that stand on their own: the caster's source table as the page reads
// it, and the row layout its fields sit in.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/termui/flex.h"

namespace korvane::tui {

// The mountpoints of the caster's source table at host:port, in table order: the second field of
// every "STR;" line, trimmed, blank ones left out. At most the first 64 KiB of the reply are read;
// the whole fetch ends by `deadline` (a reply cut there is used as it came).
base::Result<std::vector<std::string>> fetchSourceTable(std::string_view host, int port,
                                                        std::chrono::milliseconds deadline);

// The mountpoints whose lower-cased text begins with the lower-cased `typed`, in list order; all of
// them for an empty text.
std::vector<std::string> completeMountpoint(const std::vector<std::string>& mountpoints,
                                            std::string_view typed);

// [spacer 1] [widget, proportion 1, focus] [spacer 1].
std::shared_ptr<termui::Flex> centerHorizontal(std::shared_ptr<termui::Box> widget);

}  // namespace korvane::tui
