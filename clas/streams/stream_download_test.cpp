/*
 * Checks the path parser and the schedule on tables of cases, then runs whole downloads through
 * the public stream calls against servers on the loopback address. Most integration tests share
 * one course: start a server over srv_, open a stream, move the engine's clock past the first due
 * time, and poll with await until a line or an error comes. The engine's clock is stepped by hand,
 * so an hour's wait costs nothing, while wget, the servers and the polling run in real time.
 */
#include "clas/streams/stream_download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clas/streams/external_program.h"
#include "clas/streams/stream.h"
#include "clas/streams/stream_test_fixture.h"

// Handed to posix_spawn, so the servers run with the test's own environment.
extern char** environ;

namespace korvane::clas {
namespace {

using namespace stream_test;

// Binding to port 0 lets the system pick a free port, which the script prints as "port N" for
// start() to parse. The flush matters because start() waits for that line. Under python's -c
// option the served folder arrives as sys.argv[1]. The permissions allow listing and reading but
// no changes.
constexpr const char* kFtpServer = R"(
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
authorizer = DummyAuthorizer()
authorizer.add_user('user', 'secret', sys.argv[1], perm='elr')
FTPHandler.authorizer = authorizer
server = FTPServer(('127.0.0.1', 0), FTPHandler)
print('port', server.socket.getsockname()[1], flush=True)
server.serve_forever()
)";

class DecodePaths : public StreamFixture {};

// The rows pin the rules of the split: the colon in "ftp.example:21" does not start a password, a
// password keeps its later colons, two options leave the other two at their defaults, a path
// without a slash has no file, and unreadable options change nothing.
TEST_F(DecodePaths, PartsAndTimeOptions) {
    struct Case {
        const char* path;
        const char* addr;
        const char* file;
        const char* user;
        const char* passwd;
        int topts[4];
    } cases[] = {
        {"H/a/b.gz::T=0,3600,0,60", "H", "a/b.gz", "", "", {0, 3600, 0, 60}},
        {"anonymous@ftp.example:21/pub/x", "ftp.example:21", "pub/x", "anonymous", "", {0, 3600, 0, 0}},
        {"u:p:q@h/f::T=-30,900", "h", "f", "u", "p:q", {-30, 900, 0, 0}},
        {"u:p@h", "h", "", "u", "p", {0, 3600, 0, 0}},
        {"h/f::T=junk", "h", "f", "", "", {0, 3600, 0, 0}},
    };
    for (const auto& c : cases) {
        // The buffers start out uninitialised, so decodeftpath has to set each output itself, the
        // empty ones too.
        char addr[1024], file[1024], user[256], passwd[256];
        int topts[4];
        decodeftpath(c.path, addr, file, user, passwd, topts);
        EXPECT_STREQ(addr, c.addr) << c.path;
        EXPECT_STREQ(file, c.file) << c.path;
        EXPECT_STREQ(user, c.user) << c.path;
        EXPECT_STREQ(passwd, c.passwd) << c.path;
        for (int i = 0; i < 4; i++) EXPECT_EQ(topts[i], c.topts[i]) << c.path << " " << i;
    }
}

// In the last row the quarter hours count from 300 s into the week and so fall at 5, 20, 35 and 50
// minutes past; after 13:47:09 that makes 13:50. topts[0] is 0 throughout, as it plays no part in
// the schedule.
TEST_F(DecodePaths, NextDownloadTimes) {
    set_gps_clock(2024, 3, 5, 13, 47, 9);
    struct Case {
        int topts[4];
        int stat;
        double hour, minute, second;
    } cases[] = {
        {{0, 3600, 0, 60}, 0, 13, 48, 0},  // failure with a retry: next whole minute
        {{0, 3600, 0, 60}, 1, 14, 0, 0},   // success: next whole hour
        {{0, 3600, 0, 0}, 0, 14, 0, 0},    // failure without a retry: the interval
        {{0, 0, 0, 0}, 1, 14, 0, 0},       // no interval: hourly
        {{0, 900, 300, 0}, 1, 13, 50, 0},  // quarter hours from 5 min past
    };
    for (const auto& c : cases) {
        double ep[6];
        time_to_calendar(nextdltime(c.topts, c.stat), ep);
        EXPECT_EQ(ep[3], c.hour);
        EXPECT_EQ(ep[4], c.minute);
        EXPECT_NEAR(ep[5], c.second, 1e-6);
    }
}

// port stays 0 when the server's first line names none.
struct Server {
    pid_t pid = -1;
    int port = 0;
};

// srv_ is what the servers offer and dl_ is where downloads land, so a test can change the one and
// check the other.
class DownloadIntegration : public StreamFixture {
  protected:
    void SetUp() override {
        StreamFixture::SetUp();
        fs::create_directories(srv_ = dir_ / "srv");
        fs::create_directories(dl_ = dir_ / "dl");
        strsetdir(dl_.c_str());
    }
    // The streams close first, which ends their downloads while the servers still run. A test may
    // have closed a stream already or never opened it, so strclose has to accept both. waitpid
    // reaps the killed servers, which would otherwise stay as zombies.
    void TearDown() override {
        for (auto* s : {&stream_, &other_}) strclose(s);
        for (const Server& s : servers_) {
            kill(s.pid, SIGKILL);
            waitpid(s.pid, nullptr, 0);
        }
        StreamFixture::TearDown();
    }
    // Starts a server whose first output line ends with its port.
    Server start(std::vector<std::string> argv) {
        int fds[2];
        // Both ends close on exec. The server keeps just the copy that the dup2 action puts on
        // descriptor 1, so the pipe ends when the server does.
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        // The pointers lead into the strings of argv, which must stay unchanged until the spawn is
        // done.
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        Server server;
        EXPECT_EQ(posix_spawn(&server.pid, args[0], &actions, nullptr, args.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // With the test's own write end closed, a server that dies early gives end of file at once
        // instead of a 10 s wait.
        close(fds[1]);
        // Listed before its port is known, so TearDown ends it even if the wait below fails.
        servers_.push_back(server);
        std::string line;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        // Reading one byte at a time stops exactly at the first line end. The 10 s limit applies
        // to each byte, not to the whole line.
        while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1) {
            line += c;
        }
        close(fds[0]);
        // "Serving HTTP on 127.0.0.1 port 41235 (...)" or "port 41235".
        size_t at = line.find("port ");
        EXPECT_NE(at, std::string::npos) << line;
        // stoi stops at the first character that is no digit, so "41235 (...)" gives 41235.
        server.port = at == std::string::npos ? 0 : std::stoi(line.substr(at + 5));
        servers_.back().port = server.port;
        return server;
    }
    int http() {
        // The final "0" again leaves the port to the system, and -u sends the line down the pipe
        // without buffering.
        return start({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                      srv_.string(), "0"})
            .port;
    }
    int ftp() { return start({"/usr/bin/python3", "-u", "-c", kFtpServer, srv_.string()}).port; }

    // Reads until the stream yields a line or a failure, at most 20 s.
    std::string await(stream_ctl_t* s) {
        uint8_t buff[1024];
        for (int i = 0; i < 2000; i++) {
            int n = strread(s, buff, sizeof buff);
            if (n > 0) return std::string(reinterpret_cast<char*>(buff), n);
            // While a download runs the message holds its scheme and address, so the word "error"
            // marks a failure.
            if (std::strstr(s->message, "error")) return s->message;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "time-out";
    }
    // Opens stream_ and moves the clock past the first 10 s.
    void open(int type, const std::string& path) {
        strinit(&stream_);
        ASSERT_EQ(stropen(&stream_, type, STR_MODE_R, path.c_str()), 1);
        advance_ms(10000);
    }
    // Wraps Debian's wget: logs its arguments and the mode of a configuration file it is given.
    void wrap_wget(const std::string& extra = "") {
        fs::path bin = dir_ / "bin";
        fs::create_directories(bin);
        // The temporary stream closes the script at the end of the statement; Linux refuses to
        // execute a file that is still open for writing.
        std::ofstream(bin / "wget")
            << "#!/bin/sh\n"
            << "echo \"$@\" >> " << (dir_ / "args.log").string() << "\n"
            << "for a in \"$@\"; do case $a in --config=*) stat -c %a \"${a#--config=}\" >> "
            << (dir_ / "args.log").string() << ";; esac; done\n"
            << extra << "exec /usr/bin/wget \"$@\"\n";
        fs::permissions(bin / "wget", fs::perms::owner_all);
        auto& dirs = engine_state().programs.dirs;
        // The wrapper's folder comes first in the list, so its wget is found before the real one.
        std::snprintf(dirs[0], sizeof dirs[0], "%s", bin.c_str());
        std::snprintf(dirs[1], sizeof dirs[1], "/usr/bin");
        std::snprintf(dirs[2], sizeof dirs[2], "/bin");
    }

    fs::path srv_, dl_;
    stream_ctl_t stream_, other_;
    std::vector<Server> servers_;
};

TEST_F(DownloadIntegration, HttpFetchThenTheExistingFileShortcut) {
    std::ofstream(srv_ / "a.txt") << "alpha";
    int port = http();
    std::string path = "127.0.0.1:" + std::to_string(port) + "/a.txt";
    strinit(&stream_);
    ASSERT_EQ(stropen(&stream_, STR_HTTP, STR_MODE_R, path.c_str()), 1);
    uint8_t buff[1024];
    // One millisecond short of the 10 s that openftp sets, the read must not start a thread; the
    // next millisecond makes it due.
    advance_ms(9999);
    EXPECT_EQ(strread(&stream_, buff, sizeof buff), 0);
    EXPECT_EQ(static_cast<download_ctl_t*>(stream_.port)->state.load(), 0);  // not started
    advance_ms(1);
    EXPECT_EQ(await(&stream_), (dl_ / "a.txt").string() + "\r\n");
    EXPECT_EQ(readFile(dl_ / "a.txt"), "alpha");
    EXPECT_FALSE(fs::exists(dl_ / "a.txt.err"));

    // The next hour's download finds the file in place and never asks the server, which
    // no longer has it.
    fs::remove(srv_ / "a.txt");
    // An hour ahead is at or past the next whole hour, which nextdltime chose after the first
    // success.
    advance_ms(3600 * 1000);
    EXPECT_EQ(await(&stream_), (dl_ / "a.txt").string() + "\r\n");
}

// wget exits with 8 when the server answers with an error such as 404. Opened at 13:47:09 and
// moved on by 10 s, the stream fails at 13:47:19, so the 60 s retry falls on 13:48:00 and not on
// the next whole hour.
TEST_F(DownloadIntegration, HttpErrorRetriesAtTheNextMinute) {
    int port = http();
    set_gps_clock(2024, 3, 5, 13, 47, 9);
    open(STR_HTTP, "127.0.0.1:" + std::to_string(port) + "/missing.txt::T=0,3600,0,60");
    EXPECT_EQ(await(&stream_), "http error (8)");
    // A failed download leaves the stream open (2) rather than in error (-1), because the retry is
    // still to come.
    EXPECT_EQ(strstat(&stream_, nullptr), 2);
    EXPECT_FALSE(fs::exists(dl_ / "missing.txt"));
    EXPECT_TRUE(fs::exists(dl_ / "missing.txt.err"));  // wget's own report
    double ep[6];
    time_to_calendar(static_cast<download_ctl_t*>(stream_.port)->tnext, ep);
    EXPECT_EQ(ep[4], 48);
    EXPECT_EQ(ep[5], 0);
}

// Covers three kinds of product: a plain gzip file, a tar archive that unpacks to a folder, and a
// .24d file that also passes through crx2rnx and comes out as .24o.
TEST_F(DownloadIntegration, CompressedProductsAreUnpacked) {
    std::ofstream(srv_ / "c.txt") << "gamma";
    // gzip -f replaces c.txt by c.txt.gz, so the server has just the packed form.
    ASSERT_EQ(run_program({{"gzip", "-f", (srv_ / "c.txt").string()}, "", "", "", "", {}, false}), 0);
    fs::create_directories(dir_ / "pack" / "set");
    std::ofstream(dir_ / "pack" / "set" / "s.txt") << "sigma";
    ASSERT_EQ(run_program({{"tar", "-czf", (srv_ / "set.tar.gz").string(), "set"},
                           (dir_ / "pack").string(),
                           "",
                           "",
                           "",
                           {},
                           false}),
              0);
    std::ofstream(dir_ / "site0010.24d") << "crinex";
    ASSERT_EQ(run_program({{"gzip", "-c", (dir_ / "site0010.24d").string()},
                           "",
                           "",
                           (srv_ / "site0010.24d.gz").string(),
                           "",
                           {},
                           false}),
              0);
    // The RINEX converter is a stub in a test folder on the search list.
    fs::create_directories(dir_ / "bin");
    // The stub prints "rinex" and then copies its input, so the expected "rinex\ncrinex" shows
    // that the decompressed file went through it.
    std::ofstream(dir_ / "bin" / "crx2rnx") << "#!/bin/sh\necho rinex\ncat\n";
    fs::permissions(dir_ / "bin" / "crx2rnx", fs::perms::owner_all);
    std::snprintf(engine_state().programs.dirs[3], 256, "%s", (dir_ / "bin").c_str());

    int port = http();
    struct Case {
        const char* file;
        const char* local;
        std::string content;
    } cases[] = {
        {"c.txt.gz", "c.txt", "gamma"},
        {"set.tar.gz", "set", ""},
        {"site0010.24d.gz", "site0010.24o", "rinex\ncrinex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // stream_ serves all three products, so the previous download has to be closed before
        // open() initialises it again.
        strclose(&stream_);
        open(STR_HTTP, "127.0.0.1:" + std::to_string(port) + "/" + c.file);
        EXPECT_EQ(await(&stream_), (dl_ / c.local).string() + "\r\n");
        EXPECT_FALSE(fs::exists(dl_ / c.file));
        // The archive's result is a folder, whose content is checked after the loop.
        if (!c.content.empty()) {
            EXPECT_EQ(readFile(dl_ / c.local), c.content);
        }
    }
    EXPECT_EQ(readFile(dl_ / "set" / "s.txt"), "sigma");
    // Nothing but the products is left in the download folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dl_)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"c.txt", "set", "site0010.24o"}));
}

TEST_F(DownloadIntegration, FtpCredentialsStayOutOfArgumentsAndTrace) {
    fs::create_directories(srv_ / "pub");
    std::ofstream(srv_ / "pub" / "f.txt") << "phi";
    int port = ftp();
    wrap_wget();
    // A high trace level, so that the lines in which openftp and decodeftpath print the path are
    // covered by the search for the password.
    start_trace(5);
    open(STR_FTP, "user:secret@127.0.0.1:" + std::to_string(port) + "/pub/f.txt");
    EXPECT_EQ(await(&stream_), (dl_ / "f.txt").string() + "\r\n");
    strclose(&stream_);
    EXPECT_EQ(readFile(dl_ / "f.txt"), "phi");
    std::string args = readFile(dir_ / "args.log");
    EXPECT_EQ(args.find("secret"), std::string::npos) << args;
    EXPECT_NE(args.find("--config="), std::string::npos) << args;
    // The wrapper logs the mode on a line of its own, hence the line breaks around 600.
    EXPECT_NE(args.find("\n600\n"), std::string::npos) << args;  // the credential file's mode
    std::string trace = trace_text();
    EXPECT_EQ(trace.find("secret"), std::string::npos);
    EXPECT_NE(trace.find("ftpthread: complete cmd=wget --config="), std::string::npos) << trace;

    // Wrong credentials: wget's login failure is the stream's error.
    strinit(&other_);
    // The name has to be new: f.txt is already in dl_, and the existing-file shortcut would report
    // it without a login.
    ASSERT_EQ(stropen(&other_, STR_FTP, STR_MODE_R,
                      ("user:wrong@127.0.0.1:" + std::to_string(port) + "/pub/f2.txt").c_str()),
              1);
    advance_ms(10000);
    EXPECT_EQ(await(&other_), "ftp error (6)");
}

TEST_F(DownloadIntegration, CloseEndsARunningDownload) {
    fs::path pidfile = dir_ / "wget.pid";
    // The wrapper sleeps for 30 s before it reaches wget, so nothing needs to answer on port 9.
    // The pid it notes is that of the shell itself.
    wrap_wget("echo $$ > " + pidfile.string() + "\nsleep 30\n");
    open(STR_HTTP, "127.0.0.1:9/slow.txt");
    uint8_t buff[64];
    EXPECT_EQ(strread(&stream_, buff, sizeof buff), 0);
    EXPECT_EQ(strstat(&stream_, nullptr), 3);
    // The shell creates the file before it writes its pid: the download is known to run once the
    // line is whole (a close in between would end the shell before it said who it was).
    auto pidLine = [&] { return fs::exists(pidfile) ? readFile(pidfile) : std::string(); };
    // Waits up to 30 s. If the line never comes, atoi gives 0 and the assertion below ends the
    // test.
    for (int i = 0; i < 3000 && !pidLine().ends_with('\n'); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t pid = std::atoi(pidLine().c_str());
    ASSERT_GT(pid, 0);
    // Far below the 30 s the download would take: a close that waited for it fails.
    auto start = std::chrono::steady_clock::now();
    strclose(&stream_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_NE(kill(pid, 0), 0);  // already reaped by the closing stream
}

TEST_F(DownloadIntegration, ProxyCarriesTheRequest) {
    // The loopback server stands in for the proxy: it is asked for the whole URL and serves
    // the file under the path that URL maps to. The product's host is never resolved.
    fs::create_directories(srv_ / "http:" / "products.invalid");
    std::ofstream(srv_ / "http:" / "products.invalid" / "p.txt") << "via proxy";
    int port = http();
    strsetproxy(("127.0.0.1:" + std::to_string(port)).c_str());
    // Points at a port where no proxy is expected, so a request that followed the inherited
    // variable would fail instead of returning the file.
    setenv("http_proxy", "http://127.0.0.1:9", 1);  // ours replaces the caller's
    open(STR_HTTP, "products.invalid/p.txt");
    std::string got = await(&stream_);
    // Removed before the checks, so that later tests do not inherit it.
    unsetenv("http_proxy");
    EXPECT_EQ(got, (dl_ / "p.txt").string() + "\r\n");
    EXPECT_EQ(readFile(dl_ / "p.txt"), "via proxy");
}

TEST_F(DownloadIntegration, NoDownloadDirectoryIsAnError) {
    strsetdir("");
    // No server is started: the thread reports 11 before it builds a wget command.
    open(STR_HTTP, "127.0.0.1:9/x.txt");
    EXPECT_EQ(await(&stream_), "http error (11)");
}

}  // namespace
}  // namespace korvane::clas
