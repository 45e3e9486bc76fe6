#include "internal/uibridge/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

// The fan-out of published lines to the clients, and what keeps it correct without a lock
// between a publisher and a client's writer:
//
// - Blocks. A line is copied once into a block of the log (LineLog). A block is filled only by
//   publishers, under the log's mutex, and each of its lines is written before any queue's tail
//   shows it; after that nobody changes it. A block is held by shared pointers: the log's (only
//   while it is the one being filled) and one pin per queue that holds any of its lines. A queue
//   lets go of its pin, with its writeMu held, once its head is past the block's last line for it,
//   but always keeps its newest pin, which the publisher compares with (LineQueue::pinned_). When
//   the last pin goes, the block goes back to the log's spare pool with its strings' storage, for a
//   publisher to fill again: a writer never frees what a publisher allocated.
// - The 512. A line counts toward a client's queue (queueCapacity, 512 lines) from the moment a
//   publisher adds it (tail_) until a write call takes it (front(): taken_), not until it is
//   written. `tail_ - taken_` is what the bound limits: an event that finds it at the capacity is
//   dropped for that client, a reply may go on into the reserve, and a reply that finds the reserve
//   full closes the queue and drops the client. The lines of the write call in progress (at most
//   kMaxWriteLines) are beyond the capacity, which is why the ring holds capacity + reserve +
//   kMaxWriteLines entries.
// - The indexes. tail_ is moved only by publishers (one at a time, under the log's mutex); head_,
//   taken_ and the front line's offset only by whoever holds the queue's writeMu (the writer task,
//   or a publisher helping a queue half full). Each side publishes its index with a release store
//   and reads the other's with an acquire load, so an entry and its block's line are seen before the
//   index that shows them, and a slot is reused only after the line in it was written.
// - The sleep flag. A writer about to sleep reads the wake count, stores sleeping_ and then loads
//   tail_; a publisher stores tail_ and then loads sleeping_. All four are sequentially consistent,
//   so at least one side sees the other's store: either the writer sees the new line and does not
//   sleep, or the publisher sees the flag and bumps the wake count, and the writer's wait on the
//   count it read before the flag returns at once.
namespace korvane::uibridge {
namespace {

// After accept fails for lack of descriptors or memory, wait a little instead of spinning.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);
// Bytes handed to one write call at most.
constexpr std::size_t kMaxWriteBytes = 256 * 1024;
// How long a line may wait in its queue before the writer task writes it (or the publisher does). Events come
// in bursts (one read of the receiver gives a dozen or more); the pause lets a burst gather into one write,
// and is short enough that in a fast stream the writers, each on its own task, do most of the writing.
constexpr auto kGatherPause = std::chrono::microseconds(500);
// Pauses a writer that has emptied its queue waits for more lines before it sleeps until woken: in
// a stream of events it looks again every pause instead of being woken for each burst.
constexpr int kLingerPauses = 10;
// Lines handed to one write call at most: a whole queue. Each call on a loopback connection costs
// about the same whatever its size (the wake of the reading process dominates), so the fewer the
// better.
constexpr std::size_t kMaxWriteLines = 512;
// Storage of one line kept for the next when its block is taken again.
constexpr std::size_t kKeptLineBytes = 16 * 1024;
// Lines per block of the log.
constexpr std::size_t kBlockLines = 32;

}  // namespace

class LineQueue;

// Every line on its way to the clients, stored once. Lines are kept in blocks of consecutive
// lines; a client's queue holds references to the blocks of the lines queued for it, so one line
// costs one copy whatever the number of clients, and a block lives until the last queue that
// holds one of its lines has written it. The mutex orders the publishers (any task may publish);
// writers never take it.
class LineLog {
  public:
    struct Block {
        std::array<std::string, kBlockLines> lines;  // written once each, before a queue shows them
        std::size_t used = 0;                        // lines stored; the publishers' alone
    };

