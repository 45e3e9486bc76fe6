// Files named by settings that are not ordinary files: FIFOs without a writer, endless devices,
// directories and files far beyond their kind's size. Each must give an error at once. Cases that
// would block run in a child process whose alarm is only a safety net for a regression (so that
// it fails instead of holding the suite), not a measure of time. The named-pipe tables bound what
// a stop or a run's limit must end by a deadline of their own (see bound_child), so that a reader
// the pipe holds up fails by its own message, in seconds.
#include "clas/base/setting_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "clas/codecs/lex.h"
#include "clas/codecs/sbas.h"
#include "clas/codecs/solution_in.h"
#include "clas/cssr/cssr_grid.h"
#include "clas/files/ionex.h"
#include "clas/files/isb.h"
#include "clas/files/nav_file.h"
#include "clas/files/options.h"
#include "clas/files/precise_files.h"
#include "clas/files/rinex_read.h"
#include "clas/files/stec.h"
#include "clas/host/prtk_run.h"
#include "clas/host/prtk_test_fixture.h"
#include "clas/models/antenna_pcv.h"
#include "clas/models/earth_rotation.h"
#include "clas/models/geoid.h"
#include "clas/models/obs_utilities.h"
#include "clas/models/ocean_loading.h"
#include "tests/support/test_files.h"

namespace korvane::clas {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;

// fn's result (0-255) from a child process; -1 when the child had to be stopped.
int in_child(const std::function<int()>& fn) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(120);
        _exit(fn() & 0xFF);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a child of in_child: ends it with `code` unless what follows is done within `seconds` from now.
// What these bounds hold takes milliseconds; the seconds are room for a loaded machine, and still
// far below the safety alarm, so that a step that a fault holds up fails by its own code. Each call
// replaces the bound before it.
void bound_child(unsigned seconds, int code) {
    static volatile sig_atomic_t overdue_code = 0;
    overdue_code = code;
    ::signal(SIGALRM, [](int) { _exit(overdue_code); });
    ::alarm(seconds);
}

void sparse(const std::string& path, off_t size) {
    std::ofstream(path, std::ios::binary).close();
    ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

// A stand-alone run whose corrections come from the file or pipe corr.
rtk_opts_t file_run_opts(const char* conf, const char* corr, double lat, double lon) {
    rtk_opts_t o;
    rtk_opts_default(&o);
    o.conf_path = conf;
    o.corr_strtype = STR_FILE;
    o.corr_path = corr;
    o.cycle_ms = 5;
    o.test_llh[0] = lat, o.test_llh[1] = lon;
    return o;
}

class SettingFileIntegration : public PrtkDirTest {
  protected:
    void SetUp() override {
        PrtkDirTest::SetUp();
        ASSERT_EQ(::mkfifo("fifo", 0600), 0);
        fs::create_directory("dir");
    }
};

TEST_F(SettingFileIntegration, OnlyRegularFilesWithinTheirSizeOpen) {
    write("small", "abc\n");
    sparse("big", 5000);
    struct Case {
        const char* path;
        int64_t max;
        const char* why;
    } cases[] = {
        {"small", 4, ""},
        {"small", -1, ""},
        {"big", 4999, "larger than 4999 bytes"},
        {"fifo", -1, "not a regular file"},
        {"/dev/zero", -1, "not a regular file"},
        {"dir", -1, "not a regular file"},
        {"missing", -1, "No such file or directory"},
        {"", -1, "no file name"},
    };
    for (const Case& c : cases) {
        char why[128] = "x";
        const int rc = in_child([&] {
            FILE* fp = open_setting_file(c.path, c.max, why, sizeof why);
            if (fp) std::fclose(fp);
            return fp ? 0 : 1;
        });
        EXPECT_EQ(rc, c.why[0] ? 1 : 0) << c.path;
        // The reason itself, from this process (an open that cannot block).
        if (std::string(c.path) != "fifo") {
            FILE* fp = open_setting_file(c.path, c.max, why, sizeof why);
            if (fp) std::fclose(fp);
            EXPECT_STREQ(why, c.why) << c.path;
        }
    }
}

// A file is read as it was when opened: what is appended later (a file that keeps growing) is
// not read, and seeking back reads the same bytes again.
TEST_F(SettingFileIntegration, ReadsNoFurtherThanTheSizeAtOpen) {
    write("growing", "0123456789");
    FILE* fp = open_setting_file("growing", 100);
    ASSERT_NE(fp, nullptr);
    std::ofstream("growing", std::ios::app) << std::string(50, 'x');
    char buf[128] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, fp), 10u);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    std::rewind(fp);
    EXPECT_EQ(std::fread(buf, 1, 4, fp), 4u);
    EXPECT_EQ(std::fseek(fp, 8, SEEK_SET), 0);
    EXPECT_EQ(std::fgetc(fp), '8');
    std::fclose(fp);
}

