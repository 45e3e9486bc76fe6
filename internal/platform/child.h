// Child processes: started with an argument vector and an explicit environment (never through a
// shell), each the leader of its own process group, with its standard output on a pipe, inherited or
// on the null device. A waiter task reaps the child and signals its exit; stopping asks the whole
// group to end (SIGTERM) and kills it (SIGKILL) when it has not gone after a grace period, and kill()
// ends it at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"

namespace korvane::platform {

// Closed once, when the child has exited; any number of tasks may wait on it.
class ExitSignal {
  public:
    // Runs the listeners, then marks the signal closed and wakes the waiters: whoever sees it closed
    // knows that no listener still runs.
    void close();
    bool closed() const;
    void wait() const;
    // True when closed within `d`.
    bool waitFor(std::chrono::nanoseconds d) const;
    // Waits for the close or for `ctx` to be done; true when closed.
    bool waitOrDone(const base::ContextPtr& ctx) const;
    // Runs `fn` once at close, on the closing thread, before the signal counts as closed; at once, on
    // the calling thread, when closing has begun. `fn` must not wait for this signal.
    void onClose(std::function<void()> fn);

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool closing_ = false;  // the listeners have been taken to run
    bool closed_ = false;   // and have run
    std::vector<std::function<void()>> listeners_;
};

struct SpawnOptions {
    std::string path;               // the executable (see searchPath)
    std::vector<std::string> args;  // arguments after the program name, one element each
    std::vector<std::string> env;   // the whole environment, "NAME=value" each
    bool pipeStdout = false;        // else standard output is inherited (or on the null device)
    bool nullStdin = true;          // else standard input is inherited
    bool nullOutput = false;        // standard error, and standard output unless piped, on the null device
    bool searchPath = false;        // a path without '/' is looked up in PATH
    std::string workDir;            // empty: this process's working directory
};

class Child {
  public:
    // Starts the child; errors are the system's ("posix_spawn: No such file or directory").
    static base::Result<std::shared_ptr<Child>> spawn(const SpawnOptions& opts);
    ~Child();  // waits for the waiter task: stop() the child first
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The read end of the standard output pipe (-1 without one); closed by the destructor.
    int stdoutFd() const { return stdoutFd_; }
    const std::shared_ptr<ExitSignal>& done() const { return done_; }
    // Exit status as waitpid reports it; meaningful once done() is closed.
    int waitStatus() const;

    // SIGTERM to the process group, then SIGKILL to it when the child has not exited within
    // `grace`. Returns once the child has exited. Safe from any task, any number of times.
    void stop(std::chrono::milliseconds grace);
    // SIGKILL to the process group at once; returns without waiting for the exit. Fails with
    // "os: process already finished" once the child has been reaped, or with the system's error.
    base::Status kill();

  private:
    Child() = default;
    void signalGroup(int sig);

    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    std::shared_ptr<ExitSignal> done_ = std::make_shared<ExitSignal>();
    mutable std::mutex mu_;  // orders signals against the reaping of pid_
    bool reaped_ = false;
    int status_ = 0;
    base::Task waiter_;
};

// A wait status as a text: "<nil>" after exit status 0, "exit status 1", "signal: killed".
std::string waitResultText(int status);

// The environment of this process, "NAME=value" each.
std::vector<std::string> processEnvironment();

}  // namespace korvane::platform
