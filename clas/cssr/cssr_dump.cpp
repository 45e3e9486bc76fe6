// The CSV dump files of the compact SSR decoders: one file per message kind plus the L6 header
// file, each opened with its column header line. The decoders write their rows themselves.
#include <cstdio>
#include <cstring>

#include "clas/base/paths.h"
#include "clas/cssr/cssr_offline.h"

namespace korvane::clas {

namespace {

// Opens and closes the set of CSV dumps, each named from one shared path prefix and started with
// its column titles. set_cssr_dump_base stores the prefix in the object cssr_offline() returns,
// and open_cssr_dump_files reads it from there, so the prefix has to be set first. Opening walks
// the table below and puts each handle in the slot the table names; a failure part way hands the
// set to close_cssr_dump_files. The macro ends in a comma so that the next string literal
// continues the same header line.
#define CSSR_COMMON_SIX                                                                           \
    "Message Number,Message Sub Type ID,GNSS Epoch Time 1s,SSR Update Interval,Multiple Message " \
    "Indicator,IOD SSR,"

struct DumpFile {
    // Slot in cssr_dump_set_t::fp, so the order of the table doesn't decide where a handle is
    // stored.
    int index;
    // Joined to the prefix with an underscore: prefix "out/d" and suffix "type1" give
    // "out/d_type1.csv".
    const char* suffix;
    // Ends in its own newline because fputs adds none. The row writers indent by a number of
    // columns, so adding or removing a title here means changing their counts too.
    const char* header;
};

// In the order the files are opened.
constexpr DumpFile kDumpFiles[] = {
    {CSSR_DUMP_TYPE1, "type1",
     "Message Number,Message Sub Type ID,GNSS Epoch Time 1s,SSR Update Interval,Multiple Message "
     "Indicator,IOD SSR,No. of GNSS,"
     "GNSS ID,Compact SSR Satellite Mask,Compact SSR Signal Mask,Cell-Mask Availability Flag,"
     "[Satellite Number],Compact SSR Cell mask\n"},
    {CSSR_DUMP_TYPE2, "type2",
     CSSR_COMMON_SIX "[GNSS ID],[Satellite Number],GNSS IODE,Compact SSR Delta Radial,Compact SSR Delta "
                     "Along-Track,"
                     "Compact SSR Delta Cross-Track\n"},
    {CSSR_DUMP_TYPE3, "type3", CSSR_COMMON_SIX "[GNSS ID],[Satellite Number],Compact SSR Delta Clock C0\n"},
    {CSSR_DUMP_TYPE4, "type4",
     CSSR_COMMON_SIX "[GNSS ID],[Satellite Number],[Satellite Signal],Compact SSR Code Bias\n"},
    {CSSR_DUMP_TYPE5, "type5",
     CSSR_COMMON_SIX "[GNSS ID],[Satellite Number],[Satellite Signal],Compact SSR Phase Bias,"
                     "Compact SSR Phase Discontinuity Indicator\n"},
    {CSSR_DUMP_TYPE6, "type6",
     CSSR_COMMON_SIX "Code Bias Existing Flag,Phase Bias Existing Flag,Network Bias Correction,Compact "
                     "Network ID,Network SV Mask,"
                     "[GNSS ID],[Satellite Number],[Satellite Signal],Compact SSR Code Bias,Compact SSR "
                     "Phase Bias,"
                     "Compact SSR Phase Discontinuity Indicator\n"},
    {CSSR_DUMP_TYPE7, "type7", CSSR_COMMON_SIX "[GNSS ID],[Satellite Number],SSR URA\n"},
    {CSSR_DUMP_TYPE8, "type8",
     CSSR_COMMON_SIX "Compact SSR STEC Correction Type,Compact Network ID,Network SV Mask,"
                     "[GNSS ID],[Satellite Number],SSR STEC Quality Indicator,Polynomial Coefficients "
                     "C00,Polynomial Coefficients C01,"
                     "Polynomial Coefficients C10,Polynomial Coefficients C11\n"},
    {CSSR_DUMP_TYPE9, "type9",
     CSSR_COMMON_SIX "Tropospheric Delay Correction Type,STEC Residual Correction Range,Compact Network "
                     "ID,"
                     "Network SV Mask,Tropospheric Delay Quality Indicator,No. of Grids,[Grid Number],"
                     "Troposphere Hydro-Static Vertical Delay,Troposphere Wet Vertical Delay,[GNSS ID],"
                     "[Satellite Number],STEC Residual Correction\n"},
    {CSSR_DUMP_TYPE11, "type11",
     CSSR_COMMON_SIX "Orbit Existing Flag,Clock Existing Flag,Network Correction,Network ID,Network SV "
                     "Mask,"
                     "[GNSS ID],[Satellite Number],GNSS IODE,Compact SSR Delta Radial,Compact SSR Delta "
                     "Along-Track,"
                     "Compact SSR Delta Cross-Track,Compact SSR Delta Clock C0\n"},
    {CSSR_DUMP_TYPE12_STEC, "type12_stec",
     CSSR_COMMON_SIX "Tropospheric Correction Availability,STEC Correction Availability,Compact Network "
                     "ID,No. of Grids,"
                     "Troposphere Quality Indicator,Tropospheric Correction Type,Troposphere Polynomial "
                     "Coefficients T00,"
                     "Troposphere Polynomial Coefficients T01,Troposphere Polynomial Coefficients T10,"
                     "Troposphere Polynomial Coefficients T11,Troposphere Residual Size,Troposphere "
                     "Residual Offset,"
                     "Network SV Mask,[GNSS ID],[Satellite Number],STEC Quality Indicator,STEC "
                     "Correction Type,"
                     "STEC Polynomial Coefficients C00,STEC Polynomial Coefficients C01,STEC Polynomial "
                     "Coefficients C10,"
                     "STEC Polynomial Coefficients C11,STEC Polynomial Coefficients C02,STEC Polynomial "
                     "Coefficients C20,"
                     "STEC Residual Size\n"},
    {CSSR_DUMP_TYPE12_GRID, "type12_grid",
     CSSR_COMMON_SIX "Compact Network ID,Network SV Mask,No. of Grids,[Grid Number],Troposphere "
                     "Hydro-Static Vertical Delay,"
                     "Troposphere Wet Vertical Delay,[GNSS ID],[Satellite Number],STEC Residual "
                     "Correction[TECU]\n"},
    {CSSR_DUMP_HEADER, "header",
     "Epoch Time,Preamble,PRN,L6 message type ID,Vender ID,Message Generation Facility ID and CLAS "
     "Transmit Pattern ID,CLAS Transmit Pattern ID,Subframe indicator,Alert Flag\n"},
};

#undef CSSR_COMMON_SIX

}  // namespace

// Returns -1 for a null or too long prefix and leaves the earlier one in place.
int set_cssr_dump_base(const char* base) {
    // The >= keeps one byte for the terminator, which makes the strcpy below fit.
    if (!base || std::strlen(base) >= CSSR_DUMP_BASE_SIZE) return -1;
    std::strcpy(cssr_offline().dump_base, base);
    return 0;
}

// Opens the whole set or returns -1 with its handles closed and null. The slots must hold null or
// open files on entry, since the failure path closes each non-null one.
int open_cssr_dump_files(cssr_dump_set_t* dump) {
    const char* base = cssr_offline().dump_base;
    for (const DumpFile& f : kDumpFiles) {
        char name[CSSR_DUMP_BASE_SIZE];
        // The buffer is no larger than the one for the prefix, so an accepted prefix can still be
        // too long here: "_type12_stec.csv" alone adds 16 characters. snprintf returns the
        // untruncated length, which the next check compares with the buffer size.
        const int len = std::snprintf(name, sizeof name, "%s_%s.csv", base, f.suffix);
        // Stays null in both error branches, so they share the cleanup below.
        FILE* fp = nullptr;
        if (len < 0 || len >= static_cast<int>(sizeof name)) {
            std::fprintf(stderr, "CSSR dump file name too long. %s_%s.csv\n", base, f.suffix);
        } else if (!(fp = create_private_file(name, "w"))) {
            std::fprintf(stderr, "CSSR dump file open error. %s\n", name);
        }
        if (!fp) {
            // Releases the files opened in earlier passes; they stay on disk with their header
            // line.
            close_cssr_dump_files(dump);
            return -1;
        }
        // Written before the handle is handed out, so that decoder rows land below the titles.
        std::fputs(f.header, fp);
        dump->fp[f.index] = fp;
    }
    return 0;
}

// Can be called again on the same set, because closed slots become null and null slots are
// skipped.
void close_cssr_dump_files(cssr_dump_set_t* dump) {
    for (FILE*& fp : dump->fp) {
        if (fp) std::fclose(fp);
        fp = nullptr;
    }
}

}  // namespace korvane::clas
