// The engine's CLAS grid definition reader on any file, then the grid choice around a few
// rovers on what it read. Besides crashes: every network keeps at most 128 points, the points
// past a network's count stay unset, and a choice names 0, 1, 3 or 4 points of one network
// that exist in the table.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "clas/base/engine_state.h"
#include "clas/cssr/cssr_grid.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace korvane::clas;

char g_dir[64];

std::string input_path() {
    if (!g_dir[0]) {
        std::snprintf(g_dir, sizeof g_dir, "%s", "/tmp/korvane-fuzz-gridXXXXXX");
        FUZZ_CHECK(mkdtemp(g_dir) != nullptr);
        std::atexit([] {
            std::remove((std::string(g_dir) + "/grid.def").c_str());
            rmdir(g_dir);
        });
    }
    return std::string(g_dir) + "/grid.def";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    engine_state_reset();
    const std::string path = input_path();
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(fp != nullptr);
    if (size > 0) FUZZ_CHECK(std::fwrite(data, 1, size, fp) == size);
    std::fclose(fp);

    const int result = read_grid_def(path.c_str());
    FUZZ_CHECK(result == 0 || result == -1);
    CssrGrid& g = cssr_grid();
    for (int net = 0; net < GRID_NETWORKS; ++net) {
        FUZZ_CHECK(g.def.count[net] >= 0 && g.def.count[net] <= GRID_POINTS);
        for (int i = g.def.count[net]; i < GRID_POINTS; ++i) {
            for (double v : g.def.pos[net][i]) FUZZ_CHECK(v == GRID_UNSET);
        }
        for (int i = 0; i < g.def.count[net]; ++i) set_grid_usable(0, net, i, 1);
    }

    auto nav = std::make_unique<nav_data_t>();
    nav->corr_mode = CORR_MODE_CSSR;
    proc_options_t opt{};
    for (int net = 1; net < GRID_NETWORKS; ++net) {
        if (g.def.count[net] == 0) continue;
        const double* p = g.def.pos[net][0];
        if (!std::isfinite(p[0]) || !std::isfinite(p[1])) continue;
        const double d2r = M_PI / 180.0;
        grid_select_t sel{};
        const int count = get_grid(nav.get(), (p[0] + 0.01) * d2r, (p[1] + 0.01) * d2r, &sel, &opt);
        FUZZ_CHECK(count == 0 || count == 1 || count == 3 || count == 4);
        FUZZ_CHECK(count == sel.count);
        if (count == 0) continue;
        FUZZ_CHECK(sel.network >= 1 && sel.network < GRID_NETWORKS);
        for (int k = 0; k < count; ++k)
            FUZZ_CHECK(sel.index[k] >= 0 && sel.index[k] < g.def.count[sel.network]);
        break;
    }
    return 0;
}
