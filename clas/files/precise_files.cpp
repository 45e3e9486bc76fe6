/*
 * Loads SP3 orbit and clock files, satellite antenna records and code biases into nav_data_t. For
 * orbits, readpephs takes each matching file through its header and then its epochs, appending to
 * one growing table, and combpeph finally sorts that table and merges epochs of equal time. Each
 * opened file gets a rising index, so where files overlap the later one wins. In the epoch records
 * zero means no data, which is why records are cleared before filling and zeros are skipped in
 * merging. Antenna records and biases take separate paths and replace what nav held.
 */
#include "clas/files/precise_files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clas/base/engine_state.h"
#include "clas/base/file_lists.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/setting_file.h"
#include "clas/base/trace.h"
#include "clas/models/antenna_pcv.h"
#include "clas/records/constants.h"

namespace korvane::clas {

namespace {

constexpr int kMaxFiles = 1024;
constexpr int kGrowStep = 256;
constexpr double kBadValue = 999999.999999;  // SP3's marker for a missing position or clock

// The defaults stand for header lines a short file lacks: zero ns gives epochs without satellite
// lines, and a zero base turns off the deviations that use it.
struct Sp3Header {
    char type = ' ';       // 'P' positions, 'V' positions and velocities
    int ns = 0;            // satellites per epoch
    char tsys[4] = "";     // time system
    double bfact[2] = {};  // deviation bases: position and velocity, clock and rate
};

// The text after the last dot of the name holds an SP3 extension.
bool is_sp3_name(const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string ext = path.substr(dot + 1);
    for (const char* key : {"sp3", "SP3", "eph", "EPH"}) {
        // The key may sit anywhere in the extension, so "orbit.sp3c" passes, while "orbit.sp3.gz"
        // fails because only "gz" is looked at.
        if (ext.find(key) != std::string::npos) return true;
    }
    return false;
}

// Reads the 22 header lines; false when the start time does not parse (no satellites).
bool read_sp3_header(FILE* fp, Sp3Header* h) {
    trace_log(3, "readsp3h:\n");
    char buff[1024];
    for (int i = 0; i < 22; i++) {
        // A file that ends early still counts as a read header, with the remaining fields at their
        // defaults.
        if (!read_text_line(fp, buff, sizeof buff)) break;
        if (i == 0) {
            h->type = buff[2];
            gnss_time_t start;
            if (text_field_to_time(buff, 3, 28, &start)) return false;
        } else if (i == 2) {
            h->ns = static_cast<int>(text_field_to_number(buff, 4, 2));
        } else if (i == 12) {
            std::snprintf(h->tsys, sizeof h->tsys, "%.3s", std::strlen(buff) > 9 ? buff + 9 : "");
        } else if (i == 14) {
            h->bfact[0] = text_field_to_number(buff, 3, 10);
            h->bfact[1] = text_field_to_number(buff, 14, 12);
        }
    }
    return true;
}

// Appends one epoch, growing the table by kGrowStep; on failure the table is emptied.
bool add_peph(nav_data_t* nav, const peph_record_t* peph) {
    if (nav->ne >= nav->nemax) {
        const int nmax = nav->nemax + kGrowStep;
        // The result goes to a separate pointer so that the old block can still be freed on
        // failure. Growth may move the table, so pointers to its records don't survive this call.
        void* grown = engine_state().precise_files.reallocate(nav->peph, sizeof(peph_record_t) * nmax);
        if (!grown) {
            trace_log(1, "readsp3b malloc error n=%d\n", nmax);
            std::free(nav->peph);
            nav->peph = nullptr;
            nav->ne = nav->nemax = 0;
            return false;
        }
        nav->peph = static_cast<peph_record_t*>(grown);
        nav->nemax = nmax;
    }
    nav->peph[nav->ne++] = *peph;
    return true;
}

// A blank system letter counts as GPS.
int sp3_system(char code) {
    switch (code) {
        case ' ':
        case 'G':
            return SYS_GPS;
        case 'R':
            return SYS_GLO;
        case 'E':
            return SYS_GAL;
        case 'J':
            return SYS_QZS;
        case 'C':
            return SYS_CMP;
        default:
            return SYS_NONE;
    }
}

// Zero and the SP3 marker both mean missing; the tolerance absorbs rounding when the marker is
// parsed from text.
bool has_value(double v) { return v != 0.0 && std::fabs(v - kBadValue) >= 1e-6; }

// Reads one satellite line into peph; *valid is set by a stored position or clock.
void read_sp3_sat_line(const char* buff, const Sp3Header& h, int opt, bool* pred_o, bool* pred_c,
                       peph_record_t* peph, bool* valid) {
    const size_t len = std::strlen(buff);
    if (len < 4 || (buff[0] != 'P' && buff[0] != 'V')) return;
    const int sys = sp3_system(buff[1]);
    int prn = static_cast<int>(text_field_to_number(buff, 2, 2));
    // QZSS numbers in SP3 start at 1 but the satellite numbering expects PRNs from 193, so J01
    // becomes 193.
    if (sys == SYS_QZS) prn += 192;
    const int sat = sat_index_from_prn(sys, prn);
    if (!sat) return;
    const bool position = buff[0] == 'P';
    // The prediction flags appear on position lines. They live in the caller so that the velocity
    // line that follows is filtered by the same flags.
    if (position) {
        *pred_c = len >= 76 && buff[75] == 'P';
        *pred_o = len >= 80 && buff[79] == 'P';
    } else if (!*valid) {
        return;  // a rate belongs to a position of this epoch
    }
    for (int k = 0; k < 4; k++) {
        const bool predicted = k < 3 ? *pred_o : *pred_c;
        if ((opt & kPephSkipPredicted) && predicted) continue;
        if ((opt & kPephSkipObserved) && !predicted) continue;
        // Values are 14 characters wide from offset 4 and the exponents start at offset 61. For
        // the clock, k = 3, that means offsets 46 and 70, the latter three characters wide.
        const double val = text_field_to_number(buff, 4 + 14 * k, 14);
        const double exponent = text_field_to_number(buff, 61 + 3 * k, k < 3 ? 2 : 3);
        const double base = h.bfact[k < 3 ? 0 : 1];
        const bool has_std = base > 0.0 && exponent > 0.0;
        if (position) {
            if (has_value(val)) {
                // Kilometres become metres and microseconds become seconds.
                peph->pos[sat - 1][k] = val * (k < 3 ? 1000.0 : 1e-6);
                *valid = true;
            }
            // The deviation is base to the power of exponent, in mm or ps. Base 1.25 with exponent
            // 10 gives 9.31 mm, stored as 0.00931 m.
            if (has_std)
                peph->std[sat - 1][k] = static_cast<float>(std::pow(base, exponent) * (k < 3 ? 1e-3 : 1e-12));
        } else {
            // Rates come in dm/s and 1e-4 µs/s, hence the factors 0.1 and 1e-10.
            if (has_value(val)) peph->vel[sat - 1][k] = val * (k < 3 ? 0.1 : 1e-10);
            if (has_std)
                peph->vst[sat - 1][k] = static_cast<float>(std::pow(base, exponent) * (k < 3 ? 1e-7 : 1e-16));
        }
    }
}

void read_sp3_body(FILE* fp, const Sp3Header& h, int index, int opt, nav_data_t* nav) {
    trace_log(3, "readsp3b: type=%c ns=%d index=%d opt=%d\n", h.type, h.ns, index, opt);
    // Velocity files carry two lines per satellite, so 32 satellites take 64 lines per epoch.
    const int n = h.ns * (h.type == 'P' ? 1 : 2);
    // One epoch record is kept across the loop: at about 10 kB it is too large for a stack frame
    // that the fuzz and sanitizer builds inflate further.
    auto* peph = static_cast<peph_record_t*>(std::calloc(1, sizeof(peph_record_t)));
    if (!peph) {
        trace_log(1, "readsp3b malloc error n=%d\n", nav->nemax);
        return;
    }
    char buff[1024];
    while (read_text_line(fp, buff, sizeof buff)) {
        if (!std::strncmp(buff, "EOF", 3)) break;
        gnss_time_t time;
        // Skipping line by line until a readable epoch line appears lets reading resume after a
        // damaged stretch.
        if (buff[0] != '*' || text_field_to_time(buff, 3, 28, &time)) {
            trace_log(2, "sp3 invalid epoch %31.31s\n", buff);
            continue;
        }
        if (!std::strcmp(h.tsys, "UTC")) time = utc_to_gpst(time);
        // The record is reused, so without clearing, a satellite missing here would keep its
        // values from the previous epoch.
        std::memset(peph, 0, sizeof *peph);
        peph->time = time;
        peph->index = index;
        bool valid = false, pred_o = false, pred_c = false;
        for (int j = 0; j < n && read_text_line(fp, buff, sizeof buff); j++) {
            read_sp3_sat_line(buff, h, opt, &pred_o, &pred_c, peph, &valid);
        }
        // Epochs that stored no position or clock are dropped. A failed append has already emptied
        // the table, so this file is abandoned.
        if (valid && !add_peph(nav, peph)) break;
    }
    std::free(peph);
}

// Times within 1 ns count as equal and the file index decides, which puts later files last for
// combpeph to merge over earlier ones.
bool peph_earlier(const peph_record_t& a, const peph_record_t& b) {
    const double tt = time_diff_seconds(a.time, b.time);
    if (tt < -1e-9) return true;
    if (tt > 1e-9) return false;
    return a.index < b.index;
}

int read_dcb_file(const char* file, nav_data_t* nav) {
    trace_log(3, "readdcbf: file=%s\n", file);
    FILE* fp = open_setting_file(file, kTableFileMax);
    if (!fp) {
        trace_log(2, "dcb parameters file open error: %s\n", file);
        return 0;
    }
    static const char* const kTitles[3] = {"DIFFERENTIAL (P1-P2) CODE BIASES",
                                           "DIFFERENTIAL (P1-C1) CODE BIASES",
                                           "DIFFERENTIAL (P2-C2) CODE BIASES"};
    // The latest title seen decides which bias column the following lines fill; lines ahead of the
    // first title are ignored.
    int kind = 0;
    char buff[256];
    while (std::fgets(buff, sizeof buff, fp)) {
        bool title = false;
        for (int k = 0; k < 3; k++) {
            if (std::strstr(buff, kTitles[k])) {
                kind = k + 1;
                title = true;
            }
        }
        if (title || !kind) continue;
        char word[256] = "";
        if (std::sscanf(buff, "%255s", word) < 1) continue;
        const int sat = sat_index_from_text(word);
        if (!sat) continue;
        const double value = text_field_to_number(buff, 26, 9);
        // Nanoseconds become metres, 1 ns being about 0.2998 m. A zero field leaves an earlier
        // file's value standing.
        if (value != 0.0) nav->cbias[sat - 1][kind - 1] = value * 1e-9 * kSpeedOfLight;
    }
    std::fclose(fp);
    return 1;
}

}  // namespace

// Sorting gives epoch_before the ascending order it relies on. The merge then compacts in place: i
// is the last epoch kept and j the one being read. Times 0, 0 and 900 merge the second into the
// first, move the third to slot 1 and leave ne = 2.
void combpeph(nav_data_t* nav, int opt) {
    trace_log(3, "combpeph: ne=%d\n", nav->ne);
    std::stable_sort(nav->peph, nav->peph + nav->ne, peph_earlier);
    if (opt & kPephKeepDuplicates) return;
    int i = 0;
    for (int j = 1; j < nav->ne; j++) {
        peph_record_t& to = nav->peph[i];
        const peph_record_t& from = nav->peph[j];
        if (std::fabs(time_diff_seconds(to.time, from.time)) < 1e-9) {
            for (int s = 0; s < SAT_COUNT; s++) {
                const double* p = from.pos[s];
                // A satellite without data in the later record must not erase the earlier one.
                // Otherwise its whole row is replaced, so position and clock come from the same
                // record.
                if (p[0] == 0.0 && p[1] == 0.0 && p[2] == 0.0 && p[3] == 0.0) continue;
                std::memcpy(to.pos[s], from.pos[s], sizeof to.pos[s]);
                std::memcpy(to.std[s], from.std[s], sizeof to.std[s]);
                std::memcpy(to.vel[s], from.vel[s], sizeof to.vel[s]);
                std::memcpy(to.vst[s], from.vst[s], sizeof to.vst[s]);
            }
        } else if (++i < j) {
            nav->peph[i] = from;
        }
    }
    // An empty table stays at 0 instead of becoming 1.
    if (nav->ne > 0) nav->ne = i + 1;
    trace_log(4, "combpeph: ne=%d\n", nav->ne);
}

// Epochs are appended to those nav already holds, and the closing combpeph covers old and new
// together.
void readpephs(const char* file, nav_data_t* nav, int opt) {
    trace_log(3, "readpephs: file=%s\n", file);
    int index = 0;
    for (const std::string& path : expand_file_list(file, kMaxFiles)) {
        if (!is_sp3_name(path)) continue;
        FILE* fp = open_setting_file(path.c_str(), kTableFileMax);
        if (!fp) {
            trace_log(2, "sp3 file open error %s\n", path.c_str());
            continue;
        }
        Sp3Header h;
        const bool header = read_sp3_header(fp, &h);
        if (header) read_sp3_body(fp, h, index, opt, nav);
        index++;
        std::fclose(fp);
    }
    if (nav->ne > 0) combpeph(nav, opt);
}

int readsap(const char* file, gnss_time_t time, nav_data_t* nav) {
    trace_log(3, "readsap : file=%s time=%s\n", file, time_text(time, 0));
    pcv_list_t list{};
    if (!readpcv(file, &list)) return 0;
    for (int i = 0; i < SAT_COUNT; i++) {
        // Satellite numbers start at 1 while the array starts at 0.
        const pcv_record_t* pcv = searchpcv(i + 1, "", time, &list);
        if (pcv) {
            nav->pcvs[i] = *pcv;
        } else {
            // Clearing keeps a record from an earlier load from lingering for a satellite this
            // file doesn't cover.
            std::memset(&nav->pcvs[i], 0, sizeof nav->pcvs[i]);
        }
    }
    freepcv(&list);
    return 1;
}

// Biases are cleared once before all files, so several files can complement each other. The result
// is 1 even when no file opens.
int readdcb(const char* file, nav_data_t* nav) {
    trace_log(3, "readdcb : file=%s\n", file);
    for (auto& sat : nav->cbias) {
        for (double& v : sat) v = 0.0;
    }
    for (const std::string& path : expand_file_list(file, kMaxFiles)) read_dcb_file(path.c_str(), nav);
    return 1;
}

}  // namespace korvane::clas
