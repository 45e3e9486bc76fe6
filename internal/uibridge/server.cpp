#include "internal/uibridge/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <thread>
#include <utility>

#include "internal/base/linescanner.h"
#include "internal/platform/socket.h"
#include "internal/uibridge/auth.h"
#include "internal/uibridge/records.h"
#include "internal/uibridge/startup.h"

namespace korvane::uibridge {
namespace {

// After accept fails for lack of descriptors or memory, wait a little instead of spinning.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);
// Bytes handed to one write call at most; its write deadline covers no more than this.
constexpr std::size_t kMaxWriteBytes = 256 * 1024;
// How long a line may wait in its queue before the writer task writes it (or the publisher does). Events come
// in bursts (one read of the receiver gives a dozen or more); the pause lets a burst gather into one write.
constexpr auto kGatherPause = std::chrono::milliseconds(2);
// Queued lines that the publisher writes itself, at once (see LineQueue): two write calls' worth,
// a quarter of the usual queue.
constexpr std::size_t kSendLines = 2 * platform::Conn::kMaxWriteParts;
// Pauses a writer that has emptied its queue waits for more lines before it sleeps until woken: in
// a stream of events it looks again every pause instead of being woken for each burst.
constexpr int kLingerPauses = 5;
// Lines handed to one write call (and its deadline) at most.
constexpr std::size_t kMaxWriteLines = platform::Conn::kMaxWriteParts;
// Lines per block of the log.
constexpr std::size_t kBlockLines = 32;

}  // namespace

class LineQueue;

// Every line on its way to the clients, stored once. Lines are kept in blocks of consecutive
// lines; a client's queue holds references to the blocks of the lines queued for it, so one line
// costs one copy and one lock whatever the number of clients, and a block lives until the last
// queue that holds one of its lines has written it. One mutex guards the log and every queue's
// state.
class LineLog {
  public:
    struct Block {
        Block() { lines.reserve(kBlockLines); }
        std::vector<std::string> lines;  // never reallocated: writers keep views into it
    };

    // Appends the line for the given queues; a queue that is closed or full misses it. Queues
    // that are half full are then written to at once, if their sockets take it (LineQueue::help).
    void append(std::string line, std::span<LineQueue* const> to);

    std::mutex mu;

  private:
    std::shared_ptr<Block> current_;  // the block that takes the next line
};

// A bounded ring of values, for the queues: no allocation once made.
template <typename T>
class Ring {
  public:
    explicit Ring(std::size_t capacity) : items_(capacity) {}
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return items_[(head_ + i) % items_.size()]; }
    T& back() { return (*this)[size_ - 1]; }
    void push(T v) { items_[(head_ + size_++) % items_.size()] = std::move(v); }
    void pop() {
        items_[head_] = T{};
        head_ = (head_ + 1) % items_.size();
        --size_;
    }

  private:
    std::vector<T> items_;
    std::size_t head_ = 0, size_ = 0;
};

// One client's lines on their way to its socket. A line stays queued until it is written, so a
// client holds at most `capacity` lines, written or being written; beyond them a line is dropped
// for that client.
//
// Who writes: a writer task that the machine does not run in time (a loaded machine may leave a
// runnable task waiting for several milliseconds, also while it holds the socket, while a fast
// receiver fills 512 lines in five) would lose lines of a client that reads everything. So once
// 128 lines are queued (two write calls' worth), the publisher itself writes what the socket takes
// without waiting (MSG_DONTWAIT), unless the writer is writing at that moment; in a fast stream of
// events the publisher, which runs whenever lines come, does the writing. The writer task writes
// the lines that have waited a pause (the end of a burst, a slow stream: one write per burst
// rather than one per line), and waits for room when the socket is full: a client loses lines
// only when it does not read.
class LineQueue {
  public:
    LineQueue(std::shared_ptr<LineLog> log, std::size_t capacity, int fd)
        : log_(std::move(log)),
          capacity_(capacity == 0 ? 1 : capacity),
          fd_(fd),
          lines_(capacity_),
          pins_(capacity_) {}

