// Server-Sent Events to every open page. Emit formats an event once and queues it for each
// subscriber without waiting. A page slower than the events gets a bounded queue, as the core's
// bridge gives its clients: once it holds its limit of events (or bytes), the newest events are
// dropped for that page alone (the log says so, and how many once the page caught up), never
// slowing the emitter or the other pages. A reply to a command ("command.*") is never dropped: the
// page waits for it. Replies may take a reserve beyond the limit; a page whose reserve is full too
// has stopped reading and is cut off (it reconnects and gets the state replayed).
//
// The events dropped for a page may include state (the link's, the engine's), and nothing else would
// send that again to a page that stays connected. So the hub keeps the latest event of each state
// kind, and a page that lost events gets them, in the order they were emitted, right after the
// queue it caught up with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::shell {

class EventHub {
  public:
    struct Subscriber {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::shared_ptr<const std::string>> queue;
        std::size_t queuedBytes = 0;
        std::size_t dropped = 0;  // events dropped since the page last took its queue
        bool closed = false;      // cut off, or the hub closed
    };

    // `stateEvents`: the names of the events whose latest one is the current state of what it
    // describes (see defaultStateEvents).
    explicit EventHub(std::size_t maxQueuedBytes = 16 << 20, std::size_t maxQueuedEvents = 512,
                      std::vector<std::string> stateEvents = defaultStateEvents())
        : maxQueuedBytes_(maxQueuedBytes),
          maxQueuedEvents_(maxQueuedEvents == 0 ? 1 : maxQueuedEvents),
          stateEvents_(std::move(stateEvents)) {}

    // The desktop's state events: the ones a page shows as the state of the bridge, the core, the
    // receiver link, NTRIP, the raw recording and the engine until the next of their kind.
    static std::vector<std::string> defaultStateEvents();

    std::shared_ptr<Subscriber> subscribe();
    void unsubscribe(const std::shared_ptr<Subscriber>& s);
    // One "event: <name>\ndata: <json>\n\n" block to every subscriber.
    void emit(std::string_view name, std::string_view json);
    // Wakes and ends every subscriber; later subscriptions start closed.
    void close();
    std::size_t subscribers() const;

    // Waits up to `timeout` for queued events and moves them into `out`, followed by the latest
    // state events when some were dropped since the last call; false once the subscriber is cut off
    // or the hub closed.
    bool next(Subscriber& s, std::chrono::milliseconds timeout, std::string& out);
    // Whether the subscriber was cut off or the hub closed.
    static bool ended(Subscriber& s);

  private:
    struct HeldState {
        std::string name;
        std::shared_ptr<const std::string> block;
    };

    const std::size_t maxQueuedBytes_;
    const std::size_t maxQueuedEvents_;
    const std::vector<std::string> stateEvents_;
    mutable std::mutex mu_;
    std::list<std::shared_ptr<Subscriber>> subs_;
    std::vector<HeldState> state_;  // the latest of each state event, in the order emitted
    bool closed_ = false;
};

// "event: <name>\ndata: <json>\n\n"; a line break inside the JSON text (there is none in compact
// JSON) would start a new data line.
std::string formatEvent(std::string_view name, std::string_view json);

}  // namespace korvane::shell
