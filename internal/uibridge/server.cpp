#include "internal/uibridge/server.h"

#include <algorithm>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "internal/base/linescanner.h"
#include "internal/platform/socket.h"
#include "internal/uibridge/auth.h"
#include "internal/uibridge/records.h"
#include "internal/uibridge/startup.h"

namespace korvane::uibridge {
namespace {

using Line = std::shared_ptr<const std::string>;

// After accept fails for lack of descriptors or memory, wait a little instead of spinning.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);
// Bytes handed to one write call at most; its write deadline covers no more than this.
constexpr std::size_t kMaxWriteBytes = 256 * 1024;
// How long a woken writer lets the rest of a burst of events arrive before it writes. Events come
// in bursts (one read of the receiver gives a dozen or more); without the pause a writer that is
// faster than the publisher would be woken, and would write, once per line.
constexpr auto kGatherPause = std::chrono::microseconds(200);

// A client's lines on their way to its writer. The writer takes everything queued at once, so a
// burst of events costs one wake and a few write calls rather than one of each per line; the
// publisher wakes it only when it sleeps on an empty queue. Lines the writer holds but has not yet
// written still count against the capacity: a client that stops reading holds at most `capacity`
// lines.
class LineQueue {
  public:
    explicit LineQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // Queues the line unless the queue is closed or full (then the line is dropped); never waits.
    void push(Line line) {
        bool wake = false;
        {
            std::lock_guard lock(mu_);
            if (closed_ || items_.size() + held_ >= capacity_) return;
            items_.push_back(std::move(line));
            wake = std::exchange(sleeping_, false);
        }
        if (wake) cv_.notify_one();
    }
    // Waits for lines and moves every queued one into `out` (emptied first); false once the queue
    // is closed and empty. The caller reports each written part through written().
    bool takeAll(std::vector<Line>& out) {
        out.clear();
        std::unique_lock lock(mu_);
        held_ = 0;
        if (items_.empty()) {
            while (items_.empty()) {
                if (closed_) return false;
                sleeping_ = true;
                cv_.wait(lock);
            }
            sleeping_ = false;
            // Woken by the first line of a burst: no publisher wakes it while it waits here.
            if (!closed_) cv_.wait_for(lock, kGatherPause);
        }
        // The two vectors trade storage, so neither allocates once both have grown.
        out.swap(items_);
        held_ = out.size();
        return true;
    }
    void written(std::size_t n) {
        std::lock_guard lock(mu_);
        held_ -= std::min(n, held_);
    }
    // Ends queueing; the writer still takes what is queued.
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        sleeping_ = false;
        cv_.notify_all();
    }
    void discard() {
        std::lock_guard lock(mu_);
        items_.clear();
    }

  private:
    const std::size_t capacity_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Line> items_;
    std::size_t held_ = 0;  // taken by the writer, not yet written
    bool closed_ = false;
    bool sleeping_ = false;
};

std::string stringField(const PayloadMap& p, const char* key, bool& present) {
    auto it = p.find(key);
    if (it == p.end() || !it->second.is_string()) {
        present = false;
        return {};
    }
    return it->second.get<std::string>();
}

}  // namespace

// How long Close waits for queued lines to reach the clients.
constexpr std::chrono::milliseconds kCloseFlush{500};

struct Server::Client {
    explicit Client(std::unique_ptr<platform::Conn> c, std::size_t capacity)
        : conn(std::move(c)), queue(capacity) {}

    std::unique_ptr<platform::Conn> conn;
    LineQueue queue;  // closed by stop(): the `done` signal
    std::once_flag stopOnce;
    std::atomic<bool> done{false};
    std::atomic<bool> authorized{false};
    std::mutex grantMu;  // held while the grant is queued and `authorized` set, as one step
    std::atomic<bool> authOnce{false};
    std::atomic<bool> unauthenticated{false};  // counted in unauthenticated_
    std::string challenge;
    platform::Clock::time_point accepted;
    std::atomic<int> tasksEnded{0};
    std::atomic<bool> writerEnded{false};
};

// A client's two tasks, kept apart from the client record so that a task never owns (and so
// never destroys) itself. Joined by reap() once both have ended, or by the destructor.
struct Server::Running {
    std::shared_ptr<Client> client;
    base::Task reader;
    base::Task writer;
};

