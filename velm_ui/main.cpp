// One executable, three modes chosen by the command line: the core worker, the engine settings
// window, and (by default) the main desktop window.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal/config/path.h"
#include "pkg/coreworker/worker.h"
#include "velm_ui/app.h"
#include "velm_ui/shell/shell.h"

namespace {

using namespace korvane;

int runWindow(bool settings) {
    shell::Shell sh;
    shell::ShellOptions so;
    so.mode = shell::modeFromEnvironment();
    velm_ui::AppOptions ao;
    ao.emit = [&sh](std::string_view event, const nlohmann::json& payload) { sh.Emit(event, payload); };
    // The shell's dialogs exist once it runs; the bound object reaches them through it.
    struct ShellDialogs : shell::Dialogs {
        shell::Shell* sh;
        explicit ShellDialogs(shell::Shell* s) : sh(s) {}
        void Warning(const std::string& t, const std::string& m) override { sh->dialogs().Warning(t, m); }
        base::Result<std::string> OpenFile(const std::string& t,
                                           const std::vector<shell::FileFilter>& f) override {
            return sh->dialogs().OpenFile(t, f);
        }
        base::Result<std::string> SaveFile(const std::string& t, const std::string& n,
                                           const std::vector<shell::FileFilter>& f) override {
            return sh->dialogs().SaveFile(t, n, f);
        }
    };
    ao.dialogs = std::make_shared<ShellDialogs>(&sh);
    if (so.mode == shell::Mode::Browser) {
        // A run without a window serves benches and tests: its update check may ask another manifest
        // server and trust that server's own authority.
        if (const char* url = std::getenv("KORVANE_UPDATE_MANIFEST_URL"); url && *url)
            ao.update.manifestURL = url;
        if (const char* ca = std::getenv("KORVANE_UPDATE_CA_FILE"); ca && *ca) ao.update.http.caFile = ca;
    }
    if (!settings) ao.prtk = velm_ui::newPrtkRuntime();
    auto app = settings ? velm_ui::App::NewSettingsApp(std::move(ao)) : velm_ui::App::NewApp(std::move(ao));

    if (settings) {
        so.window.title = "PRTK Settings";
        so.window.width = 760;
        so.window.height = 580;
        so.window.minWidth = 680;
        so.window.minHeight = 480;
        so.window.resizable = false;
        so.window.frameless = true;
        so.rewrite = velm_ui::prtkSettingsAssets;
    }
    so.callbacks.startup = [&](const base::ContextPtr& ctx) { app->startup(ctx); };
    so.callbacks.beforeClose = [&](const base::ContextPtr& ctx) { return app->beforeClose(ctx); };
    so.callbacks.shutdown = [&](const base::ContextPtr& ctx) { app->shutdown(ctx); };
    so.methods = app->boundMethods();
    so.methods["Shell.Quit"] = [&sh](const nlohmann::json&) -> base::Result<nlohmann::json> {
        sh.Quit();
        return nlohmann::json(nullptr);
    };
    so.methods["Shell.StartDrag"] = [&sh](const nlohmann::json&) -> base::Result<nlohmann::json> {
        sh.StartDrag();
        return nlohmann::json(nullptr);
    };
    so.methods["Shell.Environment"] = [](const nlohmann::json&) -> base::Result<nlohmann::json> {
        return nlohmann::json{{"platform", "linux"}, {"arch", "amd64"}, {"buildType", "production"}};
    };

    if (auto st = sh.Run(std::move(so)); !st) {
        std::fprintf(stderr, "Error: %s\n", st.error().message().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Every send uses MSG_NOSIGNAL, but a closed pipe to a child must not kill us either.
    std::signal(SIGPIPE, SIG_IGN);

    // Exactly one argument selects the core worker; anything else beside it does not.
    if (argc == 2 && std::strcmp(argv[1], "--core-worker") == 0) {
        if (auto st = korvane::coreworker::Run(); !st) {
            std::fprintf(stderr, "core worker error: %s\n", st.error().message().c_str());
            return 1;
        }
        return 0;
    }
    bool settings = false;
    for (int i = 1; i < argc; ++i) settings = settings || std::string_view(argv[i]) == "--prtk-settings";
    if (settings) {
        if (auto st = korvane::velm_ui::requirePrtkPlugin(korvane::config::AppConfigPath()); !st) {
            std::fprintf(stderr, "PRTK settings unavailable: %s\n", st.error().message().c_str());
            return 1;
        }
    }
    return runWindow(settings);
}
