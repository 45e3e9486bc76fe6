// The core worker launcher: holds the bridge token, checks the listen address, adopts a worker
// that already listens on a fixed port when the token is shared, and otherwise starts this same
// executable as `korvane --core-worker` and learns its bridge address from the one bootstrap line
// it prints on standard output. The settings-window starter opens `korvane --prtk-settings`.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/platform/child.h"

namespace korvane::process {

inline constexpr std::string_view kTokenEnv = "KORVANE_BRIDGE_TOKEN";
inline constexpr std::string_view kAddrEnv = "KORV_UI_BRIDGE_ADDR";
inline constexpr std::string_view kBootstrapEnv = "KORVANE_BRIDGE_BOOTSTRAP";
inline constexpr std::string_view kParentPidEnv = "KORVANE_UI_PARENT_PID";
inline constexpr std::string_view kBootstrapPrefix = "KORVANE_BRIDGE=";
inline constexpr std::size_t kBootstrapLineLimit = 1 << 20;

// What Ensure reports; sent to the pages as "daemon.status".
struct Status {
    bool Running = false;  // a bridge address is known
    bool Spawned = false;  // a child was started in this attempt
    std::string Path;      // the executable that was started
    std::string Address;   // the bridge address
    std::string Message;   // shown to the operator
};
const base::JsonRecord<Status>& jsonRecord(const Status*);

struct ManagerOptions {
    // The executable to start; empty: the running program.
    std::string executable;
    // The environment the token is read from and the child's is built from; empty: this process's.
    std::vector<std::string> environment;
    std::chrono::milliseconds bootstrapTimeout{5000};
    std::chrono::milliseconds probeTimeout{250};
    // How long a stopped worker's process group has between SIGTERM and SIGKILL.
    std::chrono::milliseconds killGrace{3000};
    // Working directory of the children; empty: this process's.
    std::string workDir;
};

class Manager {
  public:
    explicit Manager(std::string listenAddr, ManagerOptions opts = {});
    ~Manager();  // Stop()
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    const std::string& Token() const { return token_; }
    // The exit signal of the worker this manager started, or none.
    std::shared_ptr<platform::ExitSignal> Done() const;
    // The process id of the worker this manager started, or -1.
    pid_t workerPid() const;
    // Starts or adopts a worker; every failure is a Status with its message.
    Status Ensure(const base::ContextPtr& ctx);
    // Kills the worker that this manager started (an adopted one is left alone) and refuses
    // every later Ensure with "Startup cancelled".
    void Stop();

  private:
    void stopFailedChild(const std::shared_ptr<platform::Child>& child);

    const std::string listenAddr_;
    const ManagerOptions opts_;
    std::string token_;
    std::optional<base::Error> tokenErr_;
    std::optional<base::Error> addressErr_;
    bool sharedToken_ = false;

    mutable std::mutex mu_;
    std::shared_ptr<platform::Child> cmd_;
    std::shared_ptr<platform::ExitSignal> done_;
    bool stopped_ = false;
    // Children that were started: each keeps its pipe drainer until it has exited.
    std::vector<std::shared_ptr<struct Started>> started_;
};

// Starter of the engine settings window: one process at a time.
class WindowManager {
  public:
    // Each line the window writes on its standard output (line feed removed), on a task of its own.
    using LineHandler = std::function<void(std::string_view line)>;
    // Without `onLine` the window's standard output is this process's; with it, a pipe read to its end.
    explicit WindowManager(std::string argument, ManagerOptions opts = {}, LineHandler onLine = {});
    ~WindowManager();  // Stop()
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // (true) when a window was started; (false, no error) when one already runs.
    base::Result<bool> Open();
    void Stop();

  private:
    struct Window;
    const std::string argument_;
    const ManagerOptions opts_;
    const LineHandler onLine_;
    std::mutex mu_;
    std::shared_ptr<Window> cmd_;
    std::vector<std::shared_ptr<Window>> exited_;  // ended windows kept until the next call
};

// The running program's own executable, absolute, symbolic links resolved when possible.
// Errors: "unable to locate the Korvane executable", "unable to resolve the Korvane executable
// path", "Korvane executable is not a regular file".
base::Result<std::string> currentExecutable();
// The same checks for a given path (the running program's, or a test's stand-in).
base::Result<std::string> resolveExecutable(const std::string& path);

// Checks of the listen address; the texts name KORV_UI_BRIDGE_ADDR.
base::Status validateListenAddress(std::string_view addr);
// The environment without any entry of the four bridge variables (names compared without regard
// to case), followed by one of each in a fixed order.
std::vector<std::string> environmentForBridge(const std::vector<std::string>& parent, std::string_view token,
                                              std::string_view address, long pid);
// The environment without any entry of the four bridge variables.
std::vector<std::string> auxiliaryWindowEnvironment(const std::vector<std::string>& parent);

// Reads one line through `reader` (up to and including its line feed; the line feed is removed, a
// carriage return before it kept). End of stream with nothing gathered: an error of kind kEndOfStream.
inline constexpr std::string_view kEndOfStream = "process.eof";
class FdReader;
base::Result<std::string> readBootstrapLine(FdReader& reader, std::size_t limit = kBootstrapLineLimit);
// The address of a "KORVANE_BRIDGE={...}" line, which must be a loopback IP with a port 1-65535.
base::Result<std::string> parseBootstrapAddress(std::string_view line);

// A buffered reader of a descriptor (4096 bytes at a time).
class FdReader {
  public:
    explicit FdReader(int fd) : fd_(fd) {}
    // The next byte; nullopt at end of stream; an error for a failed read.
    base::Result<std::optional<char>> next();

  private:
    int fd_;
    char buf_[4096];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

}  // namespace korvane::process
