// The core worker's one application object: the receiver target and link, the core's view of
// app.json, and the headless widget tree whose update loop is the daemon event loop, the single
// executor on which the core's state changes and display refreshes run one at a time.
//
// Fields are grouped as the parts of the core that own them. The widgets live in one private view
// record (view_, tui_view.h); the state of the link, the position, the NTRIP client, the firmware
// operation, the command slot and the engine result relay in private records (link_, position_,
// ntrip_, firmware_, command_, relay_) with the main lock; tests reach them through AppTestSeam
// (tui_test_seam.h).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/channel.h"
#include "internal/base/checked_mutex.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/platform/child.h"
#include "internal/serialx/serialx.h"
#include "internal/serialx/stream.h"
#include "internal/serialx/tcpx.h"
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
// --- ntrip/firmware: settings record of the NTRIP client, updater pauses ---
#include "internal/config/config.h"
#include "internal/fwupdate/updater.h"
// --- read: position state, plot provider, the read loop's parsers, delayed jobs ---
#include "internal/rtcm/parser.h"
#include "internal/tui/plot/legacy_provider.h"
#include "internal/tui/tui_delayed.h"
#include "internal/tui/tui_position.h"
#include "internal/tui/tui_readloop.h"
#include "internal/tui/tui_view.h"
#include "internal/ubx/parser.h"
#include "internal/zod/parser.h"
// --- link: the raw device log ---
#include "internal/tui/raw_log.h"

// --- command: the bridge's command record (internal/uibridge/records.h) ---
namespace korvane::uibridge {
struct Command;
}
// --- link: the bridge server and the caster upload, held by reference only ---
namespace korvane::uibridge {
class Server;
}
namespace korvane::stream {
class NtripSvr;
}

namespace korvane::tui {

class EventPayload;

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
    // The serial ports offered in the top bar and in serial.ports. The check of a device chosen from
    // the desktop always scans the machine's own.
    std::function<base::Result<std::vector<std::string>>()> listPorts = serialx::ListPorts;
    // --- read: how long a setting panel's status line stays before it is cleared ---
    std::chrono::milliseconds settingStatusClear{3000};
    // --- ntrip/firmware: timers of the NTRIP client, source tables and the firmware take-over ---
    std::chrono::milliseconds ntripTrafficInterval{5000};     // ntrip.bytes while a session is connected
    std::chrono::milliseconds ntripBaseWarning{120000};       // no base coordinate frame by then: warn
    std::chrono::milliseconds ntripReconnectInterval{10000};  // wait before the caster is dialled again
    std::chrono::milliseconds ntripInactivityTimeout{60000};  // a caster silent this long is redialled
    std::chrono::milliseconds ntripSourceTableTimeout{15000};
    std::chrono::milliseconds fwTakeoverPause{150};     // after stopping the NTRIP client
    std::chrono::milliseconds fwLinkStopTimeout{5000};  // for the link's loops to leave the port
    fwupdate::UpdaterTimings fwUpdaterTimings{};        // the updater's pauses

    // --- command: waits of the command service (slot hold, send-queue offer, batch time-outs, relay) ---
    // Slot kept after a receiver query or set action, so that a late answer of the receiver is not
    // counted for the next operation; its end is published as command.released, on which the pages
    // and the desktop free their own slots.
    std::chrono::milliseconds slotHold{2000};
    std::chrono::milliseconds sendOfferTimeout{2000};  // room in the send queue for one frame
    std::chrono::milliseconds batchMinWait{5000};      // shortest wait before a batch times out
    std::chrono::milliseconds batchWaitOverride{0};    // above 0: every batch times out after this
    std::chrono::milliseconds prtkRelayIdle{5000};     // relay switches off this long after the last result
    // --- link: timers of the link's tasks and of the traffic statistics ---
    std::chrono::milliseconds ntripStartWait{5000};           // before the NTRIP client of a new link
    std::chrono::milliseconds positionRefreshInterval{5000};  // the link's position refresher
    std::chrono::milliseconds statsInterval{1000};            // io.bytes
    // --- controls: waits of the actions an operator starts in an interactive run ---
    std::chrono::milliseconds controlOfferTimeout{2000};  // room for a single frame (factory set, rate)
    std::chrono::milliseconds modeOfferTimeout{5000};     // room for each frame of a command file
    std::chrono::milliseconds modeFrameDelay{100};        // pause after each command-file frame but the last
    std::chrono::milliseconds rateBatchTimeout{8000};     // the "apply_rate" batch
    std::chrono::milliseconds msgOfferTimeout{500};       // room for each frame of the mode page's Set/Poll
    std::chrono::milliseconds msgFrameDelay{20};          // pause after each of those frames
    std::chrono::milliseconds settingOfferTimeout{2000};  // room for a setting panel's frame or CFG-SAVE
    // --- NTRIP page: the source-table fetch's overall deadline, how long a button's outcome shows ---
    std::chrono::milliseconds ntripPageFetchDeadline{10000};
    std::chrono::milliseconds ntripPageLabelHold{2000};
    // --- PPP panel: where the program serves its solutions, and the feed's waits ---
    std::uint16_t pppSolutionPort = 62005;             // on 127.0.0.1
    std::chrono::milliseconds pppFeedStartWait{3000};  // time for the program to open its port
    std::chrono::milliseconds pppDialTimeout{3000};    // each connection attempt
    std::chrono::milliseconds pppRetryWait{1000};      // after a failed attempt
    std::chrono::milliseconds pppReadDeadline{5000};   // a read waits this long before looking again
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

// A second way out for events beside the bridge server, for tests that build the core in-process
// (see publishBridgeEvent).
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
    // The interactive run: the same tree on `screen` (a plain simulated screen when none is given),
    // with input and the mouse enabled. F1 connects or disconnects, "q" (outside a text field) or Esc
    // quits; the core is cleaned up when the loop ends. Nothing in the worker starts it.
    base::Status Run(std::unique_ptr<termui::Screen> screen = nullptr);
    // Asks the core to stop; returns at once. Only the first call acts.
    void StopDaemon();
    // Why the bridge server did not start ("UI bridge start failed: ..."); none when it runs, or when
    // no server was asked for (no token: an in-process core).
    const std::optional<base::Error>& bridgeStartError() const { return bridgeStartError_; }
    // The process log's sink while the core runs: one whole line, stamp and line feed included.
    std::size_t Write(std::string_view line);

