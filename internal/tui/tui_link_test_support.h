// Test support for the link work: an App with its daemon loop running in a fresh working directory,
// everything it publishes, and its process-log lines.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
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
#include "velm_ui/bridgeclient/client.h"

namespace korvane::tui::linktest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Event {
    std::string type;
    nlohmann::json payload;
    std::chrono::steady_clock::time_point at;
};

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
        std::string tmpl = (fs::temp_directory_path() / "korvane-link-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        oldDir_ = fs::current_path();
        fs::current_path(dir);
        if (!appJson.empty()) std::ofstream("app.json") << appJson;
        if (prepare) prepare();
        EXPECT_TRUE(logger::Init("."));
        app = NewApp(options);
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
            std::abort();
        }
        daemon_.join();
        app.reset();
        logger::Close();
        base::resetToStdout();
        fs::current_path(oldDir_);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void setSerial(const std::string& device, int baud) {
        std::lock_guard lock(app->mu);
        app->device = device;
        app->tcpAddr.clear();
        app->baud = baud;
    }
    void setTcp(const std::string& addr) {
        std::lock_guard lock(app->mu);
        app->tcpAddr = addr;
        app->device.clear();
    }
    void connect() {
        ASSERT_TRUE(app->queueUpdate([this] { app->connect(); }));
    }
    void disconnect() {
        ASSERT_TRUE(app->queueUpdate([this] { app->disconnect(); }));
    }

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
    void clear() {
        std::lock_guard lock(mu_);
        events_.clear();
    }
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& pred,
                 std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
    }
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
    std::promise<base::Status> result_;
    std::jthread daemon_;
};

// The real core worker (`korvane --core-worker`) in `dir`, with a token, an ephemeral loopback bridge
// address and the bootstrap line asked for; killed by its pid when the test ends.
class Worker {
  public:
    static constexpr const char* kToken = "link-test-token-0123456789abcdef-0123456789";

    explicit Worker(const fs::path& dir, std::vector<std::string> env = {}) : dir_(dir) {
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (!v.starts_with("KORVANE_") && !v.starts_with("KORV_")) envStrings.emplace_back(v);
        }
        envStrings.push_back(std::string("KORVANE_BRIDGE_TOKEN=") + kToken);
        envStrings.push_back("KORV_UI_BRIDGE_ADDR=127.0.0.1:0");
        envStrings.push_back("KORVANE_BRIDGE_BOOTSTRAP=stdio");
        envStrings.insert(envStrings.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = std::string(KORVANE_BINARY_DIR) + "/korvane";
        std::string arg = "--core-worker";
        char* argv[] = {exe.data(), arg.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_GT(pid, 0);
        // The bootstrap line tells where the bridge listens.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            std::string out = readText(dir / "stdout.txt");
            auto at = out.find("KORVANE_BRIDGE=");
            auto end = out.find('\n', at);
            if (at != std::string::npos && end != std::string::npos) {
                addr = nlohmann::json::parse(out.substr(at + 15, end - at - 15)).value("addr", "");
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(addr.empty()) << readText(dir / "stdout.txt") << readText(dir / "stderr.txt");
    }
    ~Worker() {
        if (pid > 0 && !exited_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The exit code, or -1 when the worker did not end within `limit`.
    int wait(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    std::string stdoutText() const { return readText(dir_ / "stdout.txt"); }

    pid_t pid = -1;
    std::string addr;

  private:
    fs::path dir_;
    bool exited_ = false;
};

// A bridge client that records every event and sends commands once the server has proved the token.
class BridgeSession {
  public:
    explicit BridgeSession(const std::string& addr)
        : client_(
              addr, Worker::kToken, [this](const bridgeclient::Event& e) { onEvent(e); }, nullptr) {
        client_.Start(base::background());
    }
    ~BridgeSession() { client_.Stop(); }

    // Sends the command, waiting up to 5 s for the session to be authenticated.
    bool send(const std::string& id, const std::string& action,
              nlohmann::json payload = nlohmann::json::object()) {
        bridgeclient::Command cmd{id, action, payload.get<uibridge::PayloadMap>()};
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < until) {
            if (client_.Send(cmd)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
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
    std::vector<std::string> states() {
        std::vector<std::string> out;
        for (auto& e : of("connection.state")) out.push_back(e.payload.value("state", ""));
        return out;
    }
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& pred,
                 std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
    }
    // Waits for an event of `type` whose payload holds every member of `match`.
    bool waitEvent(std::string_view type, const nlohmann::json& match,
                   std::chrono::milliseconds timeout = 5s) {
        return waitFor(
            [&](const std::vector<Event>& ev) {
                for (const auto& e : ev) {
                    if (e.type != type) continue;
                    bool all = true;
                    for (auto& [k, v] : match.items())
                        all = all && e.payload.contains(k) && e.payload[k] == v;
                    if (all) return true;
                }
                return false;
            },
            timeout);
    }

  private:
    void onEvent(const bridgeclient::Event& e) {
        {
            std::lock_guard lock(mu_);
            events_.push_back({e.Type, nlohmann::json(e.Payload), std::chrono::steady_clock::now()});
        }
        cv_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    bridgeclient::Client client_;
};

}  // namespace korvane::tui::linktest
