/*
 * Runs code on owned threads and turns escaping exceptions into reports. A Task wraps its body in
 * runGuarded, which hands what it catches to reportPanic, and from there it goes to the installed
 * reporter or the process log. A Worker is a locked queue drained by a single Task, with each job
 * guarded separately so that one failure does not end the loop. The reporter is process-wide and
 * has its own mutex.
 */
#include "internal/base/task.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>

#include "internal/base/textlog.h"

namespace korvane::base {
namespace {

std::mutex& reporterMu() {
    static std::mutex mu;
    return mu;
}

PanicReporter& reporterSlot() {
    static PanicReporter reporter;
    return reporter;
}

void defaultReport(const Panic& p) { plog(p.text()); }

// "module(mangled+0x12) [0xaddr]" becomes "module(demangled+0x12) [0xaddr]".
std::string demangleFrame(const char* frame) {
    std::string s(frame);
    const auto open = s.find('(');
    const auto plus = s.find('+', open == std::string::npos ? 0 : open);
    // A frame without a symbol name, such as "module(+0x12)", has the plus directly after the
    // parenthesis and is returned as it is.
    if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
    const std::string mangled = s.substr(open + 1, plus - open - 1);
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
    if (status != 0 || !name) return s;
    return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

}  // namespace

std::string Panic::text() const { return "PANIC in " + task + ": " + what + "\nStack: " + stack; }

void setPanicReporter(PanicReporter reporter) {
    std::lock_guard lock(reporterMu());
    reporterSlot() = std::move(reporter);
}

std::string currentStack() {
    void* frames[64];
    const int n = backtrace(frames, 64);
    // backtrace_symbols returns one malloc block that also holds the strings, so only the array is
    // freed. It is null when allocation fails, and each frame then becomes "?".
    std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
    std::string out;
    // Frame 0 is this function.
    for (int i = 1; i < n; ++i) {
        if (!out.empty()) out += '\n';
        out += symbols ? demangleFrame(symbols.get()[i]) : "?";
    }
    return out;
}

void reportPanic(std::string_view task, std::string_view what) {
    Panic p{std::string(task), std::string(what), currentStack()};
    PanicReporter reporter;
    {
        std::lock_guard lock(reporterMu());
        // The reporter is copied out so that it runs without the lock and may itself call
        // setPanicReporter.
        reporter = reporterSlot();
    }
    try {
        if (reporter) {
            reporter(p);
        } else {
            defaultReport(p);
        }
    } catch (...) {
        // A failing reporter must not take the process down with it.
    }
}

bool runGuarded(std::string_view task, const std::function<void()>& body) {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        reportPanic(task, e.what());
    } catch (...) {
        reportPanic(task, "unknown exception");
    }
    return false;
}

Task::Task(std::string name, std::function<void(std::stop_token)> body) : name_(std::move(name)) {
    // The thread gets its own copy of the name and never refers to this Task, so the Task can be
    // moved while the body runs.
    thread_ = std::jthread(
        [task = name_, body = std::move(body)](std::stop_token st) { runGuarded(task, [&] { body(st); }); });
}

Task::Task(std::string name, std::function<void()> body)
    : Task(std::move(name), [body = std::move(body)](std::stop_token) { body(); }) {}

Task::~Task() {
    thread_.request_stop();
    join();
}

Task& Task::operator=(Task&& other) noexcept {
    if (this != &other) {
        thread_.request_stop();
        join();
        name_ = std::move(other.name_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void Task::join() {
    // A default-constructed, moved-from or already joined task has nothing to wait for. A thread
    // joining itself would get a std::system_error.
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    thread_.join();
}

Worker::Worker(std::string name) : name_(std::move(name)) {
    // The thread uses the mutex, queue and flag at once, so they must exist before it starts;
    // thread_ is therefore declared after them.
    thread_ = Task(name_, [this] { run(); });
}

Worker::~Worker() { stop(); }

bool Worker::post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
}

void Worker::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        cv_.notify_all();
    }
    thread_.join();
}

void Worker::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // Woken by stop() with jobs still queued, the loop goes on and returns only once the
            // queue is empty.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The job runs with the mutex released, so it may call post() or stop() on its own worker.
        runGuarded(name_, job);
    }
}

}  // namespace korvane::base
