/*
 * Starts child processes with posix_spawn and tracks them until they end. Child::spawn prepares
 * the descriptors, signal state and process group, then hands the pid to a waiter task that blocks
 * in waitpid, stores the status under mu_ and closes the ExitSignal. stop() and kill() signal the
 * group, and stop() also waits on that same ExitSignal. The status must be stored before the
 * signal closes, because callers read it as soon as they see the close.
 */
#include "internal/platform/child.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string_view>

extern char** environ;

namespace korvane::platform {

// Closing has two phases: closing_ is set when the listeners are taken, closed_ once they have
// run. A second call returns at once, possibly before the first has finished.
void ExitSignal::close() {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(mu_);
        if (closing_) return;
        closing_ = true;
        listeners.swap(listeners_);
    }
    // The listeners run before anyone can see the signal closed: a waiter that then frees what a
    // listener uses (the launcher drops a finished worker's record) frees it only once they are done.
    for (auto& fn : listeners) fn();
    // Destroys what the listeners captured before a waiter can see the close.
    listeners.clear();
    // Notified under the lock: a waiter may destroy this signal as soon as it sees it closed.
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
}

bool ExitSignal::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

void ExitSignal::wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
}

bool ExitSignal::waitFor(std::chrono::nanoseconds d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return closed_; });
}

// When both have happened by the time the wait ends, the close wins and the result is true.
bool ExitSignal::waitOrDone(const base::ContextPtr& ctx) const {
    bool ctxDone = false;
    auto id = ctx->onDone([&] {
        {
            // Set under mu_ so the change cannot fall between the waiter's test and its sleep,
            // which would lose the wakeup.
            std::lock_guard lock(mu_);
            ctxDone = true;
        }
        cv_.notify_all();
    });
    bool closed;
    {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || ctxDone; });
        closed = closed_;
    }
    // The callback refers to ctxDone on this stack frame, so it must not outlive the call. It is
    // removed with mu_ released, since the callback itself takes mu_.
    ctx->removeCallback(id);
    return closed;
}

void ExitSignal::onClose(std::function<void()> fn) {
    {
        // The test and the insertion share the lock with the swap in close(), so a listener is
        // either in the list that close() takes or run below, not both.
        std::lock_guard lock(mu_);
        if (!closing_) {
            listeners_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

base::Result<std::shared_ptr<Child>> Child::spawn(const SpawnOptions& opts) {
    int pipeFds[2] = {-1, -1};
    // With O_CLOEXEC other children do not inherit the pipe ends; a stray copy of the write end
    // would keep the reader from seeing end of file. The copy that dup2 puts on descriptor 1 does
    // not carry the flag.
    if (opts.pipeStdout && ::pipe2(pipeFds, O_CLOEXEC) != 0) return base::fail(base::sysError("pipe", errno));

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opts.pipeStdout) posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
    if (opts.nullStdin) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (opts.nullOutput) {
        if (!opts.pipeStdout) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    if (!opts.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.workDir.c_str());

    // The desktop process ignores SIGPIPE and its threads may block signals; a child starts with
    // the defaults, as in its own process group.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 means a new group whose id is the child's own pid, which is what lets killpg(pid_)
    // reach it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argStore;
    argStore.push_back(opts.path);
    // All strings are stored before pointers are taken, because growing the vector could move
    // them.
    argStore.insert(argStore.end(), opts.args.begin(), opts.args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = opts.env;
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = opts.searchPath ? ::posix_spawnp(&pid, opts.path.c_str(), &fa, &attr, argv.data(), envp.data())
                             : ::posix_spawn(&pid, opts.path.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The child has its own copy by now. Keeping this one open would mean that reads never reach
    // end of file.
    if (opts.pipeStdout) ::close(pipeFds[1]);
    // posix_spawn returns the error number instead of setting errno, so rc is what gets reported.
    if (rc != 0) {
        if (opts.pipeStdout) ::close(pipeFds[0]);
        return base::fail(base::sysError(opts.searchPath ? "posix_spawnp" : "posix_spawn", rc));
    }

    std::shared_ptr<Child> child(new Child());
    child->pid_ = pid;
    child->stdoutFd_ = pipeFds[0];
    // A plain pointer, because a shared one held by the task would keep the Child alive until the
    // child exits. The destructor joins the task, so the pointer stays valid while it runs.
    Child* self = child.get();
    child->waiter_ = base::Task("child waiter", [self] {
        int status = 0;
        while (::waitpid(self->pid_, &status, 0) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard lock(self->mu_);
            self->reaped_ = true;
            self->status_ = status;
        }
        // Called without mu_, so a listener may call waitStatus().
        self->done_->close();
    });
    return child;
}

Child::~Child() {
    waiter_.join();
    if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

// Before the exit this is 0, which looks the same as a successful exit.
int Child::waitStatus() const {
    std::lock_guard lock(mu_);
    return status_;
}

void Child::signalGroup(int sig) {
    // Until the leader is reaped its pid, and so its group id, cannot be reused.
    std::lock_guard lock(mu_);
    if (reaped_) return;
    // Falls back to the child alone when the group cannot be signalled.
    if (::killpg(pid_, sig) != 0) ::kill(pid_, sig);
}

// The grace period is judged by the child's own exit, not by that of other group members. Must not
// be called from an onClose listener: that runs on the waiter task, and the final wait would block
// the very close it waits for.
void Child::stop(std::chrono::milliseconds grace) {
    if (done_->closed()) return;
    signalGroup(SIGTERM);
    if (done_->waitFor(grace)) return;
    signalGroup(SIGKILL);
    done_->wait();
}

base::Status Child::kill() {
    std::lock_guard lock(mu_);
    if (reaped_) return base::failf("os: process already finished");
    // The single process is tried only if the group call fails, so errno below belongs to that
    // second attempt.
    if (::killpg(pid_, SIGKILL) == 0 || ::kill(pid_, SIGKILL) == 0) return {};
    return base::fail(base::sysError("kill", errno));
}

std::string waitResultText(int status) {
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        return code == 0 ? "<nil>" : fmt::format("exit status {}", code);
    }
    if (WIFSIGNALED(status)) {
        // The names a Go program prints for the signals a child is usually ended by.
        static const std::map<int, std::string_view> names{{SIGHUP, "hangup"},
                                                           {SIGINT, "interrupt"},
                                                           {SIGQUIT, "quit"},
                                                           {SIGILL, "illegal instruction"},
                                                           {SIGTRAP, "trace/breakpoint trap"},
                                                           {SIGABRT, "aborted"},
                                                           {SIGBUS, "bus error"},
                                                           {SIGFPE, "floating point exception"},
                                                           {SIGKILL, "killed"},
                                                           {SIGUSR1, "user defined signal 1"},
                                                           {SIGSEGV, "segmentation fault"},
                                                           {SIGUSR2, "user defined signal 2"},
                                                           {SIGPIPE, "broken pipe"},
                                                           {SIGALRM, "alarm clock"},
                                                           {SIGTERM, "terminated"}};
        const int sig = WTERMSIG(status);
        auto it = names.find(sig);
        // A signal not in the table is shown by number, as in "signal: signal 24".
        std::string text =
            it != names.end() ? fmt::format("signal: {}", it->second) : fmt::format("signal: signal {}", sig);
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    // Reached for stopped or continued states, which the waiter's waitpid does not ask for.
    return fmt::format("wait status {}", status);
}

std::vector<std::string> processEnvironment() {
    std::vector<std::string> env;
    // environ itself may be null, for example after clearenv(), and then the result is empty.
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

}  // namespace korvane::platform
