/*
 * Turns generator options into a command file on disk. The text is generated first, then the cmds
 * folder is made, and the text goes to a temporary file beside the target that is renamed over it,
 * so a failure at one step leaves the later ones undone. Nothing is kept between calls. The entry
 * points pass one time down to both the text and the file name, so the two agree even when the
 * minute turns in between.
 */
#include "velm_ui/command_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "internal/base/strings.h"
#include "internal/fwupdate/firmware_file.h"

namespace korvane::velm_ui {

namespace fs = std::filesystem;
using base::fail;
using base::failf;
using base::Result;
using base::wrap;

namespace {

Result<std::string> workingDirectory() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return fail(base::sysError("getwd", ec.value()));
    return cwd.string();
}

// The target as it stands, without following a link: absent is fine, anything but a regular
// file is not.
enum class Target { Absent, Regular, Other };
// lstat reports a link itself, so a link comes out as Other even when it points to a regular file.
// Only ENOENT counts as absent: a denied parent folder, for instance, is an error and is not taken
// for a free name.
Result<Target> inspect(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Target::Absent;
        return fail(base::sysError("lstat " + path, errno));
    }
    return S_ISREG(st.st_mode) ? Target::Regular : Target::Other;
}

}  // namespace

bool isCommandFileExtension(std::string_view path) {
    // The dot is part of the comparison: "X.CMD" passes after lowering, a bare "cmd" does not.
    std::string ext = base::toLowerASCII(fwupdate::fileExtension(path));
    return ext == ".cmd" || ext == ".txt";
}

std::string generatedCommandFilePath(std::string_view workDir, base::SysTime t) {
    return fmt::format("{}/cmds/cmds_{}.txt", workDir, base::yyMMddHHmm(t));
}

namespace {

// The "cmds" folder, made with 0755 when missing. A folder that is already there, or a link to one, is
// the operator's: its mode stays as they set it (a private 0700 folder stays private), and nothing
// here follows a link to change the folder behind it.
base::Status makeCommandFolder(const std::string& dir) {
    std::error_code ec;
    // Only the parents are made here. The last folder is left to the plain mkdir below, whose
    // EEXIST tells a folder that was already there from one made now.
    fs::create_directories(fs::path(dir).parent_path(), ec);
    if (ec) return fail(base::sysError("mkdir " + fs::path(dir).parent_path().string(), ec.value()));
    // The operator's umask applies, as to every folder a program creates.
    if (::mkdir(dir.c_str(), 0755) == 0) return {};
    // errno is saved before stat can overwrite it. A plain file or a dangling link under this name
    // ends as ENOTDIR, while a link to a folder is accepted.
    int err = errno;
    if (err == EEXIST) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        err = ENOTDIR;
    }
    return fail(base::sysError("mkdir " + dir, err));
}

Result<std::string> writeIntoCommandFolder(std::string_view workDir, std::string_view text,
                                           base::SysTime now) {
    const std::string dir = std::string(workDir) + "/cmds";
    if (auto made = makeCommandFolder(dir); !made) {
        return fail(wrap("create command output directory", made.error()));
    }
    return writeGeneratedCommandFile(generatedCommandFilePath(workDir, now), text);
}

}  // namespace

Result<std::string> generateCommandFileIn(std::string_view workDir, const cmdgen::Options& options,
                                          base::SysTime now) {
    Result<std::string> text = cmdgen::Generate(options, now);
    if (!text) return fail(text.error());
    return writeIntoCommandFolder(workDir, *text, now);
}

Result<std::string> GenerateCommandFile(const cmdgen::Options& options) {
    const base::SysTime now = std::chrono::system_clock::now();
    // The generator's refusals come before anything touches the disk.
    Result<std::string> text = cmdgen::Generate(options, now);
    if (!text) return fail(text.error());
    Result<std::string> cwd = workingDirectory();
    if (!cwd) return fail(wrap("resolve command output directory", cwd.error()));
    return writeIntoCommandFolder(*cwd, *text, now);
}

Result<std::string> writeGeneratedCommandFile(const std::string& path, std::string_view data) {
    if (!isCommandFileExtension(path)) return failf("generated command file must use .cmd or .txt");
    std::error_code ec;
    fs::path absPath = fs::absolute(path, ec);
    if (ec) return fail(wrap("resolve generated command file", base::sysError(ec.value())));
    // Dots are resolved in the text only: "/w/./a/../x.txt" becomes "/w/x.txt", and links in the
    // path stay as written.
    const std::string abs = absPath.lexically_normal().string();

    Result<Target> target = inspect(abs);
    if (!target) return fail(wrap("inspect generated command file target", target.error()));
    if (*target == Target::Other) return failf("generated command file target must be a regular file");

    // The temporary sits in the target's own folder because rename cannot cross file systems. The
    // 4 is the length of ".tmp", and mkostemps writes the real name into the string in place.
    std::string tmp = (fs::path(abs).parent_path() / ".korvane-command-XXXXXX.tmp").string();
    int fd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);
    if (fd < 0) return fail(wrap("create generated command file temporary", base::sysError(errno)));
    // The way out for failures while the temporary exists. An err of 0 means there is no system
    // cause to add. Callers pass errno as an argument, so it is read before close or unlink can
    // change it.
    auto discard = [&](std::string_view step, int err) -> Result<std::string> {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        if (err == 0) return fail(base::Error(std::string(step)));
        return fail(wrap(step, base::sysError(err)));
    };

    if (::fchmod(fd, 0600) != 0) return discard("secure generated command file", errno);
    for (std::size_t off = 0; off < data.size();) {
        // A write may take less than asked: if 4 of 10 bytes go out, the next round sends the
        // other 6 from offset 4. Empty data skips the loop and gives an empty file.
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return discard("write generated command file", errno);
        off += static_cast<std::size_t>(n);
    }
    // The content is flushed before the rename, so the final name is not given to data that is
    // still unwritten.
    if (::fsync(fd) != 0) return discard("flush generated command file", errno);
    int rc = ::close(fd);
    // Cleared before the result is checked, or discard would close the same number twice, perhaps
    // after another thread had been given it.
    fd = -1;
    if (rc != 0) return discard("close generated command file", errno);

    // The target may have been swapped for a directory or a link while we wrote.
    target = inspect(abs);
    if (!target) {
        ::unlink(tmp.c_str());
        return fail(wrap("recheck generated command file target", target.error()));
    }
    if (*target == Target::Other)
        return discard("generated command file target changed before replacement", 0);
    if (::rename(tmp.c_str(), abs.c_str()) != 0) {
        return discard("replace generated command file atomically", errno);
    }
    // After the rename the temporary name is gone, so a failure here has nothing to discard.
    target = inspect(abs);
    if (!target || *target != Target::Regular) return failf("verify generated command file");
    return abs;
}

}  // namespace korvane::velm_ui
