#include "velm_ui/process/launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/platform/socket.h"
#include "tests/support/test_files.h"
#include "velm_ui/bridgeclient/client.h"

namespace korvane::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kToken32(32, 't');

struct TempDir {
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "korvane-launcher-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // An executable shell script with `body`.
    std::string script(const std::string& name, const std::string& body) const {
        fs::path p = path / name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }
    std::string read(const std::string& name) const { return testsupport::readFile(path / name); }
    fs::path path;
};

ManagerOptions fakeWorker(const std::string& exe, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
    ManagerOptions o;
    o.executable = exe;
    o.environment = std::move(env);
    o.bootstrapTimeout = 2s;
    o.killGrace = 500ms;
    return o;
}

// Gone, or a zombie that only waits for its (re)parent to collect it.
bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(Launcher, ListenAddressChecks) {
    struct Case {
        const char* addr;
        const char* err;  // empty: valid
    } cases[] = {
        {"localhost:8787", ""},
        {"LocalHost:8787", ""},
        {"127.0.0.1:0", ""},
        {"127.5.6.7:65535", ""},
        {"[::1]:8787", ""},
        {"0.0.0.0:8787", "KORV_UI_BRIDGE_ADDR must use a loopback host"},
        {"192.168.1.2:8787", "KORV_UI_BRIDGE_ADDR must use a loopback host"},
        {"127.0.0.1", "KORV_UI_BRIDGE_ADDR must be a loopback host:port address"},
        {"127.0.0.1:70000", "KORV_UI_BRIDGE_ADDR contains an invalid port"},
        {"127.0.0.1:http", "KORV_UI_BRIDGE_ADDR contains an invalid port"},
        {"127.0.0.1:", "KORV_UI_BRIDGE_ADDR contains an invalid port"},
    };
    for (const auto& c : cases) {
        auto st = validateListenAddress(c.addr);
        EXPECT_EQ(st ? "" : st.error().message(), c.err) << c.addr;
    }
}

TEST(Launcher, BootstrapAddressParsing) {
    struct Case {
        const char* line;
        const char* want;  // address, or the error text
    } cases[] = {
        {R"(KORVANE_BRIDGE={"addr":"127.0.0.1:53122"})", "127.0.0.1:53122"},
        {R"(KORVANE_BRIDGE={"ADDR":"[::1]:1"})", "[::1]:1"},
        {R"(KORVANE_BRIDGE={"addr":"127.0.0.1:0"})",
         "Korvane reported a non-loopback or invalid bridge address"},
        {R"(KORVANE_BRIDGE={"addr":"localhost:53122"})",
         "Korvane reported a non-loopback or invalid bridge address"},
        {R"(KORVANE_BRIDGE={"addr":"10.0.0.1:53122"})",
         "Korvane reported a non-loopback or invalid bridge address"},
        {R"(KORVANE_BRIDGE={"addr":"127.0.0.1:65536"})",
         "Korvane reported a non-loopback or invalid bridge address"},
        {R"(KORVANE_BRIDGE={"addr":"127.0.0.1"})", "Korvane reported an invalid bridge address"},
        {R"(KORVANE_BRIDGE={"addr":53122})", "Korvane reported an invalid bridge address"},
        {R"(KORVANE_BRIDGE=not json)", "Korvane reported an invalid bridge address"},
    };
    for (const auto& c : cases) {
        auto r = parseBootstrapAddress(c.line);
        EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.line;
    }
}

TEST(Launcher, BootstrapLineLimitsAndEndings) {
    TempDir dir;
    const std::string exact(kBootstrapLineLimit - 1, 'a');
    {
        std::ofstream f(dir.path / "out");
        f << exact << "\n"
          << "with cr\r\n"
          << std::string(kBootstrapLineLimit, 'b') << "\n";
    }
    int fd = ::open((dir.path / "out").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    FdReader r(fd);
    auto first = readBootstrapLine(r);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), exact.size());  // exactly 1 MiB with its line feed is accepted
    EXPECT_EQ(readBootstrapLine(r).value(), "with cr\r");
    auto tooLong = readBootstrapLine(r);
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().message(), "bootstrap output line exceeds 1 MiB");
    ::close(fd);

    std::ofstream(dir.path / "tail") << "unfinished";
    fd = ::open((dir.path / "tail").c_str(), O_RDONLY);
    FdReader t(fd);
    EXPECT_EQ(readBootstrapLine(t).value(), "unfinished");
    auto eof = readBootstrapLine(t);
    ASSERT_FALSE(eof);
    EXPECT_TRUE(base::is(eof.error(), kEndOfStream));
    ::close(fd);
}