    // Runs `fn` on the daemon event loop and waits until it has run; on the loop itself it runs at
    // once. False when the loop has ended (or ends) before running it; the caller is released then.
    bool queueUpdate(std::function<void()> fn);
    // The same, followed by a redraw of the headless widget tree.
    bool queueUpdateDraw(std::function<void()> fn);
    bool onEventLoop() const { return app_.onLoopTask(); }

    // Every core event leaves through here: to the bridge server's clients, when the server runs, and
    // to the installed sink, if any. Never waits for a client; callable from any task.
    void publishBridgeEvent(std::string_view type, const nlohmann::json& payload);
    // The same for a payload that writes itself into the bridge's line; its tree is built only for
    // an installed sink.
    void publishPayloadEvent(std::string_view type, const EventPayload& payload);
    void setEventSink(EventSink sink);

    // Enables or disables the receiver-command widgets for a connection state and records the state
    // in State.IsConnected. On the event loop only.
    void setControlsState(bool connected);
    // Stops the external PPP program and its plot program, when they run, from a task of its own.
    void stopPpp();

    // --- controls of the configuration panel and the mode page (tui_config.cpp) ---
    // Applies the command file of "Base", "Rover" or "Custom" (the list's current file); other texts do
    // nothing. On the event loop; the sending runs on a task of its own.
    void applyMode(const std::string& mode);
    // Sets the receiver's navigation output rate (hz at least 1). On the event loop.
    void applyRate(int hz);
    // Refills the command-file list from conf, the working directory and docs. On the event loop.
    void refreshFileList();
    // "Set" of the factory row: queues the selected simple command. On the event loop.
    void sendSimpleCmd();
    // The receiver polls of the mode page that "Config" sends before showing it.
    void pollMsgConfig();
    void pollNavSatConfig();
    // "Set" of the mode page: the rate frame and the CFG-MSG frames that differ from what the receiver
    // reported. On the event loop; the sending runs on a task of its own.
    void sendMsgConfig();
    // Queues `frames` with the mode page's status texts (start, done, then cleared) and labels
    // "<label> i/n"; a frame without room within msgOfferTimeout is dropped and counted. Not on the
    // event loop: it waits for the loop.
    void dispatchCommands(const std::string& startText, const std::string& doneText, const std::string& label,
                          std::vector<std::vector<std::uint8_t>> frames);
    // The mode dropdown's selection: "Rover"/"Base" set the boxes, "Custom" shows the file list.
    void onModeSelected(const std::string& mode);
    // "< Back": CFG-SAVE while connected, then the main page. On the event loop.
    void leaveModePage();
    // The single message rate panel. On the event loop.
    void pollCfgMsg();
    void sendCfgMsg();
    // Writes a reported rate into Period when the panel names that message. On the event loop.
    void mirrorCfgMsgPeriod(std::uint16_t fullId, std::uint8_t rate);
    // The elevation mask panel. On the event loop.
    void pollElevConfig();
    void sendElevConfig();
    // "Set" of the satellite signal panel. On the event loop.
    void sendNavSatConfig();
    // Rebuilds the signal grid from a reported mask. On the event loop.
    void buildNavSatGrid(std::uint32_t mask);
    // Fills the NTRIP page from app.json before "NTRIP Client" shows it.
    void loadNtripConfig();

    // --- headless widgets (the tree built by setupLayout) ---
    termui::Application& widgetApp() { return app_; }
    // The data view's stream kind: 0 ASCII, 1 RTCM, 2 ZOD.
    std::int32_t currentDataStreamMode() const { return dataStreamMode.load(); }
    // True while a receiver link is up (takes mu).
    bool linkConnected();
    // Empties a panel's status text after the usual pause.
    void clearStatusLater(std::shared_ptr<termui::TextView> status);
    // The NTRIP form's own Tab cycle; false (the key passes on) unless the NTRIP page is shown.
    bool ntripFormTab(const termui::KeyEvent& ev);

