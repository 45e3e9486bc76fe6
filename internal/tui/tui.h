// The core worker's one application object: the receiver target and link, the core's view of
// app.json, and the headless widget tree whose update loop is the daemon event loop, the single
// executor on which the core's state changes and display refreshes run one at a time.
//
// Fields are grouped as the parts of the core that own them; the link, bridge, command and NTRIP
// work add their own groups beside these.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>
#include <deque>

#include "internal/base/channel.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/serialx/stream.h"
#include "internal/termui/application.h"
#include "internal/termui/button.h"
#include "internal/termui/checkbox.h"
#include "internal/termui/dropdown.h"
#include "internal/termui/flex.h"
#include "internal/termui/input_field.h"
#include "internal/termui/list.h"
#include "internal/termui/pages.h"
#include "internal/termui/text_view.h"
#include "internal/tui/app_config.h"

namespace korvane::tui {

// The version and build date shown in the daemon banner.
inline constexpr std::string_view kVersion = "0.1.1";
// "yyMMdd HH:mm" of the build of this library.
std::string buildDate();

struct GlobalState {
    bool IsConnected = false;
    bool IsNtripConnected = false;
};

// How a test may change the surroundings of the App; the worker uses the defaults.
struct AppOptions {
    // The character set the simulated screen is initialised with; anything but "UTF-8" fails.
    std::string screenCharset = "UTF-8";
};

// One item of the send queue: bytes for the receiver, the pause after writing them, a label for logs,
// and whether it is a receiver command (as opposed to pass-through data such as corrections).
struct WriteRequest {
    std::vector<std::uint8_t> Data;
    std::chrono::milliseconds Delay{0};
    std::string ID;
    bool IsCommand = false;
};
inline constexpr std::size_t kSendQueueCapacity = 100;

// Where events leave the core until the bridge server is wired in (see publishBridgeEvent).
using EventSink = std::function<void(std::string_view type, const nlohmann::json& payload)>;

class App {
    // First, so that it is destroyed last: widgets and tasks below may still post while they end,
    // and a closed loop releases them at once.
    AppOptions options_;
    termui::Application app_{100};

  public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs the daemon event loop on the calling task until the core is stopped, then cleans up.
    // Fails only when the simulated screen cannot be initialised (after the clean-up).
    base::Status RunDaemon();
    // Asks the core to stop; returns at once. Only the first call acts.
    void StopDaemon();
    // The process log's sink while the core runs: one whole line, stamp and line feed included.
    std::size_t Write(std::string_view line);

    // Runs `fn` on the daemon event loop and waits until it has run; on the loop itself it runs at
    // once. False when the loop has ended (or ends) before running it; the caller is released then.
    bool queueUpdate(std::function<void()> fn);
    // The same, followed by a redraw of the headless widget tree.
    bool queueUpdateDraw(std::function<void()> fn);
    bool onEventLoop() const { return app_.onLoopTask(); }

    // Every core event leaves through here. Until the bridge server exists the event goes to the
    // installed sink, if any.
    void publishBridgeEvent(std::string_view type, const nlohmann::json& payload);
    void setEventSink(EventSink sink);

    // Enables or disables the receiver-command widgets for a connection state and records the state
    // in State.IsConnected. On the event loop only.
    void setControlsState(bool connected);
    // Stops the external PPP program and its plot program, when they run, from a task of its own.
    void stopPpp();

    // --- headless widgets (the tree built by setupLayout) ---
    termui::Application& widgetApp() { return app_; }
    std::shared_ptr<termui::Pages> pages;
    std::shared_ptr<termui::Flex> topBar;
    std::shared_ptr<termui::DropDown> portDropDown, baudDropDown;
    std::shared_ptr<termui::Button> connectBtn, quitBtn;
    std::shared_ptr<termui::Flex> leftFlex;
    std::shared_ptr<termui::TextView> logView, dataView;
    std::shared_ptr<termui::DropDown> dataStreamDrop;
    std::atomic<std::int32_t> dataStreamMode{0};  // 0 ASCII, 1 RTCM, 2 ZOD; read by the read loop
    std::shared_ptr<termui::List> fileList;
    std::shared_ptr<termui::TextView> statusLeft, statusBar, statusRight;
    // Corrections and configuration panels.
    std::shared_ptr<termui::Flex> deviceContainer;
    std::shared_ptr<termui::Button> baseBtn, logBtn, gnssConfigBtn;
    std::shared_ptr<termui::DropDown> simpleCmdDropDown;
    std::shared_ptr<termui::Button> simpleCmdSetBtn;
    std::shared_ptr<termui::DropDown> baudConfigDropDown;
    std::shared_ptr<termui::Button> applyBaudBtn;
    // GNSS mode page.
    std::shared_ptr<termui::DropDown> modeDropDown, rateDropDown;
    std::shared_ptr<termui::Button> applyModeBtn, applyRateBtn, msgSetBtn;
    std::shared_ptr<termui::TextView> msgStatusLabel;
    std::map<std::string, std::shared_ptr<termui::Checkbox>> nmeaCheckboxes, rtcmCheckboxes, navCheckboxes;
    std::shared_ptr<termui::Flex> modeLeftColumn;  // holds fileList, shown only for "Custom"
    // Single message rate panel.
    std::shared_ptr<termui::DropDown> cfgMsgGroupDrop;
    std::shared_ptr<termui::InputField> cfgMsgClassInput, cfgMsgPeriodInput;
    std::shared_ptr<termui::Button> cfgMsgPollBtn, cfgMsgSetBtn;
    std::shared_ptr<termui::TextView> cfgMsgStatus;
    // Elevation mask panel.
    std::shared_ptr<termui::Button> elevPollBtn, elevSetBtn;
    std::shared_ptr<termui::TextView> elevStatus;
    std::shared_ptr<termui::InputField> elevTrkInput, elevNaviInput;
    // Satellite signal panel.
    std::shared_ptr<termui::Button> pollBtn, navSatSetBtn;
    std::shared_ptr<termui::TextView> navSatStatus;
    std::shared_ptr<termui::Flex> navSatPanel, navSatContainer;
    std::map<std::string, std::shared_ptr<termui::Checkbox>> navSatCheckboxes;
    // External PPP panel (built only when the program was found).
    std::shared_ptr<termui::Button> pppToggleBtn, pppPlotBtn;

