// The loopback HTTP server of the web shell (see shell.h for what the pages see).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "velm_ui/shell/assets.h"
#include "velm_ui/shell/event_hub.h"
#include "velm_ui/shell/shell.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace korvane::shell {

// The secret cookie's name is this prefix and the server's port: browsers keep cookies apart by host,
// not by port, so the main window and the engine settings window (each its own process and secret on
// 127.0.0.1) would otherwise replace each other's cookie.
inline constexpr std::string_view kSecretCookiePrefix = "korvane_secret_";
inline constexpr std::string_view kStartPath = "/__korvane/start";

struct ServerOptions {
    std::map<std::string, BoundMethod> methods;
    AssetRewrite rewrite;
    std::span<const Asset> assets;
    std::chrono::milliseconds keepAliveComment{15000};  // idle SSE streams get a comment this often
    std::size_t maxQueuedEventBytes = 16 << 20;
    std::size_t maxQueuedEvents = 512;  // per page, as the core's bridge queues per client
    // Events whose latest one a page that lost events gets again (EventHub::defaultStateEvents).
    std::vector<std::string> stateEvents = EventHub::defaultStateEvents();
    // How long an ordinary answer (a page, a call's result) may wait for the page to take it. The
    // event stream is not held to it: its pace is the hub's queue bound and reply reserve.
    std::chrono::milliseconds writeTimeout{5000};
};

// The answers of the latest calls that came with a key. A page gives each call a key of its own and
// sends it again, under the same key, when a try brought no answer: HTTP/1.1 gives a request sent
// on a kept-alive connection just as the server closes it as idle no answer at all, and an answer
// can be lost with its connection too. The method runs once per key; a repeat gets the answer of
// that run, after waiting for it while it still runs.
class CallLedger {
  public:
    // At most this many answers are kept, and at most this many bytes of them; the oldest go first.
    // A page sends its repeat within seconds: these bound the memory, not a repeat's chance.
    static constexpr std::size_t kMaxAnswers = 256;
    static constexpr std::size_t kMaxBytes = 4 << 20;

    // The answer of the call with `key`: `run`'s, run here unless a call with this key ran already
    // or runs now.
    std::string answer(const std::string& key, const std::function<std::string()>& run);

  private:
    struct Entry {
        bool done = false;
        std::string text;
    };
    void trim();  // with mu_ held

    std::mutex mu_;
    std::condition_variable answered_;
    std::map<std::string, std::shared_ptr<Entry>> byKey_;
    std::list<std::string> order_;  // keys, oldest first
    std::size_t bytes_ = 0;
};

class Server {
  public:
    explicit Server(ServerOptions opts);
    ~Server();  // stop()
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1 on a port the system picks and serves on a thread of its own.
    base::Status start();
    void stop();

    int port() const { return port_; }
    std::string origin() const;
    // The one-time address that sets the secret cookie and leads to "/".
    std::string startURL() const;
    const std::string& secret() const { return secret_; }
    // The name of the cookie that carries the secret.
    std::string cookieName() const;
    EventHub& hub() { return hub_; }
    void emit(std::string_view name, std::string_view json) { hub_.emit(name, json); }

  private:
    // The steps of start(): the routes, each served by one handler below, then the listener.
    void route(httplib::Server& s);
    base::Status listen();
    // Whether a request may reach the routes; a refused one gets its answer here.
    bool admit(const httplib::Request& req, httplib::Response& res) const;
    void serveStart(const httplib::Request& req, httplib::Response& res);
    void serveEvents(const httplib::Request& req, httplib::Response& res);
    void serveCall(const httplib::Request& req, httplib::Response& res);
    // Runs the bound method a call names; its answer's text.
    std::string runCall(const nlohmann::json& call) const;
    void serveAsset(const httplib::Request& req, httplib::Response& res) const;

    ServerOptions opts_;
    std::string secret_;
    std::string startCode_;
    std::atomic<bool> startUsed_{false};
    EventHub hub_;
    CallLedger calls_;
    std::unique_ptr<httplib::Server> http_;
    std::thread thread_;
    int port_ = 0;
    std::mutex stopMu_;
};

// 64 lower-case hexadecimal digits from the secure random source.
base::Result<std::string> randomHex32();

}  // namespace korvane::shell
