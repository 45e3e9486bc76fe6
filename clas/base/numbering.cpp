/*
 * Translates satellite and signal identifiers between numbers and texts, ranks observation codes
 * and tests signal strength against a mask. Satellite indexes form one run split into GPS, Galileo
 * and QZSS blocks, and the text conversions go through the system and PRN functions so that the
 * ranges are decided in one place. Code numbers index parallel constant tables. obs_code_priority
 * also reads the priority table in the shared engine state; the other functions depend on their
 * arguments and constants alone.
 */
#include "clas/base/numbering.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "clas/base/engine_state.h"
#include "clas/records/constants.h"

namespace korvane::clas {

namespace {

// Code texts by code number; frequency number of each in the same order. The list ends with
// an empty text, where a search by text stops.
constexpr const char* kCodeText[OBS_CODE_COUNT + 2] = {
    "",   "1C", "1P", "1W", "1Y", "1M", "1N", "1S", "1L", "1E", "1A", "1B", "1X", "1Z", "2C", "2D", "2S",
    "2L", "2X", "2P", "2W", "2Y", "2M", "2N", "5I", "5Q", "5X", "7I", "7Q", "7X", "6A", "6B", "6C", "6X",
    "6Z", "6S", "6L", "8L", "8Q", "8X", "2I", "2Q", "6I", "6Q", "3I", "3Q", "3X", "1I", "1Q", ""};
// The frequency number is not the digit of the code text: "5I" has 3, "7I" has 5 and "6A" has 4.
// Adding or moving a code means changing both tables together.
constexpr uint8_t kCodeFreq[OBS_CODE_COUNT + 1] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 1-13
                                                   2, 2, 2, 2, 2, 2, 2, 2, 2, 2,              // 14-23
                                                   3, 3, 3,                                   // 24-26
                                                   5, 5, 5,                                   // 27-29
                                                   4, 4, 4, 4, 4, 4, 4,                       // 30-36
                                                   6, 6, 6,                                   // 37-39
                                                   2, 2, 4, 4, 3, 3, 3, 1, 1};                // 40-48

// Indexed directly by frequency number; entry 0 is a filler for "no frequency".
constexpr double kCarrierHz[FREQ_COUNT + 1] = {0.0,       1575.42e6, 1227.60e6, 1176.45e6,
                                               1278.75e6, 1207.14e6, 1191.795e6};

// Row of the priority table and option prefix of each ranked system, in table order.
struct RankedSystem {
    int sys;
    const char* option;
};
// The position here is the first index into the engine state's priority rows, so reordering these
// entries would rank codes by another system's letters.
constexpr RankedSystem kRanked[6] = {{SYS_GPS, "-GL"}, {SYS_GLO, "-RL"},  {SYS_GAL, "-EL"},
                                     {SYS_QZS, "-JL"}, {SYS_SBAS, "-SL"}, {SYS_CMP, "-CL"}};

int ranked_row(int sys) {
    for (int i = 0; i < 6; ++i) {
        if (kRanked[i].sys == sys) return i;
    }
    return -1;
}

// A fixed set of characters, so parsing does not depend on the locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A decimal int as "%d" reads it (leading blanks, optional sign), saturating instead of
// overflowing; returns the character after the number, or null when no digit follows.
const char* read_int(const char* p, int* out) {
    while (is_blank(*p)) ++p;
    bool negative = false;
    // One sign at most is taken: "+-5" has no digit after the first sign and is refused.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // out is left untouched on this path.
    if (*p < '0' || *p > '9') return nullptr;
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Once v reaches 10000000000 further digits are consumed but not added, so v stays below
        // 100000000000 and cannot overflow. A long digit string then ends at 2147483647 below, and
        // the returned pointer still lies behind the whole number.
        if (v < 10000000000LL) v = v * 10 + (*p - '0');
    }
    if (negative) v = -v;
    if (v > 2147483647LL) v = 2147483647LL;
    if (v < -2147483647LL) v = -2147483647LL;
    *out = static_cast<int>(v);
    return p;
}

}  // namespace

int sat_index_from_prn(int sys, int prn) {
    // The GPS and Galileo cases test just the upper limit and rely on this check for the lower
    // one.
    if (prn <= 0) return 0;
    switch (sys) {
        case SYS_GPS:
            if (prn <= GPS_PRN_MAX) return prn - GPS_PRN_MIN + GPS_SAT_FIRST;
            return 0;
        case SYS_GAL:
            if (prn <= GAL_PRN_MAX) return prn - GAL_PRN_MIN + GAL_SAT_FIRST;
            return 0;
        case SYS_QZS:
            if (prn >= QZS_PRN_MIN && prn <= QZS_PRN_MAX) return prn - QZS_PRN_MIN + QZS_SAT_FIRST;
            return 0;
        // Some systems that have a code priority, such as SYS_GLO, still have no satellite index.
        default:
            return 0;
    }
}

// Inverse of sat_index_from_prn. Each block ends where the next begins, so the first-index
// constants must stay in the order GPS, Galileo, QZSS.
int sat_system_of(int sat, int* prn) {
    int sys = SYS_NONE;
    int p = 0;
    if (sat >= GPS_SAT_FIRST && sat < GAL_SAT_FIRST) {
        sys = SYS_GPS;
        p = sat - GPS_SAT_FIRST + GPS_PRN_MIN;
    } else if (sat >= GAL_SAT_FIRST && sat < QZS_SAT_FIRST) {
        sys = SYS_GAL;
        p = sat - GAL_SAT_FIRST + GAL_PRN_MIN;
    } else if (sat >= QZS_SAT_FIRST && sat <= SAT_COUNT) {
        sys = SYS_QZS;
        p = sat - QZS_SAT_FIRST + QZS_PRN_MIN;
    }
    if (prn) *prn = p;
    return sys;
}