  private:
    // The widgets, by page and panel (tui_view.h); built by setupLayout, used on the event loop.
    AppView view_;
    std::atomic<std::int32_t> dataStreamMode{0};  // set by the data view's dropdown, read by the read loop

    // --- link: the receiver target, the open link and its dial (guarded by mu) ---
    struct LinkState {
        std::string device;
        std::string tcpAddr;  // "host:port"; non-empty selects TCP
        int baud = 230400;
        bool rtscts = false;

        std::shared_ptr<serialx::Stream> port;
        bool isConnected = false;
        bool isConnecting = false;
        bool tcpReconnectPending = false;
        base::ContextPtr ctx;
        base::CancelFunc cancel;
        base::CancelFunc dialCancel;                // set while a dialer opens the link
        std::weak_ptr<serialx::Stream> lastStream;  // the stream of the newest link
        std::chrono::system_clock::time_point sessionStartTime;
        std::chrono::nanoseconds rmsConvergenceTime{0};
        std::chrono::nanoseconds rmsCalculationWindow{0};
    };
    LinkState link_;

  public:
    // --- counters ---
    // Bytes read from and written to the receiver over the life of the core.
    std::int64_t receivedBytes() const { return rxBytes.load(); }
    std::int64_t sentBytes() const { return txBytes.load(); }
    // Events handed to the bridge and the sink (those the engine relay held back not counted).
    std::int64_t publishedEvents() const { return eventsPublished.load(); }

  private:
    std::atomic<std::int64_t> rxBytes{0}, txBytes{0};
    std::atomic<std::int64_t> eventsPublished{0};
    // --- receiver state ---
    // The output rate of each message as this receiver reported it on the current link (guarded by
    // mu). Emptied when a link starts; a rate Korvane has since asked to change is dropped, so that
    // only what the receiver itself said lets an incremental set leave a message out.
    std::map<std::uint16_t, std::uint8_t> deviceMsgRates;
    std::uint32_t currentNavSatMask = 0;  // guarded by mu: the signal mask the receiver last reported

  public:
    // --- read: receiver read loop, reply handlers, position state, setting displays, poll replies
    //     (tui_readloop.cpp, tui_position.cpp, tui_replies.cpp, tui_settings_display.cpp, tui_poll.cpp) ---
    // Reads the link until `ctx` is cancelled or a read fails, splitting the bytes into ZOD, u-blox and
    // RTCM 3 frames and NMEA lines. Runs on the caller's task (connect and the firmware operation each
    // start it on a task of their own); it posts to the daemon event loop and waits, so it must never
    // run there.
    void readLoop(base::ContextPtr ctx, std::shared_ptr<serialx::Stream> source);
    // Arranges one reconnection of a lost TCP link (no-op unless a connected TCP link is set).
    void scheduleTCPReconnect(const base::Error& cause);
    // The TCP re-broadcast set: no part of the core adds members, so both only take tcpMu.
    void broadcastToTcpClients(std::span<const std::uint8_t> bytes);
    void stopTcpServer();
    // Publishes position.update from a copy of position_.current and refreshes the hidden panel.
    // Waits for the daemon event loop: never call it there.
    void updatePositionDisplay();
    // Its first half: publishes position.update and returns what the hidden panel's new text is made
    // of, for callers that refresh the panel together with other hidden widgets in one hand-off.
    PositionPanelState publishPosition();
    std::shared_ptr<termui::Flex> setupPositionPanel();
    // Setting displays. updateMsgCheckbox runs on the daemon event loop; the other two wait for it.
    void updateMsgCheckbox(std::uint16_t fullId, std::uint8_t rate);
    // Called by the write loop with what it is about to send: a message-rate setting makes that
    // message's reported rate unknown, a load of stored or factory settings makes every one unknown.
    void forgetRatesChangedBy(std::span<const std::uint8_t> sent);
    void updateElevDisplay(std::span<const std::uint8_t> payload);
    void updateNavSatDisplay(std::span<const std::uint8_t> payload);
    // A 06 01 data reply during a msg_bulk_poll batch (read loop).
    void onCFGMSGPollResponse(std::uint16_t fullId);
    // Poll branch of the batch time-out: called with the copied queue after the batch was cleared and
    // mu released; marks each id unanswered (rate -1) and returns how many were marked.
    std::int64_t markUnansweredPolls(const std::deque<std::uint16_t>& ids);
    // Frame handlers installed by the read loop; each runs inside its parser's feed.
    void onZODPacket(std::uint8_t cls, std::uint8_t id, std::vector<std::uint8_t> payload);
    void onUBXPacket(std::uint8_t cls, std::uint8_t id, std::vector<std::uint8_t> payload);
    // One read of the read loop, and the frame and line kinds it hands on.
    void processChunk(std::span<const std::uint8_t> chunk, zod::Parser& zodParser, ubx::Parser& ubxParser,
                      rtcm::Parser& rtcmParser, NmeaLineAssembler& lines,
                      std::vector<std::string>& completed);
    void handleRTCMFrame(rtcm::RTCMMessage& msg);
    // A stream.line of the data view ("ASCII", "RTCM", "ZOD", "UBX").
    void publishStreamLine(std::string_view kind, std::string_view text);
    void handleNMEALines(const std::vector<std::string>& completed);
    void handleGSV(const std::string& talker, std::string_view line);
    // Counts an acknowledgement (ack) or refusal of the receiver into the open batch.
    void onAckNak(bool ack, std::span<const std::uint8_t> payload);
    // Position rules, on the read loop's task. handleNMEAPosition returns what the hidden position
    // panel's new text is made of when its rule published position.update (the caller refreshes the
    // panel), else nothing; applyZODPosition is false when it ignored the solution.
    std::optional<PositionPanelState> handleNMEAPosition(std::string_view type, std::string_view sentence);
    void applyUBXPosition(const ubx::NavPVT& pvt);
    bool applyZODPosition(const zod::NavPVT& pvt);