TEST(Launcher, BridgeEnvironmentHasOneOfEach) {
    std::vector<std::string> parent = {"HOME=/root",
                                       "korvane_bridge_token=old",
                                       "KORVANE_BRIDGE_TOKEN=x",
                                       "Korv_Ui_Bridge_Addr=1",
                                       "KORVANE_BRIDGE_BOOTSTRAP=file",
                                       "korvane_ui_parent_pid=9",
                                       "KORVANE_BRIDGE_TOKENS=kept"};
    auto env = environmentForBridge(parent, "tok", "127.0.0.1:0", 42);
    std::vector<std::string> want = {"HOME=/root",
                                     "KORVANE_BRIDGE_TOKENS=kept",
                                     "KORVANE_BRIDGE_TOKEN=tok",
                                     "KORV_UI_BRIDGE_ADDR=127.0.0.1:0",
                                     "KORVANE_BRIDGE_BOOTSTRAP=stdio",
                                     "KORVANE_UI_PARENT_PID=42"};
    EXPECT_EQ(env, want);
    EXPECT_EQ(auxiliaryWindowEnvironment(parent),
              (std::vector<std::string>{"HOME=/root", "KORVANE_BRIDGE_TOKENS=kept"}));
}

TEST(Launcher, TokenFromEnvironmentOrRandom) {
    Manager random("127.0.0.1:0", fakeWorker("/bin/true"));
    EXPECT_EQ(random.Token().size(), 64u);
    EXPECT_EQ(random.Token().find_first_not_of("0123456789abcdef"), std::string::npos);
    Manager other("127.0.0.1:0", fakeWorker("/bin/true"));
    EXPECT_NE(random.Token(), other.Token());

    Manager shared("127.0.0.1:0", fakeWorker("/bin/true", {"KORVANE_BRIDGE_TOKEN=  " + kToken32 + " "}));
    EXPECT_EQ(shared.Token(), kToken32);

    // A short shared token and a bad address fail every attempt, before anything is started.
    Manager shortToken("127.0.0.1:0",
                       fakeWorker("/bin/true", {"KORVANE_BRIDGE_TOKEN=" + std::string(31, 'x')}));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(shortToken.Ensure(base::background()).Message,
                  "KORVANE_BRIDGE_TOKEN must contain at least 32 characters");
    }
    Manager badAddr("0.0.0.0:8787", fakeWorker("/bin/true"));
    EXPECT_EQ(badAddr.Ensure(base::background()).Message, "KORV_UI_BRIDGE_ADDR must use a loopback host");
}

TEST(LauncherIntegration, StartsWorkerAndReadsItsAddress) {
    TempDir dir;
    auto exe = dir.script(
        "worker",
        "env > \"$0.env\"\necho 'starting up'\necho 'KORVANE_BRIDGE={\"addr\":\"127.0.0.1:53122\"}'\n"
        "echo 'after the line'\nexec sleep 30");
    Manager m("127.0.0.1:0", fakeWorker(exe, {"PATH=/usr/bin:/bin", "korv_ui_bridge_addr=stale",
                                              "KORVANE_BRIDGE_TOKEN=" + kToken32}));
    Status s = m.Ensure(base::background());
    EXPECT_TRUE(s.Running);
    EXPECT_TRUE(s.Spawned);
    EXPECT_EQ(s.Address, "127.0.0.1:53122");
    EXPECT_EQ(s.Message, "Started Korvane bridge");
    EXPECT_EQ(s.Path, fs::canonical(exe).string());
    EXPECT_EQ(base::marshal(s).value(),
              R"({"running":true,"spawned":true,"path":")" + s.Path +
                  R"(","address":"127.0.0.1:53122","message":"Started Korvane bridge"})");

    std::string env = dir.read("worker.env");
    EXPECT_NE(env.find("KORVANE_BRIDGE_TOKEN=" + kToken32 + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("KORVANE_BRIDGE_BOOTSTRAP=stdio\n"), std::string::npos);
    EXPECT_NE(env.find("KORVANE_UI_PARENT_PID=" + std::to_string(::getpid()) + "\n"), std::string::npos);
    EXPECT_EQ(env.find("korv_ui_bridge_addr"), std::string::npos);

    auto done = m.Done();
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->closed());
    m.Stop();
    EXPECT_TRUE(done->closed());
    EXPECT_EQ(m.Done(), nullptr);
    EXPECT_EQ(m.Ensure(base::background()).Message, "Startup cancelled");
}

