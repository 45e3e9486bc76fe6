// The application launcher: a desktop entry for korvane in the user's applications folder, so
// that the desktop's menus and launchers offer the program.
#include <cstdlib>
#include <filesystem>

#include "internal/config/private_file.h"
#include "velm_ui/app.h"

namespace korvane::velm_ui {

namespace fs = std::filesystem;

namespace {

// The executable as a quoted Exec argument: inside double quotes `"`, `` ` ``, `$` and `\` take a
// backslash, and the value's own escaping doubles every backslash again.
std::string execArgument(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
        if (c == '%') {
            quoted += "%%";
            continue;
        }
        quoted += c;
    }
    return quoted + "\"";
}

// A string value of the entry (the Path key): backslash, line breaks and tabs are escaped.
std::string stringValue(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string applicationsDir() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data == '/') return std::string(data) + "/applications";
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return std::string(home) + "/.local/share/applications";
    return {};
}

}  // namespace

std::string desktopEntry(const std::string& executable, const std::string& workingDir) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Korvane\n"
           "Comment=Operate and evaluate GNSS receivers\n"
           "Exec=" +
           execArgument(executable) +
           "\n"
           "Path=" +
           stringValue(workingDir) +
           "\n"
           "Terminal=false\n"
           "Categories=Utility;Science;\n"
           "StartupWMClass=korvane\n";
}

base::Result<std::string> App::InstallApplicationLauncher() {
    if (settingsMode_)
        return base::failf("application launcher installation is available only in the main window");
    auto exe = opts_.launcher.executable.empty() ? process::currentExecutable()
                                                 : process::resolveExecutable(opts_.launcher.executable);
    if (!exe) return base::fail(base::wrap("install application launcher", exe.error()));
    // Started from a menu, the program would run in the home folder and miss the settings and logs
    // of the folder it was installed from (the checkout, for `make run`); the entry keeps that one.
    std::error_code cwdErr;
    const fs::path cwd = fs::current_path(cwdErr);
    if (cwdErr)
        return base::fail(base::wrap("install application launcher: working folder", base::sysError(cwdErr.value())));
    std::string dir = opts_.applicationsDir.empty() ? applicationsDir() : opts_.applicationsDir;
    if (dir.empty()) return base::failf("install application launcher: no home folder is set");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::fail(base::wrap("install application launcher", base::sysError(ec.value())));
    const std::string path = dir + "/korvane.desktop";
    if (auto st = config::WritePrivateFile(path, desktopEntry(*exe, cwd.string())); !st) {
        return base::fail(base::wrap("install application launcher", st.error()));
    }
    return path;
}

}  // namespace korvane::velm_ui
