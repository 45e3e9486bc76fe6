/*
 * Fetches a remote file by running wget on a background thread and hands the caller the path of
 * the local copy. readftp drives the cycle from repeated calls: once the due time has come it
 * starts the thread, and a later call joins it, reports the path or the error and sets the next
 * due time. The two meet in the atomic state: the thread fills in the path or error first and
 * stores 2 or 3 last, so whoever sees either value may read those fields. closeftp cancels a
 * running wget and joins the thread before it frees the record.
 */
#include "clas/streams/stream_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/paths.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"
#include "clas/streams/external_program.h"

namespace korvane::clas {

namespace {

namespace fs = std::filesystem;

// The comparison is exact, so a mixed-case ending such as .Gz does not count as compression.
constexpr const char* kCompressionSuffixes[] = {".z", ".gz", ".zip", ".Z", ".GZ", ".ZIP"};

gnss_time_t gps_now() { return utc_to_gpst(time_now()); }

// Serves both as the URL scheme and as the start of the messages, hence "http error (8)".
const char* proto_name(int proto) { return proto ? "http" : "ftp"; }

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The name without a compression suffix, or "" when it has none.
std::string without_compression(const std::string& name) {
    // Just the last suffix goes: "set.tar.gz" gives "set.tar". A dot in a folder name does no
    // harm, since the piece compared then contains a slash and equals no suffix.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return "";
    for (const char* suffix : kCompressionSuffixes) {
        if (name.compare(dot, std::string::npos, suffix) == 0) return name.substr(0, dot);
    }
    return "";
}

// FTP credentials go to wget in a private configuration file (mode 0600, in a private
// directory), never on its command line where every user of the machine can read them.
struct CredentialFile {
    // dir is set as soon as the directory exists, so the destructor removes it even when a later
    // step of write fails.
    std::string dir, path;
    bool write(const char* user, const char* passwd) {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvane-wget-XXXXXX";
        if (!mkdtemp(templ.data())) return false;
        dir = templ;
        path = dir + "/wgetrc";
        // A line break in either value would end its setting early and turn the rest into a
        // setting of its own.
        if (std::strpbrk(user, "\r\n") || std::strpbrk(passwd, "\r\n")) return false;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        std::string text = std::string("ftp_user = ") + user + "\nftp_password = " + passwd + "\n";
        bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return ok;
    }
    // Runs when download returns, after wget has ended. The error code keeps a failed removal from
    // throwing out of the destructor.
    ~CredentialFile() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// Moves what uncompress left in its private directory into the download directory (never
// over an existing file) and names the result in local.
bool move_into(const char* uncompressed, const std::string& dir, char* local) {
    fs::path out(uncompressed);
    std::error_code ec;
    bool ok = true;
    for (const auto& entry : fs::directory_iterator(out.parent_path(), ec)) {
        fs::path target = fs::path(dir) / entry.path().filename();
        // A rename works only within one file system. An existing target makes it fail, and the
        // loop still goes on with the other entries.
        if (renameat2(AT_FDCWD, entry.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            ok = false;
        }
    }
    uncompress_remove(uncompressed);
    std::snprintf(local, 1024, "%s/%s", dir.c_str(), out.filename().c_str());
    return ok && !ec;
}

// The error goes in before the state, because readftp reads it once it sees 3.
void fail(download_ctl_t* ftp, int error) {
    ftp->error = error;
    ftp->state.store(3);
}

void download(download_ctl_t* ftp) {
    const StreamState& stream = engine_state().stream;
    std::string dir = stream.download_dir;
    if (dir.empty()) {
        trace_log(1, "no local directory\n");
        return fail(ftp, 11);
    }
    // The offset shifts the time put into the name, not the schedule: with -3600 the name is that
    // of an hour earlier.
    char remote[kPathSize];
    reppath(ftp->file, remote, time_add_seconds(gps_now(), ftp->topts[0]), "", "");
    std::string remote_name = remote;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    std::string base = remote_name.substr(remote_name.rfind('/') + 1);
    std::string local = dir + "/" + base;
    std::string error_file = local + ".err";

    std::string plain = without_compression(local);
    // Either the file as served or its name without the suffix is enough to count as done, with no
    // request sent.
    for (const std::string& candidate : {local, plain}) {
        if (!candidate.empty() && exists(candidate)) {
            trace_log(3, "ftpthread: file exists %s\n", candidate.c_str());
            std::snprintf(ftp->local, sizeof ftp->local, "%s", candidate.c_str());
            ftp->state.store(2);
            return;
        }
    }

    ProgramRun run;
    run.argv = {"wget"};
    CredentialFile credentials;
    if (ftp->proto == 0) {
        if (ftp->user[0] || ftp->passwd[0]) {
            if (!credentials.write(ftp->user, ftp->passwd)) {
                trace_log(1, "ftpthread: credential file error\n");
                return fail(ftp, 11);
            }
            run.argv.push_back("--config=" + credentials.path);
        }
        // With globbing on, wget would take characters such as * or [ in an FTP name as a pattern.
        run.argv.insert(run.argv.end(), {"--glob=off", "--passive-ftp"});
    }
    if (stream.proxy[0]) {
        run.argv.push_back("--proxy=on");
        run.env.push_back(std::string(ftp->proto ? "http_proxy" : "ftp_proxy") + "=http://" + stream.proxy);
    }
    run.drop_proxy_env = true;
    std::string url = std::string(proto_name(ftp->proto)) + "://" + ftp->addr + "/" + remote_name;
    // One try with a 30 s time-out: repeating is left to the schedule in nextdltime.
    run.argv.insert(run.argv.end(), {"-t", "1", "-T", "30", "-O", local, url});
    run.stderr_path = error_file;
    // The command as traced: the argument list never holds a password, only the path of
    // the file that does.
    std::string shown;
    for (const auto& a : run.argv) shown += (shown.empty() ? "" : " ") + a;

    int ret = run_program(run, &ftp->cancel);
    if (ret != 0) {
        // wget can leave an empty or partial file under this name, which the next attempt would
        // take for a finished download.
        std::remove(local.c_str());
        trace_log(1, "execcmd error: cmd=%s ret=%d\n", redact_credentials(shown).c_str(), ret);
        return fail(ftp, ret);
    }
    std::remove(error_file.c_str());
    if (!plain.empty()) {
        char out[kPathSize];
        // Negative is a failure, positive means out names the unpacked result, and 0 falls through
        // to report the file as downloaded.
        int stat = uncompress(local.c_str(), out);
        if (stat < 0) {
            trace_log(1, "file uncompact error: %s\n", local.c_str());
            return fail(ftp, 12);
        }
        if (stat > 0) {
            std::remove(local.c_str());
            if (!move_into(out, dir, ftp->local)) {
                trace_log(1, "file uncompact error: %s\n", local.c_str());
                return fail(ftp, 12);
            }
            trace_log(3, "ftpthread: complete cmd=%s\n", redact_credentials(shown).c_str());
            ftp->state.store(2);
            return;
        }
    }
    std::snprintf(ftp->local, sizeof ftp->local, "%s", local.c_str());
    trace_log(3, "ftpthread: complete cmd=%s\n", redact_credentials(shown).c_str());
    ftp->state.store(2);
}

// The download thread: whatever it meets ends as a failed download, never as a lost process.
void ftpthread(download_ctl_t* ftp) {
    trace_log(3, "ftpthread:\n");
    try {
        download(ftp);
    } catch (const std::exception& e) {
        trace_log(1, "PANIC in ftpthread: %s\n", e.what());
        fail(ftp, -1);
    }
}

}  // namespace

// Cuts at the first slash, then at "::" in the file part, then at the last "@" and the first colon
// before it. "u:p:q@h/f::T=-30,900" gives user u, password p:q, address h, file f and options -30,
// 900, 0, 0. A password may hold colons and "@" but no slash. addr and file need 1024 bytes, user
// and passwd 256; longer text is cut.
void decodeftpath(const char* path, char* addr, char* file, char* user, char* passwd, int* topts) {
    char shown[1024];
    redact_credentials(path, shown, sizeof shown);
    trace_log(4, "decodeftpath: path=%s\n", shown);
    std::string p = path;
    user[0] = passwd[0] = file[0] = '\0';
    topts[0] = 0;
    topts[1] = 3600;
    topts[2] = 0;
    topts[3] = 0;
    size_t slash = p.find('/');
    if (slash != std::string::npos) {
        std::string rest = p.substr(slash + 1);
        size_t opts = rest.find("::");
        if (opts != std::string::npos) {
            int t[4] = {topts[0], topts[1], topts[2], topts[3]};
            // Malformed options keep their defaults, field by field.
            int n = std::sscanf(rest.c_str() + opts + 2, "T=%d,%d,%d,%d", t, t + 1, t + 2, t + 3);
            for (int i = 0; i < n && i < 4; i++) topts[i] = t[i];
            rest.resize(opts);
        }
        std::snprintf(file, 1024, "%s", rest.c_str());
        p.resize(slash);
    }
    size_t at = p.rfind('@');
    if (at != std::string::npos) {
        std::string userinfo = p.substr(0, at);
        size_t colon = userinfo.find(':');
        std::snprintf(user, 256, "%s", userinfo.substr(0, colon).c_str());
        if (colon != std::string::npos) std::snprintf(passwd, 256, "%s", userinfo.substr(colon + 1).c_str());
        p = p.substr(at + 1);
    }
    std::snprintf(addr, 1024, "%s", p.c_str());
}

// Contacts nothing yet: the first download falls due 10 s from now, in readftp. Type 9 means HTTP,
// other types mean FTP. The caller frees the result with closeftp.
download_ctl_t* openftp(const char* path, int type, char* msg) {
    (void)msg;
    char shown[1024];
    redact_credentials(path, shown, sizeof shown);
    trace_log(3, "openftp: path=%s type=%d\n", shown, type);
    auto* ftp = new download_ctl_t;
    ftp->proto = type == 9 ? 1 : 0;
    decodeftpath(path, ftp->addr, ftp->file, ftp->user, ftp->passwd, ftp->topts);
    ftp->tnext = time_add_seconds(gps_now(), 10.0);
    return ftp;
}

void closeftp(download_ctl_t* ftp) {
    if (!ftp) return;
    trace_log(3, "closeftp: state=%d\n", ftp->state.load());
    // A running download is ended and its thread joined before the port goes away.
    ftp->cancel.store(true);
    // A finished thread needs the join too: destroying a std::thread that is still joinable
    // terminates the process.
    if (ftp->thread.joinable()) ftp->thread.join();
    delete ftp;
}

int readftp(download_ctl_t* ftp, uint8_t* buff, int n, char* msg) {
    trace_log(4, "readftp: n=%d\n", n);
    if (time_diff_seconds(gps_now(), ftp->tnext) < 0.0) return 0;
    int state = ftp->state.load();
    if (state <= 0) {
        if (ftp->thread.joinable()) ftp->thread.join();
        // Set before the thread starts; set afterwards, it could overwrite the 2 or 3 of a thread
        // that finished quickly.
        ftp->state.store(1);
        text_print(msg, 1024, "%s://%s", proto_name(ftp->proto), ftp->addr);
        try {
            ftp->thread = std::thread(ftpthread, ftp);
        } catch (const std::system_error&) {
            trace_log(1, "readftp: ftp thread create error\n");
            ftp->state.store(3);
            text_print(msg, 1024, "ftp thread error");
        }
        return 0;
    }
    if (state == 1) return 0;
    if (ftp->thread.joinable()) ftp->thread.join();
    if (state == 2) {
        int len = static_cast<int>(strnlen(ftp->local, sizeof ftp->local));
        // Two bytes stay reserved for the line end: a 30-character path in a buffer of 20 gives 18
        // characters and CR LF. With n below 2 nothing is written.
        int m = std::max(0, std::min(len, n - 2));
        std::memcpy(buff, ftp->local, static_cast<size_t>(m));
        if (n >= m + 2) {
            buff[m++] = '\r';
            buff[m++] = '\n';
        }
        ftp->tnext = nextdltime(ftp->topts, 1);
        ftp->state.store(0);
        msg[0] = '\0';
        return m;
    }
    text_print(msg, 1024, "%s error (%d)", proto_name(ftp->proto), ftp->error);
    ftp->tnext = nextdltime(ftp->topts, 0);
    ftp->state.store(0);
    return 0;
}

// Picks the next multiple of the step, counted from the base within the GPS week and strictly
// after now. On a Tuesday at 13:47:09 the time of week is 222429 s: a 60 s retry gives 3708 * 60 =
// 222480, which is 13:48:00. A failure without a retry time uses the interval, and an interval of
// 0 or less becomes 3600.
gnss_time_t nextdltime(const int* topts, int stat) {
    trace_log(3, "nextdltime: topts=%d %d %d %d stat=%d\n", topts[0], topts[1], topts[2], topts[3], stat);
    int week = 0;
    double tow = time_to_gps_week(gps_now(), &week);
    double base = topts[2];
    double step = (!stat && topts[3] > 0) ? topts[3] : (topts[1] > 0 ? topts[1] : 3600);
    double next = base + (std::floor((tow - base) / step) + 1.0) * step;
    return gps_week_to_time(week, next);
}

}  // namespace korvane::clas
