// Server-Sent Events to every open page. Emit formats an event once and queues it for each
// subscriber without waiting; a subscriber whose queue grows past its limit (a page that stopped
// reading) is cut off rather than slowing the emitter or the other pages.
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

namespace korvane::shell {

class EventHub {
  public:
    struct Subscriber {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::shared_ptr<const std::string>> queue;
        std::size_t queuedBytes = 0;
        bool closed = false;  // cut off, or the hub closed
    };

    explicit EventHub(std::size_t maxQueuedBytes = 16 << 20) : maxQueuedBytes_(maxQueuedBytes) {}

    std::shared_ptr<Subscriber> subscribe();
    void unsubscribe(const std::shared_ptr<Subscriber>& s);
    // One "event: <name>\ndata: <json>\n\n" block to every subscriber.
    void emit(std::string_view name, std::string_view json);
    // Wakes and ends every subscriber; later subscriptions start closed.
    void close();
    std::size_t subscribers() const;

    // Waits up to `timeout` for queued events and moves them into `out`; false once the subscriber
    // is closed and drained.
    static bool next(Subscriber& s, std::chrono::milliseconds timeout, std::string& out);

  private:
    const std::size_t maxQueuedBytes_;
    mutable std::mutex mu_;
    std::list<std::shared_ptr<Subscriber>> subs_;
    bool closed_ = false;
};

// "event: <name>\ndata: <json>\n\n"; a line break inside the JSON text (there is none in compact
// JSON) would start a new data line.
std::string formatEvent(std::string_view name, std::string_view json);

}  // namespace korvane::shell
