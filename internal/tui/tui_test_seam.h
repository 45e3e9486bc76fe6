// The one way tests reach the core's private state: the main lock, and the records the App keeps by
// concern. Tests hold the lock the record's comment names while they read or change it.
#pragma once

#include "internal/tui/tui.h"

namespace korvane::tui {

struct AppTestSeam {
    // The main lock, which guards every record below but the relay (its own lock).
    static base::CheckedMutex& mu(App& app) { return app.mu; }
    static auto& relay(App& app) { return app.relay_; }
    static auto& firmware(App& app) { return app.firmware_; }
    static auto& ntrip(App& app) { return app.ntrip_; }
    static auto& command(App& app) { return app.command_; }
    static auto& position(App& app) { return app.position_; }
    static auto& link(App& app) { return app.link_; }
};

}  // namespace korvane::tui
