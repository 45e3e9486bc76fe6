// Engine file paths: time and station keywords, time-span and wildcard file lists,
// trimming, and the directory of an output file.
#pragma once

#include <cstdio>

#include "clas/records/records.h"

namespace korvane::clas {

// Every path buffer of the engine holds this many characters (1023 and the end).
inline constexpr int kPathSize = 1024;

// Copies path into out (kPathSize characters) with its keywords replaced: "%r" rover,
// "%b" base (when given), and for a non-zero GPS time "%Y" "%y" "%m" "%d" "%h" "%M" "%S"
// (calendar), "%n" (day of year), "%W" "%D" (GPS week and day of week), "%H" (hour as
// a letter a-x), "%ha" "%hb" "%hc" (hour down to 3, 6, 12), "%t" (minute down to 15).
// Returns 1 when a keyword was replaced, 0 when none was, -1 when the time is zero and
// a time keyword is left, or when the result would not fit (out is then empty).
int reppath(const char* path, char* out, gnss_time_t time, const char* rov, const char* base);

// reppath without its trace lines, for the trace itself.
int expand_path_keywords(const char* path, char* out, gnss_time_t time, const char* rov, const char* base);

// The distinct expansions of path from ts to te in steps of the finest time keyword
// (15 min, hour or day); at most nmax into out (kPathSize each). 0 when ts or te is
// zero or ts is after te.
int reppaths(const char* path, char* out[], int nmax, gnss_time_t ts, gnss_time_t te, const char* rov,
             const char* base);

// The regular files matching the wildcard path ("*", "?", "[...]"; case-sensitive),
// byte-sorted, at most nmax into out (kPathSize each). When none matches, the list is
// path itself and the result 1.
int expath(const char* path, char* out[], int nmax);

// Removes leading and trailing blanks in place.
void trim_spaces(char* text);

// Creates the directory of a file path (the text before its last "/" or "\"). 1 created;
// 0 when the path has no directory part or the directory exists or cannot be made.
int createdir(const char* path);

// Opens a file that the engine writes for the user (trace, solutions, dumps) for writing, owner-only:
// created with permissions 0600 and truncated (or appended to, for an fopen `mode` starting with
// "a"); an existing regular file that others may read loses their permissions. `extra_flags` are
// further open(2) flags (O_NOFOLLOW). nullptr with errno set on failure.
FILE* create_private_file(const char* path, const char* mode, int extra_flags = 0);

}  // namespace korvane::clas
