// Test support for the link work: an App with its daemon loop running in a fresh working directory,
// everything it publishes, and its process-log lines.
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
#include <vector>

#include "internal/base/textlog.h"
#include "internal/logger/logger.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_test_seam.h"

namespace korvane::tui::linktest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Event {
    std::string type;
    nlohmann::json payload;
    // Taken from the steady clock when the sink receives the event, so differences between two
    // events are unaffected by wall-clock changes.
    std::chrono::steady_clock::time_point at;
};

// A file that is missing or cannot be opened yields an empty string, the same as an empty file.
inline std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The App and its daemon loop in a temporary working directory that may hold an app.json written
// before the App is made.
class LinkCore {
  public:
    explicit LinkCore(const std::string& appJson = "", AppOptions options = {},
                      const std::function<void()>& prepare = {}) {
        // mkdtemp replaces the X's in place, hence a mutable string rather than a temporary path.
        std::string tmpl = (fs::temp_directory_path() / "korvane-link-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        oldDir_ = fs::current_path();
        // The working directory belongs to the whole process, so only one LinkCore should exist at
        // a time. The switch must come before app.json is written and the logger starts, because
        // both use relative paths.
        fs::current_path(dir);
        if (!appJson.empty()) std::ofstream("app.json") << appJson;
        if (prepare) prepare();
        EXPECT_TRUE(logger::Init("."));
        app = NewApp(options);
        // Installed before the daemon thread starts, so nothing the loop publishes is missed.
        app->setEventSink([this](std::string_view type, const nlohmann::json& payload) {
            {
                std::lock_guard lock(mu_);
                events_.push_back({std::string(type), payload, std::chrono::steady_clock::now()});
            }
            cv_.notify_all();
        });
        daemon_ = std::jthread([this] { result_.set_value(app->RunDaemon()); });
        EXPECT_TRUE(app->queueUpdate([] {}));  // the loop runs
    }
    ~LinkCore() {
        app->StopDaemon();
        if (result_.get_future().wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the daemon did not stop";
            // Going on would hang in the join, so the whole test process ends here.
            std::abort();
        }
        // The thread uses the App and its sink writes to this object, so it must finish before
        // either is torn down.
        daemon_.join();
        app.reset();
        logger::Close();
        base::resetToStdout();
        // Leaves the temporary directory before deleting it. The error_code overload keeps a
        // failed removal from throwing out of the destructor.
        fs::current_path(oldDir_);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void setSerial(const std::string& device, int baud) {
        AppTestSeam::setTarget(*app, {.device = device, .baud = baud});
    }
    void setTcp(const std::string& addr) { AppTestSeam::setTarget(*app, {.tcpAddr = addr}); }
    // Success means only that the call was queued; use waitState to see the outcome. A failed
    // assertion returns from this helper, not from the test that called it.
    void connect() {
        ASSERT_TRUE(app->queueUpdate([this] { app->connect(); }));
    }
    void disconnect() {
        ASSERT_TRUE(app->queueUpdate([this] { app->disconnect(); }));
    }

    // Returns a copy, so callers can walk it unlocked while the sink keeps appending.
    std::vector<Event> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<Event> of(std::string_view type) {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.type == type) out.push_back(e);
        return out;
    }
    // The "state" values of connection.state so far.
    std::vector<std::string> states() {
        std::vector<std::string> out;
        for (auto& e : of("connection.state")) out.push_back(e.payload.value("state", ""));
        return out;
    }
    // Also restarts the counts of waitState and waitCount, which cover only the events still held.
    void clear() {
        std::lock_guard lock(mu_);
        events_.clear();
    }
    // Checks the events already held first, so a past event can satisfy it at once; returns false
    // on timeout. The predicate runs with mu_ held and must use its argument: calling events() or
    // of() from it would lock mu_ twice.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& pred,
                 std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
    }
    // Counts occurrences in the whole history, not the current state. With states A, B, A, waiting
    // for A with nth = 2 succeeds, and waiting for B succeeds although A came later.
    bool waitState(std::string_view state, std::size_t nth = 1, std::chrono::milliseconds timeout = 5s) {
        return waitFor(
            [&](const std::vector<Event>& ev) {
                std::size_t n = 0;
                for (const auto& e : ev)
                    n += e.type == "connection.state" && e.payload.value("state", "") == state;
                return n >= nth;
            },
            timeout);
    }
    bool waitCount(std::string_view type, std::size_t n, std::chrono::milliseconds timeout = 5s) {
        return waitFor(
            [&](const std::vector<Event>& ev) {
                std::size_t c = 0;
                for (const auto& e : ev) c += e.type == type;
                return c >= n;
            },
            timeout);
    }
    // The process-log lines published so far (log.append texts), run together.
    std::string processLog() {
        std::string out;
        for (auto& e : of("log.append")) out += e.payload.value("text", "");
        return out;
    }
    // Searches each log.append text separately, so a phrase split over two events is not found
    // here, though processLog() would contain it.
    bool waitLog(std::string_view text, std::chrono::milliseconds timeout = 5s) {
        return waitFor(
            [&](const std::vector<Event>& ev) {
                for (const auto& e : ev)
                    if (e.type == "log.append" && e.payload.value("text", "").find(text) != std::string::npos)
                        return true;
                return false;
            },
            timeout);
    }
    // Closes the logger for the read, then starts it again in the working directory so logging can
    // continue.
    std::string runLog() {
        logger::Close();
        std::string text = readText(dir / "run.log");
        EXPECT_TRUE(logger::Init("."));
        return text;
    }

    fs::path dir;
    std::unique_ptr<App> app;

  private:
    fs::path oldDir_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    // Set once, when RunDaemon returns; the destructor takes its future, which can be done only
    // once.
    std::promise<base::Status> result_;
    // Declared last so that it is destroyed, and thus joined, before the members its thread uses.
    std::jthread daemon_;
};

}  // namespace korvane::tui::linktest
