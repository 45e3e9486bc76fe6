// The real core worker for tests that meet it from outside, as the desktop process does:
// `korvane --core-worker` started with its bridge token, an ephemeral loopback address and the
// bootstrap line asked for, and an authenticated bridge session that keeps every event it receives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_files.h"
#include "velm_ui/bridgeclient/client.h"

namespace korvane::testsupport {

// The token every worker started here is given (the bridge refuses shorter ones).
inline constexpr std::string_view kWorkerToken = "worker-test-token-0123456789abcdef-0123456789";

// Starts `korvane` with `args` in `dir`, its standard output and error going to dir/stdout.txt and
// dir/stderr.txt, with the test's own KORVANE_* and KORV_* variables replaced by `env` ("NAME=value").
// The pid, or -1.
pid_t spawnKorvane(const std::filesystem::path& dir, const std::vector<std::string>& args,
                   const std::vector<std::string>& env);

// `korvane --core-worker` as a child process, killed by its pid when the object goes.
class Worker {
  public:
    // Starts the worker in `dir` (empty: a fresh directory under the temporary directory, removed at the
    // end) with "NAME=value" entries of `env` added to its environment, where the KORVANE_* and KORV_*
    // variables of the test itself are left out. Waits up to 10 s for its bootstrap line.
    explicit Worker(std::filesystem::path dir = {}, const std::vector<std::string>& env = {});
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // The exit code (128 + signal for a signal), or -1 when the worker still runs after `limit`.
    int wait(std::chrono::milliseconds limit);
    std::string stdoutText() const { return readFile(dir / "stdout.txt"); }
    std::string stderrText() const { return readFile(dir / "stderr.txt"); }
    std::string runLog() const { return readFile(dir / "run.log"); }

    std::filesystem::path dir;
    pid_t pid = -1;
    std::string addr;  // the bridge address of the bootstrap line; empty when none came

  private:
    bool ownsDir_ = false;
    bool exited_ = false;
};

struct Event {
    std::string type;
    nlohmann::json payload;
    std::chrono::steady_clock::time_point at;
};

// A bridge client (the desktop's own) with every event it received, in order.
class BridgeSession {
  public:
    explicit BridgeSession(const std::string& addr, std::string_view token = kWorkerToken);
    ~BridgeSession();
    BridgeSession(const BridgeSession&) = delete;
    BridgeSession& operator=(const BridgeSession&) = delete;

    // Connected, and the worker has proved that it knows the token.
    bool waitConnected(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends a command, waiting up to 5 s for the session to be authenticated; a test failure when it
    // could not be sent. A JSON object travels as the payload, an empty one too; anything else sends
    // none.
    bool send(const std::string& action, const nlohmann::json& payload = nlohmann::json(),
              const std::string& id = "");

    std::vector<Event> events();
    std::size_t size();
    // The events from index `from` on.
    std::vector<Event> since(std::size_t from);
    std::vector<Event> of(std::string_view type);
    // The "state" values of connection.state so far.
    std::vector<std::string> states();

    // Waits until `pred` holds for the events so far.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The first event from index `from` on that satisfies `pred`.
    std::optional<Event> wait(const std::function<bool(const Event&)>& pred,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5),
                              std::size_t from = 0);
    std::optional<Event> waitType(const std::string& type, std::size_t from = 0,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // An event of `type` whose payload holds every member of `match`.
    bool waitEvent(std::string_view type, const nlohmann::json& match,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The command.ok or command.error that answers command `id`.
    std::optional<Event> reply(const std::string& id,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The end of batch `action` (command.ok or command.error without an id) from index `from` on.
    std::optional<Event> batchEnd(const std::string& action, std::size_t from,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // An ASCII stream.line with exactly this text, from index `from` on.
    bool waitLine(const std::string& text, std::size_t from = 0,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    bridgeclient::Client client_;
};

}  // namespace korvane::testsupport
