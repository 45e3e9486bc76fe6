// The engine result relay. The positioning engine runs in the desktop process and hands each result to
// the core as prtk_publish; the core checks it strictly, keeps the latest status, position and
// satellite payloads for snapshots, and publishes it again as an ordinary event. While results keep
// coming, the core's own receiver position and satellite events are withheld so that clients see one
// position, not two alternating ones.
//
// The relay is fed by one desktop connection. When that connection closes, or no result has come for
// prtkRelayIdle, the relay counts as inactive, so a desktop that went away without a final "stopped"
// status cannot silence the receiver's own position for good.
#include "internal/tui/tui_prtk.h"

#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/tui/tui.h"

namespace korvane::tui {
namespace {

// The marker of the connection whose reading task runs this thread: it lives as long as that task,
// so a weak reference to it tells whether the connection is still there.
std::shared_ptr<void> currentSenderMarker() {
    thread_local std::shared_ptr<void> marker = std::make_shared<char>(0);
    return marker;
}

}  // namespace

void App::handlePrtkPublish(const std::string& id, const std::string& action, const nlohmann::json& payload) {
    auto ev = validatePrtkPublishCommand(id, action, payload);
    if (!ev) {
        publishBridgeEvent("command.error",
                           {{"id", id}, {"action", action}, {"error", ev.error().message()}});
        return;
    }
    auto stored = std::make_shared<const nlohmann::json>(ev->payload);
    {
        std::unique_lock lock(relay_.mu);
        if (ev->type == "prtk.status") {
            relay_.status = stored;
            const auto& state = ev->payload.at("state").get_ref<const std::string&>();
            relay_.active = !(state == "error" || state == "stopped");
        } else if (ev->type == "position.update") {
            relay_.position = stored;
            relay_.active = true;
        } else {
            relay_.satellite = stored;
            relay_.active = true;
        }
        relay_.sender = currentSenderMarker();
        relay_.lastPublish = std::chrono::steady_clock::now();
    }
    publishBridgeEvent(ev->type, ev->payload);
}

bool App::relayActiveLocked(std::chrono::steady_clock::time_point now) const {
    return relay_.active && !relay_.sender.expired() && now - relay_.lastPublish < options_.prtkRelayIdle;
}

bool App::prtkRelayActive() const {
    const auto now = std::chrono::steady_clock::now();
    std::shared_lock lock(relay_.mu);
    return relayActiveLocked(now);
}

bool App::prtkAllowsEvent(std::string_view type, std::string_view source) const {
    if (type != "position.update" && type != "gsv.update") return true;
    if (base::equalFoldASCII(source, "prtk")) return true;
    return !prtkRelayActive();
}

}  // namespace korvane::tui