    // Appends the line for the given queues; a queue that is closed or full misses it, a reply
    // (`reply`) only once the queue's reserve for replies is full too, which ends that queue
    // (LineQueue::overrun). Writers asleep on an empty queue are woken; queues three quarters
    // full are then written to at once, if their sockets take it (LineQueue::help).
    void append(std::string_view line, std::span<LineQueue* const> to, bool reply = false);

    std::mutex mu;

  private:
    // Blocks whose last reference went come back here with their strings' storage, and are taken
    // again by the publishers: lines are copied into storage they allocated, so no writer task
    // frees what the publisher allocates, and nothing waits on the allocator's locks.
    struct Spare {
        std::mutex mu;
        std::vector<std::unique_ptr<Block>> blocks;
    };
    std::shared_ptr<Block> newBlock();

    const std::shared_ptr<Spare> spare_ = std::make_shared<Spare>();
    std::shared_ptr<Block> current_;  // the block that takes the next line
};

// One client's lines on their way to its socket. A line stays queued until it is written, so a
// client holds at most `capacity` lines, written or being written; beyond them an event is dropped
// for that client. A reply is addressed to the client and awaited by it: it may take `reserve`
// lines more, and a reply that finds even those taken closes the queue (the client is dropped, so
// that it learns of the loss by the lost connection instead of waiting for ever).
//
// Who writes: the writer task writes the lines that have waited a short pause, so that with many
// clients the writing is spread over their tasks rather than done by the publisher for all of them.
// Every write call is made without waiting (MSG_DONTWAIT) while holding writeMu; a writer that
// meets a full socket lets go of writeMu while it waits for room. A writer that the machine does
// not run in time (a loaded machine may leave a runnable task waiting for several milliseconds,
// while a fast receiver fills 512 lines in two to five) must not cost lines of a client whose socket
// has room, so the publisher writes too: from half a queue on it writes all that is queued, in one
// call, unless the writer is writing at that moment, and from three quarters on it waits for the
// writer's call to end rather than skip. That wait is as short as one call that does not wait,
// unless the writer was preempted in it, and then the receiver's bytes wait in the kernel, not in
// the queue.
//
// When a client loses events: an event is dropped for a client that has `capacity` lines queued
// that no write call has taken. Since from half a queue on every line is offered to the socket at
// once, lines pile up that far only while the socket takes nothing more: its buffers hold all the
// client has not read. That is a client that stopped reading, and as much a client that reads but
// whose reading thread the machine does not run in time: on a loaded machine, or with the reader in
// a lower scheduling class, a fast receiver fills the socket and the queue between two of its reads.
// Nothing here waits for a client's reader, so a publisher (the core's read loop among them) keeps
// the receiver's pace, and what a client costs stays bounded. An event lost so is lost for that client
// alone, and the lines after it keep their order; replies are not dropped (above).
//
// The queue is a ring with one side that adds (the publishers, one at a time under the log's
// mutex) and one side that takes (whoever holds writeMu: the writer, or a publisher that helps),
// each moving its own index; neither side ever waits for the other. Lines handed to a write call
// are off the queue, as a line a writer has taken is, and the queue takes `capacity` lines beside
// them; they are let go once written.
class LineQueue {
  public:
    LineQueue(std::shared_ptr<LineLog> log, std::size_t capacity, std::size_t reserve, int fd)
        : log_(std::move(log)),
          capacity_(capacity == 0 ? 1 : capacity),
          reserve_(reserve),
          helpAt_(std::max<std::size_t>(1, capacity_ / 2)),
          mustHelpAt_(std::max<std::size_t>(1, capacity_ * 3 / 4)),
          fd_(fd),
          lines_(capacity_ + reserve_ + kMaxWriteLines),
          pins_(capacity_ + reserve_ + kMaxWriteLines + 2) {}