  private:
    // Forgets the position and the GGA and GST it was built from when a new link starts, so that a
    // receiver's position is never shown as another's. A link's end keeps them: the last known
    // position stays (the pages show it as not live). Caller holds mu.
    void forgetPositionLocked();

    // --- position: the current position and what it was built from (guarded by mu unless said) ---
    struct PositionRecord {
        PositionState current;  // cleared when a new link starts
        nmea::GGAData lastGga;
        nmea::GSTData lastGst;
        std::deque<PositionSample> pppHistory;
        std::shared_ptr<plot::Provider> plotProvider = plot::NewLegacyProvider();
        // Whether the panel text publishPosition gave last is a PPP solution's; atomic, read on the
        // loop for the panel's title.
        std::atomic<bool> panelPpp{false};
    };
    PositionRecord position_;

    // --- command slot: the receiver action holding the single-action slot, and the open batch of
    //     frames whose answers are counted (guarded by mu) ---
    struct CommandSlot {
        bool isConfiguring = false;  // an operator's configuration runs
        std::int64_t totalCmds = 0, ackCount = 0, nakCount = 0;
        std::string batchAction;  // empty when no batch is open
        std::uint64_t batchSeq = 0;
        // ZOD class << 8 | id of every frame of the open batch, filled by whoever opens the batch: an
        // acknowledgement or refusal counts only when the id it names is in here, so that a late
        // answer to an earlier command cannot complete a batch. Cleared with the batch.
        std::set<std::uint16_t> batchFrameIds;
        std::deque<std::uint16_t> pollQueue;  // full ids still awaited by a msg_bulk_poll batch
        std::string singleAction;             // the action holding the single-action slot, or empty
        std::uint64_t singleSeq = 0;
        // When the slot is only held on after its action's reply: the moment that hold ends. A slot
        // whose hold has ended is free even before its release timer runs, so that a command the page
        // sends as soon as its own (later starting) hold ends is never refused.
        std::optional<std::chrono::steady_clock::time_point> singleHeldUntil;
    };
    CommandSlot command_;

  public:
    std::string positionPanelTitle() const {
        return std::string(position_.panelPpp.load() ? kPppPositionTitle : kPositionTitle);
    }

  private:
    // Text the read loop has for the hidden widgets and the daemon loop has not applied yet: the
    // reader appends and posts at most one operation that takes it all, so it never waits on the
    // loop. Taken after nothing else.
    struct PendingWidgetText {
        std::mutex mu;
        std::string view;                         // escaped lines for the data view, each after a '\n'
        std::optional<PositionPanelState> panel;  // what the position panel's latest text is made of
        bool posted = false;
    } pendingWidgetText_;
    // TCP re-broadcast set (never filled; the listener is never opened).
    std::mutex tcpMu;  // after mu
    std::set<std::shared_ptr<serialx::TcpConn>> tcpClients;
    // Delayed jobs of the read side and the controls (status-line clearing, the reconnection timer);
    // stopped by ~App.
    DelayedRunner readDelayed{"read delayed"};

    // --- configuration ---
    AppConfig appCfg;        // guarded by mu
    std::string appCfgPath;  // guarded by mu
    std::mutex configMu;     // serialises the core's writers of app.json; taken before mu

    // --- send queue (link work: writeLoop drains it) ---
    base::Channel<WriteRequest> sendCh{kSendQueueCapacity};

