// QZSS LEX messages: decoding into the navigation data (types 10, 11 and 12), the ".lex" log
// reader and writer, and the converter from raw LEX frame files to logs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/paths.h"
#include "clas/base/setting_file.h"
#include "clas/base/trace.h"
#include "clas/codecs/bits.h"
#include "clas/codecs/checksums.h"
#include "clas/codecs/lex.h"
#include "clas/codecs/rtcm.h"
#include "clas/records/constants.h"

namespace korvane::clas {
namespace {

// Length of one ephemeris block: the seventh and last isc field starts at bit 386 + 13 * 6 = 464
// and is 13 bits wide.
constexpr int kEphBits = 477;
constexpr int kHealthFields = 35;
constexpr uint32_t kLexPreamble = 0x1ACFFC1D;
constexpr int kFrameBytes = 250;
constexpr int kPrefixBytes = 24;
// Orbit and clock of a satellite are joined only when their epochs differ by less than this.
constexpr double kPairAge = 60.0;  // s

// Reads fields of the data part; a field beyond it reads as 0 (the fixed layouts of types 10
// and 11 lie inside it; the embedded messages of type 12 are checked before they are read).
uint32_t get_u(const uint8_t* d, int pos, int n) {
    return pos + n <= LEX_DATA_BITS ? bits_get_unsigned(d, pos, n) : 0;
}
int32_t get_s(const uint8_t* d, int pos, int n) {
    return pos + n <= LEX_DATA_BITS ? bits_get_signed(d, pos, n) : 0;
}
// Signed field scaled by 2^-e, so e is the negated exponent of the field's least significant bit.
double get_s2(const uint8_t* d, int pos, int n, int e) { return std::ldexp(get_s(d, pos, n), -e); }

// Frame time (out) and ephemeris epoch of the first 49 bits.
void decode_lextof(const uint8_t* d, gnss_time_t* tof, gnss_time_t* toe) {
    trace_log(3, "decode_lextof:\n");
    const int tow = static_cast<int>(get_u(d, 0, 20));
    const int week = static_cast<int>(get_u(d, 20, 13));
    // The field counts steps of 15 s.
    const int toes = static_cast<int>(get_u(d, 33, 16)) * 15;
    *tof = gps_week_to_time(week, tow);
    *toe = gps_week_to_time(week, toes);
    // The message has one week number, which belongs to tow, so toe can land in the wrong week
    // near a rollover. Moving it to within half a week of tof repairs that: with tow 604790 and
    // toes 0, dt is -604790 and toe moves one week forward.
    const double dt = time_diff_seconds(*toe, *tof);
    if (dt > 302400.0) {
        *toe = time_add_seconds(*toe, -604800.0);
    } else if (dt < -302400.0) {
        *toe = time_add_seconds(*toe, 604800.0);
    }
    trace_log(3, "decode_lextof: tow=%d week=%d toe=%d\n", tow, week, toes);
    if (trace_enabled(4)) {
        char a[kTimeTextSize], b[kTimeTextSize];
        time_format(*tof, a, 3);
        time_format(*toe, b, 3);
        trace_log(4, "decode_lextof: tof=%s toe=%s\n", a, b);
    }
}

// Fields 0-2 belong to QZSS PRN 193-195 and fields 3-34 to GPS PRN 1-32. Only health and tof of a
// slot change, so an ephemeris already stored there stays usable with the new health.
void decode_lexhealth(const uint8_t* d, int pos, gnss_time_t tof, nav_data_t* nav) {
    trace_log(3, "decode_lexhealth: tof=%s\n", time_text(tof, 0));
    for (int i = 0; i < kHealthFields; ++i) {
        const int health = static_cast<int>(get_u(d, pos + 5 * i, 5));
        const int sat = i < 3 ? sat_index_from_prn(SYS_QZS, 193 + i) : sat_index_from_prn(SYS_GPS, i - 2);
        // Without this check a satellite that has no index would be written in front of the array.
        if (sat <= 0) continue;
        nav->lexeph[sat - 1].health = static_cast<uint8_t>(health);
        nav->lexeph[sat - 1].tof = tof;
        trace_log(4, "sat=%2d health=%d\n", sat, health);
    }
}

// Stores one ephemeris block in the slot of its satellite. The block carries no epoch of its own,
// so toe comes from decode_lextof; health and tof of the slot are left to decode_lexhealth.
void decode_lexeph(const uint8_t* d, int pos, gnss_time_t toe, nav_data_t* nav) {
    trace_log(3, "decode_lexeph: toe=%s\n", time_text(toe, 0));
    const int prn = static_cast<int>(get_u(d, pos, 8));
    // 255 marks an unused block and is passed over without a trace message, unlike the unknown
    // PRNs below.
    if (prn == 255) return;
    int sat = 0;
    if (prn >= 1 && prn <= 32) {
        sat = sat_index_from_prn(SYS_GPS, prn);
    } else if (prn >= 193 && prn <= 195) {
        sat = sat_index_from_prn(SYS_QZS, prn);
    }
    if (sat <= 0) {
        trace_log(2, "lex ephemeris prn error prn=%d\n", prn);
        return;
    }
    lex_eph_t& e = nav->lexeph[sat - 1];
    e.toe = toe;
    e.sat = sat;
    e.ura = static_cast<uint8_t>(get_u(d, pos + 8, 4));
    for (int i = 0; i < 3; ++i) {
        // 33-bit signed: the high 32 bits times 2 plus the low bit.
        const int p = pos + 12 + 33 * i;
        // get_s with 33 bits would lose the top bit, which is the sign. All ones gives -1 * 2 + 1
        // = -1, then the scaling by 2^-6; a double holds the 33 bits exactly.
        e.pos[i] = std::ldexp(static_cast<double>(get_s(d, p, 32)) * 2.0 + get_u(d, p + 32, 1), -6);
        e.vel[i] = get_s2(d, pos + 111 + 28 * i, 28, 15);
        e.acc[i] = get_s2(d, pos + 195 + 24 * i, 24, 24);
        e.jerk[i] = get_s2(d, pos + 267 + 20 * i, 20, 32);
    }
    e.af0 = get_s2(d, pos + 327, 26, 35);
    e.af1 = get_s2(d, pos + 353, 20, 48);
    e.tgd = get_s2(d, pos + 373, 13, 35);
    for (int i = 0; i < 7; ++i) e.isc[i] = get_s2(d, pos + 386 + 13 * i, 13, 35);
    // The message carries seven values; the eighth is cleared so that the slot holds nothing
    // older.
    e.isc[7] = 0.0;
    trace_log(4, "sat=%2d toe=%s pos=%.3f %.3f %.3f vel=%.5f %.5f %.5f\n", sat, time_text(toe, 0), e.pos[0],
              e.pos[1], e.pos[2], e.vel[0], e.vel[1], e.vel[2]);
    trace_log(4, "clk=%11.3f %8.5f tgd=%7.3f\n", e.af0 * 1e9, e.af1 * 1e9, e.tgd * 1e9);
    trace_log(4, "isc=%6.3f %6.3f %6.3f %6.3f %6.3f %6.3f %6.3f\n", e.isc[0] * 1e9, e.isc[1] * 1e9,
              e.isc[2] * 1e9, e.isc[3] * 1e9, e.isc[4] * 1e9, e.isc[5] * 1e9, e.isc[6] * 1e9);
}

// Builds the model in a local record and stores it in one assignment, so the previous model is
// replaced as a whole or, when tow is all ones, kept as it is.
void decode_lexion(const uint8_t* d, int pos, gnss_time_t tof, nav_data_t* nav) {
    trace_log(3, "decode_lexion: tof=%s\n", time_text(tof, 0));
    const uint32_t tow = get_u(d, pos, 20);
    if (tow == 0xFFFFF) return;
    lex_iono_t ion{};
    ion.t0 = gps_week_to_time(static_cast<int>(get_u(d, pos + 20, 13)), tow);
    // Sent in minutes, while lexioncorr compares seconds.
    ion.tspan = get_u(d, pos + 33, 8) * 60.0;
    ion.pos0[0] = get_s(d, pos + 41, 19) * 1e-5;
    ion.pos0[1] = get_s(d, pos + 60, 20) * 1e-5;
    // The first index is the power of the latitude offset and the second that of the longitude
    // offset, in radians, as lexioncorr evaluates them. The scale differs between coefficients, so
    // the lines cannot be folded into one loop with a common factor.
    ion.coef[0][0] = get_s(d, pos + 80, 22) * 1e-3;
    ion.coef[1][0] = get_s(d, pos + 102, 22) * 1e-2;
    ion.coef[2][0] = get_s(d, pos + 124, 22) * 1e-2;
    ion.coef[0][1] = get_s(d, pos + 146, 22) * 1e-2;
    ion.coef[1][1] = get_s(d, pos + 168, 22) * 1e-2;
    ion.coef[2][1] = get_s(d, pos + 190, 22) * 1e-1;
    nav->lexion = ion;
    trace_log(4, "t0=%s tspan=%.0f pos0=%.1f %.1f coef=%.3f %.3f %.3f %.3f %.3f %.3f\n", time_text(ion.t0, 0),
              ion.tspan, ion.pos0[0] * kRadToDeg, ion.pos0[1] * kRadToDeg, ion.coef[0][0], ion.coef[1][0],
              ion.coef[2][0], ion.coef[0][1], ion.coef[1][1], ion.coef[2][1]);
}

// Layout of one embedded SSR message: where its satellite count lies, its header bits and the
// bits per satellite; for code-bias messages the width of the satellite number before the
// 5-bit bias count (the satellite then takes that width plus 5 plus 19 per bias).
struct SsrLayout {
    int count_at, count_bits, header_bits, sat_bits, bias_id_bits;
};

// Message types with the same field widths share an entry. In each entry header_bits equals
// count_at + count_bits, because the satellite count ends the header. A sat_bits of 0 goes with a
// nonzero bias_id_bits and marks the code-bias messages, whose satellites vary in length.
bool ssr_layout(int type, SsrLayout* l) {
    switch (type) {
        case 1057:
        case 1240:
            return *l = {62, 6, 68, 135, 0}, true;
        case 1058:
        case 1241:
            return *l = {61, 6, 67, 76, 0}, true;
        case 1059:
        case 1242:
            return *l = {61, 6, 67, 0, 6}, true;
        case 1060:
        case 1243:
            return *l = {62, 6, 68, 205, 0}, true;
        case 1061:
        case 1244:
            return *l = {61, 6, 67, 12, 0}, true;
        case 1062:
        case 1245:
            return *l = {61, 6, 67, 28, 0}, true;
        case 1063:
            return *l = {59, 6, 65, 134, 0}, true;
        case 1064:
            return *l = {58, 6, 64, 75, 0}, true;
        case 1065:
            return *l = {58, 6, 64, 0, 5}, true;
        case 1066:
            return *l = {59, 6, 65, 204, 0}, true;
        case 1067:
            return *l = {58, 6, 64, 11, 0}, true;
        case 1068:
            return *l = {58, 6, 64, 27, 0}, true;
        case 1246:
            return *l = {62, 4, 66, 133, 0}, true;
        case 1247:
            return *l = {61, 4, 65, 74, 0}, true;
        case 1248:
            return *l = {61, 4, 65, 0, 4}, true;
        case 1249:
            return *l = {62, 4, 66, 203, 0}, true;
        case 1250:
            return *l = {61, 4, 65, 10, 0}, true;
        case 1251:
            return *l = {61, 4, 65, 26, 0}, true;
        default:
            return false;
    }
}

// Bits of the embedded message at b, or -1 when a field its length depends on lies beyond the
// data part (the message then cannot fit either).
int ssr_message_bits(const uint8_t* d, int b, const SsrLayout& l) {
    // The count must be checked before it is read, since bits_get_unsigned has no bounds of its
    // own.
    if (b + l.count_at + l.count_bits > LEX_DATA_BITS) return -1;
    const int nsat = static_cast<int>(bits_get_unsigned(d, b + l.count_at, l.count_bits));
    // Type 1057 with 10 satellites takes 68 + 10 * 135 = 1418 bits.
    if (l.bias_id_bits == 0) return l.header_bits + nsat * l.sat_bits;
    int pos = b + l.header_bits;
    for (int i = 0; i < nsat; ++i) {
        if (pos + l.bias_id_bits + 5 > LEX_DATA_BITS) return -1;
        const int nbias = static_cast<int>(bits_get_unsigned(d, pos + l.bias_id_bits, 5));
        // Each satellite's bias count decides where the next one starts, so the blocks have to be
        // walked in order. Type 1059 with two satellites of 3 and 2 biases takes 67 + 68 + 49 =
        // 184 bits. The last block may still run past the data part here; the caller checks the
        // total.
        pos += l.bias_id_bits + 5 + 19 * nbias;
    }
    return pos - b;
}

// Pairs an updated satellite's corrections of the working decoder with the stock and publishes
// complete records.
void pair_corrections(ssr_sat_t& rec, ssr_sat_t& stock, ssr_sat_t& published) {
    // The caller scans the satellites after nearly every byte of a frame; clearing the flag makes
    // each update count once.
    rec.update = 0;
    if (rec.t0[SSR_URA].time != 0) {
        stock.t0[SSR_URA] = rec.t0[SSR_URA];
        stock.udi[SSR_URA] = rec.udi[SSR_URA];
        stock.iod[SSR_URA] = rec.iod[SSR_URA];
        stock.ura = rec.ura;
    }
    // The high-rate clock is stored in the stock's ordinary clock slot, and its value becomes the
    // constant term with no drift terms. A published pair therefore shows it as SSR_CLOCK.
    if (rec.t0[SSR_HRCLOCK].time != 0) {
        stock.t0[SSR_CLOCK] = rec.t0[SSR_HRCLOCK];
        stock.udi[SSR_CLOCK] = rec.udi[SSR_HRCLOCK];
        stock.iod[SSR_CLOCK] = rec.iod[SSR_HRCLOCK];
        stock.dclk[0] = rec.hrclk;
        stock.dclk[1] = stock.dclk[2] = 0.0;
        // The orbit may be older or newer than the clock: the age counts both ways.
        if (stock.iod[SSR_ORBIT] == rec.iod[SSR_HRCLOCK] &&
            std::fabs(time_diff_seconds(stock.t0[SSR_ORBIT], rec.t0[SSR_HRCLOCK])) < kPairAge) {
            // The working record takes over the pair as well, so later messages of the same data
            // part build on it. Until a pair is complete, the published record keeps its former
            // content.
            rec = stock;
            published = rec;
        }
    } else if (rec.t0[SSR_ORBIT].time != 0) {
        stock.t0[SSR_ORBIT] = rec.t0[SSR_ORBIT];
        stock.udi[SSR_ORBIT] = rec.udi[SSR_ORBIT];
        stock.iod[SSR_ORBIT] = rec.iod[SSR_ORBIT];
        stock.iode = rec.iode;
        stock.refd = rec.refd;
        for (int i = 0; i < 3; ++i) {
            stock.deph[i] = rec.deph[i];
            stock.ddeph[i] = rec.ddeph[i];
        }
        // The mirror of the test above: whichever half arrives second completes the pair. With
        // equal issue numbers, an orbit 30 s older than the clock is joined, one exactly 60 s away
        // is not.
        if (stock.iod[SSR_CLOCK] == rec.iod[SSR_ORBIT] &&
            std::fabs(time_diff_seconds(stock.t0[SSR_CLOCK], rec.t0[SSR_ORBIT])) < kPairAge) {
            rec = stock;
            published = rec;
        }
    } else {
        // With neither a high-rate clock nor an orbit there is nothing to pair, so corrections
        // such as code biases go out at once.
        published = rec;
    }
}

// The block comes from calloc and so has to go back through free, not delete.
struct FreeRtcm {
    void operator()(rtcm_ctl_t* p) const noexcept { std::free(p); }
};

// Cuts the data part into its SSR messages, wraps each in an RTCM 3 frame and feeds it to the
// stream decoder. The messages carry no length, so it is worked out from type and counts; after an
// unknown type or an impossible size the next start cannot be found and the rest is dropped.
// Messages decoded before that point keep their effect.
void decode_lextype12(const uint8_t* d, nav_data_t* nav, gnss_time_t* tof) {
    trace_log(3, "decode_lextype12:\n");
    *tof = gps_week_to_time(static_cast<int>(get_u(d, 20, 13)), get_u(d, 0, 20));
    // A whole control block is far too large for the stack.
    std::unique_ptr<rtcm_ctl_t, FreeRtcm> work(static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t))));
    // tof is already set here, and lexupdatecorr still returns 1.
    if (!work) {
        trace_log(1, "lex 12: memory allocation error\n");
        return;
    }
    for (int i = 0; i < SAT_COUNT; ++i) {
        // Starting from the published corrections keeps those values that the coming messages do
        // not carry. The cleared flag makes sure only satellites touched by this data part are
        // paired.
        work->ssr[i] = nav->ssr[i];
        work->ssr[i].update = 0;
    }
    // The working block lasts for one call only; the stock outlives it, which lets an orbit and a
    // clock from different LEX messages meet.
    ssr_sat_t* stock = engine_state().lex.stock;
    uint8_t frame[3 + LEX_DATA_BYTES + 3];
    // The first message follows the 20-bit time of week and the 13-bit week.
    for (int b = 33;;) {
        const int type = static_cast<int>(get_u(d, b, 12));
        if (type == 0) return;
        SsrLayout layout{};
        if (!ssr_layout(type, &layout)) {
            trace_log(2, "lex 12: unsupported type=%4d\n", type);
            return;
        }
        const int bits = ssr_message_bits(d, b, layout);
        const int len = bits < 0 ? -1 : (bits + 7) / 8;
        // Messages fill whole bytes, so the rounded length must fit. Type 1057 with 10 satellites
        // needs 178 bytes and, from bit 33, ends at bit 1457 of 1696.
        if (len < 0 || b + 8 * len > LEX_DATA_BITS) {
            trace_log(2, "lex 12: invalid ssr size: len=%4d\n", len);
            return;
        }
        frame[0] = 0xD3;
        frame[1] = static_cast<uint8_t>(len >> 8 & 3);
        frame[2] = static_cast<uint8_t>(len & 0xFF);
        // Messages start at bit 33 plus whole bytes, never on a byte boundary of d, so each byte
        // is put together from two.
        for (int i = 0; i < len; ++i) frame[3 + i] = static_cast<uint8_t>(bits_get_unsigned(d, b + 8 * i, 8));
        // RTCM 3 frames end in a CRC-24Q over header and body, high byte first. The embedded
        // message has none, so it is computed here.
        const uint32_t crc = crc24q(frame, 3 + len);
        frame[3 + len] = static_cast<uint8_t>(crc >> 16);
        frame[4 + len] = static_cast<uint8_t>(crc >> 8);
        frame[5 + len] = static_cast<uint8_t>(crc);
        // SSR epochs come without a week number; the frame time supplies the reference and is set
        // again before each frame.
        work->time = *tof;
        for (int i = 0; i < len + 6; ++i) {
            if (input_rtcm3(work.get(), frame[i]) == -1) continue;
            for (int s = 0; s < SAT_COUNT; ++s) {
                if (work->ssr[s].update) pair_corrections(work->ssr[s], stock[s], nav->ssr[s]);
            }
        }
        b += 8 * len;
        // b is always 33 plus a multiple of 8, so 1681 is the last start let through; its 12-bit
        // type ends at bit 1693. The shortest header takes 8 bytes, so b grows on every pass.
        if (b > 1682) return;
    }
}

