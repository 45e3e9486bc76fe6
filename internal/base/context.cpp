/*
 * Spreads cancellation down a tree of contexts: a child registers a callback with its parent, and
 * cancelWith() records the reason, wakes waiters and then runs the callbacks, which cancel the
 * children in turn. A child owns its parent, while the parent's callback and the returned cancel
 * function hold only weak references to the child. One timer thread cancels contexts whose own
 * deadline was armed; state queries also compare the clock, so they need not wait for that thread.
 * Where both locks are held the context's comes first, the timer's second, and callbacks run with
 * neither held.
 */
#include "internal/base/context.h"

#include <vector>

namespace korvane::base {

Error canceledError() { return Error("context canceled", std::string(kContextCanceled)); }
Error deadlineExceededError() { return Error("context deadline exceeded", std::string(kDeadlineExceeded)); }

// Private construction and cancellation for the helpers below.
struct ContextAccess {
    static ContextPtr make() { return ContextPtr(new Context()); }
    static void cancel(Context& c, std::string_view kind) { c.cancelWith(kind); }
    // Returns an empty view while the context is not done, and reports a passed deadline even
    // before the timer has recorded it in kind_.
    static std::string_view kindOf(const Context& c) {
        std::lock_guard lock(c.mu_);
        auto k = c.doneKind();
        return k ? *k : std::string_view{};
    }
    // Takes no lock, so it must run before any other thread can reach the child. Without a
    // deadline of its own the child copies its parent's, which lets its waits end on time without
    // a timer entry.
    static void setParent(Context& c, const ContextPtr& parent,
                          std::optional<Context::Clock::time_point> deadline) {
        c.parent_ = parent;
        c.deadline_ = deadline ? deadline : parent->deadline_;
    }
    // Needs the lock because the parent, already holding the callback, may be cancelling this
    // child on another thread.
    static void setParentCallback(Context& c, Context::CallbackId id) {
        std::lock_guard lock(c.mu_);
        c.parentCallback_ = id;
    }
    static void armDeadline(Context& c, Context::Clock::time_point deadline);
};

namespace {

// One thread fires the deadlines of every context, so that a deadline wakes
// whoever waits on the context or registered a callback, without a thread per
// context. It lives for the whole process (never destroyed) because contexts may
// be cancelled or destroyed while static objects are torn down at exit.
class DeadlineTimer {
  public:
    using Clock = Context::Clock;

    static DeadlineTimer& instance() {
        static DeadlineTimer* timer = new DeadlineTimer();
        return *timer;
    }

    std::uint64_t add(Clock::time_point at, std::weak_ptr<Context> ctx) {
        std::lock_guard lock(mu_);
        const std::uint64_t key = nextKey_++;
        entries_.emplace(Key{at, key}, std::move(ctx));
        keys_.emplace(key, at);
        if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
        cv_.notify_one();
        return key;
    }

    void remove(std::uint64_t key) {
        std::lock_guard lock(mu_);
        auto it = keys_.find(key);
        if (it == keys_.end()) return;
        entries_.erase(Key{it->second, key});
        keys_.erase(it);
    }

  private:
    using Key = std::pair<Clock::time_point, std::uint64_t>;

