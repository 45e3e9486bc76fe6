// The receiver link: connect and disconnect on the daemon event loop, the dialer task that opens the
// link and starts the tasks serving it, the teardown task that closes it, the start-up queries and
// the position refresher. Nothing here blocks the loop: opening and closing happen on tasks, which
// post their display refreshes to the loop and wait for them.
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/parse.h"
#include "internal/base/textlog.h"
#include "internal/logger/logger.h"
#include "internal/serialx/serialx.h"
#include "internal/serialx/tcpx.h"
#include "internal/termui/color.h"
#include "internal/tui/tui.h"
#include "internal/zod/zod_commands.h"

namespace korvane::tui {
namespace {

using namespace std::chrono_literals;
namespace colors = termui::colors;

constexpr std::chrono::milliseconds kSerialReadTimeout = 100ms;
constexpr std::chrono::nanoseconds kDefaultConvergenceWindow = 10min;
constexpr std::chrono::nanoseconds kDefaultRmsWindow = 4min;

nlohmann::json targetPayload(std::string_view state, const std::string& device, const std::string& tcpAddr,
                             int baud, bool rtscts) {
    return nlohmann::json{
        {"state", state}, {"device", device}, {"tcp_addr", tcpAddr}, {"baud", baud}, {"rtscts", rtscts}};
}

std::chrono::nanoseconds windowOr(const std::string& text, std::chrono::nanoseconds fallback) {
    if (text.empty()) return fallback;
    auto d = base::parseDuration(text);
    return d ? *d : fallback;
}

std::string portLabel(const std::string& device) {
    return device.starts_with("/dev/") ? device.substr(5) : device;
}

// Go's net.SplitHostPort: "host:port", "[host]:port"; false when the text is not of that form.
bool splitHostPortStrict(std::string_view s, std::string& host, std::string& port) {
    std::size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return false;  // missing port
    std::string_view h;
    if (!s.empty() && s[0] == '[') {
        std::size_t end = s.find(']');
        if (end == std::string_view::npos) return false;
        if (end + 1 == s.size() || s[end + 1] != ':' || end + 1 != colon) return false;
        h = s.substr(1, end - 1);
        if (h.find_first_of("[]") != std::string_view::npos) return false;
    } else {
        h = s.substr(0, colon);
        if (h.find(':') != std::string_view::npos) return false;  // too many colons
        if (h.find_first_of("[]") != std::string_view::npos) return false;
    }
    std::string_view p = s.substr(colon + 1);
    if (p.find_first_of("[]") != std::string_view::npos) return false;
    host = std::string(h);
    port = std::string(p);
    return true;
}

}  // namespace

std::pair<std::string, int> splitHostPort(std::string_view target) {
    std::string host, portText;
    if (!splitHostPortStrict(target, host, portText)) {
        std::size_t colon = target.rfind(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == target.size()) {
            return {std::string(target), 0};
        }
        host = std::string(target.substr(0, colon));
        portText = std::string(target.substr(colon + 1));
    }
    auto port = base::atoi(portText);
    return {host, port ? *port : 0};
}

void App::toggleConnect() {
    bool connected;
    {
        std::lock_guard lock(mu);
        connected = link_.isConnected;
    }
    if (connected) {
        disconnect();
    } else {
        connect();
    }
}

void App::connect() {
    LinkTarget target;
    std::int64_t dialMs = 0;
    base::ContextPtr dialCtx;
    {
        std::lock_guard lock(mu);
        if (link_.isConnected || link_.isConnecting || firmware_.inProgress) return;
        link_.isConnecting = true;
        link_.tcpReconnectPending = false;
        dialMs = appCfg.TCPClient.DialTimeoutMs;
        target = LinkTarget{link_.device, link_.tcpAddr, link_.baud, link_.rtscts};
        auto [c, cancelDial] = base::withCancel(base::background());
        dialCtx = c;
        link_.dialCancel = cancelDial;
    }
    if (view_.statusBar) {
        view_.statusBar->setText(
            target.tcpAddr.empty()
                ? fmt::format("[yellow]Connecting to {} @ {}...[-]", target.device, target.baud)
                : fmt::format("[yellow]Connecting to {}...[-]", target.tcpAddr));
    }
    publishBridgeEvent("connection.state", targetPayload("connecting", target.device, target.tcpAddr,
                                                         target.baud, target.rtscts));
    const auto timeout = std::chrono::milliseconds(normalizeTCPDialTimeoutMs(dialMs));
    startLinkTask("dialer", [this, target, dialCtx, timeout] { runDialer(target, dialCtx, timeout); });
}

// One attempt of the dialer, on its task: opens the stream, then brings the link up on it or ends the
// attempt without a link. Whatever way it ends, "connecting" ends with it (the destructor).
struct LinkDial {
  public:
    LinkDial(App& app, App::LinkTarget t, base::ContextPtr dialCtx, std::chrono::milliseconds timeout)
        : app_(app),
          t_(std::move(t)),
          dialCtx_(std::move(dialCtx)),
          timeout_(timeout),
          tcp_(!t_.tcpAddr.empty()) {}
    LinkDial(const LinkDial&) = delete;
    LinkDial& operator=(const LinkDial&) = delete;
    ~LinkDial() {
        std::lock_guard lock(app_.mu);
        if (done_) return;
        app_.link_.isConnecting = false;
        app_.link_.dialCancel = nullptr;
    }

