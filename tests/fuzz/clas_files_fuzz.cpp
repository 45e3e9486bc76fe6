// The engine's text file readers on any file: the options loader, the ANTEX and NGS antenna
// readers, the station and grid BLQ readers and the ERP reader all read the same input.
// Besides crashes, the options files must settle: what saveopts writes after loading any file
// loads back to the same saved text, and every antenna type finds a record by itself.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "clas/base/engine_state.h"
#include "clas/files/options.h"
#include "clas/models/antenna_pcv.h"
#include "clas/models/earth_rotation.h"
#include "clas/models/ocean_loading.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace korvane::clas;

// One private directory per process for the input and the saved options files.
char g_dir[64];

const char* work_dir() {
    if (!g_dir[0]) {
        std::snprintf(g_dir, sizeof g_dir, "%s", "/tmp/korvane-fuzz-filesXXXXXX");
        FUZZ_CHECK(mkdtemp(g_dir) != nullptr);
        std::atexit([] {
            for (const char* f : {"/input", "/a.conf", "/b.conf", "/c.conf"}) {
                std::remove((std::string(g_dir) + f).c_str());
            }
            rmdir(g_dir);
        });
    }
    return g_dir;
}

std::string slurp(const std::string& path) {
    std::string text;
    FILE* fp = std::fopen(path.c_str(), "rb");
    FUZZ_CHECK(fp != nullptr);
    char buff[4096];
    for (size_t n; (n = std::fread(buff, 1, sizeof buff, fp)) > 0;) text.append(buff, n);
    std::fclose(fp);
    return text;
}

void check_options(const std::string& input) {
    const std::string dir = work_dir();
    const std::string a = dir + "/a.conf", b = dir + "/b.conf", c = dir + "/c.conf";
    resetsysopts();
    loadopts(input.c_str(), sysopts);
    proc_options_t p;
    getsysopts(&p, nullptr, nullptr);
    // A text cut to its field may end in a blank that the next load trims, so the saved file
    // settles after one more round: b and c must be equal.
    FUZZ_CHECK(saveopts(a.c_str(), "w", "fuzz", sysopts) == 1);
    resetsysopts();
    FUZZ_CHECK(loadopts(a.c_str(), sysopts) == 1);
    FUZZ_CHECK(saveopts(b.c_str(), "w", "fuzz", sysopts) == 1);
    resetsysopts();
    FUZZ_CHECK(loadopts(b.c_str(), sysopts) == 1);
    FUZZ_CHECK(saveopts(c.c_str(), "w", "fuzz", sysopts) == 1);
    FUZZ_CHECK(slurp(b) == slurp(c));
}

void check_antenna(const std::string& input) {
    for (int (*reader)(const char*, pcv_list_t*) : {readantex, read_ngs_pcv}) {
        pcv_list_t list{};
        FUZZ_CHECK(reader(input.c_str(), &list) == 1);
        FUZZ_CHECK(list.n >= 0 && list.n <= list.nmax);
        const double del[3] = {0.1, 0.2, 0.3}, azel[2] = {1.0, 0.3};
        double dant[3];
        for (int i = 0; i < list.n; i++) {
            antmodel(&list.pcv[i], del, azel, 1, dant);
            antmodel_s(&list.pcv[i], 0.2, dant);
            // Every type with a word in it finds a record by itself.
            const char* type = list.pcv[i].type;
            const bool has_word = type[std::strspn(type, " \t\n\v\f\r")] != '\0';
            FUZZ_CHECK(!has_word || searchpcv(0, type, gnss_time_t{}, &list) != nullptr);
            searchpcv(list.pcv[i].sat, "", gnss_time_t{1600000000, 0.0}, &list);
        }
        freepcv(&list);
    }
}

void check_tides(const std::string& input) {
    static const std::unique_ptr<nav_data_t> nav = std::make_unique<nav_data_t>();
    double odisp[BLQ_VALUES];
    read_blq_station(input.c_str(), "tsk2", odisp);
    FUZZ_CHECK(blq_grid_attach(nav.get()) == 1);
    readblqrecord(input.c_str(), nav.get());
    erp_table_t erp{};
    if (readerp(input.c_str(), &erp)) {
        double v[4];
        FUZZ_CHECK(geterp(&erp, gnss_time_t{1600000000, 0.0}, v) == (erp.n > 0 ? 1 : 0));
    }
    freeerp(&erp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input = std::string(work_dir()) + "/input";
    FILE* fp = std::fopen(input.c_str(), "wb");
    FUZZ_CHECK(fp != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, fp) == size);
    std::fclose(fp);
    check_options(input);
    check_antenna(input);
    check_tides(input);
    return 0;
}
