/*
 * Starts and stops two kinds of child process: a core worker that reports its bridge address, and
 * a settings window. Manager::Ensure probes the listen address and either adopts what answers or
 * spawns a child, whose reader task parses the bootstrap line and then drains the pipe. Ensure
 * meanwhile waits on a condition variable for the report, the exit, a cancellation or the timeout.
 * Both managers guard their child handles with mu_ and stop children after releasing it. Stop is
 * final for a Manager, while a WindowManager can open a window again afterwards.
 */
#include "velm_ui/process/launcher.h"

#include <openssl/rand.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>

#include "internal/base/strings.h"
#include "internal/config/path.h"
#include "internal/platform/socket.h"

namespace korvane::process {

// Path and address are left out when empty, so a failure before the executable is resolved carries
// just the two flags and the message.
const base::JsonRecord<Status>& jsonRecord(const Status*) {
    static constexpr base::JsonField<Status> fields[] = {
        base::jsonField<&Status::Running>("running"),
        base::jsonField<&Status::Spawned>("spawned"),
        base::jsonField<&Status::Path>("path", base::JsonOpt::OmitEmpty),
        base::jsonField<&Status::Address>("address", base::JsonOpt::OmitEmpty),
        base::jsonField<&Status::Message>("message"),
    };
    static constexpr base::JsonRecord<Status> record{"Status", fields};
    return record;
}

namespace {

// The first matching entry wins, and case matters here, unlike in isBridgeVariable. A missing name
// and an empty value both give an empty string.
std::string lookupEnv(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& e : env) {
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
            return e.substr(name.size() + 1);
        }
    }
    return {};
}

// A port text of decimal digits only, within [lo, 65535].
bool validPort(std::string_view port, unsigned lo) {
    // Five digits at most keep v below 100000, so it cannot overflow: "65536" passes here and
    // fails the range test at the end.
    if (port.empty() || port.size() > 5) return false;
    unsigned v = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    return v >= lo && v <= 65535;
}

bool isBridgeVariable(std::string_view entry) {
    // Without a '=' find gives npos, and the whole entry counts as the name.
    const std::string_view name = entry.substr(0, entry.find('='));
    for (std::string_view v : {kTokenEnv, kAddrEnv, kBootstrapEnv, kParentPidEnv}) {
        if (base::equalFoldASCII(name, v)) return true;
    }
    return false;
}

// Turns 32 random bytes into 64 lowercase hex characters, high half first: byte 0xA7 gives "a7". A
// failing random source gives nullopt, which the Manager keeps as its token error.
std::optional<std::string> newSessionToken() {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

// A completed TCP connect is the whole probe; it does not tell who answered. Port 0 stands for a
// port still to be chosen, so nothing can be found there and no dial is made.
bool listening(const std::string& addr, std::chrono::milliseconds timeout) {
    auto hp = platform::splitHostPort(addr);
    if (!hp || hp->port == "0") return false;
    auto conn = platform::dialTCP(addr, timeout);
    if (!conn) return false;
    (*conn)->close();
    return true;
}

}  // namespace

// One started worker: its process and the task that reads its standard output to the end.
static Status statusOf(std::string message, std::string path = {}) {
    Status s;
    s.Path = std::move(path);
    s.Message = std::move(message);
    return s;
}

// State that Ensure shares with the reader task and the exit and cancel callbacks. The fields
// report, exited and cancelled are changed through notify under mu; drained is atomic because
// Ensure reads it without taking mu.
struct Started {
    std::shared_ptr<platform::Child> child;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<std::string>> report;  // the reader's one report
    bool exited = false;
    bool cancelled = false;
    std::atomic<bool> drained{false};
    base::Task reader;

    // The reader works on these fields through a plain pointer, so it must end before they go. The
    // join lasts until the child's output has ended.
    ~Started() { reader.join(); }

    void notify(const std::function<void()>& change) {
        {
            // Changing the state under mu keeps a waiter from missing the wake-up between testing
            // its condition and going to sleep.
            std::lock_guard lock(mu);
            change();
        }
        cv.notify_all();
    }
};

