/*
 * Guards one loader per manager with mu_, and routes the free functions to a single manager built
 * on first use.
 */
#include "internal/librtk/manager.h"

namespace korvane::librtk {
namespace {

Manager& defaultManager() {
    static Manager m;
    return m;
}

// Held for the whole of InitDefault and Close on the default manager. Manager::Close lets go of
// mu_ before it closes the library, so without this lock a new load could overlap a close still
// running.
std::mutex& packageMutex() {
    static std::mutex mu;
    return mu;
}

}  // namespace

base::Status Manager::InitDefault() {
    std::lock_guard lock(mu_);
    if (loader_ && loader_->IsLoaded()) return {};
    auto loader = OpenDefault();
    if (!loader) return base::fail(loader.error());
    loader_ = std::move(*loader);
    return {};
}

std::string Manager::LoadedPath() const {
    std::lock_guard lock(mu_);
    return loader_ ? loader_->Path() : std::string{};
}

base::Status Manager::Close() {
    std::unique_ptr<Loader> loader;
    {
        std::lock_guard lock(mu_);
        loader = std::move(loader_);
    }
    if (!loader) return {};
    return loader->Close();
}

base::Status InitDefault() {
    std::lock_guard lock(packageMutex());
    return defaultManager().InitDefault();
}

std::string LoadedPath() { return defaultManager().LoadedPath(); }

base::Status Close() {
    std::lock_guard lock(packageMutex());
    return defaultManager().Close();
}

}  // namespace korvane::librtk
