// The external PPP panel: "Start"/"Stop" runs the PPP program named in app.json, "Plot" a plot program
// beside it; while the PPP program runs the core reads its solution lines from a loopback port, logs
// them to a file and makes each the current position.
//
// Both programs are started from their argument vector, never through a shell, with the core's
// working directory and environment and their standard streams on the null device. Nothing on the
// event loop takes pppMu: the buttons hand their work to the PPP worker, and every widget change from
// the worker or a task is posted to the loop and waited for without pppMu held.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/textlog.h"
#include "internal/base/timefmt.h"
#include "internal/logger/logger.h"
#include "internal/termui/theme.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_ppp.h"
#include "internal/tui/tui_widgets.h"

namespace korvane::tui {
namespace {

using termui::Align;
using termui::Flex;
namespace colors = termui::colors;

constexpr int kFeedAttempts = 5;
constexpr std::size_t kFeedReadSize = 4096;

// "args" split at runs of white space: no quoting, so an argument never holds a blank.
std::vector<std::string> splitArgs(std::string_view text) {
    const auto words = base::fields(text);
    return {words.begin(), words.end()};
}

base::Result<std::shared_ptr<platform::Child>> spawnProgram(const ExternalProgramSection& section) {
    return platform::Child::spawn({.path = section.Cmd,
                                   .args = splitArgs(section.Args),
                                   .env = platform::processEnvironment(),
                                   .nullStdin = true,
                                   .nullOutput = true,
                                   .searchPath = true,
                                   .workDir = {}});
}

// The solution log: created or emptied, readable by everyone, in a directory made when missing.
class SolutionLog {
  public:
    SolutionLog(const std::string& dir, std::chrono::system_clock::time_point at) {
        path_ =
            (std::filesystem::path(dir.empty() ? "logs" : dir) / ("ppp_sol_" + base::yyMMddHHmm(at) + ".txt"))
                .string();
        if (auto made = logger::makeDirs(std::filesystem::path(path_).parent_path()); !made) {
            base::plogf("PPP: Error creating log file {}: {}", path_, made.error());
            return;
        }
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd_ < 0) {
            base::plogf("PPP: Error creating log file {}: {}", path_, base::sysError("open " + path_, errno));
            return;
        }
        base::plogf("PPP: Logging solution to {}", path_);
    }
    ~SolutionLog() {
        if (fd_ >= 0) ::close(fd_);
    }
    SolutionLog(const SolutionLog&) = delete;
    SolutionLog& operator=(const SolutionLog&) = delete;

    void write(std::string_view line) {
        while (fd_ >= 0 && !line.empty()) {
            ssize_t n = ::write(fd_, line.data(), line.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A full disk must not stop the positions; the file keeps what it had.
                base::plogf("PPP: Error writing log file {}: {}", path_, base::sysError(errno));
                ::close(fd_);
                fd_ = -1;
                return;
            }
            line.remove_prefix(static_cast<std::size_t>(n));
        }
    }

