#include "velm_ui/shell/shell.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "velm_ui/shell/server.h"
#include "velm_ui/shell/window.h"

namespace korvane::shell {

namespace {
// A thread that a library started before main (the web view library does) does not block the stop
// signals; one that reaches it lands here.
std::atomic<bool> stopCaught{false};
extern "C" void catchStop(int) { stopCaught.store(true); }
}  // namespace

void NoDialogs::Warning(const std::string& title, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
}

base::Result<std::string> NoDialogs::OpenFile(const std::string&, const std::vector<FileFilter>&) {
    return std::string();
}

base::Result<std::string> NoDialogs::SaveFile(const std::string&, const std::string&,
                                              const std::vector<FileFilter>&) {
    return std::string();
}

Mode modeFromEnvironment() {
    const char* v = std::getenv("KORVANE_SHELL");
    return v && std::string_view(v) == "browser" ? Mode::Browser : Mode::Window;
}

Shell::Shell() = default;

Shell::~Shell() {
    if (server_) server_->stop();
}

Dialogs& Shell::dialogs() {
    if (!dialogs_) dialogs_ = std::make_shared<NoDialogs>();
    return *dialogs_;
}

void Shell::setDialogs(std::shared_ptr<Dialogs> d) { dialogs_ = std::move(d); }

void Shell::Emit(std::string_view name, const nlohmann::json& payload) {
    if (!server_) return;
    // Go's JSON rules, as every page event is encoded; a value without a JSON form is dropped.
    base::JsonWriter w;
    w.value(payload);
    if (w.failed()) return;
    server_->emit(name, w.text());
}

void Shell::Quit() {
    std::lock_guard lock(quitMu_);
    if (quit_) quit_();
}

base::Status Shell::Run(ShellOptions opts) {
    ServerOptions so;
    so.methods = std::move(opts.methods);
    so.rewrite = opts.rewrite;
    so.assets = embeddedAssets();
    server_ = std::make_unique<Server>(std::move(so));

    auto [ctx, cancel] = base::withCancel(base::background());
    const Callbacks& cb = opts.callbacks;

    if (opts.mode == Mode::Browser) {
        // SIGINT and SIGTERM end the run the way closing the window does. They are taken by this
        // thread only: every thread started from here on inherits the mask.
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
        struct sigaction onStop {
        }, oldInt{}, oldTerm{};
        onStop.sa_handler = catchStop;
        sigaction(SIGINT, &onStop, &oldInt);
        sigaction(SIGTERM, &onStop, &oldTerm);
        if (!dialogs_) dialogs_ = std::make_shared<NoDialogs>();
        if (auto st = server_->start(); !st) return st;
        std::atomic<bool> quit{false};
        {
            std::lock_guard lock(quitMu_);
            quit_ = [&quit] { quit = true; };
        }
        if (cb.startup) cb.startup(ctx);
        if (opts.announce) {
            opts.announce(server_->startURL());
        } else {
            std::printf("Korvane is running without a window; open %s in a browser\n",
                        server_->startURL().c_str());
            std::fflush(stdout);
        }
        timespec tick{0, 100 * 1000 * 1000};
        while (!quit.load() && !stopCaught.load()) {
            if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) break;
        }
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGTERM, &oldTerm, nullptr);
        {
            std::lock_guard lock(quitMu_);
            quit_ = nullptr;
        }
        cancel();
        if (cb.shutdown) cb.shutdown(ctx);
        server_->stop();
        return {};
    }

    if (!dialogs_) dialogs_ = gtkDialogs();
    if (auto st = server_->start(); !st) return st;
    WindowRun run;
    run.window = opts.window;
    run.url = server_->startURL();
    run.origin = server_->origin();
    run.beforeClose = [&] { return cb.beforeClose && cb.beforeClose(ctx); };
    run.onReady = [&] {
        {
            std::lock_guard lock(quitMu_);
            quit_ = [] { quitWindow(); };
        }
        if (cb.startup) cb.startup(ctx);
    };
    auto st = runWindow(run);
    {
        std::lock_guard lock(quitMu_);
        quit_ = nullptr;
    }
    cancel();
    if (st && cb.shutdown) cb.shutdown(ctx);
    server_->stop();
    return st;
}

}  // namespace korvane::shell
