/*
 * Runs outside tools without a shell and unpacks downloaded data files with them. A command
 * reaches run_program as an argument list, either from execcmd, which splits a text line, or from
 * uncompress, which builds its own for gzip, tar and crx2rnx. run_program resolves the tool,
 * spawns it in its own process group and blocks in wait_child until it ends or is killed.
 * uncompress chains up to two such runs inside a fresh private directory, which the caller later
 * deletes through uncompress_remove. The tool folders and the time limit come from the shared
 * engine state.
 */
#include "clas/streams/external_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "clas/base/engine_state.h"
#include "clas/base/paths.h"
#include "clas/base/setting_file.h"
#include "clas/base/trace.h"

extern char** environ;

namespace korvane::clas {

namespace {

namespace fs = std::filesystem;

std::string redact_word(std::string_view word) {
    if (word.empty() || word.front() == '/') return std::string(word);
    size_t at = word.rfind('@');
    if (at == std::string_view::npos) return std::string(word);
    size_t start = word.find("://");
    // A "://" found after the '@' is no scheme of this word, so the replacement then starts at its
    // first character.
    start = start == std::string_view::npos || start > at ? 0 : start + 3;
    if (start == at) return std::string(word);
    std::string out(word.substr(0, start));
    out += "[redacted]";
    out += word.substr(at);
    return out;
}

// The regular-file test is needed because access with X_OK also succeeds on a directory that may
// be searched.
bool is_executable_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The child's environment: ours, without the proxy variables when asked, plus the extras.
std::vector<std::string> child_environment(const ProgramRun& run) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; e++) {
        std::string_view entry(*e);
        if (run.drop_proxy_env) {
            std::string name(entry.substr(0, entry.find('=')));
            // Proxy variables occur in both cases, so HTTP_PROXY and http_proxy must compare
            // equal.
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name == "http_proxy" || name == "https_proxy" || name == "ftp_proxy" || name == "all_proxy" ||
                name == "no_proxy") {
                continue;
            }
        }
        env.emplace_back(entry);
    }
    for (const auto& extra : run.env) env.push_back(extra);
    return env;
}

// Gives a descriptor that turns readable when the child exits, or -1 where the system call is not
// available; wait_child then falls back to short sleeps.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Waits for the child, killing its process group at the time limit or on cancellation.
int wait_child(pid_t pid, const std::atomic<bool>* cancel, const std::string& name) {
    using clock = std::chrono::steady_clock;
    // A limit of zero or less means no time limit; the deadline is then computed but not
    // consulted. The steady clock keeps a change of the system time from shortening or stretching
    // the wait.
    int limit = engine_state().programs.time_limit_ms;
    auto deadline = clock::now() + std::chrono::milliseconds(limit > 0 ? limit : 0);
    int fd = pidfd_open(pid);
    int status = 0;
    bool killed = false;
    for (;;) {
        // Polls without blocking so that cancellation and the deadline are looked at on each
        // round. Until this call reaps the child its pid cannot be reused, so the kills below
        // cannot hit a stranger.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            if (fd >= 0) close(fd);
            return -1;
        }
        bool cancelled = cancel && cancel->load();
        if (!killed && (cancelled || (limit > 0 && clock::now() >= deadline))) {
            trace_log(2, "external program %s: %s, killed\n", name.c_str(),
                      cancelled ? "cancelled" : "time limit reached");
            // The negative pid addresses the whole group; the second call reaches the child even
            // if it has left that group. The loop then goes on, because the killed child must
            // still be reaped.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            killed = true;
            continue;
        }
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            // Returns as soon as the child exits, and after 20 ms at the latest, which bounds how
            // long a cancellation goes unnoticed.
            poll(&p, 1, 20);
        } else {
            usleep(5000);
        }
    }
    if (fd >= 0) close(fd);
    if (killed) {
        // Whatever the group started is gone too; never leave a grandchild running.
        kill(-pid, SIGKILL);
        return -1;
    }
    // Exit codes lie between 0 and 255, so -1 stays distinct: it stands for death by a signal, a
    // kill from here or a failed wait.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Works word by word and copies blanks and tabs one for one, so the spacing of a logged command
// survives.
std::string redact_credentials(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t') {
            out += text[i++];
            continue;
        }
        size_t end = text.find_first_of(" \t", i);
        if (end == std::string_view::npos) end = text.size();
        out += redact_word(text.substr(i, end - i));
        i = end;
    }
    return out;
}

// Buffer form: cuts the result to size - 1 characters and ends it with a null. A null text gives
// an empty string, and a size of 0 leaves out untouched.
void redact_credentials(const char* text, char* out, size_t size) {
    if (size == 0) return;
    std::string r = redact_credentials(std::string_view(text ? text : ""));
    size_t n = std::min(r.size(), size - 1);
    std::memcpy(out, r.data(), n);
    out[n] = '\0';
}