  private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace

std::shared_ptr<Flex> App::setupPppPanel() {
    view_.pppToggleBtn = whiteLabelButton("Start", colors::DarkGreen);
    view_.pppToggleBtn->setDisabled(true);
    view_.pppToggleBtn->setSelectedFunc([this] { togglePpp(); });
    view_.pppPlotBtn = whiteLabelButton("Plot", colors::DarkSlateGrey);
    view_.pppPlotBtn->setDisabled(true);
    view_.pppPlotBtn->setSelectedFunc([this] { startPlot(); });
    auto row = std::make_shared<Flex>(Flex::Direction::Columns);
    row->addItem(nullptr, 1, 0, false);
    row->addItem(view_.pppToggleBtn, 0, 1, false);
    row->addItem(nullptr, 1, 0, false);
    row->addItem(view_.pppPlotBtn, 0, 1, false);
    row->addItem(nullptr, 1, 0, false);
    auto panel = std::make_shared<Flex>(Flex::Direction::Rows);
    panel->setBorder(true);
    panel->setTitle(" PPP ");
    panel->setTitleAlign(Align::Left);
    panel->addItem(nullptr, 1, 0, false);
    panel->addItem(row, 1, 0, false);
    panel->addItem(nullptr, 1, 0, false);
    return panel;
}

void App::togglePpp() {
    // Decided on the worker, not here: the button runs on the event loop, which must never wait for
    // pppMu while a holder of it waits for the loop (every log line does).
    pppWorker_->post([this] {
        bool running;
        {
            std::lock_guard lock(pppMu);
            running = pppCmd != nullptr;
        }
        if (running) {
            stopPppNow();
        } else {
            startPppNow();
        }
    });
}

void App::startPpp() {
    pppWorker_->post([this] { startPppNow(); });
}

void App::stopPpp() {
    pppWorker_->post([this] { stopPppNow(); });
}

void App::startPlot() {
    pppWorker_->post([this] { startPlotNow(); });
}

std::shared_ptr<platform::Child> App::launchExternal(ExternalProgramSection AppConfig::*which,
                                                     std::string_view who) {
    // The file is read again at every press, so that a changed command takes effect at once.
    loadAppConfig();
    ExternalProgramSection section;
    std::string path;
    {
        std::lock_guard mainLock(mu);
        section = appCfg.*which;
        path = appCfgPath;
    }
    if (section.Cmd.empty()) {
        base::plogf("{} Error: Cmd is empty in {}", who, path);
        return nullptr;
    }
    // The arguments may carry credentials: only the program is named.
    base::plogf("{}: Starting {}...", who, section.Cmd);
    auto spawned = spawnProgram(section);
    if (!spawned) {
        base::plogf("{}: Start error: {}", who, spawned.error());
        return nullptr;
    }
    return *spawned;
}

void App::startPppNow() {
    std::unique_lock lock(pppMu);
    if (pppCmd || pppClosed_) return;
    auto child = launchExternal(&AppConfig::PPP, "PPP");
    if (!child) return;
    pppCmd = child;
    pppChildren_.insert(child);
    base::plogf("PPP: Started (PID: {})", child->pid());
    lock.unlock();
    updatePppButtonState();
    startPppTcpClient();
    lock.lock();
    startOwnedTask("PPP wait", [this, child] { waitPpp(child); });
}

void App::waitPpp(std::shared_ptr<platform::Child> child) {
    child->done()->wait();
    bool wasRunning;
    {
        std::lock_guard lock(pppMu);
        pppChildren_.erase(child);
        // The feed is stopped in the same step as the handle is cleared: a program started right after
        // has a feed of its own, which this end must not touch.
        wasRunning = pppCmd == child;
        if (wasRunning) {
            pppCmd.reset();
            closePppFeedLocked();
        }
    }
    base::plogf("PPP: Exited (PID: {}): {}", child->pid(), platform::waitResultText(child->waitStatus()));
    if (wasRunning) showPppFeedStopped();
    updatePppButtonState();
}

void App::stopPppNow() {
    std::lock_guard lock(pppMu);
    if (!pppCmd) return;
    base::plogf("PPP: Stopping process (PID: {})...", pppCmd->pid());
    // The handle stays until the wait sees the end.
    if (auto killed = pppCmd->kill(); !killed) {
        base::plogf("PPP: Kill error: {}", killed.error());
    } else {
        base::plog("PPP: Process killed.");
    }
    if (pppPlotCmd) {
        base::plogf("PPP: Stopping Plot process (PID: {})...", pppPlotCmd->pid());
        if (auto killed = pppPlotCmd->kill(); !killed)
            base::plogf("PPP: Plot Kill error: {}", killed.error());
        pppPlotCmd.reset();
    }
}

void App::startPlotNow() {
    auto child = launchExternal(&AppConfig::Plot, "Plot");
    if (!child) return;
    {
        std::lock_guard lock(pppMu);
        pppPlotCmd = child;
        pppChildren_.insert(child);
    }
    base::plogf("Plot: Started (PID: {})", child->pid());
    startOwnedTask("Plot wait", [this, child] {
        child->done()->wait();
        std::lock_guard lock(pppMu);
        if (pppPlotCmd == child) pppPlotCmd.reset();
        pppChildren_.erase(child);
    });
}

void App::updatePppButtonState() {
    bool running;
    {
        std::lock_guard lock(pppMu);
        running = pppCmd != nullptr;
    }
    queueUpdateDraw([this, running] {
        if (!view_.pppToggleBtn || !view_.pppPlotBtn) return;
        view_.pppToggleBtn->setLabel(running ? "Stop" : "Start");
        view_.pppToggleBtn->setBackgroundColor(running ? colors::Maroon : colors::DarkGreen);
        view_.pppPlotBtn->setDisabled(!running);
        view_.pppPlotBtn->setBackgroundColor(running ? colors::Teal : colors::DarkSlateGrey);
    });
}

void App::startPppTcpClient() {
    auto feed = base::withCancel(base::background());
    base::CancelFunc previous;
    {
        std::lock_guard lock(pppMu);
        previous = std::exchange(pppTcpCancel, feed.cancel);
    }
    if (previous) previous();
    queueUpdateDraw([this] {
        if (view_.positionView) view_.positionView->setText("\n  Connecting to PPP...");
    });
    startOwnedTask("PPP TCP client", [this, ctx = feed.ctx] { runPppFeed(ctx); });
}

void App::closePppFeedLocked() {
    if (pppTcpCancel) std::exchange(pppTcpCancel, nullptr)();
    if (pppTcpConn) std::exchange(pppTcpConn, nullptr)->close();
}

void App::stopPppTcpClient() {
    {
        std::lock_guard lock(pppMu);
        closePppFeedLocked();
    }
    showPppFeedStopped();
}

void App::showPppFeedStopped() {
    queueUpdateDraw([this] {
        if (view_.positionView) view_.positionView->setText(" Waiting for NMEA data...");
    });
    base::plog("PPP TCP: Disconnected");
}

void App::runPppFeed(base::ContextPtr feedCtx) {
    if (!base::waitFor(feedCtx, options_.pppFeedStartWait)) return;
    // A numeric address: the feed never depends on name lookup.
    const std::string address = fmt::format("127.0.0.1:{}", options_.pppSolutionPort);
    std::shared_ptr<platform::Conn> conn;
    for (int attempt = 1; attempt <= kFeedAttempts; ++attempt) {
        if (feedCtx->cancelled()) return;
        auto dialled =
            platform::dialTCP(address, options_.pppDialTimeout, [&] { return feedCtx->cancelled(); });
        if (dialled) {
            conn = std::move(*dialled);
            break;
        }
        base::plogf("PPP TCP: Connection attempt {} failed: {}", attempt, dialled.error());
        if (!base::waitFor(feedCtx, options_.pppRetryWait)) return;
    }
    if (!conn) {
        base::plog("PPP TCP: Failed to connect after retries");
        return;
    }
    {
        std::lock_guard lock(pppMu);
        // A stop that came during the dial has nothing to close yet: this feed closes its own.
        if (feedCtx->cancelled()) {
            conn->close();
            return;
        }
        pppTcpConn = conn;
    }
    base::plogf("PPP TCP: Connected to {}", address);

    std::string dir;
    {
        std::lock_guard lock(mu);
        dir = appCfg.Log.Dir;
    }
    SolutionLog solutionLog(dir, std::chrono::system_clock::now());
    std::string pending;
    std::vector<char> buf(kFeedReadSize);
    while (!feedCtx->cancelled()) {
        conn->setReadDeadline(platform::Clock::now() + options_.pppReadDeadline);
        auto n = conn->read(buf.data(), buf.size());
        if (n && *n > 0) {
            pending.append(buf.data(), *n);
            std::size_t start = 0;
            for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
                const std::string_view line(pending.data() + start, nl + 1 - start);
                solutionLog.write(line);
                // Once stopped, the view says so: no later line may put a position back.
                if (feedCtx->cancelled()) return;
                parsePppPositionLine(base::trimSpace(line));
            }
            pending.erase(0, start);
            continue;
        }
        if (!n && base::is(n.error(), platform::kErrTimeout)) continue;
        if (feedCtx->cancelled()) return;
        base::plogf("PPP TCP: Read error: {}", n ? base::Error("EOF") : n.error());
        conn->close();
        std::lock_guard lock(pppMu);
        if (pppTcpConn == conn) pppTcpConn.reset();
        return;
    }
    conn->close();
}

void App::parsePppPositionLine(std::string_view line) {
    std::string problem;
    bool accepted = false;
    {
        std::lock_guard lock(mu);
        const PppRmsWindow window{link_.sessionStartTime, link_.rmsConvergenceTime,
                                  link_.rmsCalculationWindow};
        auto pos =
            ::korvane::tui::parsePppPositionLine(line, std::chrono::system_clock::now(), position_.pppHistory,
                                                 window, [&](const std::string& l) { problem = l; });
        if (pos) {
            position_.current = std::move(*pos);
            accepted = true;
        }
    }
    if (!problem.empty()) base::plog(problem);
    if (accepted) updatePositionDisplay();
}

void App::shutdownPpp() {
    std::lock_guard lock(pppMu);
    pppClosed_ = true;
    for (const auto& child : pppChildren_) (void)child->kill();
    closePppFeedLocked();
}

}  // namespace korvane::tui
