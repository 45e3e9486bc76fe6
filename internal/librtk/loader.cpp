/*
 * Works out where the library could lie and tries each place in order, stopping at the first that
 * opens. The environment, executable path and working directory are read by small helpers and
 * handed to candidatesFor, which builds the list from its arguments alone. Open turns a path into
 * a Loader that holds the handle under a mutex. Since platformDLOpen refuses every path,
 * OpenDefault ends with an error that lists the candidates.
 */
#include "internal/librtk/loader.h"

#include <unistd.h>

#include <filesystem>
#include <set>

#include "internal/base/format.h"

namespace korvane::librtk {
namespace {

namespace fs = std::filesystem;

// Loading code from a file named at run time would let whoever controls LIBRTK_PATH or the working
// directory run code in the worker, and no part of Korvane calls into such a library; so the
// platform operation refuses every path without touching it.
base::Result<void*> platformDLOpen(const std::string&) {
    return base::fail(base::Error("loading an external library is not available on this platform"));
}

base::Status platformDLClose(void*) { return {}; }

// The error_code form keeps a failed lookup from throwing; nullopt just leaves the executable's
// candidates out of the list.
std::optional<std::string> executablePath() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p.string();
}

std::optional<std::string> workingDirectory() {
    std::error_code ec;
    auto p = fs::current_path(ec);
    if (ec || p.empty()) return std::nullopt;
    return p.string();
}

std::string joinClean(const std::string& dir, const std::string& rel) {
    // Normalizes by text alone, without reading the disk: /d/bin joined with
    // ../lib/win32/librtk.so becomes /d/lib/win32/librtk.so. Without this, uniqNonEmpty would not
    // see two spellings of one path as equal.
    return (fs::path(dir) / rel).lexically_normal().string();
}

}  // namespace

bool Loader::IsLoaded() const {
    std::lock_guard lock(mu_);
    return handle_ != nullptr;
}

std::string Loader::Path() const {
    std::lock_guard lock(mu_);
    return path_;
}

base::Status Loader::Close() {
    std::lock_guard lock(mu_);
    if (handle_ == nullptr) return {};
    auto st = platformDLClose(handle_);
    // Cleared whatever the close returned, so a second Close succeeds without passing the same
    // handle on again. path_ is kept, and Path() still reports it.
    handle_ = nullptr;
    return st;
}

std::vector<std::string> uniqNonEmpty(const std::vector<std::string>& in) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& s : in) {
        // insert reports false in its second member for a string already seen.
        if (s.empty() || !seen.insert(s).second) continue;
        out.push_back(s);
    }
    return out;
}

std::vector<std::string> candidatesFor(const std::string& envPath, const std::optional<std::string>& exePath,
                                       const std::optional<std::string>& workDir) {
    // A set path replaces the whole search, so a wrong one gives an error instead of falling back
    // to another copy.
    if (!envPath.empty()) return {envPath};
    const std::string rel = (fs::path("lib") / "win32" / "librtk.so").string();
    std::vector<std::string> list{rel};
    if (exePath) {
        std::string dir = fs::path(*exePath).parent_path().string();
        list.push_back(joinClean(dir, rel));
        list.push_back(joinClean(dir, (fs::path("..") / rel).string()));
    }
    if (workDir) {
        list.push_back(joinClean(*workDir, rel));
        list.push_back(joinClean(*workDir, (fs::path("..") / rel).string()));
    }
    return uniqNonEmpty(list);
}

std::vector<std::string> DefaultCandidates() {
    const char* env = std::getenv("LIBRTK_PATH");
    // An unset variable becomes an empty string, so unset and empty both lead to the normal
    // search.
    return candidatesFor(env ? env : "", executablePath(), workingDirectory());
}

base::Result<std::unique_ptr<Loader>> Open(const std::string& path) {
    if (path.empty()) return base::failf("empty librtk path");
    auto handle = platformDLOpen(path);
    if (!handle)
        return base::fail(base::wrap(fmt::format("dlopen {} failed", base::quote(path)), handle.error()));
    return std::make_unique<Loader>(*handle, path);
}

base::Result<std::unique_ptr<Loader>> OpenDefault() {
    for (const auto& candidate : DefaultCandidates()) {
        auto loader = Open(candidate);
        // Errors of single candidates are dropped here; the final message names the paths but not
        // why each one failed.
        if (loader) return loader;
    }
    return base::failf("failed to load librtk from candidates: {}", base::formatList(DefaultCandidates()));
}

}  // namespace korvane::librtk