    void run(std::stop_token st) {
        std::unique_lock lock(mu_);
        while (!st.stop_requested()) {
            if (entries_.empty()) {
                cv_.wait(lock, st, [&] { return !entries_.empty(); });
                continue;
            }
            // Copied, because the entry may be erased by remove() while the wait has released the
            // lock.
            const auto first = entries_.begin()->first.first;
            if (Clock::now() < first) {
                cv_.wait_until(lock, st, first, [&] {
                    return entries_.empty() || entries_.begin()->first.first < first || Clock::now() >= first;
                });
                continue;
            }
            std::vector<std::weak_ptr<Context>> due;
            const auto now = Clock::now();
            while (!entries_.empty() && entries_.begin()->first.first <= now) {
                keys_.erase(entries_.begin()->first.second);
                due.push_back(std::move(entries_.begin()->second));
                entries_.erase(entries_.begin());
            }
            lock.unlock();
            // mu_ must be free here: cancelling calls remove() when a timer key is set, and a
            // callback that creates a context with a deadline reaches add(); both lock mu_.
            for (auto& weak : due) {
                if (auto ctx = weak.lock()) ContextAccess::cancel(*ctx, kDeadlineExceeded);
            }
            due.clear();  // the last reference to a context may go here, outside the lock
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable_any cv_;
    std::map<Key, std::weak_ptr<Context>> entries_;
    std::map<std::uint64_t, Clock::time_point> keys_;
    std::uint64_t nextKey_ = 1;
    std::jthread thread_;
};

}  // namespace

void ContextAccess::armDeadline(Context& c, Context::Clock::time_point deadline) {
    std::lock_guard lock(c.mu_);
    // A context already cancelled gets no timer. The check and the stored key share one lock hold,
    // so a concurrent cancel either prevents the entry or finds its key to remove.
    if (!c.kind_.empty()) return;
    c.timerKey_ = DeadlineTimer::instance().add(deadline, c.weak_from_this());
}

Context::~Context() {
    if (timerKey_ != 0) DeadlineTimer::instance().remove(timerKey_);
    if (parent_ && parentCallback_ != 0) parent_->removeCallback(parentCallback_);
}

std::optional<std::string_view> Context::doneKind() const {
    if (!kind_.empty()) return kind_;
    if (deadline_ && Clock::now() >= *deadline_) return kDeadlineExceeded;
    return std::nullopt;
}

bool Context::cancelled() const {
    if (neverDone_) return false;
    std::lock_guard lock(mu_);
    return doneKind().has_value();
}

std::optional<Error> Context::err() const {
    if (neverDone_) return std::nullopt;
    std::lock_guard lock(mu_);
    const auto kind = doneKind();
    if (!kind) return std::nullopt;
    return *kind == kDeadlineExceeded ? deadlineExceededError() : canceledError();
}

void Context::wait() const {
    std::unique_lock lock(mu_);
    if (deadline_) {
        while (!doneKind()) cv_.wait_until(lock, *deadline_);
    } else {
        cv_.wait(lock, [&] { return doneKind().has_value(); });
    }
}

bool Context::waitUntil(Clock::time_point until) const {
    std::unique_lock lock(mu_);
    const auto limit = deadline_ && *deadline_ < until ? *deadline_ : until;
    while (!doneKind()) {
        if (cv_.wait_until(lock, limit) == std::cv_status::timeout) return doneKind().has_value();
    }
    return true;
}

Context::CallbackId Context::onDone(std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        // Dropping fn keeps the root from collecting a callback for every child made from it.
        if (neverDone_) return 0;
        if (!doneKind()) {
            const CallbackId id = nextId_++;
            callbacks_.emplace(id, std::move(fn));
            return id;
        }
    }
    // Runs after the lock is released, so fn may call back into this context; makeChild() relies
    // on that for its kindOf() call.
    fn();
    return 0;
}

bool Context::removeCallback(CallbackId id) {
    if (id == 0) return false;
    std::unique_lock lock(mu_);
    if (callbacks_.erase(id) > 0) return true;
    // cancelWith() empties the map before running anything, so a missing id may belong to the
    // running batch; the wait covers the whole batch, not one callback. The runner thread itself
    // must not wait: a child cancelled by its parent's callback comes back here and would block on
    // itself.
    if (running_ && runner_ != std::this_thread::get_id()) cv_.wait(lock, [&] { return !running_; });
    return false;
}

std::size_t Context::pendingCallbacks() const {
    std::lock_guard lock(mu_);
    return callbacks_.size();
}

void Context::cancelWith(std::string_view kind) {
    // Declared outside the locked scopes so that the callbacks and what they captured are
    // destroyed after the last unlock.
    std::map<CallbackId, std::function<void()>> callbacks;
    std::uint64_t timerKey = 0;
    CallbackId parentCallback = 0;
    {
        std::lock_guard lock(mu_);
        // The first cancel fixes the reason; later ones, whether from the user, the parent or the
        // timer, stop here.
        if (neverDone_ || !kind_.empty()) return;
        kind_ = kind;
        callbacks.swap(callbacks_);
        running_ = true;
        runner_ = std::this_thread::get_id();
        std::swap(timerKey, timerKey_);
        std::swap(parentCallback, parentCallback_);
        cv_.notify_all();
    }
    if (timerKey != 0) DeadlineTimer::instance().remove(timerKey);
    if (parent_ && parentCallback != 0) parent_->removeCallback(parentCallback);
    for (auto& [id, fn] : callbacks) fn();
    std::lock_guard lock(mu_);
    running_ = false;
    cv_.notify_all();
}

ContextPtr background() {
    static ContextPtr* root = [] {
        auto* p = new ContextPtr(new Context());
        (*p)->neverDone_ = true;
        return p;
    }();
    return *root;
}

namespace {

// A child of `parent` that is done with the parent, and at `deadline` if given.
WithCancel makeChild(const ContextPtr& parent, std::optional<Context::Clock::time_point> deadline) {
    ContextPtr child = ContextAccess::make();
    ContextAccess::setParent(*child, parent, deadline);
    std::weak_ptr<Context> weak = child;
    Context* p = parent.get();
    // The raw parent pointer is valid because the parent itself runs the callback; an owning one
    // would make the parent hold itself through callbacks_. When the parent is already done, this
    // call cancels the child before returning and yields 0.
    const Context::CallbackId id = parent->onDone([weak, p] {
        if (auto c = weak.lock()) ContextAccess::cancel(*c, ContextAccess::kindOf(*p));
    });
    ContextAccess::setParentCallback(*child, id);
    if (deadline) {
        if (Context::Clock::now() >= *deadline) {
            ContextAccess::cancel(*child, kDeadlineExceeded);
        } else {
            ContextAccess::armDeadline(*child, *deadline);
        }
    }
    return {child, [weak] {
                if (auto c = weak.lock()) ContextAccess::cancel(*c, kContextCanceled);
            }};
}

}  // namespace

WithCancel withCancel(const ContextPtr& parent) { return makeChild(parent, std::nullopt); }

WithCancel withDeadline(const ContextPtr& parent, Context::Clock::time_point deadline) {
    // A later deadline than the parent's changes nothing: the parent's ends both.
    const auto parentDeadline = parent->deadline();
    // Equal deadlines take this branch too; the child then gets no timer entry, and its callbacks
    // run when the parent is cancelled.
    if (parentDeadline && *parentDeadline <= deadline) return makeChild(parent, std::nullopt);
    return makeChild(parent, deadline);
}

WithCancel withTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout) {
    return withDeadline(
        parent, Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(timeout));
}

bool waitFor(const ContextPtr& ctx, std::chrono::nanoseconds d) {
    if (d <= std::chrono::nanoseconds::zero()) return !ctx->cancelled();
    return !ctx->waitFor(d);
}

}  // namespace korvane::base
