// The desktop process's end of the UI bridge. One Client dials the core worker's bridge
// address, answers the challenge itself, checks the server's proof, hands every event to the
// desktop side and reports connection changes, redialling after every loss until it is stopped.
//
// Both callbacks run on the client's own task, one at a time, in the order of the lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/uibridge/records.h"

namespace korvane::platform {
class Conn;
}

namespace korvane::bridgeclient {

using Command = uibridge::Command;
using Event = uibridge::Event;

struct ConnectionState {
    bool Connected = false;
    std::string Address;
    std::string Reason;  // why the connection is down; empty while up
};

struct ClientOptions {
    std::chrono::nanoseconds dialTimeout = std::chrono::seconds(2);
    std::chrono::nanoseconds redialDelay = std::chrono::seconds(3);
    // A connection with no complete line for this long is given up.
    std::chrono::nanoseconds readTimeout = std::chrono::seconds(15);
    std::chrono::nanoseconds writeTimeout = std::chrono::seconds(2);
    // Longest event line, line feed included.
    std::size_t maxLineBytes = 1 << 20;
};

class Client {
  public:
    using EventFunc = std::function<void(const Event&)>;
    using StateFunc = std::function<void(const ConnectionState&)>;

    Client(std::string addr, std::string token, EventFunc onEvent, StateFunc onState,
           ClientOptions options = {});
    ~Client();  // Stop()
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts the client task under a child of `ctx`; nothing when already running.
    void Start(const base::ContextPtr& ctx);
    // Ends the task and the connection and waits for it; no state callback follows. Must not
    // be called from the callbacks.
    void Stop();
    // Writes one command line. Until the server has proved that it knows the token ("bridge.auth"
    // checked), only "bridge_auth" may be sent: "bridge is not authenticated".
    base::Status Send(const Command& cmd);
    ConnectionState State() const;

  private:
    void run(const base::ContextPtr& ctx);
    std::string readLoop(const base::ContextPtr& ctx, const std::shared_ptr<platform::Conn>& conn);
    base::Result<std::string> sendAuthentication(platform::Conn& conn, const std::string& serverNonce);
    base::Status writeLine(platform::Conn& conn, std::string_view line);
    void report(const base::ContextPtr& ctx, bool connected, std::string reason);

    const std::string addr_;
    const std::string token_;
    const EventFunc onEvent_;
    const StateFunc onState_;
    const ClientOptions opts_;

    std::mutex lifeMu_;  // serialises Start and Stop
    mutable std::mutex mu_;
    std::shared_ptr<platform::Conn> conn_;
    bool verified_ = false;  // conn_'s server has proved the token
    base::CancelFunc cancel_;
    bool running_ = false;
    std::mutex writeMu_;  // one whole line at a time on the connection
    base::Task task_;
};

}  // namespace korvane::bridgeclient
