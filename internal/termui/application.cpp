#include "internal/termui/application.h"

#include <algorithm>

#include "internal/termui/theme.h"

namespace korvane::termui {

Application::Application(std::size_t updateQueueCapacity)
    : capacity_(updateQueueCapacity == 0 ? 1 : updateQueueCapacity) {}

Application::~Application() { close(); }

void Application::setScreen(std::unique_ptr<Screen> screen) { screen_ = std::move(screen); }

void Application::setRoot(std::shared_ptr<Box> root, bool fullscreen) {
    root_ = std::move(root);
    fullscreen_ = fullscreen;
}

base::Status Application::run() {
    {
        std::lock_guard lock(mu_);
        if (state_ != State::Idle) return base::failf("widget application: already run");
        if (!screen_ || !screen_->initialized())
            return base::failf("widget application: no initialised screen");
        state_ = State::Running;
        loopTask_.store(std::this_thread::get_id());
    }
    screen_->setInputHandler(
        [this](const InputEvent& ev) { return post([this, ev] { handleInput(ev); }, true); });
    // However the loop ends, nobody may be left waiting for it.
    struct EndGuard {
        Application* app;
        ~EndGuard() {
            app->screen_->setInputHandler(nullptr);
            std::lock_guard lock(app->mu_);
            app->endLocked();
            app->loopTask_.store(std::thread::id{});
        }
    } guard{this};

    draw();
    while (true) {
        std::unique_lock lock(mu_);
        notEmpty_.wait(lock, [&] { return !queue_.empty() || stopRequested_; });
        if (stopRequested_) break;
        Post p = std::move(queue_.front());
        queue_.pop_front();
        notFull_.notify_one();
        lock.unlock();

        // The poster is released even when the operation throws.
        struct Release {
            std::optional<std::promise<bool>>& done;
            ~Release() {
                if (done) done->set_value(true);
            }
        } release{p.done};
        p.fn();
        if (p.draw) draw();
    }
    return {};
}

void Application::stop() {
    std::lock_guard lock(mu_);
    if (state_ != State::Running) return;
    stopRequested_ = true;
    notEmpty_.notify_all();
}

void Application::close() {
    std::lock_guard lock(mu_);
    endLocked();
}

void Application::endLocked() {
    state_ = State::Ended;
    for (auto& p : queue_) {
        if (p.done) p.done->set_value(false);
    }
    queue_.clear();
    notFull_.notify_all();
    notEmpty_.notify_all();
}

bool Application::queueUpdate(std::function<void()> fn) { return post(std::move(fn), false); }

bool Application::queueUpdateDraw(std::function<void()> fn) { return post(std::move(fn), true); }

bool Application::queueUpdateDetached(std::function<void()> fn) { return post(std::move(fn), false, false); }

bool Application::post(std::function<void()> fn, bool draw, bool wait) {
    if (onLoopTask()) {
        fn();
        if (draw) this->draw();
        return true;
    }
    std::future<bool> done;
    {
        std::unique_lock lock(mu_);
        notFull_.wait(lock, [&] { return state_ == State::Ended || queue_.size() < capacity_; });
        if (state_ == State::Ended) return false;
        Post p{std::move(fn), draw, {}};
        if (wait) done = p.done.emplace().get_future();
        queue_.push_back(std::move(p));
        notEmpty_.notify_one();
    }
    return wait ? done.get() : true;
}

void Application::setFocus(std::shared_ptr<Box> widget) {
    if (focus_) focus_->setHasFocus(false);
    focus_ = std::move(widget);
    if (focus_) focus_->setHasFocus(true);
}

namespace {

void collectFocusable(const std::shared_ptr<Box>& w, std::vector<std::shared_ptr<Box>>& out) {
    if (!w) return;
    if (w->acceptsFocus()) out.push_back(w);
    for (auto& c : w->children()) collectFocusable(c, out);
}

bool contains(const Rect& r, int x, int y) {
    return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

// The innermost widget drawn at (x, y); later children are drawn over earlier ones.
std::shared_ptr<Box> widgetAt(const std::shared_ptr<Box>& w, int x, int y) {
    if (!w || !contains(w->rect(), x, y)) return nullptr;
    auto kids = w->children();
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        if (auto hit = widgetAt(*it, x, y)) return hit;
    }
    return w;
}

}  // namespace

std::vector<std::shared_ptr<Box>> Application::focusOrder() const {
    std::vector<std::shared_ptr<Box>> out;
    collectFocusable(root_, out);
    return out;
}

void Application::focusNext(bool backwards) {
    auto order = focusOrder();
    if (order.empty()) return;
    auto it = std::find(order.begin(), order.end(), focus_);
    std::size_t n = order.size();
    std::size_t next;
    if (it == order.end()) {
        next = backwards ? n - 1 : 0;
    } else {
        auto i = static_cast<std::size_t>(it - order.begin());
        next = backwards ? (i + n - 1) % n : (i + 1) % n;
    }
    setFocus(order[next]);
}

void Application::handleInput(const InputEvent& ev) {
    if (ev.kind == InputEvent::Kind::Click) {
        if (!mouse_) return;
        auto hit = widgetAt(root_, ev.x, ev.y);
        if (!hit || !hit->acceptsFocus()) return;
        setFocus(hit);
        hit->handleClick();
        return;
    }
    if (capture_ && capture_(ev.key)) return;
    if (ev.key.key == Key::Tab || ev.key.key == Key::Backtab) {
        focusNext(ev.key.key == Key::Backtab);
        return;
    }
    // A control disabled while it held the focus ignores input (its own handler checks).
    if (focus_) focus_->handleKey(ev.key);
}

std::size_t Application::queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
}

void Application::draw() {
    if (!screen_) return;
    screen_->clear(Style{theme().primaryText, theme().primitiveBackground, 0});
    if (root_) {
        if (fullscreen_) root_->setRect(Rect{0, 0, screen_->width(), screen_->height()});
        root_->draw(*screen_);
    }
    if (focus_) focus_->drawOverlay(*screen_);
    screen_->show();
}

}  // namespace korvane::termui
