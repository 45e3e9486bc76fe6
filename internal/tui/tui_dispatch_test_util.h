// A core built in-process for the command service's tests: a fresh working directory (app.json, run
// log), short waits, every published event collected, and commands handed to the dispatcher as the
// bridge's reader task would.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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
#include "internal/tui/tui.h"
#include "internal/tui/tui_test_seam.h"
#include "internal/uibridge/records.h"

namespace korvane::tui::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct Published {
    std::string type;
    json payload;
};

inline std::string readWholeFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CommandFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "korvane-cmd-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        oldDir_ = fs::current_path();
        fs::current_path(dir_);
        ASSERT_TRUE(logger::Init("."));
    }
    void TearDown() override {
        app_.reset();
        logger::Close();
        base::resetToStdout();
        fs::current_path(oldDir_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Short waits everywhere, so that holds and time-outs pass within a test.
    static AppOptions fastOptions() {
        AppOptions o;
        o.slotHold = 300ms;
        o.sendOfferTimeout = 150ms;
        o.batchMinWait = 400ms;
        o.batchWaitOverride = 400ms;
        o.prtkRelayIdle = 400ms;
        return o;
    }

    App& start(AppOptions options = fastOptions()) {
        app_ = NewApp(options);
        app_->setEventSink([this](std::string_view type, const json& payload) {
            // The traffic statistics tick on their own; no test here looks at them.
            if (type == "io.bytes") return;
            {
                std::lock_guard lock(mu_);
                events_.push_back({std::string(type), payload});
            }
            cv_.notify_all();
        });
        return *app_;
    }

    // Hands one command to the dispatcher and returns the events it published meanwhile.
    std::vector<Published> send(std::string action, json payload = json(), std::string id = "7") {
        uibridge::Command cmd;
        cmd.ID = std::move(id);
        cmd.Action = std::move(action);
        if (payload.is_object()) cmd.Payload = payload.get<json::object_t>();
        cmd.HasPayload = payload.is_object();
        const std::size_t from = count();
        app_->handleUIBridgeCommand(cmd);
        std::lock_guard lock(mu_);
        return {events_.begin() + static_cast<std::ptrdiff_t>(from), events_.end()};
    }

    std::size_t count() {
        std::lock_guard lock(mu_);
        return events_.size();
    }

    std::vector<Published> events() {
        std::lock_guard lock(mu_);
        return events_;
    }

    std::vector<Published> eventsOf(std::string_view type) {
        std::vector<Published> out;
        for (auto& e : events()) {
            if (e.type == type) out.push_back(e);
        }
        return out;
    }

    // Waits until an event after index `from` satisfies `pred`.
    std::optional<Published> waitEvent(const std::function<bool(const Published&)>& pred,
                                       std::chrono::milliseconds timeout = 3s, std::size_t from = 0) {
        std::unique_lock lock(mu_);
        std::optional<Published> found;
        cv_.wait_for(lock, timeout, [&] {
            for (std::size_t i = from; i < events_.size(); ++i) {
                if (pred(events_[i])) {
                    found = events_[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Everything the dispatcher put on the send queue so far (no link drains it in these tests).
    std::vector<WriteRequest> queued() {
        std::vector<WriteRequest> out;
        while (auto r = AppTestSeam::sendQueue(*app_).tryReceive()) out.push_back(std::move(*r));
        return out;
    }

    std::string runLog() {
        logger::Close();
        std::string text = readWholeFile(dir_ / "run.log");
        EXPECT_TRUE(logger::Init("."));
        return text;
    }

    fs::path dir_;
    fs::path oldDir_;
    std::unique_ptr<App> app_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Published> events_;
};

// Runs the core's daemon loop on a task of its own until the test ends.
struct DaemonLoop {
    App& app;
    std::promise<base::Status> result;
    std::future<base::Status> done = result.get_future();
    std::jthread task;
    explicit DaemonLoop(App& a) : app(a), task([this] { result.set_value(app.RunDaemon()); }) {
        // Wait until the loop runs posts.
        app.queueUpdate([] {});
    }
    ~DaemonLoop() {
        app.StopDaemon();
        if (done.wait_for(10s) != std::future_status::ready) std::abort();
    }
};

inline json errorOf(const std::vector<Published>& evs) {
    for (const auto& e : evs) {
        if (e.type == "command.error") return e.payload;
    }
    return json();
}

}  // namespace korvane::tui::testing
