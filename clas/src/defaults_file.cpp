/*
 * Finds the defaults file: the first of three paths relative to the working directory that is a
 * regular file and can be opened for reading.
 */
#include "clas/src/defaults_file.h"

#include <sys/stat.h>

#include <cstdio>

namespace korvane::clas {

std::string find_prtk_defaults() {
    for (const char* path : {"prtk_defaults.conf", "data/prtk_defaults.conf", "../data/prtk_defaults.conf"}) {
        struct stat st {};
        if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (FILE* fp = std::fopen(path, "r")) {
            std::fclose(fp);
            return path;
        }
    }
    return "";
}

}  // namespace korvane::clas