namespace {

// Body of the reader task. The first line with the prefix settles the result, whether it parses or
// not; an end of stream or a read error before it becomes the report instead.
void readBootstrap(Started& st) {
    FdReader reader(st.child->stdoutFd());
    std::optional<base::Result<std::string>> result;
    while (!result) {
        auto line = readBootstrapLine(reader);
        if (!line) {
            const base::Error& err = line.error();
            if (base::is(err, kEndOfStream)) {
                result = base::failf("Korvane closed the bootstrap pipe before reporting its bridge address");
            } else if (err.message() == "bootstrap output line exceeds 1 MiB") {
                // Recognised by its exact text, which must stay the same as in readBootstrapLine;
                // otherwise the limit error would be wrapped as a failed read.
                result = base::fail(err);
            } else {
                result = base::fail(base::wrap("read Korvane bootstrap pipe", err));
            }
            break;
        }
        // The worker writes its log lines to the same output before the bootstrap line.
        if (line->starts_with(kBootstrapPrefix)) result = parseBootstrapAddress(*line);
    }
    // Reported before the draining starts, since Ensure waits for this and the child may keep
    // running for hours.
    st.notify([&] { st.report = std::move(*result); });
    // Keep reading until the child closes its end, so that it never blocks on a full pipe.
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(st.child->stdoutFd(), buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    // From here on the entry can be dropped without a long wait in its destructor.
    st.drained = true;
}

}  // namespace

// Refills the buffer when it is used up and repeats a read that a signal interrupted. An end of
// stream leaves pos_ equal to len_, so a further call reads the descriptor again.
base::Result<std::optional<char>> FdReader::next() {
    if (pos_ == len_) {
        ssize_t n;
        do {
            n = ::read(fd_, buf_, sizeof buf_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return base::fail(base::sysError("read", errno));
        if (n == 0) return std::optional<char>();
        pos_ = 0;
        len_ = std::size_t(n);
    }
    return std::optional<char>(buf_[pos_++]);
}

base::Result<std::string> readBootstrapLine(FdReader& reader, std::size_t limit) {
    std::string line;
    for (;;) {
        auto c = reader.next();
        if (!c) return base::fail(c.error());
        if (!*c) {
            // Text without a final line feed still counts as a line; the end of stream is then
            // reported by the next call.
            if (line.empty()) return base::fail(base::Error("EOF", std::string(kEndOfStream)));
            return line;
        }
        // Tested before the line feed check, so the line feed counts too: with a limit of 4,
        // "abc\n" passes and "abcd\n" fails.
        if (line.size() + 1 > limit) return base::failf("bootstrap output line exceeds 1 MiB");
        if (**c == '\n') return line;
        line.push_back(**c);
    }
}

namespace {
struct BootstrapLine {
    std::string Addr;
};
const base::JsonRecord<BootstrapLine>& jsonRecord(const BootstrapLine*) {
    static constexpr base::JsonField<BootstrapLine> fields[] = {
        base::jsonField<&BootstrapLine::Addr>("addr")};
    static constexpr base::JsonRecord<BootstrapLine> record{"BootstrapLine", fields};
    return record;
}
}  // namespace

// The prefix is optional here. Broken JSON and an address that cannot be split share the first
// error; a host that is not a loopback IP, or a port outside 1-65535, gives the second. Port 0 is
// refused because no client could connect to it.
base::Result<std::string> parseBootstrapAddress(std::string_view line) {
    if (line.starts_with(kBootstrapPrefix)) line.remove_prefix(kBootstrapPrefix.size());
    BootstrapLine parsed;
    auto hp = base::unmarshal(line, parsed) ? platform::splitHostPort(parsed.Addr)
                                            : base::Result<platform::HostPort>(base::failf("invalid"));
    if (!hp) return base::failf("Korvane reported an invalid bridge address");
    if (!platform::isLoopbackIP(hp->host) || !validPort(hp->port, 1)) {
        return base::failf("Korvane reported a non-loopback or invalid bridge address");
    }
    return parsed.Addr;
}

base::Result<std::string> resolveExecutable(const std::string& path) {
    namespace fs = std::filesystem;
    // Holds for an empty path as well as for one of blanks alone.
    if (path.find_first_not_of(" \t\r\n") == std::string::npos) {
        return base::failf("unable to locate the Korvane executable");
    }
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) return base::failf("unable to resolve the Korvane executable path");
    fs::path real = fs::canonical(abs, ec);
    // A path that cannot be made canonical is kept in its absolute form, and the file check below
    // decides.
    if (ec) real = abs;
    if (!fs::is_regular_file(real, ec)) return base::failf("Korvane executable is not a regular file");
    return real.string();
}

base::Result<std::string> currentExecutable() { return resolveExecutable(config::executablePath()); }

// Looser than parseBootstrapAddress: the name localhost is accepted in any case, and so is port 0.
base::Status validateListenAddress(std::string_view addr) {
    auto hp = platform::splitHostPort(addr);
    if (!hp) return base::failf("KORV_UI_BRIDGE_ADDR must be a loopback host:port address");
    if (!base::equalFoldASCII(hp->host, "localhost") && !platform::isLoopbackIP(hp->host)) {
        return base::failf("KORV_UI_BRIDGE_ADDR must use a loopback host");
    }
    // With port 0 the real port is learned from the worker's bootstrap line.
    if (!validPort(hp->port, 0)) return base::failf("KORV_UI_BRIDGE_ADDR contains an invalid port");
    return {};
}

// Used as it is for the settings window, which therefore does not inherit the bridge token, and as
// the base of the worker's environment.
std::vector<std::string> auxiliaryWindowEnvironment(const std::vector<std::string>& parent) {
    std::vector<std::string> env;
    for (const auto& e : parent) {
        if (!isBridgeVariable(e)) env.push_back(e);
    }
    return env;
}

std::vector<std::string> environmentForBridge(const std::vector<std::string>& parent, std::string_view token,
                                              std::string_view address, long pid) {
    // Inherited entries go first, so each of the four names occurs exactly once and no older value
    // can shadow the new one.
    std::vector<std::string> env = auxiliaryWindowEnvironment(parent);
    env.push_back(std::string(kTokenEnv) + "=" + std::string(token));
    env.push_back(std::string(kAddrEnv) + "=" + std::string(address));
    env.push_back(std::string(kBootstrapEnv) + "=stdio");
    env.push_back(std::string(kParentPidEnv) + "=" + std::to_string(pid));
    return env;
}

// Problems with the token or the address are stored rather than thrown, and each Ensure then
// returns them as its message.
Manager::Manager(std::string listenAddr, ManagerOptions opts)
    : listenAddr_(std::move(listenAddr)), opts_(std::move(opts)) {
    const std::vector<std::string> env =
        opts_.environment.empty() ? platform::processEnvironment() : opts_.environment;
    // Trimming makes a token of blanks alone count as unset, so a random one is created.
    std::string shared = std::string(base::trimSpace(lookupEnv(env, kTokenEnv)));
    if (!shared.empty()) {
        token_ = shared;
        sharedToken_ = true;
        // Exactly 32 characters pass. A shorter shared token is an error, not a reason to fall
        // back to a random one, which the other side would not know.
        if (token_.size() < 32)
            tokenErr_ = base::Error("KORVANE_BRIDGE_TOKEN must contain at least 32 characters");
    } else if (auto t = newSessionToken()) {
        token_ = *t;
    } else {
        tokenErr_ = base::Error("unable to create a secure bridge session token");
    }
    if (auto st = validateListenAddress(listenAddr_); !st) addressErr_ = st.error();
}

Manager::~Manager() {
    Stop();
    std::vector<std::shared_ptr<Started>> started;
    {
        std::lock_guard lock(mu_);
        started.swap(started_);
    }
    // Reaches children that cmd_ no longer points to as well. They must be stopped before the
    // entries go, because each entry's destructor waits for the child's output to end.
    for (auto& st : started) st->child->stop(opts_.killGrace);
}

std::shared_ptr<platform::ExitSignal> Manager::Done() const {
    std::lock_guard lock(mu_);
    return done_;
}

pid_t Manager::workerPid() const {
    std::lock_guard lock(mu_);
    // A worker that exited by itself keeps its pid here until cmd_ is replaced or cleared.
    return cmd_ ? cmd_->pid() : -1;
}

Status Manager::Ensure(const base::ContextPtr& ctx) {
    Status s;
    if (tokenErr_) return statusOf(tokenErr_->message());
    if (addressErr_) return statusOf(addressErr_->message());
    if (ctx->cancelled()) return statusOf("Startup cancelled");

    if (listening(listenAddr_, opts_.probeTimeout)) {
        // A process that was already there can know the token just when it was set from outside.
        // Adopting leaves cmd_ untouched, so Stop does not reach that process.
        if (sharedToken_) {
            Status adopted = statusOf("Using existing Korvane bridge");
            adopted.Running = true;
            adopted.Address = listenAddr_;
            return adopted;
        }
        return statusOf(
            "Existing bridge cannot be authenticated; stop it or set a shared "
            "KORVANE_BRIDGE_TOKEN");
    }

    auto exe = opts_.executable.empty() ? currentExecutable() : resolveExecutable(opts_.executable);
    if (!exe) return statusOf(exe.error().message());
    s.Path = *exe;

    platform::SpawnOptions spawn{
        .path = *exe,
        .args = {"--core-worker"},
        .env = environmentForBridge(
            opts_.environment.empty() ? platform::processEnvironment() : opts_.environment, token_,
            listenAddr_, long(::getpid())),
        .pipeStdout = true,
        .workDir = opts_.workDir,
    };
    auto st = std::make_shared<Started>();
    {
        std::lock_guard lock(mu_);
        // Forget the children that are gone and whose output has ended.
        std::erase_if(started_, [](const std::shared_ptr<Started>& p) {
            return p->child->done()->closed() && p->drained.load();
        });
        // Stop sets stopped_ under this same lock. Either it came first and nothing is spawned, or
        // it comes later and finds the new child in cmd_.
        if (stopped_ || ctx->cancelled()) return statusOf("Startup cancelled", s.Path);
        auto child = platform::Child::spawn(spawn);
        if (!child) return statusOf("Unable to start Korvane: " + child.error().message(), s.Path);
        st->child = *child;
        cmd_ = st->child;
        done_ = st->child->done();
        started_.push_back(st);
    }
    // Stays true when the attempt fails further down.
    s.Spawned = true;

    Started* raw = st.get();
    st->child->done()->onClose([raw] { raw->notify([raw] { raw->exited = true; }); });
    st->reader = base::Task("bootstrap reader", [raw] { readBootstrap(*raw); });
    const auto cbId = ctx->onDone([raw] { raw->notify([raw] { raw->cancelled = true; }); });

    enum class Outcome { Timeout, Exited, Cancelled, Report };
    Outcome outcome;
    // Placeholder, read only after Outcome::Report has replaced it.
    base::Result<std::string> report = base::failf("");
    {
        std::unique_lock lock(st->mu);
        // The condition is also tested before sleeping, so a report that came in ahead of this
        // wait is not lost.
        st->cv.wait_for(lock, opts_.bootstrapTimeout,
                        [&] { return st->report || st->exited || st->cancelled; });
        // Several flags may be set at once. A report wins over an exit, and an exit over a
        // cancellation.
        if (st->report) {
            outcome = Outcome::Report;
            report = *st->report;
        } else if (st->exited) {
            outcome = Outcome::Exited;
        } else if (st->cancelled) {
            outcome = Outcome::Cancelled;
        } else {
            outcome = Outcome::Timeout;
        }
    }
    // The callback points into this attempt's state, which a later Ensure may drop while the
    // context lives on.
    ctx->removeCallback(cbId);

    switch (outcome) {
        case Outcome::Timeout:
            stopFailedChild(st->child);
            s.Message = "Korvane did not report its bridge address";
            break;
        case Outcome::Exited:
            // Nothing is left to stop; cmd_ and done_ keep the ended child, so Done() still
            // returns its exit signal.
            s.Message = "Korvane exited before bridge became ready";
            break;
        case Outcome::Cancelled:
            stopFailedChild(st->child);
            s.Message = "Startup cancelled";
            break;
        case Outcome::Report:
            if (!report) {
                // A child that reported an unusable address is stopped, like one that reported
                // nothing in time.
                stopFailedChild(st->child);
                s.Message = report.error().message();
            } else {
                s.Running = true;
                s.Address = *report;
                s.Message = "Started Korvane bridge";
            }
            break;
    }
    return s;
}

void Manager::stopFailedChild(const std::shared_ptr<platform::Child>& child) {
    {
        std::lock_guard lock(mu_);
        // While Ensure waited, Stop or another Ensure may have changed cmd_, and a newer child
        // must not be forgotten here.
        if (cmd_ == child) {
            cmd_.reset();
            done_.reset();
        }
    }
    // Runs without the lock, so Done and workerPid need not wait out the grace period.
    child->stop(opts_.killGrace);
}

void Manager::Stop() {
    std::shared_ptr<platform::Child> child;
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        // Moving the handle out leaves cmd_ empty, so a repeated call, such as the destructor's,
        // finds nothing to stop.
        child = std::move(cmd_);
        done_.reset();
    }
    if (child) child->stop(opts_.killGrace);
}

// One settings window: its process and, when its output is read, the task that reads it.
struct WindowManager::Window {
    std::shared_ptr<platform::Child> child;
    // True from the start because a window without a pipe has no output to wait for; Open clears
    // it before a reader starts.
    std::atomic<bool> drained{true};
    base::Task reader;