TEST(LauncherIntegration, BootstrapFailures) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string body;
        std::string message;
        bool killed;  // the child was still running and had to be ended
    } cases[] = {
        {"zero-port", "echo 'KORVANE_BRIDGE={\"addr\":\"127.0.0.1:0\"}'; exec sleep 30",
         "Korvane reported a non-loopback or invalid bridge address", true},
        {"name", "echo 'KORVANE_BRIDGE={\"addr\":\"localhost:53122\"}'; exec sleep 30",
         "Korvane reported a non-loopback or invalid bridge address", true},
        {"huge-line", "head -c 2097152 /dev/zero | tr '\\000' a; exec sleep 30",
         "bootstrap output line exceeds 1 MiB", true},
        {"closed-pipe", "exec 1>&-; exec sleep 30",
         "Korvane closed the bootstrap pipe before reporting its bridge address", true},
        // The output stays open in a short-lived grandchild, so the exit is seen first.
        {"early-exit", "sleep 1 & exit 3", "Korvane exited before bridge became ready", false},
        {"silent", "exec sleep 30", "Korvane did not report its bridge address", true},
    };
    for (const auto& c : cases) {
        auto opts = fakeWorker(dir.script(c.name, c.body));
        opts.bootstrapTimeout = std::string(c.name) == "silent" ? 300ms : 5s;
        Manager m("127.0.0.1:0", opts);
        Status s = m.Ensure(base::background());
        EXPECT_FALSE(s.Running) << c.name;
        EXPECT_TRUE(s.Spawned) << c.name;
        EXPECT_EQ(s.Message, c.message) << c.name;
        if (c.killed) {
            EXPECT_EQ(m.Done(), nullptr) << c.name;  // killed and forgotten
        }
    }
}

