// Process-wide state of the CLAS correction decoder: the current correction channel, the L6
// header dump's shared epoch bookkeeping, and per channel the frame synchroniser, the L6 header
// values, the message decoder and its mask bookkeeping. The per-channel part is large and lives
// on the heap, allocated at its first use after a reset.
#pragma once

#include <memory>

namespace korvane::clas {

struct CssrChannels;  // clas/src/cssr.h
struct CssrChannelsDelete {
    void operator()(CssrChannels* p) const noexcept;
};

struct CssrGrid;  // clas/src/cssr_grid.h
struct CssrGridDelete {
    void operator()(CssrGrid* p) const noexcept;
};

struct CssrSelection;  // clas/src/cssr_select.h
struct CssrSelectionDelete {
    void operator()(CssrSelection* p) const noexcept;
};

struct CssrOffline;  // clas/src/cssr_offline.h
struct CssrOfflineDelete {
    void operator()(CssrOffline* p) const noexcept;
};

struct CssrState {
    int channel = 0;             // current correction channel, 0 or 1
    int header_hour_base = -1;   // L6 header dump: start of the hour of the last mask seen
    int header_last_epoch = -1;  // L6 header dump: last epoch it accepted
    long stray_reads = 0;        // bit-buffer reads outside the buffer, refused (never expected)
    std::unique_ptr<CssrChannels, CssrChannelsDelete> channels;
    std::unique_ptr<CssrGrid, CssrGridDelete> grid;                 // the grid table and search state
    std::unique_ptr<CssrSelection, CssrSelectionDelete> selection;  // selected sets and backups
    std::unique_ptr<CssrOffline, CssrOfflineDelete> offline;        // L6 file input, dumps, own decoder
};

}  // namespace korvane::clas