Server::Server(std::string addr, std::string token, ServerOptions options)
    : addr_(std::move(addr)),
      clients_(std::make_shared<const ClientList>()),
      token_(std::move(token)),
      opts_(std::move(options)) {}

Server::~Server() {
    Close();
    acceptTask_.join();
    reap(true);
}

std::unique_ptr<Server> NewServer(std::string addr, std::string token, ServerOptions options) {
    return std::make_unique<Server>(std::move(addr), std::move(token), std::move(options));
}

void Server::SetCommandHandler(CommandHandler h) {
    std::unique_lock lock(mu_);
    h_ = std::move(h);
}

base::Status Server::Start() {
    auto fail = [&](base::Error cause) {
        return base::fail(base::wrap(fmt::format("uibridge listen {}", addr_), std::move(cause)));
    };
    if (auto ok = checkToken(token_); !ok) return fail(ok.error());
    auto hp = platform::splitHostPort(addr_);
    if (!hp) return fail(hp.error());
    if (!isLoopbackHost(hp->host)) return fail(base::Error("address is not a loopback address"));
    {
        std::shared_lock lock(mu_);
        if (closed_) return fail(base::Error("server is closed"));
        if (ln_) return fail(base::Error("server is already listening"));
    }
    auto ln = platform::listenTCP(addr_);
    if (!ln) return fail(ln.error());
    {
        std::unique_lock lock(mu_);
        if (closed_ || ln_)
            return fail(base::Error(closed_ ? "server is closed" : "server is already listening"));
        ln_ = std::move(*ln);
    }
    acceptTask_ = base::Task("uibridge accept", [this] { acceptLoop(); });
    return {};
}

std::string Server::Addr() const {
    std::shared_lock lock(mu_);
    return ln_ ? ln_->addr() : addr_;
}

void Server::acceptLoop() {
    platform::Listener* ln = nullptr;
    {
        std::shared_lock lock(mu_);
        ln = ln_.get();
    }
    if (ln == nullptr) return;
    for (;;) {
        auto conn = ln->accept();
        if (!conn) {
            {
                std::shared_lock lock(mu_);
                if (closed_) return;
            }
            int err = base::errnoOf(conn.error());
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                std::this_thread::sleep_for(kAcceptRetryPause);
            }
            continue;
        }
        reap(false);

        std::shared_ptr<Client> evicted;
        auto c = std::make_shared<Client>(std::move(*conn), opts_.queueCapacity);
        c->accepted = platform::Clock::now();
        auto nonce = opts_.nonceSource ? opts_.nonceSource() : randomNonce();
        if (!nonce) {
            c->conn->close();
            continue;
        }
        c->challenge = std::move(*nonce);
        {
            std::unique_lock lock(mu_);
            if (closed_) {
                lock.unlock();
                stop(*c);
                return;
            }
            // Unauthenticated connections cost two tasks each, so they are capped; but refusing the
            // newcomer would let anyone holding enough silent connections keep the token holder out.
            // The oldest waiting connection gives way instead: the client list is in accept order.
            if (unauthenticated_.load() >= opts_.maxUnauthenticated) {
                for (const auto& other : *clients_) {
                    if (other->unauthenticated.exchange(false)) {
                        unauthenticated_.fetch_sub(1);
                        evicted = other;
                        break;
                    }
                }
            }
            unauthenticated_.fetch_add(1);
            c->unauthenticated.store(true);
            auto next = std::make_shared<ClientList>(*clients_);
            next->push_back(c);
            clients_ = std::move(next);
        }
        if (evicted) {
            dropClient(evicted);
            evicted.reset();
        }
        c->conn->setReadDeadline(c->accepted + std::chrono::duration_cast<platform::Clock::duration>(
                                                   std::min(opts_.silentTimeout, opts_.authTimeout)));
        {
            std::lock_guard lock(runMu_);
            Running& r = running_.emplace_back();
            r.client = c;
            // Whatever ends a task (a handler that throws included), it is counted as ended, and
            // the end of the reader drops the client.
            struct Ended {
                Server* s;
                const std::shared_ptr<Client>& c;
                bool drop;
                ~Ended() {
                    if (drop) s->dropClient(c);
                    c->tasksEnded.fetch_add(1);
                }
            };
            r.writer = base::Task("uibridge writer", [this, c] {
                Ended ended{this, c, false};
                writeLoop(c);
            });
            r.reader = base::Task("uibridge reader", [this, c] {
                Ended ended{this, c, true};
                readLoop(c);
            });
        }
        sendEvent(c, "bridge.challenge", nlohmann::json{{"nonce", c->challenge}});
    }
}

