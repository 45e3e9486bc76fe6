// The desktop process's bound object: the one object that the pages of both windows call, with
// the session flags of the bridge to the core worker, the launcher, the last worker status, the
// file authorisations, the private directory, the pending receiver command and the tracked
// firmware operation. In the main window its start-up runs the supervisor, which keeps a core
// worker attached and relays every core event to the page.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/config/clasconf.h"
#include "internal/config/prtk.h"
#include "pkg/cmdgen/generate.h"
#include "velm_ui/bridgeclient/client.h"
#include "velm_ui/command_gate.h"
#include "velm_ui/process/launcher.h"
#include "velm_ui/prtk_runtime/prtk_runtime.h"
#include "velm_ui/selected_files.h"
#include "velm_ui/shell/dialogs.h"
#include "velm_ui/shell/shell.h"
#include "velm_ui/update_check.h"

namespace korvane::velm_ui {

using Payload = uibridge::PayloadMap;

// Sends one named event to the page.
using PageEmitter = std::function<void(std::string_view event, const nlohmann::json& payload)>;

// The engine runtime as the relay drives it (newPrtkRuntime; tests give their own). Without one
// nothing is fed or started. The feeds run on the bridge reader: they may wait at most 50 ms for
// room in the runtime's queue, then drop and count.
class PrtkRuntime {
  public:
    using Emitter = std::function<base::Status(std::string_view type, const Payload& payload)>;
    virtual ~PrtkRuntime() = default;
    virtual base::Status Start(const config::PrtkConfig& cfg, Emitter emit) = 0;
    virtual void Stop() = 0;
    virtual bool Active() const = 0;
    virtual base::Status FeedRov(std::string bytes) = 0;
    virtual base::Status FeedCorr(std::string bytes) = 0;
};

// The engine runtime of the desktop process (velm_ui/prtk_runtime) behind the interface above.
std::unique_ptr<PrtkRuntime> newPrtkRuntime(prtk_runtime::RuntimeOptions opts = {});

// The waits of the supervisor; tests shorten them.
struct SupervisorTiming {
    std::chrono::milliseconds initialBackoff{1000};
    std::chrono::milliseconds maxBackoff{30000};
    // A worker that ran at least this long restarts after the initial back-off again.
    std::chrono::milliseconds resetAfter{60000};
    bridgeclient::ClientOptions client;
};

struct AppOptions {
    PageEmitter emit;                         // events to the page
    std::shared_ptr<shell::Dialogs> dialogs;  // the window's dialogs
    // Listen address of the bridge; empty: KORV_UI_BRIDGE_ADDR, else "127.0.0.1:0".
    std::string listenAddr;
    process::ManagerOptions launcher;
    SupervisorTiming timing;
    std::string configPath;             // empty: AppConfigPath()
    std::unique_ptr<PrtkRuntime> prtk;  // the engine runtime, if the build has one
    std::string applicationsDir;        // empty: $XDG_DATA_HOME/applications
    GateTimings gate;                   // the command gate's waits
    std::string privateDirRoot;         // where picked files are copied; empty: the temporary directory
    UpdateSettings update;              // manifest address and trusted authorities of the update check
    // How the settings window tells the main window of each write of app.json (a report line, see
    // kAppConfigReportPrefix); empty: a line on standard output, which the main window reads.
    std::function<void(std::string_view line)> reportToMainWindow;
};

// The settings window's line that tells the main window how a save of app.json went: this prefix, then
// {"event": "app_config.saved" | "app_config.error", "path": "…", "error": "…"}. The main window
// passes it to its page as the event it names, as the core's own saves are.
inline constexpr std::string_view kAppConfigReportPrefix = "KORVANE_APP_CONFIG=";

// The listen address from KORV_UI_BRIDGE_ADDR's value: trimmed, "127.0.0.1:0" when blank.
std::string listenAddressFrom(const char* env);

// The settings window's asset rewrite: "/" and "/index.html" serve the settings page.
std::string prtkSettingsAssets(std::string_view path);

// The desktop entry that starts `executable` in `workingDir`.
std::string desktopEntry(const std::string& executable, const std::string& workingDir);

// Checks the "prtk" plugin flag of the configuration at `configPath`.
base::Status requirePrtkPlugin(const std::string& configPath);

class App {
  public:
    // The main window's bound object: launcher, settings-window starter, engine runtime.
    static std::unique_ptr<App> NewApp(AppOptions opts);
    // The settings window's: none of those.
    static std::unique_ptr<App> NewSettingsApp(AppOptions opts);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Lifecycle callbacks of the shell.
    void startup(const base::ContextPtr& ctx);
    bool beforeClose(const base::ContextPtr& ctx);  // true refuses the close
    void shutdown(const base::ContextPtr& ctx);

    // Every bound method by the name the pages call.
    std::map<std::string, shell::BoundMethod> boundMethods();