    // Queues the line for this client alone (see LineLog::append); never waits.
    void push(std::string_view line, bool reply) {
        LineQueue* self = this;
        log_->append(line, std::span<LineQueue* const>(&self, 1), reply);
    }

    // A reply found the queue and its reserve full: the queue is closed, and its client must go.
    bool overrun() const { return overrun_.load(); }

    // The lines of one write call from the front of the queue, the first one without the bytes
    // already written.
    struct Group {
        std::vector<std::string_view> parts;
    };

    // Waits until a queued line has waited a pause (or the queue is closed); false once the queue
    // is closed and empty. Sleeps without being woken while lines come (the publisher writes a
    // fast stream itself): only a writer asleep on an empty queue is woken, by the next line.
    bool waitForLines() {
        for (int lingered = 0;;) {
            const bool empty = tail_.load(std::memory_order_acquire) == head_.load(std::memory_order_acquire);
            if (empty) {
                if (closed_.load()) return false;
                if (lingered < kLingerPauses) {
                    ++lingered;
                    std::this_thread::sleep_for(kGatherPause);
                    continue;
                }
                // Asleep until the next line (or close) wakes it. This store and the load of
                // `tail_` after it, like the publisher's store of `tail_` (accept) and its load of
                // `sleeping_` after it (wake), are sequentially consistent: either the publisher
                // sees `sleeping_` or this sees its line.
                const std::uint32_t seen = wakes_.load();
                sleeping_.store(true, std::memory_order_seq_cst);
                if (tail_.load(std::memory_order_seq_cst) == head_.load(std::memory_order_relaxed) &&
                    !closed_.load()) {
                    wakes_.wait(seen);
                }
                sleeping_.store(false, std::memory_order_relaxed);
                continue;
            }
            lingered = 0;
            const auto waited = std::chrono::steady_clock::now() - oldestAt();
            if (closed_.load() || waited >= kGatherPause) return true;
            std::this_thread::sleep_for(kGatherPause - waited);
        }
    }

    // Held while writing to the socket, by the writer task or by a publisher that helps; the
    // taking side of the ring is its holder's.
    std::mutex writeMu;

    // With writeMu held: the next group to write; false when nothing is queued.
    bool front(Group& g) {
        g.parts.clear();
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        const std::uint64_t tail = tail_.load(std::memory_order_acquire);
        std::size_t bytes = 0;
        for (std::uint64_t i = head; i < tail && g.parts.size() < kMaxWriteLines; ++i) {
            const Entry e = lines_[i % lines_.size()];
            std::string_view line = e.block->lines[e.index];
            if (i == head) line.remove_prefix(frontOffset_);
            if (i > head && bytes + line.size() > kMaxWriteBytes) break;
            g.parts.push_back(line);
            bytes += line.size();
        }
        // The group's lines are off the queue now, on their way to the socket, as a line the writer
        // has taken is: the queue takes `capacity` lines beside them.
        if (head + g.parts.size() > taken_.load(std::memory_order_relaxed)) {
            taken_.store(head + g.parts.size(), std::memory_order_release);
        }
        return !g.parts.empty();
    }

    // With writeMu held: `sent` bytes of the group `g` have been written.
    void written(const Group& g, std::size_t sent) {
        std::uint64_t head = head_.load(std::memory_order_relaxed);
        const std::uint64_t was = head;
        for (std::string_view part : g.parts) {
            if (sent < part.size()) {
                frontOffset_ += sent;
                break;
            }
            sent -= part.size();
            frontOffset_ = 0;
            ++head;
        }
        if (head == was) return;
        head_.store(head, std::memory_order_release);
        // What is left came after the written lines: it starts its wait now, at the latest.
        if (tail_.load(std::memory_order_acquire) != head) setOldestAt(std::chrono::steady_clock::now());
        releasePins();
    }

    // What one write call did: nothing queued, the whole group written, part of it (the socket is
    // full now), nothing taken (full), or an error (the writer meets it too, and acts on it).
    enum class Sent { Nothing, All, Part, Full, Failed };

