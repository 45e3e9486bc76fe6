/*
 * Reads RINEX observation text one epoch at a time into an array of satellite records. The
 * observation types of each system are first ranked into an index saying which frequency slot a
 * column feeds; the epoch line then gives the satellite count, and each satellite's values are
 * placed through that index. RINEX 2 names its satellites on the epoch line and spreads values
 * over several lines, while RINEX 3 puts the id and values on one line. Unwanted satellites are
 * still read through, because the next record is found only by consuming the lines of this one.
 */
#include <cfloat>
#include <cmath>
#include <cstring>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"
#include "clas/files/rinex_read.h"

namespace korvane::clas {

namespace {

constexpr int kSlotSys[RNX_SYSTEMS] = {SYS_GPS, SYS_GLO, SYS_GAL, SYS_QZS, SYS_SBAS, SYS_CMP};
constexpr const char* kShiftOption[RNX_SYSTEMS] = {"-GL", "-RL", "-EL", "-JL", "-SL", "-CL"};
// The position of a letter here is the type number that decode_obsdata switches on: C 0, L 1, D 2,
// S 3.
constexpr char kKinds[] = "CLDS";

// An unknown system falls back to slot 0, so a satellite about to be dropped still has a type list
// to tell how many RINEX 2 lines to consume.
int slot_of_system(int sys) {
    for (int s = 0; s < RNX_SYSTEMS; s++) {
        if (kSlotSys[s] == sys) return s;
    }
    return 0;
}

// RINEX 2: " 20  1  1  0  0 30.0000000  0 14G01G02G03G04G05G06G07G08G09G10G11G12"
//          "                                G13G14"
// RINEX 3: "> 2020 01 01 00 00 30.0000000  0 14 05"
int decode_obsepoch(FILE* fp, char* buff, double ver, gnss_time_t* time, int* flag, int* sats, int* fac) {
    trace_log(4, "decode_obsepoch: ver=%.2f\n", ver);
    int n;
    if (ver <= 2.99) {
        if ((n = rinex_int(text_field_to_number(buff, 29, 3))) <= 0) return 0;
        *flag = rinex_int(text_field_to_number(buff, 28, 1));
        // For these event flags n counts the special lines that follow, not satellites; time and
        // sats are left alone.
        if (*flag >= 3 && *flag <= 5) return n;
        if (text_field_to_time(buff, 0, 26, time)) {
            trace_log(2, "rinex obs invalid epoch: epoch=%26.26s\n", buff);
            return 0;
        }
        for (int i = 0, j = 32; i < n; i++, j += 3) {
            // Twelve ids of three columns fill columns 32 to 67, so the 13th starts a continuation
            // line. That line overwrites buff, which is why the epoch was parsed first.
            if (j >= 68) {
                if (!rinex_line(buff, fp)) break;
                j = 32;
            }
            // Ids past the array are dropped, but the loop runs on so that their continuation
            // lines are consumed.
            if (i < RNX_EPOCH_RECORDS) sats[i] = rinex_sat_field(rinex_at(buff, j), 3);
        }
    } else {
        if ((n = rinex_int(text_field_to_number(buff, 32, 3))) <= 0) return 0;
        *flag = rinex_int(text_field_to_number(buff, 31, 1));
        if (*flag >= 3 && *flag <= 5) return n;
        *fac = rinex_int(text_field_to_number(buff, 35, 2));
        if (buff[0] != '>' || text_field_to_time(buff, 1, 28, time)) {
            trace_log(2, "rinex obs invalid epoch: epoch=%29.29s\n", buff);
            return 0;
        }
    }
    if (trace_enabled(4)) trace_log(4, "decode_obsepoch: time=%s flag=%d\n", time_text(*time, 3), *flag);
    return n;
}

// Which of two or more pseudoranges of one frequency a RINEX 2.11 record keeps: a value over
// none, then the higher priority; the others keep their slot.
void pick_pseudorange(const signal_index_t* ind, const double* val, int* p, int slot) {
    // Only the first two pseudoranges of the slot are compared. On equal priority the first stays,
    // and when both are empty neither keeps the slot.
    int k[2], nk = 0;
    for (int i = 0; i < ind->n && nk < 2; i++) {
        if (ind->type[i] == 0 && p[i] == slot) k[nk++] = i;
    }
    if (nk < 2) return;
    const int a = k[0], b = k[1];
    int keep;
    if (val[a] == 0.0 && val[b] == 0.0)
        keep = -1;
    else if (val[b] == 0.0)
        keep = a;
    else if (val[a] == 0.0)
        keep = b;
    else
        keep = ind->pri[b] > ind->pri[a] ? b : a;
    p[a] = keep == a ? slot : -1;
    p[b] = keep == b ? slot : -1;
}

// "G01  20000000.123 7 105000000.12345 7      45.300  " (RINEX 3, 16 columns a value); RINEX 2
// writes five values a line without the id.
int decode_obsdata(FILE* fp, char* buff, double ver, int mask, const signal_index_t* index,
                   obs_record_t* obs) {
    trace_log(4, "decode_obsdata: ver=%.2f\n", ver);
    char satid[8] = "";
    bool keep = true;
    // RINEX 3 takes the satellite from this line; for RINEX 2 the caller has already set obs->sat
    // from the epoch line.
    if (ver > 2.99) {
        rinex_field_text(satid, buff, 3);
        obs->sat = static_cast<uint8_t>(sat_index_from_text(satid));
    }
    const int sys = sat_system_of(obs->sat, nullptr);
    if (!obs->sat) {
        trace_log(4, "decode_obsdata: unsupported sat sat=%s\n", satid);
        keep = false;
    } else if (!(sys & mask)) {
        keep = false;
    }
    const signal_index_t* ind = &index[slot_of_system(sys)];
    double val[RNX_TYPES] = {};
    uint8_t lli[RNX_TYPES] = {};
    for (int i = 0, j = ver <= 2.99 ? 0 : 3; i < ind->n; i++, j += 16) {
        // Five 16-column values fill 80 columns, so the sixth begins a new line. This comes before
        // the keep test so that dropped satellites use up their lines too.
        if (ver <= 2.99 && j >= 80) {
            if (!rinex_line(buff, fp)) break;
            j = 0;
        }
        if (!keep) continue;
        val[i] = text_field_to_number(buff, j, 14);
        // An empty field stays empty; the shift moves only values that were written.
        if (val[i] != 0.0) val[i] += ind->shift[i];
        // The digit after the 14-column value is the loss of lock indicator; only its two low bits
        // are kept, so 7 is stored as 3.
        lli[i] = static_cast<uint8_t>(rinex_int(text_field_to_number(buff, j + 14, 1)) & 3);
    }
    if (!keep) return 0;

    for (int s = 0; s < FREQ_SLOTS; s++) {
        obs->SNR[s] = obs->LLI[s] = obs->code[s] = 0;
        obs->L[s] = obs->P[s] = 0.0;
        obs->D[s] = 0.0f;
    }
    int p[RNX_TYPES];
    // Up to version 2.11 the slot comes straight from the frequency number, and the actual values
    // decide between rival pseudoranges. Later versions use the slots ranked in
    // build_signal_index.
    if (ver <= 2.11) {
        for (int i = 0; i < ind->n; i++) p[i] = ind->frq[i] >= 1 && ind->frq[i] <= 3 ? ind->frq[i] - 1 : -1;
        pick_pseudorange(ind, val, p, 0);
        pick_pseudorange(ind, val, p, 1);
    } else {
        for (int i = 0; i < ind->n; i++) p[i] = ind->pos[i];
    }
    for (int i = 0; i < ind->n; i++) {
        if (p[i] < 0 || val[i] == 0.0 || !std::isfinite(val[i])) continue;
        switch (ind->type[i]) {
            case 0:
                // The signal code is set only along with a pseudorange, so a slot holding phase
                // alone keeps code 0.
                obs->P[p[i]] = val[i];
                obs->code[p[i]] = ind->code[i];
                break;
            case 1:
                obs->L[p[i]] = val[i];
                obs->LLI[p[i]] = lli[i];
                break;
            case 2:
                // Converting a double beyond the float range is undefined, so such a Doppler is
                // left at 0.
                if (std::fabs(val[i]) <= FLT_MAX) obs->D[p[i]] = static_cast<float>(val[i]);
                break;
            case 3: {
                const double snr = val[i] * 4.0 + 0.5;  // 0.25 dB-Hz units
                // 45.3 dB-Hz gives 181.7 and is stored as 181, that is 45.25. Clamping comes
                // before the cast because a value outside 0 to 255 has no defined conversion.
                obs->SNR[p[i]] = !(snr > 0.0) ? 0 : snr >= 255.0 ? 255 : static_cast<uint8_t>(snr);
                break;
            }
            default:
                break;
        }
    }
    if (trace_enabled(4))
        trace_log(4, "decode_obsdata: time=%s sat=%2d\n", time_text(obs->time, 0), obs->sat);
    return 1;
}

}  // namespace

void build_signal_index(int sys, const char* opt, const char (*tobs)[4], signal_index_t* ind) {
    std::memset(ind, 0, sizeof *ind);
    int n = 0;
    // The list ends at the first empty name or at RNX_TYPES, which keeps the fixed arrays in
    // decode_obsdata within bounds.
    for (; n < RNX_TYPES && tobs[n][0]; n++) {
        ind->code[n] = obs_code_from_text(tobs[n] + 1, &ind->frq[n]);
        const char* k = std::strchr(kKinds, tobs[n][0]);
        ind->type[n] = static_cast<uint8_t>(k ? k - kKinds : 0);
        ind->pri[n] = static_cast<uint8_t>(obs_code_priority(sys, ind->code[n], opt));
        // -1 means the column is read but not stored, and it stays so unless the ranking below
        // picks its signal.
        ind->pos[n] = -1;
        if (sys == SYS_CMP) {
            if (ind->frq[n] == 5)
                ind->frq[n] = 2;
            else if (ind->frq[n] == 4)
                ind->frq[n] = 3;
        }
    }
    // "-GL1C=0.25": carrier phase of that signal moved by a quarter cycle.
    const char* prefix = kShiftOption[slot_of_system(sys)];
    for (const char* p = opt ? std::strchr(opt, '-') : nullptr; p; p = std::strchr(p + 1, '-')) {
        if (std::strncmp(p, prefix, 3) != 0) continue;
        char code[8] = "";
        double shift = 0.0;
        // For "-GL1C=0.25" the scan starts at "1C", which must equal the name after its first
        // letter, as in "L1C". An option lacking either part is ignored.
        if (text_scan(p + 3, "%2s=%lf", code, &shift) < 2) continue;
        for (int i = 0; i < n; i++) {
            if (ind->type[i] != 1 || std::strcmp(tobs[i] + 1, code) != 0) continue;
            ind->shift[i] = shift;
            trace_log(2, "phase shift: sys=%2d tobs=%s shift=%.3f\n", sys, tobs[i], shift);
        }
    }
    // Each frequency slot goes to one signal, the highest in priority, with the first listed
    // winning ties; priority 0 is never chosen. All types with the winner's code get the slot, so
    // if 1W outranks 1C, then C1W, L1W, D1W and S1W go in together and range and phase never mix
    // signals.
    for (int f = 1; f <= FREQ_SLOTS; f++) {
        int best = -1;
        for (int j = 0; j < n; j++) {
            if (ind->frq[j] != f || !ind->pri[j]) continue;
            if (best < 0 || ind->pri[j] > ind->pri[best]) best = j;
        }
        if (best < 0) continue;
        for (int j = 0; j < n; j++) {
            if (ind->code[j] == ind->code[best]) ind->pos[j] = f - 1;
        }
    }
    for (int i = 0; i < n; i++) {
        if (ind->code[i] && ind->pri[i] && ind->pos[i] < 0) {
            trace_log(4, "reject obs type: sys=%2d, obs=%s\n", sys, tobs[i]);
        }
    }
    ind->n = n;
}

int read_obs_epoch(FILE* fp, const char* opt, double ver, const rinex_obs_types_t tobs, int* flag,
                   obs_record_t* data) {
    const int mask = system_mask_from_options(opt);
    signal_index_t index[RNX_SYSTEMS];
    for (int s = 0; s < RNX_SYSTEMS; s++) build_signal_index(kSlotSys[s], opt, tobs[s], &index[s]);
    char buff[RNX_LINE];
    gnss_time_t time{};
    int sats[RNX_EPOCH_RECORDS] = {};
    int i = 0, n = 0, nsat = 0, fac = 0;
    obs_record_t spare;  // lines beyond the buffer are still read through
    while (rinex_line(buff, fp)) {
        if (i == 0) {
            // A count of 0 or an unreadable epoch leaves i at 0, so the next line is tried as an
            // epoch line until one fits.
            if ((nsat = decode_obsepoch(fp, buff, ver, &time, flag, sats, &fac)) <= 0) continue;
        } else if (*flag <= 2 || *flag == 6) {
            // n advances only for kept satellites, so a dropped one's record is cleared and reused
            // by the next. data must have room for RNX_EPOCH_RECORDS entries.
            obs_record_t* obs = n < RNX_EPOCH_RECORDS ? &data[n] : &spare;
            std::memset(obs, 0, sizeof *obs);
            obs->time = time;
            obs->sat = static_cast<uint8_t>(i - 1 < RNX_EPOCH_RECORDS ? sats[i - 1] : 0);
            obs->facility = fac;
            if (decode_obsdata(fp, buff, ver, mask, index, obs) && n < RNX_EPOCH_RECORDS) n++;
        }
        // i counts satellites or event lines, since decode_obsdata takes RINEX 2 continuation
        // lines itself. After an event block the return is 0, with *flag telling which event it
        // was.
        if (++i > nsat) return n;
    }
    // End of input gives -1 even part way through an epoch, whatever is already in data.
    return -1;
}

}  // namespace korvane::clas