void Server::reap(bool all) {
    std::list<Running> ended;
    {
        std::lock_guard lock(runMu_);
        for (auto it = running_.begin(); it != running_.end();) {
            auto next = std::next(it);
            if (all || it->client->tasksEnded.load() == 2) ended.splice(ended.end(), running_, it);
            it = next;
        }
    }
    // Destroying the tasks joins them, outside the lock.
    ended.clear();
}

void Server::readLoop(const std::shared_ptr<Client>& c) {
    platform::Conn& conn = *c->conn;
    bool spoke = false;
    auto read = [&](std::span<char> buf) {
        auto n = conn.read(buf.data(), buf.size());
        // Its first bytes lift a connection from the silent grace to the whole authentication time.
        if (n && *n > 0 && !std::exchange(spoke, true) && !c->authorized.load()) {
            conn.setReadDeadline(c->accepted +
                                 std::chrono::duration_cast<platform::Clock::duration>(opts_.authTimeout));
        }
        return n;
    };
    base::LineScanner lines(read, opts_.maxLineBytes);
    // End of stream, a read error or an over-long line all end the connection.
    while (lines.scan()) {
        auto cmd = decodeCommand(lines.text());
        if (!cmd) continue;
        if (cmd->Action == "bridge_auth") {
            authenticate(c, *cmd);
            continue;
        }
        if (!c->authorized.load()) continue;
        CommandHandler h;
        {
            std::shared_lock lock(mu_);
            h = h_;
        }
        if (h) h(*cmd);
    }
}

void Server::writeLoop(const std::shared_ptr<Client>& c) {
    struct MarkEnded {
        Client& c;
        ~MarkEnded() { c.writerEnded.store(true); }
    } mark{*c};
    std::vector<Line> batch;
    std::vector<std::string_view> parts;
    parts.reserve(platform::Conn::kMaxWriteParts);
    while (c->queue.takeAll(batch)) {
        for (std::size_t i = 0; i < batch.size();) {
            if (c->done.load()) return;
            // One write call per bounded group of lines, each with its own deadline.
            parts.clear();
            std::size_t bytes = 0;
            while (i < batch.size() && parts.size() < platform::Conn::kMaxWriteParts &&
                   (parts.empty() || bytes + batch[i]->size() <= kMaxWriteBytes)) {
                parts.emplace_back(*batch[i]);
                bytes += batch[i]->size();
                ++i;
            }
            c->conn->setWriteDeadline(
                platform::Clock::now() +
                std::chrono::duration_cast<platform::Clock::duration>(opts_.writeTimeout));
            if (!c->conn->writeAllv(parts)) {
                dropClient(c);
                return;
            }
            c->queue.written(parts.size());
        }
    }
}

void Server::authenticate(const std::shared_ptr<Client>& c, const Command& cmd) {
    bool haveServer = true, haveClient = true, haveProof = true;
    std::string serverNonce = stringField(cmd.Payload, "server_nonce", haveServer);
    std::string clientNonce = stringField(cmd.Payload, "client_nonce", haveClient);
    std::string proof = stringField(cmd.Payload, "proof", haveProof);

    bool granted = false;
    // Only an answer to this connection's own challenge with a usable client nonce counts as the
    // one attempt; anything less is refused without using it up.
    if (!token_.empty() && haveServer && haveClient && haveProof && serverNonce == c->challenge &&
        clientNonce.size() >= kMinNonceLength) {
        bool expected = false;
        if (c->authOnce.compare_exchange_strong(expected, true)) {
            granted = proofEqual(authProof(token_, proofMessage(kClientProofLabel, serverNonce, clientNonce)),
                                 proof);
        }
    }
    nlohmann::json reply = {
        {"authenticated", granted},
        {"server_nonce", serverNonce},
        {"client_nonce", clientNonce},
    };
    // A connection closed to make room for a newer one may still be reading its last line: it is
    // on its way out and is not granted.
    if (granted && !c->unauthenticated.exchange(false)) granted = false;
    if (granted) {
        unauthenticated_.fetch_sub(1);
        // Runs on the reader itself, between two reads: the next read waits without limit.
        c->conn->setReadDeadline(platform::kNoDeadline);
        reply["proof"] = authProof(token_, proofMessage(kServerProofLabel, serverNonce, clientNonce));
    }
    // The grant goes into the queue before any event may (none may reach the client before the proof
    // that the server knows the token), and every event published once the client can have read it
    // follows it.
    std::lock_guard grant(c->grantMu);
    sendEvent(c, "bridge.auth", reply);
    if (granted) c->authorized.store(true);
}