  public:
    // --- link: connect and disconnect, the link's tasks, send queue, raw device log, bridge start-up,
    //     NTRIP start and stop with the link (tui_link.cpp, tui_sendqueue.cpp, raw_log.cpp,
    //     tui_bridge.cpp, tui_ntrip_link.cpp) ---
    // Both run on the daemon event loop and return at once; the outcome leaves as connection.state.
    // disconnect while the link is still being opened cancels the attempt.
    void connect();
    void disconnect();
    // Called by the read loop when a read of a serial link fails while `linkCtx` (the context it was
    // started with) is not cancelled, an unplugged adapter for instance: publishes connection.state
    // "disconnected" with the reason and tears the link down as disconnect does. Never on the loop.
    void serialLinkLost(const base::ContextPtr& linkCtx, const base::Error& cause);
    // The link's writer: sends the send queue's items to `sink` until `ctx` is cancelled.
    void writeLoop(base::ContextPtr ctx, std::shared_ptr<serialx::Stream> sink);
    // Removes what is queued now, without waiting; returns how many items it removed.
    int drainSendQueue();
    // io.bytes every options.statsInterval for the life of the core; started by setupLayout.
    void statsTicker();
    // The NTRIP client of the current link. Its place is taken with mu held in the very step that
    // brings the link up (reserveNtripLoopLocked: the previous session is cancelled and the loop gets
    // the next generation), so that an ntrip_connect handled once the link is up always comes after it
    // and supersedes it, however late the loop's task runs. startNtripLoop then waits, checks app.json
    // and runs the session (a task of its own); stopNtripLoop cancels it without waiting.
    struct NtripLoopSlot {
        base::ContextPtr ctx;
        base::CancelFunc cancel;
        std::uint64_t gen = 0;
        // A client that was running before its link paused (a firmware operation): it runs again
        // whatever auto_connect says, as the operator left it running.
        bool resume = false;
    };
    void startNtripLoop(NtripLoopSlot slot);
    void stopNtripLoop();
    // The caster upload of the "ntripserver" section, started with each link and stopped by disconnect.
    void startNtripSvr();
    void stopNtripSvr();
    // Runs `body` on a task owned by the App; finished ones are joined when the next one starts, the
    // rest by joinLinkTasks (~App).
    void startLinkTask(std::string name, std::function<void()> body);
    // For ~App, after the loop is closed: cancels the link and the dial, closes the link's stream,
    // stops the statistics task and joins every link task.
    void joinLinkTasks();

  private:
    NtripLoopSlot reserveNtripLoopLocked();
    rawDeviceLogger rawLog;  // its own lock, taken after mu

    // --- NTRIP: the client session of the moment and the caster upload (guarded by mu unless said) ---
    struct NtripState {
        base::CancelFunc cancel;  // cancels the current session
        std::uint64_t gen = 0;    // sessions are numbered; only the newest may publish
        // The generation whose client got past its start checks: with `cancel` set and this equal to
        // `gen`, a client runs, rather than a link's loop still waiting to decide whether to start one.
        std::uint64_t startedGen = 0;
        // The current session's last ntrip.status payload (JSON text) while it runs.
        std::string lastStatus;
        std::atomic<bool> sourceTableBusy{false};  // atomic, not under mu: one source-table fetch at a time
        // The caster upload of the "ntripserver" section; the read loop calls Write outside mu.
        std::shared_ptr<stream::NtripSvr> svr;
    };
    NtripState ntrip_;

  public:
    // --- command: dispatcher, single-action slot, batches, snapshots (tui_dispatch.cpp,
    //     tui_sequencing.cpp, tui_snapshot.cpp) ---
    // The one entry point for bridge commands; runs on the reading task of the sending connection and
    // returns when the action's synchronous part is done. Never call it on the daemon event loop.
    void handleUIBridgeCommand(const uibridge::Command& cmd);
    struct SlotGrant {
        std::uint64_t seq = 0;
        std::string pending;  // what holds the receiver when refused
        bool granted = false;
    };
    SlotGrant reserveBridgeSingleAction(const std::string& action);
    // Frees the slot at once, or slotHold after `replied` (when the action's reply went out) for the
    // ten receiver query and set actions, and then publishes command.released {"id", "action"} with
    // the command's id.
    void finishBridgeSingleAction(
        const std::string& action, std::uint64_t seq,
        std::chrono::steady_clock::time_point replied = std::chrono::steady_clock::now(),
        const std::string& id = {});
    // Frees the slot only when it still holds this grant.
    void releaseBridgeSingleAction(const std::string& action, std::uint64_t seq);
    // Opens a batch of n frames (false, with the refusal published, when the receiver is busy).
    // frameIds are the ZOD class << 8 | id of its frames; only answers naming one of them count.
    bool startBridgeBatchTracking(const std::string& action, std::int64_t n, std::chrono::nanoseconds timeout,
                                  std::set<std::uint16_t> frameIds = {});
    // Offer frames to the send queue, waiting sendOfferTimeout for room; false (with command.error
    // "send timeout" published) when a frame was dropped.
    bool enqueueBridgeCommand(const std::string& label, std::vector<std::uint8_t> frame);
    bool enqueueBridgeCommandsWithDelay(const std::string& action,
                                        const std::vector<std::vector<std::uint8_t>>& frames,
                                        std::chrono::milliseconds delay);
    // snapshot.state followed by raw_log.status.
    void publishBridgeSnapshot();
    // raw_log.status, with "error" when one is given.
    void publishRawLogStatus(const std::optional<base::Error>& err = std::nullopt);
    // Scans the serial ports (may take a while) and publishes serial.ports.
    void publishBridgeSerialPorts();

  private:
    // Under mu: frees a slot whose hold after its reply has ended.
    void expireBridgeSingleHoldLocked();

