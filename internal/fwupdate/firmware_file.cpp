/*
 * Turns a container file into a raw image in a temporary directory, and passes paths with other
 * extensions through untouched. MaybeConvertFirmware chooses by extension; convertCyfm2Bin then
 * reads the input into memory, checks its fixed header, inflates the gzip data, cuts the result at
 * the start tag and writes it out. The returned FirmwareFile owns the new directory, so the image
 * exists only while that object, or one it was moved into, is alive. Failures come back as results
 * whose text names the step that failed.
 */
#include "internal/fwupdate/firmware_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "internal/base/textlog.h"

namespace korvane::fwupdate {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kMagic0 = 0x0A;
constexpr std::uint8_t kMagic1 = 0x11;
constexpr std::size_t kFixedHeader = 4;  // magic and header length
constexpr std::array<std::uint8_t, 2> kGzipId = {0x1F, 0x8B};
constexpr std::array<std::uint8_t, 2> kStartTag = {0x55, 0x55};

// Folds only A to Z, so the locale plays no part. The sizes are compared first because std::equal
// is given no end for b and would run past a shorter one.
bool equalsFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

std::string baseName(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The whole of a regular file of at most kMaxFirmwareInput bytes.
base::Result<Bytes> readInput(const std::string& path) {
    // O_NONBLOCK: a FIFO or device named by mistake must not hang the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return base::fail(base::sysError("open " + path, errno));
    // Closes the descriptor on every return below, the error returns included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::fail(base::sysError("stat " + path, errno));
    // st_size gives the content length only for regular files, and the limit check and first
    // buffer size depend on it.
    if (!S_ISREG(st.st_mode)) return base::failf("{} is not a regular file", path);
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxFirmwareInput) {
        return base::failf("{} is larger than {} MiB", path, kMaxFirmwareInput >> 20);
    }
    // The buffer starts at the size fstat gave. For a 10-byte file the first read fills it, the
    // loop enlarges it to 4096, and the next read returns 0 and ends the loop. That spare room is
    // needed: a read into a full buffer would ask for 0 bytes and look like the end of the file.
    Bytes data(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    for (;;) {
        if (got == data.size()) {
            // The file may have grown since fstat; keep reading within the limit.
            if (data.size() > kMaxFirmwareInput) {
                return base::failf("{} is larger than {} MiB", path, kMaxFirmwareInput >> 20);
            }
            data.resize(std::max<std::size_t>(data.size() * 2, 4096));
        }
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(base::sysError("read " + path, errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    // Doubling can take the buffer past the limit: a file of exactly 64 MiB gets a 128 MiB buffer.
    // A file that grew to a size in between ends the loop normally and is caught here.
    if (data.size() > kMaxFirmwareInput) {
        return base::failf("{} is larger than {} MiB", path, kMaxFirmwareInput >> 20);
    }
    return data;
}

// Tells the caller which message to use. Header means that the first member's header was not
// completed; later failures, bad headers of further members included, count as Data.
enum class GzipStage { Header, Data };
struct GzipError {
    GzipStage stage;
    base::Error err;
};

// Decompresses consecutive gzip members (RFC 1952) that fill `in` exactly. Each member's CRC
// and length are checked; bytes after a member that do not form another member are an error.
std::expected<Bytes, GzipError> gunzipAll(std::span<const std::uint8_t> in) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib accept the gzip wrapper only, not zlib or raw
    // deflate data.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        return std::unexpected(GzipError{GzipStage::Header, base::Error("zlib: cannot initialise")});
    }
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};
    gz_header header{};
    // zlib sets header.done to 1 once the member's header is parsed; fail and the Z_DATA_ERROR
    // case rely on it.
    inflateGetHeader(&zs, &header);
    // The cast is there for zlib's non-const pointer type; inflate does not write to its input.
    // The size fits uInt because readInput limits it to 64 MiB.
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());

    bool firstMember = true;
    auto fail = [&](std::string msg) {
        GzipStage stage = firstMember && header.done != 1 ? GzipStage::Header : GzipStage::Data;
        return std::unexpected(GzipError{stage, base::Error(std::move(msg))});
    };
    Bytes out;
    std::array<std::uint8_t, 64 * 1024> chunk;
    for (;;) {
        zs.next_out = chunk.data();
        zs.avail_out = static_cast<uInt>(chunk.size());
        int rc = inflate(&zs, Z_NO_FLUSH);
        std::size_t produced = chunk.size() - zs.avail_out;
        // Tested before the append, so out stays within the limit however far a small input
        // expands. Exactly 64 MiB is still accepted.
        if (out.size() + produced > kMaxFirmwareImage) {
            return fail(fmt::format("decompressed data exceeds {} MiB", kMaxFirmwareImage >> 20));
        }
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(produced));
        switch (rc) {
            case Z_OK:
                continue;
            case Z_STREAM_END:
                if (zs.avail_in == 0) return out;
                // Another member follows (or trailing bytes, which then fail as a header).
                firstMember = false;
                // The reset leaves next_in and avail_in alone, so parsing goes on right after the
                // previous member. It also drops the header registration, which is why the header
                // is cleared and registered again.
                inflateReset(&zs);
                header = gz_header{};
                inflateGetHeader(&zs, &header);
                continue;
            // Output space cannot be the cause, as each call gets a whole empty chunk. With just
            // 1F 8B as input, one call consumes both bytes and the next lands here with done still
            // 0, giving a Header error.
            case Z_BUF_ERROR:  // no progress: the input ended inside a member
                return fail("unexpected EOF");
            case Z_DATA_ERROR:
                // done is 0 while the header is incomplete and -1 when it is not a gzip header.
                if (header.done != 1) return fail("gzip: invalid header");
                return fail(std::string("gzip: ") + (zs.msg != nullptr ? zs.msg : "corrupt data"));
            case Z_MEM_ERROR:
                return fail("zlib: out of memory");
            default:
                return fail(fmt::format("zlib: error {}", rc));
        }
    }
}

