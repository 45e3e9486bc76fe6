// The stand-alone run modes against real files, generated L6 streams and loopback TCP sources.
#include "clas/host/prtk_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include "clas/cssr/cssr_grid.h"
#include "clas/host/prtk_test_fixture.h"
#include "tests/caster/caster.h"
#include "tests/scenario/receiver_frames.h"
#include "tests/scenario/scenario_generator.h"
#include "tests/support/test_files.h"

namespace korvane::clas {
namespace {

namespace fs = std::filesystem;

// The engine's clock in these runs: it starts at a chosen UTC time and moves only while the
// engine waits between cycles, each wait of n ms moving it rate * n ms at once. Long waits pass
// in no time, and every engine second is seen by some cycle however the machine schedules the
// run. A hold may keep the clock where it is (the engine then cycles again with no time passing)
// until a source has delivered what is due, so that what the engine sees at each of its times
// follows from the data alone.
struct SteppedClock {
    using Hold = std::function<bool(int64_t to_ms)>;  // true keeps the clock before to_ms
    static inline std::atomic<int64_t> elapsed_ms{0};
    static inline int64_t base_ms = 0;
    static inline int rate = 1;
    static inline Hold hold;
    static int64_t clock() { return base_ms + elapsed_ms; }
    static uint32_t tick() { return 1000u + static_cast<uint32_t>(elapsed_ms); }
    static void sleep(int ms) {
        // A real moment all the same, for the source's thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int64_t to = elapsed_ms + int64_t{ms} * rate;
        if (hold && hold(to)) return;
        elapsed_ms = to;
    }
    // From UTC milliseconds start_ms on.
    static void install(int64_t start_ms, int r, Hold h = {}) {
        elapsed_ms = 0;
        base_ms = start_ms;
        rate = r;
        hold = std::move(h);
        engine_state().time.clock_ms = clock;
        engine_state().time.tick_ms = tick;
        engine_state().time.sleep_ms = sleep;
    }
};

// How many bytes a file holds; 0 while it does not exist.
uint64_t bytes_in(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

int64_t unix_ms_of_gpst(gnss_time_t t) {
    const gnss_time_t u = gpst_to_utc(t);
    return static_cast<int64_t>(u.time) * 1000 + static_cast<int64_t>(u.sec * 1000.0 + 0.5);
}

using testsupport::readFile;

// A one-connection TCP source on 127.0.0.1: sends its bytes in pieces, then holds the line.
class LoopbackSource {
  public:
    LoopbackSource(std::string bytes, size_t piece, std::chrono::milliseconds gap)
        : bytes_(std::move(bytes)), piece_(piece), gap_(gap) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~LoopbackSource() {
        thread_.request_stop();
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    void serve(std::stop_token stop) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        for (size_t at = 0; at < bytes_.size() && !stop.stop_requested(); at += piece_) {
            const size_t n = std::min(piece_, bytes_.size() - at);
            if (::send(c, bytes_.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
            std::this_thread::sleep_for(gap_);
        }
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::close(c);
    }
    std::string bytes_;
    size_t piece_;
    std::chrono::milliseconds gap_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::jthread thread_;
};

class PrtkRun : public PrtkDirTest {
  protected:
    void TearDown() override {
        PrtkDirTest::TearDown();
        g_app_ctx_allocate = context_pages;
        g_l6_ref_allocate = std::calloc;
        engine_state_reset();
        SteppedClock::hold = {};
    }
    static rtk_opts_t run_opts() {
        rtk_opts_t o;
        rtk_opts_default(&o);
        o.conf_path = "clas_test.conf";
        o.rov_strtype = 0;
        o.corr_strtype = STR_FILE;
        o.cycle_ms = 5;
        return o;
    }
    // rtk_run with its error output captured.
    int run(const rtk_opts_t& o) {
        char err[256] = {};
        ::testing::internal::CaptureStderr();
        const int rc = rtk_run(&o, err, sizeof err);
        output = ::testing::internal::GetCapturedStderr();
        error = err;
        return rc;
    }
    std::string output;
    std::string error;
};

TEST_F(PrtkRun, RefusedRunsSayWhy) {
    char err[64] = "stale";
    EXPECT_EQ(rtk_run(nullptr, err, sizeof err), -1);
    EXPECT_STREQ(err, "opts is NULL");
    EXPECT_EQ(rtk_run(nullptr, nullptr, 0), -1);

    rtk_opts_t o = run_opts();
    g_app_ctx_allocate = [](std::size_t) -> void* { return nullptr; };
    EXPECT_EQ(run(o), -1);
    EXPECT_EQ(error, "calloc app_ctx_t failed");
    g_app_ctx_allocate = context_pages;

    // While a context lives the process-wide engine state is taken.
    rtk_opts_t live = memory_opts();
    ASSERT_NE(create(live), nullptr) << last_error;
    EXPECT_EQ(run(o), -1);
    EXPECT_EQ(error, "engine context already exists");
    rtk_destroy(ctx);
    ctx = nullptr;

    // A failed set-up gives its own code.
    o.conf_path = "missing.conf";
    EXPECT_EQ(run(o), -2);
    EXPECT_EQ(error, "init_options failed (conf=missing.conf)");
}

TEST_F(PrtkRun, CaptureFailuresComeBeforeAnyFile) {
    write("corr.bin", "x");
    rtk_opts_t o = run_opts();
    o.capture_only = 1;
    o.corr_path = "corr.bin";
    o.corrdump_path = "dump.bin";
    EXPECT_EQ(run(o), -30);
    EXPECT_EQ(output, "error: -capture_only requires live stream input\n");
    EXPECT_FALSE(fs::exists("dump.bin"));

    o.corr_strtype = 0;  // an inert live source
    o.corrdump_path = "";
    EXPECT_EQ(run(o), -31);
    EXPECT_EQ(output, "error: -capture_only requires -corrdump file\n");

    o.corrdump_path = "no/such/dir/dump.bin";
    EXPECT_EQ(run(o), -32);
    EXPECT_EQ(output, "error: open corrdump failed: no/such/dir/dump.bin\n");

    // A link in the dump's place is not followed.
    fs::create_symlink("target.bin", "link.bin");
    o.corrdump_path = "link.bin";
    EXPECT_EQ(run(o), -32);
    EXPECT_FALSE(fs::exists("target.bin"));
}

TEST_F(PrtkRun, IntegrationCaptureCopiesALoopbackSourceByteForByte) {
    std::string bytes(300000, '\0');
    std::mt19937 rng(7);
    for (char& c : bytes) c = static_cast<char>(rng());
    LoopbackSource source(bytes, 30000, std::chrono::milliseconds(15));
    // Each 5 ms cycle is a tenth of an engine second; the source's bytes are all read in the
    // first three.
    SteppedClock::install(system_clock_ms(), 20,
                          [&](int64_t to) { return to >= 3000 && bytes_in("dump.bin") < bytes.size(); });
    rtk_opts_t o = run_opts();
    o.capture_only = 1;
    o.corr_strtype = STR_TCPCLI;
    const std::string address = source.address();
    o.corr_path = address.c_str();
    o.corrdump_path = "dump.bin";
    o.test_progress_sec = 5;
    o.test_maxwait_sec = 25;
    ASSERT_EQ(run(o), 0) << error << output;
    EXPECT_EQ(readFile("dump.bin"), bytes);
    EXPECT_EQ(fs::status("dump.bin").permissions() & fs::perms::all, fs::perms(0600));

    std::istringstream lines(output);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "capture-only start: corr=" + address + " dump=dump.bin");
    std::getline(lines, line);
    EXPECT_EQ(line, "capture-only maxwait: 25s");
    const std::regex progress(R"(capture: t=(\d+)s state=(-?\d+) stream=(\d+)B delta=(\d+)B msg=(.+))");
    std::vector<long> times;
    uint64_t deltas = 0, last_total = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, progress)) break;
        times.push_back(std::stol(m[1]));
        deltas += std::stoull(m[4]);
        last_total = std::stoull(m[3]);
        EXPECT_EQ(std::stoull(m[3]), deltas) << line;
    }
    EXPECT_EQ(times, (std::vector<long>{5, 10, 15, 20, 25}));
    EXPECT_EQ(last_total, bytes.size());
    EXPECT_EQ(line, "capture-only done: stream=" + std::to_string(bytes.size()) + "B");
}

// Scenario corrections for two PRNs as a receiver-frame file and as a raw L6 file, and the grid.
class L6TestFiles : public PrtkRun {
  protected:
    void SetUp() override {
        PrtkRun::SetUp();
        scenario::ScenarioConfig c;
        c.start = gps_week_to_time(2400, 302400.0 + 7200.0);
        c.duration = 95.0;
        c.combined_bias = true;
        c.second_facility = 1;
        c.gps_count = 8;
        c.galileo_count = 4;
        start = c.start;
        s = scenario::generate_scenario(c);
        ASSERT_EQ(scenario::write_scenario_files(s, ".", "sc"), "");
        write_profile("");
        write("clas_test.conf", "file-cssrgridfile  =sc_grid.txt\n");
        // Both PRNs' messages interleaved, one after the other.
        std::string frames_a, frames_b;
        const auto fa = scenario::l6_record_frames(s.l6, 194, 45, 1000);
        const auto fb = scenario::l6_record_frames(s.l6_second, 195, 44, 1000);
        const size_t fsize = fa.size() / (s.l6.size() / 250);
        std::string rx, raw;
        for (size_t k = 0; k * 250 < s.l6.size(); ++k) {
            rx.append(reinterpret_cast<const char*>(fa.data() + k * fsize), fsize);
            rx.append(reinterpret_cast<const char*>(fb.data() + k * fsize), fsize);
            raw.append(reinterpret_cast<const char*>(s.l6.data() + k * 250), 250);
            raw.append(reinterpret_cast<const char*>(s.l6_second.data() + k * 250), 250);
        }
        write("corr.rx", rx);
        write("corr.l6", raw);
        rx_bytes = rx;
    }
    rtk_opts_t l6_opts(const char* corr) {
        rtk_opts_t o = run_opts();
        o.corr_path = corr;
        o.test_llh[0] = 36.0, o.test_llh[1] = 140.0, o.test_llh[2] = 60.0;
        o.l6week_set = 1;
        o.l6week = 2400;
        o.l6_diag_topn = 3;
        // A file run never waits: its clock stays here.
        SteppedClock::install(unix_ms_of_gpst(time_add_seconds(start, 100.0)), 1);
        return o;
    }
    // The output with the run's times masked.
    static std::string masked(std::string text) {
        text = std::regex_replace(text, std::regex(R"(elapsed=\d+s)"), "elapsed=*s");
        text = std::regex_replace(text, std::regex(R"(First complete at \d+s)"), "First complete at *s");
        text = std::regex_replace(text, std::regex(R"(tow=[0-9.]+)"), "tow=*");
        text = std::regex_replace(text, std::regex(R"(_sec: `\d+`)"), "_sec: `*`");
        text = std::regex_replace(text, std::regex(R"(summary_\d{8}_\d{6}_\d{3}\.md)"), "summary_*.md");
        return text;
    }
    scenario::Scenario s;
    gnss_time_t start{};
    std::string rx_bytes;
};

// The console report and the summary file of both file modes against their golden texts (run
// times masked). KORVANE_UPDATE_GOLDEN=1 rewrites them.
TEST_F(L6TestFiles, ReceiverFramesAndRawFileBothCompleteAsGolden) {
    const fs::path golden_dir = fs::path(KORVANE_SOURCE_DIR) / "clas" / "testdata";
    for (const char* corr : {"corr.rx", "corr.l6"}) {
        fs::remove_all("test");
        rtk_opts_t o = l6_opts(corr);
        EXPECT_EQ(run(o), 0) << corr << "\n" << output;
        std::vector<fs::path> summaries;
        for (const auto& e : fs::directory_iterator("test/summary")) summaries.push_back(e.path());
        ASSERT_EQ(summaries.size(), 1u);
        std::string summary = readFile(summaries[0]);
        summary = std::regex_replace(summary, std::regex(R"(- time: [^\n]*)"), "- time: *");
        const std::string text = masked(output) + "=== summary ===\n" + masked(summary);
        const fs::path golden = golden_dir / (std::string("l6_test_") + (corr + 5) + ".golden");
        if (std::getenv("KORVANE_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << text;
        EXPECT_EQ(text, readFile(golden)) << corr;
    }
}

// Corrections fed through a named pipe, as `cat corr.l6 > fifo.l6` feeds them, are read until the
// writer closes the pipe: the run reports what the same file gives. The writer is a child that
// holds the pipe open before the run starts, and closes it once the run has taken every byte.
TEST_F(L6TestFiles, RawFileThroughANamedPipeCompletesAsTheFileDoes) {
    fs::remove_all("test");
    ASSERT_EQ(run(l6_opts("corr.l6")), 0) << output;
    const std::string from_file = masked(output);
    fs::remove_all("test");
    ASSERT_EQ(::mkfifo("fifo.l6", 0600), 0);
    const std::string raw = readFile("corr.l6");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Read-write never waits for a reader, and counts as the pipe's writer at once.
        const int fd = ::open("fifo.l6", O_RDWR);
        if (fd < 0 || ::write(ready[1], "x", 1) != 1) _exit(1);
        for (size_t at = 0; at < raw.size();) {
            const ssize_t n = ::write(fd, raw.data() + at, raw.size() - at);
            if (n <= 0) _exit(1);
            at += static_cast<size_t>(n);
        }
        // Closed before the reader took it all, the pipe would lose what it holds.
        for (int left = 0; ::ioctl(fd, FIONREAD, &left) == 0 && left > 0;) ::usleep(1000);
        _exit(::close(fd) == 0 ? 0 : 1);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool opened = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    const int rc = opened ? run(l6_opts("fifo.l6")) : -100;
    ::kill(writer, SIGKILL);  // nothing left to do when the run read it all
    int status = 0;
    ::waitpid(writer, &status, 0);
    ASSERT_TRUE(opened);
    EXPECT_EQ(rc, 0) << output;
    EXPECT_EQ(std::regex_replace(masked(output), std::regex("corr=fifo.l6"), "corr=corr.l6"), from_file);
}

// `rtk_run corr=fifo.l6 & cat corr.l6 > fifo.l6`: the run opens the pipe before it has a writer and
// waits for one, as a pipe reader does, then reports what the same file gives. The writer (a
// thread) opens the pipe only once the run holds it, and a while later, so that the run has
// reached its first read by then.
TEST_F(L6TestFiles, RawFileThroughANamedPipeWhoseWriterComesLater) {
    fs::remove_all("test");
    ASSERT_EQ(run(l6_opts("corr.l6")), 0) << output;
    const std::string from_file = masked(output);
    fs::remove_all("test");
    ASSERT_EQ(::mkfifo("fifo.l6", 0600), 0);
    const fs::path fifo = fs::absolute("fifo.l6");
    const std::string raw = readFile("corr.l6");
    std::atomic<bool> run_ended{false};
    std::atomic<bool> writer_came{false};
    std::thread writer([&] {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);  // a reader gone gives EPIPE
        auto run_holds_the_pipe = [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
                if (fs::read_symlink(e.path(), ec) == fifo) return true;
            }
            return false;
        };
        while (!run_holds_the_pipe()) {
            if (run_ended) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Not waiting for a reader: a run that has already ended leaves none.
        const int fd = ::open("fifo.l6", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        writer_came = true;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        for (size_t at = 0; at < raw.size();) {
            const ssize_t n = ::write(fd, raw.data() + at, raw.size() - at);
            if (n <= 0) break;  // the run has ended (it may stop once its area is complete)
            at += static_cast<size_t>(n);
        }
        ::close(fd);
    });
    const int rc = run(l6_opts("fifo.l6"));
    run_ended = true;
    writer.join();
    EXPECT_TRUE(writer_came) << "the run no longer held the pipe when its writer came";
    EXPECT_EQ(rc, 0) << output;
    EXPECT_EQ(std::regex_replace(masked(output), std::regex("corr=fifo.l6"), "corr=corr.l6"), from_file);
}

TEST_F(L6TestFiles, GridWithoutPointsNeverCompletes) {
    write("empty_grid.txt",
          "Compact Network ID    GRID No.  Latitude     Longitude   Ellipsoidal height\n"
          "5 1 36.0 140.0\n");
    write("clas_test.conf", "file-cssrgridfile  =empty_grid.txt\n");
    rtk_opts_t o = l6_opts("corr.rx");
    EXPECT_EQ(run(o), 2) << output;
    EXPECT_NE(output.find("area_grid=-1\n"), std::string::npos) << output;
    EXPECT_NE(output.find("result=INCOMPLETE"), std::string::npos);
    EXPECT_NE(output.find("status=MISSING global=OK missing=1,2,3,4,6,11,12\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Stop reason: file_eof\n"), std::string::npos);
}

TEST_F(L6TestFiles, DumpAndGridFailures) {
    rtk_opts_t o = l6_opts("corr.rx");
    o.corrdump_path = "no/such/dir/dump.bin";
    EXPECT_EQ(run(o), -22);
    EXPECT_NE(output.find("error: open corrdump failed: no/such/dir/dump.bin\n"), std::string::npos);

    // The grid checks of the test itself, on a context whose set-up read the grid already.
    o.corrdump_path = "";
    auto* c = new app_ctx_t{};
    ASSERT_TRUE(engine_context_claim());
    engine_state_reset();
    ASSERT_EQ(app_init(c, &o, nullptr, 0), 0);
    std::snprintf(c->fopt.cssrgridfile, sizeof c->fopt.cssrgridfile, "%s", "");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_l6_test(c, &o), -20);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: file-cssrgridfile is empty in conf\n");
    std::snprintf(c->fopt.cssrgridfile, sizeof c->fopt.cssrgridfile, "%s", "gone.txt");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_l6_test(c, &o), -21);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: read_grid_def failed: gone.txt\n");
    std::snprintf(c->fopt.cssrgridfile, sizeof c->fopt.cssrgridfile, "%s", "sc_grid.txt");
    g_l6_ref_allocate = [](std::size_t, std::size_t) -> void* { return nullptr; };
    EXPECT_EQ(run_l6_test(c, &o), -23);
    app_cleanup(c);
    delete c;
    engine_context_release();
}

TEST_F(L6TestFiles, DumpOfTheTestKeepsEveryByte) {
    rtk_opts_t o = l6_opts("corr.rx");
    o.corrdump_path = "dump.bin";
    o.test_llh[0] = 10.0;  // far from the grid: the test reads the whole file
    EXPECT_EQ(run(o), 2) << output;
    EXPECT_NE(output.find("Stop reason: file_eof\n"), std::string::npos);
    EXPECT_EQ(readFile("dump.bin").size(), rx_bytes.size());
}

TEST_F(L6TestFiles, LockedPrnAndTrackingOrder) {
    rtk_opts_t o = l6_opts("corr.rx");
    o.lock_prn = 195;
    run(o);
    EXPECT_NE(output.find("L6 mode: fixed PRN=195\n"), std::string::npos);
    EXPECT_EQ(output.find("Track PRN 194"), std::string::npos);
    EXPECT_NE(output.find("Track PRN 195 for L6 assembly\n"), std::string::npos);
    EXPECT_NE(output.find("Parsed packets: PRN195:"), std::string::npos) << output;
}

// A caster paced like the service: one piece of five subframes of both PRNs every 5 engine
// seconds, then silence. The engine's clock does not pass a piece's time until the engine has
// read the piece (its dump says so), and the caster sends nothing before its time.
class L6TestLive : public L6TestFiles {
  protected:
    static constexpr int kRate = 20;           // engine milliseconds per millisecond of waiting
    static constexpr int64_t kFirstMs = 2500;  // engine time of the first piece
    static constexpr int64_t kPieceMs = 5000;  // and between pieces
    void SetUp() override {
        L6TestFiles::SetUp();
        const size_t record = rx_bytes.size() / (2 * (s.l6.size() / 250));
        std::vector<std::string> pieces;
        for (size_t at = 0; at < rx_bytes.size(); at += 10 * record) {
            pieces.push_back(rx_bytes.substr(at, 10 * record));
            piece_end.push_back(at + pieces.back().size());
        }
        // A reconnection (after a minute's silence) gets nothing more.
        caster.script({testcaster::Reply{"ICY 200 OK\r\n", pieces, std::chrono::milliseconds(0),
                                         testcaster::After::Hold, released},
                       testcaster::Reply{"ICY 200 OK\r\n"}});
        path = "127.0.0.1:" + std::to_string(caster.port()) + "/CLAS";
    }
    rtk_opts_t live_opts() {
        rtk_opts_t o = l6_opts(path.c_str());
        o.corr_strtype = STR_NTRIPCLI;
        o.corrdump_path = "live.bin";
        o.cycle_ms = 20;
        o.test_progress_sec = 5;
        // The engine's clock starts 20 s behind the first subframe, so that each piece's
        // corrections are current when it is read; each cycle is 0.4 engine seconds.
        passed = 0;
        SteppedClock::install(unix_ms_of_gpst(time_add_seconds(start, -20.0)), kRate, [this](int64_t to) {
            for (; passed < piece_end.size() && to >= kFirstMs + int64_t(passed) * kPieceMs; ++passed) {
                *released = std::max<size_t>(*released, passed + 1);
                if (bytes_in("live.bin") < piece_end[passed]) return true;
            }
            return false;
        });
        return o;
    }
    testcaster::Caster caster;
    std::shared_ptr<std::atomic<size_t>> released = std::make_shared<std::atomic<size_t>>(0);
    std::vector<size_t> piece_end;  // bytes of the stream up to the end of each piece
    size_t passed = 0;              // pieces whose time the clock has passed
    std::string path;
};

TEST_F(L6TestLive, IntegrationReadyThenExpiredUntilMaxwait) {
    rtk_opts_t o = live_opts();
    o.test_preheat_sec = 1000;  // the area is never counted, so the run goes on to its limit
    o.test_maxwait_sec = 150;
    EXPECT_EQ(run(o), 2) << output;
    EXPECT_NE(output.find("L6 test maxwait: 150s\n"), std::string::npos);
    EXPECT_NE(output.find("status: t=0s (preheat) area=5 state=WAIT\n"), std::string::npos) << output;
    const auto ready = output.find("EVENT: ST_READY t=");
    const auto expired = output.find("EVENT: ST_EXPIRED t=");
    ASSERT_NE(ready, std::string::npos) << output;
    ASSERT_NE(expired, std::string::npos) << output;
    EXPECT_LT(ready, expired);
    EXPECT_NE(output.find("pkt/win(5s): PRN194:+"), std::string::npos) << output;
    EXPECT_NE(output.find("Stop reason: maxwait_timeout\n"), std::string::npos) << output;
}

TEST_F(L6TestLive, IntegrationStopsWhenTheAreaIsReady) {
    rtk_opts_t o = live_opts();
    o.test_maxwait_sec = 150;
    EXPECT_EQ(run(o), 0) << output;
    EXPECT_NE(output.find("result=COMPLETE"), std::string::npos) << output;
    EXPECT_NE(output.find("Stop reason: all_st_ready\n"), std::string::npos) << output;
}

// Streaming mode (no run limit) in the probe: it runs until killed, and its dump keeps every byte.
TEST_F(L6TestLive, IntegrationStreamingRunEndsOnlyWithTheProcess) {
    const std::string probe = std::string(KORVANE_BINARY_DIR) + "/tests/engine/engine_probe";
    ASSERT_TRUE(fs::exists(probe));
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(in[0], 0);
        const int err = ::open("probe.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        const int out = ::open("probe.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::close(in[1]);
        ::execl(probe.c_str(), probe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    // Every piece at once; the probe's clock stands still until it has read them all.
    *released = piece_end.size();
    const std::string command =
        "rtk_run conf=clas_test.conf corr_type=7 corr=" + path +
        " dump=dump.bin llh=36,140,60 maxwait=0 progress=5 cycle=20 clock_rate=20 hold=" +
        std::to_string(rx_bytes.size()) +
        // The probe's clock starts where the in-process runs' does, 20 s before the first subframe:
        // on its own it starts at the wall clock, against which the recorded corrections were
        // current or not by the time of the week.
        " clock_origin=" + std::to_string(unix_ms_of_gpst(time_add_seconds(start, -20.0))) + "\n";
    ASSERT_EQ(::write(in[1], command.data(), command.size()), static_cast<ssize_t>(command.size()));
    // Every subframe read, then half a minute of engine time beyond: the run must still be going.
    // (An instrumented probe on a busy machine took more than ten seconds to write its dump.)
    const bool all =
        eventually([&] { return fs::exists("dump.bin") && fs::file_size("dump.bin") == rx_bytes.size(); },
                   std::chrono::seconds(60));
    const bool later =
        eventually([&] { return readFile("probe.err").find("status: t=30s") != std::string::npos; },
                   std::chrono::seconds(60));
    int status = 0;
    const pid_t still = ::waitpid(pid, &status, WNOHANG);
    ::kill(pid, SIGKILL);
    if (still == 0) ::waitpid(pid, &status, 0);
    ::close(in[1]);
    const std::string err = readFile("probe.err");
    EXPECT_TRUE(all) << err;
    EXPECT_TRUE(later) << err;
    EXPECT_EQ(still, 0) << err;
    EXPECT_EQ(readFile("dump.bin"), rx_bytes);
    EXPECT_NE(err.find("L6 test maxwait: unlimited (streaming mode)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("EVENT: ST_READY"), std::string::npos) << err;
    EXPECT_EQ(err.find("L6 test done"), std::string::npos) << err;
}

TEST_F(PrtkRun, RandomFilesEndIncompleteInBothModes) {
    write("grid.txt",
          "Compact Network ID    GRID No.  Latitude     Longitude   Ellipsoidal height\n"
          "5 1 36.0 140.0 0.0\n5 2 36.5 140.0 0.0\n");
    write("clas_test.conf", "file-cssrgridfile  =grid.txt\n");
    std::mt19937 rng(20261215);
    std::string junk(200000, '\0');
    for (char& c : junk) c = static_cast<char>(rng());
    // Preambles and receiver-frame syncs sprinkled in, so that both parsers get past their search.
    for (size_t at = 0; at + 4 < junk.size(); at += 997) {
        const char pre[] = {0x1A, static_cast<char>(0xCF), static_cast<char>(0xFC), 0x1D};
        std::memcpy(&junk[at], pre, 4);
        junk[at + 500] = static_cast<char>(0xF1);
        junk[at + 501] = static_cast<char>(0xD9);
    }
    write("junk.l6", junk);
    write("junk.txt", junk);
    for (const char* corr : {"junk.l6", "junk.txt"}) {
        rtk_opts_t o = run_opts();
        o.corr_path = corr;
        o.test_llh[0] = 36.0, o.test_llh[1] = 140.0;
        o.l6_diag_topn = 2;
        EXPECT_EQ(run(o), 2) << corr << output;
        EXPECT_NE(output.find("result=INCOMPLETE"), std::string::npos) << output;
        EXPECT_NE(output.find("Stop reason: file_eof"), std::string::npos) << output;
    }
}

TEST(PrtkRunPeek, HeaderNeedsTheMessageNumberAndItsTimeField) {
    struct Case {
        std::vector<uint8_t> buf;
        int nbits, pos, want;
    } cases[] = {
        {{0xFE, 0x91, 0, 0, 0, 0}, 40, 0, 1},  // 4073, subtype 1, 20-bit time and 4 bits after
        {{0xFE, 0x91, 0, 0, 0, 0}, 39, 0, -1},
        {{0xFE, 0x93, 0, 0, 0}, 32, 0, 3},  // 12-bit time
        {{0xFE, 0x93, 0, 0, 0}, 31, 0, -1},
        {{0xFE, 0x90, 0, 0, 0}, 32, 0, 0},
        {{0xFE, 0x80, 0, 0, 0}, 32, 0, -1},  // 4072
        {{0xFE, 0xA3, 0, 0, 0}, 32, 0, -1},  // 4074
        {{0x0F, 0xE9, 0x30, 0, 0}, 36, 4, 3},
        {{0xFE, 0x93, 0, 0, 0}, 32, -1, -1},
        {{0xFE, 0x93}, 15, 0, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(cssr_peek_header(c.buf.data(), c.nbits, c.pos), c.want) << c.nbits;
}

}  // namespace
}  // namespace korvane::clas
