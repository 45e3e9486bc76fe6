#include "velm_ui/selected_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include "internal/base/strings.h"
#include "internal/fwupdate/firmware_file.h"

namespace korvane::velm_ui {

namespace fs = std::filesystem;
using base::fail;
using base::failf;
using base::Result;
using base::wrap;
using fwupdate::fileExtension;

struct FilePurpose {
    std::string_view name;  // "command" or "firmware", as the messages name it
    std::string_view title;
    std::vector<FileFilter> filters;
    std::array<std::string_view, 2> extensions;  // lower case
    std::string_view copyPrefix;
    std::string_view notRegular;
};

namespace {

// Closes a descriptor on every path out of a function.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes and reports the close's own error.
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

FileInfo infoOf(const struct stat& st) {
    return FileInfo{st.st_dev, st.st_ino, st.st_mode, st.st_size,
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool isRegular(const FileInfo& info) { return S_ISREG(info.mode); }

std::optional<FileInfo> fstatInfo(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return infoOf(st);
}

// Never follows a link at the last step, and a FIFO swapped in cannot block the open.
Result<int> openForReading(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return fail(base::sysError("open " + path, errno));
    return fd;
}

bool hasAllowedExtension(std::string_view path, const std::array<std::string_view, 2>& allowed) {
    std::string ext = base::toLowerASCII(fileExtension(path));
    return std::find(allowed.begin(), allowed.end(), ext) != allowed.end();
}

Result<std::string> absolutePath(const std::string& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) return fail(base::sysError(ec.value()));
    return abs.lexically_normal().string();
}

// Digest of the file at `path` as it stands after `auth` was picked; SelectFirmwareFile's hashing.
Result<Digest> hashSelectedFileForPurpose(const std::string& path, const FileInfo& selected,
                                          std::string_view purpose) {
    Result<int> opened = openForReading(path);
    if (!opened) return fail(wrap(fmt::format("open selected {} file", purpose), opened.error()));
    Fd fd(*opened);
    std::optional<FileInfo> before = fstatInfo(fd.get());
    if (!before || !isRegular(*before) || !sameSelectedFile(*before, selected)) {
        return failf("{} file changed while it was selected", purpose);
    }
    Result<Digest> digest = sha256File(fd.get());
    if (!digest) {
        return fail(
            wrap(fmt::format("hash selected {} file", purpose), wrap("read " + path, digest.error())));
    }
    std::optional<FileInfo> after = fstatInfo(fd.get());
    if (!after || !sameSelectedFile(*after, *before)) {
        return failf("{} file changed while it was hashed", purpose);
    }
    return *digest;
}

const FilePurpose& commandPurpose() {
    static const FilePurpose p{
        "command",
        "Select Commands File",
        {{"Command files (*.cmd, *.txt)", {"*.cmd", "*.txt"}}},
        {".cmd", ".txt"},
        "commands-",
        "selected command file must be a regular .cmd or .txt file",
    };
    return p;
}

const FilePurpose& firmwarePurpose() {
    static const FilePurpose p{
        "firmware",
        "Select Firmware File",
        {{"Firmware files (*.cyfm, *.bin)", {"*.cyfm", "*.bin"}},
         {"CYFM files (*.cyfm)", {"*.cyfm"}},
         {"BIN files (*.bin)", {"*.bin"}}},
        {".cyfm", ".bin"},
        "firmware-",
        "selected firmware file must be a regular .cyfm or .bin file",
    };
    return p;
}

}  // namespace

bool sameSelectedFile(const FileInfo& a, const FileInfo& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtimeNs == b.mtimeNs;
}

Result<Digest> sha256File(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return failf("SHA-256 is unavailable");
    }
    std::vector<unsigned char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(base::sysError(errno));
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    }
    Digest out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
    return out;
}

SelectedFiles::SelectedFiles(std::string tempRoot) : tempRoot_(std::move(tempRoot)) {}

SelectedFiles::~SelectedFiles() { cleanupTempDir(); }

Result<std::string> SelectedFiles::SelectCommandFile(const OpenFileFunc& openFile) {
    return select(commandPurpose(), openFile);
}

Result<std::string> SelectedFiles::SelectFirmwareFile(const OpenFileFunc& openFile) {
    return select(firmwarePurpose(), openFile);
}

Result<std::string> SelectedFiles::select(const FilePurpose& purpose, const OpenFileFunc& openFile) {
    Result<std::string> picked = openFile(OpenFileDialog{std::string(purpose.title), purpose.filters});
    if (!picked || picked->empty()) return picked;

    Result<std::string> path = absolutePath(*picked);
    if (!path) return fail(wrap(fmt::format("resolve {} file", purpose.name), path.error()));

    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !hasAllowedExtension(*path, purpose.extensions)) {
        return fail(base::Error(std::string(purpose.notRegular)));
    }
    FileInfo info = infoOf(st);
    Result<Digest> digest = hashSelectedFileForPurpose(*path, info, purpose.name);
    if (!digest) return fail(digest.error());

    std::lock_guard lock(fileMu_);
    auto& slot = &purpose == &commandPurpose() ? command_ : firmware_;
    slot = Authorization{*path, info, true, *digest};
    return *path;
}

std::optional<Authorization> SelectedFiles::takeCommandAuthorization() {
    std::lock_guard lock(fileMu_);
    return std::exchange(command_, std::nullopt);
}

std::optional<Authorization> SelectedFiles::commandAuthorization() {
    std::lock_guard lock(fileMu_);
    return command_;
}