    // Before the child goes, which closes the pipe's read end.
    ~Window() {
        // Without the request, the join could last as long as some other process holds the pipe
        // open.
        reader.requestStop();
        reader.join();
    }
    bool ended() const { return child->done()->closed() && drained.load(); }
};

namespace {

// Hands each line of the window's output to `onLine` until the end of the stream. Once the window has
// ended, or the task is stopped, what is left in the pipe is still read, and the first pause ends the
// task: a helper process of the window may hold the pipe open for a while after the window has gone.
void readWindowLines(const platform::Child& child, const WindowManager::LineHandler& onLine,
                     const std::stop_token& stop) {
    // A line longer than any the window writes is handed over in pieces of this size.
    constexpr std::size_t kLimit = 64 * 1024;
    // Bytes after the last line feed, kept for the next read: "ab\ncd" and then "e\n" hand over
    // "ab" and "cde".
    std::string pending;
    char buf[4096];
    for (;;) {
        pollfd p{child.stdoutFd(), POLLIN, 0};
        // Waiting at most 200 ms lets the loop notice a stop request or the window's exit; a bare
        // read could block on a silent pipe.
        int ready = ::poll(&p, 1, 200);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) {
            if (stop.stop_requested() || child.done()->closed()) break;
            continue;
        }
        ssize_t n = ::read(child.stdoutFd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t from = 0;
        for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
            onLine(std::string_view(pending).substr(from, nl - from));
        }
        pending.erase(0, from);
        // Tested once per read, so a piece holds 65536 to 69631 bytes (at most 65535 + 4096).
        if (pending.size() >= kLimit) {
            onLine(pending);
            pending.clear();
        }
    }
    // A last line without a line feed is handed over too.
    if (!pending.empty()) onLine(pending);
}

}  // namespace