// Options, grid definition and RINEX readers: a FIFO, an endless device, a directory and a file
// over the kind's size are each refused (before, the FIFO blocked, /dev/zero ran for ever, the
// directory read as an empty options file, the grid was read whole into memory).
TEST_F(SettingFileIntegration, ReadersRefuseWhatIsNoOrdinaryFile) {
    sparse("big.conf", kOptionsFileMax + 1);
    sparse("big.def", kGridFileMax + 1);
    sparse("big.obs", kDataFileMax + 1);
    write("good.conf", "pos1-elmask = 20\n");
    struct Reader {
        const char* name;
        const char* big;
        std::function<bool(const char*)> refuses;
    } readers[] = {
        {"options", "big.conf", [](const char* p) { return loadopts(p, sysopts) == 0; }},
        {"grid", "big.def", [](const char* p) { return read_grid_def(p) != 0; }},
        {"rinex", "big.obs",
         [](const char* p) {
             auto obs = std::make_unique<obs_set_t>();
             auto nav = std::make_unique<nav_data_t>();
             return readrnxt(p, 1, gnss_time_t{}, gnss_time_t{}, 0.0, "", obs.get(), nav.get(), nullptr) <= 0;
         }},
    };
    for (const Reader& r : readers) {
        for (const char* path : {"fifo", "/dev/zero", "dir", r.big}) {
            EXPECT_EQ(in_child([&] { return r.refuses(path) ? 0 : 1; }), 0) << r.name << " " << path;
        }
    }
    EXPECT_EQ(loadopts("good.conf", sysopts), 1);
    // Compressed and compact RINEX names go to a program first, which would wait on a FIFO too.
    for (const char* path : {"fifo.obs.gz", "fifo.20d", "fifo.tar"}) {
        ASSERT_EQ(::mkfifo(path, 0600), 0);
        EXPECT_EQ(in_child([&] { return readers[2].refuses(path) ? 0 : 1; }), 0) << path;
    }
}

