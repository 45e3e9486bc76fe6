// The compact SSR message stream of a subframe: completeness, common header, mask message and
// dispatch by subtype.
//
// A mask message (subtype 1) with one GPS block, as it starts a subframe (bits, MSB first):
//   111111101001  message number 4073      0001  subtype 1
//   20 bits       GPS seconds of week      4 bits update interval   1 bit multiple message
//   4 bits IOD SSR                         0001  one GNSS block
//   0000          GNSS id 0 (GPS)          40 bits satellite mask, bit 39 = PRN 1
//   16 bits       signal mask, bit 15 = signal 0 (1C)
//   1 bit         cell-mask flag; when 1, nsig bits per listed satellite
// cssr_l6_test.cpp carries a whole L6 message of it in hex.
#include <bit>
#include <cstdlib>

#include "clas/base/gnss_time.h"
#include "clas/base/numbering.h"
#include "clas/base/trace.h"
#include "clas/codecs/bits.h"
#include "clas/cssr/cssr.h"

namespace korvane::clas {

namespace {

// Counted from the first bit of the message number: 16 bits of number and subtype, 12 of epoch, 4
// of update interval, 1 multiple-message flag and 4 of IOD.
constexpr int kHeadBits = 37;       // header of subtypes 2-12 with message number and subtype
// Longer than the other header by 12 bits: the epoch takes 20 bits instead of 12, and a 4-bit GNSS
// block count follows the IOD.
constexpr int kMaskHeadBits = 49;   // header of subtype 1
constexpr int kBlockHeadBits = 61;  // GNSS id, satellite mask, signal mask, cell flag
// Seconds that a mask epoch may differ from the last accepted one before decode_cssr_mask doubts
// it.
constexpr int kTowJumpLimit = 3000;
constexpr int kHalfWeek = 302400;
constexpr int kBufferBits = RTCM_FRAME_BUF * 8;

uint32_t field(const uint8_t* buf, int pos, int len) { return cssr_field(buf, pos, len); }

// Meaning of one GNSS id's mask bits: the first satellite bit stands for first_prn and the
// following ones count up from there. Only the first nsignals entries of codes are set.
struct GnssDef {
    int sys;
    int first_prn;
    int nsignals;
    const char* codes[15];
};
// Signal order of each GNSS id 0-5: signal j is bit 15 - j of a signal mask.
constexpr GnssDef kGnss[CSSR_GNSS_LISTED] = {
    {SYS_GPS, 1, 14, {"1C", "1P", "1W", "1S", "1L", "1X", "2S", "2L", "2X", "2P", "2W", "5I", "5Q", "5X"}},
    {SYS_GLO, 1, 7, {"1C", "1P", "2C", "2P", "3I", "3Q", "3X"}},
    {SYS_GAL, 1, 12, {"1B", "1C", "1X", "5I", "5Q", "5X", "7I", "7Q", "7X", "8L", "8Q", "8X"}},
    {SYS_CMP, 1, 9, {"2I", "2Q", "2X", "6I", "6Q", "6X", "7I", "7Q", "7X"}},
    {SYS_QZS, 193, 10, {"1C", "1S", "1L", "1X", "2S", "2L", "2X", "5I", "5Q", "5X"}},
    {SYS_SBAS, 120, 4, {"1C", "5I", "5Q", "5X"}},
};

// Observation codes by GNSS id and signal number. Places past a GNSS's nsignals stay 0.
struct SignalCodes {
    int code[CSSR_GNSS_LISTED][16];
};
// The table is built from the code texts on the first call and kept, so later calls cost only the
// lookup.
const SignalCodes& signal_codes() {
    static const SignalCodes table = [] {
        SignalCodes t{};
        for (int id = 0; id < CSSR_GNSS_LISTED; ++id) {
            for (int j = 0; j < kGnss[id].nsignals; ++j)
                t.code[id][j] = obs_code_from_text(kGnss[id].codes[j], nullptr);
        }
        return t;
    }();
    return table;
}

// Reads the 40 bits in two parts, as a field holds at most 32. The first bit sent ends up as bit
// 39, which is where the mask walks expect the first satellite.
uint64_t get40(const uint8_t* buf, int pos) {
    return (uint64_t{field(buf, pos, 8)} << 32) | field(buf, pos + 8, 32);
}

// Set bits of an n-bit field (n up to 72 and beyond).
int count_bits(const uint8_t* buf, int pos, int n) {
    int count = 0;
    // Takes 32 bits at a time and the rest last: n = 72 is read as 32, 32 and 8. With n = 0
    // nothing is read and the count is 0.
    for (; n > 0; n -= 32, pos += 32) count += std::popcount(field(buf, pos, n < 32 ? n : 32));
    return count;
}

// Brings a difference of two times of week across the week change into -302400 to 302400: 10 -
// 604790 = -604780 becomes 20. One correction is enough because both times lie within one week.
int wrap_week(int dt) {
    if (dt >= kHalfWeek + 1) dt -= 604800;
    if (dt < -kHalfWeek) dt += 604800;
    return dt;
}

// The GNSS blocks of a mask message as read; a later block of the same GNSS id replaces an
// earlier one, so each id keeps the cell masks sent with the masks it keeps.
struct MaskBlocks {
    // The arrays are indexed with the 4-bit id straight from the message, so CSSR_GNSS_IDS has to
    // cover 0 to 15, including ids that kGnss does not list.
    uint64_t sat_mask[CSSR_GNSS_IDS];
    uint16_t sig_mask[CSSR_GNSS_IDS];
    uint8_t cell_flag[CSSR_GNSS_IDS];
    int cell_pos[CSSR_GNSS_IDS];  // first cell-mask bit of the id's block, -1 = none sent
    int ngnss;
    int first_block;  // position of the first block
};

// Walks the blocks from pos; the end of the message, or CSSR_INCOMPLETE.
int read_mask_blocks(const uint8_t* buf, int pos, int ngnss, int R, MaskBlocks* m) {
    *m = MaskBlocks{};
    m->ngnss = ngnss;
    m->first_block = pos;
    // Zeroing the struct would leave 0, which looks like a real bit position, so "none sent" needs
    // its own mark.
    for (int& p : m->cell_pos) p = -1;
    int p = pos;
    for (int i = 0; i < ngnss; ++i) {
        // The block head must lie wholly within the received bits before it is read, since the
        // flag in its last bit decides how much follows.
        if (p + kBlockHeadBits > R) return CSSR_INCOMPLETE;
        const int id = static_cast<int>(field(buf, p, 4));
        const uint64_t sats = get40(buf, p + 4);
        const uint16_t sigs = static_cast<uint16_t>(field(buf, p + 44, 16));
        const int flag = static_cast<int>(field(buf, p + 60, 1));
        p += kBlockHeadBits;
        m->sat_mask[id] = sats;
        m->sig_mask[id] = sigs;
        m->cell_flag[id] = static_cast<uint8_t>(flag);
        m->cell_pos[id] = flag ? p : -1;
        if (flag) {
            // One bit for each pair of listed satellite and signal: 8 satellites with 4 signals
            // take 32 bits. The cell masks are only stepped over here; cell_pos tells where to
            // read them later.
            p += std::popcount(sats) * std::popcount(sigs);
            if (p > R) return CSSR_INCOMPLETE;
        }
    }
    return p;
}

// Counts as svmask2sat does, over listed GNSS ids only, but without its cap, so the caller can see
// that a mask holds too many satellites.
int listed_count(const uint64_t* sat_mask) {
    int n = 0;
    for (int id = 0; id < CSSR_GNSS_LISTED; ++id)
        n += std::popcount(sat_mask[id] & ((uint64_t{1} << 40) - 1));
    return n;
}

// Walks the raw bits again instead of the arrays in m, so that repeated blocks of one GNSS id each
// get their row. It relies on read_mask_blocks having found all blocks complete.
void dump_mask(FILE* fp, const uint8_t* buf, const MaskBlocks& m) {
    trace_log(4, "output_cssr_mask: ngnss=%d\n", m.ngnss);
    if (m.ngnss == 0) std::fputs("\n", fp);
    int p = m.first_block;
    for (int i = 0; i < m.ngnss; ++i) {
        const int id = static_cast<int>(field(buf, p, 4));
        const uint64_t sats = get40(buf, p + 4);
        const int sigs = static_cast<int>(field(buf, p + 44, 16));
        const int flag = static_cast<int>(field(buf, p + 60, 1));
        p += kBlockHeadBits;
        // The first block continues the line begun by cssr_dump_head; later blocks start with
        // commas that fill the header columns.
        std::fprintf(fp, "%s%d, 0x%02x%08lx, 0x%04x, %d", i == 0 ? ", " : ",,,,,,, ", id,
                     static_cast<unsigned>(sats >> 32), static_cast<unsigned long>(sats & 0xFFFFFFFFu), sigs,
                     flag);
        if (!flag) {
            std::fputs("\n", fp);
            continue;
        }
        const int nsig = std::popcount(static_cast<unsigned>(sigs));
        // An id without a table entry has no known PRN range, so its satellites are numbered from
        // 1.
        const int first = id < CSSR_GNSS_LISTED ? kGnss[id].first_prn : 1;
        bool first_row = true;
        for (int j = 0; j < CSSR_SAT_MASK_BITS; ++j) {
            if (!((sats >> (39 - j)) & 1)) continue;
            const unsigned cell = field(buf, p, nsig);
            p += nsig;
            std::fprintf(fp, "%s%d, 0x%04x\n", first_row ? ", " : ",,,,,,,,,,, ", first + j, cell);
            first_row = false;
        }
    }
}

// A decoder with the dump file of its subtype.
template <int (*Decode)(rtcm_ctl_t*, cssr_decoder_t*, int, FILE*), int File>
int with_dump(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, const cssr_dump_set_t* dump) {
    // Decoder and file number are fixed at compile time, which gives decoders with one dump file
    // the signature of the table. Without a dump set the decoder gets a null file.
    return Decode(rtcm, dec, pos, dump ? dump->fp[File] : nullptr);
}

// Needs its own entry because this decoder writes to two dump files, while with_dump passes only
// one.
int decode_atmos_entry(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, const cssr_dump_set_t* dump) {
    return decode_cssr_atmos(rtcm, dec, pos, dump ? dump->fp[CSSR_DUMP_TYPE12_STEC] : nullptr,
                             dump ? dump->fp[CSSR_DUMP_TYPE12_GRID] : nullptr);
}

int decode_si_entry(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, const cssr_dump_set_t*) {
    return decode_cssr_si(rtcm, dec, pos);
}

using cssr_subtype_decoder = int (*)(rtcm_ctl_t*, cssr_decoder_t*, int, const cssr_dump_set_t*);
// Indexed by the subtype itself. Entry 0 is null, so callers must rule out 0 and anything above 12
// before the call.
constexpr cssr_subtype_decoder kDecoders[13] = {
    nullptr,
    with_dump<decode_cssr_mask, CSSR_DUMP_TYPE1>,
    with_dump<decode_cssr_oc, CSSR_DUMP_TYPE2>,
    with_dump<decode_cssr_cc, CSSR_DUMP_TYPE3>,
    with_dump<decode_cssr_cb, CSSR_DUMP_TYPE4>,
    with_dump<decode_cssr_pb, CSSR_DUMP_TYPE5>,
    with_dump<decode_cssr_bias, CSSR_DUMP_TYPE6>,
    with_dump<decode_cssr_ura, CSSR_DUMP_TYPE7>,
    with_dump<decode_cssr_stec, CSSR_DUMP_TYPE8>,
    with_dump<decode_cssr_grid, CSSR_DUMP_TYPE9>,
    decode_si_entry,
    with_dump<decode_cssr_combo, CSSR_DUMP_TYPE11>,
    decode_atmos_entry,
};

// Completeness rows of subtypes 6 and 11: an optional network mask selects satellites, each of
// which carries per_sat(i) bits.
template <typename PerSat>
int network_walk(const rtcm_ctl_t* rtcm, int nsat, int b, PerSat per_sat) {
    const int R = rtcm->cssr_bits;
    if (b + 40 > R) return CSSR_INCOMPLETE;
    // This flag is the last of the 40 bits in front of the rows. When set, 5 more bits and one
    // selection bit per satellite follow, so the rows start at b + 45 + nsat instead of b + 40.
    const bool net = field(rtcm->frame_buf, b + 39, 1);
    int p = b + 40;
    if (net) {
        if (b + 45 + nsat > R) return CSSR_INCOMPLETE;
        p = b + 45 + nsat;
    }
    for (int i = 0; i < nsat; ++i) {
        // A satellite left out of the network mask has no row at all, so it adds no bits.
        if (net && !field(rtcm->frame_buf, b + 45 + i, 1)) continue;
        p += per_sat(i);
        if (p > R) return CSSR_INCOMPLETE;
    }
    return p;
}

// Walks a subtype 12 message part by part, because the length of each part depends on selectors
// read on the way. Each selector is checked to have arrived before it is read.
int atmos_end(const rtcm_ctl_t* rtcm, int nsat, int b) {
    static constexpr int kTropPoly[3] = {9, 23, 30};
    static constexpr int kStecPoly[4] = {14, 38, 48, 64};
    static constexpr int kStecResidual[4] = {4, 4, 5, 7};
    const uint8_t* buf = rtcm->frame_buf;
    const int R = rtcm->cssr_bits;
    if (b + 52 > R) return CSSR_INCOMPLETE;
    const int at = static_cast<int>(field(buf, b + 37, 2));
    const int as = static_cast<int>(field(buf, b + 39, 2));
    const int g = static_cast<int>(field(buf, b + 46, 6));
    int p = b + 52;
    // These 6 bits are present once for either troposphere part, whichever of the two bits of at
    // is set.
    if (at != 0) {
        if (b + 58 > R) return CSSR_INCOMPLETE;
        p = b + 58;
    }
    if (at & 1) {
        if (b + 60 > R) return CSSR_INCOMPLETE;
        const int type = static_cast<int>(field(buf, b + 58, 2));
        // The type selects the polynomial length and 3 has none, so the end of the message cannot
        // be found. Waiting for more bits would not help, hence malformed rather than incomplete.
        if (type == 3) {
            trace_log(2, "check_bit_width_atmos(): troposphere type 3 has no length, subframe dropped\n");
            return CSSR_MALFORMED;
        }
        p = b + 60 + kTropPoly[type];
        if (p > R) return CSSR_INCOMPLETE;
    }
    if (at & 2) {
        if (p + 5 > R) return CSSR_INCOMPLETE;
        // A width flag and 4 more bits, then g residuals of 8 or 6 bits. With type 1, g = 10 and
        // the flag 0, the troposphere ends at b + 60 + 23 + 5 + 60 = b + 148.
        p += 5 + g * (field(buf, p, 1) ? 8 : 6);
        if (p > R) return CSSR_INCOMPLETE;
    }
    if (as != 0) {
        if (p + nsat > R) return CSSR_INCOMPLETE;
        const int mask = p;
        p += nsat;
        for (int i = 0; i < nsat; ++i) {
            if (!field(buf, mask + i, 1)) continue;
            if (p + 8 > R) return CSSR_INCOMPLETE;
            const int kind = static_cast<int>(field(buf, p + 6, 2));  // STEC type, or residual size alone
            // With a polynomial, kind gives its length and the residuals bring their own 2-bit
            // size: kind 0, g = 10 and size 3 make 8 + 14 + 2 + 70 = 94 bits. Without one, kind is
            // the residual size: kind 2 and g = 10 make 8 + 50 = 58 bits.
            if (as & 1) {
                p += 8 + kStecPoly[kind];
                if (p > R) return CSSR_INCOMPLETE;
                if (as & 2) {
                    if (p + 2 > R) return CSSR_INCOMPLETE;
                    p += 2 + g * kStecResidual[field(buf, p, 2)];
                    if (p > R) return CSSR_INCOMPLETE;
                }
            } else {
                p += 8 + g * kStecResidual[kind];
                if (p > R) return CSSR_INCOMPLETE;
            }
        }
    }
    trace_log(4, "check_bit_width_atmos(): i0=%d, havebit=%d\n", p, R);
    return p;
}

int complete_at(int end, int R) { return end <= R ? end : CSSR_INCOMPLETE; }

}  // namespace

// Every field of the bit buffer is read here: a position outside the buffer reads 0 and is
// counted, so that a message whose lengths do not add up can never read past the buffer.
uint32_t cssr_field(const uint8_t* buf, int pos, int len) {
    // The limit is the whole buffer, not the bits received so far. Keeping within cssr_bits is the
    // task of the completeness checks, which run before a message is decoded.
    if (pos < 0 || len < 0 || pos + len > kBufferBits) {
        ++engine_state().cssr.stray_reads;
        return 0;
    }
    return bits_get_unsigned(buf, pos, len);
}

double cssr_udi_seconds(int index) {
    static constexpr double kUdi[16] = {1,   2,   5,   10,  15,   30,   60,   120,
                                        240, 300, 600, 900, 1800, 3600, 7200, 10800};
    // The header field has 4 bits; the mask keeps any other index inside the table too. Index 5
    // gives 30 seconds.
    return kUdi[index & 15];
}

// Lists satellites by GNSS id and then by rising PRN, the order in which later messages carry
// their rows. Bit 37 of a GPS mask is j = 2, so PRN 3; bit 39 of a QZSS mask is PRN 193. A null
// list only counts.
int svmask2sat(const uint64_t* sat_mask, cssr_listed_sat_t* list) {
    int n = 0;
    for (int id = 0; id < CSSR_GNSS_LISTED; ++id) {
        for (int j = 0; j < CSSR_SAT_MASK_BITS; ++j) {
            if (!((sat_mask[id] >> (39 - j)) & 1)) continue;
            if (n == CSSR_MAX_SATS) {
                trace_log(1, "svmask2sat: nsat overflow (id=%d j=%d), truncated to %d\n", id, j,
                          CSSR_MAX_SATS);
                return CSSR_MAX_SATS;
            }
            if (list) {
                const int prn = kGnss[id].first_prn + j;
                // The satellite is listed whatever index it gets, since its rows are in the
                // messages either way and skipping it would shift all that follow.
                list[n] = {sat_index_from_prn(kGnss[id].sys, prn), id, prn};
            }
            ++n;
        }
    }
    return n;
}

namespace {

// Per listed satellite its signal count and, when out is given, value(id, j) of each of its
// signals j in list order (16 places per satellite); the signals of a GNSS are those of its
// signal mask among its first nsignals(id).
template <typename Count, typename Value>
void list_signals(int nsat, const cssr_listed_sat_t* list, const uint16_t* sig_mask,
                  const uint16_t* cell_mask, int* nsig, int* out, Count nsignals, Value value) {
    // The signal list is rebuilt only when the GNSS id changes, so the satellites of one GNSS must
    // stand together, as svmask2sat leaves them.
    int prev_id = -1, nlist = 0;
    int signals[16] = {};
    for (int i = 0; i < nsat; ++i) {
        const int id = list[i].gnss_id;
        if (id != prev_id) {
            nlist = 0;
            for (int j = 0; j < nsignals(id); ++j) {
                if ((sig_mask[id] >> (15 - j)) & 1) signals[nlist++] = j;
            }
            prev_id = id;
        }
        const unsigned cell = cell_mask[i] & ((1u << nlist) - 1);
        nsig[i] = std::popcount(cell);
        if (!out) continue;
        int* o = out + i * CSSR_SIGNALS_PER_SAT;
        int m = 0;
        for (int k = 0; k < nlist; ++k) {
            // The first signal of the list has the highest cell bit: with 3 signals and cell 101
            // in binary, the first and third are written, closed up without a gap.
            if ((cell >> (nlist - 1 - k)) & 1) o[m++] = value(i, id, signals[k]);
        }
        // Unused places are cleared so that no values of an earlier mask remain. For signal
        // numbers 0 is also a real value, so nsig must be used to tell how many count.
        for (; m < CSSR_SIGNALS_PER_SAT; ++m) o[m] = 0;
    }
}

}  // namespace

// A satellite without an index gets code 0 for its signals but keeps its full signal count, which
// the message lengths depend on.
void cssr_signal_to_code(int nsat, const cssr_listed_sat_t* list, const uint16_t* sig_mask,
                         const uint16_t* cell_mask, int* nsig, int* codes) {
    const SignalCodes& table = signal_codes();
    list_signals(
        nsat, list, sig_mask, cell_mask, nsig, codes, [](int id) { return kGnss[id].nsignals; },
        [&](int i, int id, int j) { return list[i].sat ? table.code[id][j] : 0; });
}

// Gives signal numbers instead of codes and looks at all 16 bits of the signal mask, needing no
// table entry.
void cssr_signal_to_index(int nsat, const cssr_listed_sat_t* list, const uint16_t* sig_mask,
                          const uint16_t* cell_mask, int* nsig, int* index) {
    list_signals(
        nsat, list, sig_mask, cell_mask, nsig, index, [](int) { return 16; },
        [](int, int, int j) { return j; });
}

// Rebuilds the satellite list, signal counts and codes that cssr_message_end reads for the
// channel's own decoder. It has to run whenever that decoder's masks change, or the lengths are
// computed from the old masks.
void cssr_mask_view_refresh(int ch) {
    CssrChannel& c = cssr_channel_state(ch);
    c.nsat = svmask2sat(c.decoder.sat_mask, c.sats);
    cssr_signal_to_code(c.nsat, c.sats, c.decoder.sig_mask, c.decoder.cell_mask, c.nsig, c.codes);
    // A message found incomplete under the old list may have another length now, so it must be
    // measured again.
    c.pending_pos = -1;
}

// Keeps the week number of one subtype, with k = subtype - 1, in step with the epochs of its
// messages.
void check_week_ref(rtcm_ctl_t* rtcm, int epoch, int k) {
    if (rtcm->obstime[k].time != 0 || rtcm->obstime[k].sec != 0.0) {
        const gnss_time_t t = gps_week_to_time(rtcm->week[k], epoch);
        // The reference week came from a time just after a week change while the message is from
        // just before it: epoch 604790 against an observation at second 10 lands nearly a week
        // ahead, so the week goes back by one.
        if (time_diff_seconds(t, rtcm->obstime[k]) > kHalfWeek) {
            if (trace_enabled(2)) {
                char a[kTimeTextSize], b[kTimeTextSize];
                time_format(t, a, 0);
                time_format(rtcm->obstime[k], b, 0);
                trace_log(2, "check_week_ref(): CSSR message time is big, subtype=%2d, time=%s, obstime=%s\n",
                          k + 1, a, b);
            }
            --rtcm->week[k];
            trace_log(2, "check_week_ref(): adjust reference week, subtype=%2d, week=%d\n", k + 1,
                      rtcm->week[k]);
        }
        // Cleared after one comparison, so the reference time corrects the week at most once until
        // it is set again.
        rtcm->obstime[k] = gnss_time_t{};
    }
    if (rtcm->hour_base != -1) {
        // A fall of more than half a week, such as from 604790 to 5, means a new week began. A
        // smaller step back is a late message and leaves the week alone.
        if (rtcm->prev_tow[k] != -1 && epoch - rtcm->prev_tow[k] < -kHalfWeek) ++rtcm->week[k];
        rtcm->prev_tow[k] = epoch;
    }
}

// Expects pos just behind the subtype and takes the layout from rtcm->subtype, which must be set
// before. Returns the position of the first bit after the header.
int decode_cssr_head(rtcm_ctl_t* rtcm, int pos, cssr_head_t* head, FILE* dump) {
    const uint8_t* buf = rtcm->frame_buf;
    const int subtype = rtcm->subtype;
    int p = pos;
    if (subtype == 1) {
        head->epoch = static_cast<int>(field(buf, p, 20));
        p += 20;
    } else {
        // Only the mask sends the full time of week; the others send seconds that count from the
        // hour of the last mask. With hour_base 349200 and a field of 125 the epoch is 349325.
        head->epoch = static_cast<int>(field(buf, p, 12)) + rtcm->hour_base;
        p += 12;
    }
    trace_log(4, "decode_cssr_head: subtype=%d epoch=%4d\n", subtype, head->epoch);
    head->udi_index = static_cast<int>(field(buf, p, 4));
    head->udi = cssr_udi_seconds(head->udi_index);
    head->mmi = static_cast<int>(field(buf, p + 4, 1));
    head->iod = static_cast<int>(field(buf, p + 5, 4));
    p += 9;
    head->ngnss = 0;
    if (subtype == 1) {
        head->ngnss = static_cast<int>(field(buf, p, 4));
        p += 4;
    }
    if (dump) cssr_dump_head(dump, rtcm, *head);
    return p;
}

// Leaves the line open, without a line break, so that the message's own columns can follow.
void cssr_dump_head(FILE* dump, const rtcm_ctl_t* rtcm, const cssr_head_t& head) {
    std::fprintf(dump, "%d, %d, %d, %d, %d, %d", rtcm->ctype, rtcm->subtype, head.epoch, head.udi_index,
                 head.mmi, head.iod);
    if (rtcm->subtype == 1) std::fprintf(dump, ", %d", head.ngnss);
}

// Reads the whole mask into locals and tests it before any decoder state changes, so a rejected
// mask leaves the masks in force as they were.
int decode_cssr_mask(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* dump) {
    const int ch = get_cssr_channel();
    CssrChannel& c = cssr_channel_state(ch);
    cssr_head_t h;
    // The dump line is written whole once the mask is taken: a dropped mask leaves no part line.
    const int blocks_at = decode_cssr_head(rtcm, pos, &h, nullptr);
    MaskBlocks m;
    const int end = read_mask_blocks(rtcm->frame_buf, blocks_at, h.ngnss, rtcm->cssr_bits, &m);
    if (end < 0) return -1;

    // A mask far from the last accepted one is taken for a corrupted epoch, unless the mask
    // dropped just before agrees with it: then the service itself moved on after a gap.
    if (c.mask_ref_valid) {
        const int dt = wrap_week(h.epoch - c.mask_ref_tow);
        if (std::abs(dt) > kTowJumpLimit) {
            // With the last accepted mask at 1000, one at 50000 is dropped and remembered; a next
            // one at 50030 agrees with it and is accepted. An accepted mask in between clears the
            // remembered epoch.
            if (!c.mask_drop_valid || std::abs(wrap_week(h.epoch - c.mask_drop_tow)) > kTowJumpLimit) {
                trace_log(
                    1,
                    "drop cssr mask by tow jump: ch=%d facility=%d tow=%d prev=%d dt=%d iod=%d prev_iod=%d\n",
                    ch, c.l6_facility + 1, h.epoch, c.mask_ref_tow, dt, h.iod, c.mask_ref_iod);
                c.mask_drop_valid = 1;
                c.mask_drop_tow = h.epoch;
                return -1;
            }
            trace_log(
                1,
                "cssr mask reference renewed after tow jump: ch=%d facility=%d tow=%d prev=%d dropped=%d\n",
                ch, c.l6_facility + 1, h.epoch, c.mask_ref_tow, c.mask_drop_tow);
        }
    }
    // More satellites than the list holds would put every later message out of step.
    if (listed_count(m.sat_mask) > CSSR_MAX_SATS) {
        // Called without a list, only for the overflow trace it writes.
        svmask2sat(m.sat_mask, nullptr);
        return -1;
    }
    c.mask_ref_valid = 1;
    c.mask_ref_tow = h.epoch;
    c.mask_ref_iod = h.iod;
    c.mask_drop_valid = 0;

    dec->iod = h.iod;
    // Start of the hour of this epoch: 349325 / 3600 * 3600 = 349200. It has to be set before
    // check_week_ref, which skips the week change test while hour_base is -1.
    rtcm->hour_base = h.epoch / 3600 * 3600;
    check_week_ref(rtcm, h.epoch, 0);
    rtcm->time = gps_week_to_time(rtcm->week[0], h.epoch);
    trace_log(2, "decode_cssr_mask: facility=%d tow=%d iod=%d\n", c.l6_facility + 1, h.epoch, h.iod);

    for (int id = 0; id < CSSR_GNSS_IDS; ++id) {
        dec->sat_mask[id] = m.sat_mask[id];
        dec->sig_mask[id] = m.sig_mask[id];
        dec->cell_flag[id] = m.cell_flag[id];
    }
    for (uint16_t& cell : dec->cell_mask) cell = 0;
    cssr_listed_sat_t list[CSSR_MAX_SATS];
    const int n = svmask2sat(dec->sat_mask, list);
    int ordinal = 0;
    for (int i = 0; i < n; ++i) {
        const int id = list[i].gnss_id;
        // Place of the satellite among those of its own GNSS; it restarts at 0 with each new id
        // because every block has its own cell masks.
        ordinal = (i > 0 && list[i - 1].gnss_id == id) ? ordinal + 1 : 0;
        const int nsig = std::popcount(dec->sig_mask[id]);
        if (m.cell_pos[id] >= 0) {
            // Each satellite has nsig bits in a row: the third satellite (ordinal 2) with 4
            // signals starts 8 bits into the block's cell masks.
            dec->cell_mask[i] =
                static_cast<uint16_t>(field(rtcm->frame_buf, m.cell_pos[id] + ordinal * nsig, nsig));
        } else {
            // Without cell masks every signal of the signal mask applies to every satellite, so
            // all nsig bits are set; 3 signals give 7.
            dec->cell_mask[i] = static_cast<uint16_t>((1u << nsig) - 1);
        }
    }
    if (dump) {
        cssr_dump_head(dump, rtcm, h);
        dump_mask(dump, rtcm->frame_buf, m);
    }
    dec->mask_prn = c.l6_prn;
    dec->mask_facility = c.l6_facility;
    // The cached view belongs to the channel's decoder alone. For any other decoder
    // cssr_message_end works out the list itself.
    if (dec == &c.decoder) cssr_mask_view_refresh(ch);
    rtcm->bit_pos = end;
    // 10 tells the caller that a set of messages is finished; 0 means the multiple-message flag
    // announces more.
    return h.mmi ? 0 : 10;
}

// Finds where the message starting at b ends without decoding it, so that a decoder runs only on
// complete messages. Here b is the first bit of the message number, not the position after the
// subtype that decoders get.
int cssr_message_end(const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, int subtype, int b) {
    const uint8_t* buf = rtcm->frame_buf;
    const int R = rtcm->cssr_bits;
    if (subtype == 1) {
        if (b + kMaskHeadBits > R) return CSSR_INCOMPLETE;
        MaskBlocks m;
        return read_mask_blocks(buf, b + kMaskHeadBits, static_cast<int>(field(buf, b + 45, 4)), R, &m);
    }
    if (subtype == 10) {
        if (b + 22 > R) return CSSR_INCOMPLETE;
        // A 2-bit count, stored one less than meant, of 40-bit parts: a field of 2 gives 22 + 120
        // = 142 bits.
        return complete_at(b + 22 + 40 * (static_cast<int>(field(buf, b + 20, 2)) + 1), R);
    }
    if (subtype < 2 || subtype > 12) return CSSR_MALFORMED;
    // The satellite list and signal counts of the masks in force.
    const CssrChannel& c = cssr_current();
    const bool own = dec == &c.decoder;
    cssr_listed_sat_t list_buf[CSSR_MAX_SATS];
    int nsig_buf[CSSR_MAX_SATS];
    const cssr_listed_sat_t* list = c.sats;
    const int* nsig = c.nsig;
    int n = c.nsat;
    // Masks of a decoder other than the channel's own are not cached, so list and counts are built
    // on the stack for this call.
    if (!own) {
        n = svmask2sat(dec->sat_mask, list_buf);
        cssr_signal_to_code(n, list_buf, dec->sig_mask, dec->cell_mask, nsig_buf, nullptr);
        list = list_buf;
        nsig = nsig_buf;
    }
    // Orbit rows of Galileo satellites are two bits longer, so the length depends on which
    // satellites are listed, not just on how many.
    auto orbit_bits = [&](int i) { return list[i].gnss_id == CSSR_GNSS_GAL ? 51 : 49; };
    switch (subtype) {
        case 2: {
            if (b + kHeadBits > R) return CSSR_INCOMPLETE;
            int p = b + kHeadBits;
            for (int i = 0; i < n; ++i) p += orbit_bits(i);
            return complete_at(p, R);
        }
        case 3:
            return complete_at(b + kHeadBits + 15 * n, R);
        case 4:
        case 5: {
            int total = 0;
            // Bias messages carry one value per signal, so satellites count with their number of
            // signals.
            for (int i = 0; i < n; ++i) total += nsig[i];
            return complete_at(b + kHeadBits + (subtype == 4 ? 11 : 17) * total, R);
        }
        case 6: {
            if (b + 40 > R) return CSSR_INCOMPLETE;
            // Bits per signal follow from two flags: 11 for code bias, 17 for phase bias, 28 with
            // both.
            const int per = (field(buf, b + 37, 1) ? 11 : 0) + (field(buf, b + 38, 1) ? 17 : 0);
            return network_walk(rtcm, n, b, [&](int i) { return per * nsig[i]; });
        }
        case 7:
            return complete_at(b + kHeadBits + 6 * n, R);
        case 8: {
            static constexpr int kWidth[4] = {20, 44, 54, 70};
            // The satellite selection bits must all have arrived before they are counted, as the
            // count sets the rest of the length.
            if (b + 44 + n > R) return CSSR_INCOMPLETE;
            const int w = kWidth[field(buf, b + 37, 2)];
            // With 8 satellites, 5 of them selected, and type 1, the length is 44 + 8 + 5 * 44 =
            // 272 bits.
            return complete_at(b + 44 + n + w * count_bits(buf, b + 44, n), R);
        }
        case 9: {
            if (b + 57 + n > R) return CSSR_INCOMPLETE;
            const int g = static_cast<int>(field(buf, b + 51 + n, 6));
            const int s = count_bits(buf, b + 45, n);
            const int r = field(buf, b + 39, 1) ? 16 : 7;
            // Only troposphere type 1 carries the two delays; other types carry none.
            const int t = field(buf, b + 37, 2) == 1 ? 17 : 0;
            // Each of the g grid points carries a residual per selected satellite plus the delays:
            // n = 8, s = 5, g = 10, r = 7 and t = 17 give 65 + 10 * 52 = 585 bits.
            return complete_at(b + 57 + n + g * (r * s + t), R);
        }
        case 11: {
            if (b + 40 > R) return CSSR_INCOMPLETE;
            const bool orbit = field(buf, b + 37, 1), clock = field(buf, b + 38, 1);
            return network_walk(rtcm, n, b,
                                [&](int i) { return (orbit ? orbit_bits(i) : 0) + (clock ? 15 : 0); });
        }
        // Only subtype 12 is left here, as 1, 10 and everything outside 2 to 12 have returned
        // above.
        default:
            return atmos_end(rtcm, n, b);
    }
}

// True only for a message that has wholly arrived; incomplete and malformed both give false. The
// same holds for the checks below, each for its own subtype.
bool check_bit_width_oc(const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, int b) {
    return cssr_message_end(rtcm, dec, 2, b) >= 0;
}
bool check_bit_width_cb(const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, int b) {
    return cssr_message_end(rtcm, dec, 4, b) >= 0;
}
bool check_bit_width_pb(const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, int b) {
    return cssr_message_end(rtcm, dec, 5, b) >= 0;
}
bool check_bit_width_bias(const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, int b) {
    return cssr_message_end(rtcm, dec, 6, b) >= 0;
}
bool check_bit_width_stec(const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, int b) {
    return cssr_message_end(rtcm, dec, 8, b) >= 0;
}
bool check_bit_width_combo(const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, int b) {
    return cssr_message_end(rtcm, dec, 11, b) >= 0;
}

// Goes straight to the decoder, without the completeness and first-mask tests of
// cssr_decode_message. The caller must have made sure of both and have set rtcm->subtype, which
// the header decoder reads.
int cssr_decode_subtype(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int subtype, int pos,
                        const cssr_dump_set_t* dump) {
    if (subtype < 1 || subtype > 12) return -1;
    return kDecoders[subtype](rtcm, dec, pos, dump);
}

// Handles at most one message per call, at rtcm->bit_pos. When the message is incomplete, bit_pos
// and frame stay as they are and the call can be repeated after more bits arrive; when the
// subframe is given up, bit_pos becomes -1 and frame 0.
int cssr_decode_message(rtcm_ctl_t* rtcm, uint8_t* frame, const cssr_dump_set_t* dump) {
    CssrChannel& c = cssr_current();
    const int b = rtcm->bit_pos, R = rtcm->cssr_bits;
    if (*frame == 0 || b < 0 || b + 16 > R || R > CSSR_SUBFRAME_BITS) return 0;
    const uint8_t* buf = rtcm->frame_buf;
    rtcm->ctype = static_cast<int>(field(buf, b, 12));
    if (rtcm->ctype != CSSR_MESSAGE_NUMBER) {
        trace_log(4, "cssr: decode terminate: frame=%02x, havebit=%d, nbit=%d\n", *frame, R, b);
        rtcm->bit_pos = -1;
        *frame = 0;
        return 0;
    }
    const int subtype = static_cast<int>(field(buf, b + 12, 4));
    rtcm->subtype = subtype;
    // Before the first mask there is no satellite list, so neither the length nor the content of
    // these messages can be worked out.
    if (subtype != 1 && !c.mask_decoded) {
        trace_log(2, "cssr: skip subtype=%d before first Mask decoded (ch=%d)\n", subtype,
                  get_cssr_channel());
        return 0;
    }
    if (subtype == 0) {
        trace_log(1, "invalid process: frame=%02x, havebit=%d, nbit=%d\n", *frame, R, b);
        rtcm->bit_pos = -1;
        *frame = 0;
        return 0;
    }
    if (subtype <= 12) {
        // No part has been added since this position was found incomplete, so measuring again
        // would give the same answer.
        if (c.pending_pos == b && c.pending_parts == c.parts_appended) return 0;
        const int end = cssr_message_end(rtcm, &c.decoder, subtype, b);
        if (end == CSSR_INCOMPLETE) {
            c.pending_pos = b;
            c.pending_parts = c.parts_appended;
            return 0;
        }
        c.pending_pos = -1;
        if (end == CSSR_MALFORMED) {
            rtcm->bit_pos = -1;
            // The IOD field has 4 bits, so -1 matches no message until a new mask sets the value
            // again.
            c.decoder.iod = -1;
            *frame = 0;
            return 0;
        }
    }
    trace_log(4, "cssr: frame=0x%02x, ctype=%d, subtype=%d\n", *frame, rtcm->ctype, subtype);
    if (subtype > 12) return 0;
    const int result = kDecoders[subtype](rtcm, &c.decoder, b + 16, dump);
    if (subtype == 1) {
        // Unlike a failure in the other subtypes, a rejected mask leaves the decoder's IOD alone,
        // because the earlier masks remain in force.
        if (result == -1) {
            rtcm->bit_pos = -1;
            *frame = 0;
            return 0;
        }
        if (!c.mask_decoded) {
            int week = 0;
            const double tow = time_to_gps_week(utc_to_gpst(time_now()), &week);
            trace_log(1, "start CSSR decoding: week=%d, tow=%.1f\n", week, tow);
            // Set once the first mask is accepted; from then on the other subtypes are let
            // through.
            c.mask_decoded = 1;
        }
        return result;
    }
    if (result == -1) {
        rtcm->bit_pos = -1;
        c.decoder.iod = -1;
        *frame = 0;
        return 0;
    }
    return result;
}

}  // namespace korvane::clas
