// The widget application: a root widget drawn on the simulated screen, and an update loop that runs
// posted operations one at a time, in the order posted.
//
// Posting hands the loop an operation and waits until it has run. The queue holds a fixed number of
// operations; a poster waits for room when it is full. An operation posted from the loop's own task
// runs at once, so the loop never waits for itself. Once the loop has ended (or the application is
// closed without running), operations still queued are dropped, their posters released, and later
// posts return at once without running.
//
// In an interactive run the screen's input reaches the loop as operations too: a key press goes first
// to the input capture, then Tab and Backtab move the focus along the focus order (the controls on
// screen that accept the focus, in the order of their layouts), and anything else goes to the focused
// widget. A click, when the mouse is enabled, focuses the control under it and hands it the click.
// Disabled controls take neither focus nor input. Every handled event is followed by a redraw.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/termui/box.h"
#include "internal/termui/screen.h"

namespace korvane::termui {

class Application {
  public:
    explicit Application(std::size_t updateQueueCapacity = 100);
    // Closes the application first, so that no poster is left waiting.
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The screen must be initialised before run().
    void setScreen(std::unique_ptr<Screen> screen);
    Screen* screen() { return screen_.get(); }
    // The widget drawn on the screen; `fullscreen` resizes it to the screen on every draw.
    void setRoot(std::shared_ptr<Box> root, bool fullscreen);
    void setFocus(std::shared_ptr<Box> widget);
    std::shared_ptr<Box> focus() const { return focus_; }
    // Sees every key press before the focused widget; true when it used the key.
    void setInputCapture(std::function<bool(const KeyEvent&)> capture) { capture_ = std::move(capture); }
    void enableMouse(bool on) { mouse_ = on; }
    // Moves the focus to the next (or previous) control of the focus order, wrapping around.
    void focusNext(bool backwards = false);
    // The controls that Tab visits now, in order.
    std::vector<std::shared_ptr<Box>> focusOrder() const;

    // Runs the loop on the calling task until stop() is called by an operation it runs. Fails when no
    // initialised screen was given or the application already ran. An exception thrown by an
    // operation ends the loop and leaves through run().
    base::Status run();
    // Ends the loop after the operation that is running; outside a running loop it does nothing.
    void stop();
    // Ends the application without running (or after it ran): queued posts are dropped and later
    // posts return at once.
    void close();

    // Posts an operation and waits until it has run; true when it ran, false when it was dropped.
    bool queueUpdate(std::function<void()> fn);
    // The same, followed by a full redraw of the screen.
    bool queueUpdateDraw(std::function<void()> fn);
    // Posts an operation without waiting for it to run (it still waits for room in a full queue);
    // false when the application has ended and the operation was dropped.
    bool queueUpdateDetached(std::function<void()> fn);

    // Draws the root widget on the screen. Belongs on the loop (or to a caller with no loop running).
    void draw();
    // Number of operations waiting in the queue.
    std::size_t queued();
    // True on the task that runs the loop, while it runs.
    bool onLoopTask() const { return loopTask_.load() == std::this_thread::get_id(); }

  private:
    struct Post {
        std::function<void()> fn;
        bool draw;
        std::optional<std::promise<bool>> done;  // empty for a detached post: nobody waits
    };
    enum class State { Idle, Running, Ended };

    bool post(std::function<void()> fn, bool draw, bool wait = true);
    void handleInput(const InputEvent& ev);
    // Under mu_: marks the end and releases every queued poster.
    void endLocked();

    const std::size_t capacity_;
    std::mutex mu_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<Post> queue_;
    State state_ = State::Idle;
    bool stopRequested_ = false;
    std::atomic<std::thread::id> loopTask_{};

    std::unique_ptr<Screen> screen_;
    std::shared_ptr<Box> root_;
    bool fullscreen_ = false;
    std::shared_ptr<Box> focus_;
    std::function<bool(const KeyEvent&)> capture_;
    bool mouse_ = false;
};

}  // namespace korvane::termui