// Looks only in the configured folders, in their order, and the first match wins; PATH is not
// consulted. A name with a slash is refused, so it cannot lead out of those folders.
std::string find_program(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return "";
    for (const auto& dir : engine_state().programs.dirs) {
        // An empty entry would otherwise turn into a search of the root directory.
        if (!dir[0]) continue;
        std::string path = std::string(dir) + "/" + std::string(name);
        if (is_executable_file(path)) return path;
    }
    return "";
}

// Returns the tool's exit code, or -1 when it is not found, not started, killed or ended by a
// signal. argv[0] must be an absolute path or a bare name; a relative path with a slash ends as
// not found. The child sees argv[0] as given, not the resolved path.
int run_program(const ProgramRun& run, const std::atomic<bool>* cancel) {
    if (run.argv.empty()) return -1;
    const std::string& name = run.argv[0];
    std::string program = name.starts_with("/") ? (is_executable_file(name) ? name : "") : find_program(name);
    if (program.empty()) {
        trace_log(2, "external program not found: %s\n", name.c_str());
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Its own process group, so that a time-out ends whatever the tool started.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default; a tool
    // writing to a closed pipe then ends as it would from a terminal.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    auto path_or_null = [](const std::string& p) { return p.empty() ? "/dev/null" : p.c_str(); };
    // File actions run in the order they are added. The three opens come before the change of
    // directory, so relative stream paths refer to this process's folder, not to run.cwd. An empty
    // path means /dev/null.
    posix_spawn_file_actions_addopen(&actions, 0, path_or_null(run.stdin_path), O_RDONLY, 0);
    // O_EXCL makes the spawn fail if the output file already exists, so stdout_path must name a
    // new file; the error output, in contrast, is overwritten.
    posix_spawn_file_actions_addopen(&actions, 1, path_or_null(run.stdout_path),
                                     run.stdout_path.empty() ? O_WRONLY : O_WRONLY | O_CREAT | O_EXCL, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, path_or_null(run.stderr_path),
                                     run.stderr_path.empty() ? O_WRONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Descriptors from 3 up are closed in the child, so it inherits no files or sockets of the
    // engine.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!run.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, run.cwd.c_str());

    std::vector<char*> argv;
    // The pointers borrow from run.argv, and those of envp from env, so both must stay unchanged
    // until posix_spawn returns. Each array needs its closing null.
    for (const auto& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment(run);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error number itself rather than setting errno, and searches no PATH.
    int err = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        trace_log(2, "external program %s not started: %s\n", program.c_str(), std::strerror(err));
        return -1;
    }
    return wait_child(pid, cancel, name);
}

// Splits at blanks and tabs outside double quotes: tool "a b" c gives three arguments, the second
// being a b. Pipes, redirections, variables and backslashes are ordinary characters here. An
// unclosed quote or an empty command gives -1 and nothing runs.
int execcmd(const char* cmd) {
    std::string text = cmd ? cmd : "";
    trace_log(3, "execcmd: cmd=%s\n", redact_credentials(text).c_str());
    ProgramRun run;
    std::string word;
    bool in_word = false, quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            // Marks a word even when the quotes hold nothing, so "" passes on an empty argument.
            in_word = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (in_word) run.argv.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) run.argv.push_back(word);
    if (quoted || run.argv.empty()) return -1;
    return run_program(run);
}

// ---- uncompress ----

namespace {

// make_private_dir creates names with these prefixes and is_private_dir recognises them;
// uncompress_remove deletes a folder only on such a match.
constexpr const char* kPrivatePrefix = ".uncompress-";
constexpr const char* kTempPrefix = "korvane-uncompress-";

uint64_t octal_field(const unsigned char* p, int n) {
    // Sizes past 8 GiB come in base-256 form: high bit set, big-endian remainder.
    if (p[0] & 0x80) {
        uint64_t v = p[0] & 0x7F;
        for (int i = 1; i < n; i++) v = (v << 8) | p[i];
        return v;
    }
    uint64_t v = 0;
    int i = 0;
    while (i < n && (p[i] == ' ' || p[i] == '\0')) i++;
    // Stops at the first character that is no octal digit, so the closing blank or null needs no
    // special care: "00000001750" gives 1000, and a blank field gives 0.
    for (; i < n && p[i] >= '0' && p[i] <= '7'; i++) v = v * 8 + (p[i] - '0');
    return v;
}

// Refuses an empty or absolute name and any component that is exactly "..": "a/../b" fails, "a..b"
// passes.
bool name_safe(const std::string& name) {
    if (name.empty() || name.front() == '/') return false;
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string::npos) j = name.size();
        if (name.compare(i, j - i, "..") == 0 && j - i == 2) return false;
        i = j + 1;
    }
    return true;
}