    // --- firmware: the operation holding the receiver, and how the last one ended (guarded by mu) ---
    struct FirmwareState {
        bool inProgress = false;
        std::string operationID, operationAction;
        std::string lastID, lastAction;
        bool lastSucceeded = false;
    };
    FirmwareState firmware_;

  public:
    // --- ntrip/firmware: fw_version and fw_upgrade over the connected port (tui_firmware.cpp) ---
    // Called by the dispatcher after its command.rx (versionOnly: fw_version). Returns once the firmware
    // task has started, or after the refusal's command.error and fw.done.
    void startFirmwareViaCurrentPort(const std::string& id, const std::string& action,
                                     const nlohmann::json& payload, bool versionOnly);
    struct FirmwareReservation {
        std::shared_ptr<serialx::Stream> port;  // the link, a serial port
        std::string device;
        int baud = 0;
        bool granted = false;
        // The NTRIP client ran when the port was taken: only then does the resumed link start it again,
        // so that a client the operator stopped stays stopped. ntripStarted: it was past its start
        // checks (connecting or connected), so it resumes even with auto_connect off; otherwise the
        // link's loop was still waiting and starts again as a new link's would.
        bool ntripRunning = false;
        bool ntripStarted = false;
    };
    FirmwareReservation reserveFirmwareViaCurrentPort(const std::string& id, const std::string& action);
    void runFirmwareViaReservedPort(const std::string& id, const std::string& action,
                                    const nlohmann::json& payload, bool versionOnly,
                                    const FirmwareReservation& reserved);
    // Resumes the link on the reserved port (resume) or drops it; records the outcome (succeeded).
    void finishFirmwareSession(bool succeeded, bool resume, const FirmwareReservation& reserved);
    // Waits until the link's read and write loops have returned; false when they are still running
    // after `timeout`.
    bool waitLinkLoopsEnded(std::chrono::milliseconds timeout);
    // Posts setControlsState(connected) to the daemon event loop and waits for it and the redraw.
    void updateControlsState(bool connected);

  private:
    // --- engine result relay: what the engine last sent, and who sent it ---
    struct RelayState {
        // After every other lock; never taken while mu is held.
        mutable std::shared_mutex mu;
        bool active = false;  // guarded by mu, as every field below
        // The last accepted payloads; replaced, never changed in place, so readers may keep them.
        std::shared_ptr<const nlohmann::json> position, satellite, status;
        // The connection that sent the last result (expires with it), and when.
        std::weak_ptr<void> sender;
        std::chrono::steady_clock::time_point lastPublish{};
    };
    RelayState relay_;

  public:
    // --- command: engine result relay (tui_prtk.cpp) ---
    // Checks a prtk_publish command, updates the relay and publishes the result as its own event.
    void handlePrtkPublish(const std::string& id, const std::string& action, const nlohmann::json& payload);
    // Whether the relay is active now: switched on by the engine's results and still fed, that is the
    // sending connection is open and its last result is younger than prtkRelayIdle. Takes relay_.mu.
    bool prtkRelayActive() const;
    // The filter of publishBridgeEvent: false for a position.update or gsv.update whose "source" is not
    // "prtk" (any letter case) while the relay is active. Takes relay_.mu for reading.
    bool prtkAllowsEvent(std::string_view type, std::string_view source) const;

  private:
    GlobalState State;  // guarded by mu

  public:
    // --- ntrip/firmware: NTRIP client session, settings actions, source tables (tui_ntrip.cpp) ---
    // Action bodies the dispatcher hands over after its command.rx (ntrip_connect and ntrip_disconnect
    // with the single-action slot held, released when they return). Each answers command.ok or
    // command.error itself; ntripSourceTableAction starts fetchNtripSourceTable on a task of its own,
    // which answers when the fetch ends.
    void ntripGetAction(const std::string& id, const std::string& action);
    void ntripStatusAction(const std::string& id, const std::string& action);
    void ntripSaveAction(const std::string& id, const std::string& action, const nlohmann::json& payload);
    void ntripConnectAction(const std::string& id, const std::string& action);
    void ntripDisconnectAction(const std::string& id, const std::string& action);
    void ntripSourceTableAction(const std::string& id, const std::string& action,
                                const nlohmann::json& payload);
    void fetchNtripSourceTable(const std::string& id, const std::string& action,
                               const nlohmann::json& payload);
    // Starts a session at once for ntrip_connect (no receiver or no settings: an ntrip.status "error").
    void ntripConnectFromBridge();
    // Publishes ntrip.config from app.json (defaults when it cannot be read); never the password.
    void publishNtripConfig();
    // One client session until ctx ends; gen is its generation (see ntrip_.gen).
    void runNtripSession(base::ContextPtr ctx, const config::BaseConfig& cfg, std::uint64_t gen);
    // Tasks started by this group (ntrip_connect sessions, source-table fetches, firmware operations,
    // and the PPP panel's process waits and solution feed):
    // finished ones are joined when the next one starts, the rest by joinNtripFirmwareTasks (~App),
    // which first cancels the current session.
    void startOwnedTask(std::string name, std::function<void()> body);
    void joinNtripFirmwareTasks();