// Every other table or recording a setting names: a FIFO without a writer, an endless device and
// a directory each end the reader at once (before, the FIFO held the open and /dev/zero kept
// the line readers going).
TEST_F(SettingFileIntegration, EveryTableReaderEndsOnWhatIsNoOrdinaryFile) {
    ASSERT_EQ(::mkfifo("fifo.stat", 0600), 0);
    using Read = std::function<void(const char*)>;
    const std::pair<const char*, Read> readers[] = {
        {"antex",
         [](const char* p) {
             pcv_list_t l{};
             EXPECT_EQ(readantex(p, &l), 0);
         }},
        {"ngs pcv",
         [](const char* p) {
             pcv_list_t l{};
             EXPECT_EQ(read_ngs_pcv(p, &l), 0);
         }},
        {"erp",
         [](const char* p) {
             erp_table_t e{};
             EXPECT_EQ(readerp(p, &e), 0);
         }},
        {"geoid", [](const char* p) { EXPECT_EQ(opengeoid(GEOID_EGM96_15, p), 0); }},
        {"leap seconds", [](const char* p) { EXPECT_EQ(leap_table_read(p), 0); }},
        {"ionex", [](const char* p) { readtec(p, std::make_unique<nav_data_t>().get(), 0); }},
        {"isb", [](const char* p) { readisb(p, std::make_unique<nav_data_t>().get()); }},
        {"l2c", [](const char* p) { readL2C(p, std::make_unique<nav_data_t>().get()); }},
        {"nav", [](const char* p) { EXPECT_EQ(loadnav(p, std::make_unique<nav_data_t>().get()), 0); }},
        {"pos",
         [](const char* p) {
             double pos[3] = {};
             readpos(p, "ABCD", pos);
         }},
        {"blq",
         [](const char* p) {
             double d[66] = {};
             EXPECT_EQ(read_blq_station(p, "ABCD", d), 0);
         }},
        {"blq all", [](const char* p) { readblqrecord(p, std::make_unique<nav_data_t>().get()); }},
        {"dcb", [](const char* p) { readdcb(p, std::make_unique<nav_data_t>().get()); }},
        {"sp3", [](const char* p) { readpephs(p, std::make_unique<nav_data_t>().get(), 0); }},
        {"sbas",
         [](const char* p) {
             sbas_msg_list_t l{};
             EXPECT_EQ(sbsreadmsg(p, 0, &l), 0);
         }},
        {"stec", [](const char* p) { stec_read(p, std::make_unique<nav_data_t>().get()); }},
        {"solution",
         [](const char* p) {
             solution_buffer_t b{};
             EXPECT_EQ(readsol(&p, 1, &b), 0);
         }},
        {"solution status",
         [](const char* p) {
             solution_status_buffer_t b{};
             EXPECT_EQ(readsolstat(&p, 1, &b), 0);
         }},
        {"lex",
         [](const char* p) {
             lex_message_list_t l{};
             readmsgs(p, 0, &l);
         }},
    };
    for (const auto& [name, read] : readers) {
        for (const char* path : {"fifo", "/dev/zero", "dir"}) {
            EXPECT_EQ(in_child([&] {
                          read(path);
                          return ::testing::Test::HasFailure() ? 1 : 0;
                      }),
                      0)
                << name << " " << path;
        }
    }
}

// rtk_run names the file it could not take, whichever of its three it is.
TEST_F(SettingFileIntegration, RunRefusesAFifoForAnyOfItsFiles) {
    struct Case {
        const char* conf;
        const char* grid;
        const char* corr;
        int rc;
        const char* error;
    } cases[] = {
        {"fifo", "grid.def", "corr.l6", -2, "init_options failed (conf=fifo)"},
        {"dir", "grid.def", "corr.l6", -2, "init_options failed (conf=dir)"},
        {"clas_test.conf", "fifo", "corr.l6", -8, "read_grid_def failed: fifo"},
        {"clas_test.conf", "/dev/zero", "corr.l6", -8, "read_grid_def failed: /dev/zero"},
        // A correction stream may be a pipe, never a directory or an endless device.
        {"clas_test.conf", "grid.def", "dir", -4, "open corr stream failed: dir"},
        {"clas_test.conf", "grid.def", "/dev/zero", -4, "open corr stream failed: /dev/zero"},
    };
    write("corr.l6", std::string(1000, '\0'));
    for (const Case& c : cases) {
        write_profile("");
        write("clas_test.conf", std::string("file-cssrgridfile  =") + c.grid + "\n");
        const int rc = in_child([&] {
            rtk_opts_t o = file_run_opts(c.conf, c.corr, 36.0, 140.0);
            char err[256] = {};
            std::freopen("/dev/null", "w", stderr);
            const int r = rtk_run(&o, err, sizeof err);
            return r == c.rc && std::string(err).find(c.error) != std::string::npos ? 0 : 1;
        });
        EXPECT_EQ(rc, 0) << c.conf << " " << c.grid << " " << c.corr;
    }
}

// A writer of the pipe "fifo", a process of its own, as `exec 3>fifo; printf ... >&3; sleep`
// is: it holds the pipe open (read-write, which never waits for a reader), sends what its kind
// says, and stays until it is killed. Its pid once it holds the pipe; 0 for no writer at all.
// The flooding writer keeps the pipe from running dry while its reader reads, so that a reader
// that stops only on an empty pipe never stops: the pipe holds 1 MiB (where the system allows) and
// three threads write to it without pause. A writer that slept on the full pipe would be woken
// beside its reader and could wait there for a processor while the reader empties the pipe.
enum class Writer { kNone, kSilent, kStalls, kFloods };