// Only the text after the last dot counts, and mixed case such as ".Lex" is refused.
bool has_lex_extension(const char* file) {
    const char* dot = std::strrchr(file, '.');
    return dot != nullptr && (std::strcmp(dot, ".lex") == 0 || std::strcmp(dot, ".LEX") == 0);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Opens path for writing, owner-only, refusing a symbolic link there.
FILE* create_output(const char* path) { return create_private_file(path, "w", O_NOFOLLOW); }

}  // namespace

// Dispatches on the message type. A 1 says that the type is handled, not that every block in it
// was usable: unknown PRNs or a broken type 12 message still give 1. For other types nav and tof
// stay untouched.
int lexupdatecorr(const lex_message_t* msg, nav_data_t* nav, gnss_time_t* tof) {
    trace_log(3, "lexupdatecorr: type=%d\n", msg->type);
    const uint8_t* d = msg->data;
    gnss_time_t toe{};
    switch (msg->type) {
        case 10:
            trace_log(3, "decode_lextype10:\n");
            // Must come first: the health fields need tof and the ephemerides need toe.
            decode_lextof(d, tof, &toe);
            decode_lexhealth(d, 49, *tof, nav);
            // The 35 health fields of 5 bits from bit 49 end at 224. Three blocks then start at
            // 224, 701 and 1178 and end at 1655, inside the data part.
            for (int pos : {224, 224 + kEphBits, 224 + 2 * kEphBits}) decode_lexeph(d, pos, toe, nav);
            return 1;
        case 11:
            trace_log(3, "decode_lextype11:\n");
            decode_lextof(d, tof, &toe);
            decode_lexhealth(d, 49, *tof, nav);
            for (int pos : {224, 224 + kEphBits}) decode_lexeph(d, pos, toe, nav);
            // The ionosphere model takes the place of the third ephemeris block, at bit 1178.
            decode_lexion(d, 224 + 2 * kEphBits, *tof, nav);
            return 1;
        case 12:
            decode_lextype12(d, nav, tof);
            return 1;
        case 20:
            trace_log(3, "decode_lextype20:\n");
            return 0;
        default:
            trace_log(2, "unsupported lex message: type=%2d\n", msg->type);
            return 0;
    }
}

