// The process-wide values that the options files and the ocean-loading grid file set: the three
// option records, the staging variables that only getsysopts turns into record fields, and the
// 32 ocean-loading grid tables. Both live in the engine state object.
#pragma once

#include <cstdlib>
#include <memory>

#include "clas/records/records_nav.h"
#include "clas/records/records_options.h"

namespace korvane::clas {

constexpr int OPT_TEXT_SIZE = 64;         // types, receiver types, field separator
constexpr int OPT_RNXOPT_SIZE = 256;      // misc-rnxopt1, misc-rnxopt2
constexpr int OPT_LONG_TEXT_SIZE = 1024;  // SNR masks, excluded satellites, paths

struct OptionsState {
    proc_options_t proc{};
    sol_options_t sol{};
    file_options_t file{};
    // Kept as the files write them; getsysopts converts them.
    double elmask_deg = 0.0;      // pos1-elmask
    double arelmask_deg = 0.0;    // pos2-arelmask
    double elmaskhold_deg = 0.0;  // pos2-elmaskhold
    int postype[2] = {};          // ant1-postype, ant2-postype
    double pos[2][3] = {};        // ant1-pos1..3, ant2-pos1..3: degrees and metres, or ECEF metres
    char exclsats[OPT_LONG_TEXT_SIZE] = {};
    char snrmask[FREQ_SLOTS][OPT_LONG_TEXT_SIZE] = {};  // pos1-snrmask_L1, _L2, _L5
};

// The ocean-loading grid tables, one per CLAS network. They take about 2.2 MB, so they live on
// the heap: blq_grid_attach allocates them zeroed, and a reset of the engine state frees them.
struct BlqGridTables {
    struct Free {
        void operator()(blq_grid_t* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<blq_grid_t[], Free> table;  // CLAS_NETWORKS tables, or null
};

}  // namespace korvane::clas
