// Samples of the files read here:
//   ISB table, two receivers (lines 1-3 free text, line 4 the layout, values in ns):
//     ******************** ******************** * * * **********************
//     TRIMBLE NETR9        JAVAD TRE_G3TH DELTA E 1 P 1.250
//   L2C table (lines 2-4 free text, shift in cycles):
//     Quarter-Cycle Phase Shifts Table
//     TRIMBLE NETR9        -0.25
#include "clas/files/isb.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clas/base/file_lists.h"
#include "clas/base/numbering.h"
#include "clas/base/paths.h"
#include "clas/base/setting_file.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"
#include "clas/models/geometry.h"

namespace korvane::clas {
namespace {

// Loads receiver bias tables and phase shift tables from text files into nav and hands the biases
// to the receivers. readisb sends each file line through parse_isb_line and store_line into the
// record array that addisbdata grows. setisb then picks the records for a rover and base type and
// copies them into the receivers, where isb_for_system reads them, so it has to run in between.
// isb_by_prn works from a built-in table and readL2C fills nav->l2c, both independent of those
// records.
constexpr int kMaxFiles = 1024;
constexpr int kFirstCapacity = 16;
constexpr char kOneNameLayout[] = "******************** * * * **********************";
constexpr char kTwoNameLayout[] = "******************** ******************** * * * **********************";
constexpr char kL2cTitle[] = "Quarter-Cycle Phase Shifts Table";
constexpr char kNetG5[] = "TPS NETG5";

// Biases of the "TPS NETG5" receiver per PRN (m); the second column is kept for the layout.
constexpr double kNetG5Gps[32][2] = {{0, 0},
                                     {0, 0},
                                     {0.506304367, 0},
                                     {0, 0},
                                     {0, 0},
                                     {0.4456167, 0},
                                     {-0.6230088, 0},
                                     {0.933164067, 0},
                                     {0.4413468, 0},
                                     {0.211221533, 0},
                                     {0, 0},
                                     {0, 0},
                                     {0, 0},
                                     {0, 0},
                                     {-0.584849033, 0},
                                     {0, 0},
                                     {-0.6121612, 0},
                                     {0, 0},
                                     {0, 0},
                                     {0, 0},
                                     {-0.552453133, 0},
                                     {0, 0},
                                     {0, 0},
                                     {-0.479116033, 0},
                                     {0, 0},
                                     {0, 0},
                                     {0, 0},
                                     {0, 0},
                                     {0, 0},
                                     {0, 0},
                                     {0, 0},
                                     {0, 0}};
// Indexed by the distance from QZS_PRN_MIN, so the first row belongs to the lowest PRN.
constexpr double kNetG5Qzs[4][2] = {{-1.1498149, 0}, {-1.083976533, 0}, {0, 0}, {0, 0}};

// One parsed ISB line.
struct IsbLine {
    // Each name takes 20 columns plus the terminator. name2 stays empty in the one-name layout,
    // which marks a record for a single receiver.
    char name1[21];
    char name2[21];
    int slot;      // system slot 0-2
    int freq;      // frequency slot 0-2
    int type;      // 0 phase, 1 code
    double value;  // m
};

// Copies without looking at the line's length: the line must reach start + length. parse_isb_line
// makes sure of that with its blank-column test beforehand.
void copy_name(const char* line, int start, int length, char* name) {
    std::memcpy(name, line + start, static_cast<size_t>(length));
    name[length] = '\0';
    trim_spaces(name);
}

// Also serves as a length check: a column past the end of the line fails before it is read.
bool blanks_at(const char* line, int len, const int* cols, int n) {
    for (int i = 0; i < n; i++) {
        if (cols[i] >= len || line[cols[i]] != ' ') return false;
    }
    return true;
}

// Columns of system letter, frequency digit, type letter and value per layout.
bool parse_isb_line(const char* line, bool two_names, IsbLine* out) {
    const int len = static_cast<int>(std::strlen(line));
    // The second name and the blank after it take 21 columns, which moves all later fields by that
    // much.
    const int off = two_names ? 21 : 0;
    static const int kTwoBlanks[] = {20, 41, 43, 45, 47};
    static const int kOneBlanks[] = {20, 22, 24, 26};
    // The last column tested is 47 or 26, so a line that passes is long enough for both names and
    // the three letters read below.
    if (two_names ? !blanks_at(line, len, kTwoBlanks, 5) : !blanks_at(line, len, kOneBlanks, 4)) return false;
    *out = IsbLine{};
    copy_name(line, 0, 20, out->name1);
    if (two_names) copy_name(line, 21, 20, out->name2);
    const char sys = line[21 + off], freq = line[23 + off], type = line[25 + off];
    // G, R and a blank share slot 0, and J and C share slot 2. Lines for two systems of one slot
    // therefore write the same cell, and the later one stays.
    switch (sys) {
        case 'G':
        case 'R':
        case ' ':
            out->slot = 0;
            break;
        case 'E':
            out->slot = 1;
            break;
        case 'J':
        case 'C':
            out->slot = 2;
            break;
        default:
            return false;
    }
    // The digit is a band name, not an index: '5' goes to slot 2.
    switch (freq) {
        case '1':
            out->freq = 0;
            break;
        case '2':
            out->freq = 1;
            break;
        case '5':
            out->freq = 2;
            break;
        default:
            return false;
    }
    if (type != 'L' && type != 'P') return false;
    out->type = type == 'L' ? 0 : 1;
    double ns = 0.0;
    // The value starts at column 27, or 48 with two names. The length is tested first so the scan
    // does not start past the terminator.
    if (27 + off >= len || text_scan(line + 27 + off, "%lf", &ns) != 1) return false;
    // Nanoseconds to metres: 1.250 ns becomes about 0.375 m.
    out->value = ns * 1e-9 * SPEED_OF_LIGHT;
    return true;
}

// The order of the names matters, so A/B and B/A are different records. An empty name2 matches
// only single-receiver records.
isb_record_t* find_record(nav_data_t* nav, const char* name1, const char* name2) {
    for (int i = 0; i < nav->isb_n; i++) {
        if (!std::strcmp(nav->isb[i].rcv1, name1) && !std::strcmp(nav->isb[i].rcv2, name2))
            return &nav->isb[i];
    }
    return nullptr;
}

// Appends a record in which only the given cell is set and the others are 0; store_line fills
// further cells as their lines arrive.
void add_value(nav_data_t* nav, const char* name1, const char* name2, const IsbLine& v, double value) {
    isb_record_t r{};
    std::snprintf(r.rcv1, sizeof r.rcv1, "%s", name1);
    std::snprintf(r.rcv2, sizeof r.rcv2, "%s", name2);
    r.isb[v.slot][v.freq][v.type] = value;
    addisbdata(nav, &r);
}

void store_line(nav_data_t* nav, const IsbLine& v) {
    // A table has one line per system, frequency and type, so later lines for the same names
    // change one cell of the existing record.
    if (isb_record_t* r = find_record(nav, v.name1, v.name2)) {
        trace_log(5, "code=%d,ifreq=%d,itype=%d,bias=%.3f\n", v.slot, v.freq, v.type, v.value);
        r->isb[v.slot][v.freq][v.type] = v.value;
        return;
    }
    // The pair goes in as written before its swapped twin, so a search from the front meets the
    // written order first.
    add_value(nav, v.name1, v.name2, v, v.value);
    // A pair of receivers also answers for the swapped pair, with the opposite sign.
    if (v.name2[0]) add_value(nav, v.name2, v.name1, v, -v.value);
}

void read_isb_file(const char* file, nav_data_t* nav) {
    trace_log(3, "readisbf: file=%s\n", file);
    FILE* fp = open_setting_file(file, kTableFileMax);
    if (!fp) {
        trace_log(2, "isb parameters file open error: %s\n", file);
        return;
    }
    enum { kNoLayout, kOneName, kTwoNames } layout = kNoLayout;
    char line[257];  // 256 characters and the end
    for (int number = 1; read_text_line(fp, line, sizeof line); number++) {
        // The first three lines are free text. Numbers start at 1 and match the line numbers given
        // in the error messages.
        if (number <= 3) continue;
        if (char* hash = std::strchr(line, '#')) *hash = '\0';
        for (size_t n = std::strlen(line); n > 0 && !std::isprint(static_cast<unsigned char>(line[n - 1]));) {
            line[--n] = '\0';
        }
        if (number == 4) {
            layout = !std::strcmp(line, kOneNameLayout)   ? kOneName
                     : !std::strcmp(line, kTwoNameLayout) ? kTwoNames
                                                          : kNoLayout;
            continue;
        }
        // Without a known layout all the remaining lines are passed over. Lines of 27 characters
        // or fewer cannot hold a value in either layout and are skipped without a message.
        if (layout == kNoLayout || std::strlen(line) <= 27) continue;
        IsbLine v;
        if (!parse_isb_line(line, layout == kTwoNames, &v)) {
            trace_log(2, "isb parameter error: %s (%s:%d)\n", line, file, number);
            text_print_file(stderr, "isb parameter error: %s (%s:%d)\n", line, file, number);
            continue;
        }
        // A blank first name would create a record that no receiver type can select, as setisb
        // ignores an empty rover type.
        if (!v.name1[0]) continue;
        store_line(nav, v);
    }
    std::fclose(fp);
}

// Finds the record of one receiver type without a partner. The scan goes to the end, so the last
// of several matches is returned, and null if there is none.
const isb_record_t* last_single(const nav_data_t* nav, const char* type) {
    const isb_record_t* found = nullptr;
    for (int i = 0; i < nav->isb_n; i++) {
        if (!nav->isb[i].rcv2[0] && !std::strcmp(nav->isb[i].rcv1, type)) found = &nav->isb[i];
    }
    return found;
}

// Overwrites every cell of the receiver's block. A sign of -1 serves a pair that was recorded the
// other way round.
void copy_block(const isb_record_t* r, double sign, nav_receiver_t* rcv) {
    for (int s = 0; s < 3; s++) {
        for (int f = 0; f < FREQ_SLOTS; f++) {
            for (int t = 0; t < 2; t++) rcv->bias.isb[s][f][t] = sign * r->isb[s][f][t];
        }
    }
}

}  // namespace

// Fills six values ordered by frequency, phase before code, so out[3] is the code bias of the
// second frequency. They come from the block that setisb has put into rcv.
void isb_for_system(int sys, const proc_options_t* opt, const nav_receiver_t* rcv, double* out) {
    for (int i = 0; i < 6; i++) out[i] = 0.0;
    const int slot = system_slot_index(sys);
    // Slots count from 1 here, unlike the array index below. Without a slot, or with another isb
    // option, the zeros set above are the answer.
    if (slot < 1 || opt->isb != 1) return;
    for (int f = 0; f < FREQ_SLOTS; f++) {
        for (int t = 0; t < 2; t++) out[f * 2 + t] = rcv->bias.isb[slot - 1][f][t];
    }
}

// Returns 0 and leaves out untouched for all receiver types except the one in the table, so the
// caller can tell that no values apply.
int isb_by_prn(int sat, const char* rectype, double* out) {
    if (std::strcmp(rectype, kNetG5) != 0) return 0;
    int prn = 0;
    const int sys = sat_system_of(sat, &prn);
    if (sys == SYS_GPS) {
        // The table's sign is reversed on output: PRN 3 gives -0.506304367 m.
        out[0] = -kNetG5Gps[prn - 1][0];
        out[1] = -kNetG5Gps[prn - 1][1];
    } else if (sys == SYS_QZS) {
        const int i = prn - QZS_PRN_MIN;
        // The table has four rows; higher PRNs get 0 instead of a read past its end.
        out[0] = i < 4 ? -kNetG5Qzs[i][0] : 0.0;
        out[1] = i < 4 ? -kNetG5Qzs[i][1] : 0.0;
    } else {
        trace_log(1, "isb (by prn) parameter error\n");
    }
    return 1;
}

// data must not point into nav->isb, because growing can move that array before the copy is made.
// For the same reason, record pointers held by a caller end with this call.
void addisbdata(nav_data_t* nav, const isb_record_t* data) {
    if (nav->isb_n >= nav->isb_nmax) {
        // Capacity runs 16, 32, 64 and so on, so adding many records seldom moves the array.
        const int nmax = nav->isb_nmax <= 0 ? kFirstCapacity : nav->isb_nmax * 2;
        auto* grown = static_cast<isb_record_t*>(std::realloc(nav->isb, sizeof(isb_record_t) * nmax));
        if (!grown) {
            trace_log(1, "addisbdata: memalloc error n=%dx%d\n", nmax,
                      static_cast<int>(sizeof(isb_record_t)));
            // When memory runs out all records are dropped, not just the new one. The three fields
            // are reset together so that later calls see an empty array.
            std::free(nav->isb);
            nav->isb = nullptr;
            nav->isb_n = nav->isb_nmax = 0;
            return;
        }
        nav->isb = grown;
        nav->isb_nmax = nmax;
    }
    nav->isb[nav->isb_n++] = *data;
}

int readisb(const char* file, nav_data_t* nav) {
    trace_log(3, "readisb : file=%s\n", file);
    // Clears all satellite biases, including those that readtec stores in cbias, so maps have to
    // be read after this call if their biases are to be kept.
    std::memset(nav->cbias, 0, sizeof nav->cbias);
    // Only the count is reset; the allocated array is used again.
    nav->isb_n = 0;
    const std::vector<std::string> files = expand_file_list(file, kMaxFiles);
    // Returns 0 only when no path results from the name. A file that cannot be opened is logged
    // and the result is still 1.
    if (files.empty()) return 0;
    for (const std::string& path : files) read_isb_file(path.c_str(), nav);
    return 1;
}

void setisb(const nav_data_t* nav, const char* rovtype, const char* basetype, nav_receiver_t* rov,
            nav_receiver_t* base) {
    trace_log(3, "setisb :\n");
    // Both blocks are cleared first, so a receiver without a matching record ends with zeros and
    // not with the values of an earlier call.
    rov->bias = isb_block_t{};
    base->bias = isb_block_t{};
    if (!rovtype || !rovtype[0] || nav->isb_n <= 0) return;
    // A record for the pair has priority. It holds the difference between the two receivers, so
    // the rover gets all of it and the base stays at 0.
    if (basetype && basetype[0]) {
        for (int i = 0; i < nav->isb_n; i++) {
            const isb_record_t& r = nav->isb[i];
            if (!std::strcmp(r.rcv1, rovtype) && !std::strcmp(r.rcv2, basetype)) {
                copy_block(&r, 1.0, rov);
                return;
            }
            // The pair is recorded in the other order: if A/B holds 0.375 m, rover B with base A
            // gets -0.375 m.
            if (!std::strcmp(r.rcv1, basetype) && !std::strcmp(r.rcv2, rovtype)) {
                copy_block(&r, -1.0, rov);
                return;
            }
        }
        // Without a pair record, each receiver gets the record of its own type, if there is one.
        if (const isb_record_t* r = last_single(nav, basetype)) copy_block(r, 1.0, base);
    }
    if (const isb_record_t* r = last_single(nav, rovtype)) copy_block(r, 1.0, rov);
}

int readL2C(const char* file, nav_data_t* nav) {
    trace_log(3, "readL2C: file=%s\n", file);
    // The old table is gone even if the file cannot be opened. After a later error the entries
    // read so far remain, so the return value has to be checked.
    nav->l2c = l2c_table_t{};
    FILE* fp = open_setting_file(file, kTableFileMax);
    if (!fp) {
        trace_log(1, "l2c file open error: %s", file);
        return -1;
    }
    char line[257];  // 256 characters and the end
    int result = 0;
    for (int number = 1; read_text_line(fp, line, sizeof line); number++) {
        if (number == 1) {
            if (std::strncmp(line, kL2cTitle, sizeof kL2cTitle - 1) != 0) {
                trace_log(1, "l2c file title error: %s\n", file);
                result = -1;
                break;
            }
            continue;
        }
        if (number <= 4) continue;
        const size_t len = std::strlen(line);
        // Length without the line end, so that the end does not become part of a name taken from a
        // short line.
        const size_t text_len = len > 0 && line[len - 1] == '\n' ? len - 1 : len;
        l2c_table_t& t = nav->l2c;
        // Lengths here include the line end. From 23 characters on there is room for the 20-column
        // name, a blank and a shift starting at column 21.
        if (len >= 23 && len <= 44) {
            // The name keeps its leading blanks: only the padding after it goes.
            std::memcpy(t.type[t.n], line, 20);
            int n = 20;
            while (n > 0 && t.type[t.n][n - 1] == ' ') n--;
            t.type[t.n][n] = '\0';
            // Stays 0 if the text after the name is not a number.
            double shift = 0.0;
            text_scan(line + 21, "%lf", &shift);
            // A line too short for a shift is all name and gets the usual quarter cycle, -0.25.
            t.shift[t.n] = shift;
        } else if (len <= 22 && text_len > 0) {
            std::memcpy(t.type[t.n], line, text_len);
            t.type[t.n][text_len] = '\0';
            t.shift[t.n] = -0.25;
        } else {
            // An empty line or one of more than 44 characters ends the reading with an error; it
            // is not skipped.
            trace_log(1, "l2c file format error: %s\n", file);
            result = -1;
            break;
        }
        // The count is raised first, so the hundredth entry already ends in an error and a valid
        // file has at most 99.
        if (++t.n >= 100) {
            trace_log(1, "l2c file size error: %s\n", file);
            result = -1;
            break;
        }
    }
    std::fclose(fp);
    if (result) return result;
    trace_log(4, "number of readL2C data: %d\n", nav->l2c.n);
    // An empty table is logged, yet the call still returns 0.
    if (nav->l2c.n == 0) trace_log(1, "no l2c data error: %s\n", file);
    return 0;
}

}  // namespace korvane::clas
