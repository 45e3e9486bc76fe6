// Drives the core's interactive run as an operator would: the App runs its tree on a screen that
// takes injected key presses and clicks, in a fresh working directory; the driver reads the screen
// back as text and collects what the core publishes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/textlog.h"
#include "internal/logger/logger.h"
#include "internal/termui/screen.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_test_seam.h"

namespace korvane::tui::runtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using termui::Key;

inline std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits for `pred` by looking again whenever a little time has passed, until `timeout`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// app.json naming the receiver's port.
inline std::string deviceJson(const std::string& port, int baud) {
    return nlohmann::json{{"device", {{"port", port}, {"baudrate", baud}}}}.dump();
}

// Timings for runs against the simulated receiver: no NTRIP client, short batches.
inline AppOptions quick() {
    AppOptions o;
    o.ntripStartWait = 60s;
    o.batchMinWait = 300ms;
    return o;
}

class RunDriver {
  public:
    struct Event {
        std::string type;
        nlohmann::json payload;
    };

    // `prepare` runs in the working directory before the App is made (files, app.json).
    explicit RunDriver(AppOptions options = {}, const std::function<void()>& prepare = {}, int width = 120,
                       int height = 40) {
        std::string tmpl = (fs::temp_directory_path() / "korvane-run-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        oldDir_ = fs::current_path();
        fs::current_path(dir);
        if (prepare) prepare();
        EXPECT_TRUE(logger::Init("."));
        app = NewApp(options);
        app->setEventSink([this](std::string_view type, const nlohmann::json& payload) {
            if (type == "io.bytes") return;
            {
                std::lock_guard lock(mu_);
                events_.push_back({std::string(type), payload});
            }
            cv_.notify_all();
        });
        auto s = std::make_unique<termui::Screen>(width, height);
        screen = s.get();
        run_ =
            std::jthread([this, s = std::move(s)]() mutable { result_.set_value(app->Run(std::move(s))); });
        done_ = result_.get_future().share();
        EXPECT_TRUE(app->queueUpdate([] {}));  // the loop runs
    }
    ~RunDriver() {
        if (running()) screen->injectKey({Key::Escape, 0});
        if (done_.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the interactive run did not end";
            std::abort();
        }
        run_.join();
        app.reset();
        logger::Close();
        base::resetToStdout();
        fs::current_path(oldDir_);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    bool running() { return done_.wait_for(0s) != std::future_status::ready; }
    // Waits for the run to end and gives its result.
    base::Status finished() {
        EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
        return done_.get();
    }

    void press(Key k) { ASSERT_TRUE(screen->injectKey({k, 0})); }
    void type(char32_t rune) { ASSERT_TRUE(screen->injectKey({Key::Rune, rune})); }
    // Clicks the middle of a widget as it was last drawn.
    void click(const std::shared_ptr<termui::Box>& w) {
        termui::Rect r;
        ASSERT_TRUE(app->queueUpdate([&] { r = w->rect(); }));
        ASSERT_GT(r.width, 0) << "not on screen";
        ASSERT_TRUE(screen->injectClick(r.x + r.width / 2, r.y + r.height / 2));
    }
    // Runs `fn` on the event loop, as a control's action would.
    void onLoop(const std::function<void()>& fn) { ASSERT_TRUE(app->queueUpdateDraw(fn)); }
    template <typename T>
    T read(const std::function<T()>& fn) {
        T v{};
        EXPECT_TRUE(app->queueUpdate([&] { v = fn(); }));
        return v;
    }

    // The screen as the operator sees it.
    std::string text() {
        return read<std::string>([this] { return screen->text(); });
    }
    bool waitText(std::string_view part, std::chrono::milliseconds timeout = 5s) {
        return eventually([&] { return text().find(part) != std::string::npos; }, timeout);
    }
    std::string status() {
        return read<std::string>([this] { return AppTestSeam::view(*app).statusBar->text(); });
    }
    bool waitStatus(std::string_view want, std::chrono::milliseconds timeout = 5s) {
        return eventually([&] { return status() == want; }, timeout);
    }

    std::vector<Event> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    // The process log so far, as the log view received it.
    std::vector<std::string> logLines() {
        std::vector<std::string> out;
        for (auto& e : events()) {
            if (e.type == "log.append") out.push_back(e.payload.value("text", ""));
        }
        return out;
    }
    // Index of the first log line holding `part`, or -1.
    int logIndex(std::string_view part) {
        auto lines = logLines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(part) != std::string::npos) return static_cast<int>(i);
        }
        return -1;
    }
    bool waitLog(std::string_view part, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_) {
                if (e.type == "log.append" && e.payload.value("text", "").find(part) != std::string::npos)
                    return true;
            }
            return false;
        });
    }
    bool waitEvent(std::string_view type, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_) {
                if (e.type == type) return true;
            }
            return false;
        });
    }

    fs::path dir;
    std::unique_ptr<App> app;
    termui::Screen* screen = nullptr;

  private:
    fs::path oldDir_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::promise<base::Status> result_;
    std::shared_future<base::Status> done_;
    std::jthread run_;
};

}  // namespace korvane::tui::runtest