// A write may take fewer bytes than asked, so the loop continues from done; an interrupted call is
// repeated.
base::Status writeAll(int fd, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(base::sysError("write", errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Writes `image` as `name` into a new private directory under `root`; returns the image path and
// the directory. Nothing is left behind on failure.
base::Result<FirmwareFile> writeImage(const std::string& root, const std::string& name,
                                      std::span<const std::uint8_t> image) {
    namespace fs = std::filesystem;
    std::string dir = (fs::path(root) / "korvane-fw-XXXXXX").string();
    // Built separately because mkdtemp replaces the X's in dir. If it fails there is no real
    // directory, and the message shows this pattern instead.
    const std::string target = (fs::path(root) / "korvane-fw-XXXXXX" / name).string();
    auto bad = [](const std::string& path, base::Error cause) {
        return base::fail(base::wrap(fmt::format("write bin file '{}' failed", path), std::move(cause)));
    };
    if (::mkdtemp(dir.data()) == nullptr) return bad(target, base::sysError("mkdtemp " + dir, errno));
    // From here on an early return destroys result, which removes the directory together with a
    // partial file in it.
    FirmwareFile result((fs::path(dir) / name).string(), dir);  // removes the directory unless kept

    const std::string tmp = (fs::path(dir) / (".partial-" + name)).string();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return bad(result.path(), base::sysError("open " + tmp, errno));
    // st keeps the first failure, and later steps run only while it is good, except close, which
    // must run regardless to release the descriptor. The rename comes last, so the final name
    // appears only after the bytes are written, synced and closed. RENAME_NOREPLACE makes an
    // existing target an error instead of overwriting it.
    base::Status st = writeAll(fd, image);
    if (st && ::fsync(fd) != 0) st = base::fail(base::sysError("fsync", errno));
    if (::close(fd) != 0 && st) st = base::fail(base::sysError("close", errno));
    if (st && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, result.path().c_str(), RENAME_NOREPLACE) != 0) {
        st = base::fail(base::sysError("rename", errno));
    }
    if (!st) return bad(result.path(), st.error());
    return result;
}

// The error_code overload reports a temporary directory that is missing or not a directory without
// throwing; /tmp is used then.
std::string tempRootOf(const ConvertOptions& options) {
    if (!options.tempRoot.empty()) return options.tempRoot;
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    return ec ? std::string("/tmp") : p.string();
}

}  // namespace

FirmwareFile::FirmwareFile(std::string path, std::string tempDir)
    : path_(std::move(path)), tempDir_(std::move(tempDir)) {}

// std::exchange leaves the source's tempDir_ definitely empty, which a plain string move does not
// promise. Otherwise the source's destructor could delete the directory now owned here.
FirmwareFile::FirmwareFile(FirmwareFile&& other) noexcept
    : path_(std::move(other.path_)), tempDir_(std::exchange(other.tempDir_, {})) {}

// The directory held so far is removed before the new one is taken over. Without the self check,
// moving an object onto itself would delete its own image.
FirmwareFile& FirmwareFile::operator=(FirmwareFile&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        tempDir_ = std::exchange(other.tempDir_, {});
    }
    return *this;
}