    // With writeMu held: writes the front group, as far as the socket takes it without waiting.
    Sent sendFront(Group& g) {
        if (!front(g)) return Sent::Nothing;
        iovec iov[kMaxWriteLines];
        const std::size_t n = std::min(g.parts.size(), kMaxWriteLines);
        std::size_t want = 0;
        for (std::size_t i = 0; i < n; ++i) {
            iov[i].iov_base = const_cast<char*>(g.parts[i].data());
            iov[i].iov_len = g.parts[i].size();
            want += iov[i].iov_len;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = n;
        for (;;) {
            const ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r > 0) {
                written(g, static_cast<std::size_t>(r));
                return static_cast<std::size_t>(r) < want ? Sent::Part : Sent::All;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::Full;
            return Sent::Failed;
        }
    }

    // Runs on the publisher, for a queue half full (`wait` false) or three quarters full (`wait`
    // true): writes what the socket takes now, unless the writer is writing and not `wait`. A
    // client that does not read costs a call per line only until its queue is full: a line that
    // finds it full is dropped without one.
    void help(bool wait) {
        std::unique_lock w(writeMu, std::defer_lock);
        if (wait) {
            w.lock();
        } else if (!w.try_lock()) {
            return;
        }
        thread_local Group g;
        for (int calls = 0; calls < 4; ++calls) {
            if (sendFront(g) != Sent::All) break;
        }
        g.parts.clear();
    }

    // Ends queueing; the writer still writes what is queued.
    void close() {
        {
            std::lock_guard lock(log_->mu);  // no publisher is between its check and its add
            closed_.store(true);
        }
        wakes_.fetch_add(1);
        wakes_.notify_all();
    }
    // With writeMu held, once closed: lets go of every queued line.
    void discard() {
        const std::uint64_t tail = tail_.load(std::memory_order_acquire);
        taken_.store(tail, std::memory_order_release);
        head_.store(tail, std::memory_order_release);
        frontOffset_ = 0;
        const std::uint64_t ptail = pinTail_.load(std::memory_order_acquire);
        for (std::uint64_t p = pinHead_.load(std::memory_order_relaxed); p < ptail; ++p) {
            pins_[p % pins_.size()].reset();
        }
        pinHead_.store(ptail, std::memory_order_release);
    }

  private:
    friend class LineLog;
    struct Entry {
        const LineLog::Block* block = nullptr;
        std::uint32_t index = 0;
    };

    // How the publisher should help a queue after adding to it (help()).
    enum class Help { None, IfFree, Wait };

    // Under the log's mutex: queues the last line of `block` unless closed or full; says whether
    // the queue should be helped.
    Help accept(const std::shared_ptr<LineLog::Block>& block, std::chrono::steady_clock::time_point now,
                bool reply) {
        if (closed_.load(std::memory_order_relaxed)) return Help::None;
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t queued = tail - taken_.load(std::memory_order_acquire);
        if (queued >= capacity_ && !reply) return Help::None;  // an event, dropped for this client only
        if (queued >= capacity_ + reserve_) {
            // No reply is left out of a stream that goes on: the queue takes nothing more (the log's
            // mutex, which close() takes, is held) and the publisher drops the client.
            closed_.store(true);
            overrun_.store(true);
            return Help::None;
        }
        // The block is pinned before its line shows, and the newest pin stays (releasePins), so
        // `pinned_` tells whether this block is held.
        if (pinned_ != block.get()) {
            const std::uint64_t ptail = pinTail_.load(std::memory_order_relaxed);
            pins_[ptail % pins_.size()] = block;
            pinTail_.store(ptail + 1, std::memory_order_release);
            pinned_ = block.get();
        }
        lines_[tail % lines_.size()] = {block.get(), static_cast<std::uint32_t>(block->used - 1)};
        if (tail == head_.load(std::memory_order_acquire)) setOldestAt(now);
        tail_.store(tail + 1, std::memory_order_seq_cst);  // before wake's load (waitForLines)
        if (queued + 1 >= mustHelpAt_) return Help::Wait;
        return queued + 1 >= helpAt_ ? Help::IfFree : Help::None;
    }

    // After accept: wakes a writer asleep on an empty queue.
    void wake() {
        if (sleeping_.load(std::memory_order_seq_cst) && sleeping_.exchange(false)) {
            wakes_.fetch_add(1);
            wakes_.notify_one();
        }
    }

    // With writeMu held: lets go of the blocks before the front line's, but never of the newest
    // pin, which the publisher may still count on (accept).
    void releasePins() {
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        const bool empty = tail_.load(std::memory_order_acquire) == head;
        const LineLog::Block* front = empty ? nullptr : lines_[head % lines_.size()].block;
        std::uint64_t p = pinHead_.load(std::memory_order_relaxed);
        const std::uint64_t ptail = pinTail_.load(std::memory_order_acquire);
        const std::uint64_t was = p;
        while (ptail - p >= 2 && pins_[p % pins_.size()].get() != front) pins_[p++ % pins_.size()].reset();
        if (p != was) pinHead_.store(p, std::memory_order_release);
    }

    std::chrono::steady_clock::time_point oldestAt() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(oldestAt_.load(std::memory_order_relaxed)));
    }
    void setOldestAt(std::chrono::steady_clock::time_point t) {
        oldestAt_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
    }