// "path" of a pax extended header ("%d path=%s\n" records), or "" when it has none.
std::string pax_path(const std::string& data, bool* ok) {
    std::string path;
    size_t i = 0;
    while (i < data.size()) {
        size_t sp = data.find(' ', i);
        if (sp == std::string::npos) break;
        size_t len = std::strtoul(data.c_str() + i, nullptr, 10);
        if (len == 0 || i + len > data.size()) {
            *ok = false;
            return "";
        }
        // The length counts its own digits, the blank and the line end. For "12 path=a/b" plus
        // line end, sp is 2 and 12 - 2 - 2 = 8 characters remain: "path=a/b".
        std::string record = data.substr(sp + 1, i + len - sp - 2);
        if (record.starts_with("path=")) path = record.substr(5);
        // This record sets the target of a link, and links are not accepted, so the whole archive
        // is refused.
        if (record.starts_with("linkpath=")) *ok = false;
        i += len;
    }
    return path;
}

std::string without_extension(const std::string& name, size_t dot) { return name.substr(0, dot); }

// A fresh private directory beside file, or in the temporary directory.
std::string make_private_dir(const fs::path& file) {
    std::string templ = (file.parent_path().empty() ? fs::path(".") : file.parent_path()).string() + "/" +
                        kPrivatePrefix + "XXXXXX";
    if (mkdtemp(templ.data())) return templ;
    const char* tmp = std::getenv("TMPDIR");
    templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + kTempPrefix + "XXXXXX";
    if (mkdtemp(templ.data())) return templ;
    return "";
}

bool is_private_dir(const fs::path& dir) {
    std::string name = dir.filename().string();
    return name.starts_with(kPrivatePrefix) || name.starts_with(kTempPrefix);
}

void copy_out(char* out, const std::string& path) { std::snprintf(out, kPathSize, "%s", path.c_str()); }

}  // namespace

// Walks the archive header by header without unpacking, and gives false at the first entry
// uncompress must not hand to tar: a bad checksum, a refused name, or a type other than file or
// directory. A file that cannot be opened also gives false.
bool tar_members_safe(const char* path) {
    FILE* fp = std::fopen(path, "rb");
    if (!fp) return false;
    unsigned char h[512];
    std::string long_name, pax_name;
    bool safe = true, ended = false;
    while (safe && std::fread(h, 1, 512, fp) == 512) {
        bool zero = true;
        for (unsigned char c : h) zero = zero && c == 0;
        if (zero) {
            ended = true;
            break;
        }
        unsigned sum = 0;
        // The checksum is defined with its own eight bytes counted as blanks.
        for (int i = 0; i < 512; i++) sum += (i >= 148 && i < 156) ? ' ' : h[i];
        if (octal_field(h + 148, 8) != sum) {
            safe = false;
            break;
        }
        uint64_t size = octal_field(h + 124, 12);
        // Data fills whole 512-byte blocks: 1000 bytes take (1000 + 511) / 512 = 2 blocks.
        uint64_t blocks = (size + 511) / 512;
        char type = static_cast<char>(h[156]);
        if (type == 'L' || type == 'x' || type == 'g') {
            // Long-name and pax headers carry their text in the data blocks that follow.
            if (size > (1u << 20)) {
                safe = false;
                break;
            }
            std::string data(blocks * 512, '\0');
            if (std::fread(data.data(), 1, data.size(), fp) != data.size()) {
                safe = false;
                break;
            }
            data.resize(size);
            if (type == 'L') {
                long_name = data.c_str();
            } else {
                bool ok = true;
                std::string p = pax_path(data, &ok);
                // A path in a global header would rename the members after it, so it is refused
                // rather than tracked.
                if (!ok || (type == 'g' && !p.empty())) safe = false;
                if (type == 'x') pax_name = p;
            }
            continue;
        }
        std::string name;
        // The pax name wins over the long name, and both over the header's own field, which holds
        // at most 100 bytes and may lack a closing null.
        if (!pax_name.empty()) {
            name = pax_name;
        } else if (!long_name.empty()) {
            name = long_name;
        } else {
            name.assign(reinterpret_cast<const char*>(h), strnlen(reinterpret_cast<const char*>(h), 100));
            if (std::memcmp(h + 257, "ustar", 5) == 0 && h[345]) {
                std::string prefix(reinterpret_cast<const char*>(h + 345),
                                   strnlen(reinterpret_cast<const char*>(h + 345), 155));
                name = prefix + "/" + name;
            }
        }
        // Both names apply to the next member only; kept longer, they would hide the real names of
        // later ones.
        long_name.clear();
        pax_name.clear();
        if ((type != '0' && type != '\0' && type != '7' && type != '5') || !name_safe(name)) {
            safe = false;
            break;
        }
        if (blocks && std::fseek(fp, static_cast<long>(blocks * 512), SEEK_CUR) != 0) safe = false;
    }
    // A file that ends without its end blocks is still a tar that GNU tar reads; a header
    // cut short is not.
    if (!ended && !std::feof(fp)) safe = false;
    std::fclose(fp);
    return safe;
}

