#include "velm_ui/shell/navigation.h"

#include "internal/base/strings.h"

namespace korvane::shell {

bool sameOrigin(const std::string& uri, const std::string& origin) {
    if (uri.size() < origin.size() || uri.compare(0, origin.size(), origin) != 0) return false;
    return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
           uri[origin.size()] == '#';
}

bool externalLink(const std::string& uri) {
    return base::hasPrefixFoldASCII(uri, "http://") || base::hasPrefixFoldASCII(uri, "https://");
}

}  // namespace korvane::shell
