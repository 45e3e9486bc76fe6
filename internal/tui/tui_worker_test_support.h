// Test support for checks from outside the core: `korvane --core-worker` as a process in a fresh
// working directory, and a bridge client that keeps every event it receives.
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
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "velm_ui/bridgeclient/client.h"

// Starts the core worker as a real child process and drives it over its bridge, so a check sees
// only what an outside client would. A Worker is built first, its bridgeAddr() polls the child's
// captured stdout for the address, and a Peer is then connected to that address. The client
// callback appends every event to one list under a mutex, and the waiting methods search that list
// by index. Take size() before sending a command and pass it as `from`, or an older event of the
// same kind may satisfy the wait.
extern char** environ;

namespace korvane::tui::workertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Shared by both ends: Worker puts it in the child's environment and Peer hands it to its client.
inline const std::string kToken = "read-integration-token-0123456789abcdefgh";

// A file that can't be opened reads as an empty string, which lets bridgeAddr() poll before the
// output is there.
inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Ev {
    std::string type;
    json payload;
};

// A bridge client with every event it received.
class Peer {
  public:
    explicit Peer(const std::string& addr)
        : client_(
              addr, kToken,
              [this](const bridgeclient::Event& e) {
                  std::lock_guard lock(mu_);
                  events_.push_back({e.Type, json(e.Payload)});
                  cv_.notify_all();
              },
              [](const bridgeclient::ConnectionState&) {}) {
        // Started in the body, once all members the event callback uses have been constructed.
        client_.Start(base::background());
    }
    ~Peer() { client_.Stop(); }

    bool waitConnected() {
        return wait(
                   [](const Ev& e) {
                       // An authentication event with a false or absent flag does not end the
                       // wait; later events are still examined.
                       return e.type == "bridge.auth" && e.payload.value("authenticated", false);
                   },
                   10s)
            .has_value();
    }
    void send(std::string action, json payload = json(), std::string id = "") {
        bridgeclient::Command cmd;
        cmd.ID = std::move(id);
        cmd.Action = std::move(action);
        // The default null payload, like any other non-object, leaves the command's payload
        // untouched.
        if (payload.is_object()) cmd.Payload = payload.get<json::object_t>();
        // A failed assertion returns from send() only; the calling test goes on unless it checks
        // for the fatal failure itself.
        ASSERT_TRUE(client_.Send(cmd)) << cmd.Action;
    }
    std::vector<Ev> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::size_t size() {
        std::lock_guard lock(mu_);
        return events_.size();
    }
    std::vector<Ev> since(std::size_t from) {
        std::lock_guard lock(mu_);
        // Clamping makes an index past the end give an empty list: with 3 events, since(5) starts
        // at 3.
        return {events_.begin() + static_cast<std::ptrdiff_t>(std::min(from, events_.size())), events_.end()};
    }
    // The first event from index `from` on that satisfies `pred`.
    std::optional<Ev> wait(const std::function<bool(const Ev&)>& pred, std::chrono::milliseconds timeout = 5s,
                           std::size_t from = 0) {
        std::unique_lock lock(mu_);
        std::optional<Ev> found;
        // The list is searched before the first sleep, so an event that has already arrived is
        // found at once. Each wake searches again from `from`. `pred` runs with mu_ held and must
        // not call this Peer's methods, which lock the same non-recursive mutex.
        cv_.wait_for(lock, timeout, [&] {
            for (std::size_t i = from; i < events_.size(); ++i) {
                if (pred(events_[i])) {
                    found = events_[i];
                    return true;
                }
            }
            return false;
        });
        // Empty when the time ran out without a match.
        return found;
    }
    std::optional<Ev> waitType(const std::string& type, std::size_t from = 0,
                               std::chrono::milliseconds timeout = 5s) {
        return wait([&](const Ev& e) { return e.type == type; }, timeout, from);
    }
    // The reply that ends command `id`.
    std::optional<Ev> reply(const std::string& id, std::chrono::milliseconds timeout = 5s) {
        // Success and failure both match, so the caller still has to look at the type.
        return wait(
            [&](const Ev& e) {
                return (e.type == "command.ok" || e.type == "command.error") &&
                       e.payload.value("id", "") == id;
            },
            timeout);
    }
    // The end of batch `action` (no id) from index `from` on.
    std::optional<Ev> batchEnd(const std::string& action, std::size_t from,
                               std::chrono::milliseconds timeout = 15s) {
        return wait(
            [&](const Ev& e) {
                // Requiring that the id be absent keeps the direct reply to a command, which may
                // name the same action, from passing as the batch's end.
                return (e.type == "command.ok" || e.type == "command.error") && !e.payload.contains("id") &&
                       e.payload.value("action", "") == action;
            },
            timeout, from);
    }
    // An ASCII stream line with exactly this text, from index `from` on.
    bool waitLine(const std::string& text, std::size_t from = 0, std::chrono::milliseconds timeout = 5s) {
        return wait(
                   [&](const Ev& e) {
                       return e.type == "stream.line" && e.payload.value("text", "") == text;
                   },
                   timeout, from)
            .has_value();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Ev> events_;
    // Declared last so that it is destroyed first, while the mutex, condition and list its
    // callback uses still exist.
    bridgeclient::Client client_;
};

// `korvane --core-worker` in a fresh working directory (holding `appJson` when given), ended by its pid.
class Worker {
  public:
    explicit Worker(const std::string& appJson = "") {
        std::string tmpl = (fs::temp_directory_path() / "korvane-readint-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        // Written before the spawn, so the configuration is in place when the process starts.
        if (!appJson.empty()) std::ofstream(dir / "app.json") << appJson;
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            // The parent's own settings with these prefixes are dropped, leaving the three added
            // below as the only ones the child sees.
            if (!v.starts_with("KORVANE_") && !v.starts_with("KORV_")) env.emplace_back(v);
        }
        env.push_back("KORVANE_BRIDGE_TOKEN=" + kToken);
        // Port 0 lets the system choose a free port, so the real address is known only through
        // bridgeAddr().
        env.push_back("KORV_UI_BRIDGE_ADDR=127.0.0.1:0");
        env.push_back("KORVANE_BRIDGE_BOOTSTRAP=stdio");
        std::vector<char*> envp;
        // These pointers refer into the strings of `env`, which must not grow or change from here
        // until the spawn.
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = std::string(KORVANE_BINARY_DIR) + "/korvane";
        std::string arg = "--core-worker";
        char* argv[] = {exe.data(), arg.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Changes the directory in the child alone; the test process keeps its own.
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // On failure pid is set back to -1, the value the destructor tests.
        if (::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Worker() {
        // The guard matters: kill() with -1 would signal every process the user may signal.
        // Waiting reaps the child before its directory is removed.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(dir, ec);
    }
    // The bridge address of the bootstrap line.
    std::string bridgeAddr() {
        const std::string prefix = "KORVANE_BRIDGE=";
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            std::string out = readFile(dir / "stdout.txt");
            auto at = out.find(prefix);
            auto end = at == std::string::npos ? at : out.find('\n', at);
            // Parsed only once the newline is there, since a poll may catch a half-written line.
            // The prefix has 15 characters, so with the line at offset 0 the JSON runs from 15 up
            // to the newline.
            if (end != std::string::npos) {
                return json::parse(out.substr(at + prefix.size(), end - at - prefix.size())).at("addr");
            }
            std::this_thread::sleep_for(20ms);
        }
        // Empty after ten seconds without a complete line.
        return {};
    }

    fs::path dir;
    pid_t pid = -1;
};

}  // namespace korvane::tui::workertest
