/*
 * Probes fixed relative paths by opening each in turn, and returns a name, not a descriptor.
 */
#include "clas/host/defaults_file.h"

#include <unistd.h>

#include "clas/base/setting_file.h"

namespace korvane::clas {

std::string find_prtk_defaults() {
    for (const char* path : {"prtk_defaults.conf", "data/prtk_defaults.conf", "../data/prtk_defaults.conf"}) {
        const int fd = open_setting_fd(path, kOptionsFileMax);
        // Any failed open, whatever the cause, moves on to the next path.
        if (fd < 0) continue;
        ::close(fd);
        return path;
    }
    return "";
}

}  // namespace korvane::clas