    void run() {
        if (tcp_) {
            logger::Logf("Device connect: opening TCP target={} timeout_ms={}", t_.tcpAddr, timeout_.count());
        } else {
            logger::Logf("Device connect: opening serial device={} baud={} rtscts={}", base::quote(t_.device),
                         t_.baud, t_.rtscts);
        }
        auto [stream, openErr] = openStream();
        if (!stream) {
            failed(*openErr);
            return;
        }
        if (tcp_) {
            logger::Logf("Device connect opened: transport=tcp target={}", t_.tcpAddr);
        } else {
            logger::Logf("Device connect opened: transport=serial device={} baud={} rtscts={}",
                         base::quote(t_.device), t_.baud, t_.rtscts);
        }
        Attached a = attach(stream);
        if (a.cancelled) {
            (void)stream->close();
            reportCancelled();
            return;
        }
        announce(stream, std::move(a));
    }

  private:
    // What the step that brings the link up under mu leaves for the steps after it.
    struct Attached {
        bool cancelled = false;
        int stale = 0;  // send-queue items dropped, meant for an earlier link
        base::Status rawStarted;
        base::ContextPtr linkCtx;
        App::NtripLoopSlot ntripSlot;
    };

    std::pair<std::shared_ptr<serialx::Stream>, std::optional<base::Error>> openStream() {
        if (tcp_) {
            auto conn = serialx::DialTCP(t_.tcpAddr, timeout_, dialCtx_);
            if (!conn) return {nullptr, conn.error()};
            return {std::move(*conn), std::nullopt};
        }
        auto p = serialx::Open(t_.device, t_.baud, false, false, t_.rtscts, kSerialReadTimeout);
        if (!p) return {nullptr, p.error()};
        return {std::move(*p), std::nullopt};
    }

    // The stream did not open: a cancelled attempt ends as a disconnect does, any other with the error.
    void failed(const base::Error& openErr) {
        bool cancelled;
        {
            std::lock_guard lock(app_.mu);
            cancelled = dialCtx_->cancelled();
            app_.link_.dialCancel = nullptr;  // a disconnect from here on has nothing to cancel
        }
        if (cancelled) {
            reportCancelled();
            return;
        }
        if (tcp_) {
            logger::Logf("Device connect failed: transport=tcp target={} error={}", t_.tcpAddr, openErr);
        } else {
            logger::Logf("Device connect failed: transport=serial device={} baud={} rtscts={} error={}",
                         base::quote(t_.device), t_.baud, t_.rtscts, openErr);
        }
        auto payload = targetPayload("disconnected", t_.device, t_.tcpAddr, t_.baud, t_.rtscts);
        payload["error"] = openErr.message();
        endWithoutLink(fmt::format("[red]Error: {}[-]", openErr), std::move(payload));
    }

