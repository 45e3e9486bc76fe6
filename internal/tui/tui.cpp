#include "internal/tui/tui.h"

#include <algorithm>
#include <csignal>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/base/textlog.h"
#include "internal/config/path.h"
#include "internal/logger/logger.h"
#include "internal/termui/theme.h"

namespace korvane::tui {
namespace {

void processLog(std::string_view line) { base::plog(line); }

}  // namespace

std::string buildDate() {
    // __DATE__ is "Mmm dd yyyy" and __TIME__ "hh:mm:ss", both fixed when this file is compiled.
    static constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const std::string_view date = __DATE__;
    const std::string_view time = __TIME__;
    int month = static_cast<int>(months.find(date.substr(0, 3)) / 3) + 1;
    std::string day(date.substr(4, 2));
    if (day[0] == ' ') day[0] = '0';
    return fmt::format("{}{:02}{} {}", date.substr(9, 2), month, day, time.substr(0, 5));
}

std::unique_ptr<App> NewApp(const AppOptions& options) {
    std::unique_ptr<App> app(new App(options));
    return app;
}

App::App(const AppOptions& options) : options_(options) {
    // The widgets take their colours from the theme when they are made, so it comes first.
    customizeTheme();
    view_.pages = std::make_shared<termui::Pages>();
    pppWorker_ = std::make_unique<base::Worker>("stopPpp");
    initUIBridgeEarly();
    // Commands received from here on run once the constructor has finished, or never when it throws.
    struct SettleCommands {
        CommandGate& gate;
        int unwinding = std::uncaught_exceptions();
        ~SettleCommands() { gate.settle(std::uncaught_exceptions() == unwinding); }
    } settleCommands{*commandGate_};
    (void)position_.plotProvider->Init();  // the legacy provider draws nothing and cannot fail
    loadAppConfig();
    {
        std::lock_guard lock(mu);
        logger::SetTraceLevel(static_cast<int>(std::clamp<std::int64_t>(appCfg.Log.TraceLevel, 0, 5)));
        if (appCfg.Device.BaudRate > 0) link_.baud = static_cast<int>(appCfg.Device.BaudRate);
        // No serial port stored beside a last TCP target: the target was TCP.
        if (!appCfg.Device.Port.empty()) {
            link_.device = appCfg.Device.Port;
        } else {
            link_.tcpAddr = lastTcpTarget(appCfg.TCPClient);
        }
        link_.rtscts = appCfg.Device.RTSCTS;
        (void)rawLog.setEnabled(appCfg.Log.ToFile, false, std::chrono::system_clock::now());  // no link yet
    }
    checkPppBinary();
    setupLayout();
    finalizeBridgeInit();
}

App::~App() {
    // Release every poster before the tasks and widgets that may be posting are taken down.
    app_.close();
    pppWorker_->stop();
    shutdownPpp();
    joinNtripFirmwareTasks();
    joinLinkTasks();
    readDelayed.stop();
}

void App::customizeTheme() {
    auto& t = termui::theme();
    t.primitiveBackground = termui::Color::rgb(0x2e3440);
    t.contrastBackground = termui::Color::rgb(0x3b4252);
    t.moreContrastBackground = termui::Color::rgb(0x434c5e);
    t.border = termui::Color::rgb(0x88c0d0);
    t.title = termui::Color::rgb(0x8fbcbb);
    t.graphics = termui::Color::rgb(0x88c0d0);
    t.primaryText = termui::Color::rgb(0xd8dee9);
    t.secondaryText = termui::Color::rgb(0x81a1c1);
    t.tertiaryText = termui::Color::rgb(0xa3be8c);
    t.inverseText = termui::Color::rgb(0x2e3440);
    t.contrastSecondaryText = termui::Color::rgb(0x81a1c1);
}

void App::checkPppBinary() {
    namespace fs = std::filesystem;
    const fs::path rel = fs::path("bin") / "rtkppp";
    std::vector<std::string> tried;
    if (auto cwd = config::workingDirectory(); !cwd.empty()) tried.push_back((fs::path(cwd) / rel).string());
    if (auto exe = config::executablePath(); !exe.empty()) {
        tried.push_back((fs::path(exe).parent_path() / rel).string());
    }
    for (const auto& path : tried) {
        std::error_code ec;
        if (fs::exists(path, ec)) {
            pppBinaryFound = true;
            logger::Logf("PPP binary found at {}", path);
            return;
        }
    }
    pppBinaryFound = false;
    logger::Logf("PPP binary NOT found. Checked: {}", base::formatList(tried));
}

void App::loadAppConfig() {
    auto loaded = ::korvane::tui::loadAppConfig(processLog);
    std::lock_guard lock(mu);
    appCfg = std::move(loaded.config);
    appCfgPath = std::move(loaded.path);
}

bool App::saveAppConfig(std::vector<AppConfigKey> keys) {
    std::lock_guard configLock(configMu);
    // Asked at each save, as every other reader and writer does, so that all use the same file.
    const std::string path = config::AppConfigPath();
    DeviceSection device;
    {
        std::lock_guard lock(mu);
        // A TCP target leaves no serial port: the next start takes the last TCP target again.
        device =
            DeviceSection{link_.tcpAddr.empty() ? link_.device : std::string(), link_.baud, link_.rtscts};
        const DeviceSection& stored = appCfg.Device;
        if (device.Port != stored.Port) keys.push_back(appConfigKey("device", "port", device.Port));
        if (device.BaudRate != stored.BaudRate)
            keys.push_back(appConfigKey("device", "baudrate", device.BaudRate));
        if (device.RTSCTS != stored.RTSCTS) keys.push_back(appConfigKey("device", "rtscts", device.RTSCTS));
        appCfgPath = path;
    }
    if (keys.empty()) return true;
    if (auto st = saveAppConfigKeys(path, keys, processLog); !st) {
        logger::Logf("Error saving app config to {}: {}", path, st.error());
        publishAppConfigOutcome(path, st);
        return false;
    }
    {
        std::lock_guard lock(mu);
        appCfg.Device = device;
    }
    publishAppConfigOutcome(path, {});
    return true;
}

void App::publishAppConfigOutcome(const std::string& path, const base::Status& st) {
    if (!st) {
        publishBridgeEvent("app_config.error",
                           nlohmann::json{{"path", path}, {"error", st.error().message()}});
        return;
    }
    publishBridgeEvent("app_config.saved", nlohmann::json{{"path", path}});
}

bool App::queueUpdate(std::function<void()> fn) {
    base::checkNotHeld(mu, "waiting for the event loop while holding the main lock");
    return app_.queueUpdate(std::move(fn));
}

bool App::queueUpdateDraw(std::function<void()> fn) {
    base::checkNotHeld(mu, "waiting for the event loop while holding the main lock");
    return app_.queueUpdateDraw(std::move(fn));
}

base::Status App::RunDaemon() {
    logger::Logf("App RunDaemon() started");
    base::setSink([this](std::string_view line) { Write(line); });
    base::setStamp(base::LogStamp::timeOfDay);
    // Published at once; the task then waits until the loop has appended it to the log view.
    banner_ = base::Task("daemon banner", [] {
        base::plogf("Korvane {} (builddate: {}) daemon mode", kVersion, buildDate());
    });
    auto result = runTree(std::make_unique<termui::Screen>(), false);
    banner_.join();
    return result;
}

base::Status App::Run(std::unique_ptr<termui::Screen> screen) {
    logger::Logf("App Run() started");
    base::setSink([this](std::string_view line) { Write(line); });
    base::setStamp(base::LogStamp::timeOfDay);
    if (!screen) screen = std::make_unique<termui::Screen>();
    return runTree(std::move(screen), true);
}

base::Status App::runTree(std::unique_ptr<termui::Screen> screen, bool interactive) {
    base::Status result;
    const char* name = interactive ? "Run()" : "RunDaemon()";
    auto panic = [&](std::string_view what) {
        logger::Logf("PANIC in {}: {}\nStack: {}", name, what, base::currentStack());
        app_.stop();
    };
    try {
        result = runEventLoop(std::move(screen), interactive);
    } catch (const std::exception& e) {
        panic(e.what());
    } catch (...) {
        panic("unknown exception");
    }
    // Whatever ended the loop, posts from now on are dropped and nobody waits for it.
    app_.close();
    cleanup();
    return result;
}

base::Status App::runDaemonEventLoop() { return runEventLoop(std::make_unique<termui::Screen>(), false); }

base::Status App::runEventLoop(std::unique_ptr<termui::Screen> screen, bool interactive) {
    if (auto st = screen->init(options_.screenCharset); !st) return st;
    app_.setScreen(std::move(screen));

    struct LoopEnded {
        App* app;
        ~LoopEnded() {
            {
                std::lock_guard lock(app->stopMu_);
                app->loopEnded_ = true;
                app->stopCv_.notify_all();
            }
            app->stopPump_.join();
        }
    } ended{this};
    startDaemonStopPump();
    app_.setRoot(view_.pages, true);
    if (interactive) {
        app_.enableMouse(true);
        app_.setInputCapture([this](const termui::KeyEvent& ev) {
            if (ev.key == termui::Key::F1) {
                toggleConnect();
                return true;
            }
            if (ntripFormTab(ev)) return true;
            // "q" typed into a text field is text, not a request to quit.
            const bool typing = dynamic_cast<termui::InputField*>(app_.focus().get()) != nullptr;
            if (ev.key == termui::Key::Escape ||
                (ev.key == termui::Key::Rune && ev.rune == U'q' && !typing)) {
                base::plog("User pressed Quit/Esc");
                app_.stop();
                return true;
            }
            return false;
        });
        // The first control of the main page takes the focus, once the layout has placed it.
        app_.draw();
        if (!app_.focus()) app_.focusNext();
    }
    return app_.run();
}

void App::startDaemonStopPump() {
    stopPump_ = base::Task("daemon stop pump", [this] {
        {
            std::unique_lock lock(stopMu_);
            stopCv_.wait(lock, [&] { return daemonStopped_ || loopEnded_; });
            if (loopEnded_) return;
        }
        app_.queueUpdate([this] { app_.stop(); });
    });
}

void App::StopDaemon() {
    // Notified under the lock: once the caller has released stopMu_ it touches nothing of the App, so
    // an owner that joins its stop callers (signal and parent watches) may destroy the App right after.
    std::lock_guard lock(stopMu_);
    if (daemonStopped_) return;
    daemonStopped_ = true;
    stopCv_.notify_all();
}

std::size_t App::Write(std::string_view line) {
    publishBridgeEvent("log.append", nlohmann::json{{"text", std::string(line)}});
    // On the loop itself this runs at once; elsewhere it waits until the loop has run it.
    queueUpdateDraw([this, text = std::string(line)] {
        view_.logView->write(text);
        view_.logView->scrollToEnd();
    });
    return line.size();
}

void App::cleanup() {
    base::resetToStdout();
    closeUIBridge();
    saveAppConfig();
    std::lock_guard lock(mu);
    // Ends the link's read loop, write loop, position refresher and NTRIP client.
    if (link_.cancel) link_.cancel();
    // Dropped without closing: the process ends right after.
    link_.port.reset();
    link_.isConnected = false;
    // The link work empties the TCP re-broadcast server here as well (under tcpMu).
}

}  // namespace korvane::tui
