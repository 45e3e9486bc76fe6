/*
 * Runs the korvane binary as a child process and holds a bridge session with it. Worker spawns it
 * with its output going to files in its directory, polls stdout.txt for the bootstrap line and
 * takes from it the address a BridgeSession connects to. The client's callback appends events to
 * one vector under mu_ and wakes cv_, and the session's waits come down to waitFor, which tests a
 * predicate over that vector. Events are not removed from it, so an index taken from size() stays
 * good as the `from` of a later wait.
 */
#include "tests/support/worker_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/context.h"
#include "tests/support/test_paths.h"

extern char** environ;

namespace korvane::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---- the worker ----

pid_t spawnKorvane(const fs::path& dir, const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view v(*e);
        if (!v.starts_with("KORVANE_") && !v.starts_with("KORV_")) envStrings.emplace_back(v);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    // An ephemeral port unless the case names one (the first entry of a name is the one read): a
    // worker whose bridge cannot listen does not run, and tests run side by side.
    envStrings.emplace_back("KORV_UI_BRIDGE_ADDR=127.0.0.1:0");
    // Pointers are taken once envStrings is complete: a later append could reallocate it and leave
    // them dangling. posix_spawn needs a null pointer at the end of this array and of argv.
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings{std::string(KORVANE_BINARY_DIR) + "/korvane"};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in the child, so the test's own working directory stays as it is.
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    // O_TRUNC empties what an earlier run in the same directory left, so a search of stdout.txt
    // does not meet an old bootstrap line.
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    // posix_spawn returns an error number and may leave pid unspecified, hence the reset to -1.
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// A failed start is recorded as a non-fatal test failure and the constructor still returns, so the
// test goes on with pid at -1 or addr empty.
Worker::Worker(fs::path workDir, const std::vector<std::string>& extraEnv) : dir(std::move(workDir)) {
    if (dir.empty()) {
        // mkdtemp writes the name it chose over the six X's in place, so the template has to be a
        // writable string. ownsDir_ is set only once the directory exists, and a directory the
        // caller gave is not removed.
        std::string tmpl = (fs::temp_directory_path() / "korvane-worker-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        dir = tmpl;
        ownsDir_ = true;
    }

    // The desktop process hands the worker its token, address and bootstrap mode in the environment.
    std::vector<std::string> env = {"KORVANE_BRIDGE_TOKEN=" + std::string(kWorkerToken),
                                    "KORV_UI_BRIDGE_ADDR=127.0.0.1:0", "KORVANE_BRIDGE_BOOTSTRAP=stdio"};
    // These follow the three defaults, and the first entry of a name is the one read, so they add
    // variables without replacing those three.
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    pid = spawnKorvane(dir, {"--core-worker"}, env);
    if (pid <= 0) {
        ADD_FAILURE() << "cannot start korvane in " << dir;
        return;
    }

    // The bootstrap line tells where the bridge listens: KORVANE_BRIDGE={"addr":"127.0.0.1:40123",...}
    const std::string prefix = "KORVANE_BRIDGE=";
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
        const std::string out = stdoutText();
        const auto at = out.find(prefix);
        const auto end = at == std::string::npos ? at : out.find('\n', at);
        if (end == std::string::npos) continue;
        // With exceptions off, malformed JSON gives a discarded value, which is no object: addr
        // stays empty and the failure below reports the output.
        auto line = json::parse(out.substr(at + prefix.size(), end - at - prefix.size()), nullptr, false);
        if (line.is_object()) addr = line.value("addr", "");
        break;
    }
    if (addr.empty()) ADD_FAILURE() << "no bootstrap line\n" << stdoutText() << stderrText();
}

Worker::~Worker() {
    // Once wait() has reaped the child its pid may belong to another process, so it is not
    // signalled again. Reaping here also means the worker is gone before its directory is removed.
    if (pid > 0 && !exited_) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (ownsDir_) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
}

// Polls without blocking; a worker killed by SIGKILL (9) gives 137. The call that sees the exit
// also reaps the child, so a later call finds nothing to wait for and returns -1 after its whole
// limit.
int Worker::wait(std::chrono::milliseconds limit) {
    if (pid <= 0) return -1;
    for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    return -1;
}

// ---- the bridge session ----

BridgeSession::BridgeSession(const std::string& addr, std::string_view token)
    : client_(
          addr, std::string(token),
          [this](const bridgeclient::Event& e) {
              {
                  // The lock ends before the notification, so a woken waiter can take mu_ at once.
                  std::lock_guard lock(mu_);
                  events_.push_back({e.Type, json(e.Payload), Clock::now()});
              }
              cv_.notify_all();
          },
          [](const bridgeclient::ConnectionState&) {}) {
    // Started in the body, when the mutex, the condition variable and the vector the callback uses
    // all exist.
    client_.Start(base::background());
}

// The callback uses this object's members, so the client is stopped before they are destroyed.
BridgeSession::~BridgeSession() { client_.Stop(); }

// Searches from the first event, so it returns at once when authentication has already been seen.
bool BridgeSession::waitConnected(std::chrono::milliseconds timeout) {
    return wait(
               [](const Event& e) {
                   return e.type == "bridge.auth" && e.payload.value("authenticated", false);
               },
               timeout)
        .has_value();
}

bool BridgeSession::send(const std::string& action, const json& payload, const std::string& id) {
    bridgeclient::Command cmd;
    cmd.ID = id;
    cmd.Action = action;
    if (payload.is_object()) {
        cmd.Payload = payload.get<json::object_t>();
        cmd.HasPayload = true;
    }
    // Until the worker has proved the token the client sends nothing but the handshake.
    for (const auto until = Clock::now() + 5s;; std::this_thread::sleep_for(20ms)) {
        // Tried before the deadline is checked, then every 20 ms.
        if (client_.Send(cmd)) return true;
        if (Clock::now() >= until) break;
    }
    ADD_FAILURE() << "cannot send " << action;
    return false;
}

std::vector<Event> BridgeSession::events() {
    std::lock_guard lock(mu_);
    return events_;
}

std::size_t BridgeSession::size() {
    std::lock_guard lock(mu_);
    return events_.size();
}

std::vector<Event> BridgeSession::since(std::size_t from) {
    std::lock_guard lock(mu_);
    // An index past the end is clamped: `from` 10 with 7 events gives an empty list.
    return {events_.begin() + static_cast<std::ptrdiff_t>(std::min(from, events_.size())), events_.end()};
}

std::vector<Event> BridgeSession::of(std::string_view type) {
    std::vector<Event> out;
    for (auto& e : events())
        if (e.type == type) out.push_back(e);
    return out;
}

std::vector<std::string> BridgeSession::states() {
    std::vector<std::string> out;
    for (auto& e : of("connection.state")) out.push_back(e.payload.value("state", ""));
    return out;
}

bool BridgeSession::waitFor(const std::function<bool(const std::vector<Event>&)>& pred,
                            std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // `pred` runs with mu_ held, so it must not call events(), size() or another method that locks
    // it. It is tested before the first sleep, so events already received count.
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

std::optional<Event> BridgeSession::wait(const std::function<bool(const Event&)>& pred,
                                         std::chrono::milliseconds timeout, std::size_t from) {
    std::optional<Event> found;
    waitFor(
        [&](const std::vector<Event>& ev) {
            // Each wake scans again from `from`; an index not reached yet just keeps waiting.
            for (std::size_t i = from; i < ev.size(); ++i) {
                if (pred(ev[i])) {
                    found = ev[i];
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::optional<Event> BridgeSession::waitType(const std::string& type, std::size_t from,
                                             std::chrono::milliseconds timeout) {
    return wait([&](const Event& e) { return e.type == type; }, timeout, from);
}

bool BridgeSession::waitEvent(std::string_view type, const json& match, std::chrono::milliseconds timeout) {
    return wait(
               [&](const Event& e) {
                   if (e.type != type) return false;
                   // Members of the payload that `match` does not name are ignored, so an empty
                   // object accepts the first event of the type.
                   for (const auto& [k, v] : match.items())
                       if (!e.payload.contains(k) || e.payload[k] != v) return false;
                   return true;
               },
               timeout)
        .has_value();
}

std::optional<Event> BridgeSession::reply(const std::string& id, std::chrono::milliseconds timeout) {
    return wait(
        [&](const Event& e) {
            // A missing id reads as the empty string, so pass an id that was given to send(); an
            // empty one would also match the end of a batch.
            return (e.type == "command.ok" || e.type == "command.error") && e.payload.value("id", "") == id;
        },
        timeout);
}

std::optional<Event> BridgeSession::batchEnd(const std::string& action, std::size_t from,
                                             std::chrono::milliseconds timeout) {
    // Take `from` from size() before sending the batch, or the end of an earlier batch with the
    // same action is found instead.
    return wait(
        [&](const Event& e) {
            return (e.type == "command.ok" || e.type == "command.error") && !e.payload.contains("id") &&
                   e.payload.value("action", "") == action;
        },
        timeout, from);
}

bool BridgeSession::waitLine(const std::string& text, std::size_t from, std::chrono::milliseconds timeout) {
    return wait(
               [&](const Event& e) {
                   return e.type == "stream.line" && e.payload.value("kind", "") == "ASCII" &&
                          e.payload.value("text", "") == text;
               },
               timeout, from)
        .has_value();
}

}  // namespace korvane::testsupport
