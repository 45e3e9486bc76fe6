/*
 * Exercises the update loop from several tasks: the order of posts, posts made on the loop itself,
 * detached posts, a full queue and the ways a loop ends. Some tests run the loop on a second task
 * and post to it from the test body; others fill the queue first, polling its length to fix the
 * order, and then call run() or close(). Results go into plain vectors as well as atomics, because
 * a waiting post or a join puts the loop's writes before the test's reads.
 */
#include "internal/termui/application.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/termui/text_view.h"

namespace korvane::termui {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Screen> readyScreen() {
    auto s = std::make_unique<Screen>();
    EXPECT_TRUE(s->init("UTF-8"));
    return s;
}

// Runs the application's loop on a task of its own for the test's duration.
struct LoopTask {
    Application& app;
    // Declared before the task that fills it: members are built in this order, so the promise
    // exists once the new task runs.
    std::promise<base::Status> result;
    std::jthread task;
    explicit LoopTask(Application& a) : app(a), task([this] { result.set_value(app.run()); }) {}
    // Joins first, so the loop has ended when the status is read. Call it once, as neither the
    // join nor get_future() can be repeated.
    base::Status wait() {
        task.join();
        return result.get_future().get();
    }
};

TEST(ApplicationTest, RunsPostsInOrderAndRedrawsWhenAsked) {
    Application app;
    app.setScreen(readyScreen());
    auto view = std::make_shared<TextView>();
    app.setRoot(view, true);
    LoopTask loop(app);
    std::vector<int> order;
    EXPECT_TRUE(app.queueUpdate([&] { order.push_back(1); }));
    // Read after the first post has returned, so anything shown earlier is left out and the
    // difference counts the redraw of the next post.
    auto shows = app.screen()->shows();
    EXPECT_TRUE(app.queueUpdateDraw([&] {
        order.push_back(2);
        view->setText("hello");
    }));
    EXPECT_EQ(app.screen()->shows(), shows + 1);
    EXPECT_EQ(app.screen()->row(0), "hello");
    EXPECT_TRUE(app.queueUpdate([&] { app.stop(); }));
    EXPECT_TRUE(loop.wait());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(ApplicationTest, APostMadeOnTheLoopRunsAtOnce) {
    Application app;
    app.setScreen(readyScreen());
    LoopTask loop(app);
    std::vector<int> order;
    app.queueUpdate([&] {
        order.push_back(1);
        EXPECT_TRUE(app.onLoopTask());
        // Waiting in the queue here would never end, since the loop is busy with the enclosing
        // operation. Running inline puts 2 between 1 and 3.
        EXPECT_TRUE(app.queueUpdateDraw([&] { order.push_back(2); }));
        order.push_back(3);
        app.stop();
    });
    EXPECT_TRUE(loop.wait());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(app.onLoopTask());
}

// Polls until at least n operations wait. Starting the next poster only after this fixes the queue
// order, which thread start alone would not.
void waitQueued(Application& app, std::size_t n) {
    while (app.queued() < n) std::this_thread::sleep_for(1ms);
}

TEST(ApplicationTest, StopPostedBeforeTheLoopRunsEndsItAfterEarlierPosts) {
    Application app;
    app.setScreen(readyScreen());
    std::atomic<int> ran{0};
    std::promise<bool> earlyRan, stopRan, lateRan;
    std::jthread early([&] { earlyRan.set_value(app.queueUpdate([&] { ++ran; })); });
    waitQueued(app, 1);
    std::jthread stopper([&] { stopRan.set_value(app.queueUpdate([&] { app.stop(); })); });
    waitQueued(app, 2);
    // Adds 10 rather than 1, so the total tells the posts apart: 1 means only the first ran, 11
    // would mean both did.
    std::jthread late([&] { lateRan.set_value(app.queueUpdate([&] { ran += 10; })); });
    waitQueued(app, 3);

    EXPECT_TRUE(app.run());
    EXPECT_TRUE(earlyRan.get_future().get());
    EXPECT_TRUE(stopRan.get_future().get());
    EXPECT_FALSE(lateRan.get_future().get());  // dropped, and its poster released
    EXPECT_EQ(ran.load(), 1);
    EXPECT_FALSE(app.queueUpdate([&] { ++ran; }));  // after the end: not run, no wait
    EXPECT_EQ(ran.load(), 1);
}

TEST(ApplicationTest, ADetachedPostReturnsBeforeItRunsAndKeepsItsPlace) {
    Application app;
    app.setScreen(readyScreen());
    std::vector<int> order;
    // No loop yet: a waiting post would block here, a detached one returns at once.
    EXPECT_TRUE(app.queueUpdateDetached([&] { order.push_back(1); }));
    EXPECT_TRUE(app.queueUpdateDetached([&] { order.push_back(2); }));
    EXPECT_EQ(app.queued(), 2u);
    EXPECT_TRUE(order.empty());
    LoopTask loop(app);
    // Queued behind the two detached posts, so its return shows that all three have run.
    EXPECT_TRUE(app.queueUpdate([&] { order.push_back(3); }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    app.queueUpdate([&] { app.stop(); });
    EXPECT_TRUE(loop.wait());
    EXPECT_FALSE(app.queueUpdateDetached([&] { order.push_back(4); }));  // ended: dropped
    EXPECT_EQ(order.size(), 3u);
}

TEST(ApplicationTest, AFullQueueMakesPostersWaitAndTheEndReleasesThem) {
    Application app(2);
    app.setScreen(readyScreen());
    std::atomic<int> returned{0};
    std::vector<std::jthread> posters;
    for (int i = 0; i < 5; ++i) {
        posters.emplace_back([&] {
            app.queueUpdate([] {});
            ++returned;
        });
    }
    waitQueued(app, 2);
    // Gives the posters without room time to show themselves, should one get into the queue or
    // return too early.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(app.queued(), 2u);  // two queued, three waiting for room; nobody runs them yet
    EXPECT_EQ(returned.load(), 0);
    app.close();
    // Destroying the threads joins them, so all five calls are over before the count is read.
    posters.clear();
    EXPECT_EQ(returned.load(), 5);
    EXPECT_FALSE(app.run());  // a closed application does not run
}

TEST(ApplicationTest, AnOperationThatThrowsEndsTheLoopAndReleasesEveryone) {
    Application app;
    app.setScreen(readyScreen());
    std::promise<bool> queuedBehind;
    std::jthread poster;
    std::exception_ptr escaped;
    std::jthread loop([&] {
        try {
            (void)app.run();
        } catch (...) {
            escaped = std::current_exception();
        }
    });
    bool first = app.queueUpdate([&] {
        poster = std::jthread([&] { queuedBehind.set_value(app.queueUpdate([] {})); });
        // Holds the throw back until the second post is queued, so that it is the loop's end that
        // drops it.
        waitQueued(app, 1);
        throw std::runtime_error("boom");
    });
    EXPECT_TRUE(first);  // its poster is released although it threw
    EXPECT_FALSE(queuedBehind.get_future().get());
    // The join puts the other task's write of the exception before the read below.
    loop.join();
    ASSERT_TRUE(escaped);
    EXPECT_THROW(std::rethrow_exception(escaped), std::runtime_error);
}

TEST(ApplicationTest, RunNeedsAnInitialisedScreen) {
    Application app;
    auto r = app.run();
    ASSERT_FALSE(r);
    Application other;
    other.setScreen(std::make_unique<Screen>());
    EXPECT_FALSE(other.run());
    Screen bad;
    auto st = bad.init("ISO-8859-1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "simulated screen: unsupported character set \"ISO-8859-1\"");
}

}  // namespace
}  // namespace korvane::termui
