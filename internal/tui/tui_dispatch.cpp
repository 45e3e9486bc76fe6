// The core worker's one entry point for commands from the desktop process. Every command is answered
// with events (command.rx first, then command.ok or command.error, or the events of a batch), so that
// every client sees what the receiver is being asked to do. Payloads are read by the lenient readers,
// every check of an action runs before anything is queued, and receiver work passes the single-action
// slot or opens a counted batch (tui_sequencing.cpp).
//
// The events the core publishes, and where each is made:
//   bridge.challenge, bridge.auth             the bridge server (internal/uibridge)
//   bridge.starting, bridge.ready             bridge start-up (tui_bridge.cpp)
//   snapshot.state, raw_log.status,           tui_snapshot.cpp (raw_log.status also after every change of
//   serial.ports                              the raw log, from the link and the read loop)
//   command.rx, command.ok, command.error,    this file; command.ok/command.error also come from the
//   serial.config, tcp.config                 engine relay, the batches, the firmware and NTRIP work
//   command.batch, and command.ok /           tui_sequencing.cpp and the reply handler (tui_replies.cpp,
//   command.error without "id"                tui_poll.cpp)
//   cfgmsg.update                             the reply handler and the poll time-out
//   msg.checkbox                              tui_settings_display.cpp
//   connection.state                          the link (tui_link.cpp), the read loop, the firmware work
//   io.bytes                                  the traffic statistics (tui_sendqueue.cpp)
//   log.append                                every process-log line while the core runs (tui.cpp)
//   stream.raw, stream.line, gsv.update       the read loop and the reply handler
//   position.update                           tui_position.cpp; the relayed engine form tui_prtk.cpp
//   device.info                               the reply handler and the firmware work
//   rate.update, elev.update, navsat.update,  the reply handler
//   fixedllax.update
//   fw.log, fw.progress, fw.done              tui_firmware.cpp
//   prtk.status, satellite.update             the engine relay (tui_prtk.cpp)
//   ntrip.*                                   the NTRIP client (tui_ntrip.cpp)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/cmdfile/cmdfile.h"
#include "internal/logger/logger.h"
#include "internal/serialx/serialx.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_payload_coerce.h"
#include "internal/tui/uimodel/msg_config.h"
#include "internal/uibridge/records.h"
#include "internal/zod/zod_commands.h"