    // Queues the line for this client alone (see LineLog::append); never waits.
    void push(std::string line) {
        LineQueue* self = this;
        log_->append(std::move(line), std::span<LineQueue* const>(&self, 1));
    }

    // The lines of one write call from the front of the queue, the first one without the bytes
    // already written, and the blocks that keep them while they are written.
    struct Group {
        std::vector<std::string_view> parts;
        std::vector<std::shared_ptr<const LineLog::Block>> pins;
        std::uint64_t generation = 0;
    };

    // Waits until a queued line has waited a pause (or the queue is closed); false once the queue
    // is closed and empty.
    bool waitForLines() {
        std::unique_lock lock(log_->mu);
        for (int lingered = 0;;) {
            if (lines_.empty()) {
                if (closed_) return false;
                if (lingered < kLingerPauses) {
                    ++lingered;
                    cv_.wait_for(lock, kGatherPause);
                } else {
                    idle_ = true;  // the next line wakes the writer
                    cv_.wait(lock);
                    idle_ = false;
                }
                continue;
            }
            lingered = 0;
            const auto waited = std::chrono::steady_clock::now() - oldestAt_;
            if (closed_ || waited >= kGatherPause) return true;
            cv_.wait_for(lock, kGatherPause - waited);
        }
    }

    // Held while writing to the socket, by the writer task or by a publisher that helps.
    std::mutex writeMu;

    // With writeMu held: the next group to write; false when nothing is queued.
    bool front(Group& g) {
        g.parts.clear();
        g.pins.clear();
        std::lock_guard lock(log_->mu);
        g.generation = generation_;
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < lines_.size() && g.parts.size() < kMaxWriteLines; ++i) {
            const Entry e = lines_[i];
            std::string_view line = e.block->lines[e.index];
            if (i == 0) line.remove_prefix(frontOffset_);
            if (i > 0 && bytes + line.size() > kMaxWriteBytes) break;
            g.parts.push_back(line);
            bytes += line.size();
            if (g.pins.empty() || g.pins.back().get() != e.block) {
                for (std::size_t k = 0; k < pins_.size(); ++k) {
                    if (pins_[k].get() == e.block) {
                        g.pins.push_back(pins_[k]);
                        break;
                    }
                }
            }
        }
        return !g.parts.empty();
    }

    // With writeMu held: `sent` bytes of the group `g` have been written.
    void written(const Group& g, std::size_t sent) {
        std::lock_guard lock(log_->mu);
        if (g.generation != generation_) return;  // discarded meanwhile
        // What is left came after the written lines: it starts its wait now, at the latest.
        struct Restart {
            LineQueue& q;
            ~Restart() {
                if (!q.lines_.empty()) q.oldestAt_ = std::chrono::steady_clock::now();
            }
        } restart{*this};
        for (std::string_view part : g.parts) {
            if (sent < part.size()) {
                frontOffset_ += sent;
                break;
            }
            sent -= part.size();
            frontOffset_ = 0;
            lines_.pop();
            // Blocks before the new front line are no longer needed by this client.
            while (!pins_.empty() && (lines_.empty() || pins_[0].get() != lines_[0].block)) pins_.pop();
        }
    }

    // Writes what the socket takes now, without waiting, unless the writer is writing. Runs on
    // the publisher, for a queue that holds a quarter of its lines.
    void help() {
        std::unique_lock w(writeMu, std::try_to_lock);
        if (!w) return;
        thread_local Group g;
        for (int calls = 0; calls < 4 && front(g); ++calls) {
            iovec iov[platform::Conn::kMaxWriteParts];
            const std::size_t n = std::min(g.parts.size(), platform::Conn::kMaxWriteParts);
            std::size_t want = 0;
            for (std::size_t i = 0; i < n; ++i) {
                iov[i].iov_base = const_cast<char*>(g.parts[i].data());
                iov[i].iov_len = g.parts[i].size();
                want += g.parts[i].size();
            }
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = n;
            const ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            // A full socket, or an error that the writer will meet and act on.
            if (r <= 0) break;
            written(g, static_cast<std::size_t>(r));
            if (static_cast<std::size_t>(r) < want) break;
        }
        g.parts.clear();
        g.pins.clear();
    }

    // Ends queueing; the writer still writes what is queued.
    void close() {
        std::lock_guard lock(log_->mu);
        closed_ = true;
        cv_.notify_all();
    }
    void discard() {
        std::lock_guard lock(log_->mu);
        while (!lines_.empty()) lines_.pop();
        while (!pins_.empty()) pins_.pop();
        frontOffset_ = 0;
        ++generation_;
    }

  private:
    friend class LineLog;
    struct Entry {
        const LineLog::Block* block = nullptr;
        std::uint32_t index = 0;
    };

    // Under the log's mutex: queues the last line of `block` unless closed or full; true when the
    // queue should be helped (help()).
    bool accept(const std::shared_ptr<LineLog::Block>& block) {
        if (closed_ || lines_.size() >= capacity_) return false;  // dropped for this client only
        if (lines_.empty()) oldestAt_ = std::chrono::steady_clock::now();
        lines_.push({block.get(), static_cast<std::uint32_t>(block->lines.size() - 1)});
        if (pins_.empty() || pins_.back() != block) pins_.push(block);
        if (idle_) {
            idle_ = false;
            cv_.notify_one();
        }
        return lines_.size() >= kSendLines;
    }

    const std::shared_ptr<LineLog> log_;
    const std::size_t capacity_;
    const int fd_;
    // Everything below is guarded by the log's mutex.
    std::condition_variable cv_;
    Ring<Entry> lines_;                                 // queued lines, written or not
    Ring<std::shared_ptr<const LineLog::Block>> pins_;  // their blocks, in order
    std::size_t frontOffset_ = 0;                       // bytes of the first line already written
    std::uint64_t generation_ = 0;                      // counts discard()
    std::chrono::steady_clock::time_point oldestAt_;    // when the first queued line came, about
    bool idle_ = false;                                 // the writer sleeps until woken
    bool closed_ = false;
};

