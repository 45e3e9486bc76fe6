// The core's end of the UI bridge: a TCP server on a loopback address. Each connection first
// gets a "bridge.challenge" and must answer it with a "bridge_auth" command proving that it
// knows the shared token (see auth.h); only then are its commands handed to the command handler
// and published events delivered to it.
//
// Per connection one reader task (which also runs the handler, so one connection's commands run
// one at a time, in order) and one writer task, with a queue of up to 512 encoded lines. A line is
// encoded and stored once for every client. Lines are written in order with as few calls as can
// be, none of which waits: by the writer task for lines that have waited a short pause, and by the
// publisher itself once half the queue is taken. Publish never waits for a client: a full queue
// drops an event for that client, a client that stops reading is dropped when its socket has taken
// nothing for the write time-out. Replies ("command.*" lines, and the handshake) are never
// dropped: a client waits for them. They may take a reserve beyond the queue, and a client whose
// reserve is full as well is dropped (it learns so by the lost connection).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/task.h"

namespace korvane::platform {
class Listener;
}

namespace korvane::uibridge {

struct Command;
class PayloadWriter;
class LineLog;
using CommandHandler = std::function<void(const Command&)>;

struct ServerOptions {
    // How long a client's socket may take no byte of its queued lines before the client is dropped.
    std::chrono::nanoseconds writeTimeout = std::chrono::seconds(2);
    // How long a connection may stay without a granted answer before it is closed.
    std::chrono::nanoseconds authTimeout = std::chrono::seconds(10);
    // How long a connection may stay without sending a byte before it is closed. A real client
    // answers the challenge at once; only a connection that says nothing is held to this.
    std::chrono::nanoseconds silentTimeout = std::chrono::seconds(3);
    // Connections held at once without a granted answer. Every new connection is accepted; when it
    // would exceed this, the oldest waiting one is closed instead, so that connections left open and
    // silent can never keep the token holder out (it answers well before the next ones arrive).
    std::size_t maxUnauthenticated = 16;
    // Encoded lines queued per client.
    std::size_t queueCapacity = 512;
    // Lines beyond queueCapacity that only replies may take.
    std::size_t replyReserve = 512;
    // Longest command line accepted, line feed included; a longer one drops the connection.
    std::size_t maxLineBytes = 65536;
    // Where challenge nonces come from; empty means randomNonce().
    std::function<base::Result<std::string>()> nonceSource;
};

class Server {
  public:
    // `token` is the shared secret, white space already trimmed (takeBridgeToken()).
    Server(std::string addr, std::string token, ServerOptions options = {});
    // Closes the server and joins every task. Must not run on one of the server's own tasks
    // (inside the command handler): keep the last reference outside them.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void SetCommandHandler(CommandHandler h);
    // Listens on the address. Fails with "uibridge listen <addr>: <cause>" when the token is
    // shorter than 32 characters, the host is not loopback or the listen fails.
    base::Status Start();
    // The bound address once listening ("127.0.0.1:40123", "[::1]:40123"), else the configured one.
    std::string Addr() const;
    // Queues the event for every authorised client; `payload` is an object or null. An event
    // that cannot be encoded (NaN, infinity) is dropped for everyone. Never blocks.
    void Publish(std::string_view type, const nlohmann::json& payload);
    // The same for a payload that writes itself into the line (no tree is built).
    void PublishPayload(std::string_view type, const PayloadWriter& payload);
    // Stops accepting and stops every connection; a second call does nothing. Callable from
    // any task, the command handler included.
    void Close();

  private:
    struct Client;
    struct Running;
    using ClientList = std::vector<std::shared_ptr<Client>>;

    void acceptLoop();
    void readLoop(const std::shared_ptr<Client>& c);
    void writeLoop(const std::shared_ptr<Client>& c);
    void authenticate(const std::shared_ptr<Client>& c, const Command& cmd);
    // Encodes the line (once, for every client) only when some client is authorised.
    void publishLine(bool reply, const std::function<base::Result<std::string>()>& encode);
    void sendEvent(const std::shared_ptr<Client>& c, std::string_view type, const nlohmann::json& payload);
    void dropClient(const std::shared_ptr<Client>& c);
    void stop(Client& c);
    void leaveUnauthenticated(Client& c);
    void reap(bool all);

    const std::string addr_;
    // Every published line, stored once for all the clients' queues.
    const std::shared_ptr<LineLog> log_;
    std::unique_ptr<platform::Listener> ln_;
    mutable std::shared_mutex mu_;  // ln_, clients_, h_, closed_
    std::shared_ptr<const ClientList> clients_;
    CommandHandler h_;
    bool closed_ = false;
    const std::string token_;
    const ServerOptions opts_;

    std::atomic<std::size_t> unauthenticated_{0};
    base::Task acceptTask_;
    std::mutex runMu_;  // running_
    std::list<Running> running_;
};

std::unique_ptr<Server> NewServer(std::string addr, std::string token, ServerOptions options = {});

// True for the event types that answer a command ("command.rx", "command.ok", "command.error",
// ...): the one a client waits for, never dropped on the way to it.
bool isReply(std::string_view type);

}  // namespace korvane::uibridge
