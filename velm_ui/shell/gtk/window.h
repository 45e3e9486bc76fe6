// The GTK window with the WebKit view that shows the pages, and the GTK dialogs. Built as a module
// of its own (libkorvane-window.so beside the executable) and loaded only when a window opens: the
// web view library starts threads as soon as it is loaded, which the headless core worker, the
// same executable, must not carry.
#pragma once

#include <functional>
#include <string>

#include "velm_ui/shell/dialogs.h"
#include "velm_ui/shell/shell.h"

namespace korvane::shell {

struct WindowRun {
    WindowOptions window;
    std::string url;     // the first address to load (the one-time start address)
    std::string origin;  // "http://127.0.0.1:<port>": the only address the view may navigate to
    std::function<bool()> beforeClose;  // true refuses the close
    std::function<void()> onReady;      // GTK is up, before the window shows
};

struct WindowModule {
    // Runs the GTK main loop until the window is closed or quit() is called. False with `error` set
    // when GTK cannot start (no display).
    bool (*run)(const WindowRun& run, std::string& error);
    // Ends run from any thread.
    void (*quit)();
    // Modal GTK dialogs, shown on the GTK thread whichever thread asks; the caller deletes them.
    Dialogs* (*newDialogs)();
    // Lets the pointer move the window while its first button stays down (a frameless window's
    // title area); from any thread.
    void (*startDrag)();
};

}  // namespace korvane::shell

extern "C" const korvane::shell::WindowModule* korvane_window_module();
