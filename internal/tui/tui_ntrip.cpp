// The core's NTRIP client: one caster session at a time feeding the receiver through the send queue,
// the ntrip_* settings actions, and caster source-table fetches.
//
// A session runs on a task of its own and takes `mu` only for single reads and writes, never across
// network I/O. Sessions are numbered by ntrip_.gen; a session that is no longer the newest publishes
// nothing more and ends when it notices its cancelled context.
#include "internal/tui/tui_ntrip.h"

#include <algorithm>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/task.h"
#include "internal/base/textlog.h"
#include "internal/base/utf8.h"
#include "internal/config/path.h"
#include "internal/logger/logger.h"
#include "internal/rtcm/decode.h"
#include "internal/rtcm/parser.h"
#include "internal/stream/common.h"
#include "internal/stream/correction_log.h"
#include "internal/stream/sourcetable.h"
#include "internal/stream/stream.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_payload_coerce.h"
#include "internal/tui/tui_payloads.h"

namespace korvane::tui {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBufferBytes = 4096;
// Corrections reach the receiver in pieces of this size at most, so that receiver commands on the
// shared send queue are never held up behind a long run of correction bytes.
constexpr std::size_t kPieceBytes = 1024;
constexpr std::chrono::milliseconds kIdleSleep{10};
constexpr std::string_view kInvalidSettings = "invalid NTRIP server, port, or mountpoint";

constexpr std::string_view kTopConnected = " Connection: [green]connected[-] ";
constexpr std::string_view kTopConnectedNtrip = " Connection: [green]connected (NTRIP)[-] ";
constexpr std::string_view kCorrections = " Corrections ";
constexpr std::string_view kCorrectionsNoBase = " Corrections [yellow](no base coord 1005/1006)[-] ";

// Runs its function when the scope ends, however it ends.
struct OnExit {
    std::function<void()> fn;
    ~OnExit() {
        if (fn) fn();
    }
};

std::string trimmed(std::string_view s) { return std::string(base::trimSpace(s)); }

// Seconds for the warning line: "120 s", "0.2 s".
std::string secondsText(std::chrono::milliseconds d) {
    return base::formatFloat(static_cast<double>(d.count()) / 1000.0) + " s";
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Plain pieces.

nlohmann::json ntripStatusPayload(std::string_view state, std::string_view host, std::string_view mountpoint,
                                  std::string_view reason, std::string_view baseCoord) {
    nlohmann::json p = nlohmann::json::object();
    p["state"] = std::string(state);
    if (!host.empty()) p["host"] = std::string(host);
    if (!mountpoint.empty()) p["mountpoint"] = std::string(mountpoint);
    if (!reason.empty()) p["reason"] = std::string(reason);
    if (!baseCoord.empty()) p["base_coord"] = std::string(baseCoord);

    std::string display;
    std::string level = "info";
    if (state == "error") {
        display = fmt::format("error — {}", reason);
        level = "error";
    } else if (state == "skipped") {
        display = fmt::format("skipped — {}", reason);
    } else if (state == "connecting" && !reason.empty()) {
        // The last attempt failed (for a refused login the reason is the caster's status line) and the
        // stream tries again: a failure, not progress, until an attempt succeeds or the client is
        // stopped.
        display = host.empty() ? fmt::format("retrying — {}", reason)
                               : fmt::format("retrying  {}/{} — {}", host, mountpoint, reason);
        level = "error";
    } else if (state == "connecting") {
        display = host.empty() ? std::string("connecting...")
                               : fmt::format("connecting  {}/{}...", host, mountpoint);
    } else if (state == "connected") {
        display = host.empty() ? std::string("connected") : fmt::format("connected  {}/{}", host, mountpoint);
        if (baseCoord == "ok") {
            display += "  ✓ base coord received";
            level = "ok";
        } else if (baseCoord == "missing") {
            display += "  ⚠ no base coord (1005/1006)";
            level = "warn";
        }
    } else if (state == "disconnected") {
        display = "disconnected";
    } else if (state == "config_saved") {
        display = "config saved";
    } else {
        display = std::string(state);
    }
    p["display"] = display;
    p["level"] = level;
    return p;
}

nlohmann::json ntripTrafficPayload(std::uint64_t rxBytes, std::uint64_t rxRate, std::uint64_t txBytes,
                                   std::uint64_t txRate) {
    auto bytesText = [](std::uint64_t n) { return formatBytes(static_cast<std::int64_t>(n)); };
    return nlohmann::json{
        {"rx", rxBytes},
        {"tx", txBytes},
        {"rx_text", bytesText(rxBytes)},
        {"tx_text", bytesText(txBytes)},
        {"rx_rate", rxRate},
        {"tx_rate", txRate},
        {"rx_rate_text", stream::formatBitRate(rxRate)},
        {"tx_rate_text", stream::formatBitRate(txRate)},
    };
}

bool validNtripServer(std::string_view host) {
    std::string_view h = base::trimSpace(host);
    if (h.empty() || h.size() > 253) return false;
    return h.find_first_of("/@: \t\r\n") == std::string_view::npos;
}

bool validNtripMountpoint(std::string_view mountpoint) {
    std::string_view m = base::trimSpace(mountpoint);
    if (m.empty() || m.size() > 255) return false;
    while (!m.empty()) {
        // An undecodable byte comes back as U+FFFD, which passes like any other letter.
        base::DecodedRune r = base::decodeRune(m);
        if (r.rune <= 0x20 || r.rune == 0x7F || r.rune == U'\\') return false;
        m.remove_prefix(r.width);
    }
    return true;
}

std::string reusableNtripPassword(const config::BaseConfig* saved, std::string_view host, std::int64_t port,
                                  std::string_view user) {
    if (saved == nullptr) return {};
    const config::NtripClientConfig& s = saved->NtripClient;
    if (!base::equalFoldASCII(base::trimSpace(s.BaseURL), base::trimSpace(host))) return {};
    if (s.Port != port) return {};
    if (base::trimSpace(s.User) != base::trimSpace(user)) return {};
    return s.Password;
}

void guardNtripTask(std::string_view task, const std::function<void()>& body) {
    std::string what;
    try {
        body();
        return;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    logger::Logf("PANIC in {}: {}\nStack: {}", task, what, base::currentStack());
    base::plogf("PANIC in {}: {}", task, what);
}

// ---------------------------------------------------------------------------------------------------
// Owned tasks.

void App::startOwnedTask(std::string name, std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::vector<base::Task> finished;
    std::lock_guard lock(ownedTasksMu);
    if (ownedTasksClosed) return;
    // Join what has finished; the flag is set as the very last step, so these joins do not wait.
    for (auto it = ownedTasks.begin(); it != ownedTasks.end();) {
        if (it->first->load()) {
            finished.push_back(std::move(it->second));
            it = ownedTasks.erase(it);
        } else {
            ++it;
        }
    }
    ownedTasks.emplace_back(done, base::Task(std::move(name), [body = std::move(body), done] {
                                struct Done {
                                    std::atomic<bool>* flag;
                                    ~Done() { flag->store(true); }
                                } mark{done.get()};
                                body();
                            }));
    for (auto& t : finished) t.join();
}

void App::joinNtripFirmwareTasks() {
    base::CancelFunc cancelSession;
    {
        std::lock_guard lock(mu);
        cancelSession = ntrip_.cancel;
    }
    if (cancelSession) cancelSession();
    std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, base::Task>> tasks;
    {
        std::lock_guard lock(ownedTasksMu);
        ownedTasksClosed = true;
        tasks.swap(ownedTasks);
    }
    for (auto& t : tasks) t.second.join();
}

// ---------------------------------------------------------------------------------------------------
// Session.

// One client session: its settings and generation, the caster stream, and what the session has seen
// of the caster so far. It takes the App's mu only for single reads and writes.
class NtripSession {
  public:
    NtripSession(App& app, base::ContextPtr ctx, const config::BaseConfig& cfg, std::uint64_t gen)
        : app_(app),
          ctx_(std::move(ctx)),
          cfg_(cfg),
          nc_(cfg.NtripClient),
          host_(trimmed(nc_.BaseURL)),
          mount_(trimmed(nc_.Mountpoint)),
          gen_(gen) {}

    // Until the context ends or the caster cannot be opened. A failure that ends the session goes on
    // to the task's top once the session has said "disconnected" with its reason.
    void run() {
        OnExit forget{[this] { forgetStatus(); }};
        if (!validNtripServer(nc_.BaseURL) || nc_.Port < 1 || nc_.Port > 65535 ||
            !validNtripMountpoint(nc_.Mountpoint)) {
            base::plogf("NTRIP: {}", kInvalidSettings);
            if (current())
                app_.publishBridgeEvent("ntrip.status",
                                        ntripStatusPayload("error", {}, {}, kInvalidSettings));
            return;
        }
        base::plogf("NTRIP: Connecting to {}:{}/{}...", host_, nc_.Port, mount_);
        status("connecting");
        OnExit end{[this] { finish(); }};
        try {
            if (!open()) return;
            readUntilCancelled();
        } catch (const std::exception& e) {
            failure_ = e.what();
            throw;
        } catch (...) {
            failure_ = "unknown exception";
            throw;
        }
    }

  private:
    bool current() const {
        std::lock_guard lock(app_.mu);
        return app_.ntrip_.gen == gen_;
    }

    // Each state is also kept as the session's last word, which an ntrip_status asks for again.
    void status(std::string_view state, std::string_view reason = {}, std::string_view baseCoord = {}) {
        nlohmann::json p = ntripStatusPayload(state, host_, mount_, reason, baseCoord);
        {
            std::lock_guard lock(app_.mu);
            if (app_.ntrip_.gen != gen_) return;
            app_.ntrip_.lastStatus = p.dump();
        }
        app_.publishBridgeEvent("ntrip.status", p);
    }

    void forgetStatus() {
        std::lock_guard lock(app_.mu);
        if (app_.ntrip_.gen == gen_) app_.ntrip_.lastStatus.clear();
    }

    void titles(std::string_view top, std::string_view device) {
        App* app = &app_;
        app_.queueUpdateDraw([app, top, device] {
            if (app->view_.topBar && !top.empty()) app->view_.topBar->setTitle(std::string(top));
            if (app->view_.deviceContainer) app->view_.deviceContainer->setTitle(std::string(device));
        });
    }

    void setNtripConnected(bool on) {
        std::lock_guard lock(app_.mu);
        if (app_.ntrip_.gen == gen_) app_.State.IsNtripConnected = on;
    }

    // Opens the correction log (when asked for) and the caster stream; false when the stream could not
    // be opened (reported) or the session is no longer current.
    bool open() {
        if (cfg_.Log.ToFile) correctionLog_.emplace(std::chrono::system_clock::now(), nullptr);
        stream::NtripOptions opts;
        opts.reconnectInterval = app_.options_.ntripReconnectInterval;
        opts.inactivityTimeout = app_.options_.ntripInactivityTimeout;
        // Host, port, mountpoint and credentials stay separate fields all the way to the request.
        auto opened = stream::OpenNtrip(
            stream::NtripTarget{host_, static_cast<int>(nc_.Port), mount_, nc_.User, nc_.Password}, opts);
        if (!opened) {
            const std::string msg = opened.error().message();
            base::plogf("NTRIP: Connection failed: {}", msg);
            status("error", msg);
            return false;
        }
        caster_ = std::move(*opened);
        if (!current()) return false;
        running_ = true;
        return true;
    }

    void readUntilCancelled() {
        std::vector<std::uint8_t> buf(kReadBufferBytes);
        while (!ctx_->cancelled()) {
            tickTimers(Clock::now());
            const std::size_t n = caster_->ReadNtrip(buf.data(), buf.size());
            followAttempts();
            if (n == 0) {
                if (!base::waitFor(ctx_, kIdleSleep)) break;
                continue;
            }
            if (!onChunk(std::span<const std::uint8_t>(buf.data(), n))) break;
        }
    }

    // The base-coordinate warning when it falls due, else the traffic figures every interval.
    void tickTimers(Clock::time_point now) {
        if (warnPending_ && now >= warnAt_) {
            warnPending_ = false;
            if (!baseSeen_) {
                base::plogf("NTRIP: WARNING — no base coordinate message (RTCM 1005/1006) received in {}",
                            secondsText(app_.options_.ntripBaseWarning));
                if (loggedIn_) {
                    status("connected", {}, "missing");
                    titles({}, kCorrectionsNoBase);
                }
                warned_ = true;
            }
        } else if (timersStarted_ && now >= nextTick_) {
            nextTick_ += app_.options_.ntripTrafficInterval;
            if (nextTick_ <= now) nextTick_ = now + app_.options_.ntripTrafficInterval;
            const stream::NtripCounters c = caster_->counters();
            nlohmann::json p = ntripTrafficPayload(c.inBytes, c.inRate, c.outBytes, c.outRate);
            if (firstData_) {
                p["elapsed_s"] = std::chrono::duration_cast<std::chrono::seconds>(now - *firstData_).count();
            }
            if (current()) app_.publishBridgeEvent("ntrip.bytes", p);
        }
    }

    // "connected" only once the caster has accepted the login; every ended attempt (a refused login,
    // a lost or silent connection) goes back to "connecting" with its reason while the stream retries.
    void followAttempts() {
        const stream::NtripStatus st = caster_->status();
        if (st.attemptsEnded != seenEnded_) {
            seenEnded_ = st.attemptsEnded;
            if (loggedIn_) {
                loggedIn_ = false;
                setNtripConnected(false);
                titles(kTopConnected, kCorrections);
            }
            status("connecting", st.reason);
        }
        if (st.logins != seenLogins_) {
            seenLogins_ = st.logins;
            if (st.login == stream::LoginState::Accepted) onLogin();
        }
    }

    void onLogin() {
        loggedIn_ = true;
        setNtripConnected(true);
        base::plogf("NTRIP: Connected.");
        if (!current()) return;
        status("connected", {}, baseSeen_ ? "ok" : (warned_ ? "missing" : ""));
        titles(kTopConnectedNtrip, warned_ ? kCorrectionsNoBase : kCorrections);
        if (!timersStarted_) {
            timersStarted_ = true;
            const auto now = Clock::now();
            nextTick_ = now + app_.options_.ntripTrafficInterval;
            warnAt_ = now + app_.options_.ntripBaseWarning;
            warnPending_ = true;
        }
    }

    // False when the context ended while a piece waited for room in the send queue.
    bool onChunk(std::span<const std::uint8_t> chunk) {
        app_.publishBridgeEvent("ntrip.correction.raw", nlohmann::json{{"hex", base::hexUpper(chunk)}});
        if (!firstData_) firstData_ = Clock::now();
        for (std::uint8_t b : chunk) {
            for (auto r = parser_.Feed(b); r.complete || r.error; r = parser_.Next()) {
                if (r.complete) onFrame(*r.message);
            }
        }
        app_.broadcastToTcpClients(chunk);
        if (correctionLog_) correctionLog_->write(chunk);
        for (std::size_t at = 0; at < chunk.size(); at += kPieceBytes) {
            auto piece = chunk.subspan(at, std::min(kPieceBytes, chunk.size() - at));
            WriteRequest req{std::vector<std::uint8_t>(piece.begin(), piece.end()),
                             std::chrono::milliseconds(0), "ntrip.rtcm", false};
            if (!app_.sendCh.send(std::move(req), ctx_)) return false;
        }
        return true;
    }

    void onFrame(rtcm::RTCMMessage& msg) {
        auto decoded = rtcm::DecodeRTCMMessage(&msg);
        app_.publishBridgeEvent("ntrip.monitor", nlohmann::json{{"text", msg.Summary}, {"type", msg.Type}});
        if (decoded) {
            std::vector<SNRSample> records = buildRTCMSNRSamples(*decoded);
            if (!records.empty()) {
                app_.publishBridgeEvent(
                    "ntrip.snr", nlohmann::json{{"type", msg.Type}, {"satellites", snrSamplesJson(records)}});
            }
        }
        if ((msg.Type == 1005 || msg.Type == 1006) && (!baseSeen_ || warned_)) {
            base::plogf("NTRIP: Base coordinate message received (RTCM {})", msg.Type);
            status("connected", {}, "ok");
            if (warned_) titles({}, kCorrections);
            baseSeen_ = true;
            warned_ = false;
        }
    }

    // However the session ends: "disconnected" (with the failure, if any) when the stream ran, the
    // titles back when the link is still up, then the caster and the correction log closed.
    void finish() {
        if (running_) {
            base::plogf("NTRIP: Disconnected.");
            // Cleared before "disconnected" goes out, so that an ntrip_status right after it agrees.
            setNtripConnected(false);
            if (current()) {
                app_.publishBridgeEvent("ntrip.status",
                                        ntripStatusPayload("disconnected", host_, mount_, failure_));
                App* app = &app_;
                app_.queueUpdateDraw([app] {
                    bool linkUp;
                    {
                        std::lock_guard lock(app->mu);
                        linkUp = app->link_.isConnected;
                    }
                    if (!linkUp) return;
                    if (app->view_.topBar) app->view_.topBar->setTitle(std::string(kTopConnected));
                    if (app->view_.deviceContainer)
                        app->view_.deviceContainer->setTitle(std::string(kCorrections));
                });
            }
        } else if (!failure_.empty()) {
            status("disconnected", failure_);
        }
        if (caster_) caster_->CloseNtrip();
        if (correctionLog_) correctionLog_->close();
        caster_.reset();
        correctionLog_.reset();
    }

    App& app_;
    const base::ContextPtr ctx_;
    const config::BaseConfig& cfg_;
    const config::NtripClientConfig& nc_;
    const std::string host_, mount_;
    const std::uint64_t gen_;

    std::optional<stream::CorrectionLog> correctionLog_;
    std::unique_ptr<stream::NTrip> caster_;
    rtcm::Parser parser_;
    bool running_ = false;  // the stream is open and the session was current when it opened
    // An unexpected failure that ends the session: the reason its "disconnected" gives. The failure
    // itself goes on to the task's top, which reports it.
    std::string failure_;

    bool baseSeen_ = false;
    bool warned_ = false;
    bool loggedIn_ = false;
    bool timersStarted_ = false;
    bool warnPending_ = false;
    std::optional<Clock::time_point> firstData_;
    Clock::time_point nextTick_{}, warnAt_{};
    std::uint64_t seenLogins_ = 0, seenEnded_ = 0;
};

void App::runNtripSession(base::ContextPtr sctx, const config::BaseConfig& cfg, std::uint64_t gen) {
    NtripSession(*this, std::move(sctx), cfg, gen).run();
}

// ---------------------------------------------------------------------------------------------------
// Start on request.

void App::ntripConnectFromBridge() {
    base::ContextPtr linkCtx;
    {
        std::lock_guard lock(mu);
        if (link_.isConnected && link_.port) linkCtx = link_.ctx;
    }
    if (!linkCtx) {
        publishBridgeEvent("ntrip.status", ntripStatusPayload("error", {}, {}, "device not connected"));
        return;
    }
    auto loaded = config::LoadBaseConfig(config::AppConfigPath());
    if (!loaded) {
        publishBridgeEvent("ntrip.status",
                           ntripStatusPayload("error", {}, {}, "app.json ntrip config not found"));
        return;
    }
    config::BaseConfig cfg = std::move(*loaded);
    const config::NtripClientConfig& nc = cfg.NtripClient;
    base::plogf("NTRIP debug: loaded config host={} port={} mount={} enabled={} auto_connect={} sendGGA={}",
                nc.BaseURL, nc.Port, nc.Mountpoint, nc.Enabled, nc.AutoConnect, nc.SendGGA);
    if (!nc.Enabled) {
        // Only this session's copy: an explicit connect does not change the saved settings.
        cfg.NtripClient.Enabled = true;
        base::plogf("NTRIP debug: forcing enabled=true due to explicit ntrip_connect command");
    }

    base::WithCancel session;
    std::uint64_t gen;
    {
        std::lock_guard lock(mu);
        // The previous session's cancel function takes no lock of the App.
        if (ntrip_.cancel) ntrip_.cancel();
        session = base::withCancel(linkCtx);
        ntrip_.cancel = session.cancel;
        gen = ++ntrip_.gen;
        ntrip_.startedGen = gen;  // an explicit connect starts its client at once
    }
    startOwnedTask("NTRIP session", [this, session, cfg = std::move(cfg), gen] {
        OnExit release{[&] {
            session.cancel();
            std::lock_guard lock(mu);
            if (ntrip_.gen == gen) ntrip_.cancel = nullptr;
        }};
        guardNtripTask("NTRIP session", [&] { runNtripSession(session.ctx, cfg, gen); });
    });
}

// ---------------------------------------------------------------------------------------------------
// Settings actions.

void App::publishNtripConfig() {
    auto loaded = config::LoadBaseConfig(config::AppConfigPath());
    nlohmann::json p;
    if (loaded) {
        const config::NtripClientConfig& nc = loaded->NtripClient;
        p = {
            {"base_url", nc.BaseURL},
            {"port", nc.Port},
            {"mountpoint", nc.Mountpoint},
            {"user", nc.User},
            {"password_configured", !nc.Password.empty()},
            {"sendGGA", nc.SendGGA},
            {"enabled", nc.Enabled},
            {"auto_connect", nc.AutoConnect},
            {"ntrip_ver", nc.NtripVer},
            {"log_to_file", loaded->Log.ToFile},
        };
    } else {
        p = {
            {"base_url", ""},
            {"port", 2101},
            {"mountpoint", ""},
            {"user", ""},
            {"password_configured", false},
            {"sendGGA", true},
            {"enabled", true},
            {"auto_connect", true},
            {"ntrip_ver", "v1"},
            {"log_to_file", false},
        };
    }
    publishBridgeEvent("ntrip.config", p);
}

void App::ntripGetAction(const std::string& id, const std::string& action) {
    publishNtripConfig();
    publishBridgeEvent("command.ok", nlohmann::json{{"id", id}, {"action", action}});
}

void App::ntripStatusAction(const std::string& id, const std::string& action) {
    bool connected;
    std::string last;
    {
        std::lock_guard lock(mu);
        connected = State.IsNtripConnected;
        if (ntrip_.cancel) last = ntrip_.lastStatus;
    }
    // A running session answers with its last state: a client that retries a refused login is
    // neither connected nor stopped, and the page must offer to stop it.
    nlohmann::json running = nlohmann::json::parse(last, nullptr, false);
    const std::string state = running.is_object() ? running.value("state", "") : std::string();
    if (state == "connecting" || (state == "connected" && connected)) {
        publishBridgeEvent("ntrip.status", running);
    } else {
        publishBridgeEvent("ntrip.status", ntripStatusPayload(connected ? "connected" : "disconnected"));
    }
    publishBridgeEvent("command.ok", nlohmann::json{{"id", id}, {"action", action}});
}

void App::ntripSaveAction(const std::string& id, const std::string& action, const nlohmann::json& payload) {
    auto fail = [&](const std::string& text) {
        publishBridgeEvent("command.error", nlohmann::json{{"id", id}, {"action", action}, {"error", text}});
    };
    auto baseURL = textFromPayload(payload, "base_url");
    auto mountpoint = textFromPayload(payload, "mountpoint");
    auto port = uint32FromPayload(payload, "port");
    if (!baseURL || !mountpoint || !port) {
        fail("missing payload.base_url/mountpoint/port");
        return;
    }
    const std::string host = trimmed(*baseURL);
    const std::string mount = trimmed(*mountpoint);
    if (!validNtripServer(host) || *port < 1 || *port > 65535 || !validNtripMountpoint(mount)) {
        fail(std::string(kInvalidSettings));
        return;
    }
    const std::string user = trimmed(textFromPayload(payload, "user").value_or(""));
    const std::string path = config::AppConfigPath();

    std::string password;
    if (boolFromPayload(payload, "clear_password").value_or(false)) {
        password.clear();
    } else if (auto given = textFromPayload(payload, "password")) {
        password = *given;
    } else {
        auto saved = config::LoadBaseConfig(path);
        password = reusableNtripPassword(saved ? &*saved : nullptr, host, *port, user);
    }

    config::BaseConfig cfg;
    config::NtripClientConfig& nc = cfg.NtripClient;
    nc.Enabled = boolFromPayload(payload, "enabled").value_or(true);
    nc.AutoConnect = boolFromPayload(payload, "auto_connect").value_or(true);
    nc.BaseURL = host;
    nc.Port = *port;
    nc.Mountpoint = mount;
    nc.SendGGA = boolFromPayload(payload, "sendGGA").value_or(false);
    nc.NtripVer = trimmed(textFromPayload(payload, "ntrip_ver").value_or(""));
    if (nc.NtripVer.empty()) nc.NtripVer = "v1";
    nc.User = user;
    nc.Password = std::move(password);
    cfg.Log.ToFile = boolFromPayload(payload, "log_to_file").value_or(false);

    base::Status saved;
    {
        std::lock_guard lock(configMu);
        saved = config::SaveBaseConfig(path, cfg);
    }
    publishAppConfigOutcome(path, saved);
    if (!saved) {
        fail(fmt::format("save failed: {}", saved.error()));
        return;
    }
    logger::Logf("UI bridge: ntrip config saved to {}", path);
    nlohmann::json st = ntripStatusPayload("config_saved");
    st["path"] = path;
    publishBridgeEvent("ntrip.status", st);
    publishNtripConfig();
    publishBridgeEvent("command.ok", nlohmann::json{{"id", id}, {"action", action}});
}

void App::ntripConnectAction(const std::string& id, const std::string& action) {
    logger::Logf("UI bridge: received ntrip_connect command (id={})", id);
    ntripConnectFromBridge();
    publishBridgeEvent("command.ok", nlohmann::json{{"id", id}, {"action", action}});
}

void App::ntripDisconnectAction(const std::string& id, const std::string& action) {
    logger::Logf("UI bridge: received ntrip_disconnect command (id={})", id);
    stopNtripLoop();
    publishBridgeEvent("command.ok", nlohmann::json{{"id", id}, {"action", action}});
}

// ---------------------------------------------------------------------------------------------------
// Source tables.

void App::ntripSourceTableAction(const std::string& id, const std::string& action,
                                 const nlohmann::json& payload) {
    startOwnedTask("ntrip sourcetable",
                   [this, id, action, payload] { fetchNtripSourceTable(id, action, payload); });
}

void App::fetchNtripSourceTable(const std::string& id, const std::string& action,
                                const nlohmann::json& payload) {
    bool holding = false;
    // The fetch lets go before its answer goes out, so that a request sent on the answer is never
    // refused as overlapping it.
    auto release = [&] {
        if (holding) ntrip_.sourceTableBusy.store(false);
        holding = false;
    };
    auto fail = [&](const std::string& text) {
        release();
        publishBridgeEvent("command.error", nlohmann::json{{"id", id}, {"action", action}, {"error", text}});
    };
    bool expected = false;
    if (!ntrip_.sourceTableBusy.compare_exchange_strong(expected, true)) {
        fail("a mountpoint refresh is already in progress");
        return;
    }
    holding = true;
    OnExit releaseOnExit{release};

    const std::string path = config::AppConfigPath();
    std::string host;
    std::int64_t port = 0;
    auto payloadHost = textFromPayload(payload, "base_url");
    auto payloadPort = uint32FromPayload(payload, "port");
    if (payloadHost && !payloadHost->empty() && payloadPort) {
        host = trimmed(*payloadHost);
        port = *payloadPort;
    } else {
        auto saved = config::LoadBaseConfig(path);
        if (!saved) {
            fail("missing payload.base_url/port and no saved ntrip config");
            return;
        }
        host = trimmed(saved->NtripClient.BaseURL);
        port = saved->NtripClient.Port;
    }
    std::string user = textFromPayload(payload, "user").value_or("");
    std::string password = textFromPayload(payload, "password").value_or("");

    // The stored credentials serve only the caster they were saved for; the password only its user.
    if (port != 0) {
        if (auto saved = config::LoadBaseConfig(path)) {
            const config::NtripClientConfig& s = saved->NtripClient;
            if (base::equalFoldASCII(base::trimSpace(s.BaseURL), host) && s.Port == port) {
                if (user.empty()) user = s.User;
                if (password.empty() && base::trimSpace(user) == base::trimSpace(s.User))
                    password = s.Password;
            }
        }
    }
    if (port == 0) port = stream::kDefaultPort;
    if (!validNtripServer(host) || port < 0 || port > 65535) {
        fail("invalid NTRIP server or port");
        return;
    }

    logger::Logf("ntrip_sourcetable: fetching {}:{}", host, port);
    auto table = stream::FetchSourceTable(host, static_cast<int>(port), user, password,
                                          options_.ntripSourceTableTimeout);
    std::fill(password.begin(), password.end(), '\0');
    if (!table) {
        logger::Logf("ntrip_sourcetable: error: {}", table.error());
        fail(table.error().message());
        return;
    }
    logger::Logf("ntrip_sourcetable: got {} mountpoints", table->size());
    nlohmann::json mounts = nlohmann::json::array();
    for (const stream::MountPoint& m : *table) {
        mounts.push_back(nlohmann::json{
            {"mountpoint", m.Mountpoint},
            {"identifier", m.Identifier},
            {"format", m.Format},
            {"nav_system", m.NavSystem},
            {"country", m.Country},
            {"lat", m.Lat},
            {"lon", m.Lon},
            {"carrier", m.Carrier},
            {"nmea", m.NMEA},
            {"bitrate", m.Bitrate},
            {"auth", m.Auth},
            {"fee", m.Fee},
            {"network", m.Network},
        });
    }
    release();
    publishBridgeEvent("ntrip.sourcetable",
                       nlohmann::json{{"host", host}, {"port", port}, {"mountpoints", mounts}});
    publishBridgeEvent("command.ok",
                       nlohmann::json{{"id", id}, {"action", action}, {"count", table->size()}});
}

}  // namespace korvane::tui