pid_t start_writer(Writer kind) {
    if (kind == Writer::kNone) return 0;
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        alarm(120);
        ::close(ready[0]);
        const int fd = ::open("fifo", O_RDWR);
        if (fd < 0) _exit(1);
        if (kind == Writer::kStalls && ::write(fd, "0123456789abcdef", 16) != 16) _exit(1);
        if (::write(ready[1], "x", 1) != 1) _exit(1);
        if (kind == Writer::kFloods) {
            ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            const auto flood = [fd] {
                static const char zeros[65536] = {};
                for (;;) {
                    if (::write(fd, zeros, sizeof zeros) < 0 && errno != EAGAIN) return;
                }
            };
            for (int i = 0; i < 3; ++i) std::thread(flood).detach();
        }
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool holds = pid > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (pid > 0 && !holds) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return holds ? pid : -1;
}

void end_writer(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// A named pipe given as the correction input holds a run no longer than its own limit whatever its
// writer does: none comes, one holds the pipe and sends nothing, one stalls after its first 16 bytes
// or one sends without end. The first two are refused, the error naming the pipe and the error
// output telling them apart; the others end the run at its limit (the run reads them without ever
// waiting on the pipe). The run's limit is 1 s: a run that a pipe holds up fails by its bound of
// 30 s from its start.
TEST_F(SettingFileIntegration, APipeEndsTheRunAtItsLimitWhateverItsWriterDoes) {
    write("clas_test.conf", "file-cssrgridfile  =grid.def\n");
    struct Case {
        const char* name;
        Writer writer;
        int rc;
        const char* error;
        const char* output;
    } cases[] = {
        {"no writer", Writer::kNone, -4, "open corr stream failed: fifo",
         "fifo: no writer opened the pipe within the run's limit\n"},
        {"a silent writer", Writer::kSilent, -4, "open corr stream failed: fifo",
         "fifo: the pipe's writer sent nothing within the run's limit\n"},
        {"a writer that stalls", Writer::kStalls, 2, "", "Stop reason: maxwait_timeout\n"},
        {"a writer without end", Writer::kFloods, 2, "", "Stop reason: maxwait_timeout\n"},
    };
    constexpr unsigned kRunBound = 30;
    constexpr int kRunOverdue = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t writer = start_writer(c.writer);
        ASSERT_GE(writer, 0);
        char err[512] = {};
        const int rc = in_child([&] {
            rtk_opts_t o = file_run_opts("clas_test.conf", "fifo", 36.0, 140.0);
            o.test_maxwait_sec = 1;
            std::freopen("run.err", "w", stderr);
            bound_child(kRunBound, kRunOverdue);
            const int r = rtk_run(&o, err, sizeof err);
            std::fflush(stderr);
            return (r == c.rc ? 0 : 1) | (std::string(err) == c.error ? 0 : 2);
        });
        end_writer(writer);
        const std::string output = readFile("run.err");
        EXPECT_NE(rc, kRunOverdue) << "the run with a 1 s limit was still going " << kRunBound
                                   << " s after its start\n"
                                   << output;
        EXPECT_EQ(rc, 0) << output;
        EXPECT_NE(output.find(c.output), std::string::npos) << output;
    }
}