// Adds to whatever the list already holds, so the caller must pass a list that is zeroed or was
// filled by an earlier call. Malformed lines are traced and skipped, and a log without a single
// usable line still gives 1.
int readmsgs(const char* file, int sel, lex_message_list_t* list) {
    trace_log(3, "readmsgs: file=%s sel=%d\n", file, sel);
    if (!has_lex_extension(file)) return 0;
    FILE* fp = open_setting_file(file, kTableFileMax);
    if (fp == nullptr) {
        trace_log(2, "lex message log open error: %s\n", file);
        return 0;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, fp)) {
        int prn = 0, type = 0, alert = 0;
        const char* sep = std::strstr(line, ": ");
        if (std::sscanf(line, "%d %d %d", &prn, &type, &alert) < 3 || sep == nullptr) {
            trace_log(2, "invalid lex log: %s\n", line);
            continue;
        }
        if (sel != 0 && sel != prn) continue;
        if (list->n >= list->nmax) {
            // A capacity that doubling would carry past INT_MAX counts as a failed growth.
            const int nmax = list->nmax <= 0 ? 1024 : list->nmax <= INT_MAX / 2 ? list->nmax * 2 : -1;
            void* grown = nmax > 0
                              ? std::realloc(list->msgs, sizeof(lex_message_t) * static_cast<size_t>(nmax))
                              : nullptr;
            if (grown == nullptr) {
                trace_log(1, "lexreadmsg malloc error: nmax=%d\n", nmax);
                // A failed realloc leaves the old block allocated, so it is released here;
                // messages from earlier calls are lost with it.
                std::free(list->msgs);
                list->msgs = nullptr;
                list->n = list->nmax = 0;
                std::fclose(fp);
                return 0;
            }
            list->msgs = static_cast<lex_message_t*>(grown);
            list->nmax = nmax;
        }
        lex_message_t& m = list->msgs[list->n++];
        // Memory from realloc is not initialised. Zeroing the entry makes the bytes that a short
        // line does not supply read as 0.
        m = lex_message_t{};
        m.prn = prn;
        m.type = type;
        m.alert = alert;
        const char* p = sep + 2;
        for (int i = 0; i < LEX_DATA_BYTES && p[0] != '\0' && p[0] != '\n'; ++i, p += 2) {
            const int hi = hex_value(p[0]);
            const int lo = p[1] != '\0' ? hex_value(p[1]) : -1;
            // A pair with a bad digit leaves its byte 0 but still takes up its place, so the bytes
            // after it stay aligned.
            if (hi >= 0 && lo >= 0) m.data[i] = static_cast<uint8_t>(hi << 4 | lo);
            // Stops before the step of two would jump over the end of the text, as with an odd
            // digit count: "A" and a newline store nothing.
            if (p[1] == '\0' || p[1] == '\n') break;
        }
    }
    std::fclose(fp);
    return 1;
}