    const std::shared_ptr<LineLog> log_;
    const std::size_t capacity_;
    const std::size_t reserve_;     // lines beyond capacity_ that only replies take
    const std::size_t helpAt_;      // queued lines from which the publisher writes if the writer is not
    const std::size_t mustHelpAt_;  // queued lines from which the publisher writes in any case
    const int fd_;
    std::vector<Entry> lines_;                                 // ring of queued lines, written or not
    std::vector<std::shared_ptr<const LineLog::Block>> pins_;  // ring of their blocks, in order
    std::atomic<std::uint64_t> head_{0}, tail_{0};             // lines written, lines added
    std::atomic<std::uint64_t> taken_{0};                      // lines handed to a write call
    std::atomic<std::uint64_t> pinHead_{0}, pinTail_{0};       // the same for pins_
    const LineLog::Block* pinned_ = nullptr;                   // the newest pin; the adding side's
    std::size_t frontOffset_ = 0;                              // bytes of the first line already written
    std::atomic<std::chrono::steady_clock::rep> oldestAt_{0};  // when the first queued line came, about
    std::atomic<bool> sleeping_{false};                        // the writer sleeps until woken
    std::atomic<std::uint32_t> wakes_{0};
    std::atomic<bool> closed_{false};
    std::atomic<bool> overrun_{false};
};

std::shared_ptr<LineLog::Block> LineLog::newBlock() {
    std::unique_ptr<Block> b;
    {
        std::lock_guard lock(spare_->mu);
        if (!spare_->blocks.empty()) {
            b = std::move(spare_->blocks.back());
            spare_->blocks.pop_back();
        }
    }
    if (!b) b = std::make_unique<Block>();
    b->used = 0;
    return std::shared_ptr<Block>(b.release(), [spare = spare_](Block* gone) {
        std::unique_ptr<Block> keep(gone);
        // A rare large line (a snapshot) is not kept for good.
        for (std::string& line : keep->lines) {
            if (line.capacity() > kKeptLineBytes) std::string().swap(line);
        }
        std::lock_guard lock(spare->mu);
        // As many as a few queues' worth; beyond them, storage goes back to the allocator.
        if (spare->blocks.size() < 64) spare->blocks.push_back(std::move(keep));
    });
}

