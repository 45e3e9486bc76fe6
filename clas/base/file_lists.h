// Small pieces the engine's correction-data readers share: the files a wildcard path names,
// and text lines read without the carriage return of files written on other systems.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace korvane::clas {

// The files matching path (wildcards as expath takes them), at most nmax; an empty list when
// the list cannot be had.
std::vector<std::string> expand_file_list(const char* path, int nmax);

// fgets into line (size bytes) with a "\r" before the line end (or at the end) removed; the
// "\n" stays. False at the end of the file.
bool read_text_line(FILE* fp, char* line, int size);

}  // namespace korvane::clas