    // Makes the stream the link in one step under mu, unless a disconnect cancelled the attempt.
    Attached attach(const std::shared_ptr<serialx::Stream>& stream) {
        // The accuracy windows and the caster upload are taken from the file as it is now, so that an
        // edit by hand counts from the next connection; everything else stays as loaded.
        auto fresh = ::korvane::tui::loadAppConfig([](std::string_view line) { base::plog(line); });
        const auto convergence = windowOr(fresh.config.Accuracy.CovWindow, kDefaultConvergenceWindow);
        const auto rmsWindow = windowOr(fresh.config.Accuracy.RmsWindow, kDefaultRmsWindow);

        const auto now = std::chrono::system_clock::now();
        Attached a;
        std::lock_guard lock(app_.mu);
        if (dialCtx_->cancelled()) {
            a.cancelled = true;
        } else {
            // Whatever is still queued was meant for an earlier link (or none): never send it to this one.
            a.stale = app_.drainSendQueue();
            app_.link_.rmsConvergenceTime = convergence;
            app_.link_.rmsCalculationWindow = rmsWindow;
            app_.appCfg.NtripServer = fresh.config.NtripServer;
            app_.link_.port = stream;
            app_.link_.lastStream = stream;
            app_.link_.isConnected = true;
            app_.forgetPositionLocked();
            // Rates reported over an earlier link may be another receiver's: unknown until polled.
            app_.deviceMsgRates.clear();
            app_.link_.sessionStartTime = now;
            auto [c, cancelLink] = base::withCancel(base::background());
            app_.link_.ctx = c;
            app_.link_.cancel = cancelLink;
            a.linkCtx = c;
            a.ntripSlot = app_.reserveNtripLoopLocked();
            if (tcp_) {
                auto [host, portNum] = splitHostPort(t_.tcpAddr);
                app_.appCfg.TCPClient.LastHost = host;
                app_.appCfg.TCPClient.LastPort = portNum;
            }
            a.rawStarted = app_.rawLog.startConnection(now);
            if (!a.rawStarted) app_.appCfg.Log.ToFile = false;
        }
        app_.link_.dialCancel = nullptr;
        return a;
    }

    // The link is up: the raw log's state, the displays and connection.state, then the link's tasks.
    void announce(const std::shared_ptr<serialx::Stream>& stream, Attached a) {
        if (a.stale > 0)
            base::plogf("connect: dropped {} TX frame(s) queued while no link was open", a.stale);
        if (!a.rawStarted) {
            logger::Logf("receiver raw logging failed: {}", a.rawStarted.error());
            app_.publishRawLogStatus(a.rawStarted.error());
        } else {
            app_.publishRawLogStatus(std::nullopt);
        }
        std::vector<AppConfigKey> keys;
        if (tcp_) {
            auto [host, portNum] = splitHostPort(t_.tcpAddr);
            keys.push_back(appConfigKey("tcp_client", "last_host", host));
            keys.push_back(appConfigKey("tcp_client", "last_port", static_cast<std::int64_t>(portNum)));
        }
        if (!a.rawStarted) keys.push_back(appConfigKey("log", "to-file", false));
        if (!keys.empty()) app_.saveAppConfig(std::move(keys));

        app_.updatePositionDisplay();
        App* app = &app_;
        app_.queueUpdateDraw([app, t = t_] { app->showConnected(t); });
        app_.publishBridgeEvent("connection.state",
                                targetPayload("connected", t_.device, t_.tcpAddr, t_.baud, t_.rtscts));
        logger::Logf("Device connect completed: receiver session started");
        app_.startLinkTasks(t_, a.linkCtx, stream, std::move(a.ntripSlot));
    }

    // An attempt that ends without a link: the status, the end of "connecting" and the final event
    // happen in one step on the loop, so that a connect asked for by whoever saw that event is taken
    // and its "connecting" cannot come before this "disconnected".
    void endWithoutLink(std::string status, nlohmann::json event) {
        auto finish = [&] {
            if (app_.view_.statusBar) app_.view_.statusBar->setText(status);
            {
                std::lock_guard lock(app_.mu);
                app_.link_.isConnecting = false;
                app_.link_.dialCancel = nullptr;
                done_ = true;
            }
            app_.publishBridgeEvent("connection.state", event);
        };
        if (!app_.queueUpdateDraw(finish)) finish();  // the loop has ended: nobody else can connect now
    }

    // A disconnect while the link was being opened: the attempt ends as a disconnect does.
    void reportCancelled() {
        logger::Logf("Device connect cancelled: {}", tcp_ ? t_.tcpAddr : t_.device);
        app_.publishBridgeEvent("connection.state", nlohmann::json{{"state", "disconnecting"}});
        endWithoutLink(" [red]Disconnected[-]", nlohmann::json{{"state", "disconnected"}});
    }