  private:
    std::mutex ownedTasksMu;  // held only to add or reap; taken after nothing else
    std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, base::Task>> ownedTasks;
    bool ownedTasksClosed = false;  // guarded by ownedTasksMu: the core is going away, nothing new starts

  public:
    // --- external PPP panel: the PPP and plot programs and the solution feed (tui_ppp_panel.cpp) ---
    // The panel's actions. Each returns at once; the work runs on the PPP worker, which never holds the
    // event loop, so that nothing on the loop ever waits for pppMu.
    void togglePpp();
    void startPpp();
    void startPlot();
    // Shows "Stop"/"Plot" while the PPP program runs, "Start" otherwise. Waits for the event loop.
    void updatePppButtonState();
    // The solution feed: dials the program's solution port after a pause and reads its lines until
    // stopped, the program closes the connection or the attempts run out.
    void startPppTcpClient();
    void stopPppTcpClient();
    // Turns one trimmed solution line into the current position (source "PPP") and publishes it.
    void parsePppPositionLine(std::string_view line);

  private:
    std::mutex pppMu;                             // taken before mu; never taken on the event loop
    std::shared_ptr<platform::Child> pppCmd;      // guarded by pppMu: the running PPP program
    std::shared_ptr<platform::Child> pppPlotCmd;  // guarded by pppMu: the last plot program started
    std::shared_ptr<platform::Conn> pppTcpConn;   // guarded by pppMu: the open solution connection
    base::CancelFunc pppTcpCancel;                // guarded by pppMu: stops the solution feed
    bool pppBinaryFound = false;

    // The main lock. Never held while publishing, logging or waiting for the event loop (queueUpdate
    // asserts the last in debug builds). Tests take it through the test seam.
    base::CheckedMutex mu;

    friend std::unique_ptr<App> NewApp(const AppOptions& options);
    explicit App(const AppOptions& options);

    void customizeTheme();
    void checkPppBinary();
    void loadAppConfig();
    // Writes the device choice where it differs from what app.json was last read or written with,
    // and `keys`, into the file as it is now; nothing else of it changes, so that an edit by hand or
    // by the desktop process survives. A refusal is logged and published as app_config.error, a write
    // as app_config.saved (a file mended since a refusal takes settings again). False on a refusal.
    bool saveAppConfig(std::vector<AppConfigKey> keys = {});
    // What every writer of app.json in this process tells the page of its write: app_config.saved, or
    // app_config.error with the refusal, so that the page's notice follows the file whichever writer
    // was last.
    void publishAppConfigOutcome(const std::string& path, const base::Status& st);
    // The whole tree, from the parts below; the main page's frame is put together here.
    void setupLayout();
    void setupLogView();
    std::shared_ptr<termui::Flex> setupDataArea();  // the data view under its stream-kind dropdown
    void setupFileList();
    std::shared_ptr<termui::Flex> setupStatusRow();  // left, middle (statusBar) and right cells
    std::shared_ptr<termui::Flex> setupTopBar();
    void setupDevicePanel();
    std::shared_ptr<termui::Flex> setupConfigPanel();
    std::shared_ptr<termui::Flex> setupGnssModePage();
    std::shared_ptr<termui::Flex> setupNavSatPanel();
    std::shared_ptr<termui::Flex> setupCfgMsgPanel();
    std::shared_ptr<termui::Flex> setupElevPanel();
    std::shared_ptr<termui::Flex> setupNtripPage();
    std::shared_ptr<termui::Flex> setupPppPanel();
    void saveNtripPage();
    void refreshNtripMountpoints();
    // Shows a page of the page set and focuses its first control. On the event loop.
    void showPage(std::string_view name);
    // Shared by "RunDaemon" and "Run": the tree on `screen` until the loop is stopped, then the clean-up.
    base::Status runTree(std::unique_ptr<termui::Screen> screen, bool interactive);
    base::Status runEventLoop(std::unique_ptr<termui::Screen> screen, bool interactive);
    // A status text of the middle status cell, shown from a control's task (posted and awaited).
    void postStatus(std::string text);
    // Sets command_.isConfiguring and tells whether a link is up; when a configuration already runs, shows
    // "Already configuring" instead and gives false. On the event loop.
    bool beginConfiguring(bool& linkUp);
    // Connects when no link is up, else disconnects; defined with connect and disconnect by the link
    // work, which also binds it to connectBtn.
    void toggleConnect();

    // Bridge start-up (server, bootstrap line, bridge.starting; then bridge.ready and the snapshot once
    // the tree is built) and shut-down (the clean-up closes the server).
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
    // PPP work on the PPP worker, and the waits and the feed on owned tasks.
    void startPppNow();
    void stopPppNow();
    void startPlotNow();
    // Reloads app.json and starts the program of one of its sections ("PPP" or "Plot" in the log
    // lines); none, with the reason logged, when the command is empty or does not start.
    std::shared_ptr<platform::Child> launchExternal(ExternalProgramSection AppConfig::*which,
                                                    std::string_view who);
    void waitPpp(std::shared_ptr<platform::Child> child);
    void runPppFeed(base::ContextPtr feedCtx);
    void closePppFeedLocked();  // pppMu held: stops the feed and closes its connection
    void showPppFeedStopped();  // the position view waits for NMEA again; "PPP TCP: Disconnected"
    // Every PPP and plot program still running (a plot program no longer tracked included), so that
    // none outlives the core; guarded by pppMu.
    std::set<std::shared_ptr<platform::Child>> pppChildren_;
    bool pppClosed_ = false;  // guarded by pppMu: the core is going away, nothing new starts
    // For ~App: refuses new PPP work, kills every child and stops the feed.
    void shutdownPpp();

