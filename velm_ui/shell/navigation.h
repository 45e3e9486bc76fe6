// Which addresses the window may show itself and which it hands to the system browser.
#pragma once

#include <string>

namespace korvane::shell {

// Whether `uri` may open in the view: the shell's own origin only.
bool sameOrigin(const std::string& uri, const std::string& origin);
// Whether `uri` may be handed to the system browser: http and https only.
bool externalLink(const std::string& uri);

}  // namespace korvane::shell
