#include "velm_ui/shell/event_hub.h"

#include <algorithm>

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
    std::lock_guard lock(mu_);
    for (auto it = subs_.begin(); it != subs_.end();) {
        Subscriber& s = **it;
        bool cut = false;
        {
            std::lock_guard sl(s.mu);
            if (s.queuedBytes + block->size() > maxQueuedBytes_) {
                s.closed = true;
                cut = true;
            } else {
                s.queue.push_back(block);
                s.queuedBytes += block->size();
            }
        }
        s.cv.notify_one();
        it = cut ? subs_.erase(it) : std::next(it);
    }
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
    return true;
}

}  // namespace korvane::shell