void LineLog::append(std::string_view line, std::span<LineQueue* const> to, bool reply) {
    // The queues to help, reused by each publishing thread.
    thread_local std::vector<std::pair<LineQueue*, bool>> help;
    help.clear();
    {
        std::lock_guard lock(mu);
        if (!current_ || current_->used == kBlockLines) {
            // The log keeps only the block being filled; queues hold the older ones they still need.
            current_ = newBlock();
        }
        current_->lines[current_->used++].assign(line);
        // When the line came, for the queues it is the first of: read once for all of them.
        const auto now = std::chrono::steady_clock::now();
        for (LineQueue* q : to) {
            const LineQueue::Help h = q->accept(current_, now, reply);
            if (h != LineQueue::Help::None) help.emplace_back(q, h == LineQueue::Help::Wait);
        }
        for (LineQueue* q : to) q->wake();
    }
    for (auto [q, wait] : help) q->help(wait);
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
    Client(std::unique_ptr<platform::Conn> c, std::shared_ptr<LineLog> log, std::size_t capacity,
           std::size_t reserve)
        : conn(std::move(c)), queue(std::move(log), capacity, reserve, conn->fd()) {}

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

bool isReply(std::string_view type) { return type.starts_with("command."); }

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
        auto c = std::make_shared<Client>(std::move(*conn), log_, opts_.queueCapacity, opts_.replyReserve);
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
        ~MarkEnded() {
            {
                std::lock_guard w(c.queue.writeMu);
                c.queue.discard();
            }
            c.writerEnded.store(true);
        }
    } mark{*c};
    LineQueue::Group g;
    while (c->queue.waitForLines()) {
        // Write calls until the queue is empty (a publisher may have written some of it meanwhile).
        // A full socket is waited on without holding writeMu; the client is dropped when it takes
        // nothing for the write time-out.
        // The last time the socket took bytes (or the writing began): the time-out counts from it.
        auto progress = platform::Clock::now();
        for (;;) {
            if (c->done.load()) return;
            LineQueue::Sent sent;
            {
                std::lock_guard w(c->queue.writeMu);
                sent = c->queue.sendFront(g);
            }
            if (sent == LineQueue::Sent::Nothing) break;
            if (sent == LineQueue::Sent::All || sent == LineQueue::Sent::Part)
                progress = platform::Clock::now();
            if (sent == LineQueue::Sent::All) continue;
            if (sent != LineQueue::Sent::Failed) {  // the socket is full
                c->conn->setWriteDeadline(
                    progress + std::chrono::duration_cast<platform::Clock::duration>(opts_.writeTimeout));
                if (c->conn->waitWritable()) continue;
            }
            c->queue.close();  // nothing more is queued for a client on its way out
            dropClient(c);
            return;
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
    // The handshake lines are this client's own answers: kept as replies are.
    c->queue.push(*line, true);
    if (c->queue.overrun()) dropClient(c);
}

void Server::Publish(std::string_view type, const nlohmann::json& payload) {
    static const PayloadMap kEmpty;
    const PayloadMap* p = &kEmpty;
    if (payload.is_object()) {
        p = &payload.get_ref<const PayloadMap&>();
    } else if (!payload.is_null()) {
        return;  // not an object: nothing a client could decode
    }
    publishLine(isReply(type), [&] { return encodeEventLine(type, *p, std::chrono::system_clock::now()); });
}

void Server::PublishPayload(std::string_view type, const PayloadWriter& payload) {
    publishLine(isReply(type),
                [&] { return encodeEventLine(type, payload, std::chrono::system_clock::now()); });
}

void Server::publishLine(bool reply, const std::function<base::Result<std::string>()>& encode) {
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
    // One encoding, stored once for every client's queue; a full queue drops an event for that
    // client only. The list holds the clients until the append is done.
    log_->append(std::move(*encoded), to, reply);
    if (!reply) return;
    for (const auto& c : *clients) {
        if (c->queue.overrun() && !c->done.load()) dropClient(c);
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
        c.queue.close();  // the writer lets go of the queued lines as it ends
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
