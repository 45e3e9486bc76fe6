#include "internal/uibridge/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

namespace korvane::uibridge {
namespace {

TEST(StartupTest, ListenAddressChoice) {
    const std::string warn = "UI bridge rejected non-loopback address; using 127.0.0.1:8787";
    struct Case {
        std::string configured, addr, warning;
    };
    const std::vector<Case> cases = {
        {"", "127.0.0.1:8787", ""},
        {"  \t", "127.0.0.1:8787", ""},
        {"127.0.0.1:0", "127.0.0.1:0", ""},
        {" 127.0.0.1:9100 ", "127.0.0.1:9100", ""},
        {"LOCALHOST:9000", "LOCALHOST:9000", ""},
        {"[::1]:9000", "[::1]:9000", ""},
        {"127.3.4.5:9000", "127.3.4.5:9000", ""},
        {"[::ffff:127.0.0.1]:9000", "[::ffff:127.0.0.1]:9000", ""},
        {"127.0.0.1:notaport", "127.0.0.1:notaport", ""},  // the listen reports the port
        {"0.0.0.0:8787", "127.0.0.1:8787", warn},
        {"192.168.1.10:8787", "127.0.0.1:8787", warn},
        {":8787", "127.0.0.1:8787", warn},
        {"127.0.0.1", "127.0.0.1:8787", warn},
        {"[::]:8787", "127.0.0.1:8787", warn},
        {"example.com:8787", "127.0.0.1:8787", warn},
        {"localhost.:8787", "127.0.0.1:8787", warn},
    };
    for (const auto& c : cases) {
        auto got = chooseListenAddress(c.configured);
        EXPECT_EQ(got.addr, c.addr) << c.configured;
        EXPECT_EQ(got.warning, c.warning) << c.configured;
    }
}

TEST(StartupTest, BootstrapLine) {
    auto line = bootstrapLine("127.0.0.1:53122");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "KORVANE_BRIDGE={\"addr\":\"127.0.0.1:53122\"}\n");
    EXPECT_EQ(*bootstrapLine("[::1]:9000"), "KORVANE_BRIDGE={\"addr\":\"[::1]:9000\"}\n");
}

// What emitUIBridgeBootstrap writes to a pipe for a value of KORVANE_BRIDGE_BOOTSTRAP.
std::string emitted(const char* mode) {
    if (mode == nullptr) {
        ::unsetenv(kBootstrapVariable);
    } else {
        ::setenv(kBootstrapVariable, mode, 1);
    }
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    bool wrote = emitUIBridgeBootstrap("127.0.0.1:40000", fds[1]);
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(wrote, !out.empty());
    ::unsetenv(kBootstrapVariable);
    return out;
}

TEST(StartupTest, BootstrapOnlyWhenAskedForStdio) {
    const std::string line = "KORVANE_BRIDGE={\"addr\":\"127.0.0.1:40000\"}\n";
    EXPECT_EQ(emitted("stdio"), line);
    EXPECT_EQ(emitted(" stdio\t"), line);
    EXPECT_EQ(emitted("STDIO"), "");
    EXPECT_EQ(emitted("stdio2"), "");
    EXPECT_EQ(emitted(""), "");
    EXPECT_EQ(emitted(nullptr), "");
}

constexpr const char* kLongToken = "a-bridge-token-of-more-than-32-characters";
constexpr const char* kShortToken = "too-short-token";
// What the child of the test below exits with once every check held; any other code is a failure
// (0 would be a test runner that ran instead of the check).
constexpr int kScrubbed = 42;

// The child of TakeTokenScrubsProcessEnvironment, started with the token in the environment block it
// was executed with, where /proc/self/environ reads it. It runs before the test runner starts, says
// what failed on its standard error, and exits.
int scrubChild(std::string_view expect) {
    const bool ok = expect == "ok";
    const std::string wanted = ok ? kLongToken : kShortToken;
    auto token = takeBridgeToken();
    std::string fault;
    if (ok && (!token || *token != wanted)) fault = "the token was not taken";
    if (!ok &&
        (token || token.error().message() != "KORVANE_BRIDGE_TOKEN must contain at least 32 characters")) {
        fault = "the short token was not refused";
    }
    if (std::getenv(kTokenVariable) != nullptr) fault = "the variable is still set";
    std::ifstream in("/proc/self/environ", std::ios::binary);
    const std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (block.find("KORVANE_TEST_SCRUB_EXPECT=") == std::string::npos)
        fault = "the environment block was not read";
    if (block.find(wanted) != std::string::npos) fault = "the token is still in the environment block";
    if (fault.empty()) return kScrubbed;
    std::fprintf(stderr, "scrub child (%s): %s\n", std::string(expect).c_str(), fault.c_str());
    return 1;
}

[[maybe_unused]] const bool scrubChildRan = [] {
    const char* expect = std::getenv("KORVANE_TEST_SCRUB_EXPECT");
    if (expect != nullptr) std::_Exit(scrubChild(expect));
    return false;
}();

// The child's exit code.
int runScrubChild(const std::string& token, const char* expect) {
    std::string tokenEntry = std::string(kTokenVariable) + "=  " + token + "  ";
    std::string expectEntry = std::string("KORVANE_TEST_SCRUB_EXPECT=") + expect;
    char* env[] = {tokenEntry.data(), expectEntry.data(), nullptr};
    std::string self = "/proc/self/exe";
    // Should the child not stop before the test runner, it runs no test.
    std::string filter = "--gtest_filter=-*";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StartupIntegration, TakeTokenScrubsProcessEnvironment) {
    EXPECT_EQ(runScrubChild(kLongToken, "ok"), kScrubbed);
    EXPECT_EQ(runScrubChild(kShortToken, "short"), kScrubbed);
}

}  // namespace
}  // namespace korvane::uibridge
