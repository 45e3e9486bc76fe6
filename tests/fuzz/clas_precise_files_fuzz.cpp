// The engine's precise product readers on any file: SP3 orbits and clocks, satellite antenna
// files and DCB files. The input lives on a memory file system (/dev/shm when there is one).
// Besides crashes: the merged SP3 table is strictly ordered in time and holds only epochs with
// a value, the unmerged one is ordered by time then file, and the readers' results stand.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/files/precise_files.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace korvane::clas;

char g_dir[64];

const char* work_dir() {
    if (!g_dir[0]) {
        struct stat st;
        const char* base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
        std::snprintf(g_dir, sizeof g_dir, "%s/korvane-fuzz-preciseXXXXXX", base);
        FUZZ_CHECK(mkdtemp(g_dir) != nullptr);
        std::atexit([] {
            for (const char* f : {"/input.sp3", "/input.atx"}) std::remove((std::string(g_dir) + f).c_str());
            rmdir(g_dir);
        });
    }
    return g_dir;
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    FILE* fp = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(fp != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, fp) == size);
    std::fclose(fp);
}

struct NavFree {
    void operator()(nav_data_t* nav) const {
        std::free(nav->peph);
        std::free(nav);
    }
};

void check_sp3(const char* path, int opt) {
    std::unique_ptr<nav_data_t, NavFree> nav(static_cast<nav_data_t*>(std::calloc(1, sizeof(nav_data_t))));
    FUZZ_CHECK(nav != nullptr);
    readpephs(path, nav.get(), opt);
    readpephs(path, nav.get(), opt);  // a second file of the same epochs
    FUZZ_CHECK(nav->ne >= 0 && nav->ne <= nav->nemax);
    for (int i = 0; i < nav->ne; i++) {
        const peph_record_t& e = nav->peph[i];
        bool value = false;
        for (const auto& p : e.pos) value = value || p[0] != 0.0 || p[1] != 0.0 || p[2] != 0.0 || p[3] != 0.0;
        FUZZ_CHECK(value);
        if (i == 0) continue;
        const double tt = time_diff_seconds(e.time, nav->peph[i - 1].time);
        if (opt & kPephKeepDuplicates) {
            FUZZ_CHECK(tt > -1e-9);
            if (std::fabs(tt) <= 1e-9) FUZZ_CHECK(e.index >= nav->peph[i - 1].index);
        } else {
            FUZZ_CHECK(tt >= 1e-9);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string sp3 = std::string(work_dir()) + "/input.sp3";
    const std::string atx = std::string(work_dir()) + "/input.atx";
    write_file(sp3, data, size);
    write_file(atx, data, size);
    engine_state_reset();
    for (int opt : {0, 1, 2, 4}) check_sp3(sp3.c_str(), opt);

    std::unique_ptr<nav_data_t, NavFree> nav(static_cast<nav_data_t*>(std::calloc(1, sizeof(nav_data_t))));
    FUZZ_CHECK(nav != nullptr);
    FUZZ_CHECK(readdcb(sp3.c_str(), nav.get()) == 1);
    const double ep[6] = {2026, 1, 1, 0, 0, 0};
    FUZZ_CHECK(readsap(atx.c_str(), calendar_to_time(ep), nav.get()) == 1);
    for (int i = 0; i < SAT_COUNT; i++) FUZZ_CHECK(nav->pcvs[i].sat == 0 || nav->pcvs[i].sat == i + 1);
    return 0;
}