    // --- receiver target (guarded by mu) ---
    std::string device;
    std::string tcpAddr;  // "host:port"; non-empty selects TCP
    int baud = 230400;
    bool rtscts = false;

    // --- link (guarded by mu) ---
    std::shared_ptr<serialx::Stream> port;
    bool isConnected = false;
    bool isConnecting = false;
    bool tcpReconnectPending = false;
    base::ContextPtr ctx;
    base::CancelFunc cancel;
    std::chrono::system_clock::time_point sessionStartTime;
    std::chrono::nanoseconds rmsConvergenceTime{0};
    std::chrono::nanoseconds rmsCalculationWindow{0};

    // --- counters and receiver state ---
    std::atomic<std::int64_t> rxBytes{0}, txBytes{0};
    std::map<std::uint16_t, std::uint8_t> deviceMsgRates;  // guarded by mu
    std::uint32_t currentNavSatMask = 0;

    // --- configuration ---
    AppConfig appCfg;        // guarded by mu
    std::string appCfgPath;  // guarded by mu
    std::mutex configMu;     // serialises the core's writers of app.json; taken before mu

    // --- send queue (link work: writeLoop drains it) ---
    base::Channel<WriteRequest> sendCh{kSendQueueCapacity};

    // --- command sequencing (guarded by mu) ---
    bool isConfiguring = false;
    std::int64_t cfgTotalCmds = 0, cfgAckCount = 0, cfgNakCount = 0;
    std::string cfgBatchAction;             // empty when no batch is open
    std::uint64_t cfgBatchSeq = 0;
    std::deque<std::uint16_t> cfgPollQueue;  // full ids still awaited by a msg_bulk_poll batch
    std::string bridgeSingleAction;         // the action holding the single-action slot, or empty
    std::uint64_t bridgeSingleSeq = 0;

    // --- firmware (guarded by mu) ---
    bool fwInProgress = false;
    std::string fwOperationID, fwOperationAction;
    std::string fwLastID, fwLastAction;
    bool fwLastSucceeded = false;

    // --- engine result relay (prtkMu comes after every other lock; never taken while mu is held) ---
    mutable std::shared_mutex prtkMu;
    bool prtkBridgeActive = false;
    std::chrono::steady_clock::time_point prtkBridgePosition{}, prtkBridgeSatellite{}, prtkBridgeStatus{};

    // --- NTRIP ---
    base::CancelFunc ntripCancel;  // guarded by mu
    std::uint64_t ntripGen = 0;    // guarded by mu
    std::atomic<bool> ntripSourceTableBusy{false};
    GlobalState State;  // guarded by mu

    // --- external PPP program (guarded by pppMu; never started in the worker) ---
    std::mutex pppMu;
    pid_t pppPid = 0, pppPlotPid = 0;
    bool pppBinaryFound = false;

    // The main lock. Never held while publishing, logging or waiting for the event loop.
    std::mutex mu;

  private:
    friend std::unique_ptr<App> NewApp(const AppOptions& options);
    explicit App(const AppOptions& options);

    void customizeTheme();
    void checkPppBinary();
    void loadAppConfig();
    void saveAppConfig();
    void setupLayout();
    std::shared_ptr<termui::Flex> setupTopBar();
    void setupDevicePanel();
    std::shared_ptr<termui::Flex> setupConfigPanel();
    std::shared_ptr<termui::Flex> setupGnssModePage();
    std::shared_ptr<termui::Flex> setupNavSatPanel();
    std::shared_ptr<termui::Flex> setupCfgMsgPanel();
    std::shared_ptr<termui::Flex> setupElevPanel();
    std::shared_ptr<termui::Flex> setupNtripPage();
    // Connects when no link is up, else disconnects; defined with connect and disconnect by the link
    // work, which also binds it to connectBtn.
    void toggleConnect();

    // Bridge start-up and shut-down (the bridge wiring fills these in).
    void initUIBridgeEarly();
    void finalizeBridgeInit();
    void closeUIBridge();

    base::Status runDaemonEventLoop();
    void startDaemonStopPump();
    void cleanup();

    // The stop signal, raised once by StopDaemon, and the loop-ended signal the stop pump also waits on.
    std::mutex stopMu_;
    std::condition_variable stopCv_;
    bool daemonStopped_ = false;
    bool loopEnded_ = false;
    base::Task stopPump_;
    base::Task banner_;
    std::unique_ptr<base::Worker> pppWorker_;

    std::mutex eventSinkMu_;  // held only to copy or replace the sink
    std::shared_ptr<EventSink> eventSink_;
};

// Builds the core: theme, widget application, bridge, app.json, widget tree, in that order. Never
// fails; a part that cannot start (the bridge) leaves its field empty.
std::unique_ptr<App> NewApp(const AppOptions& options = {});

// A rows layout [filler] [widget, 1 row, takes focus] [filler].
std::shared_ptr<termui::Flex> centerVertically(std::shared_ptr<termui::Box> widget);

}  // namespace korvane::tui