// Writes the form that readmsgs parses: three integers, then the hex digits after the first ": ".
int lexoutmsg(FILE* fp, const lex_message_t* msg) {
    trace_log(4, "lexoutmsg:\n");
    std::fprintf(fp, "%3d %2d %1d : ", msg->prn, msg->type, msg->alert);
    for (uint8_t b : msg->data) std::fprintf(fp, "%02X", b);
    return std::fprintf(fp, "\n");
}

int lexconvbin(int type, int format, const char* infile, const char* outfile) {
    trace_log(3, "lexconvbin:type=%d infile=%s outfile=%s\n", type, infile, outfile);
    // The input is opened first, so a missing input file never creates or touches the output.
    FILE* in = open_setting_file(infile, kDataFileMax);
    if (in == nullptr) {
        trace_log(1, "lexconvbin infile open error: %s\n", infile);
        return 0;
    }
    FILE* out = create_output(outfile);
    if (out == nullptr) {
        trace_log(1, "lexconvbin outfile open error: %s\n", outfile);
        std::fclose(in);
        return 0;
    }
    const int start = format == 0 ? 0 : kPrefixBytes;
    const size_t record = static_cast<size_t>(start + kFrameBytes);
    uint8_t buf[kPrefixBytes + kFrameBytes];
    int count = 0;
    // An incomplete record at the end of the file ends the loop and is dropped.
    while (std::fread(buf, 1, record, in) == record) {
        const uint8_t* f = buf + start;
        const uint32_t preamble = bits_get_unsigned(f, 0, 32);
        // A bad record is skipped whole. There is no search for the next preamble, so the file has
        // to stay aligned to the record size.
        if (preamble != kLexPreamble) {
            trace_log(1, "lex frame preamble error: preamb=%08X\n", preamble);
            continue;
        }
        lex_message_t m{};
        m.prn = static_cast<int>(bits_get_unsigned(f, 32, 8));
        m.type = static_cast<int>(bits_get_unsigned(f, 40, 8));
        m.alert = static_cast<int>(bits_get_unsigned(f, 48, 1));
        // The 49 header bits put the data off byte boundaries, so memcpy would not do. The 1695
        // data bits end at bit 1744, byte 218 of the 250; the remainder of the frame is not
        // written to the log.
        for (int i = 0; i < LEX_DATA_BYTES; ++i)
            m.data[i] = static_cast<uint8_t>(bits_get_unsigned(f, 49 + 8 * i, 8));
        // The last byte read also took in bit 1744, the first one behind the data part. Clearing
        // it makes the filler bit 0.
        m.data[LEX_DATA_BYTES - 1] &= 0xFE;
        // The carriage return keeps the progress on one line; the count includes frames that the
        // type filter then leaves out.
        std::fprintf(stderr, "frame=%5d prn=%d type=%d alert=%d\r", ++count, m.prn, m.type, m.alert);
        if (type != 0 && type != m.type) continue;
        lexoutmsg(out, &m);
    }
    std::fclose(in);
    std::fclose(out);
    std::fprintf(stderr, "\n");
    return 1;
}

}  // namespace korvane::clas
