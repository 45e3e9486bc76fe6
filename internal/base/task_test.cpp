/*
 * Exercises Task and Worker with bodies that throw, loop or record what they did. Most checks rely
 * on an inner scope: its closing brace destroys the task or worker, which joins the thread, so the
 * results are complete when they are read. Panics are captured by PanicCollector or, in one test,
 * through the log sink.
 */
#include "internal/base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "internal/base/textlog.h"

namespace korvane::base {
namespace {

using namespace std::chrono_literals;

// Collects panics for the duration of a test.
class PanicCollector {
  public:
    // The reporter holds a pointer to this collector, so the tests declare it before the tasks
    // that may report to it. It is called on the failing task's thread, hence the mutex.
    PanicCollector() {
        setPanicReporter([this](const Panic& p) {
            std::lock_guard lock(mu_);
            panics_.push_back(p);
        });
    }
    ~PanicCollector() { setPanicReporter(nullptr); }
    std::vector<Panic> panics() {
        std::lock_guard lock(mu_);
        return panics_;
    }

  private:
    std::mutex mu_;
    std::vector<Panic> panics_;
};

TEST(TaskTest, ExceptionEndsOnlyThatTaskAndIsReported) {
    PanicCollector collector;
    std::atomic<bool> otherRan{false};
    {
        Task failing("readLoop", [] { throw std::runtime_error("index out of range"); });
        Task other("writeLoop", [&] { otherRan = true; });
    }
    EXPECT_TRUE(otherRan);
    const auto panics = collector.panics();
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0].task, "readLoop");
    EXPECT_EQ(panics[0].what, "index out of range");
    EXPECT_FALSE(panics[0].stack.empty());
    EXPECT_TRUE(panics[0].text().starts_with("PANIC in readLoop: index out of range\nStack: "));
}

TEST(TaskTest, NonStandardExceptionIsReported) {
    PanicCollector collector;
    {
        // An int is not a std::exception, so this reaches the catch-all branch of runGuarded.
        Task t("odd", [] { throw 42; });
    }
    ASSERT_EQ(collector.panics().size(), 1u);
    EXPECT_EQ(collector.panics()[0].what, "unknown exception");
}

TEST(TaskTest, DestructorStopsAndJoins) {
    std::atomic<bool> exited{false};
    {
        // The body ends only on a stop request; a destructor that joined without asking first
        // would hang here.
        Task t("loop", [&](std::stop_token st) {
            while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
            exited = true;
        });
    }
    EXPECT_TRUE(exited);
}

TEST(TaskTest, DefaultReporterWritesToProcessLog) {
    std::vector<std::string> lines;
    // The sink runs on the task's thread, but the vector is read only after the join and needs no
    // lock.
    setSink([&](std::string_view line) { lines.emplace_back(line); });
    setStamp(LogStamp::none);
    {
        Task t("port close", [] { throw std::logic_error("boom"); });
    }
    // The log is restored before the assertions, because a failing ASSERT returns early and would
    // leave a sink that refers to the dead vector.
    resetToStderr();
    setStamp(LogStamp::dateTime);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("PANIC in port close: boom\nStack: ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("\n"));
}

TEST(WorkerTest, RunsJobsInOrderAndSurvivesAFailingJob) {
    PanicCollector collector;
    std::vector<int> order;
    {
        Worker w("events");
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(w.post([&order, i] {
                // Job 2 throws before its push_back, so 2 is absent from the expected order while
                // 3 and 4 still run.
                if (i == 2) throw std::runtime_error("bad event");
                order.push_back(i);
            }));
        }
    }  // the destructor runs what is queued
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
    ASSERT_EQ(collector.panics().size(), 1u);
    EXPECT_EQ(collector.panics()[0].task, "events");
}

TEST(WorkerTest, RefusesJobsAfterStop) {
    Worker w("w");
    w.stop();
    // The destructor calls stop() a second time, which finds nothing left to join.
    EXPECT_FALSE(w.post([] {}));
}

}  // namespace
}  // namespace korvane::base