    // What publishBridgeEvent and publishPayloadEvent share: the relay's filter, the count, the sink,
    // then the bridge (tui_bridge.cpp).
    template <class Payload>
    void publishEvent(std::string_view type, const Payload& payload);
    std::mutex eventSinkMu_;  // held only to copy or replace the sink
    std::shared_ptr<EventSink> eventSink_;

    // --- link: the bridge server, the link's display refreshes and its owned tasks ---
    // The bridge server, or none. Publishers hold bridgeMu shared only while handing an event over
    // (Publish never waits); closeUIBridge takes it exclusively to clear the field, so that the server
    // is destroyed on the clean-up task and never on one of its own tasks.
    std::shared_mutex bridgeMu_;
    std::optional<base::Error> bridgeStartError_;  // set once while the App is built
    std::shared_ptr<uibridge::Server> bridge;
    // The bridge listens before app.json is read and the widget tree is made, so that the desktop
    // learns the address early; a command that arrives meanwhile waits here until the App is built
    // (run earlier, a tcp_set would be overwritten by the stored target or left beside a default
    // serial port), and is dropped when building it failed.
    struct CommandGate {
        std::mutex mu;
        std::condition_variable cv;
        enum class State { Building, Open, Closed } state = State::Building;
        bool waitOpen();  // false when the App was never built
        void settle(bool open);
    };
    std::shared_ptr<CommandGate> commandGate_ = std::make_shared<CommandGate>();
    struct LinkTarget {
        std::string device, tcpAddr;
        int baud = 0;
        bool rtscts = false;
    };
    void runDialer(LinkTarget target, base::ContextPtr dialCtx, std::chrono::milliseconds timeout);
    void startLinkTasks(const LinkTarget& target, base::ContextPtr linkCtx,
                        std::shared_ptr<serialx::Stream> stream, NtripLoopSlot ntripSlot);
    void runTeardown(std::shared_ptr<serialx::Stream> taken);
    void showConnected(const LinkTarget& target);
    void showDisconnected();
    void enableTargetControls(bool enabled);
    std::mutex linkTasksMu_;  // held only to add, reap or take the tasks; taken after nothing else
    std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, base::Task>> linkTasks_;
    bool linkTasksClosed_ = false;  // guarded by linkTasksMu_
    base::Task statsTask_;

    // The one way tests reach the private records and the main lock (tui_test_seam.h).
    friend struct AppTestSeam;

    // --- command: the dispatcher's rows, and the timers of the slot and the batches. Declared last so
    //     that the timers stop before anything they use is destroyed. ---
    friend struct CommandDispatch;
    // The steps of the long routines: the NTRIP client session, the dialer, the ZOD replies.
    friend class NtripSession;
    friend struct LinkDial;
    friend struct ZodReplies;
    bool relayActiveLocked(std::chrono::steady_clock::time_point now) const;  // relay_.mu held
    void batchTimedOut(const std::string& action, std::uint64_t seq);
    DelayedRunner cmdTimers_{"command timers"};
};

// Builds the core: theme, widget application, bridge, app.json, widget tree, in that order. Never
// fails; a part that cannot start (the bridge) leaves its field empty.
std::unique_ptr<App> NewApp(const AppOptions& options = {});

// A rows layout [filler] [widget, 1 row, takes focus] [filler].
std::shared_ptr<termui::Flex> centerVertically(std::shared_ptr<termui::Box> widget);

// --- controls: command files ---
// The names of the ".cmd" files (any letter case) in `dirs`, in directory order and by name within
// one, each name once; directories that cannot be read are passed over.
std::vector<std::string> gatherCmdFiles(const std::vector<std::string>& dirs);
// The first existing non-directory of conf/<name>, <name> and docs/<name> (cleaned, each once).
base::Result<std::string> resolvePredefinedCmd(const std::string& name);

// --- link: plain helpers of the link and the send queue ---
// "host:port" as host and port ("[::1]:2101" loses the brackets); a text it cannot split gives the
// part before the last colon, or the whole text, and port 0; a port that is no decimal number is 0.
std::pair<std::string, int> splitHostPort(std::string_view target);
// "512 B", "1.5 KB", "1024.0 KB" (the unit is chosen before rounding), "3.2 GB".
std::string formatBytes(std::int64_t n);
// Writes all of `data` to `sink`: the bytes written and the error that stopped it, if any ("short
// write" when the sink accepts nothing without an error).
std::pair<std::size_t, base::Status> writeAll(serialx::Stream& sink, std::span<const std::uint8_t> data);

}  // namespace korvane::tui
