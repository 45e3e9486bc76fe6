// The GTK window with the WebKit view that shows the pages, and the GTK dialogs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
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

// Runs the GTK main loop until the window is closed or quitWindow() is called. Fails when GTK
// cannot start (no display).
base::Status runWindow(const WindowRun& run);
// Ends runWindow from any thread.
void quitWindow();

// Modal GTK dialogs, shown on the GTK thread whichever thread asks.
std::shared_ptr<Dialogs> gtkDialogs();

// Whether `uri` may open in the view: the same origin only.
bool sameOrigin(const std::string& uri, const std::string& origin);
// Whether `uri` may be handed to the system browser: http and https only.
bool externalLink(const std::string& uri);

}  // namespace korvane::shell
