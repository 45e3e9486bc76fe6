// The server against tests/bridge_peer.py, a peer written independently in Python's standard
// library: if the two disagree on a label, the separator or a refusal rule, these fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/uibridge/records.h"
#include "internal/uibridge/server.h"

namespace korvane::uibridge {
namespace {

using namespace std::chrono_literals;

// Its 34 characters clear the 32-character minimum.
constexpr std::string_view kToken = "python-peer-token-0123456789abcdef";

struct PeerRun {
    // Stays -1 when the peer could not be started or was ended by a signal, so it cannot be
    // mistaken for success.
    int exitCode = -1;
    std::string output;
};

// Runs the peer with the token in its environment, ending it by its pid if it hangs.
PeerRun runPeer(const std::string& addr, const std::string& mode) {
    PeerRun run;
    int out[2];
    // Close-on-exec keeps the original pipe ends out of the child, which gets only the duplicates
    // made below as its descriptors 1 and 2.
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Error output shares the pipe, so a Python traceback appears in the failure message, and
    // stray warnings break the exact "OK\n" match.
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::string script = std::string(KORVANE_SOURCE_DIR) + "/tests/bridge_peer.py";
    std::string py = "python3";
    std::string tokenEntry = "KORVANE_BRIDGE_TOKEN=" + std::string(kToken);
    // The child gets only the two variables listed in `env`, so the search path has to be passed
    // on explicitly.
    std::string pathEntry =
        std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    char* argv[] = {py.data(), script.data(), const_cast<char*>(addr.c_str()),
                    const_cast<char*>(mode.c_str()), nullptr};
    char* env[] = {tokenEntry.data(), pathEntry.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, "python3", &fa, nullptr, argv, env);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        run.output = "spawn python3 failed";
        return run;
    }
    // Draining in a thread keeps the child from blocking on a full pipe while the loop below waits
    // for its exit. The parent has closed its own write end by now; otherwise `read` would never
    // report the end of the output.
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
            run.output.append(buf, static_cast<std::size_t>(n));
    });
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // With `WNOHANG`, 0 means the child is still running. After 30 s it is killed and then waited
    // for, which reaps it and fills `status`.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // The thread appends to `run.output`, so it must have finished before the result is returned.
    reader.join();
    ::close(out[0]);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class PythonPeerIntegration : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port, so the tests ask `Addr()` for the address
        // only after `Start`.
        server_ = NewServer("127.0.0.1:0", std::string(kToken));
        // The handler is set before the server starts, so the peer's first command already finds
        // it. It holds a plain pointer to the server, which the fixture owns.
        server_->SetCommandHandler([s = server_.get()](const Command& c) {
            if (c.Action != "ping") return;
            for (int i = 0; i < 3; ++i)
                s->Publish("log.append", {{"line", "peer line " + std::to_string(i)}});
        });
        auto st = server_->Start();
        ASSERT_TRUE(st) << st.error().message();
    }
    std::unique_ptr<Server> server_;
};

TEST_F(PythonPeerIntegration, HandshakeAndLogEvents) {
    auto run = runPeer(server_->Addr(), "handshake");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "OK\n");
}

TEST_F(PythonPeerIntegration, Refusals) {
    auto run = runPeer(server_->Addr(), "refusals");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "OK\n");
}

}  // namespace
}  // namespace korvane::uibridge
