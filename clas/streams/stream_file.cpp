/*
 * Reads and writes stream data in files, with an optional tag file beside the data that notes the
 * elapsed milliseconds and the size reached after each write. On playback readfile uses these
 * records to release the data at its recorded pace, or one record per call; without tags it reads
 * what is there. A tick in the engine state lets one playback follow another. A writer with a swap
 * interval moves to a new file name near each boundary and fills both files for a while. openfile_
 * serves the first open and each swap, so it must leave the handles set aside by swapfile alone.
 */
#include "clas/streams/stream_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/paths.h"
#include "clas/base/setting_file.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"

namespace korvane::clas {

namespace {

constexpr const char* kTagVersion = "1.0.0";
// A sample is enough to tell the widths apart, so a long tag file is not read whole.
constexpr int kDetectRecords = 128;

gnss_time_t gps_now() { return utc_to_gpst(time_now()); }

int fd_of(FILE* fp) { return fp ? fileno(fp) : -1; }

bool is_std(FILE* fp) { return fp == stdin || fp == stdout; }

// Least significant byte first, whatever the host's order: 0x01020304 is stored as 04 03 02 01.
void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// n is at most 8. Bytes are taken from the last to the first, and a 4-byte value leaves the upper
// half 0.
uint64_t get_le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// Malformed values keep the default.
bool parse_double(std::string_view text, double* value) {
    // from_chars stops at the first character that does not fit, so "10abc" gives 10, and it
    // ignores the locale. Infinity and NaN are refused, as no time or speed could be computed from
    // them.
    double v = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end == text.data() || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

// Splits at each "::", so "a.dat::T::x2::+60" gives the path a.dat, tags on, speed 2 and a start
// offset of 60 s. The order is free, a later option overrides an earlier one of its kind, and
// unknown ones are skipped.
void parse_options(file_stream_t* file, const char* path) {
    std::string_view all(path);
    size_t cut = all.find("::");
    // Without options cut is npos, and the min then takes the whole text as the path.
    std::snprintf(file->path, sizeof file->path, "%.*s", static_cast<int>(std::min(cut, all.size())), path);
    while (cut != std::string_view::npos) {
        size_t start = cut + 2;
        cut = all.find("::", start);
        std::string_view opt = all.substr(start, cut == std::string_view::npos ? cut : cut - start);
        if (opt == "T") {
            file->use_tags = 1;
        } else if (opt.starts_with("+")) {
            parse_double(opt.substr(1), &file->start_offset);
        } else if (opt.starts_with("x")) {
            parse_double(opt.substr(1), &file->speed);
        } else if (opt.starts_with("S=")) {
            parse_double(opt.substr(2), &file->swap_interval);
        }
    }
    // A swap interval of 0 means no swapping. The speed is not clamped: at 0 or below, readfile
    // plays untimed.
    if (file->start_offset < 0.0) file->start_offset = 0.0;
    if (file->swap_interval < 0.0) file->swap_interval = 0.0;
}

// Bytes 0 to 59 hold text, 60 the tick at opening, 64 the low half of the start second and 68 its
// fraction as the raw bytes of a double. read_tag_header relies on the same offsets.
void write_tag_header(file_stream_t* file) {
    uint8_t h[kTagHeaderSize] = {};
    text_print(reinterpret_cast<char*>(h), 60, "TIMETAG PRTK %s", kTagVersion);
    put_u32(h + 60, file->tick_open);
    put_u32(h + 64, static_cast<uint32_t>(file->start_time.time));
    std::memcpy(h + 68, &file->start_time.sec, 8);
    std::fwrite(h, 1, sizeof h, file->fp_tag);
    std::fflush(file->fp_tag);
}

// The header keeps only the low 32 bits of the start second: take the time with those bits
// nearest the clock, so that recordings made after 2106 (or 2038) read right.
int64_t extend_seconds(uint32_t low) {
    int64_t now = utc_to_gpst(time_now()).time;
    // Example: with now = 2^32 + 100 and low = 2^32 - 16, the first guess lies almost 2^32 s
    // ahead, so 2^32 is taken off and the result is 116 s before now.
    int64_t t = (now & ~int64_t{0xFFFFFFFF}) | low;
    if (t - now > (int64_t{1} << 31)) t -= int64_t{1} << 32;
    if (now - t > (int64_t{1} << 31)) t += int64_t{1} << 32;
    return t;
}

// Rates how well the records fit positions of w bytes; the best score is 110. S is the data file's
// size, or -1 when unknown, which skips the size test. A tag too short for one record gives
// INT32_MIN, which cannot beat the starting value in detect_tag_format.
int score_width(FILE* tag, long records_at, long R, int64_t S, int w) {
    int rs = w + 4;
    long N = R / rs;
    if (N == 0) return INT32_MIN;
    // A length that divides evenly is a hint, not proof: 120 bytes make ten records of 12 or
    // fifteen of 8, and then the tests below decide.
    int score = R % rs == 0 ? 30 : -30;
    std::fseek(tag, records_at, SEEK_SET);
    int k = 0, ticks_ok = 0, pos_ok = 0;
    uint64_t prev_tick = 0, prev_pos = 0, max_pos = 0;
    uint8_t r[12];
    for (; k < std::min<long>(N, kDetectRecords); k++) {
        if (std::fread(r, 1, rs, tag) != static_cast<size_t>(rs)) break;
        uint64_t tick = get_le(r, 4), pos = get_le(r + 4, w);
        if (k > 0) {
            ticks_ok += tick >= prev_tick;
            pos_ok += pos >= prev_pos;
        }
        prev_tick = tick;
        prev_pos = pos;
        max_pos = std::max(max_pos, pos);
    }
    if (k == 0) return score - 200;
    // k records give k - 1 comparisons; the max keeps the divisor at 1 for a single record.
    int divisor = std::max(k, 2) - 1;
    score += 20 * ticks_ok / divisor + 20 * pos_ok / divisor;
    // The largest position should match the data size. For a size of 1000, exactly 1000 adds 40,
    // other values up to 9192 add 20, and values above 10192 cost 120, as they suggest that ticks
    // were read as positions.
    if (S >= 0) {
        uint64_t size = static_cast<uint64_t>(S);
        if (max_pos == size) {
            score += 40;
        } else if (max_pos <= size + 8192) {
            score += 20;
        } else if (max_pos > 2 * size + 8192) {
            score -= 120;
        }
    }
    return score;
}

// Recordings exist with 8-byte positions (ours) and 4-byte ones (the core's correction log);
// the header does not say which, so the records are scored for plausibility under each.
void detect_tag_format(file_stream_t* file) {
    // 8 stands when a file position cannot be read, when there is no whole record, or on a tie,
    // since 8 is tried first and 4 has to beat it.
    int width = 8;
    long tag_at = std::ftell(file->fp_tag), data_at = std::ftell(file->fp);
    if (tag_at >= 0 && data_at >= 0) {
        int64_t S = -1;
        if (std::fseek(file->fp, 0, SEEK_END) == 0) S = std::ftell(file->fp);
        long R = -1;
        if (std::fseek(file->fp_tag, 0, SEEK_END) == 0) R = std::ftell(file->fp_tag) - tag_at;
        if (R > 0) {
            int best = INT32_MIN;
            for (int w : {8, 4}) {
                int score = score_width(file->fp_tag, tag_at, R, S, w);
                if (score > best) {
                    best = score;
                    width = w;
                }
            }
        }
        // Scoring moved both files; playback has to start at the first record and where the data
        // stood.
        std::fseek(file->fp_tag, tag_at, SEEK_SET);
        std::fseek(file->fp, data_at, SEEK_SET);
    }
    file->fpos_size = width;
    file->rec = width + 4;
    trace_log(3, "openfile_: tag format detected: fpos=%d rec=%d\n", file->fpos_size, file->rec);
}

void read_tag_header(file_stream_t* file) {
    uint8_t h[kTagHeaderSize];
    // A header cut short leaves start_time at the opening time that openfile_ set.
    if (std::fread(h, 1, sizeof h, file->fp_tag) == sizeof h) {
        file->tick_file = static_cast<uint32_t>(get_le(h + 60, 4));
        file->start_time.time = extend_seconds(static_cast<uint32_t>(get_le(h + 64, 4)));
        std::memcpy(&file->start_time.sec, h + 68, 8);
        // A fraction outside [0, 1) is a damaged header, not a time to trust.
        if (!(file->start_time.sec >= 0.0 && file->start_time.sec < 1.0)) file->start_time.sec = 0.0;
    } else {
        file->tick_file = 0;
    }
    // The engine's clock reads as the recording's start from now on.
    time_now_set(gpst_to_utc(file->start_time));
    detect_tag_format(file);
}

// A named pipe is read without blocking: a writer that holds it open and sends nothing would
// otherwise hold the reader, and the run's limit and stop behind it, until the writer closes.
int read_pipe(file_stream_t* file, uint8_t* buff, int n, char* msg) {
    if (n <= 0) return 0;
    ssize_t nr;
    do {
        // This goes around the FILE's buffer, so a pipe must not be read with fread as well, which
        // would leave bytes behind in that buffer.
        nr = ::read(fd_of(file->fp), buff, static_cast<size_t>(n));
    } while (nr < 0 && errno == EINTR);
    if (nr > 0) {
        file->fpos += nr;
        return static_cast<int>(nr);
    }
    // Nothing now from a writer that holds the pipe; closed by its writer (or unreadable) it ends.
    if (nr < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    text_print(msg, 1024, "end");
    return 0;
}

int read_plain(file_stream_t* file, uint8_t* buff, int n, char* msg) {
    if (file->pipe) return read_pipe(file, buff, n, msg);
    int nr = static_cast<int>(std::fread(buff, 1, static_cast<size_t>(std::max(n, 0)), file->fp));
    file->fpos += nr;
    if (nr <= 0) text_print(msg, 1024, "end");
    trace_log(5, "readfile: fp=%d nr=%d fpos=%lld\n", fd_of(file->fp), nr,
              static_cast<long long>(file->fpos));
    return nr;
}

// A 4-byte tick and an 8-byte size, 12 bytes in all, matching the rec that openfile_ sets for
// writing. The flush keeps the tag file level with the data.
void write_record(FILE* tag, uint32_t tick, uint64_t size) {
    uint8_t r[12];
    put_u32(r, tick);
    put_u64(r + 4, size);
    std::fwrite(r, 1, sizeof r, tag);
    std::fflush(tag);
}

// A recording read as a stream, opened without blocking on it: a regular file, read as far as it
// goes (it may still be growing: no size bound), or a named pipe (or /dev/stdin fed by one), read
// until its writer closes it.
FILE* open_stream_file(const char* path) {
    const int fd = open_stream_input_fd(path);
    if (fd < 0) return nullptr;
    FILE* fp = ::fdopen(fd, "rb");
    // Until fdopen succeeds no FILE owns the descriptor, so it has to be closed here.
    if (fp == nullptr) ::close(fd);
    return fp;
}

}  // namespace

// Returns null for a mode with neither bit, leaving msg alone, or when opening fails, with the
// reason in msg. The caller releases the result with closefile.
file_stream_t* openfile(const char* path, int mode, char* msg) {
    trace_log(3, "openfile: path=%s mode=%d\n", path, mode);
    if (!(mode & 3)) return nullptr;
    auto* file = new file_stream_t;
    file->mode = mode;
    parse_options(file, path);
    if (!openfile_(file, gps_now(), msg)) {
        delete file;
        return nullptr;
    }
    return file;
}

// t serves just to fill in the path's time keywords; the start time and ticks come from the
// clocks. That lets swapfile pass a time ahead of now and get the next period's name.
int openfile_(file_stream_t* file, gnss_time_t t, char* msg) {
    trace_log(3, "openfile_: path=%s time=%s\n", file->path, time_text(t, 0));
    file->start_time = gps_now();
    file->tick_open = file->tick_file = tick_ms();
    file->fpos = 0;
    file->size = 0;
    // The read bit decides: a stream opened for both directions opens its file for reading.
    bool reading = file->mode & 1;
    if (!file->path[0]) {
        file->fp = reading ? stdin : stdout;
        return 1;
    }
    if (reppath(file->path, file->open_path, t, "", "") < 0) {
        text_print(msg, 1024, "file path error: %s", file->path);
        trace_log(1, "openfile: %s\n", msg);
        return 0;
    }
    if ((file->mode & 3) == 2) createdir(file->open_path);
    const char* fmode = reading ? "rb" : "wb";
    // What the engine writes (solutions, logged streams) is the user's own: owner-only.
    auto open = [&](const char* path) {
        return reading ? open_stream_file(path) : create_private_file(path, fmode);
    };
    if (!(file->fp = open(file->open_path))) {
        text_print(msg, 1024, "file open error: %s", file->open_path);
        trace_log(1, "openfile: %s\n", msg);
        return 0;
    }
    struct stat st {};
    file->pipe = reading && !is_std(file->fp) && ::fstat(fd_of(file->fp), &st) == 0 && S_ISFIFO(st.st_mode);
    trace_log(4, "openfile_: open file %s (%s)\n", file->open_path, fmode);
    char tag_path[1100];
    std::snprintf(tag_path, sizeof tag_path, "%s.tag", file->open_path);
    if (!file->use_tags) {
        // A tag file left by an earlier recording would not match the data written now.
        if (file->mode & 2) std::remove(tag_path);
        return 1;
    }
    if (!(file->fp_tag = open(tag_path))) {
        text_print(msg, 1024, "tag open error: %s", tag_path);
        trace_log(1, "openfile: %s\n", msg);
        // Closed and cleared here, because openfile deletes the record after a failure without
        // calling closefile.
        std::fclose(file->fp);
        file->fp = nullptr;
        return 0;
    }
    trace_log(4, "openfile_: open tag file %s (%s)\n", tag_path, fmode);
    if (reading) {
        read_tag_header(file);
    } else {
        write_tag_header(file);
        file->fpos_size = 8;
        file->rec = 12;
    }
    return 1;
}

void closefile(file_stream_t* file) {
    if (!file) return;
    trace_log(3, "closefile: fp=%d\n", fd_of(file->fp));
    trace_log(3, "closefile_: path=%s\n", file->path);
    for (FILE* fp : {file->fp, file->fp_tag, file->fp_tmp, file->fp_tag_tmp}) {
        if (!fp) continue;
        // Standard input and output belong to the process, so they are left open.
        if (is_std(fp)) {
            std::fflush(fp);
        } else {
            std::fclose(fp);
        }
    }
    delete file;
}

void swapfile(file_stream_t* file, gnss_time_t t, char* msg) {
    trace_log(3, "swapfile: fp=%d time=%s\n", fd_of(file->fp), time_text(t, 0));
    // A swap is still under way; another would overwrite the old handles and leave them open for
    // good.
    if (file->fp_tmp || file->fp_tag_tmp) return;
    char next[kPathSize];
    reppath(file->path, next, t, "", "");
    // A path without time keywords gives the same name each time and so stays in one file.
    if (!std::strcmp(next, file->open_path)) {
        trace_log(2, "swapfile: no need to swap %s\n", next);
        return;
    }
    file->fp_tmp = file->fp;
    file->fp_tag_tmp = file->fp_tag;
    file->size_tmp = file->size;
    file->fp = file->fp_tag = nullptr;
    openfile_(file, t, msg);
}

int writefile(file_stream_t* file, const uint8_t* buff, int n, char* msg) {
    trace_log(3, "writefile: fp=%d n=%d\n", fd_of(file->fp), n);
    uint32_t tick = tick_ms();
    // The write time serves only the swap; without one the clock is not read.
    bool swapping = file->swap_interval > 0.0;
    gnss_time_t now = swapping ? gps_now() : gnss_time_t{};
    if (swapping && file->write_time.time != 0) {
        // With an interval of 3600 s and a margin of 30 s, writes at 3565 and 3575 s straddle
        // 3570, so the new file opens, named for 3605 s and thus for the next hour. Writes at 3625
        // and 3635 s straddle 3630, and the old file closes. In between, both files take the data.
        double interval = file->swap_interval * 3600.0;
        double margin = engine_state().stream.options.swap_margin;
        int week_last = 0, week_now = 0;
        double a = time_to_gps_week(file->write_time, &week_last);
        // Counting the new time from the old one's week keeps it growing across the week's end,
        // where the time of week drops to 0.
        double b = time_to_gps_week(now, &week_now) + 604800.0 * (week_now - week_last);
        if (std::floor((a + margin) / interval) < std::floor((b + margin) / interval)) {
            swapfile(file, time_add_seconds(now, margin), msg);
        }
        if (std::floor((a - margin) / interval) < std::floor((b - margin) / interval)) {
            trace_log(3, "swapclose: fp_tmp=%d\n", fd_of(file->fp_tmp));
            if (file->fp_tmp) std::fclose(file->fp_tmp);
            if (file->fp_tag_tmp) std::fclose(file->fp_tag_tmp);
            file->fp_tmp = file->fp_tag_tmp = nullptr;
        }
    }
    // Null after a swap that could not open its new file; the call then reports 0 bytes.
    if (!file->fp) return 0;
    int ns = static_cast<int>(std::fwrite(buff, 1, static_cast<size_t>(std::max(n, 0)), file->fp));
    std::fflush(file->fp);
    // Updated before the tag record is written, since the record holds the size after this write.
    file->size += static_cast<uint64_t>(ns);
    if (swapping) file->write_time = now;
    if (file->fp_tmp) {
        file->size_tmp += std::fwrite(buff, 1, static_cast<size_t>(std::max(n, 0)), file->fp_tmp);
        std::fflush(file->fp_tmp);
    }
    uint32_t elapsed = tick - file->tick_open;
    if (file->fp_tag) write_record(file->fp_tag, elapsed, file->size);
    if (file->fp_tag_tmp) write_record(file->fp_tag_tmp, elapsed, file->size_tmp);
    trace_log(5, "writefile: fp=%d ns=%d tick=%5d fpos=%lu\n", fd_of(file->fp), ns, static_cast<int>(elapsed),
              static_cast<unsigned long>(file->size));
    return ns;
}

// Timed playback works out a due tick, passes the records up to it, and lets the data be read as
// far as the position in the first later record. Untimed playback takes the next record on each
// call. Bytes come back only when the distance to that position is above 0 and below n.
int readfile(file_stream_t* file, uint8_t* buff, int n, char* msg) {
    trace_log(4, "readfile: fp=%d nmax=%d\n", fd_of(file->fp), n);
    if (!file->fp_tag) return read_plain(file, buff, n, msg);
    uint32_t& lead = engine_state().stream.lead_tick;
    bool timed = file->follower || file->speed > 0.0;
    int64_t due = 0;
    if (file->follower) {
        due = static_cast<int64_t>(std::atomic_ref<uint32_t>(lead).load(std::memory_order_relaxed)) +
              file->tick_offset;
    } else {
        // In recorded milliseconds: 2000 ms after opening, speed 10 and an offset of 60 s give
        // 20000 + 60000 = 80000. The unsigned difference stays right when the tick counter wraps.
        due = static_cast<int64_t>(static_cast<uint32_t>(tick_ms() - file->tick_open) * file->speed +
                                   1000.0 * file->start_offset);
    }
    uint8_t r[12];
    for (;;) {
        if (std::fread(r, 1, static_cast<size_t>(file->rec), file->fp_tag) !=
            static_cast<size_t>(file->rec)) {
            // The records have run out, so the data file goes to its end and the read below
            // normally finds nothing more.
            std::fseek(file->fp, 0, SEEK_END);
            text_print(msg, 1024, "end");
            return read_plain(file, buff, n, msg);
        }
        uint32_t tick = static_cast<uint32_t>(get_le(r, 4));
        // Positions past 2^63 come only from damaged tags; kept non-negative, so that the
        // distance below cannot overflow.
        int64_t pos = static_cast<int64_t>(std::min<uint64_t>(get_le(r + 4, file->fpos_size), INT64_MAX));
        if (timed) {
            if (static_cast<int64_t>(tick) <= due) continue;
            // A follower reads this tick but does not write it; otherwise it would steer its own
            // leader.
            if (!file->follower) std::atomic_ref<uint32_t>(lead).store(tick, std::memory_order_relaxed);
        } else {
            std::atomic_ref<uint32_t>(lead).store(tick, std::memory_order_relaxed);
        }
        int32_t signed_tick = static_cast<int32_t>(tick);
        // A tick of 12500 gives "T+12.5s"; one with the top bit set is shown as 0.
        text_print(msg, 1024, "T%+.1fs", signed_tick < 0 ? 0.0 : signed_tick / 1000.0);
        int64_t d = pos - file->fpos;
        if (d < n) {
            // Puts the record back: until its tick falls due, later calls must meet it again and
            // find no distance left to read.
            if (timed) std::fseek(file->fp_tag, -static_cast<long>(file->rec), SEEK_CUR);
            // Nothing due yet is not the end of the recording: keep the time message.
            if (d <= 0) return 0;
            return read_plain(file, buff, static_cast<int>(d), msg);
        }
        // A distance of n or more is not delivered: the data position moves straight to pos, and
        // reading goes on from there with a later call.
        std::fseek(file->fp, static_cast<long>(pos), SEEK_SET);
        file->fpos = pos;
        return 0;
    }
}

// Both files need tags, otherwise nothing changes. The offset turns the leader's ticks into the
// follower's: if recordings 1 and 2 were opened at ticks 5000 and 7000 it is -2000, so a lead of
// 3000 makes 1000 due in the follower, and both mean tick 8000.
void syncfile(file_stream_t* file1, file_stream_t* file2) {
    if (!file1->fp_tag || !file2->fp_tag) return;
    file2->follower = 1;
    file2->tick_offset = static_cast<int>(file1->tick_file - file2->tick_file);
}

}  // namespace korvane::clas
