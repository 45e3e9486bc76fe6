/*
 * Turns expath's fixed-size path buffers into strings, and reads text lines whose carriage returns
 * are dropped.
 */
#include "clas/base/file_lists.h"

#include <cstring>

#include "clas/base/paths.h"

namespace korvane::clas {

std::vector<std::string> expand_file_list(const char* path, int nmax) {
    std::vector<std::string> files;
    if (nmax <= 0) return files;
    std::vector<char> storage(static_cast<size_t>(nmax) * kPathSize, '\0');
    std::vector<char*> out(static_cast<size_t>(nmax));
    // Each pointer gets its own kPathSize slice of the one block for expath to fill.
    for (int i = 0; i < nmax; i++) out[i] = storage.data() + static_cast<size_t>(i) * kPathSize;
    const int n = expath(path, out.data(), nmax);
    files.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) files.emplace_back(out[i]);
    return files;
}

bool read_text_line(FILE* fp, char* line, int size) {
    if (!std::fgets(line, size, fp)) return false;
    size_t len = std::strlen(line);
    const bool newline = len > 0 && line[len - 1] == '\n';
    if (newline) len--;
    if (len > 0 && line[len - 1] == '\r') {
        // The newline moves over the carriage return: "ab\r\n" becomes "ab\n", and a final "ab\r"
        // becomes "ab".
        line[len - 1] = newline ? '\n' : '\0';
        line[len] = '\0';
    }
    return true;
}

}  // namespace korvane::clas
