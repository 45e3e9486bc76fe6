// The core's side of the UI bridge as the rest of the core sees it: start-up, shut-down and the one
// function every event leaves through.
//
// Until the bridge server is wired in here, start-up and shut-down do nothing and events go to the
// installed EventSink (tests install one); with no sink they are dropped, as with a bridge that failed
// to start.
#include <nlohmann/json.hpp>

#include "internal/tui/tui.h"

namespace korvane::tui {

void App::initUIBridgeEarly() {}

void App::finalizeBridgeInit() {}

void App::closeUIBridge() { setEventSink(nullptr); }

void App::setEventSink(EventSink sink) {
    auto next = sink ? std::make_shared<EventSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(eventSinkMu_);
    eventSink_ = std::move(next);
}

void App::publishBridgeEvent(std::string_view type, const nlohmann::json& payload) {
    std::shared_ptr<EventSink> sink;
    {
        std::lock_guard lock(eventSinkMu_);
        sink = eventSink_;
    }
    if (sink) (*sink)(type, payload);
}

}  // namespace korvane::tui