FirmwareFile::~FirmwareFile() { release(); }

// An empty tempDir_ marks a path that is merely borrowed, and nothing is deleted then. Removal
// errors are dropped because this runs in the destructor and in noexcept assignment. Clearing the
// member makes a second call do nothing.
void FirmwareFile::release() {
    if (tempDir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(tempDir_, ec);
    tempDir_.clear();
}

// i is one past the character examined, so the unsigned counter can stop at 0 without wrapping.
// The result is a view into path and must not outlive its characters.
std::string_view fileExtension(std::string_view path) {
    for (std::size_t i = path.size(); i > 0; --i) {
        char c = path[i - 1];
        if (c == '/' || c == '\\') break;
        if (c == '.') return path.substr(i - 1);
    }
    return {};
}

base::Result<FirmwareFile> MaybeConvertFirmware(const std::string& path, const ConvertOptions& options) {
    if (equalsFold(fileExtension(path), ".cyfm")) return convertCyfm2Bin(path, options);
    return FirmwareFile(path);
}

base::Result<FirmwareFile> convertCyfm2Bin(const std::string& path, const ConvertOptions& options) {
    std::string name = baseName(path);
    // ext points into name, so it is not used once name is changed. "image.r2.cyfm" becomes
    // "image.r2.bin", and ".cyfm" becomes ".bin".
    const auto ext = fileExtension(name);
    if (!ext.empty() && name.ends_with(ext)) name.resize(name.size() - ext.size());
    name += ".bin";

    auto data = readInput(path);
    if (!data) return base::fail(base::wrap(fmt::format("read fw file '{}' failed", path), data.error()));
    const Bytes& in = *data;
    // Must come before the indexing below, which reads the first four bytes.
    if (in.size() < kFixedHeader) return base::failf("file '{}' is too small", path);
    if (in[0] != kMagic0 || in[1] != kMagic1) return base::failf("file '{}' has invalid magic", path);
    // Bytes 01 02 give 1 * 256 + 2 = 258. The largest value is 65535, so adding kFixedHeader
    // cannot overflow.
    const std::size_t headerLen = std::size_t{in[2]} << 8 | in[3];
    if (in.size() < headerLen + kFixedHeader)
        return base::failf("file '{}' header length exceeds file size", path);

    // The search starts behind the header, so a 1F 8B among the header bytes is not taken for the
    // payload. When the header ends exactly at the end of the file the span is empty and the
    // search finds nothing.
    auto dataArea = std::span(in).subspan(headerLen + kFixedHeader);
    // Only the first match is tried: if a stray 1F 8B stands before the real member, decompression
    // fails and the search does not resume.
    auto gz = std::search(dataArea.begin(), dataArea.end(), kGzipId.begin(), kGzipId.end());
    if (gz == dataArea.end()) return base::failf("file '{}' has no valid gzip payload", path);

    auto plain = gunzipAll(std::span(gz, dataArea.end()));
    if (!plain) {
        auto context = plain.error().stage == GzipStage::Header
                           ? fmt::format("decompress '{}' failed", path)
                           : fmt::format("read decompressed data from '{}' failed", path);
        return base::fail(base::wrap(context, plain.error().err));
    }
    auto tag = std::search(plain->begin(), plain->end(), kStartTag.begin(), kStartTag.end());
    if (tag == plain->end()) return base::failf("file '{}' decompressed without firmware start tag", path);
    // A view into plain, which must stay alive and unchanged until the write and the size in the
    // message below are done.
    auto image = std::span(tag, plain->end());

    auto written = writeImage(tempRootOf(options), name, image);
    if (!written) return base::fail(written.error());

    auto line = fmt::format("CYFM converted: {} -> {} ({} -> {} bytes)\n", path, written->path(), in.size(),
                            image.size());
    if (options.console) {
        options.console(line);
    } else {
        base::writeAllFd(STDOUT_FILENO, line);
    }
    // Hands ownership to the caller's result; the local object is left without a directory, so its
    // destructor deletes nothing.
    return std::move(*written);
}

}  // namespace korvane::fwupdate
