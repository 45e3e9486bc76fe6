#include "internal/config/path.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace korvane::config {

namespace fs = std::filesystem;

namespace {

// Joins and cleans lexically, as the candidates must compare by text.
std::string join(const fs::path& base, const fs::path& rest) {
    std::string s = (base / rest).lexically_normal().string();
    if (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string parentDir(const std::string& p) {
    fs::path parent = fs::path(p).lexically_normal().parent_path();
    if (parent.empty()) return ".";
    return parent.string();
}

}  // namespace

std::string executablePath() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return p.string();
}

std::string workingDirectory() {
    std::error_code ec;
    fs::path p = fs::current_path(ec);
    if (ec) return {};
    return p.string();
}

std::vector<std::string> appConfigCandidatesFor(const std::string& exePath, const std::string& workDir) {
    std::vector<std::string> out;
    auto add = [&](const std::string& p) {
        if (p.empty() || std::find(out.begin(), out.end(), p) != out.end()) return;
        out.push_back(p);
    };
    if (!exePath.empty()) {
        std::string e = parentDir(exePath);
        add(join(e, "app.json"));
        add(join(e, "bin/app.json"));
        add(join(parentDir(e), "bin/app.json"));
    }
    if (!workDir.empty()) {
        add(join(workDir, "bin/app.json"));
        add(join(workDir, "app.json"));
    }
    return out;
}

std::vector<std::string> AppConfigCandidates() {
    return appConfigCandidatesFor(executablePath(), workingDirectory());
}

std::string appConfigPathFor(const std::vector<std::string>& candidates, const std::string& workDir) {
    for (const std::string& c : candidates) {
        std::error_code ec;
        if (fs::exists(c, ec)) return c;
    }
    // The one place every writer creates it, so that the first save of any of them is found by all:
    // app.json in the working directory, named as such (the logs say "saved to app.json").
    if (!workDir.empty()) return "app.json";
    if (!candidates.empty()) return candidates.front();
    return "app.json";
}

std::string AppConfigPath() {
    const std::string workDir = workingDirectory();
    return appConfigPathFor(appConfigCandidatesFor(executablePath(), workDir), workDir);
}

}  // namespace korvane::config
