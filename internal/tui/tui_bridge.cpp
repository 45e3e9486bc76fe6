// The core's side of the UI bridge as the rest of the core sees it: starting the server on a loopback
// address and telling the parent process where it listens, announcing the core, closing the server at
// the end, and the one function every event leaves through.
//
// Tests that build an App in-process (no token, so no server) install an EventSink instead.
#include <nlohmann/json.hpp>

#include "internal/logger/logger.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_event_payload.h"
#include "internal/tui/tui_payload_coerce.h"
#include "internal/uibridge/records.h"
#include "internal/uibridge/server.h"
#include "internal/uibridge/startup.h"

namespace korvane::tui {
namespace {

// What a desktop may ask of the core, in the order bridge.ready lists them. The engine relay's own
// action (prtk_publish) is not offered.
const std::vector<std::string>& bridgeCapabilities() {
    static const std::vector<std::string> actions{
        "connect",        "disconnect",       "apply_rate",   "rate_poll",         "get_snapshot",
        "serial_list",    "serial_set",       "tcp_set",      "raw_log_set",       "msg_bulk_poll",
        "msg_bulk_set",   "navsat_poll",      "navsat_set",   "elev_poll",         "elev_set",
        "simple_rst_set", "cfgmsg_poll",      "cfgmsg_set",   "cfgfixedllax_poll", "cfgfixedllax_set",
        "cfgsurvey_set",  "cfgfixed_unlock",  "cfg_save",     "cfg_load",          "nmeaver_set",
        "nmeaver_poll",   "send_cmd_file",    "fw_version",   "fw_upgrade",        "ntrip_get",
        "ntrip_connect",  "ntrip_disconnect", "ntrip_status", "ntrip_save",        "ntrip_sourcetable",
        "shutdown",
    };
    return actions;
}

}  // namespace

void App::initUIBridgeEarly() {
    auto choice = uibridge::chooseListenAddress(getenvTrim(uibridge::kAddrVariable));
    if (!choice.warning.empty()) logger::Logf("{}", choice.warning);

    // Taken (and wiped from the environment) whether or not the server then starts.
    auto token = uibridge::takeBridgeToken();
    if (!token) {
        logger::Logf("UI bridge start failed: {}", token.error());
        return;
    }
    std::shared_ptr<uibridge::Server> server = uibridge::NewServer(choice.addr, std::move(*token));
    server->SetCommandHandler([this, gate = commandGate_](const uibridge::Command& cmd) {
        if (gate->waitOpen()) handleUIBridgeCommand(cmd);
    });
    if (auto st = server->Start(); !st) {
        bridgeStartError_ = base::wrap("UI bridge start failed", st.error());
        logger::Logf("{}", *bridgeStartError_);
        return;
    }
    const std::string addr = server->Addr();
    {
        std::unique_lock lock(bridgeMu_);
        bridge = server;
    }
    logger::Logf("UI bridge listening on {}", addr);
    uibridge::emitUIBridgeBootstrap(addr);
    publishBridgeEvent("bridge.starting", nlohmann::json{{"addr", addr}});
}

bool App::CommandGate::waitOpen() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return state != State::Building; });
    return state == State::Open;
}

void App::CommandGate::settle(bool open) {
    {
        std::lock_guard lock(mu);
        state = open ? State::Open : State::Closed;
    }
    cv.notify_all();
}

void App::finalizeBridgeInit() {
    std::string addr;
    {
        std::shared_lock lock(bridgeMu_);
        if (!bridge) return;
        addr = bridge->Addr();
    }
    publishBridgeEvent("bridge.ready", nlohmann::json{{"addr", addr},
                                                      {"capabilities", bridgeCapabilities()},
                                                      {"modes", {"Base", "Rover", "Custom"}},
                                                      {"rates", {1, 5, 10}}});
    publishBridgeSnapshot();
    startLinkTask("serial port scan", [this] { publishBridgeSerialPorts(); });
}

void App::closeUIBridge() {
    std::shared_ptr<uibridge::Server> server;
    {
        std::unique_lock lock(bridgeMu_);
        server = std::exchange(bridge, nullptr);
    }
    setEventSink(nullptr);
    if (!server) return;
    server->Close();
    // Publishers hand events over under bridgeMu_ only, so this is the last reference: the server and
    // its tasks end here, on the clean-up task, never on one of its own.
    server.reset();
}

void App::setEventSink(EventSink sink) {
    auto next = sink ? std::make_shared<EventSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(eventSinkMu_);
    eventSink_ = std::move(next);
}

namespace {

// The two forms of a payload: a tree, and one that writes itself into the bridge's line and builds
// its tree only when asked (for an installed sink).
std::string_view sourceOf(const nlohmann::json& payload) {
    if (!payload.is_object()) return {};
    auto it = payload.find("source");
    return it != payload.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                                  : std::string_view();
}
std::string_view sourceOf(const EventPayload& payload) { return payload.source(); }
const nlohmann::json& treeOf(const nlohmann::json& payload) { return payload; }
nlohmann::json treeOf(const EventPayload& payload) { return payload.tree(); }
void publishOn(uibridge::Server& server, std::string_view type, const nlohmann::json& payload) {
    server.Publish(type, payload);
}
void publishOn(uibridge::Server& server, std::string_view type, const EventPayload& payload) {
    server.PublishPayload(type, payload);
}

}  // namespace

template <class Payload>
void App::publishEvent(std::string_view type, const Payload& payload) {
    // While the engine's results are relayed, the core's own position and signal events stay back.
    if (!prtkAllowsEvent(type, sourceOf(payload))) return;
    eventsPublished.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<EventSink> sink;
    {
        std::lock_guard lock(eventSinkMu_);
        sink = eventSink_;
    }
    if (sink) (*sink)(type, treeOf(payload));
    std::shared_lock lock(bridgeMu_);
    if (bridge) publishOn(*bridge, type, payload);
}

void App::publishBridgeEvent(std::string_view type, const nlohmann::json& payload) {
    publishEvent(type, payload);
}

void App::publishPayloadEvent(std::string_view type, const EventPayload& payload) {
    publishEvent(type, payload);
}

}  // namespace korvane::tui