TEST(LauncherIntegration, CancelledStartKillsTheChild) {
    TempDir dir;
    auto opts = fakeWorker(dir.script("silent", "echo $$ > \"$0.pid\"; exec sleep 30"));
    opts.bootstrapTimeout = 10s;
    Manager m("127.0.0.1:0", opts);
    auto [ctx, cancel] = base::withCancel(base::background());
    // Cancelled once the child runs (it has written its pid), while the start still waits for it.
    std::jthread canceller([&] {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (dir.read("silent.pid").find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        cancel();
    });
    Status s = m.Ensure(ctx);
    EXPECT_EQ(s.Message, "Startup cancelled");
    EXPECT_TRUE(s.Spawned);
    EXPECT_TRUE(processGone(std::stoi(dir.read("silent.pid"))));
}

TEST(LauncherIntegration, StopEndsTheGroupAndKillsWhatIgnoresTerm) {
    TempDir dir;
    // The worker ignores SIGTERM and has a child of its own in its process group.
    auto opts = fakeWorker(dir.script("stubborn",
                                      "trap '' TERM\nsleep 30 &\necho $! > \"$0.pid\"\n"
                                      "echo 'KORVANE_BRIDGE={\"addr\":\"127.0.0.1:4000\"}'\nwait"));
    opts.killGrace = 200ms;
    Manager m("127.0.0.1:0", opts);
    ASSERT_TRUE(m.Ensure(base::background()).Running);
    auto done = m.Done();
    const auto start = std::chrono::steady_clock::now();
    m.Stop();
    EXPECT_TRUE(done->closed());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    pid_t grandchild = std::stoi(dir.read("stubborn.pid"));
    for (int i = 0; i < 1000 && !processGone(grandchild); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(processGone(grandchild));
}

TEST(LauncherIntegration, AdoptsAnExistingBridgeOnlyWithASharedToken) {
    auto listener = platform::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener);
    const std::string addr = (*listener)->addr();

    Manager shared(addr, fakeWorker("/nonexistent", {"KORVANE_BRIDGE_TOKEN=" + kToken32}));
    Status s = shared.Ensure(base::background());
    EXPECT_TRUE(s.Running);
    EXPECT_FALSE(s.Spawned);
    EXPECT_EQ(s.Address, addr);
    EXPECT_EQ(s.Message, "Using existing Korvane bridge");
    EXPECT_EQ(shared.Done(), nullptr);

    Manager own(addr, fakeWorker("/nonexistent"));
    EXPECT_EQ(own.Ensure(base::background()).Message,
              "Existing bridge cannot be authenticated; stop it or set a shared KORVANE_BRIDGE_TOKEN");

    // Nothing listens: the executable is looked for.
    (*listener)->close();
    listener->reset();
    EXPECT_EQ(shared.Ensure(base::background()).Message, "Korvane executable is not a regular file");
}

TEST(LauncherIntegration, SettingsWindowOpensOnce) {
    TempDir dir;
    auto exe = dir.script("window", "echo \"$@\" >> \"$0.args\"; env > \"$0.env\"; exec sleep 30");
    ManagerOptions opts = fakeWorker(exe, {"PATH=/usr/bin:/bin", "KORVANE_BRIDGE_TOKEN=" + kToken32});
    WindowManager w("--prtk-settings", opts);
    EXPECT_EQ(w.Open().value(), true);
    EXPECT_EQ(w.Open().value(), false);
    for (int i = 0; i < 1000 && dir.read("window.env").empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(dir.read("window.args"), "--prtk-settings\n");
    EXPECT_EQ(dir.read("window.env").find("KORVANE_BRIDGE_TOKEN"), std::string::npos);
    w.Stop();
    // Closed: a new window may open.
    EXPECT_EQ(w.Open().value(), true);
    w.Stop();

    WindowManager missing("--prtk-settings", fakeWorker(dir.path.string() + "/none"));
    EXPECT_EQ(missing.Open().error().message(), "Korvane executable is not a regular file");
}

// The lines a settings window writes, as its reader hands them over.
class WindowLines {
  public:
    WindowManager::LineHandler handler() {
        return [this](std::string_view line) {
            {
                std::lock_guard lock(mu_);
                lines_.emplace_back(line);
            }
            cv_.notify_all();
        };
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // Waits until `n` lines have come (at most 15 s), and returns them all.
    std::vector<std::string> waitFor(std::size_t n) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 15s, [&] { return lines_.size() >= n; });
        return lines_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// What a settings window writes on its standard output reaches the main window line by line, however
// the window ends: by itself with a last line that has no line feed, silently, killed by Stop() while
// it waits, or leaving behind a helper that holds its output open.
TEST(LauncherIntegration, SettingsWindowOutputIsHandedOverLineByLine) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string body;                // the window's script
        std::vector<std::string> lines;  // what the main window is handed
    };
    const std::string helperPid = (dir.path / "helper.pid").string();
    // Stop() ends what still runs; the helper runs in a process group of its own, as a window's
    // helper that outlives it does.
    const Case cases[] = {
        {"ends by itself",
         "printf 'first\\nKORVANE_APP_CONFIG={\"a\":1}\\n\\nlast'",
         {"first", R"(KORVANE_APP_CONFIG={"a":1})", "", "last"}},
        {"prints nothing", "exit 3", {}},
        {"killed while it waits", "echo before; exec sleep 30", {"before"}},
        {"a helper keeps the output open",
         "setsid sh -c 'echo $$ > " + helperPid + "; exec sleep 60' & while [ ! -s " + helperPid +
             " ]; do sleep 0.01; done; echo saved",
         {"saved"}},
    };
    for (const Case& c : cases) {
        WindowLines lines;
        ManagerOptions opts = fakeWorker(dir.script("window", c.body));
        WindowManager w("--prtk-settings", opts, lines.handler());
        ASSERT_EQ(w.Open().value(), true) << c.name;
        EXPECT_EQ(lines.waitFor(c.lines.size()), c.lines) << c.name;
        if (c.lines.empty()) {
            // Nothing to wait for: once it has ended, a new window may open.
            bool reopened = false;
            for (int i = 0; i < 1500 && !reopened; ++i) {
                reopened = w.Open().value();
                if (!reopened) std::this_thread::sleep_for(10ms);
            }
            EXPECT_TRUE(reopened) << c.name;
        }
        // Returns once every reader has finished, though a helper of the window may still run.
        w.Stop();
        const std::size_t handed = lines.all().size();
        EXPECT_GE(handed, c.lines.size()) << c.name;
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(lines.all().size(), handed) << c.name << ": a line after Stop()";
    }
    const pid_t helper = std::stoi(dir.read("helper.pid"));
    EXPECT_FALSE(processGone(helper)) << "Stop() waited for the helper to end";
    ::kill(helper, SIGKILL);
}

TEST(LauncherIntegration, RealCoreWorker) {
    TempDir dir;
    ManagerOptions opts;
    opts.executable = std::string(KORVANE_BINARY_DIR) + "/korvane";
    opts.workDir = dir.path.string();
    Manager m("127.0.0.1:0", opts);
    Status s = m.Ensure(base::background());
    ASSERT_TRUE(s.Running) << s.Message;
    EXPECT_EQ(s.Message, "Started Korvane bridge");
    auto conn = platform::dialTCP(s.Address, 2000ms);
    ASSERT_TRUE(conn) << conn.error().message();
    // The worker greets every connection with its challenge.
    char buf[256];
    (*conn)->setReadDeadline(std::chrono::steady_clock::now() + 5s);
    auto n = (*conn)->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_NE(std::string(buf, *n).find("bridge.challenge"), std::string::npos);
    auto done = m.Done();
    m.Stop();
    EXPECT_TRUE(done->closed());
}

TEST(LauncherIntegration, ConnectionsLeftOpenDoNotKeepTheDesktopOut) {
    TempDir dir;
    ManagerOptions opts;
    opts.executable = std::string(KORVANE_BINARY_DIR) + "/korvane";
    opts.workDir = dir.path.string();
    Manager m("127.0.0.1:0", opts);
    Status s = m.Ensure(base::background());
    ASSERT_TRUE(s.Running) << s.Message;

    // Another local process opens four times the worker's share of waiting connections and leaves
    // them idle: each has sent one byte of a line, so that the worker holds it for its whole
    // authentication time rather than the shorter grace of a silent one.
    std::vector<std::unique_ptr<platform::Conn>> idle;
    for (int i = 0; i < 64; ++i) {
        auto c = platform::dialTCP(s.Address, 2000ms);
        ASSERT_TRUE(c) << c.error().message();
        (*c)->setWriteDeadline(std::chrono::steady_clock::now() + 2s);
        ASSERT_TRUE((*c)->writeAll("{"));
        idle.push_back(std::move(*c));
    }
    // The worker has dealt with all of them once it has greeted (or closed) the last one.
    char buf[256];
    idle.back()->setReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto n = idle.back()->read(buf, sizeof buf);
    ASSERT_FALSE(!n && base::is(n.error(), platform::kErrTimeout));

    // The desktop's own client gets in while they are held.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> granted;
    bridgeclient::ClientOptions co;
    co.redialDelay = 1s;
    bridgeclient::Client client(
        s.Address, m.Token(),
        [&](const bridgeclient::Event& ev) {
            if (ev.Type != "bridge.auth") return;
            std::lock_guard lock(mu);
            granted = ev.Payload.at("authenticated") == true;
            cv.notify_all();
        },
        nullptr, co);
    client.Start(base::background());
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return granted.has_value(); }));
        EXPECT_TRUE(*granted);
    }
    // Room was made by closing the oldest idle connections: the newest ones are still held. (Closing
    // newcomers instead would have kept the desktop out until the idle ones reached the worker's
    // authentication deadline.)
    idle.back()->setReadDeadline(std::chrono::steady_clock::now() + 1ms);
    auto last = idle.back()->read(buf, sizeof buf);
    EXPECT_TRUE(!last && base::is(last.error(), platform::kErrTimeout))
        << "the newest idle connection was closed";
    client.Stop();
    m.Stop();
}

}  // namespace
}  // namespace korvane::process
