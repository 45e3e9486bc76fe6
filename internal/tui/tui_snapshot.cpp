// The state of the core in one go, for a client that has just connected: the bridge keeps no events,
// so a client learns the link, target, position and firmware state from snapshot.state, the raw log
// from raw_log.status and the serial ports from serial.ports.
#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/logger/logger.h"
#include "internal/serialx/serialx.h"
#include "internal/tui/tui.h"

namespace korvane::tui {
namespace {

// Builds the receiver's own position with a fixed set of 17 keys. A value that is not known
// becomes null instead of being left out, so a client can rely on each key being there. Age is a
// plain number rather than an optional, and zero or less stands for unknown.
nlohmann::json positionObject(const PositionState& p) {
    return {
        {"lat", p.Lat},
        {"lon", p.Lon},
        {"alt", p.Alt},
        {"msl", p.MSL},
        {"geoid_sep", p.GeoidSep},
        {"quality", p.Quality},
        {"satellites", p.Satellites},
        {"source", p.Source},
        {"hacc", p.HAcc ? nlohmann::json(*p.HAcc) : nlohmann::json()},
        {"vacc", p.VAcc ? nlohmann::json(*p.VAcc) : nlohmann::json()},
        {"speed", p.GSpeed ? nlohmann::json(*p.GSpeed) : nlohmann::json()},
        {"head", p.HeadMot},
        {"pdop", p.PDOP ? nlohmann::json(*p.PDOP) : nlohmann::json()},
        {"age", p.Age > 0 ? nlohmann::json(p.Age) : nlohmann::json()},
        {"station_id", p.StationID},
        {"time_utc", p.TimeUTC},
        {"date", p.DateStr},
    };
}

}  // namespace

// Copies the state under two locks, taken one after the other and never together, and publishes
// once both are released. The link and firmware values therefore agree with each other, but the
// relay may have moved on by a moment. The raw log state follows as an event of its own, after
// snapshot.state.
void App::publishBridgeSnapshot() {
    PositionState pos;
    bool connected = false, rts = false, fwRunning = false, fwOK = false;
    std::string dev, tcp, lastTcp, fwID, fwAction, fwLastId, fwLastAct;
    int baudRate = 0;
    {
        std::lock_guard lock(mu);
        pos = position_.current;
        connected = link_.isConnected;
        dev = link_.device;
        tcp = link_.tcpAddr;
        // Worked out inside the lock because it reads appCfg, not a copy of it.
        lastTcp = lastTcpTarget(appCfg.TCPClient);
        baudRate = link_.baud;
        rts = link_.rtscts;
        fwRunning = firmware_.inProgress;
        fwID = firmware_.operationID;
        fwAction = firmware_.operationAction;
        fwLastId = firmware_.lastID;
        fwLastAct = firmware_.lastAction;
        fwOK = firmware_.lastSucceeded;
    }
    bool relayActive = false;
    // Copying these pointers under the lock is cheap and keeps the JSON alive after it, even if
    // the relay replaces its own pointer meanwhile.
    std::shared_ptr<const nlohmann::json> relayedPosition, relayedSatellite, relayedStatus;
    {
        const auto now = std::chrono::steady_clock::now();
        std::shared_lock lock(relay_.mu);
        // Has to be called with relay_.mu held; a shared lock is enough since nothing is changed
        // here.
        relayActive = relayActiveLocked(now);
        relayedPosition = relay_.position;
        relayedSatellite = relay_.satellite;
        relayedStatus = relay_.status;
    }

    nlohmann::json payload = {
        {"connected", connected},
        {"device", dev},
        {"tcp_addr", tcp},
        {"tcp_last_addr", lastTcp},
        {"baud", baudRate},
        {"rtscts", rts},
        {"position", relayActive && relayedPosition ? *relayedPosition : positionObject(pos)},
        {"firmware",
         {{"in_progress", fwRunning},
          {"id", fwID},
          {"action", fwAction},
          {"last_id", fwLastId},
          {"last_action", fwLastAct},
          {"last_succeeded", fwOK}}},
    };
    // The presence of "prtk" tells a client that the relay is active, so it is sent as null while
    // no status has come. "satellite" is left out until there is one. Copies kept from a relay
    // that is no longer active are not sent.
    if (relayActive) {
        payload["prtk"] = relayedStatus ? *relayedStatus : nlohmann::json();
        if (relayedSatellite) payload["satellite"] = *relayedSatellite;
    }
    publishBridgeEvent("snapshot.state", payload);
    publishRawLogStatus();
}

// The error is added only when the caller passes one; a plain status has no "error" key at all.
void App::publishRawLogStatus(const std::optional<base::Error>& err) {
    auto st = rawLog.state();
    nlohmann::json payload = {{"enabled", st.enabled}, {"active", st.active}, {"path", st.path}};
    if (err) payload["error"] = err->message();
    publishBridgeEvent("raw_log.status", payload);
}

void App::publishBridgeSerialPorts() {
    // The scan runs before mu is taken, so a slow one does not hold up other users of the lock. If
    // it fails, the reason goes to the run log only and the event is still published with an empty
    // list.
    std::vector<std::string> ports;
    if (auto found = options_.listPorts(); found) {
        ports = std::move(*found);
        logger::Logf("Serial port scan completed: count={} ports={}", ports.size(), base::formatList(ports));
    } else {
        logger::Logf("Serial port scan failed: {}", found.error());
    }
    std::string dev;
    int baudRate = 0;
    bool rts = false;
    {
        std::lock_guard lock(mu);
        dev = link_.device;
        baudRate = link_.baud;
        rts = link_.rtscts;
    }
    publishBridgeEvent("serial.ports",
                       {{"ports", ports}, {"device", dev}, {"baud", baudRate}, {"rtscts", rts}});
}

}  // namespace korvane::tui
