// The one way tests reach the core's private state: named operations on the records the App keeps by
// concern, each taking the main lock itself (never call them while holding it), reads that return
// copies, and the widgets as an operator reaches them.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "internal/tui/tui.h"

namespace korvane::tui {

struct AppTestSeam {
    // The main lock, for the lock-order checks and for the operations that want it held by their
    // caller (reserveNtripLoopLocked).
    static base::CheckedMutex& mu(App& app) { return app.mu; }
    static App::NtripLoopSlot reserveNtripLoopLocked(App& app) { return app.reserveNtripLoopLocked(); }
    // The queue the link's writer drains: tests fill it, take from it and see its size.
    static base::Channel<WriteRequest>& sendQueue(App& app) { return app.sendCh; }
    static rawDeviceLogger& rawLog(App& app) { return app.rawLog; }
    // Counts traffic as the read loop and the writer do.
    static void countTraffic(App& app, std::int64_t rx, std::int64_t tx) {
        app.rxBytes.fetch_add(rx);
        app.txBytes.fetch_add(tx);
    }
    // The widgets, as an operator reaches them: tests press, type and read through their handles,
    // on the event loop when the loop runs.
    static const AppView& view(App& app) { return app.view_; }

    // --- the receiver target and the link ---
    struct Target {
        std::string device{};
        std::string tcpAddr{};  // non-empty selects TCP
        int baud = 230400;
        bool rtscts = false;
    };
    static void setTarget(App& app, const Target& t) {
        std::lock_guard lock(app.mu);
        app.link_.device = t.device;
        app.link_.tcpAddr = t.tcpAddr;
        app.link_.baud = t.baud;
        app.link_.rtscts = t.rtscts;
    }
    // Marks the link as up on `port` (none: the flag alone), with the link's context when given.
    static void setLinkUp(App& app, std::shared_ptr<serialx::Stream> port, base::ContextPtr ctx = nullptr,
                          base::CancelFunc cancel = nullptr) {
        std::lock_guard lock(app.mu);
        app.link_.isConnected = true;
        app.link_.port = std::move(port);
        if (ctx) app.link_.ctx = std::move(ctx);
        if (cancel) app.link_.cancel = std::move(cancel);
    }
    static void setLinkDown(App& app) {
        std::lock_guard lock(app.mu);
        app.link_.isConnected = false;
        app.link_.port.reset();
    }
    // Cancels the link's context, as a lost link does.
    static void cancelLink(App& app) {
        std::lock_guard lock(app.mu);
        if (app.link_.cancel) app.link_.cancel();
    }
    static App::LinkState linkNow(App& app) {
        std::lock_guard lock(app.mu);
        return app.link_;
    }

    // --- the command slot and the open batch ---
    static App::CommandSlot commandNow(App& app) {
        std::lock_guard lock(app.mu);
        return app.command_;
    }
    // The single-action slot held by `action`; an empty action frees it at once.
    static void holdSlot(App& app, const std::string& action) {
        std::lock_guard lock(app.mu);
        app.command_.singleAction = action;
        app.command_.singleHeldUntil.reset();
    }
    static void setConfiguring(App& app, bool configuring) {
        std::lock_guard lock(app.mu);
        app.command_.isConfiguring = configuring;
    }
    // Opens a batch as the dispatcher does, without sending anything and without its time-out.
    static void openBatch(App& app, const std::string& action, std::int64_t total,
                          std::set<std::uint16_t> frameIds, std::deque<std::uint16_t> pollQueue = {}) {
        std::lock_guard lock(app.mu);
        auto& c = app.command_;
        ++c.batchSeq;
        c.batchAction = action;
        c.totalCmds = total;
        c.ackCount = c.nakCount = 0;
        c.batchFrameIds = std::move(frameIds);
        c.pollQueue = std::move(pollQueue);
    }
    // The open batch's counts as if the receiver had answered (and its size, when given), and the
    // messages a poll batch still awaits.
    static void setBatchCounts(App& app, std::int64_t acks, std::int64_t naks,
                               std::optional<std::int64_t> total = std::nullopt) {
        std::lock_guard lock(app.mu);
        app.command_.ackCount = acks;
        app.command_.nakCount = naks;
        if (total) app.command_.totalCmds = *total;
    }
    static void setPollAwaited(App& app, std::deque<std::uint16_t> ids) {
        std::lock_guard lock(app.mu);
        app.command_.pollQueue = std::move(ids);
    }
    // Ends the open batch as its last answer does (no event).
    static void closeBatch(App& app) {
        std::lock_guard lock(app.mu);
        auto& c = app.command_;
        c.batchAction.clear();
        c.totalCmds = c.ackCount = c.nakCount = 0;
        c.pollQueue.clear();
        c.batchFrameIds.clear();
    }

    // --- the firmware operation ---
    static App::FirmwareState firmwareNow(App& app) {
        std::lock_guard lock(app.mu);
        return app.firmware_;
    }
    static void setFirmwareRunning(App& app, bool running) {
        std::lock_guard lock(app.mu);
        app.firmware_.inProgress = running;
    }
    static void setLastFirmware(App& app, const std::string& id, const std::string& action, bool succeeded) {
        std::lock_guard lock(app.mu);
        app.firmware_.lastID = id;
        app.firmware_.lastAction = action;
        app.firmware_.lastSucceeded = succeeded;
    }

    // --- the connection flags, the receiver's reported settings and the core's view of app.json ---
    static GlobalState stateNow(App& app) {
        std::lock_guard lock(app.mu);
        return app.State;
    }
    static std::map<std::uint16_t, std::uint8_t> msgRatesNow(App& app) {
        std::lock_guard lock(app.mu);
        return app.deviceMsgRates;
    }
    // As if the receiver had reported `rate` for the message `fullId`.
    static void setMsgRate(App& app, std::uint16_t fullId, std::uint8_t rate) {
        std::lock_guard lock(app.mu);
        app.deviceMsgRates[fullId] = rate;
    }
    static std::uint32_t navSatMaskNow(App& app) {
        std::lock_guard lock(app.mu);
        return app.currentNavSatMask;
    }
    static AppConfig configNow(App& app) {
        std::lock_guard lock(app.mu);
        return app.appCfg;
    }
    static void setLastTcpTarget(App& app, const std::string& host, int port) {
        std::lock_guard lock(app.mu);
        app.appCfg.TCPClient.LastHost = host;
        app.appCfg.TCPClient.LastPort = port;
    }

    // --- the caster upload, the position and the engine relay ---
    static void setNtripSvr(App& app, std::shared_ptr<stream::NtripSvr> svr) {
        std::lock_guard lock(app.mu);
        app.ntrip_.svr = std::move(svr);
    }
    static bool hasNtripSvr(App& app) {
        std::lock_guard lock(app.mu);
        return app.ntrip_.svr != nullptr;
    }
    // An NTRIP client, or a link's loop that may start one, holds its place.
    static bool hasNtripClient(App& app) {
        std::lock_guard lock(app.mu);
        return static_cast<bool>(app.ntrip_.cancel);
    }
    static PositionState positionNow(App& app) {
        std::lock_guard lock(app.mu);
        return app.position_.current;
    }
    static void setPosition(App& app, const PositionState& pos) {
        std::lock_guard lock(app.mu);
        app.position_.current = pos;
    }
    static std::size_t pppHistorySize(App& app) {
        std::lock_guard lock(app.mu);
        return app.position_.pppHistory.size();
    }
    static bool relayHasPosition(App& app) {
        std::shared_lock lock(app.relay_.mu);
        return app.relay_.position != nullptr;
    }
};

}  // namespace korvane::tui