void Server::sendEvent(const std::shared_ptr<Client>& c, std::string_view type,
                       const nlohmann::json& payload) {
    auto line = encodeEventLine(type, payload.get_ref<const PayloadMap&>(), std::chrono::system_clock::now());
    if (!line) return;
    if (c->done.load()) return;
    c->queue.push(std::make_shared<const std::string>(std::move(*line)));
}

void Server::Publish(std::string_view type, const nlohmann::json& payload) {
    static const PayloadMap kEmpty;
    const PayloadMap* p = &kEmpty;
    if (payload.is_object()) {
        p = &payload.get_ref<const PayloadMap&>();
    } else if (!payload.is_null()) {
        return;  // not an object: nothing a client could decode
    }
    publishLine([&] { return encodeEventLine(type, *p, std::chrono::system_clock::now()); });
}

void Server::PublishPayload(std::string_view type, const PayloadWriter& payload) {
    publishLine([&] { return encodeEventLine(type, payload, std::chrono::system_clock::now()); });
}

void Server::publishLine(const std::function<base::Result<std::string>()>& encode) {
    std::shared_ptr<const ClientList> clients;
    {
        std::shared_lock lock(mu_);
        clients = clients_;
    }
    // Nobody to deliver to: the event is not even encoded.
    const auto wanted = [](const std::shared_ptr<Client>& c) {
        if (c->done.load()) return false;
        if (c->authorized.load()) return true;
        // A grant may be on its way into the queue: wait for it rather than miss the client.
        std::lock_guard grant(c->grantMu);
        return c->authorized.load();
    };
    if (std::none_of(clients->begin(), clients->end(), wanted)) return;
    auto encoded = encode();
    if (!encoded) return;
    // One encoding, shared by every client's queue.
    Line line = std::make_shared<const std::string>(std::move(*encoded));
    for (const auto& c : *clients) {
        if (wanted(c)) c->queue.push(line);  // a full queue drops the line for this client only
    }
}

void Server::leaveUnauthenticated(Client& c) {
    if (c.unauthenticated.exchange(false)) unauthenticated_.fetch_sub(1);
}

void Server::dropClient(const std::shared_ptr<Client>& c) {
    bool found = false;
    {
        std::unique_lock lock(mu_);
        auto it = std::find(clients_->begin(), clients_->end(), c);
        if (it != clients_->end()) {
            auto next = std::make_shared<ClientList>();
            next->reserve(clients_->size() - 1);
            for (const auto& other : *clients_) {
                if (other != c) next->push_back(other);
            }
            clients_ = std::move(next);
            found = true;
        }
    }
    if (found) stop(*c);
}

void Server::stop(Client& c) {
    std::call_once(c.stopOnce, [&] {
        c.done.store(true);
        leaveUnauthenticated(c);
        c.queue.close();
        c.queue.discard();
        c.conn->close();
    });
}

void Server::Close() {
    std::shared_ptr<const ClientList> clients;
    platform::Listener* ln = nullptr;
    {
        std::unique_lock lock(mu_);
        if (closed_) return;
        closed_ = true;
        ln = ln_.get();
        clients = std::move(clients_);
        clients_ = std::make_shared<const ClientList>();
    }
    // The listener object itself lives until the destructor, after the accept task is joined.
    if (ln != nullptr) ln->close();
    // Lines already queued (the answer to a shutdown among them) still go out: each writer drains its
    // closed queue, for a short while at most, before the connections are cut.
    for (const auto& c : *clients) c->queue.close();
    const auto until = std::chrono::steady_clock::now() + kCloseFlush;
    for (const auto& c : *clients) {
        while (!c->writerEnded.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    for (const auto& c : *clients) stop(*c);
}

}  // namespace korvane::uibridge