    App& app_;
    const App::LinkTarget t_;
    const base::ContextPtr dialCtx_;
    const std::chrono::milliseconds timeout_;
    const bool tcp_;
    bool done_ = false;  // guarded by mu; once set, the flags may already belong to a newer attempt
};

void App::runDialer(LinkTarget t, base::ContextPtr dialCtx, std::chrono::milliseconds timeout) {
    LinkDial(*this, std::move(t), std::move(dialCtx), timeout).run();
}

void App::startLinkTasks(const LinkTarget&, base::ContextPtr linkCtx, std::shared_ptr<serialx::Stream> stream,
                         NtripLoopSlot ntripSlot) {
    startLinkTask("startup queries", [this, linkCtx] {
        struct Query {
            std::chrono::milliseconds after;
            const char* id;
            zod::Bytes frame;
        };
        const std::array<Query, 3> queries{{
            // F1 D9 0A 04 00 00 0E 34: version query, class 0x0A id 0x04, no payload.
            {200ms, "MonVer", zod::GenerateZODPacket(0x0A04)},
            // F1 D9 06 44 00 00 4A E4: output-rate query.
            {100ms, "RateQuery", zod::PollOutputRate()},
            // F1 D9 06 00 01 00 00 07 21: port query for port 0.
            {100ms, "BaudQuery", zod::PollCurrentPortBaud(0)},
        }};
        for (const auto& q : queries) {
            if (!base::waitFor(linkCtx, q.after)) return;
            if (!sendCh.send(WriteRequest{q.frame, 0ms, q.id, true}, linkCtx)) return;
        }
    });
    startLinkTask("position refresher", [this, linkCtx] {
        while (base::waitFor(linkCtx, options_.positionRefreshInterval)) updatePositionDisplay();
    });
    startLinkTask("NTRIP loop", [this, ntripSlot] { startNtripLoop(ntripSlot); });
    startNtripSvr();
    startLinkTask("readLoop", [this, linkCtx, stream] { readLoop(linkCtx, stream); });
    startLinkTask("writeLoop", [this, linkCtx, stream] { writeLoop(linkCtx, stream); });
}

void App::disconnect() {
    std::shared_ptr<serialx::Stream> taken;
    base::CancelFunc ntrip;
    base::Status rawClosed;
    bool dialCancelled = false;
    {
        std::lock_guard lock(mu);
        if (firmware_.inProgress) return;
        if (!link_.isConnected) {
            if (!link_.isConnecting || !link_.dialCancel) return;
            // Still opening: end the attempt. The dialer publishes "disconnecting" and "disconnected"
            // once it has stopped, so that the two cannot overtake each other.
            link_.dialCancel();
            link_.dialCancel = nullptr;
            dialCancelled = true;
        } else {
            link_.isConnected = false;
            link_.tcpReconnectPending = false;
            taken = std::move(link_.port);
            link_.port.reset();
            if (link_.cancel) link_.cancel();
            ntrip = ntrip_.cancel;
            rawClosed = rawLog.stopConnection();
        }
    }
    if (dialCancelled) return;
    if (!rawClosed) logger::Logf("receiver raw log close failed: {}", rawClosed.error());
    publishRawLogStatus(std::nullopt);
    if (ntrip) ntrip();
    stopNtripSvr();
    if (int dropped = drainSendQueue(); dropped > 0) {
        base::plogf("disconnect: dropped {} pending TX frame(s)", dropped);
    }
    publishBridgeEvent("connection.state", nlohmann::json{{"state", "disconnecting"}});
    startLinkTask("disconnect", [this, taken] { runTeardown(taken); });
}

void App::runTeardown(std::shared_ptr<serialx::Stream> taken) {
    try {
        queueUpdateDraw([this] { showDisconnected(); });
        if (taken) {
            startLinkTask("port.Close()", [this, taken] {
                std::string dev;
                {
                    std::lock_guard lock(mu);
                    dev = link_.device;
                }
                logger::Logf("Attempting to close port {} (background)...", dev);
                try {
                    if (taken->close()) logger::Logf("Port closed successfully.");
                } catch (const std::exception& e) {
                    logger::Logf("PANIC in port.Close(): {}", e.what());
                }
            });
        }
        logger::Logf("Stopping TCP Server...");
        stopTcpServer();
        logger::Logf("Stopping PPP...");
        stopPpp();
        queueUpdateDraw([this] {
            enableTargetControls(true);
            if (view_.connectBtn) widgetApp().setFocus(view_.connectBtn);
        });
        publishBridgeEvent("connection.state", nlohmann::json{{"state", "disconnected"}});
        base::plog("Disconnected.");
    } catch (const std::exception& e) {
        logger::Logf("PANIC in disconnect(): {}\nStack: {}", e.what(), base::currentStack());
    }
}

void App::serialLinkLost(const base::ContextPtr& linkCtx, const base::Error& cause) {
    std::string dev;
    {
        std::lock_guard lock(mu);
        if (!linkCtx || linkCtx != link_.ctx || !link_.isConnected || !link_.tcpAddr.empty() ||
            linkCtx->cancelled())
            return;
        dev = link_.device;
    }
    publishBridgeEvent("connection.state",
                       nlohmann::json{{"state", "disconnected"},
                                      {"reason", fmt::format("serial read lost: {}", cause)},
                                      {"device", dev}});
    queueUpdate([this, linkCtx] {
        {
            // The operator may have disconnected (and connected again) meanwhile.
            std::lock_guard lock(mu);
            if (linkCtx != link_.ctx || !link_.isConnected) return;
        }
        disconnect();
    });
}

void App::showConnected(const LinkTarget& t) {
    if (view_.statusBar) {
        view_.statusBar->setText(t.tcpAddr.empty() ? fmt::format(" {} @ {}[-]", portLabel(t.device), t.baud)
                                                   : fmt::format(" TCP: {}[-]", t.tcpAddr));
    }
    if (view_.connectBtn) {
        view_.connectBtn->setLabel("Disconnect");
        view_.connectBtn->setBackgroundColor(termui::colors::DarkRed);
        view_.connectBtn->setSelectedFunc([this] { disconnect(); });
    }
    setControlsState(true);
    if (view_.topBar) view_.topBar->setTitle(" Connection: [green]connected[-] ");
    if (view_.deviceContainer) view_.deviceContainer->setTitle(" Corrections ");
    enableTargetControls(false);
    if (view_.dataView) widgetApp().setFocus(view_.dataView);
}

void App::showDisconnected() {
    if (view_.statusBar) view_.statusBar->setText(" [red]Disconnected[-]");
    if (view_.connectBtn) {
        view_.connectBtn->setLabel("Connect");
        view_.connectBtn->setBackgroundColor(termui::colors::DarkCyan);
        view_.connectBtn->setSelectedFunc([this] { connect(); });
    }
    setControlsState(false);
    if (view_.topBar) view_.topBar->setTitle(" Connection: [red]disconnected[-] ");
    if (view_.deviceContainer) view_.deviceContainer->setTitle(" Corrections ");
    if (view_.statusRight) view_.statusRight->setText("");
}

// The target can change only while no link is up; the colours say which controls take input.
void App::enableTargetControls(bool enabled) {
    namespace colors = termui::colors;
    for (const auto& d : {view_.portDropDown, view_.baudDropDown}) {
        if (!d) continue;
        d->setDisabled(!enabled);
        d->setFieldBackgroundColor(enabled ? colors::DarkSlateGrey : colors::DarkGrey);
    }
    const std::pair<std::shared_ptr<termui::Button>, termui::Color> buttons[] = {
        {view_.quitBtn, colors::DarkRed},
        {view_.baseBtn, colors::DarkCyan},
        {view_.logBtn, colors::DarkGrey}};
    for (const auto& [b, colour] : buttons) {
        if (!b) continue;
        b->setDisabled(!enabled);
        b->setBackgroundColor(enabled ? colour : colors::Grey);
    }
}

void App::startLinkTask(std::string name, std::function<void()> body) {
    std::vector<base::Task> finished;
    std::lock_guard lock(linkTasksMu_);
    if (linkTasksClosed_) return;  // the core is going away; nothing new starts
    for (auto it = linkTasks_.begin(); it != linkTasks_.end();) {
        if (it->first->load()) {
            finished.push_back(std::move(it->second));
            it = linkTasks_.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    linkTasks_.emplace_back(done, base::Task(std::move(name), [body = std::move(body), done] {
                                struct MarkDone {
                                    std::atomic<bool>& flag;
                                    ~MarkDone() { flag.store(true); }
                                } mark{*done};
                                body();
                            }));
    // `finished` tasks have returned from their bodies: joining them here is short.
}

void App::joinLinkTasks() {
    std::shared_ptr<serialx::Stream> stream;
    {
        std::lock_guard lock(mu);
        if (link_.cancel) link_.cancel();
        if (link_.dialCancel) link_.dialCancel();
        stream = link_.lastStream.lock();
    }
    // A TCP read may wait for its inactivity deadline: closing the stream ends it now.
    if (stream) (void)stream->close();
    statsTask_ = base::Task();
    std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, base::Task>> tasks;
    {
        std::lock_guard lock(linkTasksMu_);
        linkTasksClosed_ = true;
        tasks.swap(linkTasks_);
    }
    tasks.clear();  // joins each
}

}  // namespace korvane::tui
