// CLAS compact SSR input: QZSS L6 frame synchronisation on two correction channels, assembly of
// the five data parts of a subframe into the channel's bit buffer (frame_buf of its rtcm_ctl_t),
// and the compact SSR message stream read from it: completeness of each message, its common
// header, the mask message and the dispatch of the other subtypes.
//
// Every function works on the current correction channel (set_cssr_channel); none takes a
// channel argument except where named. Decoders return 10 when the decoded message closes its
// set (multiple message indicator 0), 0 when more follow or nothing was decoded, -1 when the
// message is refused.
//
// What was checked against what: the L6 frame layout and the header and mask fields against a
// hand-assembled frame, our own test encoder (tests/scenario, written from the message tables)
// and frames built bit by bit in Python (tests/engine/cssr_oracle.py); the length of every
// subtype 1-12 against the encoder; the grid values of subtypes 8, 9 and 12 against the message
// layout's formulas evaluated in the tests (cssr_atmos_test.cpp) on seeded random fields and a
// hand-assembled subtype 12 message. No real L6 capture was available.
#pragma once

#include <bitset>
#include <cstdint>
#include <cstdio>

#include "clas/base/engine_state.h"
#include "clas/cssr/cssr_bank.h"
#include "clas/records/cssr_state.h"
#include "clas/records/records.h"

