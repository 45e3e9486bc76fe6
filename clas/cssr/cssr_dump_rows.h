// How the compact SSR decoders write their dump rows: a message's first row continues its line,
// each later row starts with one comma per column before it, so that the columns line up under
// the file's header line. Invalid values print "#N/A".
#pragma once

#include <bitset>
#include <cstdint>
#include <cstdio>

#include "clas/base/numbering.h"
#include "clas/cssr/cssr.h"

namespace korvane::clas {

struct CssrDumpRows {
    FILE* fp = nullptr;
    int columns = 0;  // header columns before the row's own
    bool first = true;
    void row() {
        if (first) {
            std::fputs(", ", fp);
        } else {
            for (int i = 0; i < columns; ++i) std::fputc(',', fp);
            std::fputc(' ', fp);
        }
        first = false;
    }
    // A new row with the GNSS id and PRN columns of a listed satellite.
    void sat(const cssr_listed_sat_t& s);
    // Ends the line of a message (or group) that had no rows.
    void end() const {
        if (first) std::fputs("\n", fp);
    }
};

// "%f" or "#N/A", then tail.
inline void cssr_dump_value(FILE* fp, double v, const char* tail) {
    if (v == CSSR_INVALID) {
        std::fprintf(fp, "#N/A%s", tail);
    } else {
        std::fprintf(fp, "%f%s", v, tail);
    }
}

// The GNSS id column of a satellite: GPS 0, GLONASS 1, Galileo 2, BeiDou 3, QZSS 4, SBAS 5, else -1.
inline int cssr_dump_gnss_id(int sat) {
    switch (sat_system_of(sat, nullptr)) {
        case SYS_GPS:
            return 0;
        case SYS_GLO:
            return 1;
        case SYS_GAL:
            return 2;
        case SYS_CMP:
            return 3;
        case SYS_QZS:
            return 4;
        case SYS_SBAS:
            return 5;
        default:
            return -1;
    }
}

inline void CssrDumpRows::sat(const cssr_listed_sat_t& s) {
    row();
    std::fprintf(fp, "%d, %d", cssr_dump_gnss_id(s.sat), s.prn);
}

// A network SV mask as a number: the first listed satellite in the highest of n bits (the low
// 64 bits of a longer mask).
inline uint64_t cssr_dump_mask_value(const std::bitset<CSSR_MAX_SATS>& mask, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | (mask[i] ? 1u : 0u);
    return v;
}

// A 40-bit mask as "0x%02x%08lx": its high 8 bits and low 32 bits.
inline void cssr_dump_mask40(FILE* fp, uint64_t v) {
    std::fprintf(fp, "0x%02x%08lx", static_cast<unsigned>((v >> 32) & 0xFFu),
                 static_cast<unsigned long>(v & 0xFFFFFFFFu));
}

}  // namespace korvane::clas
