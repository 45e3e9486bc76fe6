/*
 * Runs the desktop shell: a page server together with either a window loaded from a separate
 * module or a plain browser session. Run builds the server, starts it, publishes the hooks behind
 * Quit and StartDrag, blocks until the session ends, then undoes all this in a fixed order. The
 * hooks are shared with other threads and are touched only under quitMu_. The dialogs are chosen
 * once, by whichever comes first of setDialogs, dialogs() and Run, and file pickers answer with an
 * empty path when nothing was chosen.
 */
#include "velm_ui/shell/shell.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/config/path.h"
#include "velm_ui/shell/gtk/window.h"
#include "velm_ui/shell/server.h"

namespace korvane::shell {

void NoDialogs::Warning(const std::string& title, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
}

// Succeeds with an empty path, the same answer TerminalDialogs gives for a cancelled prompt, so
// callers need no separate case for missing dialogs.
base::Result<std::string> NoDialogs::OpenFile(const std::string&, const std::vector<FileFilter>&) {
    return std::string();
}

base::Result<std::string> NoDialogs::SaveFile(const std::string&, const std::string&,
                                              const std::vector<FileFilter>&) {
    return std::string();
}

base::Result<std::string> TerminalDialogs::OpenFile(const std::string& title,
                                                    const std::vector<FileFilter>& filters) {
    // Held from prompt to answer, so two threads asking at once get their questions and replies
    // one after the other.
    std::lock_guard lock(mu_);
    if (ended_) return std::string();
    std::string kinds;
    // Filters named "Keys" and "Certificates" under the title "Open" print "Open (Keys,
    // Certificates): enter a path..."; with no filters the brackets go too.
    for (const FileFilter& f : filters) kinds += (kinds.empty() ? "" : ", ") + f.DisplayName;
    std::printf("%s%s%s%s: enter a path, or an empty line to cancel\n", title.c_str(),
                kinds.empty() ? "" : " (", kinds.c_str(), kinds.empty() ? "" : ")");
    std::fflush(stdout);
    // Byte by byte, so that nothing after the line is taken from the next answer.
    std::string line;
    char c = 0;
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of input or a read error is remembered: later calls return at once without
            // prompting, and a line cut off before its newline is dropped, not taken as a path.
            ended_ = true;
            return std::string();
        }
        if (c == '\n') break;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

namespace {

// The window module beside the executable, loaded once.
base::Result<const WindowModule*> windowModule() {
    static const WindowModule* module = nullptr;
    static std::string error;
    static std::once_flag once;
    // A failed load is kept as well: later calls return the stored error and do not try again.
    std::call_once(once, [] {
        std::string exe = config::executablePath();
        // Keeps the slash: "/opt/korvane/app" has its last one at 12, so 13 characters,
        // "/opt/korvane/", go before the module's name.
        std::string path = exe.substr(0, exe.rfind('/') + 1) + "libkorvane-window.so";
        // RTLD_NOW makes an unresolved symbol fail here, with a message, not in the middle of a
        // run. The library stays loaded, since code reached through the module lives in it.
        void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* why = ::dlerror();
            error = std::string("cannot load the window module: ") + (why ? why : path);
            return;
        }
        auto entry = reinterpret_cast<const WindowModule* (*)()>(::dlsym(lib, "korvane_window_module"));
        if (!entry) {
            error = "cannot load the window module: " + path + " has no entry point";
            return;
        }
        module = entry();
    });
    if (!module) return base::fail(base::Error(error));
    return module;
}

}  // namespace

Mode modeFromEnvironment() {
    const char* v = std::getenv("KORVANE_SHELL");
    // The match is exact: unset, empty or "Browser" all give the window.
    return v && std::string_view(v) == "browser" ? Mode::Browser : Mode::Window;
}

Shell::Shell() = default;

Shell::~Shell() {
    // Run leaves server_ set after stopping it, so stop() has to accept a second call.
    if (server_) server_->stop();
}

Dialogs& Shell::dialogs() {
    // Run fills in dialogs only when none are set, so calling this before Run fixes NoDialogs for
    // the whole run.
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
    // The hook runs under the lock, so Run cannot clear it, and end the life of what it refers to,
    // halfway through the call. Outside a run the hook is empty and the request is not remembered.
    std::lock_guard lock(quitMu_);
    if (quit_) quit_();
}

void Shell::StartDrag() {
    std::lock_guard lock(quitMu_);
    if (drag_) drag_();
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
        // Blocked signals stay pending, so one that arrives during startup still ends the first
        // wait below.
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
        if (!dialogs_) dialogs_ = std::make_shared<TerminalDialogs>();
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
        // 100 ms, the longest a Quit from another thread goes unnoticed; a timed-out wait returns
        // -1 and the loop goes round again.
        timespec tick{0, 100 * 1000 * 1000};
        while (!quit.load()) {
            if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) break;
        }
        {
            std::lock_guard lock(quitMu_);
            // The hook refers to the local flag, so it must be gone before this function returns.
            quit_ = nullptr;
        }
        // Work tied to the context is told to stop first, and the server outlives the shutdown
        // callback.
        cancel();
        if (cb.shutdown) cb.shutdown(ctx);
        server_->stop();
        return {};
    }

    auto module = windowModule();
    if (!module) return base::fail(module.error());
    const WindowModule* win = *module;
    if (!dialogs_) dialogs_ = std::shared_ptr<Dialogs>(win->newDialogs());
    if (auto st = server_->start(); !st) return st;
    WindowRun run;
    run.window = opts.window;
    run.url = server_->startURL();
    run.origin = server_->origin();
    run.beforeClose = [&] { return cb.beforeClose && cb.beforeClose(ctx); };
    // The hooks are set before startup so that startup may already call Quit, and the lock is
    // released first because quitMu_ is not recursive.
    run.onReady = [&] {
        {
            std::lock_guard lock(quitMu_);
            quit_ = [win] { win->quit(); };
            drag_ = [win] { win->startDrag(); };
        }
        if (cb.startup) cb.startup(ctx);
    };
    std::string error;
    const bool ran = win->run(run, error);
    base::Status st;
    if (!ran) st = base::fail(base::Error(error));
    {
        std::lock_guard lock(quitMu_);
        quit_ = nullptr;
        drag_ = nullptr;
    }
    cancel();
    // A failed window run skips the shutdown callback, yet the context is still cancelled and the
    // server stopped.
    if (st && cb.shutdown) cb.shutdown(ctx);
    server_->stop();
    return st;
}

}  // namespace korvane::shell
