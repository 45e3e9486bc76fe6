/*
 * Reads ocean-loading coefficients from text files, either one station's block into a caller's
 * array or a whole grid file into tables shared through the engine state. Both readers skip
 * comment and short lines, find a block's name line and hand the open file to read_blq_values,
 * which consumes the six value rows. For grids, blq_grid_attach must run before readblqrecord,
 * since blq_grid_lookup finds its tables through the pointers that attaching puts into nav.
 */
#include "clas/models/ocean_loading.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "clas/base/engine_state.h"
#include "clas/base/setting_file.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"

namespace korvane::clas {

namespace {

constexpr int BLQ_ROWS = 6, BLQ_COLUMNS = 11;
constexpr int STATION_NAME_MAX = 16;

// The first word of s, at most 16 characters, in upper case; empty when s has none.
void station_name(const char* s, char* name) {
    name[0] = '\0';
    if (text_scan(s, "%16s", name) != 1) name[0] = '\0';
    // toupper is defined for unsigned char values and EOF, so a plain negative char must be
    // converted first.
    for (char* p = name; *p; p++) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
}

// A decimal integer as atoi reads it, held within int.
int leading_int(const char* s) {
    // Parsing stops at the first non-digit, so "  12-35" gives 12.
    const long v = std::strtol(s, nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

bool is_comment(const char* line) { return line[0] == '$' && line[1] == '$'; }

}  // namespace

// Rows are stored as they are read, so a return of 0 can leave odisp partly filled.
int read_blq_values(FILE* fp, double* odisp) {
    char line[1024];
    for (int i = 0; i < BLQ_ROWS; i++) {
        double v[BLQ_COLUMNS];
        for (;;) {
            if (!std::fgets(line, sizeof line, fp)) return 0;
            if (is_comment(line)) continue;
            if (text_scan(line, "%lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3],
                          &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10]) < BLQ_COLUMNS) {
                continue;
            }
            break;
        }
        // Each constituent's six values end up side by side: row 3, column 2 goes to 3 + 6 * 2 =
        // 15.
        for (int j = 0; j < BLQ_COLUMNS; j++) odisp[i + BLQ_ROWS * j] = v[j];
    }
    return 1;
}

int read_blq_station(const char* file, const char* sta, double* odisp) {
    char name[STATION_NAME_MAX + 1];
    station_name(sta, name);
    FILE* fp = open_setting_file(file, kTableFileMax);
    if (!fp) {
        trace_log(2, "blq file open error: file=%s\n", file);
        return 0;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, fp)) {
        // The length check also protects the line + 2 below, since names are read from the third
        // character on.
        if (is_comment(line) || std::strlen(line) < 2) continue;
        char word[STATION_NAME_MAX + 1];
        station_name(line + 2, word);
        if (!word[0] || std::strcmp(word, name) != 0) continue;
        if (read_blq_values(fp, odisp)) {
            std::fclose(fp);
            return 1;
        }
        // The first block with the right name decides; if it is incomplete, later ones are not
        // tried.
        break;
    }
    std::fclose(fp);
    trace_log(2, "no otl parameters: sta=%s file=%s\n", name, file);
    return 0;
}

// The engine state owns the tables and nav just borrows pointers, so all attached records share
// one set.
int blq_grid_attach(nav_data_t* nav) {
    BlqGridTables& grids = engine_state().blq_grids;
    if (!grids.table) {
        grids.table.reset(static_cast<blq_grid_t*>(std::calloc(CLAS_NETWORKS, sizeof(blq_grid_t))));
    }
    for (int i = 0; i < CLAS_NETWORKS; i++) {
        nav->blq_grid[i] = grids.table ? &grids.table[i] : nullptr;
        // Clearing n leaves positions and coefficients from an earlier file in place.
        if (grids.table) grids.table[i].n = 0;
    }
    if (!grids.table) {
        trace_log(1, "blq_grid_attach: memory allocation error\n");
        return 0;
    }
    return 1;
}

blq_grid_t* blq_grid_lookup(const nav_data_t* nav, int network, int grid, int* index) {
    if (network < 1 || network > CLAS_NETWORKS || grid < 1 || grid > CLAS_GRID_POINTS) return nullptr;
    *index = grid - 1;
    return nav->blq_grid[network - 1];
}

int readblqrecord(const char* file, nav_data_t* nav) {
    FILE* fp = open_setting_file(file, kTableFileMax);
    if (!fp) {
        trace_log(2, "blq file open error: file=%s\n", file);
        return 0;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, fp)) {
        if (is_comment(line) || std::strlen(line) < 2) continue;
        const int network = leading_int(line);
        const char* hyphen = std::strchr(line, '-');
        // A line without a hyphen gets grid 0, which blq_grid_lookup refuses.
        const int grid = hyphen ? leading_int(hyphen + 1) : 0;
        int index = 0;
        blq_grid_t* table = blq_grid_lookup(nav, network, grid, &index);
        // Reading goes on after a bad number: the header and value lines must still be consumed,
        // or they would be taken for the next block's name.
        if (!table) trace_log(1, "readblqrecord: network or gird number error[%d-%d]!\n", network, grid);

        // Three lines follow the name; the third gives the point's position after its colon.
        char header[3][1024];
        for (auto& h : header) {
            if (!std::fgets(h, sizeof h, fp)) {
                trace_log(1, "readblqrecord: format invalid!\n");
                std::fclose(fp);
                return 0;
            }
        }
        double lat = 0.0, lon = 0.0;
        if (const char* colon = std::strchr(header[2], ':')) text_scan(colon + 1, "%lf %lf", &lat, &lon);
        // The values go to a local array first, so a block cut short never reaches the table.
        double odisp[BLQ_VALUES];
        if (!read_blq_values(fp, odisp)) {
            std::fclose(fp);
            return 0;
        }
        if (!table) continue;
        table->pos[index][0] = lat;
        table->pos[index][1] = lon;
        std::memcpy(table->odisp[index], odisp, sizeof odisp);
        // n counts stored blocks, not distinct points: a point that occurs twice is overwritten
        // but counted twice.
        table->n++;
    }
    std::fclose(fp);
    return 1;
}

}  // namespace korvane::clas