namespace korvane::tui {

using Frames = std::vector<zod::Bytes>;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

namespace {

constexpr auto kOneFrameBatchTimeout = 8s;

// How a row ends: the dispatcher answers command.ok, or command.error with the text, or nothing more
// (a batch, or a part of the core that answers itself).
struct RowEnd {
    enum Kind { Ok, Error, Quiet } kind = Ok;
    std::string error;
};
RowEnd ok() { return {}; }
RowEnd quiet() { return {RowEnd::Quiet, {}}; }
RowEnd error(std::string text) { return {RowEnd::Error, std::move(text)}; }

struct Request {
    const std::string& id;
    const std::string& action;
    const nlohmann::json& payload;  // null when the command carried none
};

// The ZOD class << 8 | id of every frame, for matching the receiver's answers to the batch.
std::set<std::uint16_t> frameIds(const Frames& frames) {
    std::set<std::uint16_t> ids;
    for (const auto& f : frames) {
        if (f.size() >= zod::kFrameOverhead && f[0] == zod::kSync1 && f[1] == zod::kSync2) {
            ids.insert(static_cast<std::uint16_t>(f[2] << 8 | f[3]));
        }
    }
    return ids;
}

milliseconds intervalFromPayload(const nlohmann::json& payload) {
    const std::uint32_t ms = uint32FromPayload(payload, "interval_ms").value_or(200);
    return milliseconds(std::clamp<std::uint32_t>(ms, 100, 300));
}

bool finiteIn(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

// A character device that the kernel's tty layer serves: a registered tty (sysfs subsystem "tty") or a
// pseudo-terminal. Checked before the device is opened, because opening some other character devices
// acts by itself (a watchdog starts counting).
bool isTtyDevice(const struct stat& st) {
    const unsigned maj = major(st.st_rdev);
    if (maj >= 136 && maj <= 143) return true;  // pseudo-terminal slaves
    std::error_code ec;
    auto subsystem = std::filesystem::read_symlink(
        fmt::format("/sys/dev/char/{}:{}/subsystem", maj, minor(st.st_rdev)), ec);
    return !ec && subsystem.filename() == "tty";
}

// The serial target must be a port that the scan reports or a terminal: the path is stored in app.json
// and opened, with its modem lines driven, by every later connect.
base::Status checkSerialDevice(const std::string& dev) {
    if (auto ports = serialx::ListPorts();
        ports && std::find(ports->begin(), ports->end(), dev) != ports->end()) {
        return {};
    }
    const auto notSerial = base::Error("payload.device is not a serial port");
    struct stat st {};
    if (::stat(dev.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || !isTtyDevice(st))
        return base::fail(notSerial);
    const int fd = ::open(dev.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return base::fail(notSerial);
    struct termios tio {};
    const bool terminal = ::tcgetattr(fd, &tio) == 0;
    ::close(fd);
    if (!terminal) return base::fail(notSerial);
    return {};
}

bool hasCommandFileName(std::string_view path) {
    const auto name = std::filesystem::path(path).filename().string();
    auto endsWith = [&](std::string_view ext) {
        return name.size() > ext.size() &&
               base::equalFoldASCII(std::string_view(name).substr(name.size() - ext.size()), ext);
    };
    return endsWith(".cmd") || endsWith(".txt");
}

// The command file named by the desktop process: a regular .cmd or .txt file of at most 1 MiB.
base::Result<Frames> loadCommandFile(const std::string& path) {
    const auto refused = base::Error("command file must be a regular .cmd or .txt file");
    if (!hasCommandFileName(path)) return base::fail(refused);
    return cmdfile::LoadRegular(path, refused);
}

}  // namespace

// The rows of the action table. A friend of App, so that the rows can use its private parts (the
// options, the configuration writer) without widening App's interface.
struct CommandDispatch {
    using Row = RowEnd (*)(App&, const Request&);
    struct Action {
        std::string_view name;
        bool slot;  // admitted through the single-action slot
        Row run;
    };

    static void publishError(App& app, const Request& r, std::string_view text) {
        app.publishBridgeEvent("command.error", {{"id", r.id}, {"action", r.action}, {"error", text}});
    }

    // A single receiver frame of a slot action. A frame that missed the send queue is reported as
    // failed: the receiver never saw the command.
    static RowEnd sendSingle(App& app, const std::string& label, zod::Bytes frame) {
        if (!app.enqueueBridgeCommand(label, std::move(frame))) return error("send timeout");
        return ok();
    }

    // A one-frame batch: opened, then queued; the receiver's answer or the time-out ends it.
    static RowEnd sendOneFrameBatch(App& app, const std::string& action, const std::string& label,
                                    zod::Bytes frame) {
        if (app.startBridgeBatchTracking(action, 1, kOneFrameBatchTimeout, frameIds({frame}))) {
            app.enqueueBridgeCommand(label, std::move(frame));
        }
        return quiet();
    }

    static RowEnd sendPacedBatch(App& app, const std::string& action, const Frames& frames,
                                 milliseconds interval, std::chrono::nanoseconds extra) {
        const auto n = static_cast<std::int64_t>(frames.size());
        if (app.startBridgeBatchTracking(action, n, n * interval + extra, frameIds(frames))) {
            app.enqueueBridgeCommandsWithDelay(action, frames, interval);
        }
        return quiet();
    }

    // --- link actions: run on the daemon event loop, waited for ---

    static RowEnd connect(App& app, const Request& r) {
        logger::Logf("UI bridge command: action=connect id={}", r.id);
        if (!app.queueUpdate([&app] { app.connect(); })) return error("core is stopping");
        return ok();
    }

    static RowEnd disconnect(App& app, const Request&) {
        if (!app.queueUpdate([&app] { app.disconnect(); })) return error("core is stopping");
        return ok();
    }

    static RowEnd shutdown(App& app, const Request& r) {
        logger::Logf("UI bridge: received shutdown command (id={})", r.id);
        // The answer leaves from the closure itself: once the loop stops, the core closes the bridge.
        const bool ran = app.queueUpdate([&app, &r] {
            app.disconnect();
            app.widgetApp().stop();
            app.publishBridgeEvent("command.ok", {{"id", r.id}, {"action", r.action}});
        });
        // A loop that has already ended means the core is stopping anyway.
        return ran ? quiet() : ok();
    }

    // --- receiver target and state ---

    static RowEnd tcpSet(App& app, const Request& r) {
        auto addr = textFromPayload(r.payload, "addr");
        if (!addr || addr->empty()) return error("missing payload.addr");
        {
            std::lock_guard lock(app.mu);
            app.link_.tcpAddr = *addr;
            app.link_.device.clear();
        }
        logger::Logf("UI bridge command: action=tcp_set id={} target={}", r.id, *addr);
        app.publishBridgeEvent("tcp.config", {{"addr", *addr}});
        return ok();
    }

    static RowEnd serialSet(App& app, const Request& r) {
        auto dev = textFromPayload(r.payload, "device");
        auto baud = uint32FromPayload(r.payload, "baud");
        if (!dev || !baud) return error("missing payload.device/baud");
        if (*baud > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
            return error("invalid payload.baud");
        // An empty device clears the serial target; anything else must be a serial port.
        if (!dev->empty()) {
            if (auto st = checkSerialDevice(*dev); !st) return error(st.error().message());
        }
        auto flow = boolFromPayload(r.payload, "rtscts");
        bool rts = false;
        {
            std::lock_guard lock(app.mu);
            app.link_.device = *dev;
            app.link_.tcpAddr.clear();
            app.link_.baud = static_cast<int>(*baud);
            if (flow) app.link_.rtscts = *flow;
            rts = app.link_.rtscts;
        }
        logger::Logf("UI bridge command: action=serial_set id={} device={} baud={} rtscts={}", r.id,
                     base::quote(*dev), *baud, rts);
        app.saveAppConfig();
        app.publishBridgeEvent("serial.config", {{"device", *dev}, {"baud", *baud}, {"rtscts", rts}});
        return ok();
    }

    static RowEnd serialList(App& app, const Request&) {
        app.publishBridgeSerialPorts();
        return ok();
    }

    static RowEnd getSnapshot(App& app, const Request&) {
        app.publishBridgeSnapshot();
        return ok();
    }

    static RowEnd rawLogSet(App& app, const Request& r) {
        auto enabled = boolFromPayload(r.payload, "enabled");
        if (!enabled) return error("missing payload.enabled");
        bool before = false;
        {
            std::lock_guard lock(app.mu);
            before = app.appCfg.Log.ToFile;
        }
        // The switch is a stored setting (it starts recording on every connect): stored first, so that
        // one that cannot be stored is not made at all, neither shown as set nor leaving a log file.
        if (!app.saveAppConfig({appConfigKey("log", "to-file", *enabled)}) && *enabled != before) {
            app.publishRawLogStatus();
            return error("raw recording setting not saved: app.json is left unchanged");
        }
        std::optional<base::Error> failure;
        {
            std::lock_guard lock(app.mu);
            app.appCfg.Log.ToFile = *enabled;
            if (auto st =
                    app.rawLog.setEnabled(*enabled, app.link_.isConnected, std::chrono::system_clock::now());
                !st) {
                failure = st.error();
                app.appCfg.Log.ToFile = false;
            }
        }
        // A log that could not be opened leaves recording off, and so does the stored switch.
        if (failure && *enabled) (void)app.saveAppConfig({appConfigKey("log", "to-file", false)});
        app.publishRawLogStatus(failure);
        if (failure) return error(failure->message());
        return ok();
    }

    // --- receiver queries and settings (one slot, held AppOptions::slotHold after the reply) ---

    static RowEnd ratePoll(App& app, const Request&) {
        return sendSingle(app, "rate.poll", zod::GenerateZODPacket(zod::kIdCfgOutputRate));
    }
    static RowEnd elevPoll(App& app, const Request&) {
        return sendSingle(app, "elev.poll", zod::GenerateZODPacket(zod::kIdCfgElev));
    }
    static RowEnd navsatPoll(App& app, const Request&) {
        return sendSingle(app, "navsat.poll", zod::GenerateZODPacket(zod::kIdCfgNavSat));
    }
    static RowEnd nmeaverPoll(App& app, const Request&) {
        return sendSingle(app, "nmeaver.poll", zod::GenerateZODPacket(zod::kIdCfgNmeaVersion));
    }

    static RowEnd elevSet(App& app, const Request& r) {
        auto trk = floatFromPayload(r.payload, "trk_deg");
        auto navi = floatFromPayload(r.payload, "navi_deg");
        if (!trk || !navi) return error("missing payload.trk_deg/navi_deg");
        if (!finiteIn(*trk, 0, 90) || !finiteIn(*navi, 0, 90))
            return error("invalid payload.trk_deg/navi_deg");
        const auto trkRad = static_cast<float>(*trk * std::numbers::pi / 180);
        const auto naviRad = static_cast<float>(*navi * std::numbers::pi / 180);
        return sendSingle(app, "elev.set", zod::SetElevMask(trkRad, naviRad));
    }

    static RowEnd navsatSet(App& app, const Request& r) {
        auto mask = uint32FromPayload(r.payload, "mask");
        if (!mask) return error("missing payload.mask");
        return sendSingle(app, "navsat.set", zod::ConfigNavSat(*mask));
    }

    static RowEnd simpleRstSet(App& app, const Request& r) {
        auto mode = uint32FromPayload(r.payload, "mode");
        if (!mode) return error("missing payload.mode");
        const std::uint8_t payload[1] = {static_cast<std::uint8_t>(*mode & 0xFF)};
        return sendSingle(app, "simple_rst.set", zod::GenerateZODPacket(0x0640, payload));
    }

    static std::uint16_t fullId(std::uint32_t group, std::uint32_t classId) {
        return static_cast<std::uint16_t>((group & 0xFF) << 8 | (classId & 0xFF));
    }

    static RowEnd cfgmsgPoll(App& app, const Request& r) {
        auto group = uint32FromPayload(r.payload, "group");
        auto classId = uint32FromPayload(r.payload, "class_id");
        if (!group || !classId) return error("missing payload.group/class_id");
        return sendSingle(app, "cfgmsg.poll", zod::PollMsgConfig(fullId(*group, *classId)));
    }

    static RowEnd cfgmsgSet(App& app, const Request& r) {
        auto group = uint32FromPayload(r.payload, "group");
        auto classId = uint32FromPayload(r.payload, "class_id");
        auto period = uint32FromPayload(r.payload, "period");
        if (!group || !classId || !period) return error("missing payload.group/class_id/period");
        return sendSingle(
            app, "cfgmsg.set",
            zod::ConfigMessage(fullId(*group, *classId), static_cast<std::uint8_t>(*period & 0xFF), 0xFF));
    }

    static RowEnd nmeaverSet(App& app, const Request& r) {
        auto version = uint32FromPayload(r.payload, "version");
        if (!version) return error("missing payload.version");
        const auto v = static_cast<std::uint8_t>(std::clamp<std::uint32_t>(*version, 1, 4));
        return sendSingle(app, "nmeaver.set", zod::ConfigNMEAVersion(v));
    }

    // --- batches ---

    static RowEnd applyRate(App& app, const Request& r) {
        const std::int64_t hz = rateHzFromPayload(r.payload);
        // The rate travels in one byte: a larger value would configure some other rate.
        if (hz > 255) return error("invalid payload.hz");
        return sendOneFrameBatch(app, "apply_rate", "apply_rate", makeRateCommand(hz));
    }

    static RowEnd msgBulkSet(App& app, const Request& r) {
        const auto sel = selectionFromPayload(r.payload);
        std::uint32_t hz = uint32FromPayload(r.payload, "hz").value_or(0);
        if (hz == 0) hz = 1;
        // The rate travels in one byte: a larger value would configure some other rate.
        if (hz > 255) return error("invalid payload.hz");
        const milliseconds interval = intervalFromPayload(r.payload);
        const bool incremental = boolFromPayload(r.payload, "incremental").value_or(false);
        const bool saveToFlash = boolFromPayload(r.payload, "auto_save_to_flash").value_or(false);
        const auto mode = textFromPayload(r.payload, "mode").value_or("");

        Frames frames;
        if (incremental) {
            std::map<std::uint16_t, std::uint8_t> known;
            {
                std::lock_guard lock(app.mu);
                known = app.deviceMsgRates;
            }
            auto diff = uimodel::BuildDiffConfigCommands(static_cast<int>(hz), sel, known);
            if (diff.skipped >= 1) {
                logger::Logf("msg_bulk_set incremental: {} commands skipped (already match device)",
                             diff.skipped);
            }
            frames = std::move(diff.frames);
        } else {
            frames = uimodel::BuildConfigCommands(static_cast<int>(hz), sel);
        }
        if (base::equalFoldASCII(base::trimSpace(mode), "Rover"))
            frames.insert(frames.begin(), zod::UnlockFixedPosition());
        if (saveToFlash) frames.push_back(zod::ConfigSave());
        return sendPacedBatch(app, "msg_bulk_set", frames, interval, 8s);
    }

    static RowEnd msgBulkPoll(App& app, const Request& r) {
        const auto sel = selectionFromPayload(r.payload);
        Frames frames = uimodel::BuildPollCommands(sel);
        auto ids = uimodel::BuildPollIDs(sel);
        const auto n = static_cast<std::int64_t>(frames.size());
        if (!app.startBridgeBatchTracking("msg_bulk_poll", n, n * 50ms + 5s, frameIds(frames)))
            return quiet();
        {
            std::lock_guard lock(app.mu);
            app.command_.pollQueue.assign(ids.begin(), ids.end());
        }
        app.enqueueBridgeCommandsWithDelay("msg_bulk_poll", frames, 50ms);
        return quiet();
    }

    static RowEnd cfgfixedllaxPoll(App& app, const Request&) {
        return sendOneFrameBatch(app, "cfgfixedllax_poll", "cfgfixedllax.poll",
                                 zod::GenerateZODPacket(zod::kIdCfgFixedLLA));
    }

    static RowEnd cfgfixedllaxSet(App& app, const Request& r) {
        auto lat = floatFromPayload(r.payload, "lat");
        auto lon = floatFromPayload(r.payload, "lon");
        auto h = floatFromPayload(r.payload, "h");
        if (!lat || !lon || !h) return error("missing payload.lat/lon/h");
        if (!finiteIn(*lat, -90, 90) || !finiteIn(*lon, -180, 180) || !std::isfinite(*h)) {
            return error("invalid payload.lat/lon/h");
        }
        return sendOneFrameBatch(app, "cfgfixedllax_set", "cfgfixedllax.set",
                                 zod::ConfigFixedLLAX(*lat, *lon, *h));
    }

    static RowEnd cfgsurveySet(App& app, const Request& r) {
        auto duration = uint32FromPayload(r.payload, "duralimi_s");
        auto accuracy = uint32FromPayload(r.payload, "acclim_mm");
        if (!duration || !accuracy) return error("missing payload.duralimi_s/acclim_mm");
        return sendOneFrameBatch(app, "cfgsurvey_set", "cfgsurvey.set",
                                 zod::ConfigSurvey(*duration, *accuracy));
    }

    static RowEnd cfgfixedUnlock(App& app, const Request&) {
        return sendOneFrameBatch(app, "cfgfixed_unlock", "cfgfixed.unlock", zod::UnlockFixedPosition());
    }

    static RowEnd cfgSave(App& app, const Request&) {
        return sendOneFrameBatch(app, "cfg_save", "cfg.save", zod::ConfigSave());
    }

    static RowEnd cfgLoad(App& app, const Request&) {
        return sendOneFrameBatch(app, "cfg_load", "cfg.load", zod::ConfigFactoryLoad());
    }

    static RowEnd sendCmdFile(App& app, const Request& r) {
        auto file = textFromPayload(r.payload, "file");
        if (!file || base::trimSpace(*file).empty()) return error("missing payload.file");
        const milliseconds interval = intervalFromPayload(r.payload);
        auto frames = loadCommandFile(std::string(base::trimSpace(*file)));
        if (!frames) return error(frames.error().message());
        return sendPacedBatch(app, "send_cmd_file", *frames, interval, 20s);
    }

    // --- firmware and NTRIP: the owning parts answer ---

    static RowEnd fwVersion(App& app, const Request& r) {
        app.startFirmwareViaCurrentPort(r.id, r.action, r.payload, true);
        return quiet();
    }
    static RowEnd fwUpgrade(App& app, const Request& r) {
        app.startFirmwareViaCurrentPort(r.id, r.action, r.payload, false);
        return quiet();
    }
    static RowEnd ntripGet(App& app, const Request& r) {
        app.ntripGetAction(r.id, r.action);
        return quiet();
    }
    static RowEnd ntripStatus(App& app, const Request& r) {
        app.ntripStatusAction(r.id, r.action);
        return quiet();
    }
    static RowEnd ntripSave(App& app, const Request& r) {
        app.ntripSaveAction(r.id, r.action, r.payload);
        return quiet();
    }
    static RowEnd ntripSourceTable(App& app, const Request& r) {
        app.ntripSourceTableAction(r.id, r.action, r.payload);
        return quiet();
    }
    static RowEnd ntripConnect(App& app, const Request& r) {
        app.ntripConnectAction(r.id, r.action);
        return quiet();
    }
    static RowEnd ntripDisconnect(App& app, const Request& r) {
        app.ntripDisconnectAction(r.id, r.action);
        return quiet();
    }

    // --- actions of earlier desktop versions ---

    static RowEnd pollMsg(App&, const Request&) { return error("legacy action disabled; use msg_bulk_poll"); }
    static RowEnd setMode(App&, const Request&) {
        return error("legacy action disabled; use msg_bulk_set with payload.mode");
    }
    static RowEnd setMsg(App&, const Request&) { return error("legacy action disabled; use msg_bulk_set"); }

    static constexpr Action kActions[] = {
        {"connect", true, connect},
        {"disconnect", true, disconnect},
        {"shutdown", true, shutdown},
        {"tcp_set", true, tcpSet},
        {"serial_set", true, serialSet},
        {"serial_list", false, serialList},
        {"get_snapshot", false, getSnapshot},
        {"raw_log_set", false, rawLogSet},
        {"apply_rate", false, applyRate},
        {"rate_poll", true, ratePoll},
        {"elev_poll", true, elevPoll},
        {"navsat_poll", true, navsatPoll},
        {"nmeaver_poll", true, nmeaverPoll},
        {"elev_set", true, elevSet},
        {"navsat_set", true, navsatSet},
        {"simple_rst_set", true, simpleRstSet},
        {"cfgmsg_poll", true, cfgmsgPoll},
        {"cfgmsg_set", true, cfgmsgSet},
        {"nmeaver_set", true, nmeaverSet},
        {"msg_bulk_set", false, msgBulkSet},
        {"msg_bulk_poll", false, msgBulkPoll},
        {"cfgfixedllax_poll", false, cfgfixedllaxPoll},
        {"cfgfixedllax_set", false, cfgfixedllaxSet},
        {"cfgsurvey_set", false, cfgsurveySet},
        {"cfgfixed_unlock", false, cfgfixedUnlock},
        {"cfg_save", false, cfgSave},
        {"cfg_load", false, cfgLoad},
        {"send_cmd_file", false, sendCmdFile},
        {"fw_version", false, fwVersion},
        {"fw_upgrade", false, fwUpgrade},
        {"ntrip_get", false, ntripGet},
        {"ntrip_status", false, ntripStatus},
        {"ntrip_save", false, ntripSave},
        {"ntrip_sourcetable", false, ntripSourceTable},
        {"ntrip_connect", true, ntripConnect},
        {"ntrip_disconnect", true, ntripDisconnect},
        {"poll_msg", false, pollMsg},
        {"set_mode", false, setMode},
        {"set_msg", false, setMsg},
    };

    static const Action* find(std::string_view name) {
        for (const auto& a : kActions) {
            if (a.name == name) return &a;
        }
        return nullptr;
    }

    static void dispatch(App& app, const Request& r) {
        const Action* row = find(r.action);
        // Only slot actions reserve the slot; an unknown name never does.
        struct SlotRelease {
            App& app;
            const std::string& action;
            const std::string& id;
            std::uint64_t seq = 0;
            bool held = false;
            // Taken before the reply goes out: the pages time their own hold from its arrival.
            std::chrono::steady_clock::time_point replied = std::chrono::steady_clock::now();
            ~SlotRelease() {
                if (held) app.finishBridgeSingleAction(action, seq, replied, id);
            }
        } slot{app, r.action, r.id};
        if (row != nullptr && row->slot) {
            auto grant = app.reserveBridgeSingleAction(r.action);
            if (!grant.granted) {
                logger::Logf("UI bridge command rejected: action={} id={} pending={}", r.action, r.id,
                             grant.pending);
                publishError(app, r, fmt::format("receiver command {} is still pending", grant.pending));
                return;
            }
            slot.seq = grant.seq;
            slot.held = true;
        }
        if (row == nullptr) {
            publishError(app, r, fmt::format("unsupported action: {}", r.action));
            return;
        }
        RowEnd end = row->run(app, r);
        slot.replied = std::chrono::steady_clock::now();
        if (end.kind == RowEnd::Ok) {
            app.publishBridgeEvent("command.ok", {{"id", r.id}, {"action", r.action}});
        } else if (end.kind == RowEnd::Error) {
            publishError(app, r, end.error);
        }
    }
};

void App::handleUIBridgeCommand(const uibridge::Command& cmd) {
    // An empty payload object is kept as one: it selects no message where no payload selects the
    // default ones.
    const nlohmann::json payload =
        cmd.Payload.empty() && !cmd.HasPayload ? nlohmann::json() : nlohmann::json(cmd.Payload);
    if (cmd.Action == "prtk_publish") {
        handlePrtkPublish(cmd.ID, cmd.Action, payload);
        return;
    }
    publishBridgeEvent("command.rx", {{"id", cmd.ID}, {"action", cmd.Action}});
    CommandDispatch::dispatch(*this, Request{cmd.ID, cmd.Action, payload});
}

}  // namespace korvane::tui
