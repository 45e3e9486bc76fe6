// The external PPP panel operated as an operator would: the simulated receiver sits on a
// pseudo-terminal behind the real link, app.json names real programs (socat, a small solution server
// written by the test, sleep), the buttons are clicked, and what the core logs, publishes, shows and
// writes is checked, down to the processes themselves.
//
// The core dials the solution port given by AppOptions (62005 unless a test says otherwise); each test
// picks a free loopback port of its own, so that tests never meet on one port.
#include <signal.h>
#include <sys/stat.h>

#include <cmath>

#include "internal/platform/socket.h"
#include "internal/tui/tui_run_test_support.h"
#include "internal/tui/tui_test_seam.h"
#include "tests/sim/sim.h"

namespace korvane::tui {
namespace {

using namespace runtest;
using sim::SimReceiver;

// Serves a file of solution lines to the first client, keeps the connection open for a while and
// ends by itself, as a PPP program does when its data runs out.
constexpr std::string_view kSolutionServer = R"(import socket, sys, time
port, path, stay = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(1)
c, _ = s.accept()
c.sendall(open(path, "rb").read())
time.sleep(stay)
)";

constexpr std::string_view kSolutions =
    "% week tow lat lon height q ns\n"
    "2300 345600.0 35.0 139.0 40.5 6 12\n"
    "# comment\n"
    "2300 345601.0 35.00001 139.0 40.5 6 12 extra\n";

// A loopback port nothing listens on (taken from the system, then released).
std::uint16_t freePort() {
    auto l = platform::listenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    const std::string addr = (*l)->addr();
    return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

class PppPanelIntegration : public ::testing::Test {
  protected:
    void TearDown() override {
        // The core kills its children as it goes; anything left is ended here by its pid.
        for (pid_t pid : pids_) {
            if (!processGone(pid)) ::kill(pid, SIGKILL);
        }
    }

    // A run in a directory holding bin/rtkppp (so the panel is built), the solution file, the
    // solution server and an app.json with `sections` beside the receiver's device; "@DIR@" in them
    // stands for that directory and "@PORT@" for this test's solution port.
    std::unique_ptr<RunDriver> start(SimReceiver& rx, const nlohmann::json& sections) {
        AppOptions o = quick();
        o.pppSolutionPort = port_;
        o.pppFeedStartWait = 300ms;
        o.pppRetryWait = 400ms;
        o.pppDialTimeout = 1s;
        o.pppReadDeadline = 200ms;
        const std::string device = rx.address();
        return std::make_unique<RunDriver>(o, [&] {
            fs::create_directories("bin");
            std::ofstream("bin/rtkppp") << "";
            std::ofstream("solutions.txt") << kSolutions;
            std::ofstream("server.py") << kSolutionServer;
            std::string text = sections.dump();
            for (auto [from, to] : {std::pair<std::string, std::string>{"@DIR@", fs::current_path().string()},
                                    {"@PORT@", std::to_string(port_)}}) {
                for (std::size_t at; (at = text.find(from)) != std::string::npos;)
                    text.replace(at, from.size(), to);
            }
            auto j = nlohmann::json::parse(text);
            j["device"] = {{"port", device}, {"baudrate", 115200}};
            std::ofstream("app.json") << j.dump();
        });
    }
    // socat serving the solution file on this test's port, then waiting for more lines in it (two
    // blanks between two arguments still make two arguments).
    static nlohmann::json socatSection() {
        return {{"cmd", "/usr/bin/socat"},
                {"args", "-u  OPEN:solutions.txt,ignoreeof TCP-LISTEN:@PORT@,bind=127.0.0.1,reuseaddr"}};
    }
    static void connect(RunDriver& d) {
        d.press(Key::F1);
        ASSERT_TRUE(d.waitText("Connection: connected")) << d.text();
        ASSERT_TRUE(eventually([&] {
            return !d.read<bool>([&] { return AppTestSeam::view(*d.app).pppToggleBtn->isDisabled(); });
        }));
    }
    // The pid a "... Started (PID: n)" line names, the nth such line of `who` ("PPP" or "Plot").
    pid_t startedPid(RunDriver& d, std::string_view who, std::size_t nth = 0) {
        const std::string prefix = std::string(who) + ": Started (PID: ";
        std::size_t seen = 0;
        for (const auto& line : d.logLines()) {
            auto at = line.find(prefix);
            if (at == std::string::npos) continue;
            if (seen++ < nth) continue;
            pid_t pid = std::stoi(line.substr(at + prefix.size()));
            pids_.push_back(pid);
            return pid;
        }
        return -1;
    }
    bool waitStarted(RunDriver& d, std::string_view who, std::size_t count) {
        return eventually([&] {
            std::size_t n = 0;
            for (const auto& l : d.logLines())
                n += l.find(std::string(who) + ": Started (PID: ") != std::string::npos;
            return n >= count;
        });
    }
    static std::string positionText(RunDriver& d) {
        return d.read<std::string>([&] { return AppTestSeam::view(*d.app).positionView->text(); });
    }
    static std::string toggleLabel(RunDriver& d) {
        return d.read<std::string>([&] { return AppTestSeam::view(*d.app).pppToggleBtn->label(); });
    }
    std::vector<nlohmann::json> pppPositions(RunDriver& d) {
        std::vector<nlohmann::json> out;
        for (const auto& e : d.events()) {
            if (e.type == "position.update" && e.payload.value("source", "") == "PPP")
                out.push_back(e.payload);
        }
        return out;
    }

    std::uint16_t port_ = freePort();
    std::vector<pid_t> pids_;
};

TEST_F(PppPanelIntegration, StartFeedsPositionsAndLogsThemStopKillsItAndTheLastPlot) {
    SimReceiver rx{SimReceiver::Transport::Pty};
    auto d = start(rx, {{"ppp", socatSection()},
                        {"plot", {{"cmd", "sleep"}, {"args", "30"}}},
                        {"log", {{"dir", "out/sol"}}}});
    connect(*d);
    EXPECT_EQ(toggleLabel(*d), "Start");

    d->click(AppTestSeam::view(*d->app).pppToggleBtn);
    ASSERT_TRUE(waitStarted(*d, "PPP", 1)) << ::testing::PrintToString(d->logLines());
    const pid_t ppp = startedPid(*d, "PPP");
    EXPECT_TRUE(d->waitLog("PPP: Starting /usr/bin/socat..."));
    EXPECT_EQ(d->logIndex("TCP-LISTEN"), -1) << "the arguments are never logged";
    EXPECT_TRUE(eventually([&] { return toggleLabel(*d) == "Stop"; }));
    EXPECT_TRUE(eventually(
        [&] { return !d->read<bool>([&] { return AppTestSeam::view(*d->app).pppPlotBtn->isDisabled(); }); }));
    EXPECT_EQ(
        d->read<termui::Color>([&] { return AppTestSeam::view(*d->app).pppToggleBtn->backgroundColor(); }),
        termui::colors::Maroon);

    // Two solutions; the default convergence window (10 min) keeps the RMS at -1 while the panel says
    // how long is left.
    ASSERT_TRUE(d->waitLog("PPP TCP: Connected to 127.0.0.1:" + std::to_string(port_), 10s));
    ASSERT_TRUE(eventually([&] { return pppPositions(*d).size() >= 2; }));
    auto last = pppPositions(*d).back();
    EXPECT_DOUBLE_EQ(last.value("lat", 0.0), 35.00001);
    EXPECT_EQ(last.value("quality", ""), "PPP");
    EXPECT_EQ(last.value("satellites", 0), 12);
    auto pos = d->read<PositionState>([&] { return AppTestSeam::positionNow(*d->app); });
    EXPECT_EQ(pos.Source, "PPP");
    EXPECT_EQ(pos.Week, 2300);
    EXPECT_DOUBLE_EQ(pos.TOW, 345601.0);
    EXPECT_EQ(pos.LatRMS, -1);
    EXPECT_TRUE(eventually([&] { return positionText(*d).find("Converging: ") != std::string::npos; }))
        << positionText(*d);
    EXPECT_EQ(d->read<std::string>([&] { return AppTestSeam::view(*d->app).positionPanel->title(); }),
              " Position (PPP Mode) ");

    // The solution log holds every line as it came, comments included.
    const fs::path logDir = d->dir / "out" / "sol";
    std::vector<fs::path> logs;
    ASSERT_TRUE(eventually([&] {
        logs.clear();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(logDir, ec)) logs.push_back(e.path());
        return logs.size() == 1 && readAll(logs[0]) == kSolutions;
    }));
    const std::string name = logs[0].filename().string();
    EXPECT_TRUE(name.starts_with("ppp_sol_") && name.ends_with(".txt") && name.size() == 22) << name;
    struct stat st {};
    ASSERT_EQ(::stat(logs[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(logDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // "Plot" twice: two programs, only the second is tracked.
    d->click(AppTestSeam::view(*d->app).pppPlotBtn);
    ASSERT_TRUE(waitStarted(*d, "Plot", 1));
    d->click(AppTestSeam::view(*d->app).pppPlotBtn);
    ASSERT_TRUE(waitStarted(*d, "Plot", 2));
    const pid_t plot1 = startedPid(*d, "Plot", 0);
    const pid_t plot2 = startedPid(*d, "Plot", 1);

    d->click(AppTestSeam::view(*d->app).pppToggleBtn);
    ASSERT_TRUE(d->waitLog(fmt::format("PPP: Exited (PID: {}): signal: killed", ppp)));
    EXPECT_TRUE(d->waitLog("PPP: Process killed."));
    EXPECT_TRUE(d->waitLog(fmt::format("PPP: Stopping Plot process (PID: {})...", plot2)));
    EXPECT_TRUE(eventually([&] { return processGone(ppp) && processGone(plot2); }));
    EXPECT_FALSE(processGone(plot1));
    EXPECT_TRUE(d->waitLog("PPP TCP: Disconnected"));
    EXPECT_TRUE(eventually([&] { return toggleLabel(*d) == "Start"; }));
    EXPECT_TRUE(eventually([&] { return positionText(*d) == " Waiting for NMEA data..."; }))
        << positionText(*d);
    EXPECT_TRUE(d->read<bool>([&] { return AppTestSeam::view(*d->app).pppPlotBtn->isDisabled(); }));

    // With the PPP program gone, a disconnect leaves the untracked plot program alone.
    d->press(Key::F1);
    ASSERT_TRUE(d->waitText("Connection: disconnected")) << d->text();
    ASSERT_TRUE(d->waitLog("Disconnected."));
    // A kill sent by the disconnect would have ended it within this while.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(processGone(plot1));
}

TEST_F(PppPanelIntegration, ReceiverDisconnectKillsTheProgramAndItsPlot) {
    SimReceiver rx{SimReceiver::Transport::Pty};
    auto d = start(rx, {{"ppp", {{"cmd", "/bin/sleep"}, {"args", "30"}}},
                        {"plot", {{"cmd", "/bin/sleep"}, {"args", "31"}}}});
    connect(*d);
    d->click(AppTestSeam::view(*d->app).pppToggleBtn);
    ASSERT_TRUE(waitStarted(*d, "PPP", 1));
    ASSERT_TRUE(eventually(
        [&] { return !d->read<bool>([&] { return AppTestSeam::view(*d->app).pppPlotBtn->isDisabled(); }); }));
    d->click(AppTestSeam::view(*d->app).pppPlotBtn);
    ASSERT_TRUE(waitStarted(*d, "Plot", 1));
    const pid_t ppp = startedPid(*d, "PPP");
    const pid_t plot = startedPid(*d, "Plot");

    d->press(Key::F1);
    ASSERT_TRUE(d->waitLog(fmt::format("PPP: Stopping process (PID: {})...", ppp)));
    EXPECT_TRUE(eventually([&] { return processGone(ppp) && processGone(plot); }));
    EXPECT_TRUE(d->waitLog(fmt::format("PPP: Exited (PID: {}): signal: killed", ppp)));
    // Nothing listened on the solution port: the feed ended with the program, quietly.
    EXPECT_EQ(d->logIndex("Failed to connect after retries"), -1);
}

TEST_F(PppPanelIntegration, ProgramThatEndsByItselfAfterServingConvergedSolutions) {
    SimReceiver rx{SimReceiver::Transport::Pty};
    // The server ends 1.5 s after the lines are sent; a convergence window of 1 ms makes the RMS count.
    auto d = start(
        rx,
        {{"ppp", {{"cmd", "/usr/bin/python3"}, {"args", "@DIR@/server.py @PORT@ @DIR@/solutions.txt 1.5"}}},
         {"accuracy", {{"cov_window", "1ms"}, {"rms_window", "4m"}}}});
    connect(*d);
    d->click(AppTestSeam::view(*d->app).pppToggleBtn);
    ASSERT_TRUE(waitStarted(*d, "PPP", 1));
    const pid_t ppp = startedPid(*d, "PPP");
    ASSERT_TRUE(d->waitLog(fmt::format("PPP: Exited (PID: {}): <nil>", ppp), 10s))
        << ::testing::PrintToString(d->logLines());
    EXPECT_TRUE(d->waitLog("PPP TCP: Disconnected"));
    EXPECT_TRUE(eventually([&] { return toggleLabel(*d) == "Start"; }));
    EXPECT_TRUE(eventually([&] { return positionText(*d) == " Waiting for NMEA data..."; }));

    auto pos = d->read<PositionState>([&] { return AppTestSeam::positionNow(*d->app); });
    ASSERT_EQ(pos.Source, "PPP");
    EXPECT_NEAR(pos.LatRMS, 0.78582, 5e-6);
    EXPECT_NEAR(pos.LonRMS, 0, 1e-9);
    ASSERT_EQ(d->read<std::size_t>([&] { return AppTestSeam::pppHistorySize(*d->app); }), 2u);
}

TEST_F(PppPanelIntegration, StartFailuresAreLoggedAndChangeNothing) {
    SimReceiver rx{SimReceiver::Transport::Pty};
    auto d = start(rx, {{"ppp", {{"cmd", "/nonexistent/rtkppp"}, {"args", "-x"}}}});
    connect(*d);

    d->click(AppTestSeam::view(*d->app).pppToggleBtn);
    ASSERT_TRUE(d->waitLog("PPP: Start error: posix_spawnp: No such file or directory"));
    EXPECT_EQ(toggleLabel(*d), "Start");
    d->onLoop([&] { d->app->startPlot(); });
    ASSERT_TRUE(d->waitLog("Plot Error: Cmd is empty in "));

    // An empty command: nothing starts.
    std::ofstream(d->dir / "app.json") << nlohmann::json{{"ppp", {{"cmd", ""}}}}.dump();
    d->click(AppTestSeam::view(*d->app).pppToggleBtn);
    EXPECT_TRUE(d->waitLog("PPP Error: Cmd is empty in "));
    EXPECT_EQ(d->logIndex("PPP: Started"), -1);
}

TEST_F(PppPanelIntegration, NoSolutionPortGivesFiveAttemptsThenGivesUp) {
    SimReceiver rx{SimReceiver::Transport::Pty};
    // Arguments split at runs of blanks: "30" reaches sleep as one argument.
    auto d = start(rx, {{"ppp", {{"cmd", "sleep"}, {"args", "  30  "}}}});
    connect(*d);
    d->click(AppTestSeam::view(*d->app).pppToggleBtn);
    ASSERT_TRUE(waitStarted(*d, "PPP", 1));
    const pid_t ppp = startedPid(*d, "PPP");
    EXPECT_TRUE(eventually([&] { return positionText(*d) == "\n  Connecting to PPP..."; }));
    ASSERT_TRUE(d->waitLog("PPP TCP: Failed to connect after retries", 15s));
    for (int attempt = 1; attempt <= 5; ++attempt) {
        EXPECT_NE(d->logIndex(fmt::format("PPP TCP: Connection attempt {} failed: dial tcp 127.0.0.1:{}",
                                          attempt, port_)),
                  -1)
            << attempt;
    }
    EXPECT_EQ(d->logIndex("PPP TCP: Connection attempt 6"), -1);
    // The program keeps running and the view keeps waiting for it.
    EXPECT_FALSE(processGone(ppp));
    EXPECT_EQ(positionText(*d), "\n  Connecting to PPP...");
    d->click(AppTestSeam::view(*d->app).pppToggleBtn);
    EXPECT_TRUE(eventually([&] { return processGone(ppp); }));
}

}  // namespace
}  // namespace korvane::tui