// Picks the steps by extension. Returns 0 with out empty when there is nothing to unpack, 1 with
// the result's path in out, and -1 on failure. out must hold kPathSize bytes. "x.24d.gz" goes
// through gzip to "x.24d" and then through crx2rnx to "x.24o". On 1 the private directory is the
// caller's to remove.
int uncompress(const char* file, char* out) {
    trace_log(3, "uncompress: file=%s\n", file);
    out[0] = '\0';
    fs::path input(file);
    std::string name = input.filename().string();
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return 0;
    std::string ext = name.substr(dot);

    std::error_code ec;
    // tar runs inside the private directory, where a relative input path would no longer lead to
    // the file.
    fs::path source = fs::absolute(input, ec);
    if (ec) return -1;
    std::string dir;
    // Every failure after this point goes through here, so that no half-filled directory or stale
    // path is left behind.
    auto fail = [&](const char* what) {
        trace_log(2, "uncompress: %s failed: %s\n", what, file);
        if (!dir.empty()) fs::remove_all(dir, ec);
        out[0] = '\0';
        return -1;
    };
    auto private_dir = [&]() {
        if (dir.empty()) dir = make_private_dir(source);
        return !dir.empty();
    };
    std::string current = source.string();
    std::string intermediate;
    int stat = 0;

    // A program handed a FIFO or a device would wait or run for ever: only a regular file goes
    // to one.
    const bool compressed =
        ext == ".z" || ext == ".Z" || ext == ".gz" || ext == ".GZ" || ext == ".zip" || ext == ".ZIP";
    const bool hatanaka = ext.size() >= 4 && (ext[3] == 'd' || ext[3] == 'D');
    if (compressed || hatanaka || ext == ".tar") {
        const int fd = open_setting_fd(file, kDataFileMax);
        if (fd < 0) return fail("input file");
        ::close(fd);
    }

    if (compressed) {
        if (!private_dir()) return fail("private directory");
        std::string target = dir + "/" + without_extension(name, dot);
        // With -c gzip writes to its standard output, which goes to target, and leaves the input
        // in place. Any nonzero exit counts as failure, including gzip's status 2 for a warning.
        ProgramRun run{{"gzip", "-f", "-d", "-c", "--", current}, "", "", target, "", {}, false};
        if (run_program(run) != 0) return fail("gzip");
        current = intermediate = target;
        name = without_extension(name, dot);
        dot = name.rfind('.');
        stat = 1;
        if (dot == std::string::npos) {
            copy_out(out, current);
            trace_log(3, "uncompress: stat=%d\n", stat);
            return stat;
        }
        // The name without its compression suffix is examined again, so an archive or a compact
        // observation file inside is handled by the steps below.
        ext = name.substr(dot);
    }
    if (ext == ".tar") {
        if (!private_dir()) return fail("private directory");
        // Must come before tar runs, since unpacking already writes the members to disk.
        if (!tar_members_safe(current.c_str())) return fail("tar member check");
        std::string target = dir + "/" + without_extension(name, dot);
        ProgramRun run{{"tar", "-xf", current}, dir, "", "", "", {}, false};
        if (run_program(run) != 0) return fail("tar");
        if (!intermediate.empty()) fs::remove(intermediate, ec);
        copy_out(out, target);
        return 1;
    }
    if (ext.size() >= 4 && (ext[3] == 'd' || ext[3] == 'D')) {
        if (!private_dir()) return fail("private directory");
        std::string renamed = name;
        // Only the letter after the two characters behind the dot changes, and its case is kept:
        // ".24d" becomes ".24o" and ".24D" becomes ".24O".
        renamed[dot + 3] = ext[3] == 'd' ? 'o' : 'O';
        std::string target = dir + "/" + renamed;
        ProgramRun run{{"crx2rnx"}, "", current, target, "", {}, false};
        if (run_program(run) != 0) return fail("crx2rnx");
        if (!intermediate.empty()) fs::remove(intermediate, ec);
        copy_out(out, target);
        return 1;
    }
    if (stat) copy_out(out, current);
    trace_log(3, "uncompress: stat=%d\n", stat);
    return stat;
}

// Deletes the whole directory around out, but only one with a private prefix, so a path in a
// user's own folder removes nothing. An empty out, as uncompress leaves it on 0 or -1, is
// accepted.
void uncompress_remove(const char* out) {
    if (!out || !out[0]) return;
    fs::path dir = fs::path(out).parent_path();
    if (!is_private_dir(dir)) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace korvane::clas
