/*
 * Records received correction data in a log file, with a ".tag" file beside it that says when each
 * chunk arrived. The constructor opens both files and writes the tag header; each write() appends
 * the chunk and then an 8-byte record of elapsed milliseconds and log position. A negative
 * descriptor marks a file as not in use. Failures are reported through the sink and never
 * returned: a failed log write ends both files, a failed tag write only the tag.
 */
#include "internal/stream/correction_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "internal/base/error.h"
#include "internal/base/textlog.h"

namespace korvane::stream {
namespace {

// Writes all of `data`; the errno of the failure, or 0.
int writeAll(int fd, const void* data, size_t n) {
    auto p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Without this a write that accepts nothing would repeat for ever.
        if (w == 0) return EIO;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// Lowest byte first whatever the host's order: 0x01020304 is stored as 04 03 02 01.
void putU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void putF64(uint8_t* p, double v) {
    uint64_t bits;
    // Copies the bit pattern, not the numeric value; 1.0 ends in the bytes F0 3F.
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
}

int createExclusive(const std::filesystem::path& p) {
    // O_EXCL fails with EEXIST instead of opening an existing file, so an earlier log is not
    // overwritten. Only the owner may read or write the new one.
    return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

}  // namespace

std::filesystem::path correctionLogPath(std::chrono::system_clock::time_point t,
                                        const std::filesystem::path& dir) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // The stamp is local time with two digits per field: 5 March 2024, 07:08:09 gives
    // "240305070809".
    localtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%y%m%d%H%M%S", &tm);
    return dir / fmt::format("correction_{}.log", stamp);
}

CorrectionLog::CorrectionLog(std::chrono::system_clock::time_point now, LogSink log,
                             const std::filesystem::path& dir)
    : log_(std::move(log)) {
    if (!log_) log_ = [](const std::string& line) { base::plog(line); };
    auto say = [this](const std::string& line) {
        if (log_) log_(line);
    };
    // Creates the last directory level only, so the parent must exist. An existing path is no
    // error. After a failure the object stays usable, but write() does nothing.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        say(fmt::format("NTRIP: Failed to create logs directory: {}",
                        base::sysError("mkdir " + dir.string(), errno)));
        return;
    }
    std::filesystem::path base = correctionLogPath(now, dir);
    path_ = base;
    logFd_ = createExclusive(path_);
    // The name resolves to a second, so another log started within it gets the suffix _2, then _3,
    // up to _99. Any error other than EEXIST ends the search.
    for (int i = 2; logFd_ < 0 && errno == EEXIST && i <= 99; ++i) {
        // Each try starts again from `base`, or the suffixes would pile up as "_2_3".
        path_ = base;
        path_.replace_filename(fmt::format("{}_{}.log", base.stem().string(), i));
        logFd_ = createExclusive(path_);
    }
    if (logFd_ < 0) {
        say(fmt::format("NTRIP: Failed to create log file: {}",
                        base::sysError("open " + path_.string(), errno)));
        path_.clear();
        return;
    }
    // The zero point of the ticks in the tag records.
    opened_ = std::chrono::steady_clock::now();
    say(fmt::format("NTRIP: Logging data to {}", path_.string()));

    std::filesystem::path tagPath = path_;
    // Appends to the whole name, giving "correction_….log.tag"; replace_extension() would drop
    // ".log".
    tagPath += ".tag";
    tagFd_ = createExclusive(tagPath);
    if (tagFd_ < 0) {
        say(fmt::format("NTRIP: Failed to create tag file: {}",
                        base::sysError("open " + tagPath.string(), errno)));
        // The log itself stays open, and write() goes on without records.
        return;
    }
    uint8_t header[kTimeTagHeaderSize] = {};
    std::memcpy(header, kTimeTagHeader.data(), kTimeTagHeader.size());
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
    // A clock at 12.25 s is stored as 12 in bytes 64 to 67 and 0.25 in bytes 68 to 75.
    double fraction = std::chrono::duration<double>(since - whole).count();
    putU32(header + 64, static_cast<uint32_t>(whole.count()));  // wraps in 2106
    putF64(header + 68, fraction);
    (void)writeAll(tagFd_, header, sizeof header);  // a short header still leaves usable records
}

CorrectionLog::~CorrectionLog() { close(); }

void CorrectionLog::write(std::span<const uint8_t> chunk) {
    if (logFd_ < 0) return;
    if (int err = writeAll(logFd_, chunk.data(), chunk.size()); err != 0) {
        if (log_)
            log_(fmt::format("NTRIP: Error writing to log file: {}",
                             base::sysError("write " + path_.string(), err)));
        close();
        return;
    }
    if (tagFd_ < 0) return;
    // Taken after the chunk was written, so the record holds the position of its end.
    off_t pos = ::lseek(logFd_, 0, SEEK_CUR);
    if (pos < 0) {
        if (log_)
            log_(fmt::format("NTRIP: Error reading log file position: {}", base::sysError("seek", errno)));
        return;
    }
    // Uses the steady clock, so setting the system time does not disturb the intervals.
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened_);
    uint8_t rec[4];
    // Both fields are 32 bits wide: the tick wraps after about 49.7 days and the position
    // after 4 GiB of corrections; a reader that replays longer logs must unwrap them.
    putU32(rec, static_cast<uint32_t>(ms.count()));
    if (int err = writeAll(tagFd_, rec, 4); err != 0) {
        if (log_) log_(fmt::format("NTRIP: Error writing tag tick: {}", base::sysError("write", err)));
        // Half a record would shift all later ones, so the tag ends here while the log continues.
        closeTag();
        return;
    }
    putU32(rec, static_cast<uint32_t>(static_cast<uint64_t>(pos)));
    if (int err = writeAll(tagFd_, rec, 4); err != 0) {
        if (log_) log_(fmt::format("NTRIP: Error writing tag fpos: {}", base::sysError("write", err)));
        closeTag();
    }
}

void CorrectionLog::closeTag() {
    if (tagFd_ >= 0) ::close(tagFd_);
    // Reset to -1 so that a repeated close, such as the destructor's after a failed write, does
    // nothing.
    tagFd_ = -1;
}

void CorrectionLog::closeLog() {
    if (logFd_ >= 0) ::close(logFd_);
    logFd_ = -1;
}

void CorrectionLog::close() {
    closeTag();
    closeLog();
}

}  // namespace korvane::stream
