/*
 * Keeps the visible flag under a shared mutex, so several readers may hold it together while a
 * writer excludes them.
 */
#include "internal/tui/plot/legacy_provider.h"

#include <mutex>

namespace korvane::plot {

void LegacyProvider::SetVisible(bool visible) {
    std::unique_lock lock(mu_);
    visible_ = visible;
}

bool LegacyProvider::visible() const {
    std::shared_lock lock(mu_);
    return visible_;
}

std::shared_ptr<LegacyProvider> NewLegacyProvider() { return std::make_shared<LegacyProvider>(); }

}  // namespace korvane::plot
