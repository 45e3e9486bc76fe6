/*
 * Turns path patterns into file names and prepares the files behind them. A time span is cut into
 * steps, and each step goes through the same expansion as a single path: station names first, then
 * time keywords. The text is built in a string and copied to the caller's buffer once its length
 * is known to fit. Wildcards are resolved against the file system instead, and output files get
 * their directory and their owner-only permissions from the last functions.
 */
#include "clas/base/paths.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "clas/base/gnss_time.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"

namespace korvane::clas {

namespace {

// Used to notice leftover keywords when there is no time. It must list what replace_time_keywords
// handles, or a new keyword would stay in the name without the -1.
constexpr const char* kTimeKeywords[] = {"%ha", "%hb", "%hc", "%Y", "%y", "%m", "%d", "%h",
                                         "%M",  "%S",  "%n",  "%W", "%D", "%H", "%t"};

bool replace_all(std::string& text, std::string_view keyword, std::string_view value) {
    bool replaced = false;
    // The search goes on behind the inserted value, so a value that contains the keyword is not
    // expanded again and the loop ends. The keyword must not be empty.
    for (size_t pos = text.find(keyword); pos != std::string::npos;
         pos = text.find(keyword, pos + value.size())) {
        text.replace(pos, keyword.size(), value);
        replaced = true;
    }
    return replaced;
}

std::string format(const char* layout, double value) {
    char buffer[32];
    text_print(buffer, sizeof buffer, layout, value);
    return buffer;
}

std::string format(const char* layout, int value) {
    char buffer[32];
    text_print(buffer, sizeof buffer, layout, value);
    return buffer;
}

bool holds_time_keyword(const std::string& text) {
    for (const char* keyword : kTimeKeywords) {
        if (text.find(keyword) != std::string::npos) return true;
    }
    return false;
}

bool replace_time_keywords(std::string& text, gnss_time_t time) {
    double ep[6];
    time_to_calendar(time, ep);
    int week = 0;
    double tow = time_to_gps_week(time, &week);
    int dow = static_cast<int>(std::floor(tow / 86400.0));
    int doy = static_cast<int>(time_day_of_year(time));
    int hour = static_cast<int>(ep[3]);
    int minute = static_cast<int>(ep[4]);
    // Hour 0 gives "a" and hour 23 gives "x".
    char letter[2] = {static_cast<char>('a' + hour), '\0'};
    // The three-letter keywords go before "%h", which would otherwise eat their start.
    const std::pair<const char*, std::string> replacements[] = {
        {"%ha", format("%02d", hour / 3 * 3)},
        {"%hb", format("%02d", hour / 6 * 6)},
        {"%hc", format("%02d", hour / 12 * 12)},
        {"%Y", format("%04.0f", ep[0])},
        {"%y", format("%02.0f", std::fmod(ep[0], 100.0))},
        {"%m", format("%02.0f", ep[1])},
        {"%d", format("%02.0f", ep[2])},
        {"%h", format("%02.0f", ep[3])},
        {"%M", format("%02.0f", ep[4])},
        {"%S", format("%02.0f", std::floor(ep[5]))},
        {"%n", format("%03d", doy)},
        {"%W", format("%04d", week)},
        {"%D", format("%d", dow)},
        {"%H", letter},
        {"%t", format("%02d", minute / 15 * 15)},
    };
    bool replaced = false;
    // Uses |= and not ||, which would skip the remaining keywords after the first hit. Rounding
    // down is integer division: hour 17 gives 15, 12 and 12 for "%ha", "%hb" and "%hc", and minute
    // 44 gives 30 for "%t".
    for (const auto& [keyword, value] : replacements) replaced |= replace_all(text, keyword, value);
    return replaced;
}

// Copies the end character too; callers must have checked that text is shorter than kPathSize.
void copy_path(const std::string& text, char* out) { std::memcpy(out, text.c_str(), text.size() + 1); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

int expand_path_keywords(const char* path, char* out, gnss_time_t time, const char* rov, const char* base) {
    std::string text = path;
    int stat = 0;
    if (text.find('%') != std::string::npos) {
        // Stations go before the times, so a time keyword inside a station name is expanded as
        // well.
        if (rov[0] && replace_all(text, "%r", rov)) stat = 1;
        if (base[0] && replace_all(text, "%b", base)) stat = 1;
        if (time.time != 0) {
            if (replace_time_keywords(text, time)) stat = 1;
        } else if (holds_time_keyword(text)) {
            // Overrides a 1 from the stations; out still receives the text with the time keyword
            // left in it.
            stat = -1;
        }
    }
    // A cut path would name some other file; an empty one makes every caller fail to open.
    if (text.size() >= static_cast<size_t>(kPathSize)) {
        out[0] = '\0';
        return -1;
    }
    copy_path(text, out);
    return stat;
}

int reppath(const char* path, char* out, gnss_time_t time, const char* rov, const char* base) {
    char when[kTimeTextSize];
    trace_time_text(3, time, when, 0);
    trace_log(3, "reppath : path =%s time=%s rov=%s base=%s\n", path, when, rov, base);
    int stat = expand_path_keywords(path, out, time, rov, base);
    trace_log(3, "reppath : rpath=%s\n", out);
    return stat;
}

int reppaths(const char* path, char* out[], int nmax, gnss_time_t ts, gnss_time_t te, const char* rov,
             const char* base) {
    trace_log(3, "reppaths: path =%s nmax=%d rov=%s base=%s\n", path, nmax, rov, base);
    if (ts.time == 0 || te.time == 0 || time_diff_seconds(ts, te) > 0.0) return 0;
    double step = 86400.0;
    if (std::strstr(path, "%S") || std::strstr(path, "%M") || std::strstr(path, "%t")) {
        // Seconds and minutes also advance by 15 minutes, so names for the minutes between are not
        // produced.
        step = 900.0;
    } else if (std::strstr(path, "%h") || std::strstr(path, "%H")) {
        step = 3600.0;
    }
    int week = 0;
    double tow = time_to_gps_week(ts, &week);
    // Starts at the step that contains ts, so the file already running at ts is listed: with
    // hourly steps, second 37000 of the week goes back to 36000.
    gnss_time_t t = gps_week_to_time(week, std::floor(tow / step) * step);
    int n = 0;
    char expanded[kPathSize];
    for (; time_diff_seconds(t, te) <= 0.0 && n < nmax; t = time_add_seconds(t, step)) {
        if (reppath(path, expanded, t, rov, base) < 0) continue;
        // "%ha" is stepped hourly and gives one name for hours 0, 1 and 2; comparing with the last
        // name kept drops such a run.
        if (n > 0 && std::strcmp(expanded, out[n - 1]) == 0) continue;
        std::strcpy(out[n++], expanded);
        trace_log(3, "reppaths: rpath=%s\n", expanded);
    }
    return n;
}

int expath(const char* path, char* out[], int nmax) {
    trace_log(3, "expath  : path=%s nmax=%d\n", path, nmax);
    // The fallback below writes out[0] even when nothing matches, so there must be room for one
    // entry.
    if (nmax <= 0) return 0;
    std::vector<std::string> files;
    glob_t matches{};
    // No escape character: "\" separates directories as "/" does.
    if (glob(path, GLOB_NOSORT | GLOB_NOESCAPE, nullptr, &matches) == 0) {
        for (size_t i = 0; i < matches.gl_pathc; i++) {
            struct stat st {};
            const char* name = matches.gl_pathv[i];
            // stat follows links, so a link to a regular file counts. Names too long for a buffer
            // are left out, not cut.
            if (std::strlen(name) < static_cast<size_t>(kPathSize) && stat(name, &st) == 0 &&
                S_ISREG(st.st_mode)) {
                files.emplace_back(name);
            }
        }
    }
    globfree(&matches);
    if (files.empty()) {
        text_print(out[0], kPathSize, "%s", path);
        return 1;
    }
    // Sorting comes before the cut to nmax, so the entries kept are the first in byte order, not
    // whichever glob found first.
    std::sort(files.begin(), files.end());  // byte order, whatever the locale
    int n = std::min(static_cast<int>(files.size()), nmax);
    for (int i = 0; i < n; i++) {
        copy_path(files[i], out[i]);
        trace_log(3, "expath  : file=%s\n", out[i]);
    }
    return n;
}

void trim_spaces(char* text) {
    char* start = text;
    while (*start == ' ') start++;
    size_t len = std::strlen(start);
    while (len > 0 && start[len - 1] == ' ') len--;
    // Source and target overlap, which rules out memcpy. A text of blanks alone arrives with len 0
    // and becomes empty.
    std::memmove(text, start, len);
    text[len] = '\0';
}

int createdir(const char* path) {
    trace_log_tick(3, "createdir: path=%s\n", path);
    const char* cut = nullptr;
    for (const char* p = path; *p; p++) {
        if (is_separator(*p)) cut = p;
    }
    if (!cut) return 0;
    // Leaves out the separator: "a/b/c.txt" gives "a/b". Only that last level is made, so "a" must
    // exist.
    std::string dir(path, cut);
    return mkdir(dir.c_str(), 0777) == 0 ? 1 : 0;
}

// No trace line here: the trace file itself is opened through this.
FILE* create_private_file(const char* path, const char* mode, int extra_flags) {
    const int how = mode[0] == 'a' ? O_APPEND : O_TRUNC;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | how | extra_flags, 0600);
    if (fd < 0) return nullptr;
    // The mode of open(2) applies only to a new file. A device or a pipe named as the output is
    // not ours to change.
    struct stat st;
    // Keeps the owner's bits and drops those of group and others: 0644 becomes 0600.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
        (void)::fchmod(fd, st.st_mode & 07700);
    }
    // On success the stream owns the descriptor, and fclose closes both.
    FILE* fp = ::fdopen(fd, mode);
    if (fp == nullptr) {
        // close may overwrite errno, and the caller needs the reason fdopen failed.
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return fp;
}

}  // namespace korvane::clas