int sat_index_from_text(const char* text) {
    if (!text) return 0;
    int n = 0;
    // The bare number is tried first. read_int stops at the first non-digit, so trailing
    // characters are ignored and "12abc" is GPS 12.
    if (read_int(text, &n)) {
        if (n >= GPS_PRN_MIN && n <= GPS_PRN_MAX) return sat_index_from_prn(SYS_GPS, n);
        if (n >= QZS_PRN_MIN && n <= QZS_PRN_MAX) return sat_index_from_prn(SYS_QZS, n);
        return 0;
    }
    const char letter = text[0];
    // The test for an empty text must come first, since text + 1 would lie beyond its terminator.
    // Blanks may follow the letter but not precede it: "G 5" is read, " G05" gives 0.
    if (letter == '\0' || !read_int(text + 1, &n)) return 0;
    switch (letter) {
        case 'G':
            return sat_index_from_prn(SYS_GPS, n);
        case 'E':
            return sat_index_from_prn(SYS_GAL, n);
        // The range is checked before 192 is added, so a saturated number cannot overflow.
        case 'J':
            // QZSS texts number the PRNs from 193 as J01.
            return n >= 1 && n <= QZS_PRN_MAX - QZS_PRN_MIN + 1 ? sat_index_from_prn(SYS_QZS, n + 192) : 0;
        default:
            return 0;
    }
}

void sat_index_to_text(int sat, char* text) {
    int prn = 0;
    switch (sat_system_of(sat, &prn)) {
        case SYS_GPS:
            std::snprintf(text, 4, "G%02d", prn);
            break;
        case SYS_GAL:
            std::snprintf(text, 4, "E%02d", prn);
            break;
        case SYS_QZS:
            // PRN 193 prints as "J01", the form sat_index_from_text reads back.
            std::snprintf(text, 4, "J%02d", prn - 192);
            break;
        default:
            text[0] = '\0';
    }
}

// The search starts at 1 because entry 0 is empty and would end it at once. The match is exact,
// including case.
uint8_t obs_code_from_text(const char* text, int* freq) {
    if (text) {
        for (int i = 1; *kCodeText[i]; ++i) {
            if (std::strcmp(kCodeText[i], text) == 0) {
                if (freq) *freq = kCodeFreq[i];
                return static_cast<uint8_t>(i);
            }
        }
    }
    if (freq) *freq = 0;
    return 0;
}

const char* obs_code_to_text(int code, int* freq) {
    if (code < 1 || code > OBS_CODE_COUNT) {
        if (freq) *freq = 0;
        return "";
    }
    if (freq) *freq = kCodeFreq[code];
    return kCodeText[code];
}

// Options are looked at before the table, and the first one naming both the system and the code's
// band decides. With "-GL1W", GPS code 1W gets 15 and 1C gets 0, while 2W is still ranked by the
// table.
int obs_code_priority(int sys, int code, const char* opt) {
    const int row = ranked_row(sys);
    if (row < 0) return 0;
    int freq = 0;
    const char* text = obs_code_to_text(code, &freq);
    // Frequency 0 means an invalid code; going on would index the table with -1 and read past an
    // empty text.
    if (freq == 0) return 0;

    if (opt) {
        const char* prefix = kRanked[row].option;
        for (const char* p = std::strchr(opt, '-'); p; p = std::strchr(p + 1, '-')) {
            if (std::strncmp(p, prefix, 3) != 0) continue;
            // The option's code as "%2s" reads it: blanks skipped, then up to two characters.
            const char* q = p + 3;
            while (is_blank(*q)) ++q;
            if (*q == '\0') continue;
            const char band = q[0];
            // An option with a band but no attribute, such as "-GL1", matches no code, so every
            // code of that band gets 0.
            const char attr = is_blank(q[1]) ? '\0' : q[1];
            if (band != text[0]) continue;
            return attr == text[1] ? 15 : 0;
        }
    }
    const char* letters = engine_state().code_priority.rows[row][freq - 1];
    // With letters "PYW", for example, P gives 14, Y gives 13 and W gives 12; a letter not listed
    // gives 0.
    const char* hit = std::strchr(letters, text[1]);
    return hit ? 14 - static_cast<int>(hit - letters) : 0;
}

double carrier_frequency(int freq) { return freq >= 1 && freq <= FREQ_COUNT ? kCarrierHz[freq] : 0.0; }

int snr_mask_rejects(int rcv, int slot, double el, double snr, const snr_mask_t* mask) {
    // A missing or disabled mask, or an index out of range, rejects nothing.
    if (!mask || rcv < 0 || rcv > 1 || !mask->enable[rcv] || slot < 0 || slot >= FREQ_SLOTS) return 0;
    const double* row = mask->mask[slot];
    // Bin values apply at 5, 15, 25 degrees and so on, with linear interpolation between them. At
    // 20 degrees x is 2.5, so i is 2, a is 0.5 and the limit is the mean of row[1] and row[2].
    const double x = (el * kRadToDeg + 5.0) / 10.0;
    double minsnr;
    // A NaN elevation compares false everywhere and takes the lowest bin.
    if (!(x >= 1.0)) {
        minsnr = row[0];
    } else if (x >= SNR_MASK_BINS) {
        minsnr = row[SNR_MASK_BINS - 1];
    } else {
        const int i = static_cast<int>(std::floor(x));
        const double a = x - i;
        minsnr = (1.0 - a) * row[i - 1] + a * row[i];
    }
    // An SNR equal to the limit passes, and so does a NaN, because the comparison is then false.
    return minsnr > snr ? 1 : 0;
}

}  // namespace korvane::clas
