#include "clas/models/antenna_pcv.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/setting_file.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"

namespace korvane::clas {

namespace {

constexpr double RAD_TO_DEG = 57.29577951308232;
constexpr int PCV_GROWTH = 256;
constexpr int VAR_COUNT = 19;
// A NOAZI row of a 1-degree zenith grid has 91 values; room for finer grids too.
constexpr int NOAZI_MAX = 181;

// Blank-separated numbers from s in the "C" locale; returns how many were read (at most max).
int scan_numbers(const char* s, double* v, int max) {
    int n = 0;
    while (n < max) {
        int used = 0;
        if (text_scan(s, "%lf%n", &v[n], &used) != 1) break;
        s += used;
        n++;
    }
    return n;
}

void strip_line_end(char* s) {
    size_t n = std::strlen(s);
    while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) s[--n] = '\0';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_blank(const char* s, int from, int to) {  // columns from..to, 1-based, inclusive
    for (int i = from - 1; i < to; i++) {
        if (s[i] != ' ') return false;
    }
    return true;
}

// Variation at x grid steps from the first entry: the first below 0, the last beyond entry 17,
// linear in between.
double interpolate_var(double x, const double* var) {
    if (x < 0.0) return var[0];
    const int i = static_cast<int>(x);
    if (i > VAR_COUNT - 2) return var[VAR_COUNT - 1];
    return var[i] * (1.0 - (x - i)) + var[i + 1] * (x - i);
}

// The values of a NOAZI row on the engine's fixed steps (step degrees from 0). With the file's
// zenith grid known (zen1, dzen) they are resampled linearly onto those steps; without it they
// are taken as already on them. Beyond the last value read, the last value holds.
void noazi_to_var(const double* v, int n, double zen1, double dzen, double step, double* var) {
    for (int k = 0; k < VAR_COUNT; k++) var[k] = 0.0;
    if (n <= 0) return;
    for (int k = 0; k < VAR_COUNT; k++) {
        double x = k;
        if (dzen > 0.0) x = (k * step - zen1) / dzen;
        if (x <= 0.0) {
            var[k] = v[0] * 0.001;
        } else if (x >= n - 1) {
            var[k] = v[n - 1] * 0.001;
        } else {
            const int i = static_cast<int>(x);
            var[k] = (v[i] * (1.0 - (x - i)) + v[i + 1] * (x - i)) * 0.001;
        }
    }
}

void trace_list(const pcv_list_t* list) {
    if (!trace_enabled(4)) return;
    for (int i = 0; i < list->n; i++) {
        const pcv_record_t& p = list->pcv[i];
        trace_log(4, "sat=%2d type=%20s code=%s off=%8.4f %8.4f %8.4f  %8.4f %8.4f %8.4f\n", p.sat, p.type,
                  p.code, p.off[0][0], p.off[0][1], p.off[0][2], p.off[1][0], p.off[1][1], p.off[1][2]);
    }
}

// What one antenna block of an ANTEX file has shown so far.
struct AntexBlock {
    pcv_record_t pcv;
    bool satellite;             // a satellite code stands where a receiver has its serial
    double zen1, dzen;          // the zenith or nadir grid of the NOAZI rows; dzen 0 = not given
    bool gps_slot[FREQ_SLOTS];  // the slot holds a GPS section's values
    int slot;                   // selected frequency slot, -1 = none
};

// "START OF FREQUENCY": frequencies 1, 2 and 5 are the slots L1, L2, L5. A GPS section always
// fills its slot; another system's section only while no GPS section has filled it, so the
// file's order of systems does not matter.
int select_slot(AntexBlock& b, const char* line) {
    const char sys = line[3];
    const int freq = static_cast<int>(text_field_to_number(line, 4, 2));
    const int slot = freq == 1 ? 0 : freq == 2 ? 1 : freq == 5 ? 2 : -1;
    if (slot < 0) return -1;
    const bool gps = sys == 'G' || sys == ' ';
    if (!gps && b.gps_slot[slot]) return -1;
    if (gps) b.gps_slot[slot] = true;
    for (double& v : b.pcv.off[slot]) v = 0.0;
    for (double& v : b.pcv.var[slot]) v = 0.0;
    return slot;
}

void antex_line(AntexBlock& b, bool& in_antenna, char* line, pcv_list_t* list) {
    const char* label = line + 60;
    if (std::strstr(label, "START OF ANTENNA")) {
        b = AntexBlock{};
        b.slot = -1;
        in_antenna = true;
        return;
    }
    if (!in_antenna) return;
    if (std::strstr(label, "END OF ANTENNA")) {
        addpcv(&b.pcv, list);
        in_antenna = false;
    } else if (std::strstr(label, "TYPE / SERIAL NO")) {
        text_print(b.pcv.type, sizeof b.pcv.type, "%.20s", line);
        text_print(b.pcv.code, sizeof b.pcv.code, "%.20s", line + 20);
        if (all_blank(line, 24, 31)) {
            // A satellite code is a system letter and two digits ("G01"); other systems than
            // the engine's give satellite index 0.
            char code[4];
            text_print(code, sizeof code, "%.3s", line + 20);
            b.satellite = code[0] >= 'A' && code[0] <= 'Z' && is_digit(code[1]) && is_digit(code[2]);
            b.pcv.sat = b.satellite ? sat_index_from_text(code) : 0;
        }
    } else if (std::strstr(label, "VALID FROM")) {
        text_to_time(line, &b.pcv.ts);
    } else if (std::strstr(label, "VALID UNTIL")) {
        text_to_time(line, &b.pcv.te);
    } else if (std::strstr(label, "ZEN1 / ZEN2 / DZEN")) {
        b.zen1 = text_field_to_number(line, 2, 6);
        b.dzen = text_field_to_number(line, 14, 6);
    } else if (std::strstr(label, "START OF FREQUENCY")) {
        b.slot = select_slot(b, line);
    } else if (std::strstr(label, "END OF FREQUENCY")) {
        b.slot = -1;
    } else if (b.slot >= 0 && std::strstr(label, "NORTH / EAST / UP")) {
        double neu[3];
        for (int i = 0; i < 3; i++) neu[i] = text_field_to_number(line, i * 10, 10) * 0.001;
        double* off = b.pcv.off[b.slot];
        if (b.satellite) {
            for (int i = 0; i < 3; i++) off[i] = neu[i];
        } else {
            off[0] = neu[1];
            off[1] = neu[0];
            off[2] = neu[2];
        }
    } else if (b.slot >= 0 && std::strstr(line, "NOAZI")) {
        double v[NOAZI_MAX];
        const int n = std::strlen(line) > 8 ? scan_numbers(line + 8, v, NOAZI_MAX) : 0;
        noazi_to_var(v, n, b.zen1, b.dzen, b.satellite ? 1.0 : 5.0, b.pcv.var[b.slot]);
    }
}

}  // namespace

void addpcv(const pcv_record_t* pcv, pcv_list_t* list) {
    if (list->n >= list->nmax) {
        const int nmax = list->nmax + PCV_GROWTH;
        auto* grown = static_cast<pcv_record_t*>(std::realloc(list->pcv, sizeof(pcv_record_t) * nmax));
        if (!grown) {
            trace_log(1, "addpcv: memory allocation error\n");
            freepcv(list);
            return;
        }
        list->pcv = grown;
        list->nmax = nmax;
    }
    list->pcv[list->n++] = *pcv;
}

void freepcv(pcv_list_t* list) {
    std::free(list->pcv);
    list->pcv = nullptr;
    list->n = list->nmax = 0;
}

int readantex(const char* file, pcv_list_t* list) {
    trace_log(3, "readantex: file=%s\n", file);
    FILE* fp = open_setting_file(file, kTableFileMax);
    if (!fp) {
        trace_log(2, "antex pcv file open error: %s\n", file);
        return 0;
    }
    AntexBlock block{};
    bool in_antenna = false;
    char line[2048];
    while (std::fgets(line, sizeof line, fp)) {
        strip_line_end(line);
        if (std::strlen(line) < 60 || std::strstr(line + 60, "COMMENT")) continue;
        antex_line(block, in_antenna, line, list);
    }
    std::fclose(fp);
    return 1;
}

int read_ngs_pcv(const char* file, pcv_list_t* list) {
    FILE* fp = open_setting_file(file, kTableFileMax);
    if (!fp) {
        trace_log(2, "ngs pcv file open error: %s\n", file);
        return 0;
    }
    pcv_record_t pcv{};
    int next = -1;  // the data line expected next (0-5), -1 outside a record
    char line[2048];
    while (std::fgets(line, sizeof line, fp)) {
        strip_line_end(line);
        if (std::strlen(line) > 61 && line[61] == '|') continue;
        if (!line[0]) continue;
        if (line[0] != ' ') {
            pcv = pcv_record_t{};
            text_print(pcv.type, sizeof pcv.type, "%.61s", line);
            next = 0;
            continue;
        }
        if (next < 0) continue;
        double v[10] = {};
        const int f = next / 3;
        switch (next % 3) {
            case 0:
                scan_numbers(line, v, 3);
                pcv.off[f][0] = v[1] * 0.001;  // north, east, up to east, north, up
                pcv.off[f][1] = v[0] * 0.001;
                pcv.off[f][2] = v[2] * 0.001;
                break;
            case 1:
                scan_numbers(line, v, 10);
                for (int i = 0; i < 10; i++) pcv.var[f][i] = v[i] * 0.001;
                break;
            default:
                scan_numbers(line, v, 9);
                for (int i = 0; i < 9; i++) pcv.var[f][10 + i] = v[i] * 0.001;
                break;
        }
        if (++next == 6) {
            addpcv(&pcv, list);
            next = -1;
        }
    }
    std::fclose(fp);
    return 1;
}

int readpcv(const char* file, pcv_list_t* list) {
    trace_log(3, "readpcv: file=%s\n", file);
    const char* ext = std::strrchr(file, '.');
    const bool antex = ext && (std::strcmp(ext, ".atx") == 0 || std::strcmp(ext, ".ATX") == 0);
    const int stat = antex ? readantex(file, list) : read_ngs_pcv(file, list);
    trace_list(list);
    return stat;
}

const pcv_record_t* searchpcv(int sat, const char* type, gnss_time_t time, const pcv_list_t* list) {
    trace_log(3, "searchpcv: sat=%2d type=%s\n", sat, type);
    if (sat) {
        for (int i = 0; i < list->n; i++) {
            const pcv_record_t& p = list->pcv[i];
            if (p.sat != sat) continue;
            if (p.ts.time != 0 && time_diff_seconds(p.ts, time) > 0.0) continue;
            if (p.te.time != 0 && time_diff_seconds(p.te, time) < 0.0) continue;
            return &p;
        }
        return nullptr;
    }
    char name[1024] = "", radome[1024] = "";
    if (text_scan(type, "%1023s %1023s", name, radome) < 1) return nullptr;
    for (int i = 0; i < list->n; i++) {
        const pcv_record_t& p = list->pcv[i];
        if (std::strstr(p.type, name) && (!radome[0] || std::strstr(p.type, radome))) return &p;
    }
    const size_t len = std::strlen(name);
    for (int i = 0; i < list->n; i++) {
        const pcv_record_t& p = list->pcv[i];
        if (std::strncmp(p.type, name, len) != 0) continue;
        trace_log(2, "pcv without radome is used type=%s\n", type);
        return &p;
    }
    return nullptr;
}

void antmodel(const pcv_record_t* pcv, const double* del, const double* azel, int opt, double* dant) {
    trace_log(4, "antmodel: azel=%6.1f %4.1f opt=%d\n", azel[0] * RAD_TO_DEG, azel[1] * RAD_TO_DEG, opt);
    const double cos_el = std::cos(azel[1]);
    const double e[3] = {std::sin(azel[0]) * cos_el, std::cos(azel[0]) * cos_el, std::sin(azel[1])};
    for (int f = 0; f < FREQ_SLOTS; f++) {
        double along = 0.0;
        for (int i = 0; i < 3; i++) along += (pcv->off[f][i] + del[i]) * e[i];
        dant[f] = -along;
        if (opt) dant[f] += interpolate_var((90.0 - azel[1] * RAD_TO_DEG) / 5.0, pcv->var[f]);
    }
    trace_log(5, "antmodel: dant=%6.3f %6.3f\n", dant[0], dant[1]);
}

void antmodel_s(const pcv_record_t* pcv, double nadir, double* dant) {
    trace_log(4, "antmodel_s: nadir=%6.1f\n", nadir * RAD_TO_DEG);
    for (int f = 0; f < FREQ_SLOTS; f++) dant[f] = interpolate_var(nadir * RAD_TO_DEG, pcv->var[f]);
    trace_log(5, "antmodel_s: dant=%6.3f %6.3f\n", dant[0], dant[1]);
}

}  // namespace korvane::clas