std::optional<Authorization> SelectedFiles::takeFirmwareAuthorization() {
    std::lock_guard lock(fileMu_);
    return std::exchange(firmware_, std::nullopt);
}

void SelectedFiles::clearSelectedFiles() {
    std::lock_guard lock(fileMu_);
    command_.reset();
    firmware_.reset();
}

Result<std::string> SelectedFiles::copyAuthorizedCommandFile(const Authorization& auth) {
    return copyAuthorized(auth, commandPurpose());
}

Result<std::string> SelectedFiles::copyAuthorizedFirmwareFile(const Authorization& auth) {
    if (!hasAllowedExtension(auth.path, firmwarePurpose().extensions)) {
        return failf("firmware file must use .cyfm or .bin");
    }
    return copyAuthorized(auth, firmwarePurpose());
}

Result<std::string> SelectedFiles::copyAuthorized(const Authorization& auth, const FilePurpose& purpose) {
    if (!auth.digestSet) return failf("{} file content authorization is unavailable", purpose.name);
    Result<std::string> copy = copyFile(auth, purpose);
    if (!copy) return copy;
    // The digest is taken from the copy itself: that is what the core will read.
    Result<Digest> digest = [&]() -> Result<Digest> {
        Result<int> opened = openForReading(*copy);
        if (!opened) return fail(opened.error());
        Fd fd(*opened);
        return sha256File(fd.get());
    }();
    if (!digest || *digest != auth.digest) {
        ::unlink(copy->c_str());
        return failf("{} file content changed after it was selected", purpose.name);
    }
    return copy;
}

Result<std::string> SelectedFiles::copyFile(const Authorization& auth, const FilePurpose& purpose) {
    if (!auth.info) return failf("{} file authorization is unavailable", purpose.name);
    Result<int> opened = openForReading(auth.path);
    if (!opened) return fail(wrap(fmt::format("open selected {} file", purpose.name), opened.error()));
    Fd src(*opened);
    std::optional<FileInfo> before = fstatInfo(src.get());
    if (!before || !isRegular(*before) || !sameSelectedFile(*before, *auth.info)) {
        return failf("{} file changed after it was selected", purpose.name);
    }

    // Copies of two sends never interleave, and the directory is made once.
    std::lock_guard lock(tempMu_);
    Result<std::string> dir = privateDir();
    if (!dir) return dir;

    std::string name = *dir + "/" + std::string(purpose.copyPrefix) + "XXXXXX" +
                       base::toLowerASCII(fileExtension(auth.path));
    const int suffixLen = static_cast<int>(fileExtension(auth.path).size());
    Fd dst(::mkostemps(name.data(), suffixLen, O_CLOEXEC));
    if (dst.get() < 0) {
        return fail(wrap(fmt::format("create private {} copy", purpose.name), base::sysError(errno)));
    }
    auto discard = [&](base::Error err) -> Result<std::string> {
        dst.reset();
        ::unlink(name.c_str());
        return fail(std::move(err));
    };
    if (::fchmod(dst.get(), 0600) != 0) {
        return discard(wrap(fmt::format("secure private {} copy", purpose.name), base::sysError(errno)));
    }

    // At most one byte more than was picked: a file that grew is caught without copying all of it.
    const auto limit = static_cast<std::uint64_t>(auth.info->size) + 1;
    std::uint64_t copied = 0;
    bool ioError = false;
    std::vector<char> buf(1 << 20);
    while (copied < limit) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - copied));
        ssize_t n = ::read(src.get(), buf.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ioError = n < 0;
            break;
        }
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(dst.get(), buf.data() + off, static_cast<std::size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                ioError = true;
                break;
            }
            off += w;
        }
        if (ioError) break;
        copied += static_cast<std::uint64_t>(n);
    }
    if (ioError || copied != static_cast<std::uint64_t>(auth.info->size)) {
        return discard(base::Error(fmt::format("copy selected {} file safely", purpose.name)));
    }
    std::optional<FileInfo> after = fstatInfo(src.get());
    if (!after || !sameSelectedFile(*after, *before)) {
        return discard(base::Error(fmt::format("{} file changed while it was copied", purpose.name)));
    }
    if (::fsync(dst.get()) != 0) {
        return discard(wrap(fmt::format("flush private {} copy", purpose.name), base::sysError(errno)));
    }
    if (int err = dst.close(); err != 0) {
        return discard(wrap(fmt::format("close private {} copy", purpose.name), base::sysError(err)));
    }
    return name;
}

Result<std::string> SelectedFiles::privateDir() {
    if (!tempDir_.empty()) return tempDir_;
    std::string root = tempRoot_;
    if (root.empty()) {
        std::error_code ec;
        root = fs::temp_directory_path(ec).string();
        if (ec) root = "/tmp";
    }
    std::string dir = root + "/korvane-velm-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
        return fail(wrap("create private file directory", base::sysError(errno)));
    }
    if (::chmod(dir.c_str(), 0700) != 0) {
        int err = errno;
        std::error_code ec;
        fs::remove_all(dir, ec);
        return fail(wrap("secure private file directory", base::sysError(err)));
    }
    tempDir_ = dir;
    return tempDir_;
}

void SelectedFiles::cleanupTempDir() {
    std::lock_guard lock(tempMu_);
    if (tempDir_.empty()) return;
    std::error_code ec;
    fs::remove_all(tempDir_, ec);
    tempDir_.clear();
}

std::string SelectedFiles::tempDir() const {
    std::lock_guard lock(tempMu_);
    return tempDir_;
}

}  // namespace korvane::velm_ui