WindowManager::WindowManager(std::string argument, ManagerOptions opts, LineHandler onLine)
    : argument_(std::move(argument)), opts_(std::move(opts)), onLine_(std::move(onLine)) {}

WindowManager::~WindowManager() { Stop(); }

base::Result<bool> WindowManager::Open() {
    std::lock_guard lock(mu_);
    // Dropping a window joins its reader, so under the lock this is done just for those whose
    // reader has finished.
    std::erase_if(exited_, [](const std::shared_ptr<Window>& w) { return w->ended(); });
    if (cmd_ && !cmd_->child->done()->closed()) return false;
    // The process has ended, but its reader may still be handing over lines, so the window is
    // parked instead of dropped.
    if (cmd_) exited_.push_back(std::move(cmd_));
    auto exe = opts_.executable.empty() ? currentExecutable() : resolveExecutable(opts_.executable);
    if (!exe) return base::fail(exe.error());
    auto child = platform::Child::spawn(platform::SpawnOptions{
        .path = *exe,
        .args = {argument_},
        .env = auxiliaryWindowEnvironment(opts_.environment.empty() ? platform::processEnvironment()
                                                                    : opts_.environment),
        .pipeStdout = static_cast<bool>(onLine_),
        .nullStdin = false,
        .workDir = opts_.workDir,
    });
    if (!child) return base::failf("unable to open settings window");
    auto window = std::make_shared<Window>();
    window->child = *child;
    if (onLine_) {
        // Must come before the task starts, or it could overwrite the true that a quick reader has
        // already set.
        window->drained = false;
        Window* raw = window.get();
        // The plain pointer is enough because the window's destructor joins this task before the
        // fields go.
        window->reader = base::Task("settings window output", [raw, onLine = onLine_](std::stop_token stop) {
            readWindowLines(*raw->child, onLine, stop);
            raw->drained = true;
        });
    }
    // Reached only after a successful spawn; after a failure cmd_ is empty and the next Open tries
    // again.
    cmd_ = std::move(window);
    return true;
}

void WindowManager::Stop() {
    std::shared_ptr<Window> window;
    std::vector<std::shared_ptr<Window>> ended;
    {
        std::lock_guard lock(mu_);
        window = std::move(cmd_);
        // Taken into locals so that the joins in their destructors run after mu_ is released.
        ended.swap(exited_);
    }
    // Dropping them waits for their readers, which hand over what the windows wrote before they
    // ended: after Stop() no line is handed over any more.
    if (window) window->child->stop(opts_.killGrace);
}

}  // namespace korvane::process
