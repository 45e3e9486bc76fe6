// The desktop web shell: serves the embedded pages on 127.0.0.1:<ephemeral> and shows them in a
// GTK WebKit window (or, with KORVANE_SHELL=browser, prints the address for a browser instead).
//
// The pages reach the program through bound methods, POST /api/call {id, method, args} answered
// {id, ok, result | error}, and receive named events as Server-Sent Events on /events. Every request
// must carry the per-process secret in a cookie of the process's own name (set by the first page load
// from a one-time address; the event stream of the same origin sends it too) and a Host header naming
// the loopback address and port.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "velm_ui/shell/dialogs.h"

namespace korvane::shell {

// A bound method: the JSON arguments as the page passed them (an array) to its result.
using BoundMethod = std::function<base::Result<nlohmann::json>(const nlohmann::json& args)>;

// Turns a request path into the asset path to serve ("/" into "/prtk.html" for the settings window).
using AssetRewrite = std::function<std::string(std::string_view path)>;

struct WindowOptions {
    std::string title = "Korvane";
    int width = 1180;
    int height = 720;
    int minWidth = 860;
    int minHeight = 620;
    bool resizable = true;
    bool frameless = false;
    // Background while the page loads: red, green, blue 0-255, alpha 0-1.
    int bgRed = 244, bgGreen = 246, bgBlue = 248;
    double bgAlpha = 1;
    bool contextMenu = false;
};

struct Callbacks {
    std::function<void(const base::ContextPtr&)> startup;
    // True refuses the close.
    std::function<bool(const base::ContextPtr&)> beforeClose;
    std::function<void(const base::ContextPtr&)> shutdown;
};

enum class Mode {
    Window,   // a GTK window
    Browser,  // no window: the address is printed for a browser
};

struct ShellOptions {
    Mode mode = Mode::Window;
    WindowOptions window;
    Callbacks callbacks;
    std::map<std::string, BoundMethod> methods;
    AssetRewrite rewrite;  // empty: paths as requested
    // Where the one-time address is announced in browser mode (default: standard output).
    std::function<void(const std::string& url)> announce;
    // Time allowed for an SSE client to take a queued event before it is dropped.
    std::chrono::milliseconds eventSendTimeout{2000};
};

class Server;

// One shell per process. Run blocks until the window closes (or, in browser mode, Quit).
class Shell {
  public:
    Shell();
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    base::Status Run(ShellOptions opts);
    // Sends a named event to every page; safe from any thread, never blocks on a slow page.
    void Emit(std::string_view name, const nlohmann::json& payload);
    // Ends Run (closes the window without asking beforeClose).
    void Quit();
    // Starts moving the window with the pointer while its button is held (a frameless window's
    // header); nothing in browser mode.
    void StartDrag();
    // The dialogs of the window (TerminalDialogs in browser mode); valid during Run.
    Dialogs& dialogs();
    // Replaces the dialogs (tests).
    void setDialogs(std::shared_ptr<Dialogs> d);

  private:
    std::unique_ptr<Server> server_;
    std::shared_ptr<Dialogs> dialogs_;
    std::function<void()> quit_;
    std::function<void()> drag_;
    std::mutex quitMu_;
};

// KORVANE_SHELL=browser selects the browser mode.
Mode modeFromEnvironment();

}  // namespace korvane::shell
