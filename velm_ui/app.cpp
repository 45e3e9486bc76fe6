/*
 * Keeps the desktop program connected to its core worker and relays between the two. startup runs
 * a supervisor task that has launcher_ start or adopt a worker, connects a client to it and, for a
 * worker it spawned, starts over after an exit. The client's events reach relayEvent, which
 * updates the session flags, feeds gate_ and the optional engine, and emits to the page, filtering
 * some; commands go back through sendCommand. The page is told it is connected only after
 * authenticated_ and then verified_ are set. In settings mode there is no supervisor, and config
 * saves are reported to the main window.
 */
#include "velm_ui/app.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "internal/base/strings.h"
#include "internal/base/textlog.h"
#include "internal/config/path.h"

namespace korvane::velm_ui {

namespace fs = std::filesystem;

// A null, empty or blank variable gives port 0, which lets the system pick a free port.
std::string listenAddressFrom(const char* env) {
    std::string addr(base::trimSpace(env ? env : ""));
    return addr.empty() ? "127.0.0.1:0" : addr;
}

// The settings window opens on /prtk.html where the root or index page is asked for; other paths
// pass through unchanged.
std::string prtkSettingsAssets(std::string_view path) {
    if (path == "/" || path == "/index.html") return "/prtk.html";
    return std::string(path);
}

// An unreadable config and a plugin switched off both refuse, the first with the reading error.
base::Status requirePrtkPlugin(const std::string& configPath) {
    auto flags = config::LoadPluginConfig(configPath);
    if (!flags) return base::fail(flags.error());
    if (!flags->Prtk) return base::failf("PRTK plugin is unavailable");
    return {};
}

// The later initialisers read opts_, since `opts` has been moved from by then.
App::App(AppOptions opts)
    : opts_(std::move(opts)), files_(opts_.privateDirRoot), gate_(gateHooks(), files_, opts_.gate) {
    prtk_ = std::move(opts_.prtk);
    // beforeClose uses dialogs without a null test, so a missing one is replaced here.
    if (!opts_.dialogs) opts_.dialogs = std::make_shared<shell::NoDialogs>();
}

std::unique_ptr<App> App::NewApp(AppOptions opts) {
    std::unique_ptr<App> app(new App(std::move(opts)));
    // An address in the options wins over the environment.
    std::string addr = app->opts_.listenAddr.empty() ? listenAddressFrom(std::getenv("KORV_UI_BRIDGE_ADDR"))
                                                     : app->opts_.listenAddr;
    app->launcher_ = std::make_unique<process::Manager>(addr, app->opts_.launcher);
    // The raw pointer stays good when the unique_ptr is returned, because moving it does not move
    // the App. The window manager that holds the callback belongs to the App and is stopped in
    // shutdown.
    App* raw = app.get();
    app->settingsWindow_ = std::make_unique<process::WindowManager>(
        "--prtk-settings", app->opts_.launcher,
        [raw](std::string_view line) { raw->relaySettingsWindowLine(line); });
    return app;
}

// launcher_ and settingsWindow_ stay null in this mode, so code that both modes reach has to test
// them, as shutdown does.
std::unique_ptr<App> App::NewSettingsApp(AppOptions opts) {
    std::unique_ptr<App> app(new App(std::move(opts)));
    app->settingsMode_ = true;
    app->prtk_.reset();
    return app;
}

App::~App() {
    // A shell that never ran its shutdown callback still must not leave a worker behind.
    shutdown(base::background());
}

std::string App::configPath() const {
    return opts_.configPath.empty() ? config::AppConfigPath() : opts_.configPath;
}

void App::emit(std::string_view event, const nlohmann::json& payload) {
    if (opts_.emit) opts_.emit(event, payload);
}

// dump() without indentation escapes line breaks inside strings, so the report stays on one line,
// which is the unit relaySettingsWindowLine takes. The error text is added only for a failed save.
void App::reportAppConfigSave(const std::string& path, const base::Status& st) {
    nlohmann::json report = {{"event", st ? "app_config.saved" : "app_config.error"}, {"path", path}};
    if (!st) report["error"] = st.error().message();
    std::string line = std::string(kAppConfigReportPrefix) + report.dump();
    if (opts_.reportToMainWindow) {
        opts_.reportToMainWindow(line);
        return;
    }
    std::fprintf(stdout, "%s\n", line.c_str());
    // Output to a pipe is buffered in blocks; without the flush the report could wait until the
    // window closes.
    std::fflush(stdout);
}

void App::relaySettingsWindowLine(std::string_view line) {
    if (!line.starts_with(kAppConfigReportPrefix)) {
        // Anything else the window prints (its address, without a window) goes where it went before.
        std::fprintf(stdout, "%.*s\n", static_cast<int>(line.size()), line.data());
        std::fflush(stdout);
        return;
    }
    // Parsing does not throw: a malformed report is not an object, text() then gives nothing for
    // each key, and the line ends in the log below.
    const auto report = nlohmann::json::parse(line.substr(kAppConfigReportPrefix.size()), nullptr, false);
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!report.is_object()) return std::nullopt;
        auto it = report.find(key);
        if (it == report.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto event = text("event");
    const auto path = text("path");
    const auto error = text("error");
    // The payload is built afresh from the checked strings, so other members of the report do not
    // reach the page.
    if (event == "app_config.saved" && path) {
        const nlohmann::json saved = {{"path", *path}};
        keepAppConfigOutcome(*event, saved);
        emit(*event, saved);
    } else if (event == "app_config.error" && path && error) {
        const nlohmann::json refused = {{"path", *path}, {"error", *error}};
        keepAppConfigOutcome(*event, refused);
        emit(*event, refused);
    } else {
        base::plogf("settings window report not understood: {}", line);
    }
}

// Keeps the last refused save for a page that loads later; FrontendReady sends it again. A
// successful save sets it back to null.
void App::keepAppConfigOutcome(std::string_view event, const nlohmann::json& payload) {
    std::lock_guard lock(appConfigMu_);
    appConfigRefusal_ = event == "app_config.error" ? payload : nlohmann::json();
}

base::Status App::DismissSettingsNotice(const nlohmann::json& refusal) {
    // A refusal that came after the one the operator closed still stands.
    std::lock_guard lock(appConfigMu_);
    // Compared by value, so the page has to hand back the refusal as it received it. If it closes
    // refusal A while B is stored, the two differ and B stays.
    if (appConfigRefusal_ == refusal) appConfigRefusal_ = nullptr;
    return {};
}

void App::emitConnection(bool connected, const std::string& address, const std::string& reason) {
    nlohmann::json p = {{"connected", connected}, {"address", address}};
    if (!reason.empty()) p["reason"] = reason;
    emit("bridge.connection", p);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle.

void App::startup(const base::ContextPtr& ctx) {
    std::lock_guard lock(lifeMu_);
    auto [c, cancel] = base::withCancel(ctx);
    // Kept so that ConnectBridge can start the client again under the same context.
    ctx_ = c;
    cancel_ = cancel;
    if (settingsMode_) return;
    // The gate starts before the supervisor, whose client delivers events to it.
    gate_.start(c);
    wg_ = base::Task("core bridge supervisor", [this, c] { runCoreBridge(c); });
}

// Returns true, after the warning, to hold the window open while firmware is being written; a
// settings window may always close.
bool App::beforeClose(const base::ContextPtr&) {
    if (settingsMode_ || !firmwareOperationPending()) return false;
    opts_.dialogs->Warning("Firmware Operation in Progress",
                           "The receiver firmware operation is still running. Keep the application, receiver "
                           "power, and USB connection open until it finishes.");
    return true;
}

// Runs again from the destructor after an ordinary close, so each step has to bear repeating. The
// context is cancelled before the worker is stopped: the supervisor then sees the cancel when the
// worker ends and does not start another. lifeMu_ is held across the join, so nothing the
// supervisor task runs may take that mutex.
void App::shutdown(const base::ContextPtr&) {
    std::lock_guard lock(lifeMu_);
    shuttingDown_ = true;
    if (cancel_) cancel_();
    gate_.stop();
    if (launcher_) launcher_->Stop();
    if (settingsWindow_) settingsWindow_->Stop();
    if (prtk_) prtk_->Stop();
    if (auto c = bridgeClient()) c->Stop();
    wg_.join();
    // Last, when the supervisor has ended.
    cleanupTempDir();
}

// ---------------------------------------------------------------------------------------------
// Supervisor.

bool App::waitForContext(const base::ContextPtr& ctx, std::chrono::nanoseconds d) {
    return base::waitFor(ctx, d);
}

// Each pass of the loop is one worker and one client session. It ends on cancellation, on a worker
// that could not be had, or on an adopted one; only a spawned worker's exit leads to another pass.
void App::runCoreBridge(const base::ContextPtr& ctx) {
    auto backoff = opts_.timing.initialBackoff;
    for (;;) {
        process::Status st = launcher_->Ensure(ctx);
        if (ctx->cancelled()) return;
        setDaemonStatus(st);
        // A worker that could not be started or adopted is not retried: the page shows why.
        if (!st.Running || st.Address.empty()) return;

        auto client = std::make_shared<bridgeclient::Client>(
            st.Address, launcher_->Token(), [this](const bridgeclient::Event& ev) { relayEvent(ev); },
            [this](const bridgeclient::ConnectionState& s) { relayState(s); }, opts_.timing.client);
        {
            std::unique_lock lock(bridgeMu_);
            // Tested under bridgeMu_ because shutdown cancels first and reads bridge_ under the
            // same mutex afterwards: either it finds this client and stops it, or the cancel is
            // seen here and the client is not published.
            if (ctx->cancelled()) return;
            bridge_ = client;
        }
        client->Start(ctx);
        const auto started = std::chrono::steady_clock::now();
        // An adopted worker is not ours to restart; the client redials it by itself.
        if (!st.Spawned) return;

        // Without a completion handle there is no exit to wait for, so supervision ends and the
        // session stays.
        auto done = launcher_->Done();
        if (!done) return;
        done->waitOrDone(ctx);
        if (ctx->cancelled()) return;

        // The worker exited: end this session and start over.
        client->Stop();
        // From here until the next session commands fail with "bridge client is not ready" instead
        // of going to a stopped client.
        clearBridgeClient(client);
        authenticated_ = false;
        verified_ = false;
        clearPendingAfterOwnedCoreExit();
        clearSelectedFiles();
        emitConnection(false, st.Address, "Core exited; restarting");
        process::Status exited;
        exited.Message = "Korvane core exited; restarting";
        setDaemonStatus(exited);

        // A session that lasted at least resetAfter counts as healthy and brings the delay back to
        // its start. With an initial 500 ms and a maximum of 3 s, for example, quick exits wait
        // 500 ms, 1 s, 2 s, 3 s and 3 s again.
        if (std::chrono::steady_clock::now() - started >= opts_.timing.resetAfter) {
            backoff = opts_.timing.initialBackoff;
        }
        if (!waitForContext(ctx, backoff)) return;
        backoff = std::min(backoff * 2, opts_.timing.maxBackoff);
    }
}

// Returns a shared owner, so a caller can go on using the client after the supervisor has dropped
// it.
std::shared_ptr<bridgeclient::Client> App::bridgeClient() const {
    std::shared_lock lock(bridgeMu_);
    return bridge_;
}

void App::clearBridgeClient(const std::shared_ptr<bridgeclient::Client>& c) {
    std::unique_lock lock(bridgeMu_);
    // Cleared only while it is still the given client, so a newer one is kept.
    if (bridge_ == c) bridge_.reset();
}

std::optional<process::Status> App::lastDaemonStatus() const {
    std::shared_lock lock(daemonMu_);
    if (!hasDaemonStatus_) return std::nullopt;
    return daemonStatus_;
}

void App::setDaemonStatus(const process::Status& st) {
    {
        // The lock ends before emit, so a hook that calls lastDaemonStatus() does not block on it.
        std::unique_lock lock(daemonMu_);
        daemonStatus_ = st;
        hasDaemonStatus_ = true;
    }
    emit("daemon.status", nlohmann::json::parse(base::marshal(st).value()));
}

// For a page that loaded after the status was emitted; before the first status it sends nothing.
void App::replayDaemonStatus() {
    if (auto st = lastDaemonStatus())
        emit("daemon.status", nlohmann::json::parse(base::marshal(*st).value()));
}

void App::publishPluginConfig() {
    auto flags = config::LoadPluginConfig(configPath());
    // A config that cannot be read is published as the default flags. pluginPrtkShown_ remembers
    // what the page was told, and handlePrtkConnectionState uses it to decide whether an engine
    // error is shown.
    config::PluginConfig f = flags ? *flags : config::PluginConfig{};
    pluginPrtkShown_ = f.Prtk;
    emit("plugin.config", {{"prtk", f.Prtk}, {"madoca", f.Madoca}, {"rtk", f.RTK}, {"has", f.HAS}});
}

// ---------------------------------------------------------------------------------------------
// Relay.

namespace {

// A missing key and a value that is not a string both give the empty string, so callers cannot
// tell them apart.
std::string textOf(const Payload& p, const char* key) {
    auto it = p.find(key);
    return it != p.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
}

// A boolean "connected" decides by itself, even against "state"; the state text counts only when
// there is no such boolean.
bool deviceConnectedFromPayload(const Payload& p) {
    auto it = p.find("connected");
    if (it != p.end() && it->second.is_boolean()) return it->second.get<bool>();
    return textOf(p, "state") == "connected";
}

bool sourceIsPrtk(const Payload& p) {
    auto it = p.find("source");
    return it != p.end() && it->second.is_string() &&
           base::equalFoldASCII(it->second.get<std::string>(), "prtk");
}

// Two digits make one byte, high half first: "d3" is 13 and 3, so 13 * 16 + 3 = 211. On a bad
// digit `out` keeps the bytes decoded so far, so use it only after true. Empty input succeeds with
// no bytes.
bool decodeHex(std::string_view hex, std::string& out) {
    if (hex.size() % 2) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(char(hi << 4 | lo));
    }
    return true;
}

}  // namespace

void App::relayState(const bridgeclient::ConnectionState& st) {
    // An open connection is not yet a usable one: the page hears "not connected" with a reason
    // until relayEvent has seen authentication and then a ready or snapshot event.
    if (st.Connected) {
        emitConnection(false, st.Address, "Verifying bridge protocol");
        return;
    }
    deviceConnected_ = false;
    authenticated_ = false;
    verified_ = false;
    // The worker's end is the receiver link's end too (it owned the link): the engine it fed stops,
    // even though no "disconnected" state comes from a worker that was killed.
    // Its closing events have no core to go through: the page is told here that it stopped.
    if (prtk_ && prtk_->Active()) {
        prtk_->Stop();
        emit("prtk.status", prtk_runtime::prtkStatusPayload(clas::rtk::Status{}));
    }
    clearPendingAfterDisconnect();
    clearSelectedFiles();
    emitConnection(st.Connected, st.Address, st.Reason);
}

void App::relayEvent(const bridgeclient::Event& ev) {
    const std::string& t = ev.Type;
    const Payload& p = ev.Payload;

    // The flag follows both the live state and the snapshot, so it is also right for a receiver
    // that was connected before this session began.
    if (t == "connection.state" || t == "snapshot.state") deviceConnected_ = deviceConnectedFromPayload(p);
    if (t == "connection.state") handlePrtkConnectionState(p);
    if (t == "app_config.error" || t == "app_config.saved") keepAppConfigOutcome(t, p);
    if (t == "stream.raw") feedPrtkRaw(p, false);
    if (t == "ntrip.correction.raw") {
        // Corrections only feed the engine; the page never sees them.
        feedPrtkRaw(p, true);
        return;
    }
    // Command replies, "fw.done" and snapshots release the pending command and the firmware tracking.
    gate_.relayEvent(t, p);
    if (t == "bridge.auth") {
        auto it = p.find("authenticated");
        const bool ok = it != p.end() && it->second.is_boolean() && it->second.get<bool>();
        // Set before the two requests; their replies, and a snapshot in particular, are judged
        // below by this flag.
        authenticated_ = ok;
        if (ok) {
            (void)sendCommand("get_snapshot");
            (void)sendCommand("serial_list");
        } else {
            auto c = bridgeClient();
            emitConnection(false, c ? c->State().Address : std::string(), "Bridge authentication failed");
        }
    }
    if ((t == "bridge.ready" || t == "snapshot.state") && authenticated_.load()) {
        bool expected = false;
        // Either event may come first, and the exchange lets just one of them announce the
        // connection. One that arrives before authentication does not count; the snapshot
        // requested then can still complete the check. A disconnect clears the flag for the next
        // session.
        if (verified_.compare_exchange_strong(expected, true)) {
            auto c = bridgeClient();
            emitConnection(true, c ? c->State().Address : std::string(), "");
        }
    }
    const bool prtkActive = prtkSourceActive();
    // While the engine runs, positions and satellite lists from other sources are withheld, so the
    // page does not switch between two solutions.
    if (prtkActive && (t == "position.update" || t == "gsv.update") && !sourceIsPrtk(p)) return;
    if (prtkActive && t == "snapshot.state") {
        Payload copy = p;
        auto pos = copy.find("position");
        // The rest of the snapshot is still needed, so only its position is replaced: one from
        // another source becomes an invalid engine position. The event is const, hence the copy.
        if (pos == copy.end() || !pos->second.is_object() || !sourceIsPrtk(pos->second.get<Payload>())) {
            copy["position"] = {{"schema_version", 1},
                                {"source", "prtk"},
                                {"valid", false},
                                {"quality", "NONE"},
                                {"satellites", 0}};
        }
        emit(t, copy);
        return;
    }
    if (t == "command.error" || t == "fw.log") {
        // The core read the private copies of the user's files: its texts name those.
        const std::string key = t == "fw.log" ? "text" : "error";
        // An event without a string under this key falls through and is emitted unchanged.
        auto it = p.find(key);
        if (it != p.end() && it->second.is_string()) {
            Payload shown = p;
            shown[key] = gate_.withPickedNames(it->second.get<std::string>());
            emit(t, shown);
            return;
        }
    }
    emit(t, p);
}

// ---------------------------------------------------------------------------------------------
// Engine hooks. Without an engine runtime none of them does anything.

bool App::prtkSourceActive() const { return prtk_ && prtk_->Active(); }

void App::sendPrtkError(const std::string& text) {
    emit("prtk.status", prtk_runtime::prtkErrorPayload(text));
}

void App::handlePrtkConnectionState(const Payload& p) {
    // stopPrtk uses prtk_ without a test of its own and relies on this one. States not named
    // below, such as "connected", leave the engine as it is.
    if (!prtk_) return;
    const std::string state = textOf(p, "state");
    if (state == "connecting") {
        // Every connect decides afresh whether the engine runs, and the page is told each outcome:
        // what it showed of the last connect (a failure too) no longer holds.
        auto flags = config::LoadPluginConfig(configPath());
        if (!flags) {
            // An unreadable file says nothing of the plugin: an engine error is only news to an
            // operator the page shows the engine to; the file's fault reaches everyone when a
            // setting cannot be saved.
            if (pluginPrtkShown_.load()) return sendPrtkError(flags.error().message());
            base::plogf("PRTK not started: {}", flags.error().message());
            return stopPrtk();
        }
        if (!flags->Prtk) return stopPrtk();
        // The engine needs two consents: the plugin flag above and Enabled in its own settings.
        auto cfg = config::LoadPrtkConfig(configPath());
        if (!cfg) return sendPrtkError(cfg.error().message());
        if (!cfg->Enabled) return stopPrtk();
        // The engine publishes through this callback. A failed send is an error for the page only
        // in an authenticated session outside shutdown; in the other cases it is expected and just
        // logged. The result goes back to the engine either way.
        auto st = prtk_->Start(*cfg, [this](std::string_view type, const Payload& payload) {
            auto sent = sendPrtkEvent(type, payload);
            if (!sent && shuttingDown_.load()) {
                base::plogf("PRTK {} not sent at shutdown: {}", type, sent.error().message());
            } else if (!sent && !authenticated_.load()) {
                base::plogf("PRTK {} not sent without a core: {}", type, sent.error().message());
            } else if (!sent) {
                sendPrtkError(sent.error().message());
            }
            return sent;
        });
        if (!st) sendPrtkError(st.error().message());
    } else if (state == "error" || state == "disconnected" || state == "disconnecting") {
        prtk_->Stop();
    }
}

void App::stopPrtk() {
    prtk_->Stop();
    emit("prtk.status", prtk_runtime::prtkOffPayload());
}

// Text that is not valid hexadecimal, or holds no bytes, is dropped without a message. Corrections
// and receiver data enter the engine by separate feeds, and a feed that refuses is reported to the
// page.
void App::feedPrtkRaw(const Payload& p, bool correction) {
    if (!prtk_ || settingsMode_) return;
    std::string bytes;
    if (!decodeHex(textOf(p, "hex"), bytes) || bytes.empty()) return;
    auto st = correction ? prtk_->FeedCorr(std::move(bytes)) : prtk_->FeedRov(std::move(bytes));
    if (!st) sendPrtkError(std::string("PRTK ") + (correction ? "correction" : "rover") + " feed stopped");
}

base::Status App::sendPrtkEvent(std::string_view type, const Payload& payload) {
    // Checked first because the client may exist, or even be connected, before the worker has
    // accepted the token.
    if (!authenticated_.load()) return base::failf("Core Bridge is not authenticated");
    Payload wrapped{{"event_type", std::string(type)}, {"event_payload", payload}};
    auto id = sendCommand("prtk_publish", wrapped);
    if (!id) return base::fail(id.error());
    return {};
}

// ---------------------------------------------------------------------------------------------
// Commands.

std::string App::newCommandID() { return gate_.nextCommandID(); }

// There is no client before the first session or while a worker is being restarted.
base::Status App::sendCommandWithID(const std::string& id, std::string_view action, const Payload& payload) {
    auto c = bridgeClient();
    if (!c) return base::failf("bridge client is not ready");
    return c->Send(bridgeclient::Command{id, std::string(action), payload});
}

// Success means the client took the command, not that the core carried it out; the returned id is
// the one the command was sent with.
base::Result<std::string> App::sendCommand(std::string_view action, const Payload& payload) {
    std::string id = newCommandID();
    if (auto st = sendCommandWithID(id, action, payload); !st) return base::fail(st.error());
    return id;
}

// ---------------------------------------------------------------------------------------------
// Bound methods.

base::Status App::FrontendReady() {
    // The page calls this once it can receive events, and gets again what it may have missed: the
    // flags, the worker's status, a standing refusal and the connection.
    publishPluginConfig();
    replayDaemonStatus();
    nlohmann::json refusal;
    {
        // Copied under the lock and emitted outside it, so a hook may take appConfigMu_ itself.
        std::lock_guard lock(appConfigMu_);
        refusal = appConfigRefusal_;
    }
    if (!refusal.is_null()) emit("app_config.error", refusal);
    auto c = bridgeClient();
    if (!c) return {};
    bridgeclient::ConnectionState st = c->State();
    if (st.Connected && !verified_.load()) {
        emitConnection(false, st.Address, "Verifying bridge protocol");
    } else {
        emitConnection(st.Connected, st.Address, "");
    }
    // The requests made at authentication may have been answered before this page was there, so
    // they are made again.
    if (st.Connected && authenticated_.load()) {
        (void)sendCommand("get_snapshot");
        (void)sendCommand("serial_list");
    }
    return {};
}

base::Status App::ConnectBridge() {
    base::ContextPtr ctx;
    {
        std::lock_guard lock(lifeMu_);
        ctx = ctx_;
    }
    // ctx is null before startup, and then nothing is started.
    if (auto c = bridgeClient(); c && ctx) c->Start(ctx);
    return {};
}

base::Status App::DisconnectBridge() {
    // Cleared before the client stops, so engine events are refused from here on. The client stays
    // in bridge_ and the worker keeps running, which lets ConnectBridge start the same session
    // object again.
    authenticated_ = false;
    verified_ = false;
    if (auto c = bridgeClient()) c->Stop();
    return {};
}

// The methods capture `this`, so the map must not be used after the App is gone.
std::map<std::string, shell::BoundMethod> App::boundMethods() {
    using nlohmann::json;
    // Turns a bare status into the result the shell expects: JSON null for success, the error
    // otherwise.
    auto unit = [](base::Status st) -> base::Result<json> {
        if (!st) return base::fail(st.error());
        return json(nullptr);
    };
    std::map<std::string, shell::BoundMethod> m;
    m["FrontendReady"] = [this, unit](const json&) { return unit(FrontendReady()); };
    // The flags are set by hand in app.json while the program runs: the menu asks for them as it opens.
    m["PublishPluginConfig"] = [this](const json&) -> base::Result<json> {
        publishPluginConfig();
        return json(nullptr);
    };
    m["ConnectBridge"] = [this, unit](const json&) { return unit(ConnectBridge()); };
    m["DismissSettingsNotice"] = [this, unit](const json& args) -> base::Result<json> {
        // Arguments come as a JSON array, and exactly one object is accepted, so args[0] is read
        // only when it exists.
        if (!args.is_array() || args.size() != 1 || !args[0].is_object())
            return base::failf("DismissSettingsNotice: expected the notice's refusal");
        return unit(DismissSettingsNotice(args[0]));
    };
    m["DisconnectBridge"] = [this, unit](const json&) { return unit(DisconnectBridge()); };
    m["InstallApplicationLauncher"] = [this](const json&) -> base::Result<json> {
        auto r = InstallApplicationLauncher();
        if (!r) return base::fail(r.error());
        return json(*r);
    };
    addGateMethods(m);
    addPrtkSettingsMethods(m);
    return m;
}

}  // namespace korvane::velm_ui