    // Bound methods carried here.
    base::Status FrontendReady();
    base::Status ConnectBridge();
    base::Status DisconnectBridge();
    // The operator closed the notice of `refusal` (the payload of the app_config.error the page
    // shows): a page loaded later no longer gets it, unless another save is refused meanwhile.
    base::Status DismissSettingsNotice(const nlohmann::json& refusal);
    base::Result<std::string> InstallApplicationLauncher();
    SendResult SendCommand(std::string_view action, const Payload& payload);
    base::Result<std::string> SelectCommandFile();
    base::Result<std::string> SelectFirmwareFile();
    base::Result<std::string> GenerateCommandFile(const cmdgen::Options& options);
    base::Result<UpdateResult> CheckForUpdate();
    // Engine settings (see app_prtk.cpp).
    base::Status OpenPrtkSettings();
    base::Result<config::PrtkConfig> LoadPrtkSettings();
    base::Status SavePrtkSettings(config::PrtkConfig cfg);
    base::Result<std::vector<config::PrtkPos2Setting>> LoadPrtkPos2Settings(const std::string& profile);
    base::Status SavePrtkPos2Settings(const std::string& profile,
                                      const std::vector<config::PrtkPos2Setting>& settings);
    base::Result<std::string> SelectPrtkPath(std::string_view kind);

    // Read-only views for tests and the shell.
    bool settingsMode() const { return settingsMode_; }
    bool authenticated() const { return authenticated_.load(); }
    bool verified() const { return verified_.load(); }
    bool deviceConnected() const { return deviceConnected_.load(); }
    std::optional<process::Status> lastDaemonStatus() const;
    process::Manager* launcher() const { return launcher_.get(); }
    std::shared_ptr<bridgeclient::Client> bridgeClient() const;
    bool prtkActiveForTest() const { return prtkSourceActive(); }

    // The relay's two callbacks, as each bridge client gets them.
    void relayEvent(const bridgeclient::Event& ev);
    void relayState(const bridgeclient::ConnectionState& st);

    // Internal commands ("get_snapshot", "serial_list", "prtk_publish"): no gate, fresh id.
    base::Result<std::string> sendCommand(std::string_view action, const Payload& payload = {});
    base::Status sendCommandWithID(const std::string& id, std::string_view action, const Payload& payload);
    std::string newCommandID();

  private:
    friend struct AppTestAccess;
    explicit App(AppOptions opts);

    void runCoreBridge(const base::ContextPtr& ctx);
    void emit(std::string_view event, const nlohmann::json& payload);
    void emitConnection(bool connected, const std::string& address, const std::string& reason);
    void publishPluginConfig();
    // The settings window: tells the main window how a save of app.json went.
    void reportAppConfigSave(const std::string& path, const base::Status& st);
    // The main window: a line of the settings window's output, a report or anything else it prints.
    void relaySettingsWindowLine(std::string_view line);
    // Every outcome of a save of app.json, the core's and the settings window's, on its way to the page.
    void keepAppConfigOutcome(std::string_view event, const nlohmann::json& payload);
    void setDaemonStatus(const process::Status& st);
    void replayDaemonStatus();
    void clearBridgeClient(const std::shared_ptr<bridgeclient::Client>& c);
    static bool waitForContext(const base::ContextPtr& ctx, std::chrono::nanoseconds d);

    // Engine hooks.
    void handlePrtkConnectionState(const Payload& p);
    void feedPrtkRaw(const Payload& p, bool correction);
    base::Status sendPrtkEvent(std::string_view type, const Payload& payload);
    bool prtkSourceActive() const;
    void sendPrtkError(const std::string& text);
    void stopPrtk();  // stops an engine and tells the page it is off

    // Command gate and file authorisation hooks (see app_gate.cpp).
    void clearPendingAfterDisconnect();
    void clearPendingAfterOwnedCoreExit();
    bool firmwareOperationPending();
    void clearSelectedFiles();
    void cleanupTempDir();
    OpenFileFunc openFileDialog();
    GateHooks gateHooks();
    void addGateMethods(std::map<std::string, shell::BoundMethod>& m);
    void addPrtkSettingsMethods(std::map<std::string, shell::BoundMethod>& m);

    AppOptions opts_;  // emit, dialogs, timing, paths (its engine runtime moved to prtk_)
    std::string configPath() const;

    // The fields of the bound object, in this order.
    bool settingsMode_ = false;
    std::unique_ptr<process::WindowManager> settingsWindow_;
    std::unique_ptr<PrtkRuntime> prtk_;
    base::ContextPtr ctx_;
    mutable std::shared_mutex bridgeMu_;
    std::shared_ptr<bridgeclient::Client> bridge_;
    std::unique_ptr<process::Manager> launcher_;
    std::atomic<bool> authenticated_{false};
    std::atomic<bool> verified_{false};
    std::atomic<bool> deviceConnected_{false};
    // The engine plugin flag the page was last told (it shows the engine's state only then).
    std::atomic<bool> pluginPrtkShown_{false};
    base::CancelFunc cancel_;
    base::Task wg_;  // the supervisor task
    mutable std::shared_mutex daemonMu_;
    process::Status daemonStatus_;
    bool hasDaemonStatus_ = false;
    // The last refused save of app.json (its app_config.error payload), null once a later save is
    // taken or the operator closed its notice: FrontendReady gives it to a page loaded meanwhile, as
    // the file still loses every setting at the next start.
    std::mutex appConfigMu_;
    nlohmann::json appConfigRefusal_;
    // The file authorisations and the private directory, with their locks.
    SelectedFiles files_;
    // The command counter, the pending receiver action and the tracked firmware operation, with
    // their locks and the firmware poll. Declared after everything its hooks reach.
    CommandGate gate_;

    std::mutex lifeMu_;  // orders startup against shutdown
    // Set by shutdown: the engine's last events then have no core to reach and are only logged.
    std::atomic<bool> shuttingDown_{false};
};

}  // namespace korvane::velm_ui
