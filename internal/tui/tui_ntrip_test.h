// Test fixture of the NTRIP and firmware tests: a core in a fresh working directory (where it reads
// and writes app.json, the run log and the correction logs), its daemon loop on a task of its own, and
// every event it publishes, with waits on them.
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
#include "internal/config/path.h"
#include "internal/logger/logger.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_test_seam.h"
#include "tests/support/test_files.h"

namespace korvane::tui::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Event {
    std::string type;
    nlohmann::json payload;
};

using testsupport::readFile;

// A link that is never read or written: the NTRIP session needs only a connected link and its context.
class IdleStream : public serialx::Stream {
  public:
    base::Result<std::size_t> read(std::span<std::uint8_t>) override { return std::size_t{0}; }
    base::Result<std::size_t> write(std::span<const std::uint8_t> d) override { return d.size(); }
    base::Status close() override { return {}; }
};

class CoreFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "korvane-ntfw-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = fs::canonical(tmpl);
        oldDir_ = fs::current_path();
        fs::current_path(dir_);
        ASSERT_TRUE(logger::Init("."));
    }

    void TearDown() override {
        stop();
        logger::Close();
        base::resetToStdout();
        fs::current_path(oldDir_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Writes app.json into the working directory, where the core must find it.
    void writeAppJson(const nlohmann::json& content) {
        std::ofstream(dir_ / "app.json") << content.dump(2);
        ASSERT_EQ(config::AppConfigPath(), (dir_ / "app.json").string())
            << "an app.json beside the test binary would shadow the test's own";
    }
    nlohmann::json appJson() { return nlohmann::json::parse(readFile(dir_ / "app.json")); }

    // Builds the core; with `run`, its daemon loop runs until stop().
    App& start(AppOptions options = {}, bool run = true) {
        app_ = NewApp(options);
        app_->setEventSink([this](std::string_view type, const nlohmann::json& payload) {
            {
                std::lock_guard lock(eventsMu_);
                events_.push_back({std::string(type), payload});
            }
            eventsCv_.notify_all();
        });
        if (run) {
            daemon_ = std::jthread([this] { (void)app_->RunDaemon(); });
            // The banner line shows that the loop runs and the process log goes through it.
            EXPECT_TRUE(waitLog("daemon mode"));
        }
        return *app_;
    }

    void stop() {
        if (!app_) return;
        if (daemon_.joinable()) {
            app_->StopDaemon();
            daemon_.join();
        }
        app_.reset();
    }

    // A stand-in link that is up, with a fresh context.
    void fakeLink() {
        auto [c, cancel] = base::withCancel(base::background());
        AppTestSeam::setLinkUp(*app_, std::make_shared<IdleStream>(), c, cancel);
    }

    std::vector<Event> events() {
        std::lock_guard lock(eventsMu_);
        return events_;
    }
    void clearEvents() {
        std::lock_guard lock(eventsMu_);
        events_.clear();
    }
    std::vector<Event> events(std::string_view type) {
        std::vector<Event> out;
        for (auto& e : events()) {
            if (e.type == type) out.push_back(e);
        }
        return out;
    }

    // Waits until `pred` holds for the events so far.
    bool waitUntil(const std::function<bool(const std::vector<Event>&)>& pred,
                   std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(eventsMu_);
        return eventsCv_.wait_for(lock, timeout, [&] { return pred(events_); });
    }
    // Waits for an event of `type` for which `match` holds; returns it.
    std::optional<Event> waitEvent(std::string_view type,
                                   const std::function<bool(const nlohmann::json&)>& match = {},
                                   std::chrono::milliseconds timeout = 10s) {
        std::optional<Event> found;
        waitUntil(
            [&](const std::vector<Event>& evs) {
                for (const auto& e : evs) {
                    if (e.type == type && (!match || match(e.payload))) {
                        found = e;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }
    std::optional<Event> waitStatus(std::string_view state,
                                    const std::function<bool(const nlohmann::json&)>& match = {},
                                    std::chrono::milliseconds timeout = 10s) {
        return waitEvent(
            "ntrip.status",
            [&](const nlohmann::json& p) { return p.value("state", "") == state && (!match || match(p)); },
            timeout);
    }
    bool waitLog(std::string_view part, std::chrono::milliseconds timeout = 10s) {
        return waitEvent(
                   "log.append",
                   [&](const nlohmann::json& p) {
                       return p.value("text", "").find(part) != std::string::npos;
                   },
                   timeout)
            .has_value();
    }
    // The states of ntrip.status in order.
    std::vector<std::string> states() {
        std::vector<std::string> out;
        for (const auto& e : events("ntrip.status")) out.push_back(e.payload.value("state", ""));
        return out;
    }
    // Every event and the run log, as one text, for secrets that must appear nowhere.
    std::string everything() {
        std::string all;
        for (const auto& e : events()) all += e.type + " " + e.payload.dump() + "\n";
        logger::Close();
        all += readFile(dir_ / "run.log");
        EXPECT_TRUE(logger::Init("."));
        return all;
    }

    fs::path dir_;
    fs::path oldDir_;
    std::unique_ptr<App> app_;
    std::jthread daemon_;
    std::mutex eventsMu_;
    std::condition_variable eventsCv_;
    std::vector<Event> events_;
};

}  // namespace korvane::tui::testing