// The context's stop ends what the pipe holds up: the wait for a writer that never comes or sends
// nothing, and a context's worker reading from a writer that stalls or sends without end. Each
// ends within 20 s of its stop; the worker takes the stalling writer's 16 bytes within 20 s of its
// start, not only once more come.
TEST_F(SettingFileIntegration, APipeEndsWithTheContextsStopWhateverItsWriterDoes) {
    constexpr unsigned kBound = 20;
    constexpr int kStopOverdue = 100;
    constexpr int kTakeOverdue = 101;
    struct Waiting {
        Writer writer;
        const char* why;
    } waits[] = {
        {Writer::kNone, "stopped while waiting for the pipe's writer"},
        {Writer::kSilent, "stopped while the pipe's writer had sent nothing"},
    };
    for (const Waiting& w : waits) {
        const pid_t writer = start_writer(w.writer);
        ASSERT_GE(writer, 0);
        char why[128] = {};
        const int rc = in_child([&] {
            // The stop comes 200 ms after this.
            bound_child(kBound, kStopOverdue);
            std::atomic<bool> stop{false};
            engine_state().stream.pipe_wait_stop = &stop;
            std::thread stopper([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                stop.store(true);
            });
            const int fd = open_stream_input_fd("fifo", why, sizeof why);
            stopper.join();
            return fd == -1 && std::string(why) == w.why ? 0 : 1;
        });
        end_writer(writer);
        EXPECT_NE(rc, kStopOverdue) << "the wait had not ended " << kBound << " s after the stop";
        EXPECT_EQ(rc, 0) << w.why;
    }

    for (const Writer kind : {Writer::kStalls, Writer::kFloods}) {
        const pid_t writer = start_writer(kind);
        ASSERT_GT(writer, 0);
        const int rc = in_child([&] {
            rtk_opts_t o = memory_opts();
            o.corr_strtype = STR_FILE;
            o.corr_path = "fifo";
            char err[256] = {};
            app_ctx_t* c = rtk_create(&o, err, sizeof err);
            if (c == nullptr) return 1;
            bound_child(kBound, kTakeOverdue);
            if (rtk_start(c) != 0) return 1;
            // The worker has taken the writer's bytes (the stalling writer's all of them).
            rtk_status_t st{};
            while (rtk_get_status(c, &st) == 0 && st.corr_bytes < 16) ::usleep(1000);
            bound_child(kBound, kStopOverdue);
            rtk_stop(c);
            rtk_destroy(c);
            return 0;
        });
        end_writer(writer);
        const char* name = kind == Writer::kStalls ? "stalls" : "floods";
        EXPECT_NE(rc, kTakeOverdue) << name << ": the worker had not taken the writer's first 16 bytes "
                                    << kBound << " s after its start";
        EXPECT_NE(rc, kStopOverdue) << name << ": the worker had not ended " << kBound << " s after the stop";
        EXPECT_EQ(rc, 0) << name;
    }
}

// A context's stop ends a pipe's wait only while the context lives: a pipe opened once the context
// is destroyed (its memory given back) waits by its own rules, and reads no flag of the context.
TEST_F(SettingFileIntegration, APipeOpenedAfterItsContextIsDestroyedLooksAtNoStopFlag) {
    const pid_t writer = start_writer(Writer::kStalls);
    ASSERT_GT(writer, 0);
    const int rc = in_child([&] {
        const rtk_opts_t o = memory_opts();
        char err[256] = {};
        app_ctx_t* c = rtk_create(&o, err, sizeof err);
        if (c == nullptr) return 1;
        rtk_destroy(c);
        const int fd = open_stream_input_fd("fifo");
        if (fd < 0) return 2;
        ::close(fd);
        return 0;
    });
    end_writer(writer);
    EXPECT_EQ(rc, 0);
}

// A correction file beyond 2 GiB (sparse: zeros that hold no frame) is read a slice at a time,
// so that maxwait ends the run. The engine's clock moves a second each time it is read, so the
// run reaches its maxwait after a few slices whatever the machine's speed.
std::atomic<int64_t> g_stepping_ms{1797249600000};
int64_t stepping_clock() { return g_stepping_ms += 1000; }

TEST_F(SettingFileIntegration, MaxwaitEndsARunOnAFileOver2GiB) {
    sparse("big.l6", (int64_t{3} << 30) + 17);
    rtk_opts_t o = file_run_opts("clas_test.conf", "big.l6", 35.2, 139.2);
    o.test_maxwait_sec = 5;
    engine_state().time.clock_ms = stepping_clock;
    char err[256] = {};
    ::testing::internal::CaptureStderr();
    const int rc = rtk_run(&o, err, sizeof err);
    const std::string output = ::testing::internal::GetCapturedStderr();
    engine_state_reset();
    EXPECT_EQ(rc, 2) << err << output;
    EXPECT_NE(output.find("L6 test maxwait: 5s\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Stop reason: maxwait_timeout\n"), std::string::npos) << output;
}

}  // namespace
}  // namespace korvane::clas