namespace korvane::clas {

constexpr uint32_t L6_PREAMBLE = 0x1ACFFC1D;
constexpr int L6_MESSAGE_BYTES = 250;  // with the 32 parity bytes
constexpr int L6_FRAME_BYTES = 218;    // what is read of a message
constexpr int L6_DATA_BITS = 1695;     // data part of one frame
constexpr int L6_DATA_FIRST_BIT = 49;  // its first bit, counted from the preamble (after the alert flag)
constexpr int L6_DATA_PARTS = 5;       // frames of one subframe
constexpr int CSSR_SUBFRAME_BITS = L6_DATA_BITS * L6_DATA_PARTS;
constexpr int L6E_PRN_MIN = 203, L6E_PRN_MAX = 212;
constexpr int CSSR_MESSAGE_NUMBER = 4073;
constexpr int CSSR_GNSS_IDS = 16;
constexpr int CSSR_MAX_SATS = 72;         // satellites one mask may list
constexpr int CSSR_SIGNALS_PER_SAT = 16;  // places per satellite in code lists
constexpr int CSSR_SAT_MASK_BITS = 40;

// GNSS ids of the masks that list satellites.
constexpr int CSSR_GNSS_GPS = 0, CSSR_GNSS_GLO = 1, CSSR_GNSS_GAL = 2, CSSR_GNSS_BDS = 3, CSSR_GNSS_QZS = 4,
              CSSR_GNSS_SBS = 5, CSSR_GNSS_LISTED = 6;

// The CSV dump files of the offline tools, all null in the live engine.
enum cssr_dump_file_t {
    CSSR_DUMP_TYPE1,
    CSSR_DUMP_TYPE2,
    CSSR_DUMP_TYPE3,
    CSSR_DUMP_TYPE4,
    CSSR_DUMP_TYPE5,
    CSSR_DUMP_TYPE6,
    CSSR_DUMP_TYPE7,
    CSSR_DUMP_TYPE8,
    CSSR_DUMP_TYPE9,
    CSSR_DUMP_UNUSED,
    CSSR_DUMP_HEADER,
    CSSR_DUMP_TYPE11,
    CSSR_DUMP_TYPE12_STEC,
    CSSR_DUMP_TYPE12_GRID,
    CSSR_DUMP_FILES
};
struct cssr_dump_set_t {
    FILE* fp[CSSR_DUMP_FILES];
};

// Frame synchroniser of one channel.
struct l6_frame_sync_t {
    uint32_t sync_word;  // last four bytes seen while searching, first in the top byte
    uint8_t frame[L6_FRAME_BYTES];
    int in_subframe;       // 1 while a subframe is being assembled
    int part_count;        // data parts of the subframe in the bit buffer (0-5)
    uint8_t subframe_prn;  // PRN of the frame that opened the subframe, 0 = none
    int header_epoch;      // epoch of the subframe for the header dump, -1 = none
};

// Message decoder of one channel: the masks every message of a subframe is read against.
struct cssr_decoder_t {
    int iod;  // IOD SSR of the last mask; -1 after a refused message
    uint8_t cell_flag[CSSR_GNSS_IDS];
    uint64_t sat_mask[CSSR_GNSS_IDS];   // 40 bits; bit 39 = first PRN of the GNSS
    uint16_t sig_mask[CSSR_GNSS_IDS];   // bit 15 = signal 0
    uint16_t cell_mask[CSSR_MAX_SATS];  // per listed satellite; bit b-1 = its first listed signal
    int mask_prn;
    int mask_facility;
    // Per network 0-31 the network SV mask of its last atmospheric message (bit i: the i-th
    // listed satellite; a list may hold 72, more than a 64-bit word), and the STEC correction
    // type of the last subtype 8 message.
    std::bitset<CSSR_MAX_SATS> net_sv_mask[CLAS_NETWORKS];
    int stec_type;
    // The last service information message (subtype 10), kept as received.
    int si_counter;
    int si_size;
    uint64_t si_data[4];  // 40-bit words
};

// One satellite of a mask's list. Satellites the engine does not number (GLONASS, BeiDou,
// SBAS, PRNs beyond the numbered ranges) have sat 0 but keep their GNSS id and PRN, so that
// their bits can be passed over in step.
struct cssr_listed_sat_t {
    int sat;      // 1-81, or 0
    int gnss_id;  // 0-5
    int prn;
};

// The common message header.
struct cssr_head_t {
    int epoch;      // GPS seconds of week (subtype 1) or hour_base + seconds of the hour
    int udi_index;  // 0-15
    double udi;     // update interval, s
    int mmi;        // multiple message indicator
    int iod;        // IOD SSR
    int ngnss;      // subtype 1 only
};

// Per channel, engine-wide.
struct CssrChannel {
    l6_frame_sync_t sync{};
    int l6_prn = -1;  // header values of the last accepted frame
    int l6_facility = -1;
    int l6_pattern = -1;
    cssr_decoder_t decoder{};
    int mask_decoded = 0;
    // The tow-jump rule: epoch and IOD of the last accepted mask, and the epoch of a mask dropped
    // just before (a reference that is itself renewed when two masks agree after a gap).
    int mask_ref_valid = 0;
    int mask_ref_tow = 0;
    int mask_ref_iod = -1;
    int mask_drop_valid = 0;
    int mask_drop_tow = 0;
    // The satellite list of the decoder's masks with each satellite's signal count and codes,
    // worked out whenever a mask is stored (cssr_mask_view_refresh after changing masks).
    int nsat = 0;
    cssr_listed_sat_t sats[CSSR_MAX_SATS]{};
    int nsig[CSSR_MAX_SATS]{};
    int codes[CSSR_MAX_SATS * CSSR_SIGNALS_PER_SAT]{};
    // Data parts appended since the start, and the message found incomplete at that count:
    // the host asks before every byte, and nothing changes until the next part arrives.
    uint32_t parts_appended = 0;
    uint32_t pending_parts = 0;
    int pending_pos = -1;
    cssr_bank_t bank;
};

struct CssrChannels {
    CssrChannel ch[CORR_CHANNELS];
};

// The state of channel ch (0 or 1) or of the current channel.
CssrChannel& cssr_channel_state(int ch);
inline CssrChannel& cssr_current() { return cssr_channel_state(engine_state().cssr.channel); }

void set_cssr_channel(int channel);  // other values than 0 and 1 are ignored
int get_cssr_channel();
// Makes ch current and empties its correction bank; the synchroniser and decoder stay.
void reset_cssr_channel(int ch);

// One L6 byte of the current channel. rtcm is the channel's block, frame its frame mask byte
// (bit k: data part k is in the bit buffer). dump may be null. Always 0.
int input_cssr(rtcm_ctl_t* rtcm, uint8_t data, uint8_t* frame, const cssr_dump_set_t* dump);

// The header dump line of the frame in the channel's synchroniser; nothing when fp is null.
void log_l6_frame_header(int ch, FILE* fp);

// Facility number 0-3 of an L6 message type byte.
int l6_facility_of_type(uint8_t type);

// Decodes at most one message of the current channel.
int cssr_decode_message(rtcm_ctl_t* rtcm, uint8_t* frame, const cssr_dump_set_t* dump);

// Runs the decoder of subtype 1-12 on the message whose header starts at pos (after the
// subtype) with the subtype's dump file of the set; -1 for other subtypes.
int cssr_decode_subtype(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int subtype, int pos,
                        const cssr_dump_set_t* dump);

// Reads the header at pos (after the subtype) into head; the position after it.
int decode_cssr_head(rtcm_ctl_t* rtcm, int pos, cssr_head_t* head, FILE* dump);

// The start of a message's dump line: message number, subtype, epoch, update interval index,
// multiple message indicator, IOD (and the number of GNSS of a mask).
void cssr_dump_head(FILE* dump, const rtcm_ctl_t* rtcm, const cssr_head_t& head);

// Subtype 1.
int decode_cssr_mask(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* dump);

// Lists the decoder's masks of channel ch into its satellite list, signal counts and codes.
void cssr_mask_view_refresh(int ch);

// Satellites of the masks of GNSS ids 0-5 in list order, at most 72 (list may be null).
int svmask2sat(const uint64_t* sat_mask, cssr_listed_sat_t* list);

// Per listed satellite its signal count and, when codes is given, its observation codes
// (16 places per satellite).
void cssr_signal_to_code(int nsat, const cssr_listed_sat_t* list, const uint16_t* sig_mask,
                         const uint16_t* cell_mask, int* nsig, int* codes);

// Keeps week[k] of subtype k + 1 right for the epoch.
void check_week_ref(rtcm_ctl_t* rtcm, int epoch, int k);

// Completeness of a message that starts at bit b of the bit buffer, with R bits received.
// CSSR_INCOMPLETE until every bit of the message is received; CSSR_MALFORMED when its length
// is undefined; else the bit position after the message.
constexpr int CSSR_INCOMPLETE = -1;
constexpr int CSSR_MALFORMED = -2;
int cssr_message_end(const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, int subtype, int b);
// The named checks of the subtypes with their own: true when the message is complete.
bool check_bit_width_oc(const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, int b);
bool check_bit_width_cb(const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, int b);
bool check_bit_width_pb(const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, int b);
bool check_bit_width_bias(const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, int b);
bool check_bit_width_stec(const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, int b);
bool check_bit_width_combo(const rtcm_ctl_t* rtcm, const cssr_decoder_t* dec, int b);

// The decoders of subtypes 2-7 and 11 (orbit, clock, code bias, phase bias, combined bias, URA,
// combined orbit and clock) into the channel's SSR records (rtcm->nav.ssr) and its bank; pos
// is the bit after the subtype. Subtype 10 keeps the service information in the decoder.
int decode_cssr_oc(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* dump);
int decode_cssr_cc(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* dump);
int decode_cssr_cb(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* dump);
int decode_cssr_pb(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* dump);
int decode_cssr_bias(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* dump);
int decode_cssr_ura(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* dump);
int decode_cssr_si(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos);
int decode_cssr_combo(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* dump);
// The atmospheric decoders of subtypes 8 (STEC polynomials), 9 (gridded troposphere and STEC
// residuals) and 12 (troposphere and STEC polynomials with residuals); 9 and 12 turn the
// message into values at every grid point of the network and store them in the bank.
int decode_cssr_stec(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* dump);
int decode_cssr_grid(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* dump);
int decode_cssr_atmos(rtcm_ctl_t* rtcm, cssr_decoder_t* dec, int pos, FILE* stec_dump, FILE* grid_dump);

// A field of the bit buffer; a field outside the buffer reads 0 and is counted as a stray read.
uint32_t cssr_field(const uint8_t* buf, int pos, int len);

// Update interval of an index 0-15, s.
double cssr_udi_seconds(int index);

}  // namespace korvane::clas
