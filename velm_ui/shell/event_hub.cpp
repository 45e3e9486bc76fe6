#include "velm_ui/shell/event_hub.h"

#include <algorithm>
#include <utility>

#include "internal/base/textlog.h"

namespace korvane::shell {

std::string formatEvent(std::string_view name, std::string_view json) {
    std::string out;
    out.reserve(name.size() + json.size() + 16);
    out.append("event: ").append(name).append("\ndata: ");
    for (char c : json) {
        if (c == '\n') {
            out.append("\ndata: ");
        } else if (c != '\r') {
            out.push_back(c);
        }
    }
    out.append("\n\n");
    return out;
}

std::vector<std::string> EventHub::defaultStateEvents() {
    // Each carries the whole state of its subject. They are replayed in the order they were emitted,
    // so that a link or engine event newer than the core's snapshot has the last word, as it had live.
    return {"bridge.connection", "connection.state", "daemon.status", "ntrip.status",  "plugin.config",
            "prtk.status",       "raw_log.status",   "serial.ports",  "snapshot.state"};
}

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe() {
    auto s = std::make_shared<Subscriber>();
    std::lock_guard lock(mu_);
    if (closed_) {
        s->closed = true;
    } else {
        subs_.push_back(s);
    }
    return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& s) {
    std::lock_guard lock(mu_);
    subs_.remove(s);
}

std::size_t EventHub::subscribers() const {
    std::lock_guard lock(mu_);
    return subs_.size();
}

void EventHub::emit(std::string_view name, std::string_view json) {
    auto block = std::make_shared<const std::string>(formatEvent(name, json));
    const bool reply = name.starts_with("command.");
    bool startedDropping = false, cutOff = false;
    {
        std::lock_guard lock(mu_);
        if (std::find(stateEvents_.begin(), stateEvents_.end(), name) != stateEvents_.end()) {
            std::erase_if(state_, [&](const HeldState& h) { return h.name == name; });
            state_.push_back({std::string(name), block});
        }
        for (auto it = subs_.begin(); it != subs_.end();) {
            Subscriber& s = **it;
            bool cut = false;
            {
                std::lock_guard sl(s.mu);
                const std::size_t bytes = s.queuedBytes + block->size();
                // Replies have as much again beside the limit, in events and in bytes.
                const std::size_t room = reply ? 2 : 1;
                if (s.queue.size() < maxQueuedEvents_ && bytes <= maxQueuedBytes_) {
                    s.queue.push_back(block);
                    s.queuedBytes = bytes;
                } else if (!reply) {
                    startedDropping |= s.dropped++ == 0;
                } else if (s.queue.size() < room * maxQueuedEvents_ && bytes <= room * maxQueuedBytes_) {
                    s.queue.push_back(block);
                    s.queuedBytes = bytes;
                } else {
                    s.closed = true;
                    cut = true;
                }
            }
            s.cv.notify_one();
            cutOff |= cut;
            it = cut ? subs_.erase(it) : std::next(it);
        }
    }
    // Logged outside the locks, once per episode rather than per event of a flood.
    if (startedDropping) {
        base::plogf("page events: a page is {} events behind; dropping the newest for it until it reads",
                    maxQueuedEvents_);
    }
    if (cutOff) base::plog("page events: a page stopped reading its replies; its event stream is closed");
}

void EventHub::close() {
    std::list<std::shared_ptr<Subscriber>> subs;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        subs.swap(subs_);
    }
    for (auto& s : subs) {
        {
            std::lock_guard sl(s->mu);
            s->closed = true;
        }
        s->cv.notify_all();
    }
}

bool EventHub::next(Subscriber& s, std::chrono::milliseconds timeout, std::string& out) {
    out.clear();
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, timeout, [&] { return s.closed || !s.queue.empty(); });
    if (s.closed) return false;  // a cut-off page reconnects and gets the state replayed
    for (auto& block : s.queue) out.append(*block);
    s.queue.clear();
    s.queuedBytes = 0;
    const std::size_t dropped = std::exchange(s.dropped, 0);
    lock.unlock();
    if (dropped == 0) return true;
    // The page has caught up with what was kept for it; what it missed may have changed the state
    // it shows. A state event emitted meanwhile is both here and in its queue: it comes twice, the
    // newest last either way.
    {
        std::lock_guard hubLock(mu_);
        for (const HeldState& h : state_) out.append(*h.block);
    }
    base::plogf("page events: {} events dropped for a page that fell behind; its state is sent again",
                dropped);
    return true;
}

bool EventHub::ended(Subscriber& s) {
    std::lock_guard lock(s.mu);
    return s.closed;
}

}  // namespace korvane::shell