void LineLog::append(std::string line, std::span<LineQueue* const> to) {
    // The queues to help, reused by each publishing thread.
    thread_local std::vector<LineQueue*> help;
    help.clear();
    {
        std::lock_guard lock(mu);
        if (!current_ || current_->lines.size() == kBlockLines) {
            // The log keeps only the block being filled; queues hold the older ones they still need.
            current_ = std::make_shared<Block>();
        }
        current_->lines.push_back(std::move(line));
        for (LineQueue* q : to) {
            if (q->accept(current_)) help.push_back(q);
        }
    }
    for (LineQueue* q : help) q->help();
}

namespace {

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
    Client(std::unique_ptr<platform::Conn> c, std::shared_ptr<LineLog> log, std::size_t capacity)
        : conn(std::move(c)), queue(std::move(log), capacity, conn->fd()) {}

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
      log_(std::make_shared<LineLog>()),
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
        auto c = std::make_shared<Client>(std::move(*conn), log_, opts_.queueCapacity);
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
    LineQueue::Group g;
    while (c->queue.waitForLines()) {
        // One write call per bounded group of lines, each with its own deadline, until the queue
        // is empty (a publisher may have written some of it meanwhile).
        for (;;) {
            if (c->done.load()) return;
            std::lock_guard w(c->queue.writeMu);
            if (!c->queue.front(g)) break;
            c->conn->setWriteDeadline(
                platform::Clock::now() +
                std::chrono::duration_cast<platform::Clock::duration>(opts_.writeTimeout));
            if (!c->conn->writeAllv(g.parts)) {
                dropClient(c);
                return;
            }
            std::size_t bytes = 0;
            for (std::string_view part : g.parts) bytes += part.size();
            c->queue.written(g, bytes);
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
    c->queue.push(std::move(*line));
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
    // The clients' queues, reused by each publishing thread.
    thread_local std::vector<LineQueue*> to;
    to.clear();
    for (const auto& c : *clients) {
        if (wanted(c)) to.push_back(&c->queue);
    }
    if (to.empty()) return;
    auto encoded = encode();
    if (!encoded) return;
    // One encoding, stored once for every client's queue; a full queue drops the line for that
    // client only. The list holds the clients until the append is done.
    log_->append(std::move(*encoded), to);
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
